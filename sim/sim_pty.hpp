#pragma once
// A simulated board behind a pseudo-terminal, for end-to-end runs through the
// real serial layer. A pseudo-terminal carries no DTR/RTS, so the board goes
// back to its boot ROM whenever a host opens the port afresh, as boards on an
// adapter's auto-reset lines do; except right after it acknowledged a rate
// change, which the host follows by closing and reopening the port. The host's
// baud rate is read from the terminal settings: it sets line timing and
// decides whether the chip hears the host.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim_board.hpp"

namespace zvrk::sim {

// A pseudo-terminal in raw mode whose device is watched for host opens and
// closes: the master (non-blocking), the inotify descriptor and the device path.
// zvrk::Error when the system cannot provide one.
struct WatchedPty {
    int master = -1;
    int inotify = -1;
    std::string path;
};
WatchedPty open_watched_pty();

class PtyTransport {
public:
    explicit PtyTransport(std::shared_ptr<Board> board);
    ~PtyTransport();
    PtyTransport(const PtyTransport&) = delete;
    PtyTransport& operator=(const PtyTransport&) = delete;

    // The device path a host opens. A scripted disconnect replaces the
    // pseudo-terminal, and with it the path.
    std::string path() const;
    // Called from the transport's thread with the new path after a disconnect.
    void on_new_path(std::function<void(const std::string&)> callback);
    // Host sessions (fresh opens) seen so far.
    int sessions() const { return sessions_; }
    Board& board() { return *board_; }
    void stop();

private:
    void open_pty();
    void close_pty();
    void run();
    void drain_events();
    void read_master(std::uint32_t rate);
    void pump_output();
    void write_out(ByteView bytes);

    std::shared_ptr<Board> board_;
    int master_ = -1;
    int inotify_ = -1;
    int wake_ = -1;
    mutable std::mutex path_mutex_;
    std::string path_;
    std::function<void(const std::string&)> on_new_path_;
    int open_count_ = 0;
    std::uint32_t session_rate_ = 0;  // the host's rate when its session last sent bytes
    std::atomic<int> sessions_{0};
    Bytes unsent_;
    Clock::time_point rate_wait_since_{};
    Clock::time_point rate_seen_since_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zvrk::sim
