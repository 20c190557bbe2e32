#pragma once
// Boot-ROM image loading over UART: sync with the ROM, feed an interface image
// piece by piece, check it and run it.
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "link/zvrk_com_if_uart.hpp"

namespace zvrk {

struct HandshakeSettings {
    bool do_reset = false;
    int reset_hold_time = 100;
    int shake_hand_delay = 100;
    bool reset_revert = true;
    int cutoff_time = 0;
    int shake_hand_retry = 2;
};

class ZVRK_Img_Loader {
public:
    explicit ZVRK_Img_Loader(std::string chip_type = "zv31x");
    ~ZVRK_Img_Loader();

    bool img_load_process(const std::string& port, int handshake_rate, int working_rate, const std::string& file1,
                          const std::string& file2, const ProgressCallback& callback = {},
                          const HandshakeSettings& hs = {});
    // "shake hand fail", "change rate fail", or empty on success.
    std::string img_load_shake_hand(const std::string& port, int handshake_rate, int working_rate,
                                    const HandshakeSettings& hs = {});
    std::string img_load_main_process(const std::string& file, const ProgressCallback& callback = {});
    std::pair<std::string, Bytes> boot_process_one_section(const std::string& name, std::size_t length = 0);
    std::pair<std::string, Bytes> boot_process_one_cmd(const std::string& name, std::uint8_t id, std::size_t length);
    Bytes boot_process_load_cmd(const std::string& name, std::size_t length);
    std::string boot_inf_change_rate(const std::string& port, const std::string& name, int new_rate);
    bool efuse_read_process(const std::string& port, int handshake_rate, int working_rate,
                            const ProgressCallback& callback = {}, const HandshakeSettings& hs = {});
    std::string boot_check_encrpt_sign(int security);
    void close_if();

    // The UART link; the loader engine takes it over after a load.
    std::shared_ptr<ZVRK_UART_Port> link() const { return link_; }
    const std::string& chip_type() const { return chip_type_; }
    // What the last efuse_read_process received (kept out of the log: it holds key material).
    const Bytes& efuse_data() const { return efuse_data_; }
    // Segment count of the boot header last fed.
    std::uint32_t segment_count() const { return segment_count_; }

private:
    struct Command {
        std::uint8_t id;
        std::size_t default_length;
        bool has_payload_routine = false;
    };
    void boot_install_cmds_callback();
    const Command& command(const std::string& name) const;
    Bytes read_image(std::size_t length);
    // (sign type, encrypt type) from the ROM's boot info; absent for an unknown chip type or a short reply.
    std::optional<std::pair<int, int>> decode_boot_info(ByteView info) const;

    std::string chip_type_;
    std::shared_ptr<ZVRK_UART_Port> link_;
    std::map<std::string, Command> commands_;
    std::unique_ptr<std::fstream> image_;
    std::string image_name_;
    std::uint32_t segment_count_ = 0;
    Bytes efuse_data_;
};

}  // namespace zvrk
