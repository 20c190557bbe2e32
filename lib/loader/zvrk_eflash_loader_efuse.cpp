// Efuse operations: writing an image under its mask (body before lock word,
// verified step by step), reading, the MAC address, and the AES flash key.
// Efuse contents are never printed: they may hold keys.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "family/zvrk_family.hpp"
#include "loader/zvrk_eflash_loader.hpp"
#include "util/zvrk_files.hpp"

namespace zvrk {

namespace {

constexpr std::size_t kBlock = 128;
constexpr std::size_t kBody = 124;      // a block's bytes before its lock word
constexpr std::size_t kLockRead = 112;  // the lock word is written and read as the block's last 16 bytes
constexpr std::size_t kLockPad = 12;

bool ok(const std::string& status) { return status.starts_with("OK"); }

void wipe(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Wipes an efuse image held in memory when it goes out of scope.
struct WipeOnExit {
    Bytes& a;
    Bytes& b;
    ~WipeOnExit() {
        wipe(a);
        wipe(b);
    }
};

// Block body step: (offset, data bytes 0-123 + 4 zero bytes) and its mask.
// Sized once and filled in place, as lock_of below.
Bytes body_of(const Bytes& image, std::size_t block) {
    Bytes out(kBlock, 0);
    const auto body = ByteView(image).subspan(block * kBlock, kBody);
    std::copy(body.begin(), body.end(), out.begin());
    return out;
}

// Lock word step: 12 zero bytes + the block's bytes 124-127.
// Sized once and filled in place: growing a 12-byte vector by insert made g++ -O3
// warn about a copy past its end (a false -Warray-bounds).
Bytes lock_of(const Bytes& image, std::size_t block) {
    constexpr std::size_t kLockWord = kBlock - kBody;
    Bytes out(kLockPad + kLockWord, 0);
    const auto word = ByteView(image).subspan(block * kBlock + kBody, kLockWord);
    std::copy(word.begin(), word.end(), out.begin() + static_cast<std::ptrdiff_t>(kLockPad));
    return out;
}

}  // namespace

bool ZVRK_Eflash_Loader::efuse_compare(ByteView read_data, ByteView maskdata, ByteView write_data) {
    if (maskdata.size() != write_data.size())
        throw Error("efuse mask and data differ in length (" + std::to_string(maskdata.size()) + " and " +
                    std::to_string(write_data.size()) + " bytes)");
    // A short or long read-back cannot prove the image is in place.
    if (read_data.size() != write_data.size()) return false;
    for (std::size_t i = 0; i < read_data.size(); ++i)
        if ((read_data[i] & maskdata[i]) != write_data[i]) return false;
    return true;
}

bool ZVRK_Eflash_Loader::efuse_send_write(ByteView payload, bool security_write) {
    const std::string section = security_write ? "efuse_security_write" : "efuse_write";
    const std::uint8_t id = _com_cmds.at(section).id;
    CmdReply reply;
    if (security_write) {
        Bytes wire = secure_write_payload(payload);
        reply = com_process_one_cmd(section, id, wire);
    } else {
        reply = com_process_one_cmd(section, id, payload);
    }
    return ok(reply.first);
}

bool ZVRK_Eflash_Loader::efuse_write_image(const Bytes& data, const Bytes& mask, int verify, bool security_write) {
    // A short or mismatched image would burn a partial record into one-time
    // programmable bits: refuse it before the first write.
    if ((data.size() != kBlock && data.size() != 2 * kBlock) || mask.size() != data.size())
        throw Error("efuse data and mask must hold 128 or 256 bytes each, of equal length (got " +
                    std::to_string(data.size()) + " and " + std::to_string(mask.size()) + ")");

    if (security_write && !get_ecdh_shared_key()) return false;

    const std::size_t blocks = data.size() / kBlock;
    for (std::size_t block = 0; block < blocks; ++block) {
        printf("Load efuse ", block);
        const auto base = static_cast<std::uint32_t>(block * kBlock);

        // Body first; its lock word only once the body is in place (and verified).
        Bytes body_expected = body_of(data, block);
        Bytes body_mask = body_of(mask, block);
        Bytes lock_expected = lock_of(data, block);
        Bytes lock_mask = lock_of(mask, block);
        WipeOnExit wipe_body{body_expected, lock_expected};

        const std::array<std::tuple<std::uint32_t, const Bytes*, const Bytes*>, 2> steps = {{
            {base, &body_expected, &body_mask},
            {base + static_cast<std::uint32_t>(kLockRead), &lock_expected, &lock_mask},
        }};
        for (const auto& [offset, expected, step_mask] : steps) {
            Bytes payload;
            append_u32_le(payload, offset);
            payload.insert(payload.end(), expected->begin(), expected->end());
            const bool written = efuse_send_write(payload, security_write);
            wipe(payload);
            if (!written) {
                printf("Write Fail");
                error_code_print("0021");
                return false;
            }
            if (verify >= 1) {
                auto [read_ok, read_back] = efuse_read_main_process(
                    offset, static_cast<std::uint32_t>(expected->size()), 0, std::nullopt, security_write);
                const bool same = read_ok && read_back && efuse_compare(*read_back, *step_mask, *expected);
                if (read_back) wipe(*read_back);
                if (!same) {
                    printf("Verify fail");
                    error_code_print("0022");
                    return false;
                }
                printf("Verify success");
            }
        }
    }
    printf("Finished");
    return true;
}

bool ZVRK_Eflash_Loader::efuse_load_main_process(const std::optional<std::string>& file,
                                                 const std::optional<std::string>& maskfile, int verify,
                                                 bool security_write) {
    Bytes data;
    Bytes mask;
    WipeOnExit wipe_image{data, mask};
    LoaderRunReport::Efuse report;
    if (file) {
        if (!maskfile) throw Error("efuse data file " + *file + " given without its mask file");
        printf("Load file: ", *file);
        data = read_file_bytes(*file);
        mask = read_file_bytes(*maskfile);
        report = {*file, sha256(data), sha256(mask)};
    } else {
        if (!aes_key_image_) throw Error("no efuse image to write: neither files nor a key record were given");
        data = aes_key_image_->first;
        mask = aes_key_image_->second;
    }
    run_report_.efuse = report;
    const bool done = efuse_write_image(data, mask, verify, security_write);
    // Without read-back an acknowledged write proves nothing about the bits:
    // efuse bits set before can leave another value than the image's.
    run_report_.efuse->written = done;
    run_report_.efuse->verified = done && verify >= 1;
    return done;
}

std::pair<bool, std::optional<Bytes>> ZVRK_Eflash_Loader::efuse_read_main_process(
    std::uint32_t start_addr, std::uint32_t data_len, int shakehand, const std::optional<std::string>& file,
    bool security_read) {
    if (shakehand != 0) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return {false, std::nullopt};
    }
    const std::string section = security_read ? "efuse_security_read" : "efuse_read";
    Bytes payload;
    append_u32_le(payload, start_addr);
    append_u32_le(payload, data_len);
    auto [status, data] = com_process_one_cmd(section, _com_cmds.at(section).id, payload);
    printf("Read efuse ");
    if (!ok(status) || !data) {
        error_code_print("0020");
        return {false, std::nullopt};
    }
    if (security_read) {
        Bytes plain = ecdh_decrypt_data(*data);
        wipe(*data);
        // The chip fills the last AES block with zeros past what was asked.
        if (plain.size() > data_len) plain.resize(data_len);
        data = std::move(plain);
    }
    printf("Finished");
    if (file) write_private_file_bytes(*file, *data);  // efuse bytes may be key bytes
    return {true, std::move(data)};
}

std::pair<bool, std::optional<Bytes>> ZVRK_Eflash_Loader::efuse_read_mac_addr_process(int shakehand,
                                                                                      const ProgressCallback&) {
    if (shakehand != 0) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return {false, std::nullopt};
    }
    const auto [status, data] = com_process_one_cmd("efuse_read_mac", _com_cmds.at("efuse_read_mac").id, {});
    printf("Read mac addr ");
    if (!ok(status) || !data) {
        error_code_print("0007");
        return {false, std::nullopt};
    }
    const ByteView reply(*data);
    const std::uint32_t computed = crc32(reply.first(std::min<std::size_t>(6, reply.size())));
    const bool complete = reply.size() >= 10;
    if (!complete || read_u32_le(reply, 6) != computed) {
        // Both as 32-bit numbers, so the two can be compared at a glance; a reply
        // cut short shows the bytes that did come.
        const std::string received = complete ? fmt::format("{:08x}", read_u32_le(reply, 6))
                                              : bytes_to_hex(reply.subspan(std::min<std::size_t>(6, reply.size())));
        printf("mac addr crc: ", fmt::format("{:08x}", computed), ", received: ", received);
        error_code_print("0008");
        return {false, std::nullopt};
    }
    Bytes mac(reply.begin(), reply.begin() + 6);
    run_report_.mac = mac;
    return {true, std::move(mac)};
}

bool ZVRK_Eflash_Loader::efuse_load_specified(const std::string& file, const std::string& maskfile, int verify,
                                              int shakehand, bool security_write) {
    printf("========= efuse load =========");
    if (shakehand != 0) {
        printf("Efuse load shake hand");
        if (!img_load_shake_hand()) return false;
    }
    return efuse_load_main_process(file, maskfile, verify, security_write);
}

bool ZVRK_Eflash_Loader::efuse_load_aes_key(const std::string& key_type, const std::vector<std::string>& value,
                                            int verify, int shakehand, bool security_write) {
    printf("========= efuse key load =========");
    // A key of another length would burn a key with no AES mode, read-locked for
    // ever: refuse it before anything is written. The key itself is never quoted.
    if (key_type == "flash_aes_key") {
        const std::size_t digits = value.empty() ? 0 : value.front().size();
        if (digits != 32 && digits != 48 && digits != 64)
            throw Error("AES flash key must be 32, 48 or 64 hex digits (AES-128/192/256), got " +
                        std::to_string(digits));
    }
    aes_key_image_ = family_package(_chip_type).efuse_data_create(key_type, value);
    struct Forget {
        std::optional<std::pair<Bytes, Bytes>>& image;
        ~Forget() {
            if (image) {
                wipe(image->first);
                wipe(image->second);
            }
            image.reset();
        }
    } forget{aes_key_image_};

    if (shakehand != 0) {
        printf("Efuse load shake hand");
        if (!img_load_shake_hand()) return false;
    }
    return efuse_load_main_process(std::nullopt, std::nullopt, verify, security_write);
}

}  // namespace zvrk
