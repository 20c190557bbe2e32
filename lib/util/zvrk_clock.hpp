#pragma once
// Every wait of the system goes through one injectable clock, so tests can run
// whole reset sequences and time-outs instantly on a virtual clock.
#include <chrono>
#include <mutex>
#include <vector>

namespace zvrk {

class Clock {
public:
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // A deliberate wait (a hold time, a settle delay); tests assert these.
    virtual void sleep_for(duration d) = 0;
    // Time that passes while waiting for input (a read time-out running out).
    // Real clocks sleep; the virtual clock only moves forward, unrecorded.
    virtual void idle_for(duration d) { sleep_for(d); }
    // Waits at most `d` for input on the descriptor `fd`: 1 when it is readable
    // (data, or the peer closed), 0 when the time ran out, -1 on an error (errno
    // set). Real clocks block in poll() for `d`.
    virtual int wait_input(int fd, duration d);
};

// The steady clock with real sleeps.
class SteadyClock final : public Clock {
public:
    time_point now() override;
    void sleep_for(duration d) override;
};

// Advances instantly: sleep_for moves time forward and records the sleep.
class VirtualClock final : public Clock {
public:
    time_point now() override;
    void sleep_for(duration d) override;
    void idle_for(duration d) override { advance(d); }
    // Gives a peer in another thread a short real grace to answer; when nothing
    // came, the whole wait has passed: time moves forward by `d`.
    int wait_input(int fd, duration d) override;
    // Moves time forward without recording a sleep.
    void advance(duration d);
    std::vector<duration> sleeps() const;
    void clear_sleeps();

private:
    mutable std::mutex mutex_;
    time_point now_{};
    std::vector<duration> sleeps_;
};

// The clock of the calling thread: the thread's own clock when one is set
// (ScopedClock), otherwise the process clock (the steady clock by default).
Clock& clock();
void set_process_clock(Clock* c);  // nullptr restores the steady clock

// Installs a clock for the current thread for the lifetime of the object.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

inline Clock::time_point now() { return clock().now(); }
inline void sleep_for(Clock::duration d) { clock().sleep_for(d); }
template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> d) {
    clock().sleep_for(std::chrono::duration_cast<Clock::duration>(d));
}
inline void sleep_seconds(double s) {
    clock().sleep_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
}
// Milliseconds elapsed since a time point, as the run's "time cost(ms)" lines print them.
inline long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - since).count();
}

}  // namespace zvrk
