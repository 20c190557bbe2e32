// The simulated boot ROM: boot info, hand-built interface images accepted,
// each corrupted piece refused with its status code, signed and encrypted
// images against the efuse.
#include <gtest/gtest.h>

#include <functional>

#include "sim_crypto.hpp"
#include "sim_test_util.hpp"

namespace zvrk::sim::testing {
namespace {

// Deterministic filler in which byte i is (i*13+5) mod 256, so bytes 0, 1 and 20 are 5, 18 and 9;
// it serves as program data, AES keys and IVs.
Bytes program_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return b;
}

// zv31x packs sign into bits 0-1 and encrypt into bits 2-3 of byte 4, the same split that
// feed_image decodes; zv320 puts sign in byte 4 and encrypt in byte 5. For example, zv31x with
// sign 1 and encrypt 2 gives 1 | 2<<2 = 0x09.
TEST(BootRom, BootInfoCarriesSignAndEncryptInEachFamilysLayout) {
    struct Case {
        std::string family;
        std::uint8_t sign, encrypt;
        std::uint8_t byte4, byte5;
    };
    for (const Case& c :
         {Case{"zv31x", 1, 1, 0x05, 0x00}, Case{"zv31x", 1, 2, 0x09, 0x00}, Case{"zv31x", 0, 0, 0x00, 0x00},
          Case{"zv320", 1, 2, 0x01, 0x02}, Case{"zv320", 0, 3, 0x00, 0x03}}) {
        BoardConfig cfg;
        cfg.family = c.family;
        cfg.boot_sign = c.sign;
        cfg.boot_encrypt = c.encrypt;
        RawHost host(cfg);
        ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
        const Answer a = host.ask(rom_frame(0x10), true);
        ASSERT_TRUE(a.ok());
        ASSERT_GE(a.payload.size(), 6U);
        EXPECT_EQ(a.payload[4], c.byte4) << c.family;
        EXPECT_EQ(a.payload[5], c.byte5) << c.family;
    }
}

TEST(BootRom, NothingIsAnsweredBeforeTheSyncBurstSetsTheRate) {
    RawHost host;
    // Without a sync the board sends nothing back, so read_answer gets zero status bytes and the
    // status is built from none.
    EXPECT_EQ(host.ask(rom_frame(0x10), true).status, "");
    EXPECT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_TRUE(host.ask(rom_frame(0x10), true).ok());
}

class BootRomImages : public ::testing::TestWithParam<std::string> {};

TEST_P(BootRomImages, PlainImageIsLoadedIntoRamAndRunStartsTheEflashLoader) {
    BoardConfig cfg;
    cfg.family = GetParam();
    RawHost host(cfg);
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    InterfaceImageRecipe recipe;
    recipe.family = cfg.family;
    const std::uint32_t at = host.board().ram_load_address();
    // The second segment starts at +0x4000, past the 9000 (0x2328) bytes of the first, so the two
    // do not overlap in RAM.
    recipe.segments = {{at, program_bytes(9000)}, {at + 0x4000, program_bytes(100)}};
    const InterfaceImage img = build_interface_image(recipe);
    // Run before a check is refused.
    EXPECT_EQ(host.ask(rom_frame(0x1a), false).status, "FL021b");
    ASSERT_EQ(host.feed_image(img.file), "OK");
    EXPECT_EQ(host.board().ram_read(at, 9000), program_bytes(9000));
    // The test expects segment data to be zero-padded to a multiple of 16 in RAM: 100 bytes become
    // 112.
    EXPECT_EQ(host.board().ram_read(at + 0x4000, 112), [] {
        Bytes b = program_bytes(100);
        b.resize(112, 0);
        return b;
    }());
    EXPECT_EQ(host.ask(rom_frame(0x1a), false).status, "OK");
    EXPECT_EQ(host.board().mode(), Mode::EflashLoader);
}

TEST_P(BootRomImages, EflashLoaderFileOfTheSimulatorBootsEvenWithACrystalPatch) {
    BoardConfig cfg;
    cfg.family = GetParam();
    RawHost host(cfg);
    Bytes loader = build_eflash_loader_image(cfg.family);
    ASSERT_GE(loader.size(), 200U);
    // In an unsigned, unencrypted file, offset 192 follows the 176-byte boot header and the
    // 16-byte segment header, so this is the first word of segment data, and it differs by family.
    EXPECT_EQ(read_u32_le(loader, 192), host.board().config().family == "zv320" ? 0x2202FFF0U : 0x0041FFF0U);
    // Byte 220 is changed without repairing any CRC, and the image is still expected to load and
    // run.
    if (cfg.family == "zv31x") loader[220] = 0x07;  // what a host's crystal patch does
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(host.feed_image(loader), "OK");
    EXPECT_EQ(host.ask(rom_frame(0x1a), false).status, "OK");
}

// A recipe with no segments gives a count of zero, so feed_image skips the segment loop and sends
// the check right after the header.
TEST_P(BootRomImages, SegmentCountZeroGoesStraightToTheCheck) {
    BoardConfig cfg;
    cfg.family = GetParam();
    RawHost host(cfg);
    InterfaceImageRecipe recipe;
    recipe.family = cfg.family;
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(host.feed_image(build_interface_image(recipe).file), "OK");
}

TEST_P(BootRomImages, EfuseReadOfTheBootRomReturnsTheWholeWindow) {
    BoardConfig cfg;
    cfg.family = GetParam();
    cfg.efuse_initial = Bytes{0x12, 0x34};
    RawHost host(cfg);
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    // A hand-built frame with id 0x41, checksum byte 0 and length 8, followed by two little-endian
    // words, 0 and 0x100; the second matches the 256-byte payload the test requires.
    const Answer a = host.ask(Bytes{0x41, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x01, 0, 0}, true);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a.payload.size(), 256U);
    EXPECT_EQ(a.payload[0], 0x12);
    EXPECT_EQ(a.payload[1], 0x34);
}

// Every BootRomImages test runs once for each family.
INSTANTIATE_TEST_SUITE_P(BothFamilies, BootRomImages, ::testing::Values("zv320", "zv31x"));

// ---------------------------------------------------------------- corrupted pieces

struct Corruption {
    std::string name;
    int sign;
    int encrypt;
    // Edits the built file in place, using the offsets that InterfaceImage records; sign and
    // encrypt configure both the board and the recipe.
    std::function<void(Bytes& file, const InterfaceImage& img)> mutate;
    std::string expected;
};

// The header CRC is CRC-32 over bytes 0-171, stored little-endian in the last four bytes of the
// 176-byte header; mutations repair it so that a later check is what refuses the image and not
// FL0204.
void fix_header_crc(Bytes& f) { put_u32_le(f, 172, crc32(ByteView(f).first(172))); }
// Block CRCs sit directly after the n bytes they cover, at offset at+n.
void fix_block_crc(Bytes& f, std::size_t at, std::size_t n) {
    put_u32_le(f, at + n, crc32(ByteView(f).subspan(at, n)));
}

class CorruptedPieces : public ::testing::TestWithParam<std::tuple<std::string, Corruption>> {};

TEST_P(CorruptedPieces, AreRefusedWithTheirStatusCode) {
    const auto& [family, c] = GetParam();
    BoardConfig cfg;
    cfg.family = family;
    cfg.boot_sign = static_cast<std::uint8_t>(c.sign);
    cfg.boot_encrypt = static_cast<std::uint8_t>(c.encrypt);
    const EcKey key = EcKey::generate();
    const Bytes aes_key = program_bytes(32);
    // The efuse is 256 bytes for zv31x and 128 bytes for zv320; the public key hash is written
    // even in unsigned cases.
    Bytes efuse(family == "zv31x" ? 256 : 128, 0);
    put_public_key_hash(efuse, sha256(key.raw_public()));
    if (c.encrypt != 0) put_boot_key(efuse, family, ByteView(aes_key).first(aes_key_length(c.encrypt)), 0);
    cfg.efuse_initial = efuse;
    RawHost host(cfg);

    InterfaceImageRecipe recipe;
    recipe.family = family;
    recipe.segments = {{host.board().ram_load_address(), program_bytes(5000)}};
    recipe.sign = c.sign;
    recipe.key = &key;
    recipe.encrypt_type = c.encrypt;
    recipe.aes_key = aes_key;
    recipe.aes_iv = program_bytes(16);
    const InterfaceImage img = build_interface_image(recipe);
    Bytes file = img.file;
    c.mutate(file, img);
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(host.feed_image(file), c.expected) << c.name;
    // After a refused image, run still fails with FL021b; only an accepted image can be run.
    EXPECT_EQ(host.ask(rom_frame(0x1a), false).status, c.expected == "OK" ? "OK" : "FL021b") << c.name;
}

const std::vector<Corruption> kCorruptions{
    {"intact", 0, 0, [](Bytes&, const InterfaceImage&) {}, "OK"},
    {"intact signed", 1, 0, [](Bytes&, const InterfaceImage&) {}, "OK"},
    {"intact encrypted", 0, 1, [](Bytes&, const InterfaceImage&) {}, "OK"},
    {"intact signed and encrypted", 1, 2, [](Bytes&, const InterfaceImage&) {}, "OK"},
    {"magic", 0, 0,
     [](Bytes& f, const InterfaceImage&) {
         // The CRC is repaired after the flip, so it is the magic check that refuses the image.
         f[0] ^= 1;
         fix_header_crc(f);
     },
     "FL0203"},
    {"header crc", 0, 0, [](Bytes& f, const InterfaceImage&) { f[130] ^= 1; }, "FL0204"},
    {"header hash", 0, 0,
     [](Bytes& f, const InterfaceImage&) {
         // Byte 140 lies inside the 172 bytes that the CRC covers; once the CRC is repaired, only
         // the header hash check is left to catch the flip.
         f[140] ^= 1;
         fix_header_crc(f);
     },
     "FL0217"},
    {"segment count", 0, 0,
     [](Bytes& f, const InterfaceImage&) {
         // Offset 120 holds the segment count, which feed_image also reads; 17 does not match the
         // single segment the file carries.
         put_u32_le(f, 120, 17);
         fix_header_crc(f);
     },
     "FL0207"},
    {"header asks to sign", 0, 0,
     [](Bytes& f, const InterfaceImage&) {
         // Setting bit 0 of byte 116 asks for a signature on a board configured with sign 0; bit
         // 2, in the next case, asks for encryption in the same way.
         f[116] |= 1;
         fix_header_crc(f);
     },
     "FL0206"},
    {"header asks to encrypt", 0, 0,
     [](Bytes& f, const InterfaceImage&) {
         f[116] |= 4;
         fix_header_crc(f);
     },
     "FL0205"},
    {"segment header crc", 0, 0, [](Bytes& f, const InterfaceImage& i) { f[i.segment_headers[0] + 13] ^= 1; },
     "FL0210"},
    {"segment destination", 0, 0,
     [](Bytes& f, const InterfaceImage& i) {
         // The first word of the segment header is the destination; its CRC covers 12 bytes and is
         // stored at +12, which is why a flip at +13 hits the stored CRC itself.
         put_u32_le(f, i.segment_headers[0], 0x10000000);
         fix_block_crc(f, i.segment_headers[0], 12);
     },
     "FL0211"},
    {"segment data", 0, 0, [](Bytes& f, const InterfaceImage& i) { f[i.segment_data[0] + 4097] ^= 0x40; }, "FL0215"},
    {"public key crc", 1, 0, [](Bytes& f, const InterfaceImage& i) { f[i.public_key + 66] ^= 1; }, "FL020b"},
    {"public key not in efuse", 1, 0,
     [](Bytes& f, const InterfaceImage& i) {
         // A fresh key whose hash is not in the efuse; the block is 64 raw bytes with a CRC at
         // +64, and the CRC is repaired so only the efuse comparison fails.
         const EcKey other = EcKey::generate();
         const Bytes raw = other.raw_public();
         std::copy(raw.begin(), raw.end(), f.begin() + static_cast<long>(i.public_key));
         fix_block_crc(f, i.public_key, 64);
     },
     "FL020c"},
    {"signature length", 1, 0, [](Bytes& f, const InterfaceImage& i) { put_u32_le(f, i.signature, 60); }, "FL020d"},
    {"signature crc", 1, 0, [](Bytes& f, const InterfaceImage& i) { f[i.signature + 70] ^= 1; }, "FL020e"},
    {"signature value", 1, 0,
     [](Bytes& f, const InterfaceImage& i) {
         // The signature block is a length word followed by r at +4..+35 and s at +36..+67, with
         // its CRC at +68; offset +40 falls in s.
         f[i.signature + 40] ^= 1;
         fix_block_crc(f, i.signature, 68);
     },
     "FL0219"},
    {"signature r zero", 1, 0,
     [](Bytes& f, const InterfaceImage& i) {
         // Zeroes all 32 bytes of r, which the boot ROM refuses with a code of its own, FL0218,
         // and not the general FL0219.
         std::fill(f.begin() + static_cast<long>(i.signature + 4), f.begin() + static_cast<long>(i.signature + 36), 0);
         fix_block_crc(f, i.signature, 68);
     },
     "FL0218"},
    {"signed payload", 1, 0, [](Bytes& f, const InterfaceImage& i) { f[i.segment_data[0] + 3] ^= 1; }, "FL0215"},
    {"aes iv crc", 0, 1, [](Bytes& f, const InterfaceImage& i) { f[i.aes_iv + 17] ^= 1; }, "FL0209"},
    {"aes iv value", 0, 1,
     [](Bytes& f, const InterfaceImage& i) {
         // The IV block is 16 bytes with its CRC at +16; repairing the CRC lets the wrong IV
         // through to decryption.
         f[i.aes_iv] ^= 1;  // the first block decrypts wrongly: its CRC fails
         fix_block_crc(f, i.aes_iv, 16);
     },
     "FL0210"},
    {"encrypted data", 0, 1, [](Bytes& f, const InterfaceImage& i) { f[i.segment_data[0] + 100] ^= 1; }, "FL0215"},
};

INSTANTIATE_TEST_SUITE_P(Table, CorruptedPieces,
                         ::testing::Combine(::testing::Values("zv320", "zv31x"), ::testing::ValuesIn(kCorruptions)),
                         [](const auto& info) {
                             // Test names join the family and the case name, with every character
                             // that is not alphanumeric turned into '_', so "zv320" and "header
                             // crc" become zv320_header_crc.
                             std::string n = std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(BootRom, PiecesOutOfOrderAreRefused) {
    BoardConfig cfg;
    cfg.boot_sign = 1;
    RawHost host(cfg);
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    ASSERT_TRUE(host.ask(rom_frame(0x10), true).ok());
    // Before the boot header.
    EXPECT_EQ(host.ask(rom_frame(0x17, Bytes(16, 0)), true).status, "FL0202");
    EXPECT_EQ(host.ask(rom_frame(0x12, Bytes(68, 0)), false).status, "FL0202");
    EXPECT_EQ(host.ask(rom_frame(0x19), false).status, "FL0202");
    // A short boot header.
    EXPECT_EQ(host.ask(rom_frame(0x11, Bytes(175, 0)), false).status, "FL0201");
    // A zv320 boot ROM has no second key command.
    EXPECT_EQ(host.ask(rom_frame(0x13, Bytes(68, 0)), false).status, "FL0101");
}

TEST(BootRom, SegmentsMissingOrCutShortFailTheCheck) {
    RawHost host;
    InterfaceImageRecipe recipe;
    // Two 64-byte segments give a file with the header at 0-175, the first segment header at
    // 176-191 and its data from 192.
    recipe.segments = {{0, program_bytes(64)}, {0, program_bytes(64)}};
    const InterfaceImage img = build_interface_image(recipe);
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    ASSERT_TRUE(host.ask(rom_frame(0x10), true).ok());
    ASSERT_TRUE(host.ask(rom_frame(0x11, ByteView(img.file).first(176)), false).ok());
    ASSERT_TRUE(host.ask(rom_frame(0x17, ByteView(img.file).subspan(176, 16)), true).ok());
    ASSERT_TRUE(host.ask(rom_frame(0x18, ByteView(img.file).subspan(192, 32)), false).ok());
    EXPECT_EQ(host.ask(rom_frame(0x19), false).status, "FL0216");  // half a segment
    // 48 bytes exceed the 32 left in the segment and are refused; the refused chunk is not
    // counted, because the 32-byte chunk that follows from the same offset is accepted.
    EXPECT_EQ(host.ask(rom_frame(0x18, ByteView(img.file).subspan(224, 48)), false).status, "FL0214");  // too long
    ASSERT_TRUE(host.ask(rom_frame(0x18, ByteView(img.file).subspan(224, 32)), false).ok());
    EXPECT_EQ(host.ask(rom_frame(0x19), false).status, "FL0207");  // one of two segments
}

// ---------------------------------------------------------------- signed and encrypted

struct SecureCase {
    std::string family;
    int encrypt;
    int key_sel;
    // cosigned adds a second key whose hash goes in efuse slot 1; key_sel chooses where
    // put_boot_key places the AES key.
    bool cosigned;
};

class SecureImages : public ::testing::TestWithParam<SecureCase> {};

TEST_P(SecureImages, AcceptedWithTheEfuseSetUpAndDecryptedIntoRam) {
    const SecureCase c = GetParam();
    const EcKey key = EcKey::generate();
    const EcKey cosigner = EcKey::generate();
    const Bytes aes_key = sha256(as_bytes("a key for the boot rom"));
    Bytes efuse(c.family == "zv31x" ? 256 : 128, 0);
    put_public_key_hash(efuse, sha256(key.raw_public()));
    if (c.cosigned) put_public_key_hash(efuse, sha256(cosigner.raw_public()), 1);
    // The AES key is cut to the length of its encryption type before it is stored.
    put_boot_key(efuse, c.family, ByteView(aes_key).first(aes_key_length(c.encrypt)), c.key_sel);

    BoardConfig cfg;
    cfg.family = c.family;
    cfg.boot_sign = 1;
    cfg.boot_encrypt = static_cast<std::uint8_t>(c.encrypt);
    cfg.efuse_initial = efuse;
    RawHost host(cfg);

    InterfaceImageRecipe recipe;
    recipe.family = c.family;
    recipe.segments = {{host.board().ram_load_address(), program_bytes(8200)}};
    recipe.sign = 1;
    recipe.key = &key;
    recipe.cosigner = c.cosigned ? &cosigner : nullptr;
    recipe.encrypt_type = c.encrypt;
    recipe.aes_key = aes_key;
    recipe.aes_iv = program_bytes(16);
    recipe.key_sel = c.key_sel;
    const InterfaceImage img = build_interface_image(recipe);
    // The image builder's own output checks out: the signature verifies over the hash input.
    EXPECT_EQ(ecdsa_verify_digest(key.raw_public(), sha256(img.hash_input),
                                  ByteView(img.file).subspan(img.signature + 4, 64)),
              SignatureCheck::Valid);
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(host.feed_image(img.file), "OK");
    // 8200 bytes are zero-padded to 8208, the next multiple of 16.
    Bytes expected = program_bytes(8200);
    expected.resize(8208, 0);
    EXPECT_EQ(host.board().ram_read(host.board().ram_load_address(), 8208), expected);
    EXPECT_EQ(host.ask(rom_frame(0x1a), false).status, "OK");
}

TEST_P(SecureImages, AnotherKeyInTheEfuseBreaksTheDecryption) {
    const SecureCase c = GetParam();
    const EcKey key = EcKey::generate();
    Bytes efuse(c.family == "zv31x" ? 256 : 128, 0);
    put_public_key_hash(efuse, sha256(key.raw_public()));
    // The efuse key (0x5A) differs from the image key (0xA5) while the public key still matches,
    // so the signature passes and the wrongly decrypted segment header fails its CRC, FL0210.
    put_boot_key(efuse, c.family, Bytes(aes_key_length(c.encrypt), 0x5A), c.key_sel);
    BoardConfig cfg;
    cfg.family = c.family;
    cfg.boot_sign = 1;
    cfg.boot_encrypt = static_cast<std::uint8_t>(c.encrypt);
    cfg.efuse_initial = efuse;
    RawHost host(cfg);
    InterfaceImageRecipe recipe;
    recipe.family = c.family;
    recipe.segments = {{0, program_bytes(64)}};
    recipe.sign = 1;
    recipe.key = &key;
    recipe.encrypt_type = c.encrypt;
    recipe.aes_key = Bytes(32, 0xA5);
    recipe.key_sel = c.key_sel;
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(host.feed_image(build_interface_image(recipe).file), "FL0210");
}

INSTANTIATE_TEST_SUITE_P(Table, SecureImages,
                         ::testing::Values(SecureCase{"zv320", 1, 0, false}, SecureCase{"zv320", 2, 0, false},
                                           SecureCase{"zv320", 3, 1, false}, SecureCase{"zv31x", 1, 0, false},
                                           SecureCase{"zv31x", 2, 1, true}, SecureCase{"zv31x", 3, 2, false},
                                           SecureCase{"zv31x", 2, 3, true}));

TEST(BootRom, DecryptionKeyLocationsMatchWhatImageToolsRecord) {
    // zv320 interface images with AES-128 keep the key in slot 4 (bytes 92-107).
    Bytes e320(128, 0);
    for (int i = 0; i < 16; ++i) e320[92 + i] = static_cast<std::uint8_t>(i + 1);
    // zv320 with type 1 and key_sel 0 takes the 16 bytes 92-107, which hold the values 1 to 16.
    EXPECT_EQ(boot_decryption_key("zv320", e320, 1, 0), Bytes(e320.begin() + 92, e320.begin() + 108));
    // zv31x, AES mode 1, key_sel 0: slot 3 = key bytes 16-31, slot 4 = key bytes 0-15.
    Bytes e31x(256, 0);
    for (int i = 0; i < 16; ++i) {
        e31x[76 + i] = static_cast<std::uint8_t>(0x80 + i);  // slot 3
        e31x[92 + i] = static_cast<std::uint8_t>(i);         // slot 4
    }
    Bytes want(32);
    for (int i = 0; i < 16; ++i) {
        want[i] = static_cast<std::uint8_t>(i);
        want[16 + i] = static_cast<std::uint8_t>(0x80 + i);
    }
    // With type 2 the 32-byte key is slot 4 followed by slot 3, and key_sel 0 and 2 yield the same
    // key.
    EXPECT_EQ(boot_decryption_key("zv31x", e31x, 2, 0), want);
    EXPECT_EQ(boot_decryption_key("zv31x", e31x, 2, 2), want);
    // key_sel 1: slot 4 = hi, slot 3 = lo.
    EXPECT_EQ(boot_decryption_key("zv31x", e31x, 1, 1), Bytes(e31x.begin() + 76, e31x.begin() + 92));
}

}  // namespace
}  // namespace zvrk::sim::testing
