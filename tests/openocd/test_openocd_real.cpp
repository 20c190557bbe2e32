// The OpenOCD link against Debian's real openocd with its dummy adapter (no
// hardware): the server is started from an argument list, its negotiation bytes
// and echoes are dropped, every batch gets its own answer up to the end marker,
// and closing the link ends the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "link/zvrk_com_if_openocd.hpp"
#include "link/zvrk_openocd_server.hpp"
#include "link/zvrk_openocd_telnet.hpp"
#include "utils/console_capture.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The number in "adapter speed: N kHz"; -1 when the answer has none.
int reported_speed(const std::string& reply) {
    const std::string key = "adapter speed: ";
    const auto at = reply.find(key);
    return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + key.size());
}

class RealOpenocd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("openocd"))
            GTEST_SKIP() << "openocd is not installed (Debian package openocd); real-server test skipped";
        // No hardware: the dummy adapter; no other ports, so parallel runs do not collide.
        dir_.write("dummy.cfg",
                   "adapter driver dummy\n"
                   "bindto 127.0.0.1\n"
                   "gdb_port disabled\n"
                   "tcl_port disabled\n");
    }
    OpenocdSettings settings() const {
        OpenocdSettings s;
        s.program = "openocd";
        s.config_file = dir_.file("dummy.cfg");
        s.port = 0;  // a free port of our own
        return s;
    }
    bool logged(const std::string& part) {
        const auto lines = console_.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    TempDir dir_;
    ConsoleCapture console_;
};

TEST_F(RealOpenocd, BatchesGetTheirOwnAnswersUpToTheEndMarker) {
    set_error_code("FFFF");
    ZVRK_Openocd_Port link(settings());
    link.if_init("", 1000, "zv320");
    ASSERT_TRUE(link.connected()) << "openocd did not come up; console:\n"
                                  << [&] {
                                         std::string t;
                                         for (const auto& l : console_.lines()) t += l + "\n";
                                         return t;
                                     }();
    EXPECT_EQ(get_error_code(), "FFFF");

    // Answers come back one per batch, in order, without negotiation bytes or
    // NULs. The dummy adapter rounds a speed to its own steps: within 5 %.
    int last = 0;
    for (const int khz : {1100, 1200, 1300}) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string reply = link.command("adapter speed " + std::to_string(khz) + "\n");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the end marker was not recognised";
        EXPECT_TRUE(reply.ends_with("invalid command name \"WaitCmd\"")) << reply;
        EXPECT_EQ(reply.find('\0'), std::string::npos);
        EXPECT_EQ(reply.find('\xff'), std::string::npos);
        last = reported_speed(reply);
        EXPECT_NEAR(last, khz, khz / 20) << reply;
    }
    // Batches sent without waiting are answered before the next read's answer.
    link.halt_cpu();
    link.reset_cpu();
    const std::string speed = link.command("adapter speed\n");
    EXPECT_EQ(reported_speed(speed), last) << speed;
    EXPECT_EQ(speed.find("halt"), std::string::npos) << speed;

    // Without a target the memory commands are unknown: the read comes back empty, not late.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(link.if_raw_read("4201bff0", 16), Bytes{});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    const std::uint16_t port = link.port();
    link.if_close();
    EXPECT_FALSE(link.connected());
    // Opened again, the link reaches the server it started, which kept its state.
    link.if_init("", 1000, "zv320");
    ASSERT_TRUE(link.connected());
    EXPECT_EQ(link.port(), port);
    EXPECT_EQ(reported_speed(link.command("adapter speed\n")), 1000);
    EXPECT_EQ(get_error_code(), "FFFF");
}

// The server ends with the link that started it: nothing listens on its port
// any more, and its output was logged.
TEST_F(RealOpenocd, TheServerEndsWithItsLink) {
    std::uint16_t port = 0;
    {
        ZVRK_Openocd_Port link(settings());
        link.if_init("", 1000, "zv320");
        ASSERT_TRUE(link.connected());
        port = link.port();
    }
    openocd::TelnetClient probe;
    EXPECT_FALSE(probe.connect(port, 1000ms).empty());
    EXPECT_TRUE(logged("openocd: ")) << "the server's output is logged";
    EXPECT_TRUE(logged("listening on port " + std::to_string(port)));
}

TEST_F(RealOpenocd, GreetingIsNegotiationBannerAndPrompt) {
    ZVRK_Openocd_Port link(settings());
    link.if_init("", 1000, "zv320");
    ASSERT_TRUE(link.connected());
    // The first answer of a fresh connection holds the banner, filtered.
    openocd::TelnetClient client;
    ASSERT_EQ(client.connect(link.port(), 2000ms), "");
    client.send_batch("");
    const std::string first = client.read_to_marker(5000ms);
    EXPECT_TRUE(first.starts_with("Open On-Chip Debugger\r\n\r> WaitCmd\r\n")) << first;
    EXPECT_TRUE(first.ends_with("invalid command name \"WaitCmd\""));
    EXPECT_EQ(client.pending(), 0u);
}

// The station's workers block the stop signals; a server started from such a
// thread must not inherit that, or it would ignore the link's SIGTERM.
TEST(OpenocdServerProcess, StartsWithoutTheStartingThreadsBlockedSignals) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    // SigBlk and SigIgn of the started process, as masks.
    std::map<std::string, unsigned long long> masks;
    std::thread worker([&] {
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stops, nullptr), 0);
        openocd::ServerProcess server("sleep", {"30"});
        std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                masks[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 16);
        }
    });
    worker.join();
    ASSERT_EQ(masks.count("SigBlk"), 1u);
    const unsigned long long stop_bits = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
    EXPECT_EQ(masks["SigBlk"] & stop_bits, 0u);
    EXPECT_EQ(masks["SigIgn"] & stop_bits, 0u);
}

}  // namespace
}  // namespace zvrk
