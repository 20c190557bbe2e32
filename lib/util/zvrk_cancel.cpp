// Cancellation token and the signal watcher that feeds it.
#include "util/zvrk_cancel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "util/zvrk_clock.hpp"
#include "util/zvrk_error.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {

// Actions are copied out under the lock and run after it is released, so an action may call
// on_cancel or remove. The early return keeps the first reason. The reason is stored before the
// flag, so a thread that sees cancelled() also sees reason().
void CancelToken::cancel(int reason) {
    std::vector<Action> run;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.load(std::memory_order_relaxed)) return;
        reason_.store(reason, std::memory_order_release);
        cancelled_.store(true, std::memory_order_release);
        for (auto& [id, action] : actions_) run.push_back(action);
    }
    for (auto& action : run) action();
}

// Ids keep rising even when the action runs at once; such an id names nothing stored, so remove
// does nothing with it.
std::uint64_t CancelToken::on_cancel(Action action) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        if (!cancelled_.load(std::memory_order_relaxed)) {
            actions_.emplace(id, std::move(action));
            return id;
        }
    }
    action();
    return id;
}

// Removing after cancel cannot stop an action already copied out to run.
void CancelToken::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    actions_.erase(id);
}

bool CancelToken::sleep_for(double seconds) const {
    // Short steps keep a stop within a twentieth of a second; on the virtual clock they cost nothing.
    constexpr auto kStep = std::chrono::milliseconds(50);
    // For example, 0.12 s runs steps of 50, 50 and 20 ms, checking before each.
    auto left = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (left > Clock::duration::zero()) {
        if (cancelled()) return false;
        const auto step = std::min<Clock::duration>(kStep, left);
        zvrk::sleep_for(step);
        left -= step;
    }
    // The last check catches a cancel that arrives during the final step.
    return !cancelled();
}

// ---------------------------------------------------------------- signals

namespace {

int g_signal_pipe = -1;  // write end; set before the handlers are installed

// The handler only calls write and signal; errno is restored so the interrupted code does not see
// the write's result.
extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_pipe, &byte, 1);
    std::signal(sig, SIG_DFL);  // a second signal ends the program at once
    errno = saved;
}

}  // namespace

struct SignalStop::Impl {
    int pipe_fds[2] = {-1, -1};
    std::thread watcher;
};

SignalStop::SignalStop(CancelToken& token, std::string message) : impl_(new Impl) {
    if (::pipe2(impl_->pipe_fds, O_CLOEXEC) != 0) {
        const int err = errno;
        delete impl_;
        throw Error(std::string("cannot create the signal pipe: ") + std::strerror(err));
    }
    g_signal_pipe = impl_->pipe_fds[1];
    const int read_fd = impl_->pipe_fds[0];
    // The thread keeps a reference to the token, so the token must outlive this SignalStop.
    impl_->watcher = std::thread([read_fd, &token, message = std::move(message)] {
        unsigned char sig = 0;
        while (true) {
            const ssize_t n = ::read(read_fd, &sig, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || sig == 0) return;  // 0: the owner is going away
            break;
        }
        printf(message);
        token.cancel(sig);
    });
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}

// Default handlers go back first, so no signal writes to a pipe that is being closed. Byte 0 ends
// a watcher still waiting, and the join comes before the descriptors are closed.
SignalStop::~SignalStop() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const unsigned char stop = 0;
    (void)!::write(impl_->pipe_fds[1], &stop, 1);
    if (impl_->watcher.joinable()) impl_->watcher.join();
    g_signal_pipe = -1;
    ::close(impl_->pipe_fds[0]);
    ::close(impl_->pipe_fds[1]);
    delete impl_;
}

}  // namespace zvrk
