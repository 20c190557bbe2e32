// The secure efuse channel: an ECDH-agreed AES-256 key, and every secure efuse
// payload encrypted on its own with AES-CBC under a zero IV, without padding.
// The key never leaves this object: not in a message, not in an error text.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "loader/zvrk_ecdh.hpp"
#include "loader/zvrk_eflash_loader.hpp"

namespace zvrk {

namespace {

constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kKeyBytes = 32;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The AES key from the shared-key text; messages never quote the key.
std::array<unsigned char, kKeyBytes> aes_key_of(const std::string& hex) {
    std::array<unsigned char, kKeyBytes> key{};
    if (hex.size() != 2 * kKeyBytes) throw Error("secure efuse channel: no shared key agreed with the board");
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(key.data(), key.size());
            throw Error("secure efuse channel: the shared key is not hex text");
        }
        key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return key;
}

Bytes aes256_cbc_zero_iv(const std::string& key_hex, ByteView data, bool encrypt) {
    if (data.size() % kAesBlock != 0)
        throw Error("secure efuse channel: " + std::to_string(data.size()) +
                    " bytes are not a whole number of AES blocks");
    auto key = aes_key_of(key_hex);
    const unsigned char iv[kAesBlock] = {};
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(data.size());
    int len1 = 0;
    int len2 = 0;
    const bool good = ctx &&
                      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
                      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                      EVP_CipherUpdate(ctx.get(), out.data(), &len1, data.data(), static_cast<int>(data.size())) == 1 &&
                      EVP_CipherFinal_ex(ctx.get(), out.data() + len1, &len2) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!good || static_cast<std::size_t>(len1 + len2) != data.size()) {
        OPENSSL_cleanse(out.data(), out.size());
        throw Error("secure efuse channel: AES-CBC failed");
    }
    return out;
}

}  // namespace

Bytes ZVRK_Eflash_Loader::ecdh_encrypt_data(ByteView data) const {
    return aes256_cbc_zero_iv(_ecdh_shared_key, data, true);
}

Bytes ZVRK_Eflash_Loader::ecdh_decrypt_data(ByteView data) const {
    return aes256_cbc_zero_iv(_ecdh_shared_key, data, false);
}

Bytes ZVRK_Eflash_Loader::secure_write_payload(ByteView plain) const {
    // Zero bytes after the data change no efuse bit; the eflash loader ignores
    // them past the end of the efuse.
    Bytes padded(plain.begin(), plain.end());
    padded.resize((padded.size() + kAesBlock - 1) / kAesBlock * kAesBlock, 0);
    Bytes wire = ecdh_encrypt_data(padded);
    OPENSSL_cleanse(padded.data(), padded.size());
    return wire;
}

bool ZVRK_Eflash_Loader::get_ecdh_shared_key() {
    // A key agreed with an earlier board must never serve this one.
    OPENSSL_cleanse(_ecdh_shared_key.data(), _ecdh_shared_key.size());
    _ecdh_shared_key.clear();

    ZVECDH ecdh;
    const Bytes host_pk = hexstr_to_bytearray(ecdh.create_public_key());
    const auto [pk_status, chip_pk] = com_process_one_cmd("ecdh_get_pk", _com_cmds.at("ecdh_get_pk").id, host_pk);
    if (!pk_status.starts_with("OK") || !chip_pk || chip_pk->size() != host_pk.size()) {
        printf("ecdh get public key fail");
        return false;
    }
    std::string shared;
    try {
        shared = ecdh.create_shared_key(bytes_to_hex(*chip_pk));
    } catch (const Error& e) {
        printf("ecdh shared key fail: ", e.what());
        return false;
    }

    // The challenge proves that the chip derived the same key: it returns our
    // random block encrypted under it. A peer that cannot is not trusted.
    Bytes challenge(kAesBlock);
    do {
        if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1)
            throw Error("secure efuse channel: no random bytes for the challenge");
    } while (std::all_of(challenge.begin(), challenge.end(), [](std::uint8_t b) { return b == 0; }));
    const auto [ch_status, answer] =
        com_process_one_cmd("ecdh_chanllenge", _com_cmds.at("ecdh_chanllenge").id, challenge);
    bool confirmed = false;
    if (ch_status.starts_with("OK") && answer && answer->size() == kAesBlock) {
        const Bytes expected = aes256_cbc_zero_iv(shared, challenge, true);
        confirmed = CRYPTO_memcmp(expected.data(), answer->data(), kAesBlock) == 0;
    }
    if (!confirmed) {
        OPENSSL_cleanse(shared.data(), shared.size());
        printf("ecdh challenge fail");
        return false;
    }
    _ecdh_shared_key = std::move(shared);
    printf("ecdh shared key ready");
    return true;
}

}  // namespace zvrk
