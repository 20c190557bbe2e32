#pragma once
// A small telnet client for OpenOCD's command port, and the two stream pieces it
// is built from (kept apart so that they can be tested and fuzzed on plain bytes):
// a filter that drops telnet negotiation and NUL bytes, and a splitter that cuts
// the server's output into the answers of successive command batches.
//
// Every batch the client sends ends with the line "WaitCmd", a command the server
// does not know; its error answer quotes the name, so the quoted marker ends the
// output of that batch. The client counts the markers it sent, so output of an
// earlier batch is never taken for the answer of a later one.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "util/zvrk_utils.hpp"

namespace zvrk::openocd {

inline constexpr std::string_view kEndMarker = "WaitCmd";
inline constexpr std::string_view kQuotedEndMarker = "\"WaitCmd\"";

// Removes telnet commands (IAC sequences, sub-negotiations) and NUL bytes; the
// state carries across chunk boundaries.
class TelnetFilter {
public:
    void feed(ByteView in, std::string& out);

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    State state_ = State::Data;
};

// Cuts filtered text into segments, each ending just after a quoted end marker.
class MarkerSplitter {
public:
    void feed(std::string_view text);
    std::size_t complete() const { return done_.size(); }
    // The oldest complete segment (marker included); empty when there is none.
    std::string pop();
    // What arrived of the segment that is not complete yet; it is forgotten.
    std::string take_partial();

private:
    std::string partial_;
    std::size_t scanned_ = 0;  // partial_ holds no marker before this offset
    std::deque<std::string> done_;
};

class TelnetClient {
public:
    TelnetClient() = default;
    ~TelnetClient();
    TelnetClient(const TelnetClient&) = delete;
    TelnetClient& operator=(const TelnetClient&) = delete;

    // Connects to the loopback address. Returns an empty text on success, else why not.
    std::string connect(std::uint16_t port, std::chrono::milliseconds limit);
    bool connected() const { return fd_ >= 0; }
    // Wakes a reader blocked on another thread; the socket is released by close().
    void shutdown();
    void close();

    // Sends the lines (each ending in LF) followed by the end marker, in one write.
    // zvrk::Error when the connection is gone.
    void send_batch(std::string_view lines);
    // Waits until the answers to all batches sent so far have arrived, at most
    // `limit`, and returns the output of the latest batch (marker included), or
    // what arrived of it when the limit ran out. A late answer is still counted,
    // so it is not taken for the answer of the next batch.
    std::string read_to_marker(std::chrono::milliseconds limit);
    // Batches whose answer has not been read yet.
    std::size_t pending() const { return pending_; }

private:
    int fd_ = -1;
    TelnetFilter filter_;
    MarkerSplitter splitter_;
    std::size_t pending_ = 0;
};

}  // namespace zvrk::openocd
