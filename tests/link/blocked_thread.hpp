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

inline bool in_poll(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(f >> nr)) return false;
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll;
}

// Spins (yielding) until the thread is blocked in poll; false when it never got there.
inline bool wait_until_in_poll(const std::atomic<pid_t>& tid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        const pid_t t = tid.load();
        if (t != 0 && in_poll(t)) return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace zvrk::test
