/*
 * Builds the zv320 efuse data and mask that program an AES flash key: the decoded key in slots
 * 2-3, an AES mode chosen by key length, the CPU encryption enable bit and the key slot locks.
 */
#include <openssl/crypto.h>

#include "zv320/zv320_package.hpp"

namespace zvrk::zv320 {

namespace {

// This is two 16-byte slots, so a 32-byte key ends exactly at the end of slot 3.
constexpr std::size_t kKeyRoom = 32;  // key slots 2 and 3

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the key into `out`. Messages never quote the key: it is a secret.
void decode_key(const std::string& hex, std::uint8_t* out) {
    // Checking for even length first keeps hex[i + 1] inside the string during the loop.
    if (hex.size() % 2 != 0) throw Error("AES flash key has an odd number of hex digits");
    // More than 64 digits would not fit slots 2 and 3; refusing beats cutting it.
    if (hex.size() / 2 > kKeyRoom) throw Error("AES flash key is longer than 32 bytes (64 hex digits)");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) throw Error("AES flash key is not hex text");
        // For example, "3F" gives 3 * 16 + 15 = 63.
        out[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
}

}  // namespace

EfuseImage efuse_data_create(const std::string& name, const std::vector<std::string>& value) {
    const FieldTable& t = efuse_cfg_keys();
    Bytes data(t.record_length(), 0);
    Bytes mask(t.record_length(), 0);
    // Any other name gives all-zero data and mask.
    if (name != "flash_aes_key") return {data, mask};
    if (value.empty()) throw Error("efuse_data_create: no AES flash key given");

    const std::string& key = value.front();
    std::uint32_t aes_mode = 0;  // ef_sf_aes_mode: 1 AES-128, 2 AES-192, 3 AES-256
    // The mode follows the hex length: 32, 48 or 64 digits give 1, 2 or 3. Other even lengths up
    // to 64 are still decoded, but with mode 0.
    if (key.size() == 32)
        aes_mode = 1;
    else if (key.size() == 48)
        aes_mode = 2;
    else if (key.size() == 64)
        aes_mode = 3;

    const std::size_t key_at = t.at("ef_key_slot_2_w0").offset;
    try {
        decode_key(key, data.data() + key_at);
    } catch (...) {
        OPENSSL_cleanse(data.data(), data.size());
        throw;
    }
    pack_field(data, nullptr, t.at("ef_sf_aes_mode"), aes_mode);
    pack_field(data, nullptr, t.at("ef_cpu_enc_en"), 1);
    mask[t.at("ef_sf_aes_mode").offset] = 0xFF;
    for (std::size_t i = 0; i < kKeyRoom; ++i) mask[key_at + i] = 0xFF;
    for (const char* lock : {"wr_lock_key_slot_2", "wr_lock_key_slot_3", "rd_lock_key_slot_2", "rd_lock_key_slot_3"})
        pack_field(data, &mask, t.at(lock), 1);
    return {std::move(data), std::move(mask)};
}

}  // namespace zvrk::zv320
