// Dual-CPU firmware images: doubled blocks, per-CPU sections and efuse slots,
// co-signing and joining.
#include <gtest/gtest.h>

#include "image/img_fixture.hpp"
#include "image/zvrk_img_create.hpp"
#include "zv31x/zv31x_package.hpp"

namespace zvrk::test {
namespace {

// A 32-byte key in hex. key(n) takes its first n bytes, and section passes it through key_for
// together with each CPU's boot header.
const char* const kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The 16-byte IV every section uses.
const char* const kIvHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

class DualImage : public AppDirTest {
protected:
    // Builds one config section. cpu names the input and output files and keys names the key pair,
    // so Img_Cfg uses cpu0's keys while writing "sp" files. All sections share seg.bin and one
    // pair of efuse files, so builds in one call add to the same efuse files.
    static std::string section(const std::string& name, const std::string& cpu, const std::string& keys,
                               const Bytes& header) {
        const KeyPair& k = key_pair(keys);
        return "[" + name + "]\nboot_header_file = bh_" + cpu + ".bin\nsegdata_file = fw_" + cpu +
               ".bin\nsegheader_file = seg.bin\npublickey_file = " + k.pub + "\nprivatekey_file_uecc = " + k.priv +
               "\naes_key_org = " + key_for(header, kKeyHex) + "\naes_iv = " + kIvHex +
               "\nbootinfo_file = out/bootinfo_" + cpu + ".bin\nimg_file = out/img_" + cpu +
               ".bin\nwhole_img_file = out/whole_" + cpu +
               ".bin\nefuse_file = efuse.bin\nefuse_mask_file = efuse_mask.bin\n";
    }
    // Firmware lengths differ per CPU (100, 70, 33 bytes, zero-filled to 112, 80, 48), so sizes
    // show whose data went where. The efuse files are the 256-byte zv31x record, zeroed. hsp
    // defaults to an unsigned, unencrypted header.
    void setup(const Bytes& h0, const Bytes& h1, const Bytes& hsp = boot_header(0, 0, 0)) {
        write_file_bytes(dir_.file("bh_cpu0.bin"), h0);
        write_file_bytes(dir_.file("bh_cpu1.bin"), h1);
        write_file_bytes(dir_.file("bh_sp.bin"), hsp);
        write_file_bytes(dir_.file("fw_cpu0.bin"), pattern(100, 1));
        write_file_bytes(dir_.file("fw_cpu1.bin"), pattern(70, 2));
        write_file_bytes(dir_.file("fw_sp.bin"), pattern(33, 3));
        write_file_bytes(dir_.file("seg.bin"), Bytes(12, 0));
        write_file_bytes(dir_.file("efuse.bin"), Bytes(256, 0));
        write_file_bytes(dir_.file("efuse_mask.bin"), Bytes(256, 0));
        put("img/img_create_cfg.ini", section("Img_CPU0_Cfg", "cpu0", "cpu0", h0) +
                                          section("Img_CPU1_Cfg", "cpu1", "cpu1", h1) +
                                          section("Img_Cfg", "sp", "cpu0", hsp));
    }
    // Runs img_create with zv31x as chip name and type and img/ as the image directory, so
    // "out/..." paths in the config resolve under the application directory the fixture reads.
    bool build(const std::vector<std::string>& options) {
        return img_create(options, "zv31x", "zv31x", dir_.file("img"));
    }
    // The first n key bytes, for example 24 for AES-192 or 16 for one slot half.
    Bytes key(std::size_t n) const {
        const Bytes k = hexstr_to_bytearray(kKeyHex);
        return Bytes(k.begin(), k.begin() + static_cast<long>(n));
    }

    // Computes expected keys, hashes, ciphertexts and signature checks on its own, apart from the
    // code under test.
    OracleFiles oracle_;
};

TEST_F(DualImage, BootinfoSizesWithDoubledBlocks) {
    const struct {
        int sign, encrypt_type;
        std::size_t size;
    } cases[] = {{0, 0, 176}, {0, 1, 196}, {1, 0, 456}, {1, 3, 476}};
    // 176 header bytes; encryption adds a 20-byte block (196 - 176); signing adds two 68-byte key
    // blocks and two 72-byte signature blocks, 280 bytes, giving 456 and 476.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sign) + "/" + std::to_string(c.encrypt_type));
        setup(boot_header(c.sign, c.encrypt_type, 0), boot_header(0, 0, 0));
        ASSERT_TRUE(build({"-c", "cpu0"}));
        const Bytes b = bytes("out/bootinfo_cpu0.bin");
        ASSERT_EQ(b.size(), c.size);
        if (c.sign == 1) {
            // With no countersigner both copies are identical: key block 176-243 equals 244-311,
            // and signature block 312-383 equals 384-455.
            EXPECT_EQ(Bytes(b.begin() + 176, b.begin() + 244), Bytes(b.begin() + 244, b.begin() + 312));
            EXPECT_EQ(Bytes(b.begin() + 312, b.begin() + 384), Bytes(b.begin() + 384, b.begin() + 456));
            const Bytes raw = oracle_.raw_public(key_pair("cpu0").pub);
            // A key block is the 64-byte raw public key followed by 4 more bytes.
            EXPECT_EQ(Bytes(b.begin() + 176, b.begin() + 240), raw);
        }
        if (c.encrypt_type == 3) {
            // Encryption type 3 is checked as AES-192-CTR of the zero-filled firmware with the
            // first 24 key bytes.
            EXPECT_EQ(bytes("out/img_cpu0.bin"),
                      oracle_.enc("aes-192-ctr", key(24), hexstr_to_bytearray(kIvHex), zero_filled(pattern(100, 1))));
            // With sign 1 the expected byte is 0x02 | 0x04 = 0x06.
            EXPECT_EQ(bytes("efuse.bin")[0], 0x02 | (c.sign << 2));  // AES-192 is efuse mode 2
        }
    }
}

TEST_F(DualImage, AllInterfaceImagesAreJoinedCpu0First) {
    setup(boot_header(0, 0, 0), boot_header(0, 0, 0));
    ASSERT_TRUE(build({"-c", "all", "-i", "if"}));
    const Bytes w0 = bytes("out/whole_cpu0.bin");
    const Bytes w1 = bytes("out/whole_cpu1.bin");
    // 176 header + 16 segment header (12 bytes plus CRC) + 100 firmware bytes zero-filled to 112.
    EXPECT_EQ(w0.size(), 176u + 16 + 112);
    // The joined interface image is cpu0's whole image followed directly by cpu1's.
    EXPECT_EQ(bytes("img/wholeimg_cpu0_cpu1_if.bin"), cat(w0, w1));
}

TEST_F(DualImage, Cpu0CountersignsCpu1) {
    setup(boot_header(1, 0, 0), boot_header(1, 0, 0));
    ASSERT_TRUE(build({"-c", "all", "-i", "media", "-s", "cpu0"}));
    EXPECT_EQ(console_.count("cpu0 sign cpu1"), 1u);
    EXPECT_EQ(console_.count("cpu0 is signer, add signature for cpu1's image"), 1u);
    const Bytes b1 = bytes("out/bootinfo_cpu1.bin");
    ASSERT_EQ(b1.size(), 456u);
    const Bytes hash_input = bytes("out/img_cpu1.bin");
    const Bytes raw0 = oracle_.raw_public(key_pair("cpu0").pub);
    const Bytes raw1 = oracle_.raw_public(key_pair("cpu1").pub);
    // The first key copy stays cpu1's and the second becomes cpu0's, each as raw key plus CRC.
    EXPECT_EQ(Bytes(b1.begin() + 176, b1.begin() + 244), with_crc(raw1));
    EXPECT_EQ(Bytes(b1.begin() + 244, b1.begin() + 312), with_crc(raw0));
    // cpu1 is unencrypted, so both signatures cover img_cpu1.bin alone. Each signature sits 4
    // bytes into its 72-byte block.
    EXPECT_TRUE(oracle_.verify(key_pair("cpu1").pub, hash_input, ByteView(b1).subspan(312 + 4, 64)));
    EXPECT_TRUE(oracle_.verify(key_pair("cpu0").pub, hash_input, ByteView(b1).subspan(384 + 4, 64)));
    // The countersignature block ends with the CRC32 of its first 68 bytes, at offset 452.
    EXPECT_EQ(word(b1, 384 + 68), crc32(ByteView(b1).subspan(384, 68)));
    const Bytes efuse = bytes("efuse.bin");
    // Bytes 28-59 (slots 0 and 1) hold the SHA-256 of cpu0's raw key.
    EXPECT_EQ(Bytes(efuse.begin() + 28, efuse.begin() + 60), oracle_.sha256(raw0));
    // CPU1's own build put its key hash into slots 5 and 6.
    const Bytes h1 = oracle_.sha256(raw1);
    // The 32-byte hash is split: bytes 0-15 go to slot 5 at 108 and bytes 16-31 to slot 6 at 156.
    EXPECT_EQ(Bytes(efuse.begin() + 108, efuse.begin() + 124), Bytes(h1.begin(), h1.begin() + 16));
    EXPECT_EQ(Bytes(efuse.begin() + 156, efuse.begin() + 172), Bytes(h1.begin() + 16, h1.end()));
}

// Both CPUs built in one call into the same efuse files: the lock words hold
// the locks of both builds, so CPU0's flash key stays read-locked.
TEST_F(DualImage, AllKeepsTheLocksOfBothCpusInSharedEfuseFiles) {
    // Both CPUs signed and encrypted, so each build sets write and read locks in the shared files.
    setup(boot_header(1, 1, 0), boot_header(1, 1, 0));
    ASSERT_TRUE(build({"-c", "all"}));
    // Builds a word from a list of bit numbers.
    const auto bits = [](std::initializer_list<int> list) {
        std::uint32_t w = 0;
        for (const int b : list) w |= 1u << b;
        return w;
    };
    // First word: write locks of slots 0-3 and 5 (bits 10-13, 15), read locks of slots 2 and 3 (28, 29).
    const std::uint32_t first = bits({10, 11, 12, 13, 15, 28, 29});
    // Second word: write locks of slots 6-8 (bits 10-12), read locks of slots 7 and 8 (27, 28).
    const std::uint32_t second = bits({10, 11, 12, 27, 28});
    // Data and mask must carry the same merged lock words.
    for (const char* f : {"efuse.bin", "efuse_mask.bin"}) {
        const Bytes e = bytes(f);
        EXPECT_EQ(word(e, 124), first) << f;
        EXPECT_EQ(word(e, 252), second) << f;
    }
}

// CPU1 is built although CPU0 failed; the failure stops co-signing and joining.
TEST_F(DualImage, FailedCpu0BuildStopsCosigningAndJoining) {
    setup(boot_header(1, 0, 0), boot_header(1, 0, 0));
    QZConfigParser cfg(dir_.file("img/img_create_cfg.ini"));
    // Two segment headers for cpu0's one data file make only cpu0's build fail.
    cfg.set("Img_CPU0_Cfg", "segheader_file", "seg.bin seg.bin");
    cfg.write();
    EXPECT_FALSE(build({"-c", "all", "-i", "if", "-s", "cpu0"}));
    EXPECT_EQ(console_.count("segheader count and segdata count not match"), 1u);
    EXPECT_EQ(console_.count("fail to create images!"), 1u);
    EXPECT_EQ(console_.count("cpu0 sign cpu1"), 0u);
    EXPECT_FALSE(exists("out/whole_cpu0.bin"));
    const Bytes w1 = bytes("out/whole_cpu1.bin");
    // 456-byte signed bootinfo + 16 + cpu1's 70 firmware bytes zero-filled to 80.
    ASSERT_EQ(w1.size(), 456u + 16 + 80);
    // Both copies are CPU1's own: nothing countersigned.
    EXPECT_EQ(Bytes(w1.begin() + 176, w1.begin() + 244), Bytes(w1.begin() + 244, w1.begin() + 312));
    EXPECT_EQ(Bytes(w1.begin() + 312, w1.begin() + 384), Bytes(w1.begin() + 384, w1.begin() + 456));
    EXPECT_FALSE(exists("img/wholeimg_cpu0_cpu1_if.bin"));
}

TEST_F(DualImage, Cpu1CountersignsCpu0) {
    setup(boot_header(1, 1, 0), boot_header(1, 0, 0));
    ASSERT_TRUE(build({"-c", "all", "-s", "cpu1"}));
    EXPECT_EQ(console_.count("cpu1 sign cpu0"), 1u);
    EXPECT_EQ(console_.count("cpu1 is signer, add signature for cpu0's image"), 1u);
    const Bytes b0 = bytes("out/bootinfo_cpu0.bin");
    // Signed and encrypted: 456 + 20.
    ASSERT_EQ(b0.size(), 476u);
    // With encryption the signed data starts with the 20-byte block after offset 456, followed by
    // the encrypted image.
    const Bytes hash_input = cat(ByteView(b0).subspan(456), bytes("out/img_cpu0.bin"));
    const Bytes raw0 = oracle_.raw_public(key_pair("cpu0").pub);
    const Bytes raw1 = oracle_.raw_public(key_pair("cpu1").pub);
    EXPECT_EQ(Bytes(b0.begin() + 176, b0.begin() + 244), with_crc(raw0));
    EXPECT_EQ(Bytes(b0.begin() + 244, b0.begin() + 312), with_crc(raw1));
    EXPECT_TRUE(oracle_.verify(key_pair("cpu0").pub, hash_input, ByteView(b0).subspan(312 + 4, 64)));
    EXPECT_TRUE(oracle_.verify(key_pair("cpu1").pub, hash_input, ByteView(b0).subspan(384 + 4, 64)));
    // The header of the co-signed image is its own build's, untouched.
    EXPECT_EQ(word(b0, 172), crc32(ByteView(b0).first(172)));
    // CPU1's key hash in slots 5 and 6 of CPU1's efuse files, masked.
    const Bytes h1 = oracle_.sha256(raw1);
    const Bytes efuse = bytes("efuse.bin");
    const Bytes mask = bytes("efuse_mask.bin");
    EXPECT_EQ(Bytes(efuse.begin() + 108, efuse.begin() + 124), Bytes(h1.begin(), h1.begin() + 16));
    EXPECT_EQ(Bytes(efuse.begin() + 156, efuse.begin() + 172), Bytes(h1.begin() + 16, h1.end()));
    // Both halves of cpu1's key hash are set in the mask as well: 16 bytes of 0xFF each.
    EXPECT_EQ(Bytes(mask.begin() + 108, mask.begin() + 124), Bytes(16, 0xFF));
    EXPECT_EQ(Bytes(mask.begin() + 156, mask.begin() + 172), Bytes(16, 0xFF));
}

TEST_F(DualImage, CosigningNeedsTheOtherBuildAndASignedTarget) {
    setup(boot_header(1, 0, 0), boot_header(1, 0, 0));
    // -s needs both builds, so signing with -c cpu0 alone throws.
    EXPECT_THROW(build({"-c", "cpu0", "-s", "cpu0"}), Error);
    // An unsigned target has no second copies: refused, file untouched.
    setup(boot_header(1, 0, 0), boot_header(0, 0, 0));
    // cpu1's header is unsigned here, so countersigning it throws.
    EXPECT_THROW(build({"-c", "all", "-s", "cpu0"}), Error);
    // cpu1's own build already ran and left its bootinfo at the unsigned 176 bytes; the refusal
    // added nothing.
    EXPECT_EQ(bytes("out/bootinfo_cpu1.bin").size(), 176u);
}

TEST_F(DualImage, InterfaceImagesUseAesModeOneWhateverTheType) {
    setup(boot_header(0, 2, 1), boot_header(0, 0, 0));
    ASSERT_TRUE(build({"-c", "cpu0", "-i", "if"}));
    const Bytes efuse = bytes("efuse.bin");
    // Byte 0 holds AES mode 1 although the header asks for type 2.
    EXPECT_EQ(efuse[0], 0x01);
    // AES mode 1, key_sel 1: slot 4 = key bytes 16-31, slot 3 = key bytes 0-15.
    const Bytes k = key(32);
    EXPECT_EQ(Bytes(efuse.begin() + 92, efuse.begin() + 108), Bytes(k.begin() + 16, k.end()));
    EXPECT_EQ(Bytes(efuse.begin() + 76, efuse.begin() + 92), key(16));
    // The image itself is AES-256-CBC, as its boot header says.
    Bytes seg(4, 0);
    // Expected segment header: 4 zero bytes, the padded length 112 and the CRC of the padded data;
    // with_crc brings it to 16 bytes.
    append_u32_le(seg, 112);
    append_u32_le(seg, crc32(zero_filled(pattern(100, 1))));
    const Bytes plain = cat(with_crc(seg), zero_filled(pattern(100, 1)));
    const Bytes whole = bytes("out/whole_cpu0.bin");
    // Past 176 header bytes and the 20-byte block, the whole image is the encrypted segment header
    // plus data.
    EXPECT_EQ(Bytes(whole.begin() + 196, whole.end()),
              oracle_.enc("aes-256-cbc", key(32), hexstr_to_bytearray(kIvHex), plain));
}

// slots lists the slots whose 16 mask bytes must be all 0xFF; l0 and l1 are the expected lock
// words at 124 and 252, the same in data and mask.
struct EfuseCase {
    const char* name;
    bool cpu1;
    bool pk_hash;
    int aes_mode, key_sel;
    bool sec_eng;
    std::vector<int> slots;
    std::uint32_t l0, l1;
};

TEST_F(DualImage, EfuseSlotsAndLockWords) {
    const EfuseCase cases[] = {
        {"cpu0 mode0 sel0", false, false, 0, 0, true, {2, 3}, (1u << 12) | (1u << 13) | (1u << 28) | (1u << 29), 0},
        {"cpu0 mode0 sel2", false, false, 0, 2, true, {4, 7}, (1u << 14) | (1u << 30), (1u << 11) | (1u << 27)},
        {"cpu0 mode2", false, false, 2, 3, true, {4}, (1u << 14) | (1u << 30), 0},
        {"cpu1 hash", true, true, 0, 0, false, {5, 6}, 1u << 15, 1u << 10},
        {"cpu1 mode1 sel3", true, false, 1, 3, true, {8, 11}, 0, (1u << 12) | (1u << 15) | (1u << 28) | (1u << 31)},
        {"cpu1 mode3", true, false, 3, 0, true, {9}, 0, (1u << 13) | (1u << 29)},
    };
    for (const EfuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        setup(boot_header(0, 0, 0), boot_header(0, 0, 0));
        // Lock bits held before are not kept.
        Bytes before(256, 0);
        put_u32_le(before, 124, 1u << 5);
        put_u32_le(before, 252, 1u << 3);
        write_file_bytes(dir_.file("efuse.bin"), before);
        const QZConfigParser cfg(dir_.file("img/img_create_cfg.ini"));
        // A key hash stands in for the key when pk_hash is set; otherwise only the security engine
        // key, when given, fills slots.
        const std::optional<Bytes> hash = c.pk_hash ? std::optional<Bytes>(pattern(32, 9)) : std::nullopt;
        const std::optional<Bytes> sec = c.sec_eng ? std::optional<Bytes>(key(32)) : std::nullopt;
        (c.cpu1 ? zv31x::img_update_efuse_cpu1 : zv31x::img_update_efuse_cpu0)(cfg, 0, hash, c.aes_mode, std::nullopt,
                                                                               c.key_sel, sec);
        const Bytes data = bytes("efuse.bin");
        const Bytes mask = bytes("efuse_mask.bin");
        EXPECT_EQ(word(data, 124), c.l0);
        EXPECT_EQ(word(mask, 124), c.l0);
        EXPECT_EQ(word(data, 252), c.l1);
        EXPECT_EQ(word(mask, 252), c.l1);
        // Byte 0 of the mask is 0x0F in every case, whatever the AES mode.
        EXPECT_EQ(mask[0], 0x0F);
        for (int slot = 0; slot < 12; ++slot) {
            // The same slot addresses as in the field table test: slot 7 starts at 156 + 16 = 172.
            const std::size_t at = slot < 6 ? 28 + 16 * slot : 156 + 16 * (slot - 6);
            const bool written = std::find(c.slots.begin(), c.slots.end(), slot) != c.slots.end();
            EXPECT_EQ(Bytes(mask.begin() + static_cast<long>(at), mask.begin() + static_cast<long>(at) + 16),
                      Bytes(16, written ? 0xFF : 0x00))
                << "slot " << slot;
        }
    }
}

struct DualEfuseCase {
    const char* name;
    bool cpu1;
    int aes_mode, key_sel;
    char given;  // 'h' key hash, 'f' flash key, 's' security engine key
    // Each Fill gives a slot, the source ('h' hash, 'k' key) and the first source byte copied into
    // it.
    std::vector<Fill> fills;
};

// Makes gtest print a case by its name alone.
void PrintTo(const DualEfuseCase& c, std::ostream* os) { *os << c.name; }

class DualEfuse : public DualImage, public ::testing::WithParamInterface<DualEfuseCase> {};

// The slot tables of both CPUs, row by row: which half of the key lands in
// which slot, its mask, and its lock bits (slot N < 6: write bit 10 + N and
// read bit 26 + N of the first lock word; N >= 6: bits 4 + N and 20 + N of
// the second; a key hash gets no read lock).
TEST_P(DualEfuse, SlotsMasksAndLockWords) {
    const DualEfuseCase& c = GetParam();
    setup(boot_header(0, 0, 0), boot_header(0, 0, 0));
    Bytes data(256, 0), mask(256, 0);
    // Old byte 0 bits are kept: data becomes 0x40 | aes_mode and the mask 0x30 | 0x0F = 0x3F. The
    // seeded lock bits at 124 and 252 are dropped.
    data[0] = 0x40;
    mask[0] = 0x30;
    put_u32_le(data, 124, 1u << 5);
    put_u32_le(mask, 252, 1u << 3);
    write_file_bytes(dir_.file("efuse.bin"), data);
    write_file_bytes(dir_.file("efuse_mask.bin"), mask);
    const Bytes hash = pattern(32, 9);
    const Bytes k32 = key(32);
    const auto given = [&](char what) {
        return c.given == what ? std::optional<Bytes>(what == 'h' ? hash : k32) : std::nullopt;
    };
    (c.cpu1 ? zv31x::img_update_efuse_cpu1 : zv31x::img_update_efuse_cpu0)(
        QZConfigParser(dir_.file("img/img_create_cfg.ini")), 0, given('h'), c.aes_mode, given('f'), c.key_sel,
        given('s'));
    const Bytes d = bytes("efuse.bin");
    const Bytes m = bytes("efuse_mask.bin");
    EXPECT_EQ(d[0], 0x40 | c.aes_mode);
    EXPECT_EQ(m[0], 0x3F);
    std::uint32_t l0 = 0, l1 = 0;
    for (const Fill& f : c.fills) {
        // A key hash is write-locked only; flash and engine keys are also read-locked.
        const bool read_lock = c.given != 'h';
        if (f.slot < 6) {
            // For cpu0_mode0_sel2, slot 4 sets bits 14 and 30 of the first word and slot 7 sets
            // bits 11 and 27 of the second, as in the matching EfuseCase.
            l0 |= (1u << (10 + f.slot)) | (read_lock ? 1u << (26 + f.slot) : 0);
        } else {
            l1 |= (1u << (4 + f.slot)) | (read_lock ? 1u << (20 + f.slot) : 0);
        }
    }
    EXPECT_EQ(word(d, 124), l0);
    EXPECT_EQ(word(m, 124), l0);
    EXPECT_EQ(word(d, 252), l1);
    EXPECT_EQ(word(m, 252), l1);
    // Checks all 12 slots of data and mask against the fills, with every slot not named left zero.
    expect_key_slots(d, m, 12, c.fills, hash, k32);
}

// hi = key bytes 16-31, lo = key bytes 0-15.
constexpr int kHi = 16;
constexpr int kLo = 0;

// The test names come from the case names. Modes 2 and 3 place only the low 16 key bytes, in one
// slot (4 for cpu0, 9 for cpu1).
INSTANTIATE_TEST_SUITE_P(
    Table, DualEfuse,
    ::testing::Values(DualEfuseCase{"cpu0_hash", false, 0, 0, 'h', {{0, 'h', 0}, {1, 'h', 16}}},
                      DualEfuseCase{"cpu0_flash_key", false, 3, 0, 'f', {{2, 'k', 0}, {3, 'k', 16}}},
                      DualEfuseCase{"cpu0_mode0_sel0", false, 0, 0, 's', {{2, 'k', kHi}, {3, 'k', kLo}}},
                      DualEfuseCase{"cpu0_mode0_sel1", false, 0, 1, 's', {{3, 'k', kHi}, {4, 'k', kLo}}},
                      DualEfuseCase{"cpu0_mode0_sel2", false, 0, 2, 's', {{4, 'k', kHi}, {7, 'k', kLo}}},
                      DualEfuseCase{"cpu0_mode0_sel3", false, 0, 3, 's', {{7, 'k', kHi}, {2, 'k', kLo}}},
                      DualEfuseCase{"cpu0_mode1_sel0", false, 1, 0, 's', {{3, 'k', kHi}, {4, 'k', kLo}}},
                      DualEfuseCase{"cpu0_mode1_sel1", false, 1, 1, 's', {{4, 'k', kHi}, {3, 'k', kLo}}},
                      DualEfuseCase{"cpu0_mode1_sel2", false, 1, 2, 's', {{3, 'k', kHi}, {4, 'k', kLo}}},
                      DualEfuseCase{"cpu0_mode1_sel3", false, 1, 3, 's', {{4, 'k', kHi}, {3, 'k', kLo}}},
                      DualEfuseCase{"cpu0_mode2_sel1", false, 2, 1, 's', {{4, 'k', kLo}}},
                      DualEfuseCase{"cpu0_mode3_sel3", false, 3, 3, 's', {{4, 'k', kLo}}},
                      DualEfuseCase{"cpu1_hash", true, 0, 0, 'h', {{5, 'h', 0}, {6, 'h', 16}}},
                      DualEfuseCase{"cpu1_flash_key", true, 1, 0, 'f', {{7, 'k', 0}, {8, 'k', 16}}},
                      DualEfuseCase{"cpu1_mode0_sel0", true, 0, 0, 's', {{8, 'k', kHi}, {9, 'k', kLo}}},
                      DualEfuseCase{"cpu1_mode0_sel1", true, 0, 1, 's', {{9, 'k', kHi}, {10, 'k', kLo}}},
                      DualEfuseCase{"cpu1_mode0_sel2", true, 0, 2, 's', {{10, 'k', kHi}, {11, 'k', kLo}}},
                      DualEfuseCase{"cpu1_mode0_sel3", true, 0, 3, 's', {{11, 'k', kHi}, {8, 'k', kLo}}},
                      DualEfuseCase{"cpu1_mode1_sel0", true, 1, 0, 's', {{8, 'k', kHi}, {9, 'k', kLo}}},
                      DualEfuseCase{"cpu1_mode1_sel1", true, 1, 1, 's', {{9, 'k', kHi}, {11, 'k', kLo}}},
                      DualEfuseCase{"cpu1_mode1_sel2", true, 1, 2, 's', {{11, 'k', kHi}, {8, 'k', kLo}}},
                      DualEfuseCase{"cpu1_mode1_sel3", true, 1, 3, 's', {{8, 'k', kHi}, {11, 'k', kLo}}},
                      DualEfuseCase{"cpu1_mode2_sel2", true, 2, 2, 's', {{9, 'k', kLo}}},
                      DualEfuseCase{"cpu1_mode3_sel0", true, 3, 0, 's', {{9, 'k', kLo}}}),
    [](const ::testing::TestParamInfo<DualEfuseCase>& i) { return std::string(i.param.name); });

TEST_F(DualImage, SingleImageAndProductionEntry) {
    setup(boot_header(0, 0, 0), boot_header(0, 0, 0));
    // The images of Img_Cfg carry the "sp" file names and cpu0's key pair, as section wrote them.
    ASSERT_TRUE(build({}));  // no -c: the single image of Img_Cfg, media
    EXPECT_EQ(bytes("out/img_sp.bin"), zero_filled(pattern(33, 3)));
    EXPECT_EQ(console_.count("========= image create ========="), 1u);
    // Given "CPU1", this entry writes cpu0's media image and no cpu1 image.
    EXPECT_TRUE(create_sp_media_image_file(dir_.file("img/img_create_cfg.ini"), "zv31x", "CPU1"));
    EXPECT_EQ(bytes("out/img_cpu0.bin"), zero_filled(pattern(100, 1)));
    EXPECT_FALSE(exists("out/img_cpu1.bin"));
}

TEST_F(DualImage, BadOptionsFallBackToTheDefaults) {
    setup(boot_header(0, 0, 0), boot_header(0, 0, 0));
    // The unknown -x is printed along with the usage, and the options fall back to their defaults:
    // the single Img_Cfg image is built instead of cpu0's.
    ASSERT_TRUE(build({"-c", "cpu0", "-x"}));
    EXPECT_EQ(console_.count("option -x not recognized"), 1u);
    EXPECT_EQ(console_.count("-c/--cpu=       :cpu type: cpu0 cpu1 or all"), 1u);
    EXPECT_TRUE(exists("out/img_sp.bin"));
    EXPECT_FALSE(exists("out/img_cpu0.bin"));
}

}  // namespace
}  // namespace zvrk::test
