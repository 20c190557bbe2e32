// The OpenOCD link against the simulated OpenOCD server and its board: the
// commands it types, the bytes it reads and writes, and the mailbox exchange.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/zvrk_com_if_openocd.hpp"
#include "sim_board.hpp"
#include "sim_image.hpp"
#include "sim_openocd.hpp"
#include "util/zvrk_clock.hpp"
#include "utils/console_capture.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kData = 0x4201c000;
constexpr std::uint32_t kFlag = 0x4201bff0;

Bytes pattern(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * 7);
    return b;
}

std::string hex8(std::uint32_t a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", a);
    return buf;
}

// A free loopback port with nothing listening on it.
std::uint16_t silent_port() {
    auto board = std::make_shared<sim::Board>(sim::BoardConfig{});
    sim::OpenocdServer s(board);
    const auto port = s.port();
    s.stop();
    return port;
}

class OpenocdLink : public ::testing::Test {
protected:
    OpenocdLink() : scoped_(clock_) {}

    OpenocdSettings settings() const {
        OpenocdSettings s;
        s.program = "";  // the simulated server already listens
        s.port = server_.port();
        s.marker_limit = 2000ms;
        return s;
    }
    std::unique_ptr<ZVRK_Openocd_Port> open_link(int speed = 4000) {
        auto link = std::make_unique<ZVRK_Openocd_Port>(settings());
        link->if_init("", speed, "zv320");
        return link;
    }
    // Commands the server received since the last clear, end markers left out.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (auto& c : server_.commands())
            if (c != "WaitCmd") out.push_back(c);
        return out;
    }
    // Starts the simulated eflash loader through the link, as the loader engine does.
    void start_loader(ZVRK_Openocd_Port& link) {
        const Bytes file = sim::build_eflash_loader_image("zv320");
        link.halt_cpu();
        link.if_raw_write("22010000", ByteView(file).subspan(192));
        link.set_pc_msp("", "");
        link.if_clear_buff();
        ASSERT_EQ(board_->mode(), sim::Mode::EflashLoader);
    }

    VirtualClock clock_;
    ScopedClock scoped_;
    ConsoleCapture console_;
    std::shared_ptr<sim::Board> board_ = std::make_shared<sim::Board>(sim::BoardConfig{});
    sim::OpenocdServer server_{board_};
};

TEST_F(OpenocdLink, InitSetsTheAdapterSpeedAndASecondInitChangesNothing) {
    auto link = open_link(4000);
    EXPECT_TRUE(link->is_open());
    EXPECT_TRUE(link->connected());
    EXPECT_EQ(server_.commands(), (std::vector<std::string>{"adapter_khz 4000", "WaitCmd"}));
    EXPECT_EQ(server_.adapter_speed_khz(), 4000);

    link->if_init("", 100, "zv320");
    EXPECT_EQ(link->if_get_rate(), 4000);
    EXPECT_EQ(server_.connections(), 1);
    EXPECT_EQ(server_.commands().size(), 2u);
}

TEST_F(OpenocdLink, DefaultsBeforeInit) {
    ZVRK_Openocd_Port link(settings());
    EXPECT_EQ(link.if_get_rate(), 5000);
    EXPECT_EQ(link.rx_timeout(), 10000ms);
    EXPECT_FALSE(link.is_open());
    link.if_set_rx_timeout(2.5);
    EXPECT_EQ(link.rx_timeout(), 2500ms);
}

// The dual-CPU family has no OpenOCD load record: refused before a server is
// started or a connection made.
TEST_F(OpenocdLink, DualCpuFamilyRefusedBeforeAnyServerStarts) {
    TempDir dir;
    const std::string program = dir.file("fake_openocd");
    dir.write("fake_openocd", "#!/bin/sh\ntouch \"$0.started\"\n");
    ::chmod(program.c_str(), 0755);
    auto s = settings();
    s.program = program;
    s.port = 0;
    ZVRK_Openocd_Port link(s);
    EXPECT_THROW(link.if_init("", 4000, "zv31x"), Error);
    EXPECT_FALSE(link.is_open());
    EXPECT_FALSE(fs::exists(program + ".started"));
    EXPECT_EQ(link.load_data_file(), "");

    ZVRK_Openocd_Port reuse(settings());
    EXPECT_THROW(reuse.if_init("", 4000, "zv31x"), Error);
    EXPECT_EQ(server_.connections(), 0);
}

TEST_F(OpenocdLink, NoServerListeningIsReportedAndLaterOperationsFail) {
    set_error_code("FFFF");
    auto s = settings();
    s.port = silent_port();
    s.connect_limit = 500ms;
    ZVRK_Openocd_Port link(s);
    link.if_init("", 4000, "zv320");  // reported, not raised
    EXPECT_TRUE(link.is_open());
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(get_error_code(), "0009");
    const auto lines = console_.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("failed to connect openocd server") != std::string::npos;
    }));
    EXPECT_THROW(link.halt_cpu(), Error);
    EXPECT_THROW(link.if_raw_read(hex8(kData), 4), Error);
    set_error_code("FFFF");
}

// A server program that cannot be started is reported like a server that
// cannot be reached.
TEST_F(OpenocdLink, AServerProgramThatIsNotThereIsReported) {
    set_error_code("FFFF");
    TempDir dir;
    auto s = settings();
    s.program = dir.file("no-such-openocd");
    s.port = 0;
    ZVRK_Openocd_Port link(s);
    link.if_init("", 1000, "zv320");
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(get_error_code(), "0009");
    const auto lines = console_.lines();
    for (const char* part : {"failed to connect openocd server", "no-such-openocd"}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        })) << part;
    }
    set_error_code("FFFF");
}

struct ReadCase {
    const char* name;
    std::uint32_t offset;  // from the data address, a multiple of 4
    std::size_t n;
    std::vector<std::string> commands;
};

class OpenocdRawRead : public OpenocdLink, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(OpenocdRawRead, SplitsAtWordBoundariesAndReturnsMemory) {
    const ReadCase& c = GetParam();
    board_->ram_write(kData, pattern(64, 0x10));
    auto link = open_link();
    server_.clear_commands();
    const Bytes got = link->if_raw_read(hex8(kData + c.offset), c.n);
    EXPECT_EQ(got, board_->ram_read(kData + c.offset, c.n));
    EXPECT_EQ(commands(), c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Splits, OpenocdRawRead,
    ::testing::Values(
        ReadCase{"SixteenAligned", 0, 16, {"mdw 0x4201c000 0x4"}},
        ReadCase{"SixteenOnePast", 1, 16, {"mdb 0x4201c001 0x3", "mdw 0x4201c004 0x3", "mdb 0x4201c010 0x1"}},
        ReadCase{"TwoAligned", 0, 2, {"mdb 0x4201c000 0x2"}}, ReadCase{"TwoUnaligned", 3, 2, {"mdb 0x4201c003 0x2"}},
        ReadCase{"FourUnaligned", 2, 4, {"mdb 0x4201c002 0x4"}},
        ReadCase{"FiveThreePast", 3, 5, {"mdb 0x4201c003 0x1", "mdw 0x4201c004 0x1"}},
        // No whole word in the middle: no word read with count 0.
        ReadCase{"SixOnePast", 1, 6, {"mdb 0x4201c001 0x3", "mdb 0x4201c004 0x3"}},
        ReadCase{"TenAligned", 0, 10, {"mdw 0x4201c000 0x2", "mdb 0x4201c008 0x2"}}, ReadCase{"Nothing", 0, 0, {}},
        // Nine words: the server prints two lines.
        ReadCase{"ThirtySixAligned", 0, 36, {"mdw 0x4201c000 0x9"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenocdLink, ThirtyTwoBytesGoAsMwbLinesThirtyThreeThroughTheLinksFile) {
    auto link = open_link();
    server_.clear_commands();
    Bytes small = pattern(32);
    small[0] = 0x00;
    link->if_raw_write(hex8(kData), small);
    link->if_clear_buff();
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 32u);
    EXPECT_EQ(cmds.front(), "mwb 0x4201c000 0x0");
    EXPECT_EQ(cmds.back(), "mwb 0x4201c01f 0x" + std::string(1, "0123456789abcdef"[small[31] >> 4]) +
                               std::string(1, "0123456789abcdef"[small[31] & 15]));
    EXPECT_EQ(board_->ram_read(kData, 32), small);

    server_.clear_commands();
    const Bytes big = pattern(33, 0x80);
    link->if_raw_write(hex8(kData + 0x100), big);
    cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], "load_image " + link->load_data_file() + " 0x4201c100 bin");
    EXPECT_EQ(board_->ram_read(kData + 0x100, 33), big);
}

TEST_F(OpenocdLink, EachLinkHasItsOwnFileRemovedOnClose) {
    auto a = open_link();
    auto b = open_link();
    const std::string fa = a->load_data_file();
    const std::string fb = b->load_data_file();
    EXPECT_NE(fa, fb);
    EXPECT_TRUE(fs::exists(fa));
    EXPECT_TRUE(fs::exists(fb));
    EXPECT_EQ(fs::status(fa).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    // Interleaved blocks: neither link sees the other's data.
    a->if_raw_write(hex8(kData), pattern(100, 1));
    b->if_raw_write(hex8(kData + 0x200), pattern(100, 2));
    EXPECT_EQ(board_->ram_read(kData, 100), pattern(100, 1));
    EXPECT_EQ(board_->ram_read(kData + 0x200, 100), pattern(100, 2));
    a->if_close();
    EXPECT_FALSE(fs::exists(fa));
    EXPECT_TRUE(fs::exists(fb));
    EXPECT_FALSE(a->is_open());
    b.reset();
    EXPECT_FALSE(fs::exists(fb));
}

TEST_F(OpenocdLink, StartsTheEflashLoaderAndExchangesFrames) {
    auto link = open_link();
    server_.clear_commands();
    start_loader(*link);
    const auto cmds = commands();
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], "halt");
    EXPECT_TRUE(cmds[1].starts_with("load_image ")) << cmds[1];
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 3, cmds.end()),
              (std::vector<std::string>{"halt", "reg pc 0x22010000", "resume"}));

    EXPECT_EQ(link->if_shakehand(), "OK");
    // A frame: the host-ready marker goes byte by byte after the frame.
    server_.clear_commands();
    link->if_write(Bytes{0x36, 0x00, 0x00, 0x00});
    const auto [status, payload] = link->if_deal_response();
    EXPECT_EQ(status, "OK");
    EXPECT_EQ(payload, (Bytes{0xEF, 0x40, 0x15, 0x00}));
    const auto written = commands();
    ASSERT_GE(written.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 8),
              (std::vector<std::string>{"mwb 0x4201c000 0x36", "mwb 0x4201c001 0x0", "mwb 0x4201c002 0x0",
                                        "mwb 0x4201c003 0x0", "mwb 0x4201bff0 0x48", "mwb 0x4201bff1 0x52",
                                        "mwb 0x4201bff2 0x44", "mwb 0x4201bff3 0x59"}));
    EXPECT_EQ(written[8], "mdw 0x4201bff0 0x4");  // the poll: four words at the flag
}

TEST_F(OpenocdLink, FailedStatusNamesFromTheDebugTable) {
    auto link = open_link();
    start_loader(*link);
    struct Case {
        std::uint16_t code;
        const char* text;
    };
    for (const Case c : {Case{0x0218, "FL0218(ZVRK_IMG_HASH_ERROR)"}, Case{0x0217, "FL0217 unknown"},
                         Case{0x0103, "FL0103(ZVRK_CMD_CRC_ERROR)"}}) {
        sim::Fault f;
        f.kind = sim::FaultKind::FailStatus;
        f.command = 0x3A;
        f.status = c.code;
        board_->faults().clear();
        board_->faults().add(f);
        link->if_write(Bytes{0x3A, 0x00, 0x00, 0x00});
        EXPECT_EQ(link->if_deal_ack(), c.text);
    }
}

TEST_F(OpenocdLink, NoTargetAckTimesOutOnTheLinksLimit) {
    auto link = open_link();  // the board stays in its boot ROM, which never answers the mailbox
    link->if_set_rx_timeout(0.05);
    const auto t0 = clock_.now();
    link->if_write(Bytes{0x00});
    const auto [ok, data] = link->if_read(2);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(std::string(data.begin(), data.end()), "waiting response time out");
    EXPECT_GE(clock_.now() - t0, 50ms);
    EXPECT_LT(clock_.now() - t0, 60ms);
    EXPECT_EQ(link->if_deal_ack(), "waiting response time out");
    EXPECT_EQ(link->if_shakehand(), "FL");
}

// The station stops a slot by closing its link from the window thread while
// the worker polls the mailbox. The close lands at different points of the
// poll (between two commands, while one is sent, while its answer is read):
// the read ends with nothing, never with an error.
TEST_F(OpenocdLink, CloseFromAnotherThreadEndsAWaitingRead) {
    for (int round = 0; round < 200; ++round) {
        auto link = open_link();
        link->if_set_rx_timeout(600);
        server_.clear_commands();
        std::pair<int, Bytes> result{1, {}};
        std::string raised;
        std::thread worker([&] {
            try {
                result = link->if_read(2);  // the steady clock here: only the close ends it
            } catch (const std::exception& e) {
                raised = e.what();
            }
        });
        // Each poll is a command line and its end marker; then a few microseconds more.
        while (server_.commands().size() < 4) std::this_thread::yield();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10 * (round % 100));
        while (std::chrono::steady_clock::now() < until) {
        }
        link->if_close();
        worker.join();
        EXPECT_EQ(raised, "") << "round " << round;
        EXPECT_EQ(result.first, 0) << "round " << round;
        EXPECT_TRUE(result.second.empty()) << "round " << round;
        EXPECT_FALSE(link->is_open());
    }
}

}  // namespace
}  // namespace zvrk
