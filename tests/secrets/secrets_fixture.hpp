#pragma once
// What the secrets tests share: canaries made from their names, P-256 key
// pairs written as PEM files, the environment of the programs they start, and
// the ECDH secrets of the secure channel's agreements found in a run's output.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_scan.hpp"
#include "sim_crypto.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::secrets {

// A canary of `n` bytes made from its name: distinct for every name, the same
// in every run.
inline Canary canary(const std::string& name, std::size_t n) {
    Bytes b;
    for (int round = 0; b.size() < n; ++round) {
        const Bytes d = sim::sha256(as_bytes("secrets canary " + std::to_string(round) + " " + name));
        b.insert(b.end(), d.begin(), d.end());
    }
    b.resize(n);
    return {name, b};
}

// A fresh P-256 key pair: the private key in PEM (the form `openssl ecparam
// -genkey` writes), the public key in PEM, and the private scalar as the canary.
struct PemKey {
    std::string private_pem;
    std::string public_pem;
    Canary scalar;
};

inline PemKey pem_key(const std::string& name) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (raw == nullptr) throw std::runtime_error("key generation failed");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    const auto pem = [&](bool priv) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        const int ok =
            priv ? PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PUBKEY(bio.get(), key.get());
        if (ok != 1) throw std::runtime_error("cannot write the key");
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(n));
    };
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) throw std::runtime_error("no scalar");
    Bytes scalar(32);
    const int n = BN_bn2binpad(d, scalar.data(), 32);
    BN_clear_free(d);
    if (n != 32) throw std::runtime_error("scalar is not 32 bytes");
    return {pem(true), pem(false), {name, scalar}};
}

// Sets an environment variable for the programs a test starts, and puts the
// old value back at the end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The host public keys that the secure channel's agreements printed
// ("local public key:", blanks, then 128 hex digits), in every file under
// `root`. A plain search, not a regular expression: the files include flash
// dumps, and a regex over them took minutes in an unoptimised sanitizer build.
inline std::vector<std::string> host_public_keys(const fs::path& root) {
    static constexpr std::string_view kLabel = "local public key:";
    constexpr std::size_t kDigits = 128;
    std::set<std::string> keys;
    for (const fs::path& rel : files_under(root)) {
        const std::string text = read_whole(root / rel);
        for (auto at = text.find(kLabel); at != std::string::npos; at = text.find(kLabel, at + 1)) {
            std::size_t i = at + kLabel.size();
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (text.size() - i < kDigits) continue;
            std::string k = text.substr(i, kDigits);
            if (!std::all_of(k.begin(), k.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
                continue;
            std::transform(k.begin(), k.end(), k.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
            keys.insert(k);
        }
    }
    return {keys.begin(), keys.end()};
}

// The shared secret of an agreement between the chip's fixed key and a host key.
inline Bytes ecdh_secret(const std::string& chip_private_pem, const std::string& host_public_hex) {
    const auto host = sim::EcKey::from_raw_public(hexstr_to_bytearray(host_public_hex));
    if (!host) throw std::runtime_error("a printed host key is not a P-256 point");
    return sim::EcKey::from_pem_private(chip_private_pem).derive(*host);
}

// One canary per agreement found under `root`.
inline std::vector<Canary> ecdh_canaries(const fs::path& root, const std::string& chip_private_pem) {
    std::vector<Canary> out;
    for (const auto& k : host_public_keys(root))
        out.push_back({"ECDH secret " + std::to_string(out.size() + 1), ecdh_secret(chip_private_pem, k)});
    return out;
}

// Files under `root` whose relative path matches `pattern`, as allowed places of `canary`.
inline std::vector<Allowed> allow_matching(const fs::path& root, const std::string& pattern,
                                           const std::string& canary) {
    const std::regex re(pattern);
    std::vector<Allowed> out;
    for (const fs::path& rel : files_under(root)) {
        if (std::regex_match(rel.generic_string(), re)) out.push_back({root / rel, canary});
    }
    return out;
}

}  // namespace zvrk::secrets
