#pragma once
// Reply decoding over the debug mailbox in RAM, the same for every debug link:
// each read returns the first n bytes of the reply, from offset 0 of the data area.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "util/zvrk_utils.hpp"

namespace zvrk {

// A link's mailbox read: (1, n bytes), (0, fewer bytes) or (0, the time-out text).
using MailboxRead = std::function<std::pair<int, Bytes>(std::size_t n)>;

// "OK", "FL<code>(<name>)" from the debug links' status table, "FL<code> unknown",
// "FL" when the code did not come, or the bytes that came (the time-out text).
std::string mailbox_deal_ack(const MailboxRead& read);
// ("OK", payload) on success; (status, absent) after a failed status; the
// failure text and what came after a short read.
std::pair<std::string, std::optional<Bytes>> mailbox_deal_response(const MailboxRead& read);

}  // namespace zvrk
