/*
 * Talks to OpenOCD's command port over loopback TCP. send_batch writes each batch with an end
 * marker and counts it in pending_. read_to_marker passes each received chunk through
 * TelnetFilter, which strips telnet control bytes, and then MarkerSplitter, which cuts the text at
 * each quoted marker. It waits until the splitter holds as many complete answers as batches were
 * sent. Filter and splitter keep their state across chunks, and connect resets both along with the
 * count.
 */
#include "link/zvrk_openocd_telnet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/zvrk_clock.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::openocd {

namespace {

// Telnet command bytes: IAC starts a command, SB and SE bracket a sub-negotiation, and WILL
// through DONT (251 to 254) are the negotiation verbs that take one option byte.
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kDont = 254;

}  // namespace

// ---------------------------------------------------------------- TelnetFilter

void TelnetFilter::feed(ByteView in, std::string& out) {
    for (const std::uint8_t b : in) {
        switch (state_) {
            case State::Data:
                if (b == kIac)
                    state_ = State::Iac;
                else if (b != 0)
                    out.push_back(static_cast<char>(b));
                break;
            case State::Iac:
                if (b == kIac) {
                    out.push_back(static_cast<char>(b));  // an escaped data byte 255
                    state_ = State::Data;
                } else if (b >= kWill && b <= kDont) {
                    // WILL, WONT, DO or DONT: the Option state skips the option byte that follows.
                    state_ = State::Option;
                } else if (b == kSb) {
                    state_ = State::Sub;
                } else {
                    state_ = State::Data;  // a two-byte command
                }
                break;
            case State::Option: state_ = State::Data; break;
            // Inside a sub-negotiation every byte is dropped until IAC SE; IAC followed by
            // anything else, a second IAC included, returns to Sub.
            case State::Sub:
                if (b == kIac) state_ = State::SubIac;
                break;
            case State::SubIac: state_ = b == kSe ? State::Data : State::Sub; break;
        }
    }
}

// ---------------------------------------------------------------- MarkerSplitter

void MarkerSplitter::feed(std::string_view text) {
    partial_.append(text);
    for (;;) {
        // The search resumes at scanned_, so text already known to hold no marker is not searched
        // again.
        const std::size_t at = partial_.find(kQuotedEndMarker, scanned_);
        if (at == std::string::npos) {
            // A marker may straddle the next chunk: rescan its possible start.
            const std::size_t keep = kQuotedEndMarker.size() - 1;
            // With the 9-character marker, keep is 8: if partial_ holds 20 characters and no
            // marker, the next search starts at 12, which still finds a marker whose first 8
            // characters came in this chunk.
            scanned_ = partial_.size() > keep ? partial_.size() - keep : 0;
            return;
        }
        const std::size_t end = at + kQuotedEndMarker.size();
        // The segment includes the marker; the loop goes on because one chunk may close several
        // batches.
        done_.push_back(partial_.substr(0, end));
        partial_.erase(0, end);
        scanned_ = 0;
    }
}

std::string MarkerSplitter::pop() {
    if (done_.empty()) return {};
    std::string s = std::move(done_.front());
    done_.pop_front();
    return s;
}

std::string MarkerSplitter::take_partial() {
    std::string s = std::move(partial_);
    partial_.clear();
    scanned_ = 0;
    return s;
}

// ---------------------------------------------------------------- TelnetClient

TelnetClient::~TelnetClient() { close(); }

std::string TelnetClient::connect(std::uint16_t port, std::chrono::milliseconds limit) {
    // Any earlier socket is closed first.
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string why;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            why = std::strerror(errno);
        } else {
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
            int err = 0;
            socklen_t len = sizeof err;
            // poll returns 0 on timeout; otherwise SO_ERROR holds the outcome of the connection
            // attempt, 0 meaning it succeeded.
            if (r == 0) {
                why = "no answer within " + std::to_string(limit.count()) + " ms";
            } else if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                why = std::strerror(errno);
            } else if (err != 0) {
                why = std::strerror(err);
            }
        }
    }
    if (!why.empty()) {
        ::close(fd);
        return why;
    }
    // Each batch is one write; without this a batch that follows an unanswered
    // one waits for a delayed acknowledgement (about 40 ms on loopback).
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    // State from a previous connection is dropped, so its leftover bytes or count are not matched
    // against the new server.
    filter_ = TelnetFilter{};
    splitter_ = MarkerSplitter{};
    pending_ = 0;
    return {};
}

void TelnetClient::shutdown() {
    // Only shuts the socket down: fd_ stays open, so its number is not reused by another open
    // while a reader still polls it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TelnetClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_ = 0;
}

void TelnetClient::send_batch(std::string_view lines) {
    if (fd_ < 0) throw Error("openocd link: not connected to the openocd server");
    std::string batch;
    batch.reserve(lines.size() + kEndMarker.size() + 1);
    batch.append(lines);
    batch.append(kEndMarker);
    batch.push_back('\n');
    std::size_t sent = 0;
    while (sent < batch.size()) {
        // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full send buffer waits up to 10 s for room; if none comes, control falls through to
        // the throw.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 10000) > 0) continue;
        }
        throw Error(std::string("openocd link: sending to the openocd server failed: ") +
                    (n < 0 ? std::strerror(errno) : "connection closed"));
    }
    // Counted only once the whole batch went out.
    ++pending_;
}

std::string TelnetClient::read_to_marker(std::chrono::milliseconds limit) {
    // The limit runs on the injectable clock, so a test can let it run out at once.
    const auto deadline = zvrk::now() + limit;
    std::string text;
    std::uint8_t buf[16384];
    // The loop ends once as many answers are complete as batches were sent, or on timeout, a wait
    // error or a closed socket.
    while (fd_ >= 0 && splitter_.complete() < pending_) {
        const auto left = deadline - zvrk::now();
        if (left <= Clock::duration::zero()) break;
        if (zvrk::clock().wait_input(fd_, left) <= 0) break;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;  // the server went away
        text.clear();
        filter_.feed(ByteView(buf, static_cast<std::size_t>(n)), text);
        splitter_.feed(text);
    }
    if (pending_ == 0) return {};
    if (splitter_.complete() >= pending_) {
        while (splitter_.complete() > 1) splitter_.pop();
        pending_ = 0;
        return splitter_.pop();
    }
    // Out of time: answers of earlier batches that did arrive are dropped; a
    // part of the latest answer is returned only when nothing earlier is missing.
    pending_ -= splitter_.complete();
    while (splitter_.complete() > 0) splitter_.pop();
    // With pending_ 3 and one complete segment, pending_ becomes 2, the segment is dropped and
    // nothing is returned. With pending_ 2 it would become 1, and the partial latest answer would
    // be returned. Answers still due stay counted, so the next read waits for them and drops them.
    return pending_ == 1 ? splitter_.take_partial() : std::string();
}

}  // namespace zvrk::openocd
