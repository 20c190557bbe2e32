// The program zvrk_eflash_loader over J-Link: two programs at once, one per
// family, each on its own simulated probe, loading the simulated J-Link
// library and running the simulated Commander as they would SEGGER's.
#include <array>
#include <thread>

#include "jlink_fixture.hpp"
#include "loader_e2e/child_process.hpp"

namespace zvrk::jtest {
namespace {

namespace fs = std::filesystem;

TEST(JLinkProgram, BothFamiliesAtOnce) {
    // No virtual clock here: the programs and the probe server run for real.
    SimProbes probes;
    ::setenv(kJLinkCommanderEnv, sim_commander().c_str(), 1);
    struct Slot {
        std::string family;
        std::uint32_t serial;
        Bytes file;
        std::shared_ptr<sim::Board> board;
        fs::path work;
    };
    TempDir dir;
    std::array<Slot, 2> slots{Slot{"zv320", 3001, e2e::pattern_bytes(9000, 5), {}, {}},
                              Slot{"zv31x", 3002, e2e::pattern_bytes(12345, 6), {}, {}}};
    std::vector<std::unique_ptr<e2e::ChildProcess>> runs;
    for (auto& s : slots) {
        s.board = probes.add(s.serial, s.family);
        s.work = dir.path() / s.family;
        fs::create_directories(s.work);
        write_file_bytes((s.work / "fw.bin").string(), s.file);
        QZConfigParser c((e2e::bin_dir() / s.family / "eflash_loader" / "eflash_loader_cfg.conf").string());
        c.set("LOAD_CFG", "interface", "jlink");
        c.set("LOAD_CFG", "device", std::to_string(s.serial));
        c.set("FLASH_CFG", "file", (s.work / "fw.bin").string());
        c.set("FLASH_CFG", "address", "00002000");
        c.write((s.work / "eflash_loader_cfg.ini").string());
        runs.push_back(std::make_unique<e2e::ChildProcess>(e2e::bin_dir() / "zvrk_eflash_loader",
                                                           std::vector<std::string>{"-p", "-t", "flash"}, s.work,
                                                           s.work / "out.txt"));
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(runs[i]->wait(), 0) << runs[i]->output();
        EXPECT_NE(runs[i]->output().find("[all success]"), std::string::npos) << runs[i]->output();
        EXPECT_EQ(slots[i].board->flash_read(0x2000, slots[i].file.size()), slots[i].file) << slots[i].family;
        EXPECT_EQ(slots[i].board->written_ranges(),
                  (std::vector<sim::FlashRange>{{0x2000, static_cast<std::uint32_t>(slots[i].file.size())}}));
    }
    // Commander ran for the RISC-V board only, on its own probe.
    EXPECT_NE(runs[0]->output().find("j-link commander exit status 0"), std::string::npos) << runs[0]->output();
    EXPECT_EQ(runs[1]->output().find("j-link commander"), std::string::npos) << runs[1]->output();
    ::unsetenv(kJLinkCommanderEnv);
}

}  // namespace
}  // namespace zvrk::jtest
