/*
 * Tests the byte helpers: CRC-32 over byte views, hex text and integer conversion in both byte
 * orders, reversal, little-endian words appended, read and written at an offset, and UTF-8
 * decoding and validation. Each test compares results with fixed expected bytes. Out-of-range or
 * malformed input must throw Error rather than wrap or truncate. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include "util/zvrk_utils.hpp"

namespace zvrk {
namespace {

TEST(Crc32, CheckValues) {
    // The four bytes are the CRC 0xCBF43926 of the same text with the low byte first, as the split
    // check below confirms: get_crc32_bytearray lays out the 32-bit value little-endian.
    EXPECT_EQ(get_crc32_bytearray(as_bytes("123456789")), (Bytes{0x26, 0x39, 0xF4, 0xCB}));
    // An empty input gives a CRC of zero, so all four bytes are zero.
    EXPECT_EQ(get_crc32_bytearray(as_bytes("")), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(get_crc32_bytearray(as_bytes("abc")), (Bytes{0xC2, 0x41, 0x24, 0x35}));
    // Continuing over a split gives the CRC of the whole.
    EXPECT_EQ(crc32(as_bytes("6789"), crc32(as_bytes("12345"))), 0xCBF43926U);
}

TEST(Crc32, PublishedCheckValuesOfLongerInputs) {
    // zlib's crc32 of these texts.
    EXPECT_EQ(crc32(as_bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339U);
    // 4096 equal bytes check a long run through the same table path.
    const Bytes zeros(4096, 0);
    EXPECT_EQ(crc32(zeros), 0xC71C0011U);
}

// One row of the conversion table: a label printed on failure, the bytes a helper returned, and
// the bytes expected.
struct Conversion {
    const char* what;
    Bytes got;
    Bytes want;
};

TEST(Bytes, Conversions) {
    // Every helper runs while the array is built, so a helper that throws fails the whole test
    // rather than a single row.
    const Conversion cases[] = {
        {"hex big-endian", hexstr_to_bytearray_b("12345678"), {0x12, 0x34, 0x56, 0x78}},
        {"hex plain", hexstr_to_bytearray("12345678"), {0x12, 0x34, 0x56, 0x78}},
        {"hex little-endian", hexstr_to_bytearray_l("12345678"), {0x78, 0x56, 0x34, 0x12}},
        {"hex either case", hexstr_to_bytearray("aBcDeF"), {0xAB, 0xCD, 0xEF}},
        {"hex blanks between pairs", hexstr_to_bytearray(" 12 34\t56\n78 "), {0x12, 0x34, 0x56, 0x78}},
        {"hex empty", hexstr_to_bytearray(""), {}},
        {"2 bytes little-endian max", int_to_2bytearray_l(65535), {0xFF, 0xFF}},
        {"2 bytes big-endian", int_to_2bytearray_b(65534), {0xFF, 0xFE}},
        {"2 bytes little-endian", int_to_2bytearray_l(0x1234), {0x34, 0x12}},
        {"2 bytes zero", int_to_2bytearray_b(0), {0x00, 0x00}},
        {"4 bytes most negative", int_to_4bytearray_l(-2147483648LL), {0x00, 0x00, 0x00, 0x80}},
        {"4 bytes big-endian max", int_to_4bytearray_b(2147483647LL), {0x7F, 0xFF, 0xFF, 0xFF}},
        {"4 bytes modulo 2^32", int_to_4bytearray_l(4294967297LL), {0x01, 0x00, 0x00, 0x00}},
        {"4 bytes minus one", int_to_4bytearray_l(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"4 bytes big-endian", int_to_4bytearray_b(0x01020304), {0x01, 0x02, 0x03, 0x04}},
        {"reverse", bytearray_reverse(Bytes{1, 2, 3}), {3, 2, 1}},
        // The argument is a read-only view, so only the result can be wrong.
        {"reverse even length", bytearray_reverse(Bytes{1, 2, 3, 4}), {4, 3, 2, 1}},
        {"reverse one byte", bytearray_reverse(Bytes{9}), {9}},
        {"reverse empty", bytearray_reverse(Bytes{}), {}},
        {"utf-8", string_to_bytearray("A中"), {0x41, 0xE4, 0xB8, 0xAD}},
        {"utf-8 alias", get_byte_array("ok"), {0x6F, 0x6B}},
    };
    // All rows share one assertion, so streaming c.what is what tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Bytes, BytearrayToInt) {
    // bytearray_to_int reads the bytes big-endian: {0x01, 0x00} gives 1 * 256 + 0 = 256.
    EXPECT_EQ(bytearray_to_int(Bytes{0x01, 0x00}), 256U);
    EXPECT_EQ(bytearray_to_int(Bytes{0x00, 0xFF}), 255U);
    EXPECT_EQ(bytearray_to_int(Bytes{0x7F}), 0x7FU);
    // Eight bytes fill the 64-bit result exactly, and all 0xFF gives the largest unsigned value.
    EXPECT_EQ(bytearray_to_int(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFFFFFFFFFULL);
    // Little-endian fields are turned around first.
    EXPECT_EQ(bytearray_to_int(bytearray_reverse(int_to_4bytearray_l(0xC0FFEE))), 0xC0FFEEU);
    // Both an empty array and nine bytes throw Error, so only lengths from one to eight bytes are
    // read.
    EXPECT_THROW((void)bytearray_to_int(Bytes{}), Error);
    EXPECT_THROW((void)bytearray_to_int(Bytes(9, 0)), Error);  // would not fit: no silent truncation
}

TEST(Bytes, HexErrors) {
    // Each text is refused by both the plain and little-endian parsers: an odd digit count, blanks
    // that split a pair, a 0x prefix, non-hex letters and a separator other than whitespace.
    const char* bad[] = {"123", "1 234", "12 3", "0x12", "12G4", "zz", "12-34", "1"};
    for (const char* text : bad) {
        EXPECT_THROW((void)hexstr_to_bytearray(text), Error) << text;
        EXPECT_THROW((void)hexstr_to_bytearray_l(text), Error) << text;
    }
}

TEST(Bytes, TwoByteRangeErrorsDoNotWrap) {
    // Values outside 0..65535 throw instead of being reduced modulo 2^16, unlike the four-byte
    // helpers, which the Conversions table shows wrapping 4294967297 to 1.
    for (const long long v : {-1LL, 65536LL, 1LL << 40}) {
        EXPECT_THROW((void)int_to_2bytearray_l(v), Error) << v;
        EXPECT_THROW((void)int_to_2bytearray_b(v), Error) << v;
    }
}

TEST(Bytes, LittleEndianWordHelpers) {
    Bytes b;
    // The buffer grows to 4 + 2 = 6 bytes, each word written low byte first.
    append_u32_le(b, 0x11223344);
    append_u16_le(b, 0xA1B2);
    EXPECT_EQ(b, (Bytes{0x44, 0x33, 0x22, 0x11, 0xB2, 0xA1}));
    EXPECT_EQ(read_u32_le(b, 0), 0x11223344U);
    EXPECT_EQ(read_u16_le(b, 4), 0xA1B2U);
    // put_u32_le overwrites bytes 2..5 in place and reaches the end of the 6-byte buffer, so 2 is
    // the highest offset a 32-bit write accepts.
    put_u32_le(b, 2, 0xDEADBEEF);
    EXPECT_EQ(read_u32_le(b, 2), 0xDEADBEEFU);
    // Offset 3 for four bytes and offset 5 for two bytes would run past the sixth byte, so each
    // throws.
    EXPECT_THROW((void)read_u32_le(b, 3), Error);
    EXPECT_THROW((void)read_u16_le(b, 5), Error);
    EXPECT_THROW(put_u32_le(b, 3, 0), Error);
    // bytes_to_hex writes two lowercase digits per byte and keeps leading zeros.
    EXPECT_EQ(bytes_to_hex(Bytes{0x00, 0xAB, 0x7F}), "00ab7f");
}

TEST(Utf8, SequencesAndRejectedForms) {
    // Each case gives the text, the length utf8_sequence must report for the sequence at offset 0,
    // and the code point it must decode.
    struct Case {
        std::string text;
        std::size_t length;  // of the first sequence; 0 = not UTF-8
        char32_t code_point;
    };
    const Case cases[] = {
        {"A", 1, U'A'},
        {"\xC3\x84", 2, U'\u00C4'},      // Ä
        {"\xE4\xB8\xAD", 3, U'\u4E2D'},  // 中
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"\xC0\x80", 0, 0},          // overlong NUL
        {"\xE0\x80\xAF", 0, 0},      // overlong '/'
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xE4\xB8", 0, 0},          // cut short
        {"\x80", 0, 0},              // lone continuation byte
    };
    for (const auto& c : cases) {
        char32_t cp = 0;
        // utf8_sequence decodes the sequence at the given offset into cp and returns its length,
        // or 0 when the bytes there do not form a valid sequence.
        const std::size_t len = utf8_sequence(c.text, 0, cp);
        EXPECT_EQ(len, c.length) << bytes_to_hex(as_bytes(c.text));
        // cp is compared only for accepted sequences; its value after a rejection is not checked.
        if (c.length != 0) {
            EXPECT_EQ(cp, c.code_point) << bytes_to_hex(as_bytes(c.text));
        }
        // Each text holds a single sequence, so whole-text validity must match whether that
        // sequence was accepted.
        EXPECT_EQ(is_valid_utf8(c.text), c.length != 0) << bytes_to_hex(as_bytes(c.text));
    }
    EXPECT_TRUE(is_valid_utf8("plain text, 中文 and Ä"));
    EXPECT_FALSE(is_valid_utf8("good start \xFF"));
}

}  // namespace
}  // namespace zvrk
