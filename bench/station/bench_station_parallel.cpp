// Eight slots against one: the wall time of eight boards programmed in
// parallel by the station's slot workers, over the wall time of one board,
// measured side by side in one run (target: at most 1.05). Boards are
// in-process simulated chips with line timing at 2,000,000 baud on the steady
// clock; each slot writes a 1 MiB image through the production flow's
// "download" (boot-ROM load, handshake, erase, write, digest check).
//
//   bench_station_parallel [repetitions] [image KiB]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bench_util.hpp"
#include "sim_board.hpp"
#include "sim_image.hpp"
#include "station/zvrk_task_worker.hpp"
#include "util/zvrk_utils.hpp"

namespace {

using namespace zvrk;
using namespace zvrk::station;
using zvrk::bench::median_by;
using zvrk::bench::program_dir;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

struct Setup {
    fs::path dir;
    std::string image;
    std::string loader;
};

// Seconds to program `n` boards at once; false in ok when any slot failed.
double run_slots(const Setup& setup, int n, int round, bool& ok) {
    std::vector<std::shared_ptr<sim::Board>> boards;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<TaskWorker>> workers;
    for (int i = 0; i < n; ++i) {
        sim::BoardConfig c;
        c.family = "zv320";
        c.line_timing = true;
        c.mac[5] = static_cast<std::uint8_t>(i);
        boards.push_back(std::make_shared<sim::Board>(c));
        names.push_back("bench-" + std::to_string(round) + "-" + std::to_string(i));
        sim::register_inproc_device(names.back(), boards.back());
        Settings s;
        s.chip = "ZV320/322";
        s.flash = true;
        s.imgpath_flash = setup.image;
        s.uartspeed = 4;  // 2,000,000 baud
        s.slots[static_cast<std::size_t>(i)] = {true, names.back(), ""};
        auto cfg = prepare_slot_config(s, i + 1);
        if (!cfg) std::exit(1);
        cfg->set("LOAD_CFG", "eflash_loader_file", setup.loader);
        cfg->set("LOAD_CFG", "do_reset", "true");
        TaskWorker::Job job;
        job.num = i + 1;
        job.chip = {"zv320", "zv320"};
        job.config = s.to_map();
        job.cfg = std::move(*cfg);
        workers.push_back(std::make_unique<TaskWorker>(std::move(job)));
    }
    const auto t0 = Clk::now();
    for (auto& w : workers) w->start();
    for (auto& w : workers) w->join();
    const double secs = std::chrono::duration<double>(Clk::now() - t0).count();
    const Bytes want = read_file_bytes(setup.image);
    for (int i = 0; i < n; ++i) {
        ok = ok && workers[static_cast<std::size_t>(i)]->result().success &&
             boards[static_cast<std::size_t>(i)]->flash_read(0, want.size()) == want;
        unregister_serial_device(names[static_cast<std::size_t>(i)]);
    }
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 1024;
    set_app_path(program_dir());
    // The console goes nowhere: the benchmark measures the programming, not the terminal.
    set_console_sink([](std::string_view) {});

    Setup setup;
    const bench::ScratchDir scratch("station");
    setup.dir = scratch.path();
    std::mt19937 gen(7);
    Bytes image(kib * 1024);
    for (auto& b : image) b = static_cast<std::uint8_t>(gen());
    setup.image = (setup.dir / "image.bin").string();
    write_file_bytes(setup.image, image);
    setup.loader = (setup.dir / "eflash_loader_zv320.bin").string();
    write_file_bytes(setup.loader, sim::build_eflash_loader_image("zv320"));

    std::vector<double> ratios;
    bool ok = true;
    std::printf("%zu KiB image, 2,000,000 baud, line timing on\n", kib);
    std::printf("%-6s %10s %10s %10s\n", "round", "1 board s", "8 boards s", "8/1");
    for (int r = 0; r < reps; ++r) {
        const double one = run_slots(setup, 1, r * 2, ok);
        const double eight = run_slots(setup, 8, r * 2 + 1, ok);
        ratios.push_back(eight / one);
        std::printf("%-6d %10.2f %10.2f %10.3f\n", r + 1, one, eight, eight / one);
    }
    std::printf("median 8/1: %.3f  best: %.3f  (target at most 1.05)%s\n",
                median_by(ratios, [](double r) { return r; }), *std::min_element(ratios.begin(), ratios.end()),
                ok ? "" : "  SOME BOARD WAS NOT PROGRAMMED");
    set_console_sink({});
    return ok ? 0 : 1;
}
