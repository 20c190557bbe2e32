#include "sim_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/zvrk_error.hpp"

namespace zvrk::sim {

std::uint32_t pty_host_baud(int master_fd);  // sim_pty_rate.cpp

namespace {

using namespace std::chrono_literals;

// How long a rate-change acknowledgement waits for the host to follow, and
// how long after the host's port shows the new rate it goes out (the host
// flushes its input right after setting the rate on open).
constexpr auto kRateFollowLimit = 2s;
constexpr auto kRateSettle = 5ms;
constexpr std::size_t kPiece = 64;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

PtyTransport::PtyTransport(std::shared_ptr<Board> board) : board_(std::move(board)) {
    if (!board_) throw Error("pseudo-terminal transport without a board");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw Error("cannot create an event descriptor: " + errno_text(errno));
    try {
        open_pty();
    } catch (...) {
        ::close(wake_);
        throw;
    }
    thread_ = std::thread([this] { run(); });
}

PtyTransport::~PtyTransport() {
    stop();
    close_pty();
    if (wake_ >= 0) ::close(wake_);
}

void PtyTransport::stop() {
    if (!stop_.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

std::string PtyTransport::path() const {
    std::lock_guard lock(path_mutex_);
    return path_;
}

void PtyTransport::on_new_path(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(path_mutex_);
    on_new_path_ = std::move(callback);
}

WatchedPty open_watched_pty() {
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0) throw Error("cannot create a pseudo-terminal: " + errno_text(errno));
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
        const int err = errno;
        ::close(m);
        throw Error("cannot set up the pseudo-terminal: " + errno_text(err));
    }
    // Raw mode before any host comes: no echo, no line editing of the chip's bytes.
    const int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) {
        termios tio{};
        if (::tcgetattr(s, &tio) == 0) {
            ::cfmakeraw(&tio);
            tio.c_cflag |= CLOCAL | CREAD;
            ::cfsetspeed(&tio, B115200);
            ::tcsetattr(s, TCSANOW, &tio);
        }
        ::close(s);
    }
    // Opens and closes of the device by hosts arrive in order on this watch;
    // the master alone cannot tell a quick close and reopen apart.
    const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino < 0 || ::inotify_add_watch(ino, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        const int err = errno;
        if (ino >= 0) ::close(ino);
        ::close(m);
        throw Error(std::string("cannot watch ") + name + ": " + errno_text(err));
    }
    return {m, ino, name};
}

void PtyTransport::open_pty() {
    WatchedPty pty = open_watched_pty();
    master_ = pty.master;
    inotify_ = pty.inotify;
    open_count_ = 0;
    unsent_.clear();
    std::lock_guard lock(path_mutex_);
    path_ = std::move(pty.path);
}

void PtyTransport::close_pty() {
    if (inotify_ >= 0) ::close(inotify_);
    if (master_ >= 0) ::close(master_);
    inotify_ = -1;
    master_ = -1;
}

void PtyTransport::drain_events() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) return;
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if ((e->mask & IN_OPEN) != 0) {
                if (open_count_++ == 0) {
                    session_rate_ = 0;
                    board_->host_port_opened(clock().now());
                    ++sessions_;
                    unsent_.clear();
                }
            }
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && open_count_ > 0) {
                if (open_count_ == 1) {
                    // What the host wrote before it closed belongs to its
                    // session: a rate change is written and the port closed at once.
                    read_master(session_rate_);
                    unsent_.clear();
                }
                --open_count_;
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
}

void PtyTransport::write_out(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // full (the host reads nothing) or gone: keep the rest for later
    }
    unsent_.assign(bytes.begin() + static_cast<long>(done), bytes.end());
}

void PtyTransport::pump_output() {
    const auto now = clock().now();
    const auto awaits = board_->output_awaits_rate();
    if (open_count_ == 0) {
        // Nobody listens: what the chip sends is lost, except an acknowledged
        // rate change, which the host reads after reopening.
        if (!awaits) board_->take_output(SIZE_MAX, 0, Clock::time_point::max());
        return;
    }
    if (!unsent_.empty()) {
        const Bytes rest = unsent_;
        write_out(rest);
        if (!unsent_.empty()) return;
    }
    const std::uint32_t host = pty_host_baud(master_);
    if (awaits) {
        if (rate_wait_since_ == Clock::time_point{}) rate_wait_since_ = now;
        if (host == *awaits) {
            if (rate_seen_since_ == Clock::time_point{}) rate_seen_since_ = now;
            if (now - rate_seen_since_ < kRateSettle) return;
        } else {
            rate_seen_since_ = {};
            if (now - rate_wait_since_ < kRateFollowLimit) return;
        }
    }
    const Bytes out = board_->take_output(SIZE_MAX, host, now);
    if (awaits && !board_->output_awaits_rate()) rate_wait_since_ = rate_seen_since_ = {};
    if (!out.empty()) write_out(out);
}

void PtyTransport::read_master(std::uint32_t rate) {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        // The terminal shows the rate of now; bytes a host wrote just before
        // it closed and reopened at another rate were sent at its old rate.
        if (rate == 0) rate = pty_host_baud(master_);
        board_->feed(ByteView(buf, static_cast<std::size_t>(n)), rate, clock().now());
    }
}

void PtyTransport::run() {
    // Line timing wants wake-ups near the microsecond, not the default 50 us slack.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    while (!stop_) {
        // With no host the master reports POLLHUP whatever it is asked for: leave it
        // out of the poll then, or an idle board spins. Opening is seen through inotify.
        pollfd fds[3] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}, {open_count_ > 0 ? master_ : -1, POLLIN, 0}};
        // Wake for the next reply byte that becomes due, or to look again at
        // a rate change that waits for the host.
        auto wait = std::chrono::nanoseconds(200ms);
        if (open_count_ > 0) {
            if (!unsent_.empty()) wait = 1ms;
            if (board_->output_awaits_rate()) wait = 1ms;
            // Reply bytes go out in pieces of up to 64: a short reply in one
            // write when its last byte is due, a long one paced by the line.
            else if (auto at = board_->output_ready_at(std::min<std::size_t>(board_->output_pending(), kPiece)))
                wait = std::max(std::chrono::nanoseconds(0), *at - clock().now());
            wait = std::min(wait, std::chrono::nanoseconds(200ms));
        }
        const timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                          static_cast<long>(wait.count() % 1'000'000'000)};
        const int r = ::ppoll(fds, 3, &ts, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (stop_ || (fds[0].revents & POLLIN) != 0) break;
        if ((fds[1].revents & POLLIN) != 0) drain_events();
        if (open_count_ > 0 && (fds[2].revents & POLLIN) != 0) {
            session_rate_ = pty_host_baud(master_);
            read_master(session_rate_);
        }
        if (board_->disconnected()) {
            // The adapter goes away: the host's descriptor hangs up, and a new
            // device appears, as when it is plugged in again.
            close_pty();
            try {
                open_pty();
            } catch (const std::exception&) {
                break;
            }
            board_->reconnect();
            std::function<void(const std::string&)> cb;
            {
                std::lock_guard lock(path_mutex_);
                cb = on_new_path_;
            }
            if (cb) cb(path());
            continue;
        }
        pump_output();
    }
}

}  // namespace zvrk::sim
