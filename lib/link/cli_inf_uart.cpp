/*
 * Turns a board's serial console into lines and boot events for observers, and sends queued bytes
 * to the board on a writer thread. open_port opens the port, pulses DTR/RTS and resets the
 * splitter. It then starts the reader (_read in line mode, _read_listen in listen mode) and, in
 * line mode only, the writer that drains queue_. _read passes bytes through CliLineSplitter,
 * mirrors its boot flag into boot_flag_ and hands each line to deliver. mutex_ guards the shared
 * port, queue, flags and observers, and lifecycle_ lets one open or close run at a time. stop_all,
 * or lose_port on a failed read, clears the running flags and closes the port so that blocked
 * calls return.
 */
#include "link/cli_inf_uart.hpp"

#include <algorithm>
#include <exception>

#include "util/zvrk_utils.hpp"

namespace zvrk {

namespace {

using namespace std::chrono_literals;

// With no close, line mode's read(1) still returns empty after 5 s of silence, so the loop
// rechecks reader_running() at least that often.
constexpr auto kReadTimeout = 5000ms;
// Listen mode asks for up to kListenChunk bytes but gets back whatever arrived within 100 ms, so
// output appears in small, timely chunks.
constexpr auto kListenReadTimeout = 100ms;
constexpr auto kLineSettle = 10ms;
constexpr auto kBootCallDelay = 1s;
// The writer wakes at least once a second to recheck writer_running_, even without a notify.
constexpr auto kWriterWait = 1s;
constexpr std::size_t kListenChunk = 50000;

// rfind from position 0 can only match at the start, so this is a prefix test; an empty prefix
// always matches.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Bytes a UTF-8 lead byte announces in all, or 0 for a byte that cannot lead.
std::size_t utf8_length(std::uint8_t lead) {
    // For example, 0xC3 gives 2 and 0xE2 gives 3; 0x80–0xC1 and 0xF5–0xFF give 0.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// U+FFFD, in place of bytes that are not text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Characters, not bytes: the text is valid UTF-8.
std::size_t char_count(const std::string& text) {
    // Counts every byte that is not 10xxxxxx, so "é" (C3 A9) counts as 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(static_cast<std::uint8_t>(c)); }));
}

// Moves a character cut off at the end of a chunk out of `text`, so the next
// chunk can complete it rather than it showing as U+FFFD.
std::string take_incomplete_tail(std::string& text) {
    const std::size_t n = text.size();
    // Looks back at most 3 bytes past continuations to the last lead byte. For a text ending E2
    // 82, back=2 finds 0xE2, which needs 3 > 2, so E2 82 moves to the tail. A complete E2 82 AC
    // stops with need 3 == back 3, and an ASCII or non-lead byte stops the scan too.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
        const auto b = static_cast<std::uint8_t>(text[n - back]);
        if (is_continuation(b)) continue;
        const std::size_t need = utf8_length(b);
        if (need > back) {
            std::string tail = text.substr(n - back);
            text.resize(n - back);
            return tail;
        }
        break;
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- line splitter

void CliLineSplitter::reset() {
    buffer_.clear();
    pending_.clear();
    pending_need_ = 0;
    boot_flag_ = false;
}

std::vector<CliLineSplitter::Line> CliLineSplitter::feed(ByteView bytes) {
    std::vector<Line> out;
    for (const std::uint8_t b : bytes) feed_byte(b, out);
    return out;
}

void CliLineSplitter::hand_on(bool cut, std::vector<Line>& out) {
    // The buffer is emptied by the exchange, and the boot rules run on every handed line, cut
    // parts included.
    Line line{std::exchange(buffer_, {}), false, cut};
    line.boot = _check_boot_cond(line.text);
    out.push_back(std::move(line));
}

void CliLineSplitter::append(std::string_view character, std::vector<Line>& out) {
    // With 65535 bytes buffered and a 3-byte character, 65538 > 65536 hands the buffer on as a cut
    // part, and the character starts the next part, so no part exceeds kMaxLine.
    if (buffer_.size() + character.size() > kMaxLine) hand_on(true, out);
    buffer_ += character;
}

void CliLineSplitter::feed_byte(std::uint8_t byte, std::vector<Line>& out) {
    if (pending_need_ > 0) {
        if (is_continuation(byte)) {
            pending_.push_back(static_cast<char>(byte));
            // Waits until the lead byte and all its continuation bytes are in pending_.
            if (pending_.size() < pending_need_) return;
            // Complete: a real character, or U+FFFD for an overlong form, a
            // surrogate or anything past U+10FFFF.
            char32_t cp = 0;
            const std::string character = std::exchange(pending_, {});
            pending_need_ = 0;
            append(utf8_sequence(character, 0, cp) == character.size() ? std::string_view(character) : kReplacement,
                   out);
            return;
        }
        // The character broke off: U+FFFD for its bytes, and this byte afresh.
        pending_.clear();
        pending_need_ = 0;
        append(kReplacement, out);
    }
    // Only CR ends a line, and an empty buffer yields no line, so CR LF and blank lines produce
    // nothing; LF is dropped, so LF-only output ends lines only at kMaxLine.
    if (byte == '\r') {
        if (!buffer_.empty()) hand_on(false, out);
        return;
    }
    if (byte == '\n') return;
    const std::size_t need = utf8_length(byte);
    if (need == 1) {
        const char c = static_cast<char>(byte);
        append(std::string_view(&c, 1), out);
    } else if (need > 1) {
        pending_.assign(1, static_cast<char>(byte));
        pending_need_ = need;
    } else {
        append(kReplacement, out);  // neither text on its own nor the start of a character
    }
}

bool CliLineSplitter::zv31x_bootup_filter(const std::string& line) {
    // Lines the firmware prints before it is up, however long they are.
    return starts_with(line, "Compile Date Time") || starts_with(line, "rf init");
}

// Only the first line over 10 characters counts (e.g. "hello world", 11), because boot_flag_ stays
// set until reset().
bool CliLineSplitter::zv31x_is_active(const std::string& line) const { return !boot_flag_ && char_count(line) > 10; }

bool CliLineSplitter::_check_boot_cond(const std::string& line) {
    // The filter wins over both rules below, so a long "Compile Date Time…" line never counts as a
    // boot.
    if (zv31x_bootup_filter(line)) return false;
    // The radio statistics line comes after every (re)start of the firmware.
    if (starts_with(line, "[RX] Statitics")) {
        boot_flag_ = true;
        return true;
    }
    if (zv31x_is_active(line)) {
        boot_flag_ = true;
        return true;
    }
    return false;
}

std::optional<std::string> CliChunkDecoder::feed(ByteView chunk) {
    // Bytes held back from the last chunk go first, so a split character joins up again.
    std::string text = std::exchange(carry_, {});
    for (const std::uint8_t b : chunk)
        if (b != 0xFF) text.push_back(static_cast<char>(b));
    carry_ = take_incomplete_tail(text);
    // Empty when the chunk held only 0xFF bytes or only the start of a character, now carried.
    if (text.empty()) return std::nullopt;
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(text, i, cp);
        // Each byte that begins no valid sequence becomes one U+FFFD and the scan moves on one
        // byte.
        if (n == 0) {
            shown += kReplacement;
            ++i;
        } else {
            shown.append(text, i, n);
            i += n;
        }
    }
    return shown;
}

// ---------------------------------------------------------------- listener

CliInfUart::CliInfUart(std::vector<std::shared_ptr<CliObserver>> observers) {
    // Null observers are dropped here, as in add_observer.
    for (auto& o : observers)
        if (o) observers_.push_back(std::move(o));
}

// Joins the threads before the members they use are destroyed.
CliInfUart::~CliInfUart() { close(); }

bool CliInfUart::add_observer(std::shared_ptr<CliObserver> observer) {
    if (!observer) return false;
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
    return true;
}

bool CliInfUart::is_open() const {
    std::lock_guard lock(mutex_);
    return port_ && port_->is_open();
}

void CliInfUart::set_uart(std::string uart) {
    std::lock_guard lock(mutex_);
    uart_ = std::move(uart);
}

std::string CliInfUart::uart() const {
    std::lock_guard lock(mutex_);
    return uart_;
}

// Atomic, so it is read without taking mutex_.
int CliInfUart::boot_flag() const { return boot_flag_.load(); }

void CliInfUart::on_lost(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    on_lost_ = std::move(handler);
}

void CliInfUart::set_output_sink(OutputSink sink) {
    std::lock_guard lock(mutex_);
    output_sink_ = std::move(sink);
}

bool CliInfUart::open(const std::string& port_name) { return open_port(port_name, kBaudRate, false); }

bool CliInfUart::open_listen(const std::string& port_name, std::uint32_t baud_rate) {
    return open_port(port_name, baud_rate, true);
}

bool CliInfUart::open_port(const std::string& port_name, std::uint32_t baud, bool listen) {
    std::lock_guard life(lifecycle_);
    if (port_name.empty()) {
        printf("No Serial Port Found");
        return false;
    }
    // is_open takes only mutex_, not lifecycle_, so this check cannot deadlock. stop_all then
    // joins threads left over from an earlier lose_port.
    if (is_open()) return false;
    // Threads that ended on an unplug are still to be joined.
    stop_all();

    std::shared_ptr<SerialPort> port;
    try {
        // When this throws, port stays null; it is set only if a modem-line call threw.
        port = open_serial_port(port_name, SerialSettings{baud, kReadTimeout});
        // Boards wired for auto-reset see a short pulse and come up running.
        port->set_dtr(true);
        port->set_rts(true);
        sleep_for(kLineSettle);
        port->set_rts(false);
        sleep_for(kLineSettle);
        port->set_dtr(false);
    } catch (const Error& e) {
        if (port) port->close();
        printf("Open ", port_name, listen ? " Listen Fail" : " Fail");
        printf(e.what());
        return false;
    }

    {
        std::lock_guard lock(mutex_);
        port_ = port;
        port_name_ = port_name;
        queue_.clear();
        // In listen mode no writer runs and write() returns 0.
        queue_present_ = !listen;
        reader_running_ = true;
        writer_running_ = !listen;
    }
    // No reader runs at this point, so the splitter can be reset without a lock.
    splitter_.reset();
    boot_flag_ = 0;
    // Captured before the threads start, because run_thread reads both of them.
    clock_ = &zvrk::clock();
    thread_name_ = thread_name();
    reader_ = std::thread([this, listen] { run_thread(true, listen); });
    if (!listen) writer_ = std::thread([this] { run_thread(false, false); });
    printf("Open ", port_name, listen ? " Listen Success" : " Success");
    return true;
}

void CliInfUart::close() {
    std::lock_guard life(lifecycle_);
    stop_all();
}

void CliInfUart::close_listen() {
    std::lock_guard life(lifecycle_);
    stop_all();
}

void CliInfUart::stop_all() {
    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard lock(mutex_);
        // The flags are cleared before the port closes, so a read failing from that close sees
        // reader_running() false and exits without calling lose_port.
        port = std::exchange(port_, nullptr);
        reader_running_ = false;
        writer_running_ = false;
        queue_.clear();
        queue_present_ = false;
    }
    queue_cv_.notify_all();
    // Wakes a read or write blocked in the threads at once.
    if (port) port->close();
    const auto self = std::this_thread::get_id();
    // From an observer (which must not close) the reader cannot join itself;
    // it ends once the observer returns and is joined by the next open or close.
    if (reader_.joinable() && reader_.get_id() != self) reader_.join();
    if (writer_.joinable() && writer_.get_id() != self) writer_.join();
    boot_flag_ = 0;
}

// Returns the count queued, not sent; 0 in listen mode, when closed or for empty input.
std::size_t CliInfUart::write(ByteView bytes) {
    std::lock_guard lock(mutex_);
    if (!port_ || !queue_present_ || bytes.empty()) return 0;
    queue_.emplace_back(bytes.begin(), bytes.end());
    queue_cv_.notify_all();
    return bytes.size();
}

void CliInfUart::run_thread(bool reader, bool listen) {
    ScopedClock use_clock(*clock_);
    set_thread_name(thread_name_);
    if (!reader)
        _write();
    else if (listen)
        _read_listen();
    else
        _read();
}

void CliInfUart::_write() {
    // The port is copied so that stop_all resetting port_ cannot free it during a write.
    std::shared_ptr<SerialPort> port;
    std::string name;
    std::unique_lock lock(mutex_);
    port = port_;
    name = port_name_;
    while (writer_running_ && port) {
        // A timeout returns false, and the loop then rechecks writer_running_.
        if (!queue_cv_.wait_for(lock, kWriterWait, [&] { return !writer_running_ || !queue_.empty(); })) continue;
        if (!writer_running_) break;
        const Bytes bytes = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked around the device write, so write() callers are not held up by a slow port.
        lock.unlock();
        try {
            port->write(bytes);
        } catch (const Error& e) {
            // A vanished device is reported by the reader; say what was lost here.
            if (port->is_open()) printf("Write to ", name, " failed: ", e.what());
        }
        lock.lock();
    }
}

std::shared_ptr<SerialPort> CliInfUart::current_port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

bool CliInfUart::reader_running() const {
    std::lock_guard lock(mutex_);
    return reader_running_;
}

void CliInfUart::_read() {
    const std::shared_ptr<SerialPort> port = current_port();
    if (!port) return;
    while (reader_running()) {
        Bytes got;
        try {
            // Blocks up to kReadTimeout for one byte; an empty result feeds nothing.
            got = port->read(1);
            // The rest of a burst in one call rather than one call per byte.
            if (!got.empty()) {
                const std::size_t waiting = port->bytes_waiting();
                if (waiting > 0) {
                    const Bytes more = port->read(waiting);
                    got.insert(got.end(), more.begin(), more.end());
                }
            }
        } catch (const Error& e) {
            // A failure after close() is expected and ends the thread quietly.
            if (!reader_running()) break;
            lose_port(port, e.what());
            break;
        }
        for (const auto& line : splitter_.feed(got)) {
            // Set before deliver, so observers already see the flag; it stays 1 until the next
            // open or close.
            boot_flag_ = splitter_.boot_flag() ? 1 : 0;
            deliver(line);
            // After a close, the rest of this read's lines are dropped.
            if (!reader_running()) break;
        }
    }
}

void CliInfUart::deliver(const CliLineSplitter::Line& line) {
    // Copies are taken under the lock, so observers run without mutex_ and may call add_observer,
    // write or set_uart.
    std::vector<std::shared_ptr<CliObserver>> observers;
    std::string uart;
    OutputSink sink;
    {
        std::lock_guard lock(mutex_);
        observers = observers_;
        uart = uart_;
        sink = output_sink_;
    }
    if (sink)
        sink(line.cut ? line.text : line.text + "\n");
    else
        printf(line.text);
    // An observer's failure is its own: the console goes on for the others.
    const auto guarded = [](const char* what, auto&& call) {
        // Only std::exception is caught; anything else thrown ends the reader thread.
        try {
            call();
        } catch (const std::exception& e) {
            printf("Observer ", what, " failed: ", e.what());
        }
    };
    // Each observer's on_boot waits 1 s first, so n observers delay the line by n seconds; on_boot
    // runs before obs_handle for the same line.
    if (line.boot) {
        for (const auto& o : observers) {
            sleep_for(kBootCallDelay);
            guarded("on_boot", [&] { o->on_boot(uart); });
        }
    }
    for (const auto& o : observers) guarded("obs_handle", [&] { o->obs_handle(line.text); });
}

void CliInfUart::_read_listen() {
    const std::shared_ptr<SerialPort> port = current_port();
    if (!port) return;
    port->set_read_timeout(kListenReadTimeout);
    CliChunkDecoder decoder;
    OutputSink sink;
    {
        std::lock_guard lock(mutex_);
        // Read once, so a sink set after open_listen is not used by this thread.
        sink = output_sink_;
    }
    while (reader_running()) {
        Bytes chunk;
        try {
            chunk = port->read(kListenChunk);
        } catch (const Error& e) {
            if (!reader_running()) break;
            lose_port(port, e.what());
            break;
        }
        if (sink) {
            // The sink gets the raw bytes, 0xFF included; only the logged text goes through the
            // decoder.
            if (!chunk.empty()) sink(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
        } else if (auto text = decoder.feed(chunk)) {
            printf(*text);
        }
    }
}

void CliInfUart::lose_port(const std::shared_ptr<SerialPort>& port, const std::string& reason) {
    std::function<void(const std::string&)> handler;
    std::string name;
    {
        std::lock_guard lock(mutex_);
        // Only the port this reader used is dropped, so a port from a later open is left alone.
        if (port_ == port) port_.reset();
        reader_running_ = false;
        writer_running_ = false;
        queue_.clear();
        queue_present_ = false;
        handler = on_lost_;
        name = port_name_;
    }
    queue_cv_.notify_all();
    try {
        // This thread is not joined here; the next open or close joins it.
        port->close();
    } catch (const std::exception&) {
        // already gone; nothing more to release
    }
    printf("Lost serial port ", name, ", console closed: ", reason);
    // Called on the reader thread after mutex_ is released, so the handler may take it.
    if (handler) handler(reason);
}

}  // namespace zvrk
