#pragma once
// Stopping a run from outside: a signal watcher, the station's stop button.
//
// The worker checks `cancelled()` before each new attempt, file or frame retry;
// the stopping side calls `cancel()`, which also runs the registered actions
// (the loader registers closing its link, which wakes a read that blocks).
// A token is shared by the stopping side and the worker; it is never reset.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zvrk {

class CancelToken {
public:
    using Action = std::function<void()>;

    // Marks the token cancelled, with a reason for the caller (the signal number,
    // or 0), and runs each action once. Thread-safe; not for signal handlers
    // (see SignalStop). Later calls change nothing.
    void cancel(int reason = 0);
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    int reason() const noexcept { return reason_.load(std::memory_order_acquire); }

    // Registers an action run on cancellation (at once when already cancelled);
    // the id removes it. Actions run outside the token's lock and must not block long.
    std::uint64_t on_cancel(Action action);
    void remove(std::uint64_t id);

    // Waits `seconds` on the injected clock in short steps; false when cancelled
    // before or during the wait.
    bool sleep_for(double seconds) const;

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<int> reason_{0};
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Action> actions_;
};

// Turns SIGINT and SIGTERM into a cancellation: the handler only writes to a
// pipe; a watcher thread prints `message` at once and cancels the token. A
// second signal ends the process at once. One per process; the destructor puts
// the default handlers back.
class SignalStop {
public:
    SignalStop(CancelToken& token, std::string message);
    ~SignalStop();
    SignalStop(const SignalStop&) = delete;
    SignalStop& operator=(const SignalStop&) = delete;

    // The exit status for a run ended by the token: 128 + signal number.
    static int exit_status(const CancelToken& token) { return 128 + token.reason(); }

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace zvrk
