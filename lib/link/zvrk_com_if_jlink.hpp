#pragma once
// The J-Link link: a SEGGER J-Link probe writes the eflash loader into the
// chip's RAM, starts it, and exchanges command frames with it through a
// mailbox in RAM (a data area and a flag word the two sides hand over).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link/zvrk_com_if.hpp"
#include "link/zvrk_jlink_access.hpp"
#include "link/zvrk_jlink_commander.hpp"

namespace zvrk {

// Mailbox flag word markers, as 32-bit values ("HRDY" and "SACK" in memory order).
inline constexpr std::uint32_t kJLinkHostReady = 0x59445248;
inline constexpr std::uint32_t kJLinkTargetAck = 0x4B434153;

// Environment variable naming the J-Link Commander program.
inline constexpr const char* kJLinkCommanderEnv = "ZVRK_JLINK_COMMANDER";
// The Commander program: the setting when one was made, else the environment
// variable, else the platform's name for it, found through the program search.
std::string jlink_commander_program();
// Empty restores the default.
void set_jlink_commander_program(std::string program);

class ZVRK_JLink_Port : public Link {
public:
    using AccessFactory = std::function<std::unique_ptr<JLinkAccess>()>;

    // Opens SEGGER's library on if_init.
    ZVRK_JLink_Port();
    explicit ZVRK_JLink_Port(AccessFactory factory);
    ~ZVRK_JLink_Port() override;
    ZVRK_JLink_Port(const ZVRK_JLink_Port&) = delete;
    ZVRK_JLink_Port& operator=(const ZVRK_JLink_Port&) = delete;

    void if_init(const std::string& device, int rate, const std::string& chip_type = "zv31x") override;
    void if_set_rx_timeout(double seconds) override;
    int if_get_rate() const override;
    void if_write(ByteView frame) override;
    std::pair<int, Bytes> if_read(std::size_t n) override;
    std::string if_shakehand(bool do_reset = false, int reset_hold_time = 100, int shake_hand_delay = 100,
                             bool reset_revert = true, int cutoff_time = 0, int shake_hand_retry = 2) override;
    std::string if_deal_ack() override;
    std::pair<std::string, std::optional<Bytes>> if_deal_response() override;
    void if_close() override;

    Bytes if_raw_read(const std::string& address, std::size_t n) override;
    bool halt_cpu() override;
    void reset_cpu(int ms = 0, bool halt = true) override;
    void set_pc_msp(const std::string& pc, const std::string& msp) override;
    void if_raw_write(const std::string& address, ByteView data) override;

    void if_raw_write8(const std::string& address, ByteView data);
    void if_raw_write16(const std::string& address, ByteView data);
    void if_raw_write32(const std::string& address, ByteView data);
    Bytes if_raw_read8(const std::string& address, std::size_t n);
    Bytes if_raw_read16(const std::string& address, std::size_t n);
    Bytes if_raw_read32(const std::string& address, std::size_t n);

    bool is_open() const { return open_; }
    double rx_timeout_ms() const { return rx_timeout_ms_; }

private:
    // The connection, for one call; Error when the link is not open.
    template <class F>
    auto with_access(const char* operation, F&& f);
    void write_units(std::uint32_t address, ByteView data, int width);
    Bytes read_units(std::uint32_t address, std::size_t count, int width);
    void run_commander();

    AccessFactory factory_;
    std::unique_ptr<JLinkAccess> access_;
    mutable std::mutex access_mutex_;  // a closer on another thread vs. the worker's calls
    std::atomic<bool> open_{false};
    int speed_ = 5000;
    double rx_timeout_ms_ = 10000.0;
    std::string flag_address_;
    std::string data_address_;
    std::string run_address_;
    std::string core_type_;
    std::string chip_type_ = "zv31x";
    std::uint32_t probe_serial_ = 0;  // 0: the default probe
    CommanderRunner commander_;       // stopped by if_close from any thread
};

}  // namespace zvrk
