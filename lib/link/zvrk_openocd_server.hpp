#pragma once
// The OpenOCD server as a child process of one link: started from an argument
// list (never through a shell), its output logged line by line on a thread of
// its own, and ended when the link closes.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvrk::openocd {

class ServerProcess {
public:
    // Starts `program` (a name is looked up on PATH, a name with a slash is a
    // path) with `args`. Standard input reads nothing; standard output and error
    // are logged through the print routine under the caller's task name.
    // zvrk::Error when the program cannot be started.
    ServerProcess(const std::string& program, const std::vector<std::string>& args);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool exited() const;
    // Ends the process: SIGTERM, then SIGKILL when it is still there after
    // `grace`; returns once it is reaped and its output logged.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
    void run(std::string task_name, int out_fd);

    pid_t pid_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable exited_cv_;
    bool reaped_ = false;  // once set, pid_ may belong to another process: never signal it
};

}  // namespace zvrk::openocd
