/*
 * Converts between hex text, integers and byte strings, checks UTF-8, and computes CRC-32 and
 * SHA-256 digests. Hex parsing skips blanks between digit pairs and reports an odd digit count
 * apart from a bad digit. The little-endian append helpers build the 4-byte integer and CRC byte
 * forms, and each big-endian form is its little-endian form reversed. Bad input raises Error
 * instead of giving a partial result.
 */
#include <openssl/evp.h>

#include <array>

#include "util/zvrk_utils.hpp"

namespace zvrk {

namespace {

// Returns -1 for anything that is not a hex digit, which hexstr_to_bytearray takes as the sign of
// bad input.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reflected table for polynomial 0xEDB88320: entry i is byte i after eight shift-and-xor steps.
// Being constexpr, it is built at compile time.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

}  // namespace

Bytes hexstr_to_bytearray(std::string_view hex) {
    Bytes out;
    out.reserve(hex.size() / 2);
    std::size_t i = 0;
    while (i < hex.size()) {
        if (is_blank(hex[i])) {  // blanks between pairs are skipped
            ++i;
            continue;
        }
        // A lone digit at the end: for "123" the pair "12" is read, then only "3" is left at i =
        // 2.
        if (i + 1 >= hex.size()) throw Error("hex text has an odd number of digits: \"" + std::string(hex) + "\"");
        const int hi = hex_digit(hex[i]);
        const int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            // A digit followed by a blank, as in "1 23", counts as an odd number of digits rather
            // than a bad digit.
            if (hi >= 0 && is_blank(hex[i + 1]))
                throw Error("hex text has an odd number of digits: \"" + std::string(hex) + "\"");
            throw Error("not a hex digit in \"" + std::string(hex) + "\"");
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

Bytes hexstr_to_bytearray_b(std::string_view hex) { return hexstr_to_bytearray(hex); }

Bytes hexstr_to_bytearray_l(std::string_view hex) { return bytearray_reverse(hexstr_to_bytearray(hex)); }

Bytes int_to_2bytearray_l(long long value) {
    // Negative values are refused too, so the high byte never wraps.
    if (value < 0 || value > 0xFFFF) throw Error("value " + std::to_string(value) + " does not fit in 2 bytes");
    return {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF)};
}

Bytes int_to_2bytearray_b(long long value) { return bytearray_reverse(int_to_2bytearray_l(value)); }

Bytes int_to_4bytearray_l(long long value) {
    // Going through unsigned keeps the low 32 bits, so -1 gives FF FF FF FF and 0x1_0000_0001
    // gives 01 00 00 00.
    const auto v = static_cast<std::uint32_t>(static_cast<unsigned long long>(value) & 0xFFFFFFFFULL);
    Bytes out;
    append_u32_le(out, v);
    return out;
}

Bytes int_to_4bytearray_b(long long value) { return bytearray_reverse(int_to_4bytearray_l(value)); }

Bytes bytearray_reverse(ByteView bytes) { return Bytes(bytes.rbegin(), bytes.rend()); }

std::uint64_t bytearray_to_int(ByteView bytes) {
    if (bytes.empty()) throw Error("bytearray_to_int of an empty byte string");
    if (bytes.size() > 8) throw Error("bytearray_to_int of more than 8 bytes");
    std::uint64_t v = 0;
    // The first byte ends up most significant: {0x12, 0x34} gives 0x1234.
    for (auto b : bytes) v = (v << 8) | b;
    return v;
}

Bytes string_to_bytearray(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes get_byte_array(std::string_view text) { return string_to_bytearray(text); }

// Precondition: i < text.size(), because text[i] is read without a check.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A lead byte whose sequence runs past the end of the text is rejected instead of read out of
    // range.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Minimum code point for each length, indexed by len. For example, C0 80 decodes to 0, which
    // is below 0x80 and so is an overlong form that gets rejected.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_valid_utf8(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::uint32_t crc32(ByteView bytes, std::uint32_t previous) {
    // The result's final inversion is undone here, so passing an earlier result continues the CRC.
    // Chunks give the same value as one call over all the bytes.
    std::uint32_t c = previous ^ 0xFFFFFFFFU;
    for (auto b : bytes) c = kCrcTable[(c ^ b) & 0xFFU] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

Bytes get_crc32_bytearray(ByteView bytes) {
    Bytes out;
    append_u32_le(out, crc32(bytes));
    return out;
}

Bytes sha256(ByteView data) {
    Bytes digest(32);
    unsigned int len = 0;
    // The length is checked as well, so a digest that is not 32 bytes never returns a partly
    // filled buffer.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw Error("SHA-256 computation failed");
    return digest;
}

std::string bytes_to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0xF]);
    }
    return s;
}

std::uint32_t read_u32_le(ByteView bytes, std::size_t offset) {
    if (offset + 4 > bytes.size()) throw Error("read of a 32-bit word beyond the end of the data");
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

std::uint16_t read_u16_le(ByteView bytes, std::size_t offset) {
    if (offset + 2 > bytes.size()) throw Error("read of a 16-bit word beyond the end of the data");
    // The bytes are promoted to int before the shift, so the high byte is not lost before the
    // cast.
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

void put_u32_le(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    if (offset + 4 > bytes.size()) throw Error("write of a 32-bit word beyond the end of the data");
    // The byte at offset gets the lowest 8 bits: 0x11223344 is written as 44 33 22 11.
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_u32_le(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_u16_le(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace zvrk
