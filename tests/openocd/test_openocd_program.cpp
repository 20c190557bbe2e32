// Two zvrk_eflash_loader programs at once over OpenOCD: each link starts its
// own zvrk_openocd_sim server on a free port, programs its board and ends the
// server when the program ends; each board's dump holds its own file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/zvrk_utils.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::e2e {
namespace {

namespace fs = std::filesystem;
using test::bin_dir;
using test::ChildProcess;

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 73 + seed * 29 + (i >> 9)) & 0xFF);
    return b;
}

TEST(OpenocdLoaderProgram, TwoProgramsEachWithItsOwnServer) {
    TempDir dir;
    // Children inherit these: the simulated server instead of openocd, a free port per link.
    ::setenv("ZVRK_OPENOCD", (bin_dir() / "zvrk_openocd_sim").c_str(), 1);
    ::setenv("ZVRK_OPENOCD_PORT", "0", 1);
    ::setenv("ZVRK_OPENOCD_CFG", "sim.cfg", 1);  // relative: each program's working directory

    const Bytes files[2] = {pattern(30000, 1), pattern(12345, 2)};
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int i = 0; i < 2; ++i) {
        const fs::path work = dir.path() / ("work" + std::to_string(i));
        fs::create_directories(work);
        write_file_bytes((work / "fw.bin").string(), files[i]);
        dir.write("work" + std::to_string(i) + "/sim.cfg",
                  "source [find interface/ftdi/sipeed.cfg]\nsim_dump " + (work / "dump").string() + "\n");
        QZConfigParser c((bin_dir() / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf").string());
        c.set("LOAD_CFG", "interface", "openocd");
        c.set("LOAD_CFG", "device", "");
        c.set("FLASH_CFG", "file", (work / "fw.bin").string());
        c.set("FLASH_CFG", "address", "00004000");
        c.write((work / "eflash_loader_cfg.ini").string());
        runs.push_back(std::make_unique<ChildProcess>(
            bin_dir() / "zvrk_eflash_loader", std::vector<std::string>{"-p", "-t", "flash"}, work, work / "out.txt"));
    }
    ::unsetenv("ZVRK_OPENOCD");
    ::unsetenv("ZVRK_OPENOCD_PORT");
    ::unsetenv("ZVRK_OPENOCD_CFG");

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(runs[static_cast<std::size_t>(i)]->wait(), 0) << runs[static_cast<std::size_t>(i)]->output();
        const fs::path dump = dir.path() / ("work" + std::to_string(i)) / "dump";
        std::ifstream ranges(dump / "flash_ranges.txt");
        ASSERT_TRUE(ranges) << "board " << i << ": no dump, the server did not end with the program";
        std::string start, length;
        ranges >> start >> length;
        EXPECT_EQ(start, "0x00004000");
        EXPECT_EQ(std::stoul(length, nullptr, 16), files[i].size());
        EXPECT_EQ(read_file_bytes((dump / "flash_00004000.bin").string()), files[i]);
    }
}

}  // namespace
}  // namespace zvrk::e2e
