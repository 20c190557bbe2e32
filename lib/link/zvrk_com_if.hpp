#pragma once
// The link contract: every link to a board (UART, J-Link, OpenOCD) offers these
// operations, so the boot-ROM loader and the loader engine run over any link.
// Operations only the debug links have fail with an Error on the others.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "util/zvrk_utils.hpp"

namespace zvrk {

// Status code text ("0103") -> name, as the UART link reports them.
const std::map<std::string, std::string>& zvrk_error_code();
// The debug links' copy, which differs in the 0217-021b rows.
const std::map<std::string, std::string>& zvrk_error_code_debug();

// Four lower-case hex digits of a 16-bit status code sent as two little-endian bytes.
std::string status_code_text(std::uint8_t low, std::uint8_t high);

class Link {
public:
    virtual ~Link() = default;

    // Opens the link, or re-rates it when it is already open.
    virtual void if_init(const std::string& device, int rate, const std::string& chip_type = "zv31x") = 0;
    virtual void if_set_rx_timeout(double seconds) = 0;
    virtual int if_get_rate() const = 0;
    virtual void if_write(ByteView frame) = 0;
    // (1, n bytes) or (0, what arrived).
    virtual std::pair<int, Bytes> if_read(std::size_t n) = 0;
    // "OK" or "FL".
    virtual std::string if_shakehand(bool do_reset = false, int reset_hold_time = 100, int shake_hand_delay = 100,
                                     bool reset_revert = true, int cutoff_time = 0, int shake_hand_retry = 2) = 0;
    // Status-only reply: "OK", "FL<code>(<name>)", "FL<code> unknown", "FL", or the bytes that arrived.
    virtual std::string if_deal_ack() = 0;
    // Reply with payload: ("OK", payload) on success; the payload is absent after a failed status.
    virtual std::pair<std::string, std::optional<Bytes>> if_deal_response() = 0;
    // Releases the link; safe when not open, and from another thread while a read blocks.
    virtual void if_close() = 0;

    // Debug links only.
    virtual Bytes if_raw_read(const std::string& address, std::size_t n);
    virtual bool halt_cpu();
    virtual void reset_cpu(int ms = 0, bool halt = true);
    virtual void set_pc_msp(const std::string& pc, const std::string& msp);
    virtual void if_raw_write(const std::string& address, ByteView data);

protected:
    [[noreturn]] static void not_on_this_link(const char* operation);
};

}  // namespace zvrk
