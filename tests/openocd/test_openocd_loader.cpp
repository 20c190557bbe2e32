// The loader programs a simulated single-CPU board over the OpenOCD link, through
// the simulated OpenOCD server: the simulated flash is the proof.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "link/zvrk_com_if_openocd.hpp"
#include "loader_e2e/loader_fixture.hpp"
#include "sim_openocd.hpp"

namespace zvrk::e2e {
namespace {

class OpenocdLoader : public LoaderE2E {
protected:
    void SetUp() override {
        LoaderE2E::SetUp();
        // The link reaches the already listening simulated server instead of starting one.
        ::setenv("ZVRK_OPENOCD", "", 1);
        ::setenv("ZVRK_OPENOCD_PORT", std::to_string(server_.port()).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ZVRK_OPENOCD");
        ::unsetenv("ZVRK_OPENOCD_PORT");
    }
    QZConfigParser openocd_config() {
        auto cfg = config("zv320", "");
        cfg.set("LOAD_CFG", "interface", "openocd");
        return cfg;
    }

    SimBoard b_{board_config("zv320"), "openocd-board"};
    sim::OpenocdServer server_{b_.board};
};

TEST_F(OpenocdLoader, ProgramsTwoFilesAndTheFlashHoldsThem) {
    const Bytes a = pattern_bytes(5000, 11);
    const Bytes c = pattern_bytes(20000, 12);
    auto cfg = openocd_config();
    cfg.set("FLASH_CFG", "file", file("a.bin", a) + " " + file("c.bin", c));
    cfg.set("FLASH_CFG", "address", "00000000 00010000");
    ZVRK_Eflash_Loader loader("zv320");
    const auto r = loader.efuse_flash_loader({"-p", "-t", "flash"}, &cfg);
    ASSERT_EQ(r, (LoaderRunResult{true, ""})) << console_.text();
    EXPECT_TRUE(b_.flash_holds(0, a));
    EXPECT_TRUE(b_.flash_holds(0x10000, c));
    EXPECT_EQ(b_.board->written_ranges(), (std::vector<sim::FlashRange>{{0, 5000}, {0x10000, 20000}}));
    EXPECT_EQ(console_.count("load eflash_loader.bin via openocd"), 1);
    EXPECT_EQ(console_.count("[all success]"), 1);
    EXPECT_EQ(server_.adapter_speed_khz(), 4000);  // speed_jlink of the configuration
    // Every command came through the mailbox, none over a serial line.
    for (const auto& rec : b_.board->command_log()) EXPECT_EQ(rec.mode, "mailbox") << int(rec.id);
    const auto link = std::dynamic_pointer_cast<ZVRK_Openocd_Port>(loader._zvrk_com_if);
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->is_open()) << "the link is closed after the run";
}

// The dual-CPU family has no OpenOCD load record: the load of the eflash
// loader fails (0003) and no connection is made.
TEST_F(OpenocdLoader, DualCpuFamilyFailsTheLoad) {
    auto cfg = config("zv31x", "");
    cfg.set("LOAD_CFG", "interface", "openocd");
    cfg.set("FLASH_CFG", "file", file("a.bin", pattern_bytes(100, 1)));
    cfg.set("FLASH_CFG", "address", "00000000");
    ZVRK_Eflash_Loader loader("zv31x");
    const auto r = loader.efuse_flash_loader({"-p", "-t", "flash"}, &cfg);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "0003") << console_.text();
    EXPECT_EQ(server_.connections(), 0);
}

// The whole road: the link starts the simulated server program as its
// OpenOCD server, the loader programs through it, the server ends with the
// link, and the board's dump holds the file.
TEST_F(LoaderE2E, ProgramsThroughAServerProcessTheLinkStartsAndEnds) {
    const fs::path program = bin_dir() / "zvrk_openocd_sim";
    ASSERT_TRUE(fs::exists(program)) << program;
    const Bytes a = pattern_bytes(9000, 21);
    const std::string dump = dir_.file("dump");
    write_file_bytes(dir_.file("sim.cfg"), as_bytes("adapter driver ftdi\nsim_family zv320\nsim_dump " + dump + "\n"));
    ::setenv("ZVRK_OPENOCD", program.c_str(), 1);
    ::setenv("ZVRK_OPENOCD_CFG", dir_.file("sim.cfg").c_str(), 1);
    ::setenv("ZVRK_OPENOCD_PORT", "0", 1);
    auto cfg = config("zv320", "");
    cfg.set("LOAD_CFG", "interface", "openocd");
    cfg.set("FLASH_CFG", "file", file("a.bin", a));
    cfg.set("FLASH_CFG", "address", "00002000");
    LoaderRunResult r;
    {
        // The server ends with the link, which the loader object owns.
        ZVRK_Eflash_Loader loader("zv320");
        r = loader.efuse_flash_loader({"-p", "-t", "flash"}, &cfg);
    }
    ::unsetenv("ZVRK_OPENOCD");
    ::unsetenv("ZVRK_OPENOCD_CFG");
    ::unsetenv("ZVRK_OPENOCD_PORT");
    ASSERT_EQ(r, (LoaderRunResult{true, ""})) << console_.text();
    EXPECT_GE(console_.count("openocd: info : listening on port"), 1) << "the server's output is logged";

    // The dump is written when the server ends, which the link's end waits for.
    std::ifstream ranges(fs::path(dump) / "flash_ranges.txt");
    ASSERT_TRUE(ranges) << "no dump: the server did not end with the link";
    std::string start, length;
    ranges >> start >> length;
    EXPECT_EQ(start, "0x00002000");
    EXPECT_EQ(length, "0x00002328");
    EXPECT_EQ(read_file_bytes((fs::path(dump) / "flash_00002000.bin").string()), a);
}

}  // namespace
}  // namespace zvrk::e2e
