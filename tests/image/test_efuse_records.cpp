// The AES flash key record of the single-CPU family, placed through the same
// field table that packs the efuse configuration.
#include <gtest/gtest.h>

#include "family/zvrk_family.hpp"
#include "image/image_fixture.hpp"

namespace zvrk::test {
namespace {

TEST(AesFlashKeyRecord, FortyEightDigitKey) {
    const std::string key = "000102030405060708090a0b0c0d0e0f1011121314151617";
    const auto [data, mask] = family_package("zv320").efuse_data_create("flash_aes_key", {key});
    ASSERT_EQ(data.size(), 128u);
    EXPECT_EQ(data[0], 0x82);
    const Bytes k = hexstr_to_bytearray(key);
    EXPECT_EQ(Bytes(data.begin() + 60, data.begin() + 84), k);
    EXPECT_EQ(Bytes(data.begin() + 84, data.begin() + 92), Bytes(8, 0));
    EXPECT_EQ(mask[0], 0xFF);
    EXPECT_EQ(Bytes(mask.begin() + 60, mask.begin() + 92), Bytes(32, 0xFF));
    const std::uint32_t locks = (1u << 21) | (1u << 22) | (1u << 28) | (1u << 29);
    EXPECT_EQ(word(data, 124), locks);
    EXPECT_EQ(word(mask, 124), locks);
    for (std::size_t i = 1; i < 124; ++i) {
        if (i >= 60 && i < 92) continue;
        EXPECT_EQ(data[i], 0) << i;
        EXPECT_EQ(mask[i], 0) << i;
    }
    // The same record read back through the table.
    const FieldTable& t = family_package("zv320").efuse_cfg_keys();
    EXPECT_EQ(field_value(data, t.at("ef_sf_aes_mode")), 2u);
    EXPECT_EQ(field_value(data, t.at("ef_cpu_enc_en")), 1u);
    EXPECT_EQ(field_value(data, t.at("rd_lock_key_slot_3")), 1u);
    EXPECT_EQ(field_value(data, t.at("rd_lock_key_slot_4")), 0u);
}

// Longer than slots 2 and 3 hold: refused, and the key is not in the message.
TEST(AesFlashKeyRecord, KeyLongerThanSixtyFourDigitsIsRefused) {
    const std::string key = std::string(64, 'a') + "b1";
    try {
        family_package("zv320").efuse_data_create("flash_aes_key", {key});
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("64"), std::string::npos) << what;
        EXPECT_EQ(what.find("aaaaaaaa"), std::string::npos) << what;
    }
    EXPECT_NO_THROW(family_package("zv320").efuse_data_create("flash_aes_key", {std::string(64, 'a')}));
}

}  // namespace
}  // namespace zvrk::test
