// Programming throughput of the loader over a pseudo-terminal to
// zvrk_board_sim --line-timing (the simulator runs as its own process, so the
// CPU time measured here is the host's alone).
//
// For each rate: one loader run with -n puts the eflash loader into the board
// and leaves the link open; then 1 MiB is written with tx_size 4104
// (flash_load_main_process: 256 write frames and the write check, no erase).
//
// The pseudo-terminal is the measurement: the real serial layer, real system
// calls and two processes, as with a USB adapter. A second table runs the same
// against the board in-process on the steady clock (line timing by sleeping,
// no kernel tty hops); it separates the loader's own cost from the
// pseudo-terminal's, and its CPU time includes the simulated board's.
//
//   line/measured  the line time of every byte on the wire (frames and
//                  replies, 10 bits per byte) over the measured time of the
//                  transfer; 1.0 would be a line never idle (targets: 0.97 at
//                  2,000,000 baud, 0.95 at 5,000,000)
//   cpu ms/MiB     host CPU time (user + system) per MiB programmed (target: 20);
//                  "user" is the part spent outside the kernel
//
//   bench_loader_throughput [repetitions]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_util.hpp"
#include "loader/zvrk_eflash_loader.hpp"
#include "sim_board.hpp"
#include "util/zvrk_utils.hpp"

namespace {

using namespace zvrk;
using namespace zvrk::bench;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

constexpr std::size_t kImage = 1024 * 1024;
constexpr int kTxSize = 4104;

// (user, system) CPU seconds of this process.
std::pair<double, double> cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6};
}

struct Result {
    double ratio;
    double cpu_ms_per_mib;  // user + system
    double user_ms_per_mib;
    double seconds;
};

Result measure(const fs::path& dir, const std::string& port, int baud, const std::string& image) {
    QZConfigParser cfg((program_dir() / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf").string());
    cfg.set("LOAD_CFG", "device", port);
    cfg.set("LOAD_CFG", "speed_uart_load", std::to_string(baud));
    cfg.set("LOAD_CFG", "tx_size", std::to_string(kTxSize));
    ZVRK_Eflash_Loader loader("zv320");
    const auto env = loader.efuse_flash_loader({"-n"}, &cfg);
    if (!env.success) throw Error("the eflash loader did not start: " + env.error);
    // The first command after the load switches the link to the command rate.
    if (!loader.img_load_shake_hand()) throw Error("no handshake at " + std::to_string(baud));

    const auto cpu0 = cpu_seconds();
    const auto t0 = Clk::now();
    const bool ok = loader.flash_load_main_process(image, 0, 0);
    const auto t1 = Clk::now();
    const auto cpu1 = cpu_seconds();
    loader.close_if();
    if (!ok) throw Error("the transfer failed at " + std::to_string(baud));

    const std::size_t chunk = kTxSize - 8;
    const std::size_t frames = (kImage + chunk - 1) / chunk;
    // Write frames: 4-byte header, 4-byte address, data; each answered "OK".
    // Then the write check: a 4-byte frame and its "OK".
    const std::size_t wire = kImage + frames * (4 + 4 + 2) + 4 + 2;
    const double line = wire * 10.0 / baud;
    const double measured = std::chrono::duration<double>(t1 - t0).count();
    (void)dir;
    const double mib = kImage / 1048576.0;
    const double user = (cpu1.first - cpu0.first) * 1000.0 / mib;
    const double sys = (cpu1.second - cpu0.second) * 1000.0 / mib;
    return {line / measured, user + sys, user, measured};
}

void print_row(const std::string& baud, const std::string& run, const Result& r) {
    std::printf("%10s %6s %14.4f %12.2f %10.2f %10.3f\n", baud.c_str(), run.c_str(), r.ratio, r.cpu_ms_per_mib,
                r.user_ms_per_mib, r.seconds);
}

}  // namespace

// Other work on a shared machine only ever adds time, so the best ratio and
// the least CPU time of the runs are the closest to the loader's own figures.
Result best_of(const std::vector<Result>& results) {
    Result best = results.front();
    for (const Result& r : results) {
        best.ratio = std::max(best.ratio, r.ratio);
        if (r.cpu_ms_per_mib < best.cpu_ms_per_mib) {
            best.cpu_ms_per_mib = r.cpu_ms_per_mib;
            best.user_ms_per_mib = r.user_ms_per_mib;
        }
        best.seconds = std::min(best.seconds, r.seconds);
    }
    return best;
}

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    try {
        // The loader's console lines would cost terminal time, not loader time.
        set_console_sink([](std::string_view) {});
        const ScratchDir scratch("loader");
        const fs::path& dir = scratch.path();
        set_app_path(program_dir());
        const std::string image_file = write_image(dir / "image.bin", kImage);

        std::printf("programming 1 MiB, tx_size %d, over a pseudo-terminal to zvrk_board_sim --line-timing\n", kTxSize);
        std::printf("%10s %6s %14s %12s %10s %10s\n", "baud", "run", "line/measured", "cpu ms/MiB", "user", "seconds");
        for (const int baud : {2000000, 5000000}) {
            std::vector<Result> results;
            for (int r = 0; r < reps; ++r) {
                BoardSimProcess sim(dir, 1);
                results.push_back(measure(dir, sim.port(), baud, image_file));
                print_row(std::to_string(baud), std::to_string(r + 1), results.back());
            }
            print_row(std::to_string(baud), "median", median_by(results, [](const Result& r) { return r.ratio; }));
            print_row(std::to_string(baud), "best", best_of(results));
        }
        std::printf("\nthe same in-process, on the steady clock (cpu includes the simulated board)\n");
        std::printf("%10s %6s %14s %12s %10s %10s\n", "baud", "run", "line/measured", "cpu ms/MiB", "user", "seconds");
        for (const int baud : {2000000, 5000000}) {
            std::vector<Result> results;
            for (int r = 0; r < reps; ++r) {
                sim::BoardConfig bc;
                bc.family = "zv320";
                bc.line_timing = true;
                const std::string name = "bench-inproc";
                sim::register_inproc_device(name, std::make_shared<sim::Board>(bc));
                results.push_back(measure(dir, name, baud, image_file));
                unregister_serial_device(name);
                print_row(std::to_string(baud), std::to_string(r + 1), results.back());
            }
            print_row(std::to_string(baud), "median", median_by(results, [](const Result& r) { return r.ratio; }));
            print_row(std::to_string(baud), "best", best_of(results));
        }
        set_console_sink({});
    } catch (const std::exception& e) {
        set_console_sink({});
        std::fprintf(stderr, "bench_loader_throughput: %s\n", e.what());
        return 1;
    }
    return 0;
}
