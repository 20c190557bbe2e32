#include <gtest/gtest.h>

#include "zvrk_utils.hpp"

namespace zvrk {
namespace {

TEST(Crc32, CheckValues) {
    EXPECT_EQ(get_crc32_bytearray(as_bytes("123456789")), (Bytes{0x26, 0x39, 0xF4, 0xCB}));
    EXPECT_EQ(get_crc32_bytearray(as_bytes("")), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(get_crc32_bytearray(as_bytes("abc")), (Bytes{0xC2, 0x41, 0x24, 0x35}));
    // Continuing over a split gives the CRC of the whole.
    EXPECT_EQ(crc32(as_bytes("6789"), crc32(as_bytes("12345"))), 0xCBF43926U);
}

}  // namespace
}  // namespace zvrk
