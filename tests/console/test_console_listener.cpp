// The console listener through the real serial layer against a simulated
// board console on a pseudo-terminal: lines, boot events, observers, the
// writer, closing from another thread, unplugging, listen mode. The
// listener's own waits (line pulses, the pause before each boot call) run on
// a virtual clock; waiting for the board's bytes is bounded, never a sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/console_lines.hpp"
#include "link/blocked_thread.hpp"
#include "link/cli_inf_uart.hpp"
#include "sim_board.hpp"
#include "sim_console.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;

// Bounded waits for what other threads do; generous for sanitizer runs.
constexpr auto kLimit = 10s;

// What the observers saw, in order, across all of them.
class Events {
public:
    void add(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool wait_count(std::size_t n) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return events_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

class Recorder final : public CliObserver {
public:
    Recorder(Events& events, std::string name) : events_(events), name_(std::move(name)) {}
    void on_boot(const std::string& uart) override {
        tid = test::current_tid();
        events_.add(name_ + " boot " + uart);
    }
    void obs_handle(const std::string& line) override {
        tid = test::current_tid();
        events_.add(name_ + " line " + line);
    }
    std::atomic<pid_t> tid{0};

private:
    Events& events_;
    std::string name_;
};

sim::ConsoleScript quiet_board() {
    sim::ConsoleScript s;
    s.banner.clear();
    s.echo = false;
    return s;
}

bool wait_for_text(const test::ConsoleLines& log, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
        if (log.count(text) > 0) return true;
        std::this_thread::yield();
    }
    return false;
}

class Listener : public ::testing::Test {
protected:
    VirtualClock clock_;
    ScopedClock use_clock_{clock_};
    test::ConsoleLines log_;
    sim::ConsolePty board_{quiet_board()};
    Events events_;
    std::shared_ptr<Recorder> first_ = std::make_shared<Recorder>(events_, "a");
    CliInfUart cli_{{first_}};
};

TEST_F(Listener, OpensWithTheLinePulseAndLogsIt) {
    ASSERT_TRUE(cli_.open(board_.path()));
    EXPECT_TRUE(cli_.is_open());
    EXPECT_EQ(log_.count("open " + board_.path() + " success"), 1U) << log_.all();
    // DTR on, RTS on, 10 ms, RTS off, 10 ms, DTR off.
    EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::duration>{10ms, 10ms}));
    EXPECT_EQ(cli_.boot_flag(), 0);
    // A second open while open does nothing.
    sim::ConsolePty other(quiet_board());
    EXPECT_FALSE(cli_.open(other.path()));
    EXPECT_EQ(log_.count("open " + other.path() + " success"), 0U);
    EXPECT_EQ(other.resets(), 0);
}

// The pulse as the board's lines see it (a board on the in-process transport,
// which records each change with the clock's time).
TEST_F(Listener, OpenPulsesDtrAndRtsInOrder) {
    auto board = std::make_shared<sim::Board>(sim::BoardConfig{});
    const std::string name = "zvrk-console-inproc";
    sim::register_inproc_device(name, board);
    const auto t0 = clock_.now().time_since_epoch();
    ASSERT_TRUE(cli_.open(name));
    cli_.close();
    unregister_serial_device(name);
    struct Change {
        std::chrono::nanoseconds at;
        char line;
        bool on;
        bool operator==(const Change&) const = default;
    };
    std::vector<Change> seen;
    for (const auto& e : board->line_events()) seen.push_back({e.at - t0, e.line, e.on});
    EXPECT_EQ(seen, (std::vector<Change>{{0ms, 'D', true}, {0ms, 'R', true}, {10ms, 'R', false}, {20ms, 'D', false}}));
}

TEST_F(Listener, HandsLinesAndBootEventsToObserversInOrder) {
    auto second = std::make_shared<Recorder>(events_, "b");
    EXPECT_FALSE(cli_.add_observer(nullptr));
    EXPECT_TRUE(cli_.add_observer(second));
    cli_.set_uart("slot 3");
    ASSERT_TRUE(cli_.open(board_.path()));
    clock_.clear_sleeps();

    const std::string fifty(50, 'z');
    board_.send("Compile Date Time: Jan 12 2024 10:21:07 build 42\r\n0123456789\r\n0123456789A\r\n" + fifty +
                "\r\n[RX] Statitics 7\r\n");
    ASSERT_TRUE(events_.wait_count(14)) << ::testing::PrintToString(events_.all());
    EXPECT_EQ(events_.all(), (std::vector<std::string>{
                                 "a line Compile Date Time: Jan 12 2024 10:21:07 build 42",
                                 "b line Compile Date Time: Jan 12 2024 10:21:07 build 42",
                                 "a line 0123456789",
                                 "b line 0123456789",
                                 "a boot slot 3",
                                 "b boot slot 3",
                                 "a line 0123456789A",
                                 "b line 0123456789A",
                                 "a line " + fifty,
                                 "b line " + fifty,
                                 "a boot slot 3",
                                 "b boot slot 3",
                                 "a line [RX] Statitics 7",
                                 "b line [RX] Statitics 7",
                             }));
    // One second before each boot call: two events, two observers.
    EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::duration>(4, 1s)));
    EXPECT_EQ(cli_.boot_flag(), 1);
    // Every line is logged through the print routine, too.
    EXPECT_EQ(log_.count("0123456789a"), 1U) << log_.all();
    EXPECT_EQ(log_.count("[rx] statitics 7"), 1U) << log_.all();

    cli_.close();
    EXPECT_EQ(cli_.boot_flag(), 0);
    EXPECT_FALSE(cli_.is_open());
}

TEST_F(Listener, ReopenLooksForTheBootAgain) {
    ASSERT_TRUE(cli_.open(board_.path()));
    board_.send("first session line\r");
    ASSERT_TRUE(events_.wait_count(2));
    cli_.close();
    ASSERT_TRUE(cli_.open(board_.path()));
    board_.send("second session line\r");
    ASSERT_TRUE(events_.wait_count(4));
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"a boot ", "a line first session line", "a boot ",
                                                       "a line second session line"}));
}

TEST_F(Listener, WriterSendsQueuedBytesInOrderAndNothingWhileClosed) {
    EXPECT_EQ(cli_.write(as_bytes("before\r\n")), 0U);
    ASSERT_TRUE(cli_.open(board_.path()));
    for (const char* cmd : {"help\r\n", "version\r\n", "stat\r\n"}) EXPECT_GT(cli_.write(as_bytes(cmd)), 0U);
    ASSERT_TRUE(board_.wait_for([](int, const auto& typed) { return typed.size() >= 3; }))
        << ::testing::PrintToString(board_.typed());
    EXPECT_EQ(board_.typed(), (std::vector<std::string>{"help", "version", "stat"}));
    cli_.close();
    EXPECT_EQ(cli_.write(as_bytes("after\r\n")), 0U);
    // A later session sees only what it writes itself.
    ASSERT_TRUE(cli_.open(board_.path()));
    EXPECT_GT(cli_.write(as_bytes("again\r\n")), 0U);
    ASSERT_TRUE(board_.wait_for([](int, const auto& typed) { return typed.size() >= 4; }));
    EXPECT_EQ(board_.typed().back(), "again");
}

TEST_F(Listener, CloseFromAnotherThreadWakesTheBlockedReaderAtOnce) {
    ASSERT_TRUE(cli_.open(board_.path()));
    board_.send("x\r");
    ASSERT_TRUE(events_.wait_count(1));
    // The reader has handed over its line and sits in its 5 s read again.
    ASSERT_TRUE(test::wait_until_in_poll(first_->tid));
    const auto t0 = std::chrono::steady_clock::now();
    std::thread closer([this] { cli_.close(); });
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "close waited out the read time-out";
    EXPECT_FALSE(cli_.is_open());
    EXPECT_EQ(cli_.write(as_bytes("late\r\n")), 0U);
}

TEST_F(Listener, UnplugClosesTheListenerWithAClearMessage) {
    // The handler may run on the reader thread after this test's locals are
    // gone (the replugged board below is unplugged when it goes out of scope),
    // so what it touches is shared with it rather than borrowed.
    struct Lost {
        std::mutex m;
        std::condition_variable cv;
        std::string reason;
        int count = 0;
    };
    const auto lost = std::make_shared<Lost>();
    cli_.on_lost([lost](const std::string& why) {
        std::lock_guard lock(lost->m);
        lost->reason = why;
        ++lost->count;
        lost->cv.notify_all();
    });
    ASSERT_TRUE(cli_.open(board_.path()));
    board_.send("still here, board up\r\n");
    ASSERT_TRUE(events_.wait_count(2));
    const std::string path = board_.path();
    board_.unplug();
    {
        std::unique_lock lock(lost->m);
        ASSERT_TRUE(lost->cv.wait_for(lock, kLimit, [&] { return lost->count > 0; }));
        EXPECT_NE(lost->reason.find(path), std::string::npos) << lost->reason;
    }
    EXPECT_FALSE(cli_.is_open());
    EXPECT_EQ(cli_.write(as_bytes("help\r\n")), 0U);
    bool said = false;
    for (const auto& t : log_.texts()) said = said || t.rfind("lost serial port " + path + ", console closed", 0) == 0;
    EXPECT_TRUE(said) << log_.all();
    // Closing afterwards is harmless, and the listener serves the next adapter.
    cli_.close();
    sim::ConsolePty replugged(quiet_board());
    ASSERT_TRUE(cli_.open(replugged.path()));
    replugged.send("back again after replug\r");
    ASSERT_TRUE(events_.wait_count(4));
    EXPECT_EQ(events_.all().back(), "a line back again after replug");
    // Closed before the board goes: no second loss is reported.
    cli_.close();
    std::lock_guard lock(lost->m);
    EXPECT_EQ(lost->count, 1);
}

TEST_F(Listener, OpenFailuresSayWhy) {
    EXPECT_FALSE(cli_.open(""));
    EXPECT_EQ(log_.count("no serial port found"), 1U);
    EXPECT_FALSE(cli_.open("/dev/zvrk-no-such-port"));
    EXPECT_EQ(log_.count("open /dev/zvrk-no-such-port fail"), 1U) << log_.all();
    EXPECT_FALSE(cli_.open_listen("/dev/zvrk-no-such-port", 115200));
    EXPECT_EQ(log_.count("open /dev/zvrk-no-such-port listen fail"), 1U) << log_.all();
    EXPECT_FALSE(cli_.open_listen("", 115200));
    EXPECT_EQ(log_.count("no serial port found"), 2U);
    EXPECT_FALSE(cli_.is_open());
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(Listener, ListenModeLogsRawChunksWithoutFfAndWithoutObservers) {
    ASSERT_TRUE(cli_.open_listen(board_.path(), 115200));
    EXPECT_EQ(log_.count("open " + board_.path() + " listen success"), 1U) << log_.all();
    EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::duration>{10ms, 10ms}));
    EXPECT_EQ(cli_.write(as_bytes("help\r\n")), 0U);  // no writer in listen mode
    board_.send("\xff\x41\xff");
    ASSERT_TRUE(wait_for_text(log_, "a")) << log_.all();
    cli_.close_listen();
    EXPECT_FALSE(cli_.is_open());
    EXPECT_TRUE(events_.all().empty());
    EXPECT_TRUE(board_.typed().empty());
}

TEST_F(Listener, ListenModeUnplugStopsTheReader) {
    std::atomic<bool> lost{false};
    cli_.on_lost([&](const std::string&) { lost = true; });
    ASSERT_TRUE(cli_.open_listen(board_.path(), 9600));
    board_.unplug();
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!lost && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_TRUE(lost);
    EXPECT_FALSE(cli_.is_open());
    cli_.close_listen();
}

// What an output sink was handed, in order.
class Collected {
public:
    void add(std::string_view part) {
        std::lock_guard lock(mutex_);
        text_ += part;
        ++calls_;
        changed_.notify_all();
    }
    bool wait_size(std::size_t n) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return text_.size() >= n; });
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    int calls_ = 0;
};

// Lines as observers get them, kept whole.
class LineKeeper final : public CliObserver {
public:
    void on_boot(const std::string&) override {}
    void obs_handle(const std::string& line) override { lines.add(line); }
    Collected lines;
};

const std::string kFffd = "\xEF\xBF\xBD";

// A program that shows the console gets the board's lines in their own case,
// an invalid byte as U+FFFD, and nothing of them is logged (folded) besides.
TEST_F(Listener, OutputSinkGetsTheLinesAsTheBoardWroteThem) {
    auto out = std::make_shared<Collected>();
    cli_.set_output_sink([out](std::string_view part) { out->add(part); });
    ASSERT_TRUE(cli_.open(board_.path()));
    board_.send("SN=AbCdEf\r\ntw\xfeo\r\nThree\r\n");
    const std::string expected = "SN=AbCdEf\ntw" + kFffd + "o\nThree\n";
    ASSERT_TRUE(out->wait_size(expected.size())) << out->text();
    EXPECT_EQ(out->text(), expected);
    ASSERT_TRUE(events_.wait_count(3));
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"a line SN=AbCdEf", "a line tw" + kFffd + "o", "a line Three"}));
    EXPECT_FALSE(log_.contains("sn=abcdef")) << log_.all();
}

// A board that never ends a line: observers get it in parts of at most
// kMaxLine bytes, which together are exactly what came.
TEST_F(Listener, FloodWithoutLineEndReachesObserversInBoundedParts) {
    auto keeper = std::make_shared<LineKeeper>();
    std::vector<std::size_t> sizes;
    cli_.add_observer(keeper);
    auto out = std::make_shared<Collected>();
    cli_.set_output_sink([out](std::string_view part) { out->add(std::to_string(part.size()) + " "); });
    ASSERT_TRUE(cli_.open(board_.path()));
    std::string flood(1 << 20, 'x');
    for (std::size_t i = 0; i < flood.size(); i += 997) flood[i] = static_cast<char>('a' + i % 26);
    board_.send(flood);
    board_.send("\r\n");
    ASSERT_TRUE(keeper->lines.wait_size(flood.size())) << keeper->lines.text().size();
    EXPECT_TRUE(keeper->lines.text() == flood) << "the parts differ from what came";
    std::istringstream parts(out->text());
    std::size_t n = 0;
    while (parts >> n) sizes.push_back(n);
    ASSERT_GT(sizes.size(), 1U);
    // Every part but the last is cut (no "\n" handed on), none longer than the cap.
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), CliLineSplitter::kMaxLine + 1);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), flood.size() + 1);
}

// Listen mode hands a sink every byte as it came: 0xFF, bytes that are not
// text and a character cut at the end included.
TEST_F(Listener, ListenModeHandsTheSinkTheRawBytes) {
    auto out = std::make_shared<Collected>();
    cli_.set_output_sink([out](std::string_view part) { out->add(part); });
    ASSERT_TRUE(cli_.open_listen(board_.path(), 115200));
    const std::string sent = "one\r\n\xfftw\xfeo\r\nthree\r\n\xe6\xb8";
    board_.send(sent);
    ASSERT_TRUE(out->wait_size(sent.size())) << out->text();
    EXPECT_EQ(out->text(), sent);
    EXPECT_FALSE(log_.contains("three")) << log_.all();
}

// Without a sink, listen mode's log keeps a chunk with a byte that is not
// text: three lines with an invalid byte in the middle one.
TEST_F(Listener, ListenModeLogsAChunkWithAnInvalidByte) {
    ASSERT_TRUE(cli_.open_listen(board_.path(), 115200));
    board_.send("one\r\ntw\xfeo\r\nthree\r\n");
    const std::string shown = "one\r\ntw" + kFffd + "o\r\nthree";
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!log_.contains(shown) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_TRUE(log_.contains(shown)) << log_.all();
}

// An observer that throws must not take the console down with it.
class Throwing final : public CliObserver {
public:
    void on_boot(const std::string&) override { throw Error("observer broke"); }
    void obs_handle(const std::string&) override { throw Error("observer broke"); }
};

TEST_F(Listener, AFailingObserverDoesNotStopTheOthers) {
    cli_.add_observer(std::make_shared<Throwing>());
    auto last = std::make_shared<Recorder>(events_, "c");
    cli_.add_observer(last);
    ASSERT_TRUE(cli_.open(board_.path()));
    board_.send("a long enough line\r");
    ASSERT_TRUE(events_.wait_count(4));
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"a boot ", "c boot ", "a line a long enough line",
                                                       "c line a long enough line"}));
    EXPECT_EQ(log_.count("observer on_boot failed: observer broke"), 1U) << log_.all();
    EXPECT_EQ(log_.count("observer obs_handle failed: observer broke"), 1U) << log_.all();
}

}  // namespace
}  // namespace zvrk
