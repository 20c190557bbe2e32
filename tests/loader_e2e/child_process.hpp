/*
 * ChildProcess owns one spawned child from construction until wait() reaps it or the destructor
 * kills and reaps it, so the pid is waited on exactly once and copies are deleted. Tests then poll
 * it: wait_for_output() rereads the output file until a text appears, signal() sends a signal, and
 * wait() collects the end status. The output file is read fresh on each call, so text appears
 * there as soon as the child has written it.
 */
#pragma once
// A child program started with an argument list (never through a shell), in
// its own working directory, its standard output and error going to a file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so the child inherits this process's environment unchanged.
extern char** environ;

namespace zvrk::e2e {

class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd, const std::filesystem::path& output)
        : output_(output) {
        // The file actions run in the child before the program starts: stdout to `output`
        // (truncated, mode 0600), stderr duplicated from it so both streams share one file, stdin
        // from /dev/null, then the working directory change.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        // The strings stay alive in `all` until posix_spawn returns, since argv only points into
        // them; argv[0] is the program path and the list ends with nullptr.
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn takes argv[0] as a path and does no PATH search, so `program` must name the
        // file itself.
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + all[0]);
    }
    // A child never reaped by wait() is killed and reaped here, so no test leaves a running
    // process behind.
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // The exit status, or 128 + the signal that ended it; -1 when it did not end in time.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        // Polls every 20 ms; once reaped, pid_ becomes -1 and later calls return the stored status
        // at once. Killed by SIGKILL (9), the result is 128 + 9 = 137. A -1 return leaves the
        // child running and owned.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    std::string output() const {
        std::ifstream in(output_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Waits until the output holds `text`; false when it did not within `limit`.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Each pass rereads the whole output file, so text split across writes is still found.
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::filesystem::path output_;
};

}  // namespace zvrk::e2e
