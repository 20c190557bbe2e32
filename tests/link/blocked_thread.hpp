#pragma once
// Knowing that a thread really sits in poll() before another thread closes
// its port, without sleeping: the kernel tells which system call it is in.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zvrk::test {

inline pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

inline long current_syscall(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(f >> nr)) return -1;
    return nr;
}

inline bool in_poll(pid_t tid) {
    const long nr = current_syscall(tid);
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll;
}

// In poll or in a timed sleep (the in-process port waits in short slices).
inline bool in_wait(pid_t tid) {
    const long nr = current_syscall(tid);
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep) return true;
#endif
    return nr == SYS_clock_nanosleep || in_poll(tid);
}

// Spins (yielding) until the thread's system call satisfies `pred`; false when it never got there.
template <class Pred>
inline bool wait_until(const std::atomic<pid_t>& tid, Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        const pid_t t = tid.load();
        if (t != 0 && pred(t)) return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace zvrk::test

namespace zvrk::test {
inline bool wait_until_in_poll(const std::atomic<pid_t>& tid) { return wait_until(tid, in_poll); }
inline bool wait_until_waiting(const std::atomic<pid_t>& tid) { return wait_until(tid, in_wait); }
}  // namespace zvrk::test
