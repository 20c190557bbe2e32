/*
 * Child starts argv[0] with posix_spawn, giving it /dev/null as input and a single pipe for both
 * its output and its error, and the parent keeps the read end. Output collects in a string buffer:
 * read_line hands it out one line at a time, and finish drains it to end of file and then calls
 * wait. wait reaps the child and turns its status into a number. If wait never ran, the destructor
 * kills and reaps the child. Copying is deleted because each object owns one process and one
 * descriptor.
 */
#pragma once
// Runs a program as a child process from an argument list (never through a
// shell), with its standard output and error on one pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zvrk::test {

inline std::string bin_dir() {
    const char* d = std::getenv("ZVRK_BIN_DIR");
    return d != nullptr ? d : "";
}

class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawn, not posix_spawnp: args[0] is taken as a path with no PATH search, and the
        // current environment is passed on.
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            ::close(out_);
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Output up to and including the next line break; empty at the end or after `limit`.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            // On timeout or end of output, any partial line still buffered comes back and the
            // buffer is emptied; e.g. a buffered "abc" with no newline returns "abc".
            if (!fill(limit)) return std::exchange(buffer_, {});
        }
    }
    // Everything until the child closes its output, then its exit status.
    std::pair<std::string, int> finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        while (fill(limit)) {
        }
        return {std::exchange(buffer_, {}), wait()};
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // Exit code on a normal exit, else 128 plus the signal number, e.g. 143 for SIGTERM (15).
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    bool fill(std::chrono::milliseconds limit) {
        pollfd p{out_, POLLIN, 0};
        // A timeout returns 0 and an error returns -1; either ends reading just as end of file
        // does.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char buf[4096];
        const auto n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace zvrk::test
