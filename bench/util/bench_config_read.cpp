// Reading a large INI file: time per section at 100,000 and 200,000 sections
// (three keys each) and their ratio. A reader linear in the number of sections
// gives a ratio near 1.0; one that scans the sections read so far for each new
// one gives about 2. The best of several rounds counts, as the machine is shared.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/zvrk_utils.hpp"

namespace fs = std::filesystem;
using namespace zvrk;

namespace {

constexpr int kRounds = 3;

void write_config(const fs::path& path, int sections) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < sections; ++i) {
        out << "[BOARD_" << i << "]\n"
            << "file = img/board_" << i << "/firmware.bin\n"
            << "address = 0x" << std::hex << (0x1000 * (i % 1024)) << std::dec << "\n"
            << "verify = " << (i % 2) << "\n\n";
    }
}

// Best time per section, in microseconds; checks that every section was read.
double us_per_section(const fs::path& path, int sections) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        QZConfigParser cfg(path.string());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string last = "BOARD_" + std::to_string(sections - 1);
        if (cfg.sections().size() != static_cast<std::size_t>(sections) || !cfg.has_option(last, "verify")) {
            std::fprintf(stderr, "%s: expected %d sections with their keys\n", path.c_str(), sections);
            std::exit(1);
        }
        best = std::min(best, s);
    }
    return best / sections * 1e6;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/zvrk_bench_config_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    const int small = 100000, large = 200000;
    write_config(dir / "small.ini", small);
    write_config(dir / "large.ini", large);
    std::printf("INI read, %d rounds, best counts (3 keys per section)\n", kRounds);
    std::printf("  files: %.1f MiB and %.1f MiB\n", static_cast<double>(fs::file_size(dir / "small.ini")) / (1 << 20),
                static_cast<double>(fs::file_size(dir / "large.ini")) / (1 << 20));
    const double a = us_per_section(dir / "small.ini", small);
    const double b = us_per_section(dir / "large.ini", large);
    std::printf("  %6d sections: %.3f us per section (%.2f s in all)\n", small, a, a * small / 1e6);
    std::printf("  %6d sections: %.3f us per section (%.2f s in all)\n", large, b, b * large / 1e6);
    std::printf("  ratio of time per section, %d over %d: %.2f (linear: 1.0)\n", large, small, b / a);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
