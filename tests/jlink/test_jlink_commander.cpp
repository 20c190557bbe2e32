// J-Link Commander runs from an argument list: names with shell
// metacharacters are passed as they are and run nothing else.
#include <unistd.h>

#include "jlink_fixture.hpp"

namespace zvrk::jtest {
namespace {

constexpr std::uint32_t kSn = 4711;

class Commander : public JLinkTest {
protected:
    // A zv320 board in reset, its eflash loader in RAM, and the link on it.
    std::shared_ptr<sim::Board> prepare() {
        auto board = probes_.add(kSn, "zv320");
        link_.if_init(std::to_string(kSn), 4000, "zv320");
        link_.reset_cpu();
        return board;
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    ZVRK_JLink_Port link_;
    TempDir dir_;
};

// The program name and the script's directory both carry shell syntax; the
// program still runs with the script, and no command hidden in them runs.
TEST_F(Commander, MetacharactersInNamesRunNothing) {
    const std::string marker = "zvrk_pwned_" + std::to_string(::getpid());
    const std::string evil = "a;touch " + marker + ";$(touch " + marker + ")&`touch " + marker + "`|b";
    const std::filesystem::path bin = dir_.path() / evil;
    const std::filesystem::path tmp = dir_.path() / ("t " + evil);
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(tmp);
    std::filesystem::copy_file(sim_commander(), bin / "JLinkExe");
    std::filesystem::permissions(bin / "JLinkExe", std::filesystem::perms::owner_all);
    set_jlink_commander_program((bin / "JLinkExe").string());
    ::setenv("TMPDIR", tmp.c_str(), 1);

    auto board = prepare();
    link_.set_pc_msp("22010000", "00000000");
    EXPECT_EQ(board->debug_read_register(15), 0x22010000u);
    EXPECT_EQ(link_.if_shakehand(), "OK") << console_.text();
    EXPECT_EQ(console_.count("j-link commander exit status 0"), 1) << console_.text();
    for (const auto& where : {std::filesystem::current_path(), dir_.path(), bin, tmp})
        EXPECT_FALSE(std::filesystem::exists(where / marker)) << where;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the script directory is removed";
}

// A program name that is a shell command line is a file that does not exist:
// nothing runs, the failure to start is logged, and the eflash loader does
// not start, which the handshake then reports.
TEST_F(Commander, CommandLineAsProgramNameRunsNothing) {
    const std::string marker = (dir_.path() / "ran").string();
    set_jlink_commander_program(sim_commander().string() + " -device RISC-V; touch " + marker);
    auto board = prepare();
    link_.if_set_rx_timeout(0.05);
    link_.set_pc_msp("22010000", "00000000");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(console_.count("cannot start j-link commander"), 1) << console_.text();
    EXPECT_TRUE(board->debug_halted());
    EXPECT_EQ(link_.if_shakehand(), "FL");
}

// Commander failing: its error output and exit status are logged, and the
// link goes on to the handshake, which fails.
TEST_F(Commander, FailureIsLoggedNotRaised) {
    auto board = prepare();
    probes_.server.remove_probe(kSn);  // Commander no longer finds the probe
    link_.if_set_rx_timeout(0.05);
    EXPECT_NO_THROW(link_.set_pc_msp("22010000", "00000000"));
    EXPECT_EQ(console_.count("j-link commander error: selecting the probe: no probe with serial number 4711"), 1)
        << console_.text();
    EXPECT_EQ(console_.count("j-link commander exit status 1"), 1) << console_.text();
    EXPECT_EQ(link_.if_shakehand(), "FL");
}

// The program comes from the setting, else the environment, else the
// platform's name for it.
TEST_F(Commander, ProgramName) {
    set_jlink_commander_program("");
    ::unsetenv(kJLinkCommanderEnv);
    EXPECT_EQ(jlink_commander_program(), "JLinkExe");
    ::setenv(kJLinkCommanderEnv, "/opt/x/JLinkExe", 1);
    EXPECT_EQ(jlink_commander_program(), "/opt/x/JLinkExe");
    set_jlink_commander_program("/usr/local/bin/JLinkExe");
    EXPECT_EQ(jlink_commander_program(), "/usr/local/bin/JLinkExe");
    ::unsetenv(kJLinkCommanderEnv);
}

}  // namespace
}  // namespace zvrk::jtest
