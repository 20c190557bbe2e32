/*
 * Runs the openocd server as a child with input from /dev/null and both output streams merged into
 * one pipe. A background thread splits the pipe into lines for logging and reaps the child,
 * setting reaped_ under mutex_ and waking exited_cv_. stop sends SIGTERM, waits up to the grace
 * period for that thread to see the exit, escalates to SIGKILL, then joins the thread.
 */
#include "link/zvrk_openocd_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/zvrk_spawn.hpp"
#include "util/zvrk_error.hpp"
#include "util/zvrk_utils.hpp"

extern char** environ;

namespace zvrk::openocd {

namespace {

// Trims trailing CR and LF from a collected line, and always empties the buffer for the next one.
void log_line(std::string& line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) printf("openocd: ", line);
    line.clear();
}

}  // namespace

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("openocd server: pipe: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both streams share one write end, so their lines arrive in the order written.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // None of the signal mask or handling of the thread that starts it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    set_child_signal_defaults(attr);

    const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        // A non-positive pid_ makes stop return at once.
        pid_ = -1;
        throw Error("cannot start the openocd server program \"" + program + "\": " + std::strerror(rc));
    }
    // The thread is started only after a successful spawn and takes ownership of the read end,
    // which it closes when done.
    thread_ = std::thread(&ServerProcess::run, this, thread_name(), fds[0]);
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::exited() const {
    std::lock_guard lock(mutex_);
    return reaped_;
}

void ServerProcess::run(std::string task_name, int out_fd) {
    set_thread_name(std::move(task_name));
    std::string line;
    char buf[4096];
    bool open = true;
    for (;;) {
        if (open) {
            pollfd p{out_fd, POLLIN, 0};
            // Short slices: a grandchild could keep the pipe open after the server ended.
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::read(out_fd, buf, sizeof buf);
                if (n > 0) {
                    for (ssize_t i = 0; i < n; ++i) {
                        line.push_back(buf[i]);
                        if (buf[i] == '\n') log_line(line);
                    }
                    // While output keeps arriving, the reaping check below is skipped and reading
                    // goes on.
                    continue;
                }
                // End of file or a real read error stops polling; from then on the loop only
                // sleeps and checks for the exit.
                if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
            }
        } else {
            ::usleep(20000);
        }
        int status = 0;
        std::unique_lock lock(mutex_);
        // Reaped under the lock, so stop's wait on reaped_ sees the flag and the notification
        // consistently.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            lock.unlock();
            exited_cv_.notify_all();
            break;
        }
    }
    // What the server wrote last.
    ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Each complete line is logged; text after the last newline is logged on its own below.
    for (std::size_t nl; (nl = line.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string one = line.substr(start, nl - start);
        log_line(one);
    }
    std::string rest = line.substr(start);
    log_line(rest);
    ::close(out_fd);
}

void ServerProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    {
        std::unique_lock lock(mutex_);
        // No SIGTERM once reaped, since the pid may already belong to another process.
        if (!reaped_) ::kill(pid_, SIGTERM);
        // The predicate guards against spurious wake-ups; on timeout SIGKILL follows, and the
        // thread still reaps the child.
        if (!exited_cv_.wait_for(lock, grace, [this] { return reaped_; })) ::kill(pid_, SIGKILL);
    }
    // Joining makes a second stop, or the destructor's, a no-op for the thread.
    if (thread_.joinable()) thread_.join();
}

}  // namespace zvrk::openocd
