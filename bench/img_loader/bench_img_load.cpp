// Boot-ROM image load over the simulated board with line timing, on the
// virtual clock: how the load's time compares with the bare line time of the
// bytes that cross the wire. Prints ratios; absolute times here are virtual.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bootrom/zvrk_img_loader.hpp"
#include "sim_board.hpp"
#include "sim_image.hpp"
#include "util/zvrk_clock.hpp"

namespace {

using namespace zvrk;

std::string image_file(std::size_t size) {
    sim::InterfaceImageRecipe recipe;
    recipe.family = "zv320";
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    recipe.segments.push_back({0, data});
    const auto path =
        std::filesystem::temp_directory_path() / ("zvrk-bench-img-" + std::to_string(::getpid()) + ".bin");
    write_file_bytes(path.string(), sim::build_interface_image(recipe).file);
    return path.string();
}

// args: image bytes, working rate
void BM_ImageLoad(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const std::string file = image_file(size);
    set_console_sink([](std::string_view) {});
    double load_s = 0, line_s = 0, fixed_s = 0;
    for (auto _ : state) {
        VirtualClock clock;
        ScopedClock scoped(clock);
        sim::BoardConfig cfg;
        cfg.line_timing = true;
        auto board = std::make_shared<sim::Board>(cfg);
        sim::register_inproc_device("bench-board", board);
        ZVRK_Img_Loader loader("zv320");
        const auto t0 = clock.now();
        const bool ok = loader.img_load_process("bench-board", 115200, rate, file, "");
        const auto t1 = clock.now();
        unregister_serial_device("bench-board");
        if (!ok) {
            state.SkipWithError("load failed");
            break;
        }
        load_s = std::chrono::duration<double>(t1 - t0).count();
        fixed_s = 0;
        for (auto d : clock.sleeps()) fixed_s += std::chrono::duration<double>(d).count();
        // Bytes on the wire at the working rate: the file plus 4 bytes of frame per command, and the replies.
        std::size_t host = 0;
        for (const auto& c : board->command_log())
            if (c.id != 0x55) host += 4 + c.length;
        line_s = static_cast<double>(host) * 10.0 / rate;
    }
    set_console_sink({});
    std::filesystem::remove(file);
    state.counters["load_ms"] = load_s * 1000;
    state.counters["fixed_waits_ms"] = fixed_s * 1000;
    state.counters["host_line_ms"] = line_s * 1000;
    // 1.0 would be a wire that never idles; above it: replies, turnarounds, fixed waits.
    state.counters["load_over_line"] = line_s > 0 ? load_s / line_s : 0;
    state.counters["transfer_over_line"] = line_s > 0 ? (load_s - fixed_s) / line_s : 0;
}
BENCHMARK(BM_ImageLoad)->Args({64 * 1024, 115200})->Args({64 * 1024, 2000000})->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
