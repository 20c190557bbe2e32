#include "link/zvrk_jlink_commander.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "link/zvrk_spawn.hpp"

extern char** environ;

namespace zvrk {

namespace {

using namespace std::chrono_literals;

// How often the wait looks at the clock while the program is quiet.
constexpr auto kPollSlice = 10ms;
// Time a killed leader gets to go. SIGKILL cannot be refused; only a process
// stuck inside the kernel (a hung USB transfer) takes longer, and is left.
constexpr auto kKillGrace = 2s;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what the pipe holds without blocking; false once the pipe has ended.
bool drain(int fd, std::string& sink, bool& cut) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            const std::size_t room = CommanderResult::kMaxOutput - std::min(sink.size(), CommanderResult::kMaxOutput);
            const auto got = static_cast<std::size_t>(n);
            sink.append(buf, std::min(room, got));
            if (got > room) cut = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Whether the leader has exited, without reaping it: the zombie keeps its pid,
// and so its group id, from being reused while the group may still be signalled.
bool leader_exited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;  // reaped elsewhere
    return info.si_pid == pid;
}

}  // namespace

std::chrono::milliseconds jlink_commander_limit() {
    const char* env = std::getenv(kJLinkCommanderLimitEnv);
    if (env == nullptr) return kJLinkCommanderDefaultLimit;
    const std::string_view text(env);
    long long ms = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || ms <= 0) {
        return kJLinkCommanderDefaultLimit;
    }
    return std::chrono::milliseconds(ms);
}

bool CommanderRunner::kill_group_locked(int sig) { return group_ > 0 && ::kill(-group_, sig) == 0; }

void CommanderRunner::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    kill_group_locked(SIGKILL);
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, "x", 1);
}

void CommanderRunner::rearm() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

CommanderResult CommanderRunner::run(const std::vector<std::string>& args, Clock::duration limit) {
    CommanderResult r;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int wake[2] = {-1, -1};
    const auto close_all = [&] {
        for (int* fd : {&out[0], &out[1], &err[0], &err[1], &wake[0], &wake[1]}) close_fd(*fd);
    };
    if (args.empty()) {
        r.start_error = "no program";
        return r;
    }
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        r.start_error = std::strerror(errno);
        close_all();
        return r;
    }
    // Read ends only: the program's ends stay blocking.
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A group of its own, so that it and whatever it starts end together; and
    // none of the signal mask or handling of the thread that starts it (the
    // station blocks SIGINT and SIGTERM in its workers).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    set_child_signal_defaults(attr, POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = 0;
    {
        // Started and recorded under the lock: a stop never falls between the two.
        std::lock_guard lock(mutex_);
        if (stopped_) {
            r.stopped = true;
        } else {
            rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
            if (rc == 0) {
                group_ = pid;
                wake_fd_ = wake[1];
            }
        }
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(out[1]);
    close_fd(err[1]);
    if (r.stopped || rc != 0) {
        if (rc != 0) r.start_error = std::strerror(rc);
        close_all();
        return r;
    }
    r.started = true;

    const auto deadline = now() + limit;
    std::optional<Clock::time_point> kill_deadline;
    bool out_open = true;
    bool err_open = true;
    // The wait ends when the leader exits, not when its output ends: a child it
    // left holding the pipes would hold the slot as long as it lives.
    const int slice = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice).count());
    while (!leader_exited(pid)) {
        pollfd fds[3] = {
            {out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 3, slice) < 0 && errno != EINTR) break;
        if (out_open && fds[0].revents != 0) out_open = drain(out[0], r.out, r.output_cut);
        if (err_open && fds[1].revents != 0) err_open = drain(err[0], r.err, r.output_cut);
        if (fds[2].revents != 0) {
            char sink[16];
            while (::read(wake[0], sink, sizeof sink) > 0) {
            }
        }
        if (!kill_deadline) {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                r.stopped = true;
            } else if (now() >= deadline) {
                r.timed_out = true;
            }
            if (r.stopped || r.timed_out) {
                kill_group_locked(SIGKILL);
                kill_deadline = now() + kKillGrace;
            }
        } else if (now() >= *kill_deadline) {
            r.abandoned = true;
            break;
        }
    }
    // What is already written is kept; writers that outlive the leader are not waited for.
    if (out_open) drain(out[0], r.out, r.output_cut);
    if (err_open) drain(err[0], r.err, r.output_cut);
    {
        std::lock_guard lock(mutex_);
        kill_group_locked(SIGKILL);  // whatever it left running in its group
        group_ = 0;
        wake_fd_ = -1;
    }
    close_all();
    if (r.abandoned) return r;
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    return r;
}

}  // namespace zvrk
