#pragma once
// ECDH key agreement for the secure efuse channel. Public keys travel as hex
// text of their raw form: X then Y, each big-endian and as long as the curve's
// field (128 hex digits on NIST P-256), without the leading 04 byte. The shared
// secret is the X coordinate of the ECDH product as hex text; it is kept here
// and never printed.
#include <optional>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace zvrk {

class ZVECDH {
public:
    // `curve` is an OpenSSL group name; NIST P-256 by default.
    explicit ZVECDH(std::string curve = "prime256v1");
    ~ZVECDH();
    ZVECDH(const ZVECDH&) = delete;
    ZVECDH& operator=(const ZVECDH&) = delete;

    // Makes a new random private key; prints "local public key:" and the key
    // text (a public key is not a secret) and returns that text.
    std::string create_public_key();
    // Derives the shared secret with the peer's raw public key (hex text). The
    // peer's point is checked to lie on the curve first: an unchecked point
    // could leak the private key. Error for a malformed or off-curve key, or
    // before create_public_key.
    std::string create_shared_key(const std::string& peer_pk);

    std::optional<std::string> local_public_key;
    std::string sharedsecret;  // hex text; wiped on destruction

private:
    std::string curve_;
    std::size_t coordinate_size_ = 0;
    EVP_PKEY* key_ = nullptr;
};

}  // namespace zvrk
