#pragma once
// Our programs (and the openssl command) as child processes of a test: started
// from an argument list, never through a shell; their standard output and
// error together, on a pipe this object reads or in a file; their exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/bin_dir.hpp"

extern char** environ;

namespace zvrk::test {

// `program` followed by its arguments.
inline std::vector<std::string> command_line(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

struct ChildOptions {
    std::filesystem::path cwd;          // where the child starts; empty: where the test runs
    std::filesystem::path output_file;  // empty: the output comes on a pipe to this object
    bool input_pipe = false;            // input written with type(); otherwise /dev/null
    bool search_path = false;           // a program name without a slash is looked up on PATH
};

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {})
        : output_file_(options.output_file) {
        if (argv.empty()) throw std::runtime_error("no program to start");
        int out[2] = {-1, -1};
        int in[2] = {-1, -1};
        if (output_file_.empty() && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (options.input_pipe && ::pipe2(in, O_CLOEXEC) != 0) {
            close_all({out[0], out[1]});
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (output_file_.empty()) {
            posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        if (options.input_pipe) {
            posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
        std::vector<std::string> all = argv;
        std::vector<char*> args;
        for (auto& a : all) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = options.search_path ? ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ)
                                           : ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close_all({out[1], in[0]});
        out_ = out[0];
        in_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            close_all({out_, in_});
            out_ = in_ = -1;
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
        // Readable when the child ends: wait() wakes at once, without polling.
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    // `program` with `args`, started in `cwd`, its output going to the file `output`.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd, const std::filesystem::path& output)
        : ChildProcess(command_line(program, args), in_dir(cwd, output)) {}
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_all({out_, in_, pidfd_});
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Input for a child started with input_pipe.
    void type(const std::string& text) const {
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to the program failed");
    }
    void end_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // Closes this end of the output pipe, as a reader that goes away early
    // (`| head`): the child's next write finds no reader.
    void close_output() {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    // The output so far: what came on the pipe, or what the file holds.
    std::string output() const {
        if (output_file_.empty()) return output_;
        std::ifstream in(output_file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The next line of the piped output not yet returned, without its line
    // break; at the end, or when nothing came for `limit`, what is left of it.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        for (;;) {
            const auto nl = output_.find('\n', line_start_);
            if (nl != std::string::npos) {
                std::string line = output_.substr(line_start_, nl - line_start_);
                line_start_ = nl + 1;
                return line;
            }
            if (!fill(limit)) {
                std::string rest = output_.substr(line_start_);
                line_start_ = output_.size();
                return rest;
            }
        }
    }
    // Until the output holds `text` (true), or it ends or `limit` passes (false).
    bool wait_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output().find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) return false;
            if (output_file_.empty()) {
                if (!fill(left)) return false;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return true;
    }

    // The exit status, or 128 + the signal that ended it; -1 when it did not end within `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage_);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left < std::chrono::milliseconds(0)) return -1;
            const auto step = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1));
            if (pidfd_ >= 0) {
                pollfd p{pidfd_, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(step.count()) + 1);
            } else {
                std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(step, std::chrono::milliseconds(20)));
            }
        }
        return status_;
    }
    // Reads the piped output to its end (or until nothing came for `limit`),
    // then waits for the exit status as wait() does.
    int finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        while (fill(limit)) {
        }
        return wait(limit);
    }
    // User and system CPU seconds of the child, once it has ended.
    double cpu_seconds() const {
        const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
        return s(usage_.ru_utime) + s(usage_.ru_stime);
    }

private:
    static ChildOptions in_dir(const std::filesystem::path& cwd, const std::filesystem::path& output) {
        ChildOptions o;
        o.cwd = cwd;
        o.output_file = output;
        return o;
    }
    static void close_all(std::initializer_list<int> fds) {
        for (const int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    // One read of the pipe; false at its end, after `limit` without output, or with no pipe.
    bool fill(std::chrono::milliseconds limit) {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char buf[4096];
        const auto n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int out_ = -1;
    int in_ = -1;
    int pidfd_ = -1;
    std::filesystem::path output_file_;
    std::string output_;
    std::size_t line_start_ = 0;
    rusage usage_{};
};

struct ToolRun {
    int status = -1;     // exit status; 128 + the signal that ended it; -1 when it did not end
    std::string output;  // standard output and error together
};

// Runs a program (looked up on PATH when its name has no slash) to its end.
inline ToolRun run_tool(const std::vector<std::string>& argv) {
    ChildOptions options;
    options.search_path = true;
    ChildProcess child(argv, options);
    ToolRun r;
    r.status = child.finish();
    r.output = child.output();
    return r;
}

// The device paths of a zvrk_board_sim ports file ("board <index> <path>"
// lines), once the simulator has written it; none when it did not in time.
inline std::vector<std::string> read_ports_file(const std::filesystem::path& file,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The simulator writes the file whole under another name and renames it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> ports;
    std::ifstream in(file);
    std::string word, path;
    int index = 0;
    while (in >> word >> index >> path) ports.push_back(path);
    return ports;
}

// Gone, or ended and not yet reaped (a zombie, or dead and on its way out).
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace zvrk::test
