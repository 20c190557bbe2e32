// Flash operations: JEDEC id, status registers, parameters, erase, read, write,
// write check and the three ways of verifying what was written.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "link/zvrk_com_if_uart.hpp"
#include "loader/zvrk_eflash_loader.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_files.hpp"

namespace zvrk {

namespace {

// The link's normal reply time-out, put back after every erase.
constexpr double kNormalRxTimeout = 2.0;

bool ok(const std::string& status) { return status.starts_with("OK"); }

std::uint32_t parse_hex_u32(const std::string& text, const char* what) {
    std::string t = text;
    if (t.starts_with("0x") || t.starts_with("0X")) t = t.substr(2);
    if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw Error(std::string(what) + " \"" + text + "\" is not a 32-bit hex number");
    return static_cast<std::uint32_t>(std::stoul(t, nullptr, 16));
}

std::string hex_addr(std::uint32_t a) { return fmt::format("0x{:08x}", a); }

// Puts the normal reply time-out back however the erase ends.
class EraseTimeout {
public:
    EraseTimeout(Link& link, int erase_time_out_ms) : link_(link) {
        link_.if_set_rx_timeout(erase_time_out_ms / 1000.0);
    }
    ~EraseTimeout() {
        try {
            link_.if_set_rx_timeout(kNormalRxTimeout);
        } catch (...) {  // a link closed from another thread has nothing to restore
        }
    }
    EraseTimeout(const EraseTimeout&) = delete;
    EraseTimeout& operator=(const EraseTimeout&) = delete;

private:
    Link& link_;
};

// The reply time-out of an erase: worst-case datasheet times of serial NOR flash
// (64 KiB block 2 s, 4 KiB sector 0.4 s) for the range, never below the
// configured value. A chip erase keeps the configured value.
int erase_reply_timeout_ms(ByteView payload, int configured_ms) {
    if (payload.size() != 8) return configured_ms;
    const std::uint64_t first = read_u32_le(payload, 0);
    const std::uint64_t last = read_u32_le(payload, 4);
    if (last < first) return configured_ms;
    constexpr std::uint64_t kBlock = 64 * 1024, kSector = 4 * 1024;
    constexpr std::uint64_t kBlockMs = 2000, kSectorMs = 400;
    const std::uint64_t sector_first = first / kSector, sector_end = last / kSector + 1;
    // Whole blocks inside the range go by block erase, the sectors around them one by one.
    const std::uint64_t block_first = (sector_first * kSector + kBlock - 1) / kBlock;
    const std::uint64_t block_end = sector_end * kSector / kBlock;
    std::uint64_t ms = 0;
    if (block_end > block_first) {
        const std::uint64_t loose =
            (block_first * kBlock / kSector - sector_first) + (sector_end - block_end * kBlock / kSector);
        ms = (block_end - block_first) * kBlockMs + loose * kSectorMs;
    } else {
        ms = (sector_end - sector_first) * kSectorMs;
    }
    return static_cast<int>(std::clamp<std::uint64_t>(ms, static_cast<std::uint64_t>(std::max(configured_ms, 0)),
                                                      std::uint64_t{INT32_MAX}));
}

// A reply that did not come whole (nothing, or part of it) may still be on its
// way; "FL" with its four-digit code is a whole answer.
bool reply_incomplete(const std::string& status) {
    return !ok(status) && !(status.starts_with("FL") && status.size() >= 6);
}

// What the board sends after a reply time-out answers the command before: read
// and drop it until the line has been quiet for a tenth of that time-out (at
// least 50 ms, at most 2 s), so that the retry's answer is the retry's. A line
// that never falls quiet is given up on after one more reply time-out. Only a
// UART link carries a stream that can run late; the debug links answer in turn.
void drop_late_reply(Link& link, std::chrono::milliseconds reply_timeout) {
    auto* uart = dynamic_cast<ZVRK_UART_Port*>(&link);
    if (uart == nullptr || !uart->is_open()) return;
    const auto quiet = std::clamp(reply_timeout / 10, std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
    const auto give_up = now() + reply_timeout;
    std::size_t dropped = 0;
    try {
        uart->if_set_rx_timeout(static_cast<double>(quiet.count()) / 1000.0);
        for (;;) {
            const Bytes late = uart->if_raw_read();
            if (late.empty()) break;
            dropped += late.size();
            if (now() >= give_up) break;
        }
        uart->if_set_rx_timeout(static_cast<double>(reply_timeout.count()) / 1000.0);
    } catch (const Error&) {  // closed from another thread (a stop) or gone: nothing more to drop
        return;
    }
    // Only the count: a late reply may carry efuse contents.
    if (dropped > 0) printf(fmt::format("Dropped {} bytes that came after the time-out", dropped));
}

}  // namespace

CmdReply ZVRK_Eflash_Loader::send_with_retry(const std::string& section, ByteView payload) {
    const std::uint8_t id = _com_cmds.at(section).id;
    CmdReply reply = com_process_one_cmd(section, id, payload);
    for (int retries = 0; !ok(reply.first) && retries < _checksum_err_retry_limit && !cancelled(); ++retries) {
        if (reply_incomplete(reply.first)) {
            drop_late_reply(*_zvrk_com_if, std::chrono::milliseconds(std::llround(kNormalRxTimeout * 1000)));
            if (cancelled()) break;
        }
        printf("Retry");
        reply = com_process_one_cmd(section, id, payload);
    }
    return reply;
}

void ZVRK_Eflash_Loader::progress_text_add(const std::string& entry) {
    progress_text_ += entry;
    if (progress_text_.size() > 50) {
        printf(progress_text_);
        progress_text_.clear();
    } else {
        progress_text_ += "\n";
    }
}

void ZVRK_Eflash_Loader::progress_text_flush() {
    printf(progress_text_);
    progress_text_.clear();
}

std::size_t ZVRK_Eflash_Loader::chunk_size() const {
    // A frame is 4 header bytes, 4 address bytes and the data.
    if (_zvrk_com_tx_size <= 8)
        throw Error("tx_size " + std::to_string(_zvrk_com_tx_size) + " is too small: it must be more than 8");
    // The frame's length field is 16 bits: address and data must fit in 65535 bytes.
    if (_zvrk_com_tx_size > 0xFFFF + 4)
        throw Error("tx_size " + std::to_string(_zvrk_com_tx_size) + " is too large: it must be at most 65539");
    return static_cast<std::size_t>(_zvrk_com_tx_size - 8);
}

std::pair<bool, std::optional<Bytes>> ZVRK_Eflash_Loader::flash_read_jedec_id_process(const ProgressCallback&) {
    printf("========= flash read jedec ID =========");
    if (_need_shake_hand) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return {false, std::nullopt};
    }
    const auto [status, payload] = com_process_one_cmd("flash_read_jid", _com_cmds.at("flash_read_jid").id, {});
    printf("Read flash jedec ID ");
    // Fewer than 3 id bytes cannot be compared with the configured flash id.
    if (!ok(status) || !payload || payload->size() < 3) {
        error_code_print("0030");
        return {false, std::nullopt};
    }
    printf("readdata: ", *payload);
    printf("Finished");
    Bytes id(payload->begin(), payload->begin() + 3);
    run_report_.jedec_id = bytes_to_hex(id);
    return {true, std::move(id)};
}

std::pair<bool, std::optional<Bytes>> ZVRK_Eflash_Loader::flash_read_status_reg_process(const std::string& cmd, int len,
                                                                                        const ProgressCallback&) {
    printf("========= flash read status register =========");
    if (_need_shake_hand) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return {false, std::nullopt};
    }
    Bytes payload;
    append_u32_le(payload, parse_hex_u32(cmd, "status register command"));
    append_u32_le(payload, static_cast<std::uint32_t>(len));
    const auto [status, data] =
        com_process_one_cmd("flash_read_status_reg", _com_cmds.at("flash_read_status_reg").id, payload);
    printf("Read flash status register ");
    if (!ok(status) || !data) {
        error_code_print("0031");
        return {false, std::nullopt};
    }
    printf("readdata: ", *data);
    printf("Finished");
    return {true, *data};
}

std::pair<bool, std::optional<std::string>> ZVRK_Eflash_Loader::flash_write_status_reg_process(
    const std::string& cmd, int len, const std::string& write_data, const ProgressCallback&) {
    printf("========= flash write status register =========");
    if (_need_shake_hand) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return {false, "Flash load shake hand fail"};
    }
    printf("write_data ", write_data);
    Bytes payload;
    append_u32_le(payload, parse_hex_u32(cmd, "status register command"));
    append_u32_le(payload, static_cast<std::uint32_t>(len));
    append_u32_le(payload, parse_hex_u32(write_data, "status register value"));
    const auto [status, data] =
        com_process_one_cmd("flash_write_status_reg", _com_cmds.at("flash_write_status_reg").id, payload);
    printf("Write flash status register ");
    if (!ok(status)) {
        error_code_print("0032");
        return {false, "Write fail"};
    }
    printf("Finished");
    return {true, std::nullopt};
}

bool ZVRK_Eflash_Loader::flash_erase_main_process(std::uint32_t start_addr, std::uint32_t end_addr, int shakehand) {
    printf("========= flash erase =========");
    printf("Erase flash  from ", hex_addr(start_addr), " to ", hex_addr(end_addr));
    Bytes payload;
    append_u32_le(payload, start_addr);
    append_u32_le(payload, end_addr);
    return erase_command("flash_erase", payload, shakehand, "0034", "Erase time cost(ms): ");
}

bool ZVRK_Eflash_Loader::flash_chiperase_main_process(int shakehand) {
    printf("Flash Chip Erase");
    return erase_command("flash_chiperase", {}, shakehand, "0033", "Chip erase time cost(ms): ");
}

// A range erase and a chip erase differ only in their command, payload, tool
// error and time text; both wait up to the erase time-out for the reply.
bool ZVRK_Eflash_Loader::erase_command(const std::string& section, ByteView payload, int shakehand,
                                       const std::string& tool_error, const std::string& time_text) {
    if (shakehand != 0) {
        printf("Flash erase shake hand");
        if (!img_load_shake_hand()) {
            printf("Shake hand fail");
            return false;
        }
    }
    if (!_zvrk_com_if) throw Error("no link to the board is open (" + section + ")");
    const int allowed_ms = erase_reply_timeout_ms(payload, _erase_time_out);
    if (payload.size() == 8) {
        const std::uint32_t first = read_u32_le(payload, 0);
        const std::uint32_t last = read_u32_le(payload, 4);
        printf(fmt::format("Erasing 0x{:08x} to 0x{:08x} ({} bytes), waiting up to {} ms", first, last,
                           std::uint64_t{last} - first + 1, allowed_ms));
    } else {
        printf(fmt::format("Erasing the whole chip, waiting up to {} ms", allowed_ms));
    }
    const auto start = now();
    {
        EraseTimeout timeout(*_zvrk_com_if, allowed_ms);
        const std::uint8_t id = _com_cmds.at(section).id;
        CmdReply reply = com_process_one_cmd(section, id, payload);
        for (int retries = 0; !ok(reply.first) && retries < _checksum_err_retry_limit && !cancelled(); ++retries) {
            if (reply.first.empty()) printf(fmt::format("Erase reply timed out after {} ms", allowed_ms));
            // A late answer to this erase must not be taken for the retry's.
            if (reply_incomplete(reply.first)) {
                drop_late_reply(*_zvrk_com_if, std::chrono::milliseconds(allowed_ms));
                if (cancelled()) break;
            }
            printf("Retry");
            reply = com_process_one_cmd(section, id, payload);
        }
        if (ok(reply.first)) {
            printf(time_text, elapsed_ms(start));
            return true;
        }
        if (reply.first.empty()) printf(fmt::format("Erase reply timed out after {} ms", allowed_ms));
        printf("Erase Fail");
    }  // the time-out is put back before the error is recorded
    error_code_print(tool_error);
    return false;
}

bool ZVRK_Eflash_Loader::flash_set_para_main_process(std::uint32_t flash_set, ByteView data, int shakehand) {
    printf("Set  flash  config ");
    if (shakehand != 0) {
        printf("Flash set para shake hand");
        if (!img_load_shake_hand()) return false;
    }
    const auto start = now();
    Bytes payload;
    append_u32_le(payload, flash_set);
    payload.insert(payload.end(), data.begin(), data.end());
    if (!ok(send_with_retry("flash_set_para", payload).first)) {
        error_code_print("003B");
        return false;
    }
    printf("Set para time cost(ms): ", elapsed_ms(start));
    return true;
}

std::pair<bool, std::optional<Bytes>> ZVRK_Eflash_Loader::flash_read_main_process(
    std::uint32_t start_addr, std::uint32_t flash_data_len, int shakehand, const std::optional<std::string>& file,
    const ProgressCallback& callback) {
    printf("========= flash read =========");
    if (shakehand != 0) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return {false, std::nullopt};
    }
    const std::size_t chunk_max = chunk_size();
    const auto start = now();
    progress_text_.clear();
    Bytes data;
    data.reserve(flash_data_len);
    for (std::size_t i = 0; i < flash_data_len;) {
        const std::size_t chunk = std::min<std::size_t>(flash_data_len - i, chunk_max);
        Bytes payload;
        append_u32_le(payload, static_cast<std::uint32_t>(start_addr + i));
        append_u32_le(payload, static_cast<std::uint32_t>(chunk));
        const auto [status, reply] = send_with_retry("flash_read", payload);
        // A reply of another length would shift every later byte of the read-back.
        if (!ok(status) || !reply || reply->size() != chunk) {
            progress_text_flush();
            error_code_print("0035");
            return {false, std::nullopt};
        }
        data.insert(data.end(), reply->begin(), reply->end());
        i += chunk;
        progress_text_add("Read " + std::to_string(i) + "/" + std::to_string(flash_data_len));
        if (callback) callback(static_cast<long long>(i), flash_data_len, "APP_VR", "");
    }
    progress_text_flush();
    printf("Flash read time cost(ms): ", elapsed_ms(start));
    printf("Finished");
    if (file) write_file_bytes(*file, data);
    return {true, std::move(data)};
}

namespace {
// What both digest reads do with a digest they got: progress, messages, output file.
void report_digest(const Bytes& digest, std::uint32_t length, const char* time_text, Clock::time_point start,
                   const std::optional<std::string>& file, const ProgressCallback& callback) {
    if (callback) callback(length, length, "APP_VR", "");
    printf("Read Sha256/", length);
    printf(time_text, elapsed_ms(start));
    printf("Finished");
    if (file) write_file_bytes(*file, digest);
}
}  // namespace

std::pair<bool, std::optional<Bytes>> ZVRK_Eflash_Loader::flash_readSha_main_process(
    std::uint32_t start_addr, std::uint32_t flash_data_len, int shakehand, const std::optional<std::string>& file,
    const ProgressCallback& callback) {
    if (shakehand != 0) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return {false, std::nullopt};
    }
    const auto start = now();
    Bytes payload;
    append_u32_le(payload, start_addr);
    append_u32_le(payload, flash_data_len);
    const auto [status, digest] = send_with_retry("flash_readSha", payload);
    if (!ok(status) || !digest || digest->size() != 32) {
        error_code_print("0038");
        return {false, std::nullopt};
    }
    report_digest(*digest, flash_data_len, "Flash readsha time cost(ms): ", start, file, callback);
    return {true, *digest};
}

std::pair<bool, std::optional<Bytes>> ZVRK_Eflash_Loader::flash_xip_readSha_main_process(
    std::uint32_t start_addr, std::uint32_t flash_data_len, int shakehand, const std::optional<std::string>& file,
    const ProgressCallback& callback) {
    if (shakehand != 0) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return {false, std::nullopt};
    }
    const auto start = now();
    if (!ok(com_process_one_cmd("flash_xip_read_start", _com_cmds.at("flash_xip_read_start").id, {}).first)) {
        error_code_print("0039");
        return {false, std::nullopt};
    }
    Bytes payload;
    append_u32_le(payload, start_addr);
    append_u32_le(payload, flash_data_len);
    const auto [status, digest] = send_with_retry("flash_xip_readSha", payload);
    const std::uint8_t finish_id = _com_cmds.at("flash_xip_read_finish").id;
    if (!ok(status) || !digest || digest->size() != 32) {
        printf("Read Fail");
        // XIP mode is left also when the digest read failed.
        if (!ok(com_process_one_cmd("flash_xip_read_finish", finish_id, {}).first)) error_code_print("0039");
        return {false, std::nullopt};
    }
    report_digest(*digest, flash_data_len, "Flash xip readsha time cost(ms): ", start, file, callback);
    if (!ok(com_process_one_cmd("flash_xip_read_finish", finish_id, {}).first)) {
        error_code_print("0039");
        return {false, std::nullopt};
    }
    return {true, *digest};
}

bool ZVRK_Eflash_Loader::flash_write_check_main_process(int shakehand) {
    printf("Write check");
    if (shakehand != 0) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return false;
    }
    if (!ok(send_with_retry("flash_write_check", {}).first)) {
        error_code_print("0037");
        return false;
    }
    return true;
}

bool ZVRK_Eflash_Loader::flash_load_main_process(const std::string& file, std::uint32_t start_addr, int erase,
                                                 const ProgressCallback& callback) {
    return flash_write_data(file, read_file_bytes(file), start_addr, erase, callback);
}

bool ZVRK_Eflash_Loader::flash_write_data(const std::string& file, const Bytes& data, std::uint32_t start_addr,
                                          int erase, const ProgressCallback& callback) {
    const std::size_t length = data.size();
    // An empty file is almost certainly a mistake (a wrong path, a failed build),
    // and its erase range would wrap below the start address. Refuse it before
    // anything on the board changes.
    if (length == 0) {
        printf("File is empty, nothing to program: ", file);
        error_code_print("0036");
        return false;
    }
    if (length > 0x100000000ULL - start_addr)
        throw Error("file " + file + " does not fit in the flash address space from " + hex_addr(start_addr));
    const std::size_t chunk_max = chunk_size();
    if (erase == 1) {
        if (!erase_for_write(start_addr, static_cast<std::uint32_t>(start_addr + length - 1))) return false;
    }

    const auto start = now();
    progress_text_.clear();
    for (std::size_t i = 0; i < length;) {
        const std::size_t chunk = std::min(length - i, chunk_max);
        Bytes payload;
        payload.reserve(4 + chunk);
        append_u32_le(payload, static_cast<std::uint32_t>(start_addr + i));
        payload.insert(payload.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                       data.begin() + static_cast<std::ptrdiff_t>(i + chunk));
        if (!ok(send_with_retry("flash_write", payload).first)) {
            progress_text_flush();
            error_code_print("0036");
            return false;
        }
        i += chunk;
        progress_text_add("Load " + std::to_string(i) + "/" + std::to_string(length) +
                          " {\"progress\":" + std::to_string(i * 100 / length) + "}");
        if (callback) callback(static_cast<long long>(i), static_cast<long long>(length), "APP_WR", "");
    }
    progress_text_flush();

    if (!flash_write_check_main_process(0)) {
        printf("Flash write check fail");
        return false;
    }
    printf("Flash load time cost(ms): ", elapsed_ms(start));
    printf("Finished");
    return true;
}

bool ZVRK_Eflash_Loader::erase_for_write(std::uint32_t first, std::uint32_t last) {
    if (!erased_sectors_) return flash_erase_main_process(first, last);
    constexpr std::uint32_t kSectorShift = 12;  // the smallest erase unit of serial NOR flash: 4 KiB
    const std::uint32_t first_sector = first >> kSectorShift;
    const std::uint32_t last_sector = last >> kSectorShift;
    // Each run of sectors not erased yet gets one erase, clipped to the file's own bytes.
    for (std::uint32_t s = first_sector; s <= last_sector;) {
        if (erased_sectors_->contains(s)) {
            printf(fmt::format("Sector at 0x{:08x} was erased for an earlier file of this list", s << kSectorShift));
            ++s;
            continue;
        }
        std::uint32_t e = s;
        while (e < last_sector && !erased_sectors_->contains(e + 1)) ++e;
        const std::uint32_t from = std::max(first, s << kSectorShift);
        const std::uint32_t to = std::min(last, (e << kSectorShift) | ((1u << kSectorShift) - 1));
        if (!flash_erase_main_process(from, to)) return false;
        for (std::uint32_t x = s; x <= e; ++x) erased_sectors_->insert(x);
        if (e == last_sector) break;
        s = e + 1;
    }
    return true;
}

bool ZVRK_Eflash_Loader::flash_load_specified(const std::string& file, std::uint32_t start_addr, int erase, int verify,
                                              int shakehand, const ProgressCallback& callback) {
    printf("========= flash load =========");
    if (shakehand != 0) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return false;
    }
    // Read once: the digest and the read-back are compared with exactly what was written.
    const Bytes data = read_file_bytes_limited(file, kMaxFlashBytes);
    const Bytes host_sha = sha256(data);
    // The report names the bytes sent, not the file: the file may be replaced meanwhile.
    const std::size_t report_index = run_report_.files.size();
    run_report_.files.push_back({file, start_addr, data.size(), host_sha, std::nullopt});
    if (!flash_write_data(file, data, start_addr, erase, callback)) {
        printf("Flash load fail");
        return false;
    }

    const auto length = static_cast<std::uint32_t>(data.size());
    printf("Sha caled by host: ", host_sha);

    bool all_good = true;
    const auto verdict = [&](bool good) {
        if (good) {
            printf("Verify success");
        } else {
            printf("Verify fail");
            error_code_print("003E");
            all_good = false;
        }
    };
    const auto check_digest = [&](const std::pair<bool, std::optional<Bytes>>& read) {
        if (read.second) printf("Sha caled by dev: ", *read.second);
        verdict(read.first && read.second && *read.second == host_sha);
    };

    printf("xip mode Verify");
    check_digest(flash_xip_readSha_main_process(start_addr, length, 0, std::nullopt, callback));

    if (verify > 0) {
        const auto [read_ok, read_back] = flash_read_main_process(start_addr, length, 0, std::nullopt, callback);
        verdict(read_ok && read_back && *read_back == data);
        printf("sbus mode Verify");
        check_digest(flash_readSha_main_process(start_addr, length, 0, std::nullopt, callback));
    }
    run_report_.files[report_index].digest_matched = all_good;
    if (all_good) last_written_ = {file, start_addr, length, host_sha};
    return all_good;
}

}  // namespace zvrk
