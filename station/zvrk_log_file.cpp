// Log file with 24-hour rotation, and the console redirection into it.
#include "station/zvrk_log_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "station/zvrk_board_record.hpp"
#include "util/zvrk_error.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::station {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

std::tm local_tm(system_clock::time_point t) {
    const std::time_t secs = system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return tm;
}

std::string format_tm(system_clock::time_point t, const char* format) {
    const std::tm tm = local_tm(t);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

bool contains_nocase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < word.size()) {
            char c = text[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            char w = word[j];
            if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
            if (c != w) break;
            ++j;
        }
        if (j == word.size()) return true;
    }
    return false;
}

void erase_all(std::string& s, std::string_view what) {
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a full disk must not stop the station; the console still shows the lines
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// rename() that never replaces the target: 0, or the errno (EEXIST when taken).
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link fails on a taken name as well.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

const char* level_name(LogLevel level) { return level == LogLevel::Error ? "ERROR" : "INFO"; }

std::string log_time_text(system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    char buf[8];
    std::snprintf(buf, sizeof buf, ",%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return format_tm(t, "%Y-%m-%d %H:%M:%S") + buf;
}

std::string start_name_text(system_clock::time_point t) { return format_tm(t, "%Y%m%d_%H%M%S"); }
std::string date_text(system_clock::time_point t) { return format_tm(t, "%Y-%m-%d"); }

LogFile::LogFile(const fs::path& dir, system_clock::time_point wall_start, Clock* clock)
    : clock_(clock), wall_start_(wall_start), period_start_(wall_start) {
    clock_start_ = clock_ != nullptr ? clock_->now() : zvrk::now();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("cannot create the log directory " + dir.string() + ": " + ec.message());
    create_start_file(dir, start_name_text(wall_start));
}

LogFile::LogFile(const fs::path& dir) : LogFile(dir, system_clock::now()) {}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

system_clock::time_point LogFile::wall_now() const {
    Clock& c = clock_ != nullptr ? *clock_ : zvrk::clock();
    // On the real clock a record carries the wall time itself: the steady clock
    // stands still through a suspend and ignores the system time being set.
    if (dynamic_cast<SteadyClock*>(&c) != nullptr) return system_clock::now();
    const auto elapsed = c.now() - clock_start_;
    return wall_start_ + std::chrono::duration_cast<system_clock::duration>(elapsed);
}

void LogFile::create_start_file(const fs::path& dir, const std::string& stem) {
    // Two stations started in the same second (or after the clock was set
    // back) must not share a file: the name is taken only when it is new.
    for (int n = 0; n < 1000; ++n) {
        path_ = dir / (stem + (n == 0 ? "" : "_" + std::to_string(n)) + ".log");
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ >= 0) break;
        if (errno != EEXIST) throw Error("cannot open the log file " + path_.string() + ": " + std::strerror(errno));
    }
    if (fd_ < 0) throw Error("cannot open a log file " + stem + "*.log in " + dir.string() + ": every name is taken");
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

bool LogFile::still_in_place() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void LogFile::reopen() {
    // The printing thread (a loader run among them) must never fail on its log:
    // the directory is made again if it went away, and a file that still cannot
    // be opened is tried again at the next record.
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0 && !open_failure_told_) {
        open_failure_told_ = true;
        std::fprintf(stderr, "cannot open the log file %s: %s\n", path_.c_str(), std::strerror(errno));
    } else if (fd_ >= 0) {
        open_failure_told_ = false;
        struct stat st {};
        if (::fstat(fd_, &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
    }
}

void LogFile::rotate(system_clock::time_point at) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fs::path base = path_;
    base += ".";
    base += date_text(period_start_);
    // A second period can start on the date of the first (a 25-hour day, the
    // clock set back): its file takes the next free name, never the other's.
    for (int n = 0; n < 1000; ++n) {
        fs::path rotated = base;
        if (n > 0) rotated += "." + std::to_string(n);
        if (rename_no_replace(path_, rotated) != EEXIST) break;
    }
    period_start_ = at;
    reopen();
}

void LogFile::write(LogLevel level, std::string_view message) {
    std::lock_guard lock(mutex_);
    const auto t = wall_now();
    if (t >= period_start_ + kPeriod) {
        rotate(t);
    } else if (fd_ < 0 || !still_in_place()) {
        // Also a file whose directory was removed: writing on would lose every line.
        reopen();
    }
    const std::string head = log_time_text(t) + " - " + level_name(level) + " - ";
    std::string record;
    for (const auto& line : record_lines(message)) {
        record += head;
        record += line;
        record += '\n';
    }
    if (fd_ >= 0) write_all(fd_, record);
}

std::vector<std::string> record_lines(std::string_view message) {
    std::vector<std::string> out;
    std::string_view prefix;
    bool first = true;
    while (true) {
        const auto nl = message.find('\n');
        std::string_view line = message.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            if (line.substr(0, 5) == "[Task") {
                const auto end = line.find("] ");
                if (end != std::string_view::npos) prefix = line.substr(0, end + 2);
            }
            out.emplace_back(line);
            first = false;
        } else if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) {
            out.push_back(std::string(prefix) + std::string(line));
        }
        if (nl == std::string_view::npos) break;
        message.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<ConsolePiece> classify_console_piece(std::string_view piece) {
    const char* ws = " \t\r\n\v\f";
    const auto first = piece.find_first_not_of(ws);
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = piece.find_last_not_of(ws);
    ConsolePiece p;
    p.text = std::string(piece.substr(first, last - first + 1));
    if (contains_nocase(p.text, "error") || contains_nocase(p.text, "fail") || contains_nocase(p.text, "errno")) {
        p.level = LogLevel::Error;
        p.pane = PaneKind::Error;
        p.pane_text = p.text;
    } else if (contains_nocase(p.text, "success") || contains_nocase(p.text, "finished")) {
        p.pane = PaneKind::Success;
        p.pane_text = p.text;
    } else if (p.text.find("=========") != std::string::npos) {
        p.pane = PaneKind::Milestone;
        p.pane_text = p.text;
        erase_all(p.pane_text, "========= ");
        erase_all(p.pane_text, "=========");
    }
    return p;
}

RedirectText::RedirectText(LogFile& log, Listener listener) : log_(log), listener_(std::move(listener)) {}

RedirectText::~RedirectText() { uninstall(); }

void RedirectText::write(std::string_view piece) {
    const auto p = classify_console_piece(piece);
    if (!p) return;
    log_.write(p->level, p->text);
    dispatch_thread_line(p->text);
    if (listener_) listener_(*p);
}

void RedirectText::install() {
    set_console_sink([this](std::string_view line) { write(line); });
    installed_ = true;
}

void RedirectText::uninstall() {
    if (!installed_) return;
    set_console_sink({});
    installed_ = false;
}

}  // namespace zvrk::station
