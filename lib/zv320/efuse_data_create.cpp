#include <openssl/crypto.h>

#include <algorithm>

#include "zv320/zv320_package.hpp"

namespace zvrk::zv320 {

namespace {

constexpr std::size_t kRecordLength = 128;
constexpr std::size_t kKeyOffset = 60;  // key slots 2 and 3
constexpr std::size_t kKeyRoom = 32;
constexpr std::size_t kLockOffset = 124;
// wr_lock_key_slot_2, wr_lock_key_slot_3, rd_lock_key_slot_2, rd_lock_key_slot_3
constexpr std::uint32_t kKeyLocks = (1u << 21) | (1u << 22) | (1u << 28) | (1u << 29);

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the key into `out`. Messages never quote the key: it is a secret.
void decode_key(const std::string& hex, std::uint8_t* out) {
    if (hex.size() % 2 != 0) throw Error("AES flash key has an odd number of hex digits");
    if (hex.size() / 2 > kKeyRoom) throw Error("AES flash key is longer than 32 bytes");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) throw Error("AES flash key is not hex text");
        out[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
}

}  // namespace

EfuseImage efuse_data_create(const std::string& name, const std::vector<std::string>& value) {
    Bytes data(kRecordLength, 0);
    Bytes mask(kRecordLength, 0);
    if (name != "flash_aes_key") return {data, mask};
    if (value.empty()) throw Error("efuse_data_create: no AES flash key given");

    const std::string& key = value.front();
    std::uint8_t aes_mode = 0;  // ef_sf_aes_mode: 1 AES-128, 2 AES-192, 3 AES-256
    if (key.size() == 32)
        aes_mode = 1;
    else if (key.size() == 48)
        aes_mode = 2;
    else if (key.size() == 64)
        aes_mode = 3;

    try {
        decode_key(key, data.data() + kKeyOffset);
    } catch (...) {
        OPENSSL_cleanse(data.data(), data.size());
        throw;
    }
    data[0] = static_cast<std::uint8_t>(aes_mode | 0x80);  // ef_cpu_enc_en is bit 7
    mask[0] = 0xFF;
    std::fill(mask.begin() + kKeyOffset, mask.begin() + kKeyOffset + kKeyRoom, std::uint8_t{0xFF});
    put_u32_le(data, kLockOffset, kKeyLocks);
    put_u32_le(mask, kLockOffset, kKeyLocks);
    return {std::move(data), std::move(mask)};
}

}  // namespace zvrk::zv320
