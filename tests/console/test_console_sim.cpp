// The simulated board console, seen from a host on the real serial layer:
// resets on fresh opens with a banner, echo and scripted replies, unplugging;
// and the simulator's console options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "link/serial_port.hpp"
#include "sim_console.hpp"
#include "sim_options.hpp"

namespace zvrk::sim {
namespace {

using namespace std::chrono_literals;

// Reads until `want` has arrived or the port's read time-out passes with nothing new.
std::string read_until(SerialPort& port, const std::string& want) {
    std::string got;
    while (got.find(want) == std::string::npos) {
        const Bytes b = port.read(1);
        if (b.empty()) break;
        got.push_back(static_cast<char>(b[0]));
    }
    return got;
}

ConsoleScript script() {
    ConsoleScript s;
    s.banner = {"boot line one", "sh>"};
    s.boot_time = 100ms;  // well past the host's own input flush on open
    s.replies = {{"version", "fw 1.0\nready"}};
    return s;
}

TEST(ConsoleSim, EachFreshOpenResetsTheBoardAndPrintsItsBanner) {
    ConsolePty board(script());
    EXPECT_EQ(board.resets(), 0);
    for (int session = 1; session <= 2; ++session) {
        auto host = open_serial_port(board.path(), SerialSettings{115200, 5000ms});
        EXPECT_EQ(read_until(*host, "sh>\r\n"), "boot line one\r\nsh>\r\n");
        EXPECT_EQ(board.resets(), session);
    }
}

TEST(ConsoleSim, EchoesTypedLinesAndAnswersScriptedOnes) {
    ConsolePty board(script());
    auto host = open_serial_port(board.path(), SerialSettings{115200, 5000ms});
    read_until(*host, "sh>\r\n");
    host->write(as_bytes("version\r\nunknown\n\r\n"));
    EXPECT_EQ(read_until(*host, "unknown\r\n"), "version\r\nfw 1.0\r\nready\r\nunknown\r\n");
    ASSERT_TRUE(board.wait_for([](int, const auto& typed) { return typed.size() >= 2; }));
    EXPECT_EQ(board.typed(), (std::vector<std::string>{"version", "unknown"}));
    // What a test pushes goes out unchanged, stray bytes and all.
    board.send(
        std::string_view("\xff"
                         "a\rb",
                         4));
    EXPECT_EQ(host->read(4), (Bytes{0xFF, 'a', '\r', 'b'}));
}

TEST(ConsoleSim, UnplugHangsUpTheHostAndTheDeviceVanishes) {
    ConsolePty board(script());
    const std::string path = board.path();
    // A long time-out: the hang-up must be reported at once, not after it.
    auto host = open_serial_port(path, SerialSettings{115200, 60000ms});
    board.unplug();
    EXPECT_TRUE(board.unplugged());
    EXPECT_TRUE(board.path().empty());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(host->read(1), Error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_THROW(host->write(as_bytes("x")), Error);
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0) << path << " still exists";
    EXPECT_THROW(open_serial_port(path, SerialSettings{}), Error);
    board.send("nobody hears this\r\n");  // harmless once unplugged
    board.unplug();                       // and so is a second unplug
}

TEST(ConsoleSim, OptionsScriptTheConsole) {
    const SimOptions o = parse_sim_options({"--console", "--banner", "hello", "--banner", "world", "--reply",
                                            "ver=v2=x", "--reply", "ping=pong", "--boot-time", "5"});
    EXPECT_TRUE(o.console);
    EXPECT_EQ(o.console_script.banner, (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(o.console_script.replies.at("ver"), "v2=x");
    EXPECT_EQ(o.console_script.replies.at("ping"), "pong");
    EXPECT_EQ(o.console_script.boot_time, 5ms);
    // Without --banner the built-in start-up stays.
    EXPECT_EQ(parse_sim_options({"--console"}).console_script.banner, default_console_script().banner);
    EXPECT_FALSE(parse_sim_options({}).console);
}

TEST(ConsoleSim, BadConsoleOptionsAreRefused) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--reply", "noanswer"},
                                                                                      {"--reply", "=x"},
                                                                                      {"--boot-time", "60001"},
                                                                                      {"--boot-time", "soon"},
                                                                                      {"--banner"}}) {
        EXPECT_THROW(parse_sim_options(args), Error) << ::testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace zvrk::sim
