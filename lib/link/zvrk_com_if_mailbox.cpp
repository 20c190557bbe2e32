/*
 * Interprets the loader's replies through a caller-supplied reader that returns (1, n bytes) or
 * (0, what arrived), with every read starting at the beginning of the reply. A status-only reply
 * carries O or K on success; otherwise a 16-bit code sits at bytes 2-3. A reply with payload has
 * its length at bytes 2-3 and its payload after the 4-byte header.
 */
#include "link/zvrk_com_if_mailbox.hpp"

#include <algorithm>

#include "link/zvrk_com_if.hpp"

namespace zvrk {

namespace {

bool holds_o_or_k(ByteView bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 'O' || b == 'K'; });
}

}  // namespace

std::string mailbox_deal_ack(const MailboxRead& read) {
    const auto [ok, status] = read(2);
    // On a failed read, whatever arrived (for example the J-Link timeout text) is returned as the
    // result.
    if (ok != 1) {
        printf("ack:", status);
        return std::string(status.begin(), status.end());
    }
    // Either byte being O or K counts as success.
    if (holds_o_or_k(status)) return "OK";
    // The status word is read again together with the code: every read starts at offset 0.
    const auto [code_ok, code] = read(4);
    if (code_ok != 1 || code.size() < 4) {
        printf("err_code:", code);
        return "FL";
    }
    // Bytes 'F','L',0x03,0x01 give "0103", and the result is "FL0103(ZVRK_CMD_CRC_ERROR)"; a code
    // missing from the table gives "FL0103 unknown".
    const std::string text = status_code_text(code[2], code[3]);
    // Uses the debug links' table.
    const auto& table = zvrk_error_code_debug();
    const auto it = table.find(text);
    std::string result = "FL" + text + (it != table.end() ? "(" + it->second + ")" : " unknown");
    printf(result);
    return result;
}

std::pair<std::string, std::optional<Bytes>> mailbox_deal_response(const MailboxRead& read) {
    const std::string ack = mailbox_deal_ack(read);
    if (ack != "OK") {
        printf("Not ack OK", ack);
        return {ack, std::nullopt};
    }
    const auto [len_ok, head] = read(4);
    if (len_ok != 1 || head.size() < 4) {
        printf("Get length error", head);
        return {"Get length error", head};
    }
    // Head 'O','K',0x10,0x00 gives n = 16, so 20 bytes are read and the 4-byte header is dropped.
    const std::size_t n = read_u16_le(head, 2);
    auto [data_ok, data] = read(n + 4);
    if (data_ok != 1) {
        printf("Read data error");
        return {"Read data error", data};
    }
    // The min keeps a reply shorter than the header from being sliced past its end; it then fails
    // the length check below.
    Bytes payload(data.begin() + std::min<std::ptrdiff_t>(4, static_cast<std::ptrdiff_t>(data.size())), data.end());
    if (payload.size() != n) {
        printf("Not get excepted length");
        return {"Not get excepted length", payload};
    }
    return {"OK", payload};
}

}  // namespace zvrk
