// In-process transport: a SerialPort whose far end is a simulated board. It
// runs on the calling thread's clock, so tests on a virtual clock never sleep.
#include <algorithm>
#include <atomic>
#include <deque>

#include "sim_board.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

// Longest single wait, so that cancel() and close() from another thread are
// seen soon even while the steady clock sleeps.
constexpr Clock::duration kWaitSlice = std::chrono::milliseconds(5);

// A SerialPort with no thread of its own. Writes go straight into the board at the current baud,
// reads move the board's output into a local deque, and all timing comes from clock().
class InprocPort final : public SerialPort {
public:
    InprocPort(std::shared_ptr<Board> board, const SerialSettings& settings)
        : board_(std::move(board)), baud_(settings.baud), timeout_(settings.read_timeout) {
        // Both checks run before the board is touched, so a rejected port never reconnects the
        // board.
        if (!board_) throw Error("in-process port without a board");
        if (baud_ == 0) throw Error("baud rate must not be 0");
        // Opening the port again plugs a dropped link back in.
        board_->reconnect();
    }
    ~InprocPort() override { close(); }

    void set_baud_rate(std::uint32_t baud) override {
        require_open();
        if (baud == 0) throw Error("baud rate must not be 0");
        baud_ = baud;
    }
    std::uint32_t baud_rate() const override { return baud_; }
    void set_read_timeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    std::chrono::milliseconds read_timeout() const override { return timeout_; }

    void set_dtr(bool on) override {
        require_open();
        board_->set_line('D', on, clock().now());
    }
    void set_rts(bool on) override {
        require_open();
        board_->set_line('R', on, clock().now());
    }

    // Returns up to count bytes. A closed or cancelled port never waits and returns only what is
    // buffered, plus what the board has ready if the port is still open. Otherwise it loops until
    // count bytes arrive, the timeout passes, or the port is closed or cancelled. A disconnect
    // throws only when nothing was read.
    Bytes read(std::size_t count) override {
        Bytes got;
        Clock& c = clock();
        if (!open_ || cancelled_) {
            if (open_) pull(c.now());
            return take_buffered(got, count);
        }
        // The deadline is fixed once, so the timeout bounds the whole call, not each chunk.
        const Clock::time_point deadline = c.now() + std::chrono::duration_cast<Clock::duration>(timeout_.load());
        for (;;) {
            pull(c.now());
            take_buffered(got, count);
            if (got.size() >= count || !open_ || cancelled_) return got;
            if (board_->disconnected()) {
                if (got.empty()) throw Error("serial device disconnected");
                return got;
            }
            const Clock::time_point now = c.now();
            if (now >= deadline) return got;
            const std::size_t want = count - got.size();
            const std::size_t pending = board_->output_pending();
            // The wait lasts until the deadline or the time the board expects the wanted bytes,
            // whichever is sooner. It is clamped to at least one tick, so a ready time already
            // past does not spin, and to at most kWaitSlice.
            Clock::time_point until = deadline;
            if (pending > 0) {
                // The board is asked only for bytes it has pending, so the wait does not depend on
                // output it has not produced yet.
                if (auto at = board_->output_ready_at(std::min(want, pending))) until = std::min(until, *at);
            }
            const Clock::duration wait = std::clamp(until - now, Clock::duration{1}, kWaitSlice);
            c.idle_for(wait);
        }
    }

    std::size_t bytes_waiting() override {
        if (!open_) return buffer_.size();
        pull(clock().now());
        return buffer_.size();
    }

    void write(ByteView data) override {
        require_open();
        if (board_->disconnected()) throw Error("serial device disconnected");
        board_->feed(data, baud_, clock().now());
    }

    // Setting cancelled_ as well makes a read running on another thread return at its next check.
    // The board itself is left connected.
    void close() override {
        open_ = false;
        cancelled_ = true;
    }
    bool is_open() const override { return open_; }
    // Nothing in the port clears cancelled_, so after cancel() every read returns only data
    // already available, without waiting.
    void cancel() override { cancelled_ = true; }

private:
    void require_open() const {
        if (!open_) throw Error("serial port is closed");
    }
    void pull(Clock::time_point now) {
        // Takes all output the board has made due by now at this port's baud; the board decides
        // what is due.
        const Bytes b = board_->take_output(SIZE_MAX, baud_, now);
        buffer_.insert(buffer_.end(), b.begin(), b.end());
    }
    Bytes& take_buffered(Bytes& got, std::size_t count) {
        while (got.size() < count && !buffer_.empty()) {
            got.push_back(buffer_.front());
            buffer_.pop_front();
        }
        return got;
    }

    std::shared_ptr<Board> board_;
    std::atomic<std::uint32_t> baud_;
    std::atomic<std::chrono::milliseconds> timeout_;
    std::atomic<bool> open_{true};
    std::atomic<bool> cancelled_{false};
    std::deque<std::uint8_t> buffer_;  // received, not yet read (reader thread only)
};

}  // namespace

std::unique_ptr<SerialPort> make_inproc_port(std::shared_ptr<Board> board, const SerialSettings& settings) {
    return std::make_unique<InprocPort>(std::move(board), settings);
}

// Every port opened under this name shares the one board held by the captured shared_ptr.
void register_inproc_device(const std::string& name, std::shared_ptr<Board> board) {
    register_serial_device(name, [board](const SerialSettings& settings) { return make_inproc_port(board, settings); });
}

}  // namespace zvrk::sim
