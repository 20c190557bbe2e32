#pragma once
// Image builder tests: boot headers and efuse files made by hand, key pairs
// and the checks of ciphertexts, digests and signatures done by the openssl
// command, so nothing is checked against our own crypto.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "image/image_fixture.hpp"
#include "utils/child_process.hpp"

namespace zvrk::test {

struct KeyPair {
    std::string priv, pub;
};

// P-256 key pairs made by openssl once per test program.
inline const KeyPair& key_pair(const std::string& name) {
    static TempDir dir;
    static std::map<std::string, KeyPair> pairs;
    auto it = pairs.find(name);
    if (it != pairs.end()) return it->second;
    KeyPair k{dir.file(name + "_priv.pem"), dir.file(name + "_pub.pem")};
    const auto a = run_tool({"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", k.priv});
    const auto b = run_tool({"openssl", "ec", "-in", k.priv, "-pubout", "-out", k.pub});
    if (a.status != 0 || b.status != 0) throw std::runtime_error("openssl key generation failed");
    return pairs.emplace(name, k).first->second;
}

class OracleFiles {
public:
    std::string put(const std::string& name, ByteView data) {
        write_file_bytes(dir_.file(name), data);
        return dir_.file(name);
    }
    Bytes get(const std::string& name) const {
        const std::string s = dir_.read(name);
        return Bytes(s.begin(), s.end());
    }
    // openssl enc -<cipher> -nopad of data.
    Bytes enc(const std::string& cipher, ByteView key, ByteView iv, ByteView data) {
        const auto in = put("enc_in", data);
        const auto r = run_tool({"openssl", "enc", "-" + cipher, "-nopad", "-K", bytes_to_hex(key), "-iv",
                                 bytes_to_hex(iv), "-in", in, "-out", dir_.file("enc_out")});
        EXPECT_EQ(r.status, 0) << r.output;
        return get("enc_out");
    }
    Bytes sha256(ByteView data) {
        const auto in = put("dgst_in", data);
        const auto r = run_tool({"openssl", "dgst", "-sha256", "-binary", "-out", dir_.file("dgst_out"), in});
        EXPECT_EQ(r.status, 0) << r.output;
        return get("dgst_out");
    }
    // The raw X, Y of a PEM public key: the last 64 bytes of its DER form.
    Bytes raw_public(const std::string& pub_pem) {
        const auto r =
            run_tool({"openssl", "ec", "-pubin", "-in", pub_pem, "-outform", "DER", "-out", dir_.file("pub.der")});
        EXPECT_EQ(r.status, 0) << r.output;
        const Bytes der = get("pub.der");
        return Bytes(der.end() - 64, der.end());
    }
    // openssl's verdict on r||s over data with the public key.
    bool verify(const std::string& pub_pem, ByteView data, ByteView rs) {
        const auto in = put("verify_in", data);
        const auto sig = put("verify_sig", der_signature(rs));
        const auto r = run_tool({"openssl", "dgst", "-sha256", "-verify", pub_pem, "-signature", sig, in});
        return r.status == 0 && r.output.find("Verified OK") != std::string::npos;
    }

private:
    static Bytes der_integer(ByteView v) {
        std::size_t i = 0;
        while (i + 1 < v.size() && v[i] == 0) ++i;
        Bytes out{0x02};
        const bool pad = (v[i] & 0x80) != 0;
        out.push_back(static_cast<std::uint8_t>(v.size() - i + (pad ? 1 : 0)));
        if (pad) out.push_back(0);
        out.insert(out.end(), v.begin() + static_cast<long>(i), v.end());
        return out;
    }
    static Bytes der_signature(ByteView rs) {
        const Bytes r = der_integer(rs.first(32));
        const Bytes s = der_integer(rs.subspan(32, 32));
        Bytes out{0x30, static_cast<std::uint8_t>(r.size() + s.size())};
        out.insert(out.end(), r.begin(), r.end());
        out.insert(out.end(), s.begin(), s.end());
        return out;
    }
    TempDir dir_;
};

// A 176-byte boot header with the fields image creation reads.
inline Bytes boot_header(int sign, int encrypt_type, int key_sel, bool crc_ignore = false, bool hash_ignore = false) {
    Bytes h(176, 0);
    put_u32_le(h, 0, 0x4b52565a);
    std::uint32_t w = static_cast<std::uint32_t>(sign | (encrypt_type << 2) | (key_sel << 4));
    if (crc_ignore) w |= 1u << 16;
    if (hash_ignore) w |= 1u << 17;
    put_u32_le(h, 116, w);
    for (std::size_t i = 132; i < 176; ++i) h[i] = 0xA5;  // configured hash and CRC
    return h;
}

// The key text a boot header's encrypt type takes: its first 16, 32 or 24
// bytes (the builder refuses a key of another length); the whole text when
// the header does not encrypt.
inline std::string key_for(ByteView header, const std::string& hex) {
    static const std::size_t lengths[] = {0, 16, 32, 24};
    const std::size_t n = lengths[(header[116] >> 2) & 3];
    return n == 0 ? hex : hex.substr(0, 2 * n);
}

inline Bytes pattern(std::size_t n, int seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 31 + static_cast<std::size_t>(seed) * 7) ^ (i >> 8));
    return b;
}

inline Bytes zero_filled(Bytes b) {
    b.resize((b.size() + 15) / 16 * 16, 0);
    return b;
}

inline Bytes cat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

inline Bytes with_crc(ByteView body) {
    Bytes out(body.begin(), body.end());
    append_u32_le(out, crc32(body));
    return out;
}

// One key slot filled by an efuse update: 16 bytes of the public key hash
// ('h') or of the 32-byte key ('k'), starting at byte `at`.
struct Fill {
    int slot;
    char from;
    int at;
};

// Key slots 0 to slots-1 of efuse data `d` and mask `m` (slot N at byte
// 28 + 16N below 6, 156 + 16(N - 6) from 6 on): a filled slot holds its 16
// bytes and is masked; every other slot is zero in data and mask.
inline void expect_key_slots(const Bytes& d, const Bytes& m, int slots, const std::vector<Fill>& fills,
                             const Bytes& hash, const Bytes& k32) {
    for (int slot = 0; slot < slots; ++slot) {
        const auto at = static_cast<long>(slot < 6 ? 28 + 16 * slot : 156 + 16 * (slot - 6));
        const auto fill = std::find_if(fills.begin(), fills.end(), [&](const Fill& f) { return f.slot == slot; });
        if (fill == fills.end()) {
            EXPECT_EQ(Bytes(d.begin() + at, d.begin() + at + 16), Bytes(16, 0)) << "slot " << slot;
            EXPECT_EQ(Bytes(m.begin() + at, m.begin() + at + 16), Bytes(16, 0)) << "slot " << slot;
            continue;
        }
        const Bytes& value = fill->from == 'h' ? hash : k32;
        EXPECT_EQ(Bytes(d.begin() + at, d.begin() + at + 16),
                  Bytes(value.begin() + fill->at, value.begin() + fill->at + 16))
            << "slot " << slot;
        EXPECT_EQ(Bytes(m.begin() + at, m.begin() + at + 16), Bytes(16, 0xFF)) << "slot " << slot;
    }
}

}  // namespace zvrk::test
