/*
 * Implements the debug-link interface against a shared simulated board. Frames go into the board's
 * RAM mailbox data area, followed by a host-ready flag word. Reads poll the flag on the virtual
 * clock until the target acknowledges or the receive timeout runs out. The handshake, ack and
 * response parsing are built on those two calls. Raw RAM access, halt, reset and setting the PC
 * and stack pointer act on the board's debug interface directly. The public counters and last_*
 * fields record what the loader engine asked for, so tests can check the calls it made.
 */
#pragma once
// A debug link for tests: reaches the simulated board's RAM and core directly,
// as a probe would, and exchanges frames through the board's RAM mailbox. It
// stands in for the J-Link and OpenOCD links when testing how the loader
// engine loads and starts the eflash loader over a debug link.
#include <string>

#include "link/zvrk_com_if.hpp"
#include "sim_board.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk::test {

class MailboxLink final : public Link {
public:
    explicit MailboxLink(std::shared_ptr<sim::Board> board) : board_(std::move(board)) {}

    // The device name and the third argument are ignored. A rate is taken only when the link is
    // not already open, and every call is counted, including repeats; DebugLoad checks that a
    // failing family never reaches this call.
    void if_init(const std::string&, int rate, const std::string&) override {
        if (!open_) rate_ = rate;  // an open probe keeps its speed
        open_ = true;
        ++init_calls;
    }
    // The timeout is kept in milliseconds as a double and compared against elapsed virtual time in
    // if_read; e.g. 0.5 s becomes 500.0.
    void if_set_rx_timeout(double seconds) override { timeout_ms_ = seconds * 1000.0; }
    int if_get_rate() const override { return rate_; }
    void if_write(ByteView frame) override {
        // The data is written before the flag word, so the flag is raised only once the whole
        // frame is in place.
        board_->ram_write(board_->mailbox_data_address(), frame);
        Bytes flag;
        append_u32_le(flag, sim::Board::kHostReady);
        board_->ram_write(board_->mailbox_flag_address(), flag);
    }
    // Each read starts again at the start of the data area, and a successful read does not clear
    // the acknowledge flag. A second read after one acknowledge therefore sees the same reply from
    // byte 0 again; if_deal_ack and if_deal_response rely on this.
    std::pair<int, Bytes> if_read(std::size_t n) override {
        const auto start = now();
        for (;;) {
            if (read_u32_le(board_->ram_read(board_->mailbox_flag_address(), 4), 0) == sim::Board::kTargetAck) {
                Bytes data = board_->ram_read(board_->mailbox_data_address(), n);
                // Status is 1 only when the full n bytes came back; a shorter read still returns
                // what it got, with status 0.
                return {data.size() == n ? 1 : 0, data};
            }
            // Elapsed time comes from the virtual clock, and the default timeout is 10000 ms until
            // if_set_rx_timeout sets another.
            if (std::chrono::duration<double, std::milli>(now() - start).count() >= timeout_ms_) {
                const std::string t = "waiting response time out";
                // On timeout the message text itself is returned as the bytes, with status 0.
                return {0, Bytes(t.begin(), t.end())};
            }
            // Each poll idles the clock for 1 ms, so with the default timeout a silent board gives
            // up after about 10000 polls.
            clock().idle_for(std::chrono::milliseconds(1));
        }
    }
    // Every argument is ignored. It sends a one-byte 0x00 frame and accepts the reply if either of
    // its first two bytes is 'O' or 'K'. The 30 ms pause is taken only on success.
    std::string if_shakehand(bool, int, int, bool, int, int) override {
        if_write(Bytes{0x00});
        const auto [ok, b] = if_read(2);
        // b is indexed only after ok == 1, which guarantees two bytes, because the && stops
        // evaluation first.
        const bool good = ok == 1 && (b[0] == 'O' || b[0] == 'K' || b[1] == 'O' || b[1] == 'K');
        if (good) sleep_for(std::chrono::milliseconds(30));
        return good ? "OK" : "FL";
    }
    std::string if_deal_ack() override {
        const auto [ok, b] = if_read(2);
        // A failed read returns its own text, e.g. "waiting response time out", instead of "FL".
        if (ok != 1) return std::string(b.begin(), b.end());
        if (b[0] == 'O' || b[0] == 'K' || b[1] == 'O' || b[1] == 'K') return "OK";
        // This 4-byte read starts at byte 0 again, so c[0..1] repeat the failing status and
        // c[2..3] hold the error code.
        const auto [ok4, c] = if_read(4);
        if (ok4 != 1) return "FL";
        const std::string code = status_code_text(c[2], c[3]);
        const auto& table = zvrk_error_code_debug();
        const auto it = table.find(code);
        // The result is "FL", then the code, then either the table's message in parentheses or "
        // unknown".
        return "FL" + code + (it != table.end() ? "(" + it->second + ")" : " unknown");
    }
    std::pair<std::string, std::optional<Bytes>> if_deal_response() override {
        const std::string ack = if_deal_ack();
        if (ack != "OK") return {ack, std::nullopt};
        // After the ack, the header is read again from byte 0, with the payload length in bytes
        // 2-3, little-endian.
        const auto [ok, head] = if_read(4);
        if (ok != 1) return {"Get length error", head};
        const std::size_t n = read_u16_le(head, 2);
        // This reads the header plus the payload from byte 0, and the 4 header bytes are then
        // dropped. E.g. a header 'O','K',0x03,0x00 leads to a 7-byte read that returns a 3-byte
        // payload.
        const auto [okn, all] = if_read(n + 4);
        if (okn != 1) return {"Read data error", all};
        return {"OK", Bytes(all.begin() + 4, all.end())};
    }
    // Only the open flag is cleared, so the next if_init takes a new rate; the board is not
    // touched.
    void if_close() override { open_ = false; }

    Bytes if_raw_read(const std::string& address, std::size_t n) override {
        return board_->ram_read(parse(address), n);
    }
    // It returns the board's halted state after the request, not merely that a halt was asked for.
    // DebugLoad expects exactly one halt on the openocd path.
    bool halt_cpu() override {
        board_->debug_halt();
        ++halt_calls;
        return board_->debug_halted();
    }
    // The first argument is ignored. reset_calls is what DebugLoad checks on the jlink path.
    void reset_cpu(int, bool halt) override {
        board_->debug_reset(halt);
        ++reset_calls;
    }
    // The core is halted if it is running, register 15 (PC) and register 13 (stack pointer) are
    // written, and the core resumes. The strings are stored exactly as passed, so tests can check
    // their formatting.
    void set_pc_msp(const std::string& pc, const std::string& msp) override {
        if (!board_->debug_halted()) board_->debug_halt();
        board_->debug_write_register(15, parse(pc));
        board_->debug_write_register(13, parse(msp));
        board_->debug_resume();
        last_pc = pc;
        last_msp = msp;
    }
    void if_raw_write(const std::string& address, ByteView data) override {
        board_->ram_write(parse(address), data);
        // Only the latest write is remembered; DebugLoad expects its size to be the file size
        // minus 192.
        last_write_address = address;
        last_write_size = data.size();
    }

    int init_calls = 0;
    int halt_calls = 0;
    int reset_calls = 0;
    std::string last_pc, last_msp, last_write_address;
    std::size_t last_write_size = 0;

private:
    // Parsing is base 16, so "22010000" and "0x22010000" give the same value. Text that is not hex
    // makes std::stoul throw.
    static std::uint32_t parse(const std::string& hex) {
        return static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    }

    std::shared_ptr<sim::Board> board_;
    int rate_ = 0;
    bool open_ = false;
    double timeout_ms_ = 10000.0;
};

}  // namespace zvrk::test
