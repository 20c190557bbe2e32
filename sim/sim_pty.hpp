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
#include <optional>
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

// What takes a finished board's place on its port: a fresh board (none: the
// port stays without a board from then on), and when that board is pulled out.
struct NextBoard {
    std::shared_ptr<Board> board;
    // The board goes away (its device hangs up and is replaced, as with a
    // disconnect) once it received this many commands; none: it stays.
    std::optional<std::size_t> gone_after;
};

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
    // The board behind the device; with board replacement, only once stopped.
    Board& board() { return *board_; }
    // The board behind the device now (none: the port is empty).
    std::shared_ptr<Board> current_board() const;
    // Board replacement: once the host's run on the board ended (its session
    // closed, or its link dropped, after the host saw the eflash loader run), the
    // callback gets the finished board on the transport's thread and returns
    // what takes its place. A close that follows a rate change is no end.
    void on_board_finished(std::function<NextBoard(std::shared_ptr<Board>)> callback);
    // The board now on the port goes away after this many commands (see NextBoard).
    void set_gone_after(std::optional<std::size_t> commands);
    void stop();

private:
    void open_pty();
    void close_pty();
    void run();
    void drain_events();
    void read_master(std::uint32_t rate);
    void pump_output();
    void write_out(ByteView bytes);
    bool gone_due() const;
    // The host's run got as far as the board's eflash loader.
    bool run_reached_loader() const;
    void replace_pty();
    void finish_board();

    // Written by the transport's thread only, under board_mutex_; read there without it.
    std::shared_ptr<Board> board_;
    mutable std::mutex board_mutex_;
    std::function<NextBoard(std::shared_ptr<Board>)> on_finished_;  // under board_mutex_
    std::optional<std::size_t> gone_after_;                         // under board_mutex_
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
