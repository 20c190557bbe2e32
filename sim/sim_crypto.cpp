/*
 * Wraps the OpenSSL EVP interfaces the simulator uses: SHA-256, unpadded AES-CBC, random bytes,
 * and P-256 keys for import, export, signing, ECDH and ECDSA verification. Raw forms have fixed
 * sizes: public keys are 64 bytes of X then Y, and signatures are 64 bytes of r then s. These are
 * converted to and from the encodings OpenSSL takes. OpenSSL objects live in Owned pointers, so
 * each early return or throw frees them. Failures throw Error, except that ecdsa_verify_digest
 * reports bad input as a SignatureCheck.
 */
#include "sim_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

EVP_PKEY* pk(void* p) { return static_cast<EVP_PKEY*>(p); }

// One overloaded deleter serves every Owned type, picking the matching OpenSSL free function by
// argument type.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(BIGNUM* b) const { BN_free(b); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

const EVP_CIPHER* cbc_for(std::size_t key_len) {
    switch (key_len) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default: throw Error("AES key must be 16, 24 or 32 bytes, got " + std::to_string(key_len));
    }
}

// Padding is off, so the output is exactly as long as the input and the input must be whole
// blocks: 48 bytes in gives 48 out. The buffer has one spare block for the update and final calls
// and is trimmed to what they wrote.
Bytes aes_cbc(bool encrypt, ByteView key, ByteView iv, ByteView data) {
    if (iv.size() != 16) throw Error("AES IV must be 16 bytes");
    if (data.size() % 16 != 0) throw Error("AES-CBC without padding needs whole 16-byte blocks");
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cbc_for(key.size()), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        throw Error("AES-CBC set-up failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + 16);
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        throw Error("AES-CBC failed");
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

}  // namespace

Bytes sha256(ByteView data) {
    Bytes out(32);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) throw Error("SHA-256 failed");
    return out;
}

Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView data) { return aes_cbc(true, key, iv, data); }
Bytes aes_cbc_decrypt(ByteView key, ByteView iv, ByteView data) { return aes_cbc(false, key, iv, data); }

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    // A zero-length request returns an empty buffer without calling RAND_bytes.
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw Error("no random bytes");
    return out;
}

EcKey::EcKey() = default;
EcKey::~EcKey() { EVP_PKEY_free(pk(pkey_)); }
// Moves hand over the key and leave the source empty, so only one EcKey frees it.
EcKey::EcKey(EcKey&& o) noexcept : pkey_(o.pkey_) { o.pkey_ = nullptr; }
EcKey& EcKey::operator=(EcKey&& o) noexcept {
    if (this != &o) {
        EVP_PKEY_free(pk(pkey_));
        pkey_ = o.pkey_;
        o.pkey_ = nullptr;
    }
    return *this;
}

EcKey EcKey::generate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw Error("P-256 key generation failed");
    return EcKey(key);
}

// Rebuilds a public key from 64 raw bytes by prefixing the 0x04 uncompressed-point tag, which
// gives the 65-byte point OpenSSL takes. Wrong sizes, failed imports and points off the curve
// return nullopt. A failure to allocate the parameter builder throws.
std::optional<EcKey> EcKey::from_raw_public(ByteView raw) {
    if (raw.size() != 64) return std::nullopt;
    Bytes point{0x04};
    point.insert(point.end(), raw.begin(), raw.end());
    Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) throw Error("out of memory");
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return std::nullopt;
    // fromdata does not reject points off the curve by itself.
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The imported key is not yet owned by an EcKey, so it is freed here by hand.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return EcKey(key);
}

EcKey EcKey::from_pem_private(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) throw Error("not a PEM private key");
    return EcKey(key);
}

// Exports the 65-byte uncompressed point and strips its 0x04 tag, the inverse of from_raw_public.
// Any other encoding throws.
Bytes EcKey::raw_public() const {
    if (empty()) throw Error("no key");
    Bytes point(65);
    std::size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(pk(pkey_), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) != 1 ||
        n != 65 || point[0] != 0x04)
        throw Error("cannot export the public key");
    return Bytes(point.begin() + 1, point.end());
}

// Signs the digest as given, without hashing it again. The first sign call only asks for the DER
// size. The DER signature is then split into r and s, each left-padded to 32 big-endian bytes,
// giving 64 raw bytes.
Bytes EcKey::sign_digest(ByteView digest) const {
    if (empty()) throw Error("no key");
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pk(pkey_), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
        throw Error("ECDSA signing failed");
    Bytes der(len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1)
        throw Error("ECDSA signing failed");
    const unsigned char* p = der.data();
    Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig) throw Error("ECDSA signature not parsable");
    Bytes out(64);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
        throw Error("ECDSA signature too long");
    return out;
}

// ECDH with the peer's public key. The first derive call only reports the secret size, and the
// secret must come out at 32 bytes.
Bytes EcKey::derive(const EcKey& peer) const {
    if (empty() || peer.empty()) throw Error("no key");
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pk(pkey_), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk(peer.pkey_)) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        throw Error("ECDH failed");
    Bytes secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != 32) throw Error("ECDH failed");
    return secret;
}

// The key is written unencrypted. The memory BIO owns the text, so it is copied into the string
// before the BIO is freed.
std::string EcKey::private_pem() const {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (empty() || !bio || PEM_write_bio_PrivateKey(bio.get(), pk(pkey_), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw Error("cannot write the private key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string EcKey::public_pem() const {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (empty() || !bio || PEM_write_bio_PUBKEY(bio.get(), pk(pkey_)) != 1) throw Error("cannot write the public key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Checks a raw r-then-s signature over a 32-byte digest. Malformed input gives Unparsable: wrong
// sizes, a key off the curve, r or s out of range. A well-formed signature that fails gives
// Invalid. Only allocation or set-up failures throw.
SignatureCheck ecdsa_verify_digest(ByteView raw_public, ByteView digest, ByteView signature) {
    if (signature.size() != 64 || digest.size() != 32) return SignatureCheck::Unparsable;
    auto key = EcKey::from_raw_public(raw_public);
    if (!key) return SignatureCheck::Unparsable;
    Owned<BIGNUM> r(BN_bin2bn(signature.data(), 32, nullptr));
    Owned<BIGNUM> s(BN_bin2bn(signature.data() + 32, 32, nullptr));
    Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
    if (!r || !s || !sig) throw Error("out of memory");
    // r and s must lie in 1 .. n-1 of the curve order n.
    BIGNUM* order_raw = nullptr;
    if (BN_hex2bn(&order_raw, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551") == 0)
        throw Error("out of memory");
    Owned<BIGNUM> order(order_raw);
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), order.get()) >= 0 ||
        BN_cmp(s.get(), order.get()) >= 0)
        return SignatureCheck::Unparsable;
    // ECDSA_SIG_set0 takes r and s on success, so the Owned pointers release them. On failure they
    // stay owned and are freed.
    if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return SignatureCheck::Unparsable;
    r.release();
    s.release();
    unsigned char* der = nullptr;
    // i2d allocates the DER buffer, which is copied out and freed with OPENSSL_free straight away.
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0) return SignatureCheck::Unparsable;
    Bytes der_bytes(der, der + der_len);
    OPENSSL_free(der);
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pk(key->pkey_), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) throw Error("ECDSA verification set-up failed");
    const int ok = EVP_PKEY_verify(ctx.get(), der_bytes.data(), der_bytes.size(), digest.data(), digest.size());
    return ok == 1 ? SignatureCheck::Valid : SignatureCheck::Invalid;
}

}  // namespace zvrk::sim
