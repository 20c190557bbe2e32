/*
 * Runs a simulated board console on a pseudo-terminal with one background thread. The thread polls
 * three descriptors: an eventfd carrying stop and unplug requests, an inotify descriptor that
 * reports host opens and closes of the device, and the master side. A first open counts as a reset
 * and schedules the banner after the script's boot time; typed lines are recorded, echoed and
 * answered. Path, resets, typed lines and the stop and unplug flags sit under mutex_, which also
 * serializes every write to the master. The open count, partial line and banner timing belong to
 * the thread alone.
 */
#include "sim_console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim_pty.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// A host that reads nothing fills the terminal; the board's output then waits
// this long for room before it is lost, as on a real UART.
constexpr auto kFullWait = 1000ms;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

ConsoleScript default_console_script() {
    ConsoleScript s;
    s.banner = {
        "Compile Date Time: Jan 12 2024 10:21:07",
        "rf init done",
        "zv31x firmware v1.2.0 starting",
        "[RX] Statitics: ok 0 err 0",
        "sh>",
    };
    s.replies = {{"version", "zv31x firmware v1.2.0"}, {"reboot", "rebooting"}};
    return s;
}

// The eventfd is made first so the loop can always be woken. If opening the terminal throws, the
// destructor will not run, so the eventfd is closed here. The thread starts last, once every
// descriptor exists.
ConsolePty::ConsolePty(ConsoleScript script) : script_(std::move(script)) {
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

// stop_ is set under the lock, then the eventfd wakes a blocked poll. Descriptors close only after
// the join, so none is closed while the thread still uses it.
ConsolePty::~ConsolePty() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    close_pty();
    ::close(wake_);
}

void ConsolePty::open_pty() {
    WatchedPty pty = open_watched_pty();
    master_ = pty.master;
    inotify_ = pty.inotify;
    path_ = std::move(pty.path);
}

void ConsolePty::close_pty() {
    if (inotify_ >= 0) ::close(inotify_);
    if (master_ >= 0) ::close(master_);
    inotify_ = -1;
    master_ = -1;
}

std::string ConsolePty::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

bool ConsolePty::unplugged() const {
    std::lock_guard lock(mutex_);
    return unplugged_;
}

int ConsolePty::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

std::vector<std::string> ConsolePty::typed() const {
    std::lock_guard lock(mutex_);
    return typed_;
}

// pred runs with mutex_ held, so it must not call locking accessors such as resets() or typed().
// It is checked once on entry and again at each notification.
bool ConsolePty::wait_for(const std::function<bool(int, const std::vector<std::string>&)>& pred,
                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(resets_, typed_); });
}

// Writing under mutex_ keeps these bytes from interleaving with the thread's banner, echo and
// replies.
void ConsolePty::send(ByteView bytes) {
    std::lock_guard lock(mutex_);
    write_master(bytes);
}

// Hands the close to the thread through the eventfd and waits until unplugged_ is set or shutdown
// begins. A second call returns at once.
void ConsolePty::unplug() {
    std::unique_lock lock(mutex_);
    if (unplugged_) return;
    unplug_requested_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    changed_.wait(lock, [&] { return unplugged_ || stop_; });
}

// Caller holds mutex_.
void ConsolePty::write_master(ByteView bytes) {
    if (master_ < 0) return;  // unplugged: nobody hears the board
    std::size_t done = 0;
    // Short writes are retried. EAGAIN means the terminal is full, so the loop polls for room
    // until one kFullWait after the call began, then drops the rest. Any other error drops the
    // rest at once.
    const auto give_up = std::chrono::steady_clock::now() + kFullWait;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left <= 0ms) return;
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Ends each \n-separated line with CR LF, so "a\nb" becomes "a\r\nb\r\n" and a trailing \n adds an
// empty line. Takes mutex_ itself, so callers must not hold it.
void ConsolePty::print_lines(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        out += text.substr(start, nl - start) + "\r\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::lock_guard lock(mutex_);
    write_master(as_bytes(out));
}

// Reads every queued inotify event; each event is the fixed header plus e->len name bytes. Only an
// open that takes the count from 0 to 1 resets the board, so a second host opening alongside the
// first adds no reset. The last close cancels a banner not yet printed.
void ConsolePty::drain_events(SteadyTime now) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) return;
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if ((e->mask & IN_OPEN) != 0 && open_count_++ == 0) {
                // A fresh open resets the board: its banner follows after its boot time.
                partial_.clear();
                banner_pending_ = true;
                banner_due_ = now + script_.boot_time;
                std::lock_guard lock(mutex_);
                ++resets_;
                changed_.notify_all();
            }
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && open_count_ > 0) {
                if (--open_count_ == 0) banner_pending_ = false;
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
}

// Splits host input into lines at CR or LF and drops empty ones, so CR LF yields one line. Each
// line is recorded before its echo and reply are printed, and waiters are notified after both are
// written.
void ConsolePty::read_host() {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(buf[i]);
            if (c != '\r' && c != '\n') {
                partial_.push_back(c);
                continue;
            }
            if (partial_.empty()) continue;
            const std::string line = std::exchange(partial_, {});
            {
                std::lock_guard lock(mutex_);
                typed_.push_back(line);
            }
            if (script_.echo) print_lines(line);
            if (const auto it = script_.replies.find(line); it != script_.replies.end()) print_lines(it->second);
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
    }
}

// Each pass first handles stop and unplug under the lock, then polls. After unplugging, the
// descriptors are -1 and only the eventfd is polled, so the loop just waits for shutdown.
void ConsolePty::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            if (unplug_requested_) {
                // The hang-up the host sees when its adapter is pulled.
                close_pty();
                path_.clear();
                unplugged_ = true;
                unplug_requested_ = false;
                changed_.notify_all();
            }
        }
        const bool plugged = inotify_ >= 0;
        pollfd fds[3] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}, {master_, 0, 0}};
        // The master is read only while some host holds the device open.
        if (plugged && open_count_ > 0) fds[2].events = POLLIN;
        int timeout_ms = -1;
        // While a banner is pending, poll times out at its due time. The wait is rounded up to
        // whole milliseconds so the loop does not wake a fraction early and spin: 0.4 ms left
        // gives 1 ms.
        if (plugged && banner_pending_) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(banner_due_ - std::chrono::steady_clock::now());
            timeout_ms = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int r = ::poll(fds, plugged ? 3 : 1, timeout_ms);
        if (r < 0 && errno != EINTR) return;
        // A wake only drains the eventfd counter and restarts the loop, where the pending requests
        // are handled.
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t v = 0;
            [[maybe_unused]] const auto n = ::read(wake_, &v, sizeof v);
            continue;
        }
        if (!plugged) continue;
        const auto now = std::chrono::steady_clock::now();
        if ((fds[1].revents & POLLIN) != 0) drain_events(now);
        if ((fds[2].revents & POLLIN) != 0) read_host();
        // Checked after the events, so a close that cancelled the banner in drain_events takes
        // effect.
        if (banner_pending_ && now >= banner_due_) {
            banner_pending_ = false;
            std::string text;
            for (const auto& line : script_.banner) text += line + "\r\n";
            std::lock_guard lock(mutex_);
            write_master(as_bytes(text));
        }
    }
}

}  // namespace zvrk::sim
