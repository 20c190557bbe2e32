// Reply decoding over the debug mailbox, on scripted mailbox reads: which
// reads it makes (each from the start of the data area), what it returns and
// what it logs when a read comes back short or times out.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/console_lines.hpp"
#include "link/zvrk_com_if_mailbox.hpp"

namespace zvrk {
namespace {

using namespace std::string_view_literals;
using Read = std::pair<int, Bytes>;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
Read whole(std::string_view s) { return {1, b(s)}; }
Read cut(std::string_view s) { return {0, b(s)}; }
const Read kTimeOut = cut("waiting response time out"sv);

// Hands out the scripted reads in order and notes the count each one asked for.
class Mailbox {
public:
    explicit Mailbox(std::vector<Read> reads) : reads_(reads.begin(), reads.end()) {}
    MailboxRead reader() {
        return [this](std::size_t n) {
            asked.push_back(n);
            if (reads_.empty()) return kTimeOut;
            Read r = std::move(reads_.front());
            reads_.pop_front();
            return r;
        };
    }
    std::vector<std::size_t> asked;

private:
    std::deque<Read> reads_;
};

struct DecodeCase {
    const char* name;
    bool response;  // mailbox_deal_response, else mailbox_deal_ack
    std::vector<Read> reads;
    std::string result;
    std::optional<Bytes> payload;  // response only
    std::vector<std::size_t> asked;
    std::string logged;  // a line that must be logged (lower case), or empty
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class MailboxDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(MailboxDecode, ReadsReturnsAndLogs) {
    const DecodeCase& c = GetParam();
    test::ConsoleLines log;
    Mailbox box(c.reads);
    if (c.response) {
        const auto [text, payload] = mailbox_deal_response(box.reader());
        EXPECT_EQ(text, c.result);
        EXPECT_EQ(payload, c.payload);
    } else {
        EXPECT_EQ(mailbox_deal_ack(box.reader()), c.result);
    }
    EXPECT_EQ(box.asked, c.asked);
    if (!c.logged.empty()) {
        const auto texts = log.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.logged), texts.end()) << log.all();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailboxDecode,
    ::testing::Values(
        DecodeCase{"AckOk", false, {whole("OK"sv)}, "OK", std::nullopt, {2}, ""},
        // Either byte decides: a reply whose first byte was lost still counts.
        DecodeCase{"AckKAlone", false, {whole("xK"sv)}, "OK", std::nullopt, {2}, ""},
        DecodeCase{"AckTimeOut",
                   false,
                   {kTimeOut},
                   "waiting response time out",
                   std::nullopt,
                   {2},
                   "ack:77616974696e6720726573706f6e73652074696d65206f7574"},
        DecodeCase{"AckNothingCame", false, {cut(""sv)}, "", std::nullopt, {2}, "ack:"},
        // The code is read again with the status word, from offset 0; high byte first.
        DecodeCase{"FailedWithCode",
                   false,
                   {whole("FL"sv), whole("FL\x19\x02"sv)},
                   "FL0219(ZVRK_IMG_SIGN_PARSE_ERROR)",
                   std::nullopt,
                   {2, 4},
                   "fl0219(zvrk_img_sign_parse_error)"},
        DecodeCase{"FailedWithUnknownCode",
                   false,
                   {whole("FL"sv), whole("FL\x1b\x02"sv)},
                   "FL021b unknown",
                   std::nullopt,
                   {2, 4},
                   "fl021b unknown"},
        DecodeCase{"CodeCut", false, {whole("FL"sv), cut("FL\x03"sv)}, "FL", std::nullopt, {2, 4}, "err_code:464c03"},
        DecodeCase{"ResponseWithPayload",
                   true,
                   {whole("OK"sv), whole("OK\x03\x00"sv),
                    whole("OK\x03\x00"
                          "abc"sv)},
                   "OK",
                   b("abc"sv),
                   {2, 4, 7},
                   ""},
        DecodeCase{"ResponseAfterFailedAck",
                   true,
                   {whole("FL"sv), whole("FL\x01\x00"sv)},
                   "FL0001(ZVRK_FLASH_INIT_ERROR)",
                   std::nullopt,
                   {2, 4},
                   "not ack okfl0001(zvrk_flash_init_error)"},
        DecodeCase{"ResponseTimeOut",
                   true,
                   {kTimeOut},
                   "waiting response time out",
                   std::nullopt,
                   {2},
                   "not ack okwaiting response time out"},
        DecodeCase{"LengthCut",
                   true,
                   {whole("OK"sv), cut("OK\x05"sv)},
                   "Get length error",
                   b("OK\x05"sv),
                   {2, 4},
                   "get length error4f4b05"},
        DecodeCase{"PayloadCut",
                   true,
                   {whole("OK"sv), whole("OK\x05\x00"sv),
                    cut("OK\x05\x00"
                        "ab"sv)},
                   "Read data error",
                   b("OK\x05\x00"
                     "ab"sv),
                   {2, 4, 9},
                   "read data error"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zvrk
