// What the OpenOCD link takes from the server's text: memory values from md*
// answers, telnet negotiation dropped, and batches cut at the end marker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "link/zvrk_com_if_openocd.hpp"
#include "link/zvrk_openocd_telnet.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk {
namespace {

using openocd::MarkerSplitter;
using openocd::TelnetFilter;

// A whole answer as the real server sends it (after the telnet filter): the
// echo, the values, the blank result line, the prompt, the echoed end marker
// and the server's error about it.
std::string answer(const std::string& command, const std::string& values) {
    return "\r> " + command + "\r\n" + values + "\r\n\r> WaitCmd\r\ninvalid command name \"WaitCmd\"";
}

struct ParseCase {
    const char* name;
    std::string reply;
    bool aligned;
    Bytes expected;
};

class ReadDataParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ReadDataParse, GivesTheBytesInMemory) {
    EXPECT_EQ(ZVRK_Openocd_Port::read_data_parse(GetParam().reply, GetParam().aligned), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReadDataParse,
    ::testing::Values(
        // A word is printed most significant digit first; its bytes go least significant first.
        ParseCase{
            "WordByteOrder", answer("mdw 0x4201bff0 0x1", "0x4201bff0: 4b434153 \r\n"), true, {0x53, 0x41, 0x43, 0x4B}},
        ParseCase{"FourWords",
                  answer("mdw 0x4201bff0 0x4", "0x4201bff0: 4b434153 00000001 deadbeef 0a0b0c0d \r\n"),
                  true,
                  {0x53, 0x41, 0x43, 0x4B, 1, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0x0D, 0x0C, 0x0B, 0x0A}},
        // Eight words a line; the next line starts with its own address.
        ParseCase{"WordsOverTwoLines",
                  answer("mdw 0x0 0x9",
                         "0x00000000: 00000000 00000001 00000002 00000003 00000004 00000005 00000006 00000007 \r\n"
                         "0x00000020: 00000008 \r\n"),
                  true,
                  {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0,
                   0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0}},
        ParseCase{"Bytes", answer("mdb 0x4201c001 0x3", "0x4201c001: 4f 4b ff \r\n"), false, {0x4F, 0x4B, 0xFF}},
        // Whatever comes through unfiltered still parses: NULs after the echo, upper-case digits.
        ParseCase{"RawNulsAndUpperCase",
                  std::string("mdb 0x10 0x2\r\n\0", 16) + "0x00000010: AB cd \r\n\r> WaitCmd\r\n",
                  false,
                  {0xAB, 0xCD}},
        // A failed read prints no memory line: no bytes, so the caller sees a short read.
        ParseCase{
            "ErrorText", answer("mdw 0x4201bff0 0x4", "Error: Failed to read memory at 0x4201bff0\r\n"), true, {}},
        ParseCase{"NothingArrived", "", true, {}},
        // Values cut off by the time limit: only whole tokens count.
        ParseCase{"CutInsideAWord", "mdw 0x0 0x2\r\n0x00000000: 11223344 5566", true, {0x44, 0x33, 0x22, 0x11}},
        // Lines after the echoed end marker belong to no read.
        ParseCase{"NothingAfterTheMarker",
                  answer("mdb 0x0 0x1", "0x00000000: 01 \r\n") + "\r\n0x00000001: 02 \r\n",
                  false,
                  {0x01}},
        // A banner line with ": " and hex-looking text is not memory.
        ParseCase{"BannerIsNotMemory",
                  "Open On-Chip Debugger\r\n" + answer("mdb 0x0 0x1", "0x00000000: 7f \r\n"),
                  false,
                  {0x7F}},
        // Words need eight digits, bytes two: a token of another width ends the line.
        ParseCase{"WidthMismatch", answer("mdw 0x0 0x1", "0x00000000: 1234 \r\n"), true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetFilter, DropsNegotiationAndNulsAcrossChunks) {
    // The real server's opening bytes, cut inside an IAC sequence.
    const Bytes a{0xFF, 0xFB, 0x03, 0xFF, 0xFB};
    const Bytes b{0x01, 0xFF, 0xFD, 0x03, 0xFF, 0xFE, 0x01, 'O', 'p', 'e', 'n', '\r', '\n', 0x00, '>'};
    // A sub-negotiation, an escaped 255 and a two-byte command (NOP).
    const Bytes c{0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0, 'x', 0xFF, 0xFF, 0xFF, 0xF1, 'y'};
    TelnetFilter f;
    std::string out;
    f.feed(a, out);
    EXPECT_EQ(out, "");
    f.feed(b, out);
    f.feed(c, out);
    EXPECT_EQ(out, "Open\r\n>x\xFFy");
}

TEST(MarkerSplitter, CutsAtTheQuotedMarkerOnly) {
    MarkerSplitter s;
    // The echo of the marker does not end the batch; the quoted name does, even split over chunks.
    s.feed("mwb 0x0 0x1\r\n\r> WaitCmd\r\ninvalid command name \"Wait");
    EXPECT_EQ(s.complete(), 0u);
    s.feed(
        "Cmd\"\r\n\r> mdb 0x0 0x1\r\n0x00000000: 01 \r\n\r> WaitCmd\r\ninvalid command name \"WaitCmd\"\r\n\r> tail");
    ASSERT_EQ(s.complete(), 2u);
    EXPECT_EQ(s.pop(), "mwb 0x0 0x1\r\n\r> WaitCmd\r\ninvalid command name \"WaitCmd\"");
    EXPECT_EQ(s.pop(), "\r\n\r> mdb 0x0 0x1\r\n0x00000000: 01 \r\n\r> WaitCmd\r\ninvalid command name \"WaitCmd\"");
    EXPECT_EQ(s.pop(), "");
    EXPECT_EQ(s.take_partial(), "\r\n\r> tail");
    EXPECT_EQ(s.take_partial(), "");
}

TEST(MarkerSplitter, MarkerFedOneByteAtATime) {
    MarkerSplitter s;
    const std::string text = "x\"WaitCmd\"y\"WaitCmd\"";
    for (const char c : text) s.feed(std::string_view(&c, 1));
    ASSERT_EQ(s.complete(), 2u);
    EXPECT_EQ(s.pop(), "x\"WaitCmd\"");
    EXPECT_EQ(s.pop(), "y\"WaitCmd\"");
}

// A server that takes the connection and never answers: the read gives up when
// the end-marker limit has run out on the injected clock, not on the wall clock.
TEST(TelnetClient, EndMarkerLimitRunsOnTheInjectedClock) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    VirtualClock virtual_clock;
    ScopedClock scoped(virtual_clock);
    openocd::TelnetClient client;
    ASSERT_EQ(client.connect(ntohs(addr.sin_port), std::chrono::milliseconds(1000)), "");
    client.send_batch("mdw 0x22010000\n");
    const auto start = now();
    EXPECT_EQ(client.read_to_marker(std::chrono::milliseconds(10000)), "");
    const auto waited = now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(10000));
    EXPECT_LT(waited, std::chrono::milliseconds(11000));
    client.close();
    ::close(listener);
}

}  // namespace
}  // namespace zvrk
