#pragma once
// The console side of a simulated board: a pseudo-terminal on which the
// board's firmware prints. A host opening the device afresh resets the board
// (as an adapter's auto-reset lines would), which prints its boot banner after
// its boot time; typed lines are echoed and may get scripted replies. Tests
// also push any bytes (broken lines, stray bytes) and unplug the adapter.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk::sim {

struct ConsoleScript {
    // Printed after each reset, each line ended by CR LF.
    std::vector<std::string> banner;
    // Time from the reset to the banner.
    std::chrono::milliseconds boot_time{50};
    // Typed lines are echoed back, as a shell does.
    bool echo = true;
    // Typed line -> the board's answer (one line, or several split by "\n").
    std::map<std::string, std::string> replies;
};

// A zv31x firmware's start-up: the lines the console listener filters and the
// first line that shows the board is up.
ConsoleScript default_console_script();

class ConsolePty {
public:
    explicit ConsolePty(ConsoleScript script = default_console_script());
    ~ConsolePty();
    ConsolePty(const ConsolePty&) = delete;
    ConsolePty& operator=(const ConsolePty&) = delete;

    // The device a host opens; empty once unplugged.
    std::string path() const;
    // The board prints these bytes now, as they are.
    void send(ByteView bytes);
    void send(std::string_view text) { send(as_bytes(text)); }
    // The adapter goes away: the host's descriptor hangs up and the device
    // vanishes. Returns once done.
    void unplug();
    bool unplugged() const;

    // Fresh host opens (resets) so far.
    int resets() const;
    // Lines the host typed (ended by CR or LF; empty ones skipped).
    std::vector<std::string> typed() const;
    // Waits at most `limit` until `pred` holds on (resets, typed lines).
    bool wait_for(const std::function<bool(int resets, const std::vector<std::string>& typed)>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

private:
    void open_pty();
    void close_pty();
    void run();
    void drain_events(std::chrono::steady_clock::time_point now);
    void read_host();
    void write_master(ByteView bytes);
    void print_lines(const std::string& text);

    ConsoleScript script_;
    int master_ = -1;
    int inotify_ = -1;
    int wake_ = -1;
    int open_count_ = 0;
    std::string partial_;  // typed bytes since the last line end
    std::chrono::steady_clock::time_point banner_due_{};
    bool banner_pending_ = false;

    mutable std::mutex mutex_;  // path, counters, typed lines, requests, writes to the master
    mutable std::condition_variable changed_;
    std::string path_;
    int resets_ = 0;
    std::vector<std::string> typed_;
    bool unplug_requested_ = false;
    bool unplugged_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zvrk::sim
