// The scan itself: every form a program could write a key in is found, also
// inside longer text and split into PEM lines; a file allowed to hold a key
// is reported as allowed; a report names file, canary and form only.
#include <gtest/gtest.h>

#include "secrets/secrets_fixture.hpp"

namespace zvrk::secrets {
namespace {

std::string base64(ByteView b) {
    static const char* const a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        const unsigned v = (b[i] << 16) | ((i + 1 < b.size() ? b[i + 1] : 0) << 8) | (i + 2 < b.size() ? b[i + 2] : 0);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < b.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? a[v & 63] : '=';
    }
    return out;
}

// PEM body: base64 in lines of 64 characters.
std::string pem_lines(const std::string& b64, const std::string& newline) {
    std::string out = "-----BEGIN PRIVATE KEY-----" + newline;
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + newline;
    return out + "-----END PRIVATE KEY-----" + newline;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

Bytes around(std::size_t before, ByteView key, std::size_t after) {
    Bytes b;
    for (std::size_t i = 0; i < before; ++i) b.push_back(static_cast<std::uint8_t>(0x30 + i * 7));
    b.insert(b.end(), key.begin(), key.end());
    for (std::size_t i = 0; i < after; ++i) b.push_back(static_cast<std::uint8_t>(0x91 + i * 5));
    return b;
}

std::string hex_spaced(ByteView b, const std::string& prefix, const std::string& sep) {
    std::string out;
    for (const auto x : b) out += prefix + bytes_to_hex(Bytes{x}) + sep;
    return out;
}

TEST(SecretScan, FindsEveryFormAndNamesIt) {
    const Canary key = canary("test key", 16);
    const std::string hex = bytes_to_hex(key.bytes);
    const Bytes der = around(36, key.bytes, 40);  // a key inside a DER structure
    const auto words = detail::word_hex(key.bytes);
    const struct {
        const char* what;
        std::string text;
        const char* form;
    } cases[] = {
        {"raw bytes among others", "\x01\x02" + std::string(key.bytes.begin(), key.bytes.end()) + "\xff", "raw bytes"},
        {"lower-case hex in a line", "[Task1] key is " + hex + " ok", "hex"},
        {"upper-case hex", "KEY=" + upper(hex), "hex"},
        {"hex dump with blanks", hex_spaced(key.bytes, "", " "), "hex"},
        {"C array", "{" + hex_spaced(key.bytes, "0x", ", ") + "}", "hex"},
        {"colon separated", hex_spaced(key.bytes, "", ":"), "hex"},
        {"efuse configuration words",
         "ef_key_slot_4_w0 = 0x" + words[0] + "\nef_key_slot_4_w1 = 0x" + words[1] + "\nef_key_slot_4_w2 = 0X" +
             upper(words[2]) + "\nef_key_slot_4_w3 = 0x" + words[3] + "\n",
         "hex of little-endian words"},
        {"base64 alone", base64(key.bytes), "base64 (alignment 0)"},
        {"PEM lines, key at byte 36", pem_lines(base64(der), "\n"), "base64 (alignment 0)"},
        {"PEM lines, key at byte 37", pem_lines(base64(around(37, key.bytes, 40)), "\r\n"), "base64 (alignment 1)"},
        {"PEM in JSON, key at byte 38", "{\"pem\":\"" + pem_lines(base64(around(38, key.bytes, 40)), "\\n") + "\"}",
         "base64 (alignment 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hits = scan_text("f.txt", c.text, {key}, {});
        const bool found = std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.form == c.form; });
        EXPECT_TRUE(found) << describe(hits);
        for (const auto& h : hits) EXPECT_FALSE(h.allowed);
    }
}

TEST(SecretScan, UrlSafeBase64AndEveryAlignment) {
    const Canary key = canary("url key", 32);
    for (std::size_t before = 0; before < 3; ++before) {
        std::string b64 = base64(around(before, key.bytes, 5));
        std::replace(b64.begin(), b64.end(), '+', '-');
        std::replace(b64.begin(), b64.end(), '/', '_');
        const auto hits = scan_text("f", b64, {key}, {});
        EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const Hit& h) {
            return h.form == "base64url (alignment " + std::to_string(before) + ")";
        })) << before;
    }
}

TEST(SecretScan, NearMissesAndOtherKeysAreNoHits) {
    const Canary key = canary("near key", 16);
    const Canary other = canary("other key", 16);
    const std::string hex = bytes_to_hex(key.bytes);
    Bytes first15(key.bytes.begin(), key.bytes.end() - 1);
    const std::string texts[] = {
        hex.substr(0, 31) + "x" + hex.substr(32),  // one digit off
        std::string(first15.begin(), first15.end()),
        base64(first15).substr(0, 16),
        bytes_to_hex(other.bytes) + base64(other.bytes) + std::string(other.bytes.begin(), other.bytes.end()),
        // three of the four words of an efuse configuration
        "w0 = 0x" + detail::word_hex(key.bytes)[0] + "\nw1 = 0x" + detail::word_hex(key.bytes)[1] + "\nw3 = 0x" +
            detail::word_hex(key.bytes)[3],
    };
    for (const auto& t : texts)
        EXPECT_TRUE(scan_text("f", t, {key}, {}).empty()) << describe(scan_text("f", t, {key}, {}));
}

TEST(SecretScan, AllowedPlacesAndReports) {
    TempDir dir;
    const Canary key = canary("station AES key", 16);
    const Canary pem = canary("signing key", 32);
    write_file_bytes(dir.file("efuse.bin"), around(60, key.bytes, 52));
    dir.write("log/run.log", "[Task1] aes key " + bytes_to_hex(key.bytes) + "\n");
    dir.write("keys/private.pem", pem_lines(base64(around(7, pem.bytes, 30)), "\n"));
    dir.write("clean.txt", "nothing here\n");
    const std::vector<Allowed> allowed = {{dir.path() / "efuse.bin", key.name},
                                          {dir.path() / "keys" / "private.pem", pem.name}};
    const auto hits = scan_trees({dir.path()}, {key, pem}, allowed);
    EXPECT_TRUE(holds(hits, dir.path() / "efuse.bin", key.name));
    EXPECT_TRUE(holds(hits, dir.path() / "keys" / "private.pem", pem.name));
    const auto bad = forbidden(hits);
    ASSERT_EQ(bad.size(), 1u) << describe(bad);
    EXPECT_EQ(bad[0].file, dir.path() / "log" / "run.log");
    EXPECT_EQ(bad[0].canary, "station AES key");
    EXPECT_EQ(bad[0].form, "hex");
    // The report and a redacted output carry names, never the key.
    const std::string report = describe(bad);
    EXPECT_NE(report.find("log/run.log: station AES key as hex"), std::string::npos) << report;
    const std::string out = redacted("key " + upper(bytes_to_hex(key.bytes)) + " / " + base64(key.bytes), {key});
    EXPECT_TRUE(scan_text("out", out, {key}, {}).empty());
    EXPECT_NE(out.find("<station AES key>"), std::string::npos);
}

TEST(SecretScan, NewFilesOutsideTheExpectedSet) {
    TempDir dir;
    dir.write("config.toml", "x");
    const auto before = files_under(dir.path());
    dir.write("config.toml", "changed");  // an old file is not new
    dir.write("log/20240101.log", "x");
    dir.write("log/records-20240101.jsonl", "x");
    dir.write("key.tmp", "x");
    dir.write("log/stray/a.bin", "x");
    EXPECT_EQ(unexpected_files(dir.path(), before, {R"(log/[^/]+\.log)", R"(log/records-\d{8}\.jsonl)"}),
              (std::vector<std::string>{"key.tmp", "log/stray/a.bin"}));
}

}  // namespace
}  // namespace zvrk::secrets
