#pragma once
// Simulated J-Link probes: each serial number reaches one simulated board's
// core and RAM. The server listens on a Unix-domain socket; the simulated
// J-Link library and the simulated J-Link Commander are its clients, so the
// station's own code loads and drives them exactly as it would SEGGER's.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_board.hpp"

namespace zvrk::sim {

// One memory access a probe made on the target's bus, as a bus analyser sees it.
struct ProbeAccess {
    bool write = false;
    std::uint32_t address = 0;
    int width = 0;  // bits: 8, 16 or 32
    std::size_t units = 0;
    bool operator==(const ProbeAccess&) const = default;
};

// A probe connection to a target: what a client asked for when it connected.
struct ProbeConnect {
    std::uint32_t serial_number = 0;
    std::string device;
    int tif = -1;
    int speed_khz = 0;
    bool operator==(const ProbeConnect&) const = default;
};

class ProbeServer {
public:
    // Listens on a socket in a private temporary directory.
    ProbeServer();
    // Listens on `socket_path` (a stale socket there is replaced).
    explicit ProbeServer(const std::string& socket_path);
    ~ProbeServer();
    ProbeServer(const ProbeServer&) = delete;
    ProbeServer& operator=(const ProbeServer&) = delete;

    // The socket clients connect to (what ZVRK_SIM_JLINK_SERVER must name).
    const std::string& socket_path() const { return socket_path_; }

    // Attaches a probe wired to `board`; serial numbers are nonzero.
    void add_probe(std::uint32_t serial_number, std::shared_ptr<Board> board);
    void remove_probe(std::uint32_t serial_number);
    // A core the probe cannot stop: halt requests, and resets that should
    // leave it halted, leave it running.
    void set_halt_refused(std::uint32_t serial_number, bool refused);

    // Memory accesses through the probe, oldest first.
    std::vector<ProbeAccess> accesses(std::uint32_t serial_number) const;
    void clear_accesses(std::uint32_t serial_number);
    // Successful target connections, oldest first.
    std::vector<ProbeConnect> connects() const;
    // Probes opened by a client and not closed yet (library and Commander
    // clients alike). A close is counted before its reply goes out.
    int open_probes() const;

    struct Probe;

private:
    void listen_on(const std::string& path);
    void accept_loop();
    void serve(int fd);

    std::string dir_;
    std::string socket_path_;
    int listen_fd_ = -1;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<Probe>> probes_;
    std::vector<ProbeConnect> connects_;
    std::vector<int> client_fds_;
    std::vector<std::thread> threads_;
    int open_probes_ = 0;
    bool stopping_ = false;
    std::thread acceptor_;
};

}  // namespace zvrk::sim
