// Builds of several processes on one data tree: two `--build` runs of the
// station program at once, while this process starts slots on the same chip
// directory (each start resets the boot header working copy), round after
// round. Every build succeeds and the shared set ends whole.
#include <gtest/gtest.h>

#include "station/zvrk_image_set.hpp"
#include "station/zvrk_simple_flasher.hpp"
#include "station/zvrk_station_settings.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station {
namespace {

namespace fs = std::filesystem;
using test::bin_dir;
using test::ChildProcess;

TEST(BuildProcesses, BuildsBesideStationStartsAndEachOtherNeverFail) {
    TempDir dir;
    // The program takes its data tree from its own directory: a private one.
    const fs::path app = dir.path() / "app";
    const fs::path work = dir.path() / "work";
    fs::create_directories(app);
    fs::create_directories(work);
    std::error_code ec;
    fs::create_hard_link(bin_dir() / "zelvor_mass_production_tool", app / "zelvor_mass_production_tool", ec);
    if (ec) fs::copy_file(bin_dir() / "zelvor_mass_production_tool", app / "zelvor_mass_production_tool");
    fs::copy(bin_dir() / "zv320", app / "zv320", fs::copy_options::recursive);
    fs::copy(bin_dir() / "common", app / "common", fs::copy_options::recursive);
    Settings s;
    s.chip = "ZV320/322";
    save_settings(s, (work / "config.toml").string());
    set_app_path(app);
    set_console_sink([](std::string_view) {});

    constexpr int kRounds = 10;
    int starts = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildProcess a(app / "zelvor_mass_production_tool", {"--build"}, work, work / "a.txt");
        ChildProcess b(app / "zelvor_mass_production_tool", {"--build"}, work, work / "b.txt");
        // Slot starts of this process while both build.
        while (a.wait(std::chrono::milliseconds(0)) == -1 || b.wait(std::chrono::milliseconds(0)) == -1) {
            (void)flasher_init("zv320", "zv320");
            ++starts;
        }
        EXPECT_EQ(a.wait(), 0) << a.output();
        EXPECT_EQ(b.wait(), 0) << b.output();
    }
    set_console_sink({});
    EXPECT_GT(starts, kRounds);
    const auto manifest = read_image_set_manifest(app / "zv320");
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->flash_id, "ef4015");
    EXPECT_TRUE(image_set_files_match(app / "zv320", *manifest));
    for (const auto& e : fs::directory_iterator(app / "zv320")) {
        EXPECT_NE(e.path().filename().string().rfind(".build-", 0), 0u) << "staging left: " << e.path();
    }
}

}  // namespace
}  // namespace zvrk::station
