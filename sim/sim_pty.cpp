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

std::shared_ptr<Board> PtyTransport::current_board() const {
    std::lock_guard lock(board_mutex_);
    return board_;
}

void PtyTransport::on_board_finished(std::function<NextBoard(std::shared_ptr<Board>)> callback) {
    std::lock_guard lock(board_mutex_);
    on_finished_ = std::move(callback);
}

void PtyTransport::set_gone_after(std::optional<std::size_t> commands) {
    std::lock_guard lock(board_mutex_);
    gone_after_ = commands;
}

bool PtyTransport::gone_due() const {
    std::optional<std::size_t> limit;
    {
        std::lock_guard lock(board_mutex_);
        limit = gone_after_;
    }
    if (!limit || !board_) return false;
    return board_->command_log_dropped() + board_->command_log().size() >= *limit;
}

bool PtyTransport::run_reached_loader() const {
    if (!board_ || board_->mode() != Mode::EflashLoader) return false;
    if (board_->output_pending() == 0) return true;
    // Its answer to run_image still unsent: the host never learnt that the
    // eflash loader runs, and takes the board for one that did not answer.
    const auto log = board_->command_log();
    return log.empty() || log.back().mode != "bootrom" || log.back().id != 0x1a;
}

void PtyTransport::finish_board() {
    std::function<NextBoard(std::shared_ptr<Board>)> cb;
    {
        std::lock_guard lock(board_mutex_);
        cb = on_finished_;
    }
    if (!cb || !board_) return;
    NextBoard next = cb(board_);
    std::lock_guard lock(board_mutex_);
    board_ = std::move(next.board);
    gone_after_ = next.gone_after;
    unsent_.clear();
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
                    if (board_) board_->host_port_opened(clock().now());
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
                // The host let go of a board its eflash loader ran on: its run on
                // that board ended, unless it is about to follow a rate change.
                if (open_count_ == 0 && run_reached_loader() && !board_->output_awaits_rate()) finish_board();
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
    if (!board_) return;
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
        if (!board_) continue;  // an empty port: nobody hears the host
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
            if (board_ && board_->output_awaits_rate()) {
                wait = 1ms;
            } else if (board_) {
                // Reply bytes go out in pieces of up to 64: a short reply in one
                // write when its last byte is due, a long one paced by the line.
                if (auto at = board_->output_ready_at(std::min<std::size_t>(board_->output_pending(), kPiece)))
                    wait = std::max(std::chrono::nanoseconds(0), *at - clock().now());
            }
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
        if (board_ && (board_->disconnected() || gone_due())) {
            // The adapter goes away: the host's descriptor hangs up, and a new
            // device appears, as when it is plugged in again. A board its
            // eflash loader ran on is done with: the next one is plugged in.
            const bool finished = run_reached_loader();
            {
                std::lock_guard lock(board_mutex_);
                gone_after_.reset();
            }
            close_pty();
            try {
                open_pty();
            } catch (const std::exception&) {
                break;
            }
            board_->reconnect();
            if (finished) finish_board();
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
