/*
 * Performs ECDH key agreement through OpenSSL's EVP interface. The constructor sizes the curve's
 * coordinate. create_public_key makes and holds a private key and exports its raw public point as
 * hex. create_shared_key rebuilds the peer's point from hex, checks it, and derives the shared
 * secret. create_public_key must run before create_shared_key, and each call replaces the held
 * key. Failures throw zvrk::Error carrying the oldest queued OpenSSL error, if there is one.
 */
#include "loader/zvrk_ecdh.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Takes the oldest queued OpenSSL error for the message and clears the rest of the thread's queue,
// so none of it is reported with a later failure.
[[noreturn]] void openssl_fail(const std::string& what) {
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    std::string text = what;
    if (err != 0) {
        char buf[256];
        ERR_error_string_n(err, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    throw Error(text);
}

// Field size in bytes of a named curve, from a throw-away key of that curve.
std::size_t curve_coordinate_size(const std::string& curve) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()));
    if (!key) openssl_fail("ECDH: unsupported curve \"" + curve + "\"");
    const int bits = EVP_PKEY_get_bits(key.get());
    if (bits <= 0) openssl_fail("ECDH: cannot size curve \"" + curve + "\"");
    // Rounds bits up to bytes: P-256 gives (256 + 7) / 8 = 32, so a raw public key is 64 bytes or
    // 128 hex digits; a 521-bit curve gives 66.
    return static_cast<std::size_t>((bits + 7) / 8);
}

}  // namespace

// curve_ is declared before coordinate_size_, so it is already set when the size is computed; an
// unsupported curve throws here.
ZVECDH::ZVECDH(std::string curve) : curve_(std::move(curve)), coordinate_size_(curve_coordinate_size(curve_)) {}

ZVECDH::~ZVECDH() {
    EVP_PKEY_free(key_);
    if (!sharedsecret.empty()) OPENSSL_cleanse(sharedsecret.data(), sharedsecret.size());
}

std::string ZVECDH::create_public_key() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_.c_str()));
    if (!key) openssl_fail("ECDH: key generation failed");

    // The uncompressed encoding is 04 || X || Y; the raw form drops the 04.
    std::vector<unsigned char> point(1 + 2 * coordinate_size_);
    std::size_t len = 0;
    // The call must fill exactly 1 + 2 times the size in bytes, starting with 04, which is the
    // uncompressed form (65 bytes on P-256); anything else is refused.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1 ||
        len != point.size() || point[0] != 0x04)
        openssl_fail("ECDH: cannot export the public key");

    // The held key is replaced only after the export succeeded, so a failure keeps the earlier
    // key.
    EVP_PKEY_free(key_);
    key_ = key.release();
    const std::string text = bytes_to_hex(ByteView(point).subspan(1));
    local_public_key = text;
    printf("local public key:", text);
    return text;
}

std::string ZVECDH::create_shared_key(const std::string& peer_pk) {
    if (key_ == nullptr) throw Error("ECDH: no local key; call create_public_key first");
    if (peer_pk.size() != 4 * coordinate_size_)
        throw Error("ECDH: peer public key must be " + std::to_string(4 * coordinate_size_) + " hex digits, got " +
                    std::to_string(peer_pk.size()));
    Bytes point{0x04};
    const Bytes raw = hexstr_to_bytearray(peer_pk);
    // The decoded bytes must be half the digit count, for example 64 from 128 digits; any other
    // text is refused.
    if (raw.size() != 2 * coordinate_size_) throw Error("ECDH: peer public key is not plain hex text");
    point.insert(point.end(), raw.begin(), raw.end());

    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        openssl_fail("ECDH: cannot build the peer key");
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) openssl_fail("ECDH: cannot build the peer key");

    CtxPtr from_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* peer_raw = nullptr;
    if (!from_ctx || EVP_PKEY_fromdata_init(from_ctx.get()) != 1 ||
        EVP_PKEY_fromdata(from_ctx.get(), &peer_raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        openssl_fail("ECDH: peer public key is not a point of the curve");
    PkeyPtr peer(peer_raw);

    CtxPtr check_ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    // Rejects a peer point that does not lie on the curve before it reaches the derivation.
    if (!check_ctx || EVP_PKEY_public_check(check_ctx.get()) != 1)
        openssl_fail("ECDH: peer public key is not a valid point of the curve");

    CtxPtr derive_ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    std::size_t secret_len = 0;
    // A first derive with a null buffer only reports the secret length; the second call fills the
    // buffer and may shorten that length.
    if (!derive_ctx || EVP_PKEY_derive_init(derive_ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derive_ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(derive_ctx.get(), nullptr, &secret_len) != 1)
        openssl_fail("ECDH: key derivation failed");
    Bytes secret(secret_len);
    if (EVP_PKEY_derive(derive_ctx.get(), secret.data(), &secret_len) != 1) {
        OPENSSL_cleanse(secret.data(), secret.size());
        openssl_fail("ECDH: key derivation failed");
    }
    secret.resize(secret_len);

    // The previous secret text is wiped before it is replaced, and the raw secret bytes are wiped
    // once they are encoded.
    if (!sharedsecret.empty()) OPENSSL_cleanse(sharedsecret.data(), sharedsecret.size());
    sharedsecret = bytes_to_hex(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return sharedsecret;
}

}  // namespace zvrk
