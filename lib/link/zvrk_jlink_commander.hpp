#pragma once
// J-Link Commander as a child of the J-Link link: started from an argument
// list in a process group of its own, given a time limit, and ended with its
// whole group on the limit, on a stop from another thread and after it exits,
// so no Commander (nor a child it left) outlives the run that started it.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "util/zvrk_clock.hpp"

namespace zvrk {

// Environment variable with a time limit for one Commander run, in milliseconds.
inline constexpr const char* kJLinkCommanderLimitEnv = "ZVRK_JLINK_COMMANDER_LIMIT_MS";
// Connecting, halting and setting the program counter take Commander a second
// or two; the default limit leaves a few seconds more.
inline constexpr std::chrono::milliseconds kJLinkCommanderDefaultLimit{8000};
// The limit: the environment variable's when it is a number above 0, else the default.
std::chrono::milliseconds jlink_commander_limit();

struct CommanderResult {
    bool started = false;
    std::string start_error;  // why it did not start
    std::string out;          // standard output, at most kMaxOutput bytes
    std::string err;          // error output, likewise
    bool output_cut = false;  // more came than was kept
    int status = -1;          // exit status, or 128 + the signal that ended it
    bool timed_out = false;   // ended by the time limit
    bool stopped = false;     // ended by stop()
    bool abandoned = false;   // did not end even when killed: left behind, not waited for

    static constexpr std::size_t kMaxOutput = 64 * 1024;
};

// Runs Commander for one link. run() blocks the caller; stop() may come from
// any other thread at any time, also before or after a run.
class CommanderRunner {
public:
    CommanderRunner() = default;
    CommanderRunner(const CommanderRunner&) = delete;
    CommanderRunner& operator=(const CommanderRunner&) = delete;

    // Runs `args` (program first, looked up on the PATH when it has no slash)
    // with input from /dev/null, default signal handling and an empty signal
    // mask. Waits until the program exits, `limit` passes on the calling
    // thread's clock, or stop() is called; then ends its process group.
    CommanderResult run(const std::vector<std::string>& args, Clock::duration limit);
    // Ends the running group at once, and any run started before rearm().
    void stop();
    // Lets runs start again after a stop (a link opened anew).
    void rearm();

private:
    bool kill_group_locked(int sig);

    std::mutex mutex_;
    pid_t group_ = 0;  // the running Commander's group while its leader is not reaped
    bool stopped_ = false;
    int wake_fd_ = -1;  // the running wait's wake-up pipe
};

}  // namespace zvrk
