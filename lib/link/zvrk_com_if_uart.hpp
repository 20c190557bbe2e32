#pragma once
// The UART link: a serial port to the chip's boot ROM and then to the eflash loader.
#include <atomic>
#include <memory>
#include <mutex>

#include "link/serial_port.hpp"
#include "link/zvrk_com_if.hpp"

namespace zvrk {

class ZVRK_UART_Port : public Link {
public:
    ZVRK_UART_Port() = default;
    ~ZVRK_UART_Port() override;
    ZVRK_UART_Port(const ZVRK_UART_Port&) = delete;
    ZVRK_UART_Port& operator=(const ZVRK_UART_Port&) = delete;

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

    using Link::if_raw_read;
    // Whatever bytes are waiting, or one byte when none is (waits up to the read time-out).
    Bytes if_raw_read();
    void if_set_dtr(bool level);
    void if_set_rts(bool level);
    void if_set_320a0_download_fix(bool flag);
    Bytes _if_get_sync_bytes(std::size_t count) const;
    // Sync burst length at a baud rate: the bytes that fit in 6 ms of line time.
    static std::size_t sync_burst_size(int baud);

    bool is_open() const;
    bool download_fix() const;

private:
    struct State;
    std::shared_ptr<State> current() const;
    std::shared_ptr<State> require_open(const char* operation) const;
    std::shared_ptr<State> state_;  // shared with a closer on another thread
    mutable std::mutex mutex_;      // guards state_ replacement
    int rate_ = 115200;
    bool download_fix_ = false;
};

}  // namespace zvrk
