#pragma once
// The cryptography a chip and an image builder need: SHA-256, AES-CBC
// without padding, ECDSA and ECDH over NIST P-256 (OpenSSL underneath).
#include <memory>
#include <optional>
#include <string>

#include "util/zvrk_utils.hpp"

namespace zvrk::sim {

Bytes sha256(ByteView data);
// AES-128/192/256-CBC by key length, no padding: data must be whole blocks.
Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView data);
Bytes aes_cbc_decrypt(ByteView key, ByteView iv, ByteView data);
Bytes random_bytes(std::size_t n);

enum class SignatureCheck { Valid, Unparsable, Invalid };
// Verifies r then s (32 bytes each) over a 32-byte digest with a raw 64-byte public key.
SignatureCheck ecdsa_verify_digest(ByteView raw_public, ByteView digest, ByteView signature);

// A P-256 key: a key pair, or only a public key.
class EcKey {
public:
    EcKey();  // empty
    ~EcKey();
    EcKey(EcKey&&) noexcept;
    EcKey& operator=(EcKey&&) noexcept;
    EcKey(const EcKey&) = delete;
    EcKey& operator=(const EcKey&) = delete;

    static EcKey generate();
    // From 64 raw bytes X then Y, big-endian; none when not a curve point.
    static std::optional<EcKey> from_raw_public(ByteView raw);
    static EcKey from_pem_private(const std::string& pem);

    bool empty() const { return pkey_ == nullptr; }
    Bytes raw_public() const;  // 64 bytes
    // Signature of a 32-byte digest as r then s, 32 bytes each, big-endian.
    Bytes sign_digest(ByteView digest) const;
    // ECDH shared secret: the X coordinate, 32 bytes big-endian.
    Bytes derive(const EcKey& peer) const;
    std::string private_pem() const;
    std::string public_pem() const;

private:
    friend SignatureCheck ecdsa_verify_digest(ByteView raw_public, ByteView digest, ByteView signature);
    explicit EcKey(void* pkey) : pkey_(pkey) {}
    void* pkey_ = nullptr;  // EVP_PKEY
};

}  // namespace zvrk::sim
