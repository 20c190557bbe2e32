// Reply decoding and port handling of the UART link against a scripted peer
// that plays exact reply bytes, on the virtual clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "link/zvrk_com_if_uart.hpp"
#include "scripted_port.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::operator+;

class UartReplies : public ::testing::Test {
protected:
    // Members build in declaration order, so the clock exists before scoped_ and dev_ exists
    // before the body opens the link on it.
    UartReplies() : scoped_(clock_) { link_.if_init(dev_.name(), 115200); }
    VirtualClock clock_;
    ScopedClock scoped_;
    test::ScriptedDevice dev_{"scripted-uart"};
    ZVRK_UART_Port link_;
};

struct AckCase {
    const char* what;
    Bytes reply;
    std::string result;
};

// Any 'O' or 'K' among the two status bytes reads as "OK"; any other pair is a failure, and two
// further bytes, low byte first, become four lower-case hex digits, e.g. 0x03 0x01 gives "0103".
// With fewer than two code bytes only the status is returned.
TEST_F(UartReplies, AckResultTexts) {
    const std::vector<AckCase> cases{
        {"ok", bytes_of("OK"), "OK"},
        {"K after a zero byte", Bytes{0x00, 'K'}, "OK"},
        {"O after garbage", Bytes{0xEE, 'O'}, "OK"},
        {"crc error", bytes_of("FL") + Bytes{0x03, 0x01}, "FL0103(ZVRK_CMD_CRC_ERROR)"},
        {"lower-case hex digits", bytes_of("FL") + Bytes{0x0a, 0x02}, "FL020a(ZVRK_IMG_PK_LEN_ERROR)"},
        {"uart table row 0217", bytes_of("FL") + Bytes{0x17, 0x02}, "FL0217(ZVRK_IMG_HASH_ERROR)"},
        {"uart table row 0218", bytes_of("FL") + Bytes{0x18, 0x02}, "FL0218(ZVRK_IMG_SIGN_PARSE_ERROR)"},
        {"unknown code", bytes_of("FL") + Bytes{0x99, 0x09}, "FL0999 unknown"},
        {"any pair without O or K is a failure", Bytes{0x12, 0x34, 0xff, 0xff}, "FLffff(ZVRK_FAIL)"},
        {"no code bytes", bytes_of("FL"), "FL"},
        {"one code byte", bytes_of("FL") + Bytes{0x03}, "FL"},
        {"single O is not OK", bytes_of("O"), "O"},
        {"nothing", Bytes{}, ""},
    };
    // Each case builds its own link and device; the fixture's pair stays untouched.
    for (const auto& c : cases) {
        ZVRK_UART_Port link;
        test::ScriptedDevice dev("scripted-ack");
        dev.preload(c.reply);
        link.if_init(dev.name(), 115200);
        EXPECT_EQ(link.if_deal_ack(), c.result) << c.what;
        EXPECT_EQ(dev.script().incoming.size(), 0u) << c.what << ": every reply byte is consumed";
    }
}

// data is absent when the status failed or nothing came back.
struct ResponseCase {
    const char* what;
    Bytes reply;
    std::string status;
    std::optional<Bytes> data;
};

// The length is two bytes, low first: 0x00 0x01 means 256. A short payload or a single length byte
// returns the error text with the bytes that did arrive.
TEST_F(UartReplies, ResponseResults) {
    const std::vector<ResponseCase> cases{
        {"empty payload", bytes_of("OK") + Bytes{0x00, 0x00}, "OK", Bytes{}},
        {"payload", bytes_of("OK") + Bytes{0x03, 0x00, 'a', 'b', 'c'}, "OK", bytes_of("abc")},
        {"payload longer than 255", bytes_of("OK") + Bytes{0x00, 0x01} + Bytes(256, 0x5a), "OK", Bytes(256, 0x5a)},
        {"short payload", bytes_of("OK") + Bytes{0x05, 0x00, 'a', 'b'}, "Read data error,maybe not get excepted length",
         bytes_of("ab")},
        {"short length", bytes_of("OK") + Bytes{0x01}, "Get length error", Bytes{0x01}},
        {"failed status", bytes_of("FL") + Bytes{0x04, 0x01}, "FL0104(ZVRK_CMD_SEQ_ERROR)", std::nullopt},
        {"silence", Bytes{}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        ZVRK_UART_Port link;
        test::ScriptedDevice dev("scripted-response");
        dev.preload(c.reply);
        link.if_init(dev.name(), 115200);
        const auto [status, data] = link.if_deal_response();
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(data, c.data) << c.what;
    }
}

TEST_F(UartReplies, ReadsRepeatUntilTheCountOrAnEmptyRead) {
    dev_.preload(bytes_of("abcdef"));
    // A full count gives flag 1; an empty read before the count gives flag 0 and the bytes so far;
    // a zero count succeeds with nothing.
    EXPECT_EQ(link_.if_read(4), std::make_pair(1, bytes_of("abcd")));
    EXPECT_EQ(link_.if_read(4), std::make_pair(0, bytes_of("ef")));
    EXPECT_EQ(link_.if_read(0), std::make_pair(1, Bytes{}));
    // Raw read: whatever is waiting, else one byte after the time-out.
    dev_.preload(bytes_of("xyz"));
    EXPECT_EQ(link_.if_raw_read(), bytes_of("xyz"));
    const auto t0 = clock_.now();
    EXPECT_EQ(link_.if_raw_read(), Bytes{});
    // The fresh port's time-out is 2.0 s, spent in full on the virtual clock.
    EXPECT_EQ(clock_.now() - t0, 2000ms) << "a fresh port waits 2.0 s";
}

TEST_F(UartReplies, SecondInitReRatesTheOpenPortAndClearsTheDownloadFix) {
    link_.if_set_320a0_download_fix(true);
    link_.if_set_rx_timeout(7.5);
    // The name is ignored: the open port is re-rated, its 7.5 s time-out kept and the download fix
    // cleared.
    link_.if_init("some-other-port-name", 2000000);
    EXPECT_EQ(dev_.script().opens, 1) << "the open port is kept; the device name is not looked at";
    EXPECT_EQ(dev_.script().baud, 2000000u);
    EXPECT_EQ(link_.if_get_rate(), 2000000);
    EXPECT_FALSE(link_.download_fix());
    EXPECT_EQ(dev_.script().timeouts.back(), 7500ms) << "re-rating keeps the read time-out";

    link_.if_close();
    link_.if_close();  // safe when not open
    link_.if_init(dev_.name(), 115200);
    EXPECT_EQ(dev_.script().opens, 2);
    const auto t0 = clock_.now();
    link_.if_read(1);
    // Closing and opening again resets the time-out to 2.0 s, dropping the 7.5 s set before.
    EXPECT_EQ(clock_.now() - t0, 2000ms) << "a re-opened port starts again at 2.0 s";
}

TEST_F(UartReplies, HandshakeAcceptsAnyOOrKAmongTheAckBytes) {
    dev_.reply_with(Bytes{0x00, 'K'});
    EXPECT_EQ(link_.if_shakehand(), "OK");
    ASSERT_EQ(dev_.script().written.size(), 1u);
    // At 115200 the sync is 69 bytes of 0x55.
    EXPECT_EQ(dev_.script().written[0], Bytes(69, 0x55));
}

TEST_F(UartReplies, DownloadFixWaitsLongerAndSendsTwoZeroBytes) {
    link_.if_set_rx_timeout(3.0);
    link_.if_set_320a0_download_fix(true);
    dev_.reply_with(bytes_of("OK"));
    clock_.clear_sleeps();
    EXPECT_EQ(link_.if_shakehand(), "OK");
    const auto& s = dev_.script();
    ASSERT_EQ(s.written.size(), 2u);
    // With the fix on, two zero bytes follow the sync burst.
    EXPECT_EQ(s.written[1], Bytes({0x00, 0x00}));
    // 0.1 s to clean the buffer, 0.5 s for the ack, then the time-out found on entry.
    EXPECT_EQ(s.timeouts, (std::vector<std::chrono::milliseconds>{3000ms, 100ms, 500ms, 3000ms}));
    // A 4 s wait comes before the 30 ms settle.
    EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::duration>{4s, 30ms}));
}

TEST_F(UartReplies, ClosedLinkFailsClearly) {
    link_.if_close();
    EXPECT_FALSE(link_.is_open());
    EXPECT_EQ(link_.if_read(2), std::make_pair(0, Bytes{}));
    EXPECT_EQ(link_.if_deal_ack(), "");
    EXPECT_THROW(link_.if_write(bytes_of("x")), Error);
    EXPECT_THROW(link_.if_set_rts(true), Error);
    // Retry 0 returns "FL" without writing, so no throw here.
    EXPECT_EQ(link_.if_shakehand(false, 100, 100, true, 0, 0), "FL");
}

}  // namespace
}  // namespace zvrk
