// zvrk_console as a user runs it: against a simulated board console in this
// process, and against zvrk_board_sim's console boards.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_console.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;

std::string bin(const std::string& program) { return (test::bin_dir() / program).string(); }

// A program whose input is a pipe the test types into.
class Program : public test::ChildProcess {
public:
    explicit Program(const std::vector<std::string>& argv) : ChildProcess(argv, typed()) {}

private:
    static test::ChildOptions typed() {
        test::ChildOptions o;
        o.input_pipe = true;
        return o;
    }
};

sim::ConsoleScript board_script() {
    sim::ConsoleScript s = sim::default_console_script();
    s.boot_time = 150ms;  // the program's port is open and flushed by then
    return s;
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class ConsoleUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ConsoleUsage, ExitsWithItsStatus) {
    std::vector<std::string> argv{bin("zvrk_console")};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    Program p(argv);
    EXPECT_EQ(p.finish(), GetParam().status) << p.output();
    EXPECT_NE(p.output().find(GetParam().says), std::string::npos) << p.output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleUsage,
    ::testing::Values(UsageCase{"Help", {"--help"}, 0, "usage: zvrk_console PORT [--listen] [--baud N]"},
                      UsageCase{"NoPort", {}, 2, "no serial port given"},
                      UsageCase{"TwoPorts", {"/dev/a", "/dev/b"}, 2, "one port only"},
                      UsageCase{"UnknownOption", {"/dev/a", "--fast"}, 2, "unknown option --fast"},
                      UsageCase{"BaudWithoutValue", {"/dev/a", "--listen", "--baud"}, 2, "--baud needs a rate"},
                      UsageCase{"BaudNotANumber", {"/dev/a", "--listen", "--baud", "fast"}, 2, "not a baud rate"},
                      UsageCase{"BaudZero", {"/dev/a", "--listen", "--baud", "0"}, 2, "not a baud rate"},
                      UsageCase{"BaudInLineMode", {"/dev/a", "--baud", "9600"}, 2, "--listen only"},
                      UsageCase{"MissingPort", {"/dev/zvrk-no-such-port"}, 1, "open /dev/zvrk-no-such-port fail"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleProgram, ShowsLinesSendsTypedOnesAndEndsCleanlyOnCtrlC) {
    sim::ConsolePty board(board_script());
    Program p({bin("zvrk_console"), board.path()});
    ASSERT_TRUE(p.wait_output("open " + board.path() + " success")) << p.output();
    // The banner's lines as the board wrote them; the statistics line means the board is up.
    ASSERT_TRUE(p.wait_output("board on " + board.path() + " is up")) << p.output();
    ASSERT_TRUE(p.wait_output("\nsh>\n")) << p.output();
    for (const char* line :
         {"\nCompile Date Time: Jan 12 2024 10:21:07\n", "\nrf init done\n", "\n[RX] Statitics: ok 0 err 0\n"})
        EXPECT_NE(p.output().find(line), std::string::npos) << line;
    p.type("version\n");
    // The board echoes the line and answers it (the banner's line goes on with " starting").
    ASSERT_TRUE(p.wait_output("\nversion\nzv31x firmware v1.2.0\n")) << p.output();
    ASSERT_TRUE(board.wait_for([](int, const auto& typed) { return !typed.empty(); }));
    EXPECT_EQ(board.typed(), (std::vector<std::string>{"version"}));
    // At end of input the console stays until Ctrl-C.
    p.end_input();
    board.send("after input ended\r\n");
    ASSERT_TRUE(p.wait_output("after input ended")) << p.output();
    p.signal(SIGINT);
    EXPECT_EQ(p.finish(), 0) << p.output();
}

// What the board prints is shown as it came: its case, a byte that is not
// text (as U+FFFD), and a line far longer than the listener's part size.
TEST(ConsoleProgram, ShowsTheBoardsTextAsItCame) {
    sim::ConsoleScript script = board_script();
    // The first long line is the board coming up: its notice comes before the lines below.
    script.banner = {"SN=AbCdEf", "board is up now", "sh>"};
    sim::ConsolePty board(script);
    Program p({bin("zvrk_console"), board.path()});
    ASSERT_TRUE(p.wait_output("\nsh>\n")) << p.output();
    EXPECT_NE(p.output().find("\nSN=AbCdEf\n"), std::string::npos) << p.output();
    const std::string long_line = "Long:" + std::string(150 * 1024, 'Q');
    // Sent beside the reading: more than a pipe holds, so the program's output must drain meanwhile.
    std::thread sender([&] { board.send("one\r\ntw\xfeo\r\n" + long_line + "\r\nEnd\r\n"); });
    const bool ended = p.wait_output("\nEnd\n");
    sender.join();
    ASSERT_TRUE(ended) << p.output().size();
    EXPECT_NE(p.output().find("\none\ntw\xEF\xBF\xBDo\n" + long_line + "\nEnd\n"), std::string::npos);
    p.signal(SIGINT);
    EXPECT_EQ(p.finish(), 0);
}

// --listen copies the bytes the board sent, every one of them, as they came.
TEST(ConsoleProgram, ListenCopiesTheRawBytes) {
    sim::ConsoleScript script = board_script();
    script.banner = {"Ready"};
    sim::ConsolePty board(script);
    Program p({bin("zvrk_console"), board.path(), "--listen"});
    ASSERT_TRUE(p.wait_output("Ready\r\n")) << p.output();
    const std::string sent = "SN=AbCdEf\r\n\xfftw\xfeo\r\nthree\r\n";
    board.send(sent);
    ASSERT_TRUE(p.wait_output(sent)) << p.output();
    board.send("\xe6\xb8\xa9\r\n");
    ASSERT_TRUE(p.wait_output(sent + "\xe6\xb8\xa9\r\n")) << p.output();
    p.signal(SIGINT);
    EXPECT_EQ(p.finish(), 0);
}

TEST(ConsoleProgram, UnplugEndsTheProgramWithAFailure) {
    // A banner without boot lines: no one-second pause before a boot notice.
    sim::ConsoleScript script = board_script();
    script.banner = {"sh>"};
    sim::ConsolePty board(script);
    const std::string path = board.path();
    Program p({bin("zvrk_console"), path});
    ASSERT_TRUE(p.wait_output("sh>")) << p.output();
    board.unplug();
    EXPECT_EQ(p.finish(), 1) << p.output();
    EXPECT_NE(p.output().find("lost serial port " + path + ", console closed"), std::string::npos) << p.output();
}

TEST(ConsoleProgram, ListensToASimulatorConsoleBoardUntilItIsUnplugged) {
    TempDir dir;
    const std::string ports = (dir.path() / "ports").string();
    Program sim({bin("zvrk_board_sim"), "--console", "--boot-time", "150", "--banner", "Hello From Board",
                 "--ports-file", ports});
    // The ports file follows the printed lines; it lists the same device.
    ASSERT_TRUE(sim.wait_output("board 0 /dev/")) << sim.output();
    ASSERT_TRUE(sim.wait_output("\n")) << sim.output();
    const std::string first = sim.output().substr(0, sim.output().find('\n'));
    ASSERT_EQ(first.rfind("board 0 /dev/", 0), 0U) << first;
    const std::string path = first.substr(8);

    Program p({bin("zvrk_console"), path, "--listen", "--baud", "115200"});
    ASSERT_TRUE(p.wait_output("open " + path + " listen success")) << p.output();
    ASSERT_TRUE(p.wait_output("Hello From Board\r\n")) << p.output();
    {
        std::ifstream in(ports);
        std::string line;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!std::getline(in, line) && std::chrono::steady_clock::now() < end) {
            in.close();
            std::this_thread::yield();
            in.open(ports);
        }
        EXPECT_EQ(line, "board 0 " + path);
    }
    sim.signal(SIGUSR1);
    EXPECT_EQ(p.finish(), 1) << p.output();
    EXPECT_NE(p.output().find("lost serial port " + path), std::string::npos) << p.output();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.finish(), 0) << sim.output();
}

}  // namespace
}  // namespace zvrk
