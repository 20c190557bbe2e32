// libFuzzer target: arbitrary bytes from the eflash loader decoded as command
// replies, over the UART link (a stream) and over the debug mailbox (every read
// from the start of the reply area). The first byte chooses, bit by bit, an
// acknowledgement or a response for each of up to eight replies. A reply is
// "OK" only when its status bytes say so, an "OK" response carries exactly
// the length it announced, a failed status carries no payload, and no decoder
// reads past what it asked for.
//
// Built by scripts/fuzz; tests/fuzz replays fuzz/corpus/cmd_reply.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "link/zvrk_com_if_mailbox.hpp"
#include "link/zvrk_com_if_uart.hpp"

using namespace zvrk;
using zvrk::fuzz::check;

namespace {

bool holds_o_or_k(ByteView b) {
    for (const std::uint8_t x : b) {
        if (x == 'O' || x == 'K') return true;
    }
    return false;
}

bool starts_with_fl(const std::string& s) { return s.rfind("FL", 0) == 0; }

// The UART link over the bytes as one stream.
void uart_replies(std::uint8_t ops, ByteView stream) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    fuzz::PlayedDevice device("fuzz-cmd-reply", stream);
    ZVRK_UART_Port port;
    port.if_init(device.name(), 2000000, "zv320");
    for (int i = 0; i < 8 && device.unread() > 0; ++i) {
        const std::size_t at = stream.size() - device.unread();
        const ByteView reply = stream.subspan(at);
        if ((ops >> i) & 1) {
            const auto [text, payload] = port.if_deal_response();
            const std::size_t used = stream.size() - device.unread() - at;
            if (text == "OK") {
                check(holds_o_or_k(reply.first(2)));
                check(payload.has_value() && reply.size() >= 4);
                check(payload->size() == read_u16_le(reply, 2));
                check(used == 4 + payload->size());
                check(std::equal(payload->begin(), payload->end(), reply.begin() + 4));
            } else if (starts_with_fl(text)) {
                check(!payload.has_value());
                check(used <= 4);
            } else {
                check(used <= 4 + 0xFFFF);
            }
        } else {
            const std::string text = port.if_deal_ack();
            const std::size_t used = stream.size() - device.unread() - at;
            check(used <= 4);
            if (text == "OK") check(used == 2 && holds_o_or_k(reply.first(2)));
            if (used == 4) check(starts_with_fl(text) && !holds_o_or_k(reply.first(2)));
            if (!starts_with_fl(text) && text != "OK") check(used < 2 && text.size() == used);
        }
    }
    port.if_close();
}

// The mailbox: each read returns the first n bytes of the reply area.
void mailbox_replies(std::uint8_t ops, ByteView area) {
    std::size_t largest = 0;
    const MailboxRead read = [&](std::size_t n) -> std::pair<int, Bytes> {
        largest = std::max(largest, n);
        const std::size_t k = std::min(n, area.size());
        return {k == n ? 1 : 0, Bytes(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(k))};
    };
    if (ops & 1) {
        const auto [text, payload] = mailbox_deal_response(read);
        if (text == "OK") {
            check(holds_o_or_k(area.first(2)) && area.size() >= 4);
            check(payload.has_value() && payload->size() == read_u16_le(area, 2));
            check(std::equal(payload->begin(), payload->end(), area.begin() + 4));
        } else if (starts_with_fl(text)) {
            check(!payload.has_value());
        }
        check(largest <= 4 + 0xFFFF);
    } else {
        const std::string text = mailbox_deal_ack(read);
        if (text == "OK") check(area.size() >= 2 && holds_o_or_k(area.first(2)));
        if (text.size() > 2 && starts_with_fl(text)) check(area.size() >= 4 && !holds_o_or_k(area.first(2)));
        check(largest <= 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::scratch("zvrk_cmd_reply_fuzz");
    const ByteView rest(data + 1, size - 1);
    uart_replies(data[0], rest);
    mailbox_replies(data[0], rest);
    return 0;
}
