// Replays the seed corpora of the fuzz targets (fuzz/corpus/<target>/), so the
// inputs that once mattered keep running in every build. A target aborts on a
// broken rule, which fails the test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "util/zvrk_utils.hpp"

// Declares each target's entry point with C linkage: a byte buffer and its length in, an int out.
// The test below counts only a zero return as success.
#define ZVRK_TARGET(name) extern "C" int zvrk_fuzz_##name(const std::uint8_t* data, std::size_t size);
ZVRK_TARGET(ini_reader)
ZVRK_TARGET(loader_options)
ZVRK_TARGET(settings_restore)
ZVRK_TARGET(cmd_reply)
ZVRK_TARGET(bootrom_reply)
ZVRK_TARGET(console_lines)
ZVRK_TARGET(sim_frame)
#undef ZVRK_TARGET

namespace zvrk {
namespace {

namespace fs = std::filesystem;

// One suite parameter. The name is both the corpus subdirectory and the test name suffix, and run
// is the entry point the seeds are fed to.
struct Target {
    const char* name;
    int (*run)(const std::uint8_t*, std::size_t);
};

// Makes gtest print a parameter by its name instead of as the raw bytes of the struct.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EverySeedKeepsTheTargetsRules) {
    const Target& t = GetParam();
    const fs::path dir = fs::path(ZVRK_FUZZ_CORPORA) / t.name;
    std::vector<fs::path> seeds;
    for (const auto& e : fs::directory_iterator(dir)) seeds.push_back(e.path());
    // Directory iteration order is unspecified, so sorting gives the same seed order in every
    // build.
    std::sort(seeds.begin(), seeds.end());
    // Targets may change the program path and the console sink, so both are saved here and reset
    // after the loop for the tests that follow.
    const fs::path saved = app_path();
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());
        std::ifstream in(seed, std::ios::binary);
        // Reads the whole seed as raw bytes; an empty file reaches the target with size 0.
        const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(t.run(data.data(), data.size()), 0);
    }
    set_console_sink({});
    set_app_path(saved);
    // Checked only after the replay, so even a near-empty corpus still runs, but fewer than four
    // seeds counts as a missing corpus.
    EXPECT_GE(seeds.size(), 4u) << "seed corpus missing in " << dir;
}

// The lambda names each case after its target, e.g.
// Targets/FuzzCorpus.EverySeedKeepsTheTargetsRules/ini_reader.
INSTANTIATE_TEST_SUITE_P(
    Targets, FuzzCorpus,
    ::testing::Values(Target{"ini_reader", zvrk_fuzz_ini_reader}, Target{"loader_options", zvrk_fuzz_loader_options},
                      Target{"settings_restore", zvrk_fuzz_settings_restore}, Target{"cmd_reply", zvrk_fuzz_cmd_reply},
                      Target{"bootrom_reply", zvrk_fuzz_bootrom_reply},
                      Target{"console_lines", zvrk_fuzz_console_lines}, Target{"sim_frame", zvrk_fuzz_sim_frame}),
    [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zvrk
