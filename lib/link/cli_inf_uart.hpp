#pragma once
// Serial console listener: watches a board's console, splits it into lines,
// logs them, tells when the board has booted and hands lines to observers.
// A writer thread sends what the caller queues. Listen mode only copies the
// raw console output into the log.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/serial_port.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {

// Called on the listener's reader thread, one observer after another.
class CliObserver {
public:
    virtual ~CliObserver() = default;
    // A line met a boot condition; `uart` is the listener's uart text.
    virtual void on_boot(const std::string& uart) = 0;
    // Every non-empty line, without CR or LF.
    virtual void obs_handle(const std::string& line) = 0;
};

// Splits console bytes into lines and decides the boot events: the reader's
// logic without its thread or port, so each rule can be checked byte by byte.
// Nothing the board sends is lost: a byte that is not UTF-8 text (or a
// character that breaks off) becomes U+FFFD, and a line that grows to kMaxLine
// bytes without its end is handed on in parts, so a board that never ends a
// line cannot grow the reader's memory.
class CliLineSplitter {
public:
    struct Line {
        std::string text;
        bool boot = false;
        bool cut = false;  // a part of a longer line: its end is still to come
    };

    static constexpr std::size_t kMaxLine = 64 * 1024;

    // Feeds received bytes; the lines they ended (or cut), in order.
    std::vector<Line> feed(ByteView bytes);
    std::vector<Line> feed(std::string_view bytes) { return feed(as_bytes(bytes)); }
    // The boot rules; may set the boot flag.
    bool _check_boot_cond(const std::string& line);
    bool boot_flag() const { return boot_flag_; }
    // Forgets the boot flag and any half line (a fresh open).
    void reset();

private:
    static bool zv31x_bootup_filter(const std::string& line);
    bool zv31x_is_active(const std::string& line) const;
    void feed_byte(std::uint8_t byte, std::vector<Line>& out);
    // Appends one whole character (or U+FFFD), first handing on the buffer as
    // a cut part when the character would take it past kMaxLine.
    void append(std::string_view character, std::vector<Line>& out);
    void hand_on(bool cut, std::vector<Line>& out);

    std::string buffer_;
    std::string pending_;  // bytes of a UTF-8 character still being received
    std::size_t pending_need_ = 0;
    bool boot_flag_ = false;
};

// Listen mode's chunks as the log shows them: 0xFF bytes removed, the rest as
// text, each byte that is not UTF-8 text as U+FFFD; nothing for a chunk of
// 0xFF bytes only. A character cut off at a chunk's end is held back and
// completed by the next chunk.
class CliChunkDecoder {
public:
    std::optional<std::string> feed(ByteView chunk);
    void reset() { carry_.clear(); }

private:
    std::string carry_;
};

class CliInfUart {
public:
    explicit CliInfUart(std::vector<std::shared_ptr<CliObserver>> observers = {});
    ~CliInfUart();
    CliInfUart(const CliInfUart&) = delete;
    CliInfUart& operator=(const CliInfUart&) = delete;

    // Appends an observer; false for an absent one.
    bool add_observer(std::shared_ptr<CliObserver> observer);
    bool is_open() const;
    // Line mode at 115200 baud with the reader and writer threads.
    bool open(const std::string& port_name);
    // Stops both threads and releases the port; at once even while the reader
    // waits for input. Not from an observer: it waits for the reader to end.
    void close();
    // Queues bytes for the writer thread; 0 and nothing queued when closed.
    std::size_t write(ByteView bytes);

    bool open_listen(const std::string& port_name, std::uint32_t baud_rate);
    void close_listen();

    // Passed to observers with each boot event; set by the owner.
    void set_uart(std::string uart);
    std::string uart() const;
    int boot_flag() const;

    // Called on the reader thread after the port failed while open (unplugged)
    // and the listener closed itself; the text says why.
    void on_lost(std::function<void(const std::string& reason)> handler);

    // The board's output as it came, for a program that shows it: in line mode
    // each line followed by "\n" (a part cut at kMaxLine without it), in listen
    // mode the bytes of each read, untouched. While a sink is set the listener
    // does not log the output itself (the print routine would fold its case
    // and prefix it). Called on the reader thread; set it before opening.
    using OutputSink = std::function<void(std::string_view output)>;
    void set_output_sink(OutputSink sink);

    static constexpr std::uint32_t kBaudRate = 115200;

private:
    bool open_port(const std::string& port_name, std::uint32_t baud, bool listen);
    void stop_all();
    void start_threads(bool listen);
    void run_thread(bool reader, bool listen);
    std::shared_ptr<SerialPort> current_port() const;
    bool reader_running() const;  // false once close() or an unplug stopped the reader
    void _read();
    void _write();
    void _read_listen();
    // The reader's side of an unplug: forget the port, stop the writer.
    void lose_port(const std::shared_ptr<SerialPort>& port, const std::string& reason);
    void deliver(const CliLineSplitter::Line& line);

    mutable std::mutex mutex_;  // port, queue, flags, observers, uart
    std::mutex lifecycle_;      // one open or close at a time
    std::condition_variable queue_cv_;
    std::shared_ptr<SerialPort> port_;
    std::string port_name_;
    std::deque<Bytes> queue_;
    bool queue_present_ = false;
    bool reader_running_ = false;
    bool writer_running_ = false;
    std::vector<std::shared_ptr<CliObserver>> observers_;
    std::string uart_;
    std::function<void(const std::string&)> on_lost_;
    OutputSink output_sink_;
    CliLineSplitter splitter_;  // reader thread only, reset by open
    std::atomic<int> boot_flag_{0};
    // The threads run on the opener's clock and carry its task name.
    Clock* clock_ = nullptr;
    std::string thread_name_;
    std::thread reader_;
    std::thread writer_;
};

}  // namespace zvrk
