#pragma once
// The station's log file and console redirection: every console line of every
// thread goes to one file per program start, rotated every 24 hours; errors,
// successes and "=========" milestones also go to a listener (the window's log
// pane, the headless display).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/zvrk_clock.hpp"

namespace zvrk::station {

enum class LogLevel { Info, Error };
const char* level_name(LogLevel level);

// A log file under `dir`, named by the start time ("%Y%m%d_%H%M%S.log", local
// time), created at once and only by this start: when another start took the
// name in the same second, "_1", "_2", ... follow the time. Records are written
// whole, one at a time, each in one write, so lines of different threads never
// mix and nothing waits in a buffer. Every line of a record carries the time,
// the level and the slot prefix of its first line. A log directory or file
// taken away while the station runs is made again at the next record; a
// rotated file is never replaced (a second rotation onto a taken name, as on a
// 25-hour day, adds ".1", ".2", ...).
//
// Times are the wall time on the real clock; on an injected clock they are the
// wall time at the start plus the time elapsed on it, so that rotation runs on
// a virtual clock in tests.
class LogFile {
public:
    static constexpr std::chrono::hours kPeriod{24};

    // `clock` nullptr: the writing thread's clock (zvrk::clock()).
    LogFile(const std::filesystem::path& dir, std::chrono::system_clock::time_point wall_start, Clock* clock = nullptr);
    // Now, on the process clock.
    explicit LogFile(const std::filesystem::path& dir);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(LogLevel level, std::string_view message);
    const std::filesystem::path& path() const { return path_; }
    // Wall time of the present moment (see above).
    std::chrono::system_clock::time_point wall_now() const;

private:
    void create_start_file(const std::filesystem::path& dir, const std::string& stem);
    bool still_in_place() const;
    void reopen();
    void rotate(std::chrono::system_clock::time_point at);

    std::filesystem::path path_;
    Clock* clock_;
    std::chrono::system_clock::time_point wall_start_;
    Clock::time_point clock_start_;
    std::mutex mutex_;
    int fd_ = -1;
    // The open file's identity: the path must still name it (guarded by mutex_).
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::chrono::system_clock::time_point period_start_;  // guarded by mutex_
    bool open_failure_told_ = false;                      // guarded by mutex_
};

// The lines of one record as they are written: a continuation line gets the
// "[Task<n>] " prefix of the first line; blank continuation lines are left out.
std::vector<std::string> record_lines(std::string_view message);

// "%Y-%m-%d %H:%M:%S,mmm" in local time.
std::string log_time_text(std::chrono::system_clock::time_point t);
// "%Y%m%d_%H%M%S" in local time.
std::string start_name_text(std::chrono::system_clock::time_point t);
// "%Y-%m-%d" in local time.
std::string date_text(std::chrono::system_clock::time_point t);

// Where a console piece goes besides the log file.
enum class PaneKind { None, Error, Success, Milestone };

struct ConsolePiece {
    LogLevel level = LogLevel::Info;
    PaneKind pane = PaneKind::None;
    std::string text;       // trimmed, as logged
    std::string pane_text;  // what the pane shows: milestone markers removed
};

// Trimmed piece and its classification; nullopt for an empty piece (dropped).
std::optional<ConsolePiece> classify_console_piece(std::string_view piece);

// The console redirection: takes every piece of console output, logs it, and
// hands pane pieces (and, when asked, every piece) to a listener.
class RedirectText {
public:
    using Listener = std::function<void(const ConsolePiece&)>;

    explicit RedirectText(LogFile& log, Listener listener = {});
    ~RedirectText();
    RedirectText(const RedirectText&) = delete;
    RedirectText& operator=(const RedirectText&) = delete;

    void write(std::string_view piece);
    void flush() {}
    // Makes this object the program's console output; uninstall (or the
    // destructor) gives the standard output back.
    void install();
    void uninstall();

private:
    LogFile& log_;
    Listener listener_;
    bool installed_ = false;
};

}  // namespace zvrk::station
