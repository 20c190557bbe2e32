// J-Link Commander runs from an argument list: names with shell
// metacharacters are passed as they are and run nothing else. A Commander that
// hangs, leaves a child holding its output, or is running when the link is
// closed ends with its whole process group and its script folder.
#include <unistd.h>

#include <fstream>
#include <thread>

#include "jlink_fixture.hpp"
#include "link/zvrk_jlink_commander.hpp"
#include "utils/child_process.hpp"

namespace zvrk::jtest {
namespace {

using namespace std::chrono_literals;

// The processes a simulated Commander noted (its fault modes), by role.
struct Noted {
    std::vector<pid_t> commander, child, ended;
};

Noted read_pids(const fs::path& file) {
    Noted n;
    std::ifstream in(file);
    std::string role;
    pid_t pid = 0;
    while (in >> role >> pid) {
        if (role == "commander") n.commander.push_back(pid);
        if (role == "child") n.child.push_back(pid);
        if (role == "ended") n.ended.push_back(pid);
    }
    return n;
}

using test::process_gone;

// A killed process goes at once, yet not within the kill call itself.
bool wait_gone(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

bool wait_noted(const fs::path& file, std::size_t processes) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (true) {
        const Noted n = read_pids(file);
        if (n.commander.size() + n.child.size() >= processes) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
}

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
    void TearDown() override {
        ::unsetenv("TMPDIR");
        ::unsetenv("ZVRK_SIM_JLINK_COMMANDER_MODE");
        ::unsetenv("ZVRK_SIM_JLINK_COMMANDER_PIDS");
        ::unsetenv(kJLinkCommanderLimitEnv);
    }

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

struct EndCase {
    const char* name;
    const char* mode;  // the simulated Commander's fault
    enum class By { itself, limit, close } by;
    const char* says;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class CommanderEnds : public Commander, public ::testing::WithParamInterface<EndCase> {};

// Whatever keeps Commander from ending, the link's call returns: on the
// limit (measured on the injected clock, which the test moves on), on a close
// from another thread (a stop), or once Commander itself exits, though a child
// of it holds its output. Every process of its group is gone then, none having
// run to its own end, and its script folder is removed.
TEST_P(CommanderEnds, WithItsGroupAndFolder) {
    const EndCase& c = GetParam();
    const fs::path tmp = dir_.path() / "tmp";
    const fs::path pids = dir_.path() / "pids";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("ZVRK_SIM_JLINK_COMMANDER_MODE", c.mode, 1);
    ::setenv("ZVRK_SIM_JLINK_COMMANDER_PIDS", pids.c_str(), 1);
    auto board = prepare();
    link_.if_set_rx_timeout(0.05);
    const auto started = clock_.now();

    std::thread other;
    if (c.by != EndCase::By::itself) {
        other = std::thread([&] {
            if (!wait_noted(pids, 2)) return;  // the call then waits its 30 s out and the checks fail
            if (c.by == EndCase::By::limit)
                clock_.advance(jlink_commander_limit());
            else
                link_.if_close();
        });
    }
    link_.set_pc_msp("22010000", "00000000");
    if (other.joinable()) other.join();

    const Noted n = read_pids(pids);
    ASSERT_EQ(n.commander.size(), 1U) << console_.text();
    ASSERT_EQ(n.child.size(), 1U) << console_.text();
    for (const pid_t pid : {n.commander[0], n.child[0]}) EXPECT_TRUE(wait_gone(pid)) << pid;
    EXPECT_TRUE(read_pids(pids).ended.empty()) << "a process ran until its own end";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the script folder is left";
    EXPECT_EQ(console_.count(c.says), 1) << console_.text();
    EXPECT_EQ(clock_.now() - started, c.by == EndCase::By::limit ? jlink_commander_limit() : Clock::duration{0});
    if (c.by != EndCase::By::close) {
        // Commander had done its work before it hung: the slot goes on, the eflash loader runs.
        EXPECT_EQ(board->debug_read_register(15), 0x22010000u);
        EXPECT_EQ(link_.if_shakehand(), "OK") << console_.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommanderEnds,
    ::testing::Values(EndCase{"HangsPastItsLimit", "hang", EndCase::By::limit, "j-link commander did not end within"},
                      EndCase{"StoppedMidRun", "hang", EndCase::By::close, "j-link commander ended with its processes"},
                      EndCase{"LeavesAChildHoldingItsOutput", "hold-output", EndCase::By::itself,
                              "j-link commander exit status 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop that comes before Commander starts keeps it from starting, until the
// runner is armed again (a link opened anew).
TEST(CommanderRunner, NotStartedAfterAStop) {
    CommanderRunner runner;
    runner.stop();
    const CommanderResult r = runner.run({sim_commander().string(), "-bogus"}, 1h);
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.stopped);
    runner.rearm();
    const CommanderResult again = runner.run({sim_commander().string(), "-bogus"}, 1h);
    EXPECT_TRUE(again.started);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("unknown option -bogus"), std::string::npos) << again.err;
}

// The limit comes from the environment when it is a number above 0.
TEST(CommanderLimit, FromTheEnvironment) {
    struct Case {
        const char* value;
        std::chrono::milliseconds limit;
    };
    for (const auto& c :
         {Case{"250", 250ms}, Case{"0", kJLinkCommanderDefaultLimit}, Case{"-5", kJLinkCommanderDefaultLimit},
          Case{"2s", kJLinkCommanderDefaultLimit}, Case{"", kJLinkCommanderDefaultLimit}}) {
        ::setenv(kJLinkCommanderLimitEnv, c.value, 1);
        EXPECT_EQ(jlink_commander_limit(), c.limit) << '"' << c.value << '"';
    }
    ::unsetenv(kJLinkCommanderLimitEnv);
    EXPECT_EQ(jlink_commander_limit(), kJLinkCommanderDefaultLimit);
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
