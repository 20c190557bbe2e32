// The loader command protocol: fields, command table, one command, the rate
// change, the handshake with the eflash loader, reset, tool errors, and putting
// the eflash loader into the chip's RAM.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "family/zvrk_family.hpp"
#include "loader/zvrk_eflash_loader.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk {

namespace {

std::map<std::string, ZVRK_Eflash_Loader::CmdInfo> command_table() {
    return {
        {"change_rate", {0x20, 0x0008}},
        {"reset", {0x21, 0x0000}},
        {"flash_erase", {0x30, 0x0000}},
        {"flash_write", {0x31, 0x0100}},
        {"flash_read", {0x32, 0x0100}},
        {"flash_read_jid", {0x36, 0x0000}},
        {"flash_read_status_reg", {0x37, 0x0000}},
        {"flash_write_status_reg", {0x38, 0x0000}},
        {"flash_write_check", {0x3A, 0x0000}},
        {"flash_set_para", {0x3B, 0x0000}},
        {"flash_chiperase", {0x3C, 0x0000}},
        {"flash_readSha", {0x3D, 0x0100}},
        {"flash_xip_readSha", {0x3E, 0x0100}},
        {"efuse_write", {0x40, 0x0080}},
        {"efuse_read", {0x41, 0x0000}},
        {"efuse_read_mac", {0x42, 0x0000}},
        {"flash_xip_read_start", {0x60, 0x0080}},
        {"flash_xip_read_finish", {0x61, 0x0000}},
        {"log_read", {0x71, 0x0000}},
        {"efuse_security_write", {0x80, 0x0080}},
        {"efuse_security_read", {0x81, 0x0000}},
        {"ecdh_get_pk", {0x90, 0x0000}},
        {"ecdh_chanllenge", {0x91, 0x0000}},
    };
}

// Commands answered with a status and a payload; all others with a status only.
std::set<std::string> response_commands() {
    return {
        "flash_read",     "flash_read_jid", "flash_read_status_reg", "flash_readSha", "flash_xip_readSha", "efuse_read",
        "efuse_read_mac", "log_read",       "efuse_security_read",   "ecdh_get_pk",   "ecdh_chanllenge",
    };
}

// The eflash loader file starts with a 176-byte boot header and a 16-byte
// segment header that only the boot ROM reads; the RAM image follows.
constexpr std::size_t kRamImageOffset = 192;
// The RAM image's first two words: initial stack pointer, entry address.
constexpr std::size_t kMinLoaderFile = kRamImageOffset + 8;

}  // namespace

ZVRK_Eflash_Loader::ZVRK_Eflash_Loader(std::string chiptype)
    : _chip_type(std::move(chiptype)), _com_cmds(command_table()), _resp_cmds(response_commands()) {}

ZVRK_Eflash_Loader::~ZVRK_Eflash_Loader() {
    if (cancel_) cancel_->remove(cancel_action_);
    // The shared key must not outlive the object in memory.
    if (!_ecdh_shared_key.empty()) OPENSSL_cleanse(_ecdh_shared_key.data(), _ecdh_shared_key.size());
}

CmdReply ZVRK_Eflash_Loader::com_process_one_cmd(const std::string& section, std::uint8_t cmd_id, ByteView data_send) {
    if (!_zvrk_com_if) throw Error("no link to the board is open (command " + section + ")");
    const Bytes length = int_to_2bytearray_l(static_cast<long long>(data_send.size()));
    unsigned sum = length[0] + length[1];
    for (const auto b : data_send) sum += b;

    Bytes frame;
    frame.reserve(4 + data_send.size());
    frame.push_back(cmd_id);
    frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    frame.insert(frame.end(), length.begin(), length.end());
    frame.insert(frame.end(), data_send.begin(), data_send.end());
    _zvrk_com_if->if_write(frame);

    if (_resp_cmds.contains(section)) return _zvrk_com_if->if_deal_response();
    return {_zvrk_com_if->if_deal_ack(), Bytes{}};
}

std::string ZVRK_Eflash_Loader::com_inf_change_rate(const std::string& section, int newrate) {
    if (!_zvrk_com_if) throw Error("no link to the board is open (command " + section + ")");
    const CmdInfo& cmd = _com_cmds.at(section);
    printf("Process ", section, ", cmd=", fmt::format("{:02x}", cmd.id),
           ",data len=", fmt::format("{:04x}", cmd.length));
    const int oldrate = _zvrk_com_if->if_get_rate();
    if (oldrate <= 0) throw Error("link rate is not set; cannot change it");

    // The checksum byte of this frame is always 0; the length field is the table's.
    Bytes frame{cmd.id, 0x00};
    append_u16_le(frame, cmd.length);
    append_u32_le(frame, static_cast<std::uint32_t>(oldrate));
    append_u32_le(frame, static_cast<std::uint32_t>(newrate));
    _zvrk_com_if->if_write(frame);

    // Let the frame leave the line before the port changes rate.
    sleep_seconds(std::max(2.0 * 110.0 / oldrate, 0.003));
    _zvrk_com_if->if_close();
    _zvrk_com_speed = newrate;
    reopen_link();
    return _zvrk_com_if->if_deal_ack();
}

// A stopped run never opens its link again: the stop closed it, and opening it
// anew would wait out a read time-out (or load a probe library again) for nothing.
void ZVRK_Eflash_Loader::reopen_link() {
    if (cancelled()) throw Error("the run was stopped: the link stays closed");
    _zvrk_com_if->if_init(_zvrk_com_device, _zvrk_com_speed, _chip_type);
}

bool ZVRK_Eflash_Loader::img_load_shake_hand() {
    if (!_zvrk_com_if) throw Error("no link to the board is open (handshake)");
    reopen_link();
    if (_zvrk_com_if->if_shakehand() != "OK") {
        error_code_print("0001");
        return false;
    }
    _need_shake_hand = false;
    run_report_.board_answered = true;
    return true;
}

bool ZVRK_Eflash_Loader::reset_cpu(int shakehand) {
    printf("CPU Reset");
    if (shakehand != 0) {
        printf("Flash erase shake hand");
        if (!img_load_shake_hand()) return false;
    } else {
        if (!_zvrk_com_if) throw Error("no link to the board is open (reset)");
        _zvrk_com_if->if_close();
        reopen_link();
    }
    const auto [status, payload] = com_process_one_cmd("reset", _com_cmds.at("reset").id, {});
    if (status.starts_with("OK")) return true;
    error_code_print("0004");
    return false;
}

void ZVRK_Eflash_Loader::close_if(int /*shakehand*/) {
    if (_zvrk_com_if) _zvrk_com_if->if_close();
}

bool ZVRK_Eflash_Loader::load_helper_bin(const std::string& interface, const std::string& helper_file,
                                         const HandshakeSettings& hs) {
    printf("========= load eflash_loader.bin =========");
    if (interface == "uart") {
        printf("Load eflash_loader.bin via uart");
        const auto start = now();
        // The run makes the image loader for the attempt; a direct call makes one here.
        if (!_zvrk_com_img_loader) _zvrk_com_img_loader = std::make_shared<ZVRK_Img_Loader>(_chip_type);
        const bool ok = _zvrk_com_img_loader->img_load_process(_zvrk_com_device, _zvrk_boot_speed, _zvrk_boot_speed,
                                                               helper_file, "", {}, hs);
        // The same port, still open, now serves the eflash loader.
        _zvrk_com_if = _zvrk_com_img_loader->link();
        printf("Load helper bin time cost(ms): ", elapsed_ms(start));
        return ok;
    }

    std::string load_addr;
    if (interface == "jlink") {
        printf("Load eflash_loader.bin via jlink");
        load_addr = family_package(_chip_type).jlink_load_cfg().jlink_load_addr;
    } else if (interface == "openocd") {
        printf("Load eflash_loader.bin via openocd");
        load_addr = family_package(_chip_type).openocd_load_cfg().openocd_load_addr;
    } else {
        throw Error("cannot load the eflash loader over interface \"" + interface + "\"");
    }
    if (!_zvrk_com_if) throw Error("no " + interface + " link to load the eflash loader over");

    // Checked before the core is touched, so a bad file leaves the board as it was.
    const Bytes file = read_file_bytes(helper_file);
    if (file.size() < kMinLoaderFile)
        throw Error("eflash loader file " + helper_file + " has " + std::to_string(file.size()) +
                    " bytes; it needs at least " + std::to_string(kMinLoaderFile) +
                    " (headers, stack pointer and entry address)");
    const ByteView image = ByteView(file).subspan(kRamImageOffset);

    reopen_link();
    if (interface == "jlink")
        _zvrk_com_if->reset_cpu();
    else
        _zvrk_com_if->halt_cpu();
    _zvrk_com_if->if_raw_write(load_addr, image);
    const std::string entry = fmt::format("{:08x}", read_u32_le(image, 4));
    const std::string stack = fmt::format("{:08x}", read_u32_le(image, 0));
    _zvrk_com_if->set_pc_msp(entry, stack);
    return true;
}

void ZVRK_Eflash_Loader::error_code_print(const std::string& code) {
    // Looked up first: a code outside the table is a programming error and must
    // not reach the register.
    const std::string& message = error_code_message(code);
    set_error_code(code);
    if (_error_code.empty()) _error_code = code;
    printf("{\"ErrorCode\": \"", code, "\",\"ErrorMsg\":\"", message, "\"}");
}

}  // namespace zvrk
