/*
 * Supplies the time source: clock() returns the calling thread's clock set by ScopedClock, else
 * the process clock, else the steady clock. SteadyClock sleeps in real time, while VirtualClock
 * only moves its own time forward and records each sleep. Waiting for input polls in real time on
 * both, but the virtual clock moves forward by the whole wait only when nothing arrives within its
 * grace period.
 */
#include "util/zvrk_clock.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace zvrk {

namespace {
SteadyClock g_steady;
std::atomic<Clock*> g_process_clock{&g_steady};
thread_local Clock* t_clock = nullptr;
}  // namespace

namespace {

// poll() for POLLIN over `limit` of real time, resumed after a signal.
int poll_input(int fd, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // ceil turns 0.4 ms into a 1 ms poll instead of 0; the clamp keeps the count non-negative
        // and within int.
        const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
}

}  // namespace

int Clock::wait_input(int fd, duration d) { return poll_input(fd, std::max(d, duration::zero())); }

int VirtualClock::wait_input(int fd, duration d) {
    // Long enough for a simulated peer on a busy machine, short for a test of a time limit.
    constexpr auto kGrace = std::chrono::milliseconds(1000);
    const int r = poll_input(fd, kGrace);
    // Time advances only on a timeout; when input arrives or poll fails, now_ is left unchanged.
    if (r == 0) advance(d);
    return r;
}

Clock::time_point SteadyClock::now() {
    return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

void SteadyClock::sleep_for(duration d) {
    if (d > duration::zero()) std::this_thread::sleep_for(d);
}

Clock::time_point VirtualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

// Every sleep is recorded, even a zero or negative one, but only a positive one moves time.
void VirtualClock::sleep_for(duration d) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    if (d > duration::zero()) now_ += d;
}

void VirtualClock::advance(duration d) {
    std::lock_guard lock(mutex_);
    if (d > duration::zero()) now_ += d;
}

std::vector<Clock::duration> VirtualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void VirtualClock::clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

Clock& clock() {
    if (t_clock != nullptr) return *t_clock;
    return *g_process_clock.load(std::memory_order_acquire);
}

// nullptr restores the steady clock.
void set_process_clock(Clock* c) { g_process_clock.store(c != nullptr ? c : &g_steady, std::memory_order_release); }

// The destructor restores the previous clock, so nested scopes unwind in order; being
// thread_local, the setting affects only the calling thread.
ScopedClock::ScopedClock(Clock& c) : previous_(t_clock) { t_clock = &c; }
ScopedClock::~ScopedClock() { t_clock = previous_; }

}  // namespace zvrk
