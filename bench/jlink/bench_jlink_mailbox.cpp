// J-Link mailbox throughput: the loader writes the same file through the
// J-Link link (the simulated probe library, its server on another thread, on
// the steady clock) and over UART (the board in-process with line timing at
// 2,000,000 baud), side by side.
//
// For each link: one loader run with -n puts the eflash loader into the board
// and leaves the link open; then the file is written with tx_size 4104
// (flash_load_main_process: write frames and the write check, no erase).
//
//   frames/s   command frames (each with its reply) per second
//   KiB/s      file bytes programmed per second
//   vs UART    the J-Link figure over the UART one
//   calls/frame  probe memory calls per frame (J-Link): each is one USB round
//              trip on a real probe, which is what bounds its frame rate
//
// The simulated probe answers over a Unix socket, so the J-Link figure is the
// link's own cost (memory calls per frame, polling) plus one local round trip
// per call; a real probe adds its USB round trips.
//
//   bench_jlink_mailbox [repetitions]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_util.hpp"
#include "link/zvrk_com_if_jlink.hpp"
#include "link/zvrk_jlink_access.hpp"
#include "loader/zvrk_eflash_loader.hpp"
#include "sim_board.hpp"
#include "sim_probe_server.hpp"
#include "util/zvrk_utils.hpp"

namespace {

using namespace zvrk;
using namespace zvrk::bench;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

constexpr std::size_t kImage = 512 * 1024;
constexpr int kTxSize = 4104;
constexpr int kBaud = 2000000;
constexpr std::uint32_t kSerial = 51000001;

struct Result {
    double frames_per_s;
    double kib_per_s;
    double calls_per_frame = 0;
};

Result measure(const std::string& family, const std::string& interface, const std::string& device,
               const std::string& image, sim::ProbeServer* server = nullptr) {
    QZConfigParser cfg((program_dir() / family / "eflash_loader" / "eflash_loader_cfg.conf").string());
    cfg.set("LOAD_CFG", "interface", interface);
    cfg.set("LOAD_CFG", "device", device);
    cfg.set("LOAD_CFG", "speed_uart_load", std::to_string(kBaud));
    cfg.set("LOAD_CFG", "tx_size", std::to_string(kTxSize));
    ZVRK_Eflash_Loader loader(family);
    const auto env = loader.efuse_flash_loader({"-n"}, &cfg);
    if (!env.success) throw Error("the eflash loader did not start over " + interface + ": " + env.error);
    if (!loader.img_load_shake_hand()) throw Error("no handshake over " + interface);
    if (server != nullptr) server->clear_accesses(kSerial);
    const auto t0 = Clk::now();
    const bool ok = loader.flash_load_main_process(image, 0, 0);
    const double s = std::chrono::duration<double>(Clk::now() - t0).count();
    loader.close_if();
    if (!ok) throw Error("the transfer failed over " + interface);
    const std::size_t chunk = kTxSize - 8;
    const double frames = static_cast<double>((kImage + chunk - 1) / chunk + 1);  // writes and the check
    const double calls = server != nullptr ? static_cast<double>(server->accesses(kSerial).size()) : 0.0;
    return {frames / s, kImage / 1024.0 / s, calls / frames};
}

Result best(std::vector<Result> rs) {
    Result b{0, 0, rs.front().calls_per_frame};
    for (const auto& r : rs) {
        b.frames_per_s = std::max(b.frames_per_s, r.frames_per_s);
        b.kib_per_s = std::max(b.kib_per_s, r.kib_per_s);
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    try {
        set_console_sink([](std::string_view) {});
        set_app_path(program_dir());
        const ScratchDir scratch("jlink");
        const fs::path& dir = scratch.path();
        const std::string image_file = write_image(dir / "image.bin", kImage);

        sim::ProbeServer server;
        ::setenv("ZVRK_SIM_JLINK_SERVER", server.socket_path().c_str(), 1);
        ::setenv(kJLinkLibraryEnv, (program_dir() / "libzvrk_sim_jlinkarm.so").c_str(), 1);
        set_jlink_commander_program((program_dir() / "zvrk_sim_jlink_commander").string());

        std::printf("programming %zu KiB, tx_size %d: J-Link mailbox (simulated probe) beside UART at %d baud\n",
                    kImage / 1024, kTxSize, kBaud);
        std::printf("%8s %8s %12s %12s %10s %12s\n", "family", "link", "frames/s", "KiB/s", "vs UART", "calls/frame");
        for (const std::string family : {"zv31x", "zv320"}) {
            std::vector<Result> jl, ua;
            for (int r = 0; r < reps; ++r) {
                sim::BoardConfig pc;
                pc.family = family;
                server.add_probe(kSerial, std::make_shared<sim::Board>(pc));
                jl.push_back(measure(family, "jlink", std::to_string(kSerial), image_file, &server));
                server.remove_probe(kSerial);

                sim::BoardConfig bc;
                bc.family = family;
                bc.line_timing = true;
                sim::register_inproc_device("bench-uart", std::make_shared<sim::Board>(bc));
                ua.push_back(measure(family, "uart", "bench-uart", image_file));
                unregister_serial_device("bench-uart");
            }
            const Result j = best(jl);
            const Result u = best(ua);
            std::printf("%8s %8s %12.0f %12.0f %10.2f %12.2f\n", family.c_str(), "jlink", j.frames_per_s, j.kib_per_s,
                        j.kib_per_s / u.kib_per_s, j.calls_per_frame);
            std::printf("%8s %8s %12.0f %12.0f %10.2f\n", family.c_str(), "uart", u.frames_per_s, u.kib_per_s, 1.0);
        }
        set_console_sink({});
    } catch (const std::exception& e) {
        set_console_sink({});
        std::fprintf(stderr, "bench_jlink_mailbox: %s\n", e.what());
        return 1;
    }
    return 0;
}
