#pragma once
// The OpenOCD link: starts an OpenOCD server, drives the target through the
// server's telnet command port with text commands, and exchanges command frames
// with the eflash loader through the debug mailbox in RAM.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "link/zvrk_com_if.hpp"

namespace zvrk {

namespace openocd {
class ServerProcess;
}

// Where the server comes from and how it is reached. The defaults come from
// the environment (from_environment), so the loader and the station need no
// extra options.
struct OpenocdSettings {
    // The server program: a name found on PATH or a path. Empty: start no
    // server and use one already listening on `port`.
    std::string program = "openocd";
    // Given to the server with "-f".
    std::string config_file = "openocd/openocd-usb-sipeed.cfg";
    // Telnet port on the loopback address, handed to the server we start;
    // 0 picks a free port for each link, so links never meet another's server.
    std::uint16_t port = 4444;
    std::chrono::milliseconds connect_limit{10000};
    // How long a read waits for the end marker.
    std::chrono::milliseconds marker_limit{10000};

    // ZVRK_OPENOCD (program; set and empty: no server), ZVRK_OPENOCD_CFG,
    // ZVRK_OPENOCD_PORT over the defaults above.
    static OpenocdSettings from_environment();
};

// The OpenOCD load record of a family, as the link uses it (addresses as hex text).
struct OpenocdAddresses {
    std::string flag_addr;
    std::string data_addr;
    std::string run_addr;
};
// The record of a family; zvrk::Error for a family without one ("zv31x").
OpenocdAddresses openocd_addresses(const std::string& chip_type);

class ZVRK_Openocd_Port : public Link {
public:
    ZVRK_Openocd_Port();  // settings from the environment
    explicit ZVRK_Openocd_Port(OpenocdSettings settings);
    ~ZVRK_Openocd_Port() override;
    ZVRK_Openocd_Port(const ZVRK_Openocd_Port&) = delete;
    ZVRK_Openocd_Port& operator=(const ZVRK_Openocd_Port&) = delete;

    void if_init(const std::string& device, int rate, const std::string& chip_type = "zv31x") override;
    void if_set_rx_timeout(double seconds) override;
    int if_get_rate() const override;
    void if_write(ByteView frame) override;
    std::pair<int, Bytes> if_read(std::size_t n) override;
    std::string if_shakehand(bool do_reset = false, int reset_hold_time = 100, int shake_hand_delay = 100,
                             bool reset_revert = true, int cutoff_time = 0, int shake_hand_retry = 2) override;
    std::string if_deal_ack() override;
    std::pair<std::string, std::optional<Bytes>> if_deal_response() override;
    // Closes the connection; safe from another thread while a read waits. The
    // server this link started keeps running for a later if_init of this link
    // and ends with the link object.
    void if_close() override;

    bool halt_cpu() override;
    void reset_cpu(int ms = 0, bool halt = true) override;
    void set_pc_msp(const std::string& pc, const std::string& msp) override;
    void if_raw_write(const std::string& address, ByteView data) override;
    Bytes if_raw_read(const std::string& address, std::size_t n) override;

    void if_clear_buff();
    Bytes if_addr_unaligned_read(std::uint32_t address, std::size_t n);
    Bytes if_addr_aligned_read(std::uint32_t address, std::size_t n);
    // Memory values from the server's answer: words (aligned, printed most
    // significant digit first) or bytes, from lines "0x<address>: v v v".
    static Bytes read_data_parse(std::string_view reply, bool aligned);

    bool is_open() const;
    bool connected() const;
    // The telnet port in use (the chosen one when the setting is 0); 0 while closed.
    std::uint16_t port() const;
    // This link's own file for blocks handed over with load_image; empty while closed.
    std::string load_data_file() const;
    std::chrono::milliseconds rx_timeout() const { return rx_timeout_; }

    // Sends command lines (each ending in LF) and the end marker; returns the
    // server's answer to them, up to and including the quoted end marker.
    std::string command(const std::string& lines);

private:
    struct Session;
    std::shared_ptr<Session> session() const;
    std::shared_ptr<Session> require_connected(const char* operation) const;
    // Sends lines and the end marker without waiting for the answer.
    void post(const std::string& lines);

    OpenocdSettings settings_;
    std::unique_ptr<openocd::ServerProcess> server_;  // started by if_init, ended by the destructor
    std::uint16_t server_port_ = 0;
    mutable std::mutex mutex_;  // guards session_ replacement
    std::shared_ptr<Session> session_;
    int speed_ = 5000;
    std::chrono::milliseconds rx_timeout_{10000};
    OpenocdAddresses addresses_;
    std::string chip_type_ = "zv31x";
    std::atomic<bool> open_{false};  // cleared by a close from another thread
};

}  // namespace zvrk
