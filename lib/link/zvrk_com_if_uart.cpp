/*
 * Talks to the chip over a serial port. if_init opens the port, or re-rates an already open one,
 * and keeps it in a shared State. Each operation takes its own copy of that pointer under mutex_,
 * so if_close on another thread can close the port and wake a blocked read without freeing it
 * under the reader. if_shakehand can cut power and pulse reset through RTS and DTR, then drains
 * the line, sends a sync burst and waits for a reply holding 'O' or 'K'. if_deal_ack and
 * if_deal_response then decode a two-byte status, an error code looked up in the status table, and
 * a length-prefixed payload.
 */
#include "link/zvrk_com_if_uart.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "util/zvrk_clock.hpp"

namespace zvrk {

using std::chrono::milliseconds;

struct ZVRK_UART_Port::State {
    std::unique_ptr<SerialPort> port;
    std::string device;
};

namespace {

// The read time-out a freshly opened port starts with, until if_set_rx_timeout or if_shakehand
// changes it.
constexpr milliseconds kOpenReadTimeout{2000};

bool holds_o_or_k(ByteView bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 'O' || b == 'K'; });
}

std::string as_text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Zero, negative and NaN give 0 ms; 1.5 s gives 1500 ms.
milliseconds seconds_to_ms(double seconds) {
    if (!(seconds > 0)) return milliseconds::zero();
    return milliseconds(std::llround(seconds * 1000.0));
}

}  // namespace

ZVRK_UART_Port::~ZVRK_UART_Port() { if_close(); }

std::shared_ptr<ZVRK_UART_Port::State> ZVRK_UART_Port::current() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Throws when if_init has not run, or when if_close has run since.
std::shared_ptr<ZVRK_UART_Port::State> ZVRK_UART_Port::require_open(const char* operation) const {
    auto s = current();
    if (!s) throw Error(std::string("uart link: ") + operation + " needs an open port (call if_init first)");
    return s;
}

void ZVRK_UART_Port::if_init(const std::string& device, int rate, const std::string& /*chip_type*/) {
    // Checked before the port is touched, so a bad rate leaves an open port as it was.
    if (rate <= 0) throw Error("uart link: invalid baud rate " + std::to_string(rate));
    if (auto s = current()) {
        // Re-rating an open port: the device name is not looked at and the lines stay as they are.
        s->port->set_baud_rate(static_cast<std::uint32_t>(rate));
    } else {
        auto fresh = std::make_shared<State>();
        fresh->port = open_serial_port(device, SerialSettings{static_cast<std::uint32_t>(rate), kOpenReadTimeout});
        fresh->device = device;
        std::lock_guard lock(mutex_);
        state_ = std::move(fresh);
    }
    rate_ = rate;
    // Every if_init, a re-rate included, turns the download fix off.
    download_fix_ = false;
}

void ZVRK_UART_Port::if_set_rx_timeout(double seconds) {
    require_open("if_set_rx_timeout")->port->set_read_timeout(seconds_to_ms(seconds));
}

int ZVRK_UART_Port::if_get_rate() const { return rate_; }

void ZVRK_UART_Port::if_write(ByteView frame) { require_open("if_write")->port->write(frame); }

std::pair<int, Bytes> ZVRK_UART_Port::if_read(std::size_t n) {
    Bytes data;
    // The copy keeps the port alive while another thread closes the link; its
    // close cancels this read, which then returns what it has.
    const auto s = current();
    // With no port, only a request for zero bytes counts as full.
    if (!s) return {n == 0 ? 1 : 0, data};
    while (data.size() < n) {
        Bytes chunk = s->port->read(n - data.size());
        // An empty chunk means the read time-out passed or a close cancelled the read; what came
        // so far is returned.
        if (chunk.empty()) break;
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    return {data.size() == n ? 1 : 0, std::move(data)};
}

Bytes ZVRK_UART_Port::if_raw_read() {
    const auto s = current();
    if (!s) return {};
    const std::size_t waiting = s->port->bytes_waiting();
    // With nothing waiting it asks for one byte, so the call blocks up to the read time-out.
    return s->port->read(waiting > 0 ? waiting : 1);
}

void ZVRK_UART_Port::if_set_dtr(bool level) { require_open("if_set_dtr")->port->set_dtr(level); }

void ZVRK_UART_Port::if_set_rts(bool level) { require_open("if_set_rts")->port->set_rts(level); }

void ZVRK_UART_Port::if_set_320a0_download_fix(bool flag) { download_fix_ = flag; }

bool ZVRK_UART_Port::download_fix() const { return download_fix_; }

Bytes ZVRK_UART_Port::_if_get_sync_bytes(std::size_t count) const { return Bytes(count, 0x55); }

std::size_t ZVRK_UART_Port::sync_burst_size(int baud) {
    // As many bytes as 6 ms of line time holds at 10 bits per byte, rounded down.
    return baud > 0 ? static_cast<std::size_t>(static_cast<long long>(baud) * 6 / 10000) : 0;
}

bool ZVRK_UART_Port::is_open() const {
    const auto s = current();
    return s && s->port->is_open();
}

std::string ZVRK_UART_Port::if_shakehand(bool do_reset, int reset_hold_time, int shake_hand_delay, bool reset_revert,
                                         int cutoff_time, int shake_hand_retry) {
    // Packed arguments, decoded once for every attempt.
    const bool cut_reverted = cutoff_time > 1000;
    const int cut_ms = cut_reverted ? cutoff_time - 1000 : cutoff_time;
    const int rounds = reset_hold_time > 1000 ? reset_hold_time / 1000 : 2;
    const int hold_ms = reset_hold_time > 1000 ? reset_hold_time % 1000 : reset_hold_time;
    const int delay_ms = shake_hand_delay > 0 ? shake_hand_delay : 5;
    const bool reset_active = !reset_revert;  // RTS level that holds the chip in reset

    // Zero or negative retries fail at once, before the port is checked.
    if (shake_hand_retry <= 0) return "FL";
    const auto s = require_open("if_shakehand");
    // The time-out found on entry goes back on every way out, a thrown error included.
    struct RestoreTimeout {
        SerialPort& port;
        milliseconds saved;
        bool done = false;
        void now() {
            done = true;
            port.set_read_timeout(saved);
        }
        ~RestoreTimeout() {
            if (done) return;
            try {
                port.set_read_timeout(saved);
            } catch (...) {
            }
        }
    } restore{*s->port, s->port->read_timeout()};

    while (shake_hand_retry > 0) {
        // Power cut: RTS is toggled, then DTR holds its cut level for cut_ms before going back;
        // which level cuts depends on cut_reverted.
        if (cutoff_time != 0) {
            if_set_rts(true);
            sleep_for(milliseconds(200));
            if_set_rts(false);
            sleep_for(milliseconds(50));
            if_set_rts(true);
            if_set_dtr(!cut_reverted);
            printf("tx rx and power off, press the machine!");
            printf("cutoff time is ", cut_ms / 1000.0);
            sleep_for(milliseconds(cut_ms));
            if_set_dtr(cut_reverted);
            printf("power on tx and rx ");
            sleep_for(milliseconds(100));
        }
        if (do_reset) {
            if_set_rts(false);
            sleep_for(milliseconds(200));
            if (reset_revert) {
                if_set_rts(true);
                sleep_for(milliseconds(1));
            }
            // Each round gives two pulses: hold_ms at the reset level, then delay_ms released; the
            // default 2 rounds make 4 pulses.
            for (int round = 0; round < rounds; ++round) {
                for (int pulse = 0; pulse < 2; ++pulse) {
                    if_set_rts(reset_active);
                    sleep_for(milliseconds(hold_ms));
                    if_set_rts(!reset_active);
                    sleep_for(milliseconds(delay_ms));
                }
            }
            printf("reset cnt: ", rounds, ", reset hold: ", hold_ms / 1000.0,
                   ", shake hand delay: ", shake_hand_delay / 1000.0);
        }

        printf("clean buf");
        // Drains stale input with a 100 ms read time-out, until a read brings nothing or 10000
        // bytes have come.
        s->port->set_read_timeout(milliseconds(100));
        if_read(10000);
        // The wait for the sync reply: 500 ms with the download fix, 100 ms without.
        s->port->set_read_timeout(download_fix_ ? milliseconds(500) : milliseconds(100));

        printf("send sync");
        if_write(_if_get_sync_bytes(sync_burst_size(rate_)));
        if (download_fix_) sleep_for(std::chrono::seconds(4));

        const auto [full, ack] = if_read(6);
        printf("ack is ", ack);
        // Any 'O' or 'K' within up to 6 bytes is enough; a partial reply counts.
        if (holds_o_or_k(ack)) {
            // Restored before the two zero bytes the download fix sends.
            restore.now();
            if (download_fix_) if_write(Bytes{0x00, 0x00});
            sleep_for(milliseconds(30));
            return "OK";
        }
        if (!ack.empty()) {
            printf("reshake");
            if (!do_reset) {
                // Let a chip that is still talking finish before the next burst.
                printf("sleep");
                // Three seconds of quiet before the next burst, only when reset pulses are not in
                // use.
                sleep_for(std::chrono::seconds(3));
            }
        } else {
            printf("retry");
        }
        --shake_hand_retry;
    }
    restore.now();
    return "FL";
}

std::string ZVRK_UART_Port::if_deal_ack() {
    // A short first read returns the bytes that came as text; no bytes at all give an empty text,
    // not "FL".
    const auto [full, status] = if_read(2);
    if (!full) {
        printf("ack is ", status);
        return as_text(status);
    }
    // Either status byte being 'O' or 'K' is success.
    if (holds_o_or_k(status)) return "OK";
    const auto [code_full, code] = if_read(2);
    if (!code_full) {
        printf("err code is ", code);
        return "FL";
    }
    const std::string code_text = status_code_text(code[0], code[1]);
    const auto& table = zvrk_error_code();
    const auto it = table.find(code_text);
    // The code text plus its table name in brackets, or " unknown" when the table has no entry.
    const std::string result = "FL" + code_text + (it != table.end() ? "(" + it->second + ")" : " unknown");
    printf(result);
    return result;
}

std::pair<std::string, std::optional<Bytes>> ZVRK_UART_Port::if_deal_response() {
    const std::string ack = if_deal_ack();
    if (ack != "OK") {
        printf("Not ack OK");
        printf(ack);
        return {ack, std::nullopt};
    }
    const auto [len_full, len_bytes] = if_read(2);
    if (!len_full) {
        printf("Get length error");
        printf("len error is ", len_bytes);
        // The length bytes that did come go back with the error text.
        return {"Get length error", len_bytes};
    }
    // Little-endian: bytes 0x10 0x00 give 16. A length of 0 gives ("OK", empty payload), since a
    // zero-byte read counts as full.
    const std::size_t n = read_u16_le(len_bytes, 0);
    auto [data_full, data] = if_read(n);
    if (!data_full) {
        const std::string text = "Read data error,maybe not get excepted length";
        printf(text);
        // A short payload is returned as far as it came, with the failure text.
        return {text, std::move(data)};
    }
    return {"OK", std::move(data)};
}

void ZVRK_UART_Port::if_close() {
    std::shared_ptr<State> s;
    {
        std::lock_guard lock(mutex_);
        // Moves the state out under the lock; the reset leaves state_ empty whatever the move left
        // in it.
        s = std::move(state_);
        state_.reset();
    }
    // close() wakes a read blocked in another thread; that reader's own copy
    // keeps the port object alive until it has left.
    if (s) s->port->close();
}

}  // namespace zvrk
