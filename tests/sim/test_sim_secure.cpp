// The secure efuse channel as docs/secure_efuse_channel.md lays it down,
// played from the host's side with raw frames.
#include <gtest/gtest.h>

#include "sim_crypto.hpp"
#include "sim_test_util.hpp"

namespace zvrk::sim::testing {
namespace {

const Bytes kZeroIv(16, 0);

class SecureChannel : public ::testing::TestWithParam<std::string> {
protected:
    // Each test gets a freshly built board of the parameter's family, booted into its loader, so
    // no key agreement or efuse content carries over from another test.
    void SetUp() override {
        BoardConfig cfg;
        cfg.family = GetParam();
        host_ = std::make_unique<RawHost>(cfg);
        host_->boot_loader();
    }
    // Set with_payload for requests whose answer carries data (key exchange, challenge, reads);
    // sealed writes only check the status.
    Answer ask(std::uint8_t id, ByteView payload, bool with_payload = false) {
        return host_->ask(loader_frame(id, payload), with_payload);
    }
    // Key agreement and challenge; returns the AES-256 key.
    Bytes agree() {
        const EcKey mine = EcKey::generate();
        // The chip answers the host's raw public key with its own, and both sides then derive the
        // same key from the pair.
        const Answer pk = ask(0x90, mine.raw_public(), true);
        EXPECT_TRUE(pk.ok());
        auto chip = EcKey::from_raw_public(pk.payload);
        EXPECT_TRUE(chip.has_value());
        const Bytes key = mine.derive(*chip);
        const Bytes challenge = random_bytes(16);
        const Answer proof = ask(0x91, challenge, true);
        EXPECT_TRUE(proof.ok());
        // The proof is the 16-byte challenge encrypted under the derived key with the zero IV, so
        // one CBC block. It matches only if both sides derived the same key.
        EXPECT_EQ(proof.payload, aes_cbc_encrypt(key, kZeroIv, challenge));
        return key;
    }
    // Offset and data, zero-filled to whole blocks, encrypted.
    static Bytes sealed(const Bytes& key, std::uint32_t offset, const Bytes& data) {
        Bytes plain = words({offset});
        plain.insert(plain.end(), data.begin(), data.end());
        // Rounds up to whole AES blocks. The 4-byte offset plus 128 data bytes is 132, padded to
        // 144; the offset plus 16 lock bytes is 20, padded to 32.
        plain.resize((plain.size() + 15) / 16 * 16, 0);
        return aes_cbc_encrypt(key, kZeroIv, plain);
    }
    std::unique_ptr<RawHost> host_;
};

TEST_P(SecureChannel, WritesAndReadsBeforeTheAgreementAreRefused) {
    // 144 bytes is exactly the size of a sealed block body, so the refusal comes from the missing
    // agreement and not from the length.
    EXPECT_EQ(ask(0x80, Bytes(144, 0)).status, "FL0104");
    EXPECT_EQ(ask(0x81, words({0, 128}), true).status, "FL0104");
    EXPECT_EQ(ask(0x91, Bytes(16, 1), true).status, "FL0104");
    // Agreed but not yet proven: still refused.
    const EcKey mine = EcKey::generate();
    ASSERT_TRUE(ask(0x90, mine.raw_public(), true).ok());
    EXPECT_EQ(ask(0x80, Bytes(144, 0)).status, "FL0104");
    // The channel counts as ready only after the challenge proof, not after the public key
    // exchange alone.
    EXPECT_FALSE(host_->board().secure_channel_ready());
}

TEST_P(SecureChannel, BadPublicKeysAndChallengesAreRefused) {
    EXPECT_EQ(ask(0x90, Bytes(63, 1), true).status, "FL0102");
    // The length is right here, so the distinct status comes from the content of the bytes.
    EXPECT_EQ(ask(0x90, Bytes(64, 1), true).status, "FLffff");  // not a curve point
    const EcKey mine = EcKey::generate();
    ASSERT_TRUE(ask(0x90, mine.raw_public(), true).ok());
    EXPECT_EQ(ask(0x91, Bytes(15, 1), true).status, "FL0102");
    EXPECT_EQ(ask(0x91, Bytes(16, 0), true).status, "FLffff");
}

TEST_P(SecureChannel, BlockWritesAndReadsRoundTripUnderTheAgreedKey) {
    const Bytes key = agree();
    ASSERT_TRUE(host_->board().secure_channel_ready());
    const std::size_t size = host_->board().efuse().size();
    Bytes image(size, 0);
    // The byte pattern wraps modulo 256 through the cast, giving each offset a value that differs
    // from its neighbours.
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 3 + 1);
    // Each 128-byte block is written in two steps: the body with its last 4 bytes zeroed, then the
    // lock word alone.
    for (std::size_t block = 0; block < size / 128; ++block) {
        const auto base = static_cast<std::uint32_t>(block * 128);
        // Body: 124 bytes and 4 zero bytes (132-byte payload, 144 when sealed).
        Bytes body(image.begin() + base, image.begin() + base + 124);
        body.resize(128, 0);
        const Bytes sealed_body = sealed(key, base, body);
        ASSERT_EQ(sealed_body.size(), 144U);
        EXPECT_TRUE(ask(0x80, sealed_body).ok());
        // Lock word: 12 zero bytes then the word (20-byte payload, 32 sealed).
        Bytes lock(12, 0);
        lock.insert(lock.end(), image.begin() + base + 124, image.begin() + base + 128);
        // Writing at base+112 with 12 leading zeros places the word at base+124 to base+127, the
        // last 4 bytes of the block.
        EXPECT_TRUE(ask(0x80, sealed(key, base + 112, lock)).ok());
    }
    EXPECT_EQ(host_->board().efuse(), image);
    for (std::size_t block = 0; block < size / 128; ++block) {
        const auto base = static_cast<std::uint32_t>(block * 128);
        const Answer body = ask(0x81, words({base, 128}), true);
        // A 128-byte read returns 128 bytes of ciphertext, with no padding block added.
        ASSERT_EQ(body.payload.size(), 128U);
        const Bytes plain = aes_cbc_decrypt(key, kZeroIv, body.payload);
        // Read locks in the image's lock word hide their slots: compare with a plain read.
        EXPECT_EQ(plain, ask(0x41, words({base, 128}), true).payload);
        const Answer lock = ask(0x81, words({base + 112, 16}), true);
        EXPECT_EQ(aes_cbc_decrypt(key, kZeroIv, lock.payload), ask(0x41, words({base + 112, 16}), true).payload);
    }
}

TEST_P(SecureChannel, AWriteUnderAnotherKeyChangesNothing) {
    agree();
    const Bytes before = host_->board().efuse();
    // The payload is sealed under a key other than the agreed one; the board answers FLffff and
    // the efuse must stay unchanged.
    EXPECT_EQ(ask(0x80, sealed(Bytes(32, 0x42), 0, Bytes(128, 0xFF))).status, "FLffff");
    EXPECT_EQ(host_->board().efuse(), before);
    // A new key agreement replaces the old key and needs its own challenge.
    const EcKey mine = EcKey::generate();
    ASSERT_TRUE(ask(0x90, mine.raw_public(), true).ok());
    EXPECT_FALSE(host_->board().secure_channel_ready());
}

TEST_P(SecureChannel, OddReadLengthsComeBackAsWholeZeroFilledBlocks) {
    const Bytes key = agree();
    // The fault hook sets the efuse bytes directly, without any channel traffic.
    host_->board().faults().set_efuse_bits(8, Bytes{0xAA, 0xBB, 0xCC});
    const Answer r = ask(0x81, words({8, 3}), true);
    // Three requested bytes come back as one 16-byte block, zero-filled after the data.
    ASSERT_EQ(r.payload.size(), 16U);
    Bytes expected{0xAA, 0xBB, 0xCC};
    expected.resize(16, 0);
    EXPECT_EQ(aes_cbc_decrypt(key, kZeroIv, r.payload), expected);
}

// Every test runs once per chip family.
INSTANTIATE_TEST_SUITE_P(BothFamilies, SecureChannel, ::testing::Values("zv320", "zv31x"));

}  // namespace
}  // namespace zvrk::sim::testing
