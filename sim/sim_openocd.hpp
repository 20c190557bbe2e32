#pragma once
// A simulated OpenOCD server: a telnet command port on the loopback address
// that speaks the text of OpenOCD 0.12 (negotiation bytes and banner, echo of
// each line followed by "\r\n\0", the "\r> " prompt, "invalid command name" for
// unknown commands, the md* memory layout) and acts on a simulated board through
// its debug view: halt, reset, reg pc, resume, mw*, md*, load_image, adapter speed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_board.hpp"

namespace zvrk::sim {

class OpenocdServer {
public:
    // Listens on 127.0.0.1:port; 0 picks a free port. zvrk::Error when it cannot.
    explicit OpenocdServer(std::shared_ptr<Board> board, std::uint16_t port = 0);
    ~OpenocdServer();
    OpenocdServer(const OpenocdServer&) = delete;
    OpenocdServer& operator=(const OpenocdServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Stops listening and drops every connection.
    void stop();

    // Command lines received on every connection, oldest first.
    std::vector<std::string> commands() const;
    void clear_commands();
    int adapter_speed_khz() const;
    // Connections accepted so far.
    int connections() const;

    // What the server prints for one command line (without echo and prompt),
    // "\n" line ends; also what a connection's handler uses.
    std::string execute(const std::string& line);

    // The bytes a new connection receives before its first command.
    static std::string greeting();

private:
    void serve();

    std::shared_ptr<Board> board_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    int speed_khz_ = 0;
    int connections_ = 0;
};

}  // namespace zvrk::sim
