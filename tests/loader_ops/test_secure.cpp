// The secure efuse channel: AES-256-CBC with a zero IV, the key agreement with
// the simulated chip, and secure writes and reads through it.
#include <gtest/gtest.h>

#include "loader_bench.hpp"

namespace zvrk::test {
namespace {

// AES-256 known answer (NIST SP 800-38A, F.1.5): with a zero IV the first CBC
// block equals the ECB block.
const char* const kKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* const kPlain = "6bc1bee22e409f96e93d7e117393172a";
const char* const kCipher = "f3eed1bdb5d2a03c064b5a7e3db181f8";

TEST(SecureCipher, KnownAnswerChainAndRoundTrip) {
    ZVRK_Eflash_Loader loader("zv320");
    loader._ecdh_shared_key = kKey;
    EXPECT_EQ(bytes_to_hex(loader.ecdh_encrypt_data(hexstr_to_bytearray(kPlain))), kCipher);
    EXPECT_EQ(bytes_to_hex(loader.ecdh_decrypt_data(hexstr_to_bytearray(kCipher))), kPlain);

    // Two equal blocks: CBC chains them, so the ciphertext blocks differ.
    const Bytes two = hexstr_to_bytearray(std::string(kPlain) + kPlain);
    const Bytes enc = loader.ecdh_encrypt_data(two);
    EXPECT_EQ(bytes_to_hex(ByteView(enc).first(16)), kCipher);
    EXPECT_NE(Bytes(enc.begin(), enc.begin() + 16), Bytes(enc.begin() + 16, enc.end()));
    EXPECT_EQ(loader.ecdh_decrypt_data(enc), two);
    // Each message starts its own chain.
    EXPECT_EQ(loader.ecdh_encrypt_data(two), enc);
    EXPECT_TRUE(loader.ecdh_encrypt_data({}).empty());
}

TEST(SecureCipher, LengthsThatAreNotWholeBlocksAndMissingKeysRaise) {
    ZVRK_Eflash_Loader loader("zv320");
    EXPECT_THROW(loader.ecdh_encrypt_data(Bytes(16, 1)), Error);  // no key yet
    loader._ecdh_shared_key = kKey;
    for (const std::size_t n : {1, 15, 20, 132}) {
        EXPECT_THROW(loader.ecdh_encrypt_data(Bytes(n, 1)), Error) << n;
        EXPECT_THROW(loader.ecdh_decrypt_data(Bytes(n, 1)), Error) << n;
    }
    loader._ecdh_shared_key = std::string(kKey).substr(0, 32);  // a 16-byte key is not AES-256
    EXPECT_THROW(loader.ecdh_encrypt_data(Bytes(16, 1)), Error);
    loader._ecdh_shared_key = std::string(63, 'a') + "x";
    try {
        loader.ecdh_encrypt_data(Bytes(16, 1));
        ADD_FAILURE() << "a key that is not hex text was used";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find(loader._ecdh_shared_key), std::string::npos);
    }
}

TEST(SecureChannel, KeyAgreementWithTheChip) {
    LoaderBench b;
    b.start_loader();
    ASSERT_TRUE(b.loader.get_ecdh_shared_key());
    EXPECT_TRUE(b.board->secure_channel_ready());
    EXPECT_EQ(b.loader._ecdh_shared_key.size(), 64U);
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x90, 0x91}));
    EXPECT_TRUE(b.console.contains("local public key:"));
    EXPECT_FALSE(b.console.contains(b.loader._ecdh_shared_key));

    // Every agreement makes a new key.
    const std::string first = b.loader._ecdh_shared_key;
    ASSERT_TRUE(b.loader.get_ecdh_shared_key());
    EXPECT_NE(b.loader._ecdh_shared_key, first);
}

TEST(SecureChannel, FailedAgreementLeavesNoKey) {
    const struct {
        const char* name;
        std::function<void(LoaderBench&)> fault;
    } cases[] = {
        {"public key refused", [](LoaderBench& b) { b.add_fault(sim::FaultKind::FailStatus, 0x90); }},
        {"challenge refused", [](LoaderBench& b) { b.add_fault(sim::FaultKind::FailStatus, 0x91); }},
        // A peer that does not hold the same key cannot answer the challenge.
        {"wrong challenge answer", [](LoaderBench& b) { b.tap->corrupt_read_of_at_least = 16; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderBench b;
        b.start_loader();
        c.fault(b);
        EXPECT_FALSE(b.loader.get_ecdh_shared_key());
        EXPECT_TRUE(b.loader._ecdh_shared_key.empty());
        EXPECT_EQ(b.loader._error_code, "");
    }
}

class SecureEfuse : public ::testing::TestWithParam<const char*> {};

TEST_P(SecureEfuse, WriteAndReadRoundTripThroughTheChip) {
    LoaderBench b(board_config(GetParam()));
    b.start_loader();
    const std::size_t size = std::string(GetParam()) == "zv31x" ? 256 : 128;
    Bytes data = LoaderBench::pattern(size, 21);
    Bytes mask(size, 0xFF);
    for (std::size_t block = 0; block < size / 128; ++block) {
        put_u32_le(data, block * 128 + 124, 0x00000300);  // two write locks, no read locks
        put_u32_le(mask, block * 128 + 124, 0x00000300);
    }
    write_file_bytes(b.dir.file("d.bin"), data);
    write_file_bytes(b.dir.file("m.bin"), mask);

    ASSERT_TRUE(b.loader.efuse_load_specified(b.dir.file("d.bin"), b.dir.file("m.bin"), 1, 0, true));
    EXPECT_EQ(b.board->efuse(), data);

    std::vector<std::uint8_t> expected{0x90, 0x91};
    for (std::size_t block = 0; block < size / 128; ++block)
        for (const std::uint8_t cmd : {0x80, 0x81, 0x80, 0x81}) expected.push_back(cmd);
    EXPECT_EQ(b.commands(), expected);
    // What travels is whole AES blocks, never the plain payload.
    for (const auto& fr : split_frames(b.tap->take())) {
        if (fr.id == 0x80) {
            EXPECT_EQ(fr.payload.size() % 16, 0U);
        }
    }

    // A secure read decrypts; a length that is not whole blocks comes back as asked.
    const auto [ok, back] = b.loader.efuse_read_main_process(0, 128, 0, std::nullopt, true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*back, Bytes(data.begin(), data.begin() + 128));
    const auto [ok12, back12] = b.loader.efuse_read_main_process(4, 12, 0, std::nullopt, true);
    ASSERT_TRUE(ok12);
    EXPECT_EQ(*back12, Bytes(data.begin() + 4, data.begin() + 16));

    const std::string all = b.console.all();
    EXPECT_EQ(all.find(b.loader._ecdh_shared_key), std::string::npos);
    EXPECT_EQ(all.find(bytes_to_hex(ByteView(data).first(16))), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Families, SecureEfuse, ::testing::Values("zv320", "zv31x"));

TEST(SecureEfuse, NoKeyAgreementMeansNoWriteAndNoCode) {
    LoaderBench b;
    b.start_loader();
    b.add_fault(sim::FaultKind::FailStatus, 0x90);
    write_file_bytes(b.dir.file("d.bin"), Bytes(128, 0x01));
    write_file_bytes(b.dir.file("m.bin"), Bytes(128, 0xFF));
    EXPECT_FALSE(b.loader.efuse_load_specified(b.dir.file("d.bin"), b.dir.file("m.bin"), 1, 0, true));
    EXPECT_EQ(b.commands(), std::vector<std::uint8_t>{0x90});
    EXPECT_EQ(b.loader._error_code, "");
    EXPECT_EQ(b.board->efuse(), Bytes(128, 0));
}

TEST(SecureEfuse, AesKeyOverTheSecureChannel) {
    LoaderBench b;
    b.start_loader();
    const std::string key = bytes_to_hex(LoaderBench::pattern(16, 31));
    ASSERT_TRUE(b.loader.efuse_load_aes_key("flash_aes_key", {key, ""}, 1, 0, true));
    EXPECT_EQ(b.board->efuse()[0], 0x81);
    EXPECT_EQ(bytes_to_hex(ByteView(b.board->efuse()).subspan(60, 16)), key);
    EXPECT_FALSE(b.console.contains(key));
}

}  // namespace
}  // namespace zvrk::test
