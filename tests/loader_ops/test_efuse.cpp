// Efuse operations against the simulated board: the order of writes, masked
// verification, what reaches the efuse, the MAC read and the AES key record.
// No efuse content or key may appear on the console.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link/zvrk_com_if_uart.hpp"
#include "loader_bench.hpp"
#include "scripted_loader.hpp"

namespace zvrk::test {
namespace {

// An image with a mask that covers exactly its set bits, and a lock word.
struct Image {
    // The bytes written into the efuse, block by block, in 128-byte blocks.
    Bytes data;
    // Bits that the read-back must match; bits outside it are ignored by the comparison.
    Bytes mask;
};

Image make_image(std::size_t size, std::uint32_t seed) {
    Image im{LoaderBench::pattern(size, seed), Bytes(size, 0)};
    for (std::size_t i = 0; i < size; ++i) {
        // The last 4 bytes of each 128-byte block hold the lock word and are filled in separately
        // below.
        if (i % 128 >= 124) continue;
        // 0x5A keeps only bits 1, 3, 4 and 6. E.g. a pattern byte 0xFF gives data 0x5A and mask
        // 0xDB, since bits 0 and 7 are masked while staying unset.
        im.data[i] &= 0x5A;  // leave some bits unset and unmasked
        im.mask[i] = im.data[i] | 0x81;
        im.data[i] &= im.mask[i];
    }
    // Lock words: write-lock two fields, no read locks, so every step reads back.
    for (std::size_t block = 0; block < size / 128; ++block) {
        // The lock word 0x300 (bits 8 and 9) sits at offset 124 of every block and is fully
        // masked.
        put_u32_le(im.data, block * 128 + 124, 0x00000300);
        put_u32_le(im.mask, block * 128 + 124, 0x00000300);
    }
    return im;
}

struct Files {
    std::string data, mask;
};

// The file names are fixed, so a second call in the same bench overwrites the first image.
Files write_image(LoaderBench& b, const Image& im) {
    write_file_bytes(b.dir.file("efusedata.bin"), im.data);
    write_file_bytes(b.dir.file("efusedata_mask.bin"), im.mask);
    return {b.dir.file("efusedata.bin"), b.dir.file("efusedata_mask.bin")};
}

// Neither the image nor the efuse read back may be printed.
void expect_not_printed(const LoaderBench& b, ByteView bytes) {
    const std::string all = b.console.all();
    // Pieces are taken every 8 bytes; a tail shorter than 8 bytes is not checked. All-zero pieces
    // are skipped.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                          bytes.begin() + static_cast<std::ptrdiff_t>(i + 8));
        if (piece == Bytes(8, 0)) continue;
        ASSERT_EQ(all.find(bytes_to_hex(piece)), std::string::npos) << "efuse bytes printed at " << i;
    }
}

struct OrderCase {
    const char* family;
    std::size_t size;
    int verify;
    std::vector<std::uint8_t> ids;
    // A body write starts at block * 128, and a lock-word write at block * 128 + 112.
    std::vector<std::uint32_t> offsets;  // start offsets of the writes
};

class EfuseOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(EfuseOrder, BodyBeforeLockWordBlockByBlock) {
    const OrderCase& c = GetParam();
    LoaderBench b(board_config(c.family));
    b.start_loader();
    const Image im = make_image(c.size, 11);
    const Files f = write_image(b, im);
    const Bytes efuse_before = b.board->efuse();

    // The loader is ready and the tap is cleared, so the frames split below are only the efuse
    // writes and read-backs.
    ASSERT_TRUE(b.loader.efuse_load_specified(f.data, f.mask, c.verify));

    const auto frames = split_frames(b.tap->take());
    std::vector<std::uint8_t> ids;
    std::vector<std::uint32_t> offsets;
    for (const auto& fr : frames) {
        ids.push_back(fr.id);
        if (fr.id == 0x40) {
            offsets.push_back(read_u32_le(fr.payload, 0));
            // A write at offset 112 within its block carries the lock word. Its 20-byte payload is
            // a 4-byte address plus bytes 112-127, while a body write carries 4 + 128 bytes.
            const bool lock = read_u32_le(fr.payload, 0) % 128 == 112;
            EXPECT_EQ(fr.payload.size(), lock ? 20U : 132U);
        } else {
            // A read-back payload is 8 bytes: the start offset and the length.
            EXPECT_EQ(fr.payload.size(), 8U);
        }
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(offsets, c.offsets);

    // The efuse holds the image's bits and nothing else changed.
    Bytes expected = efuse_before;
    // Efuse bits are only ever set, so the expected content is the earlier content ORed with the
    // image.
    for (std::size_t i = 0; i < im.data.size(); ++i) expected[i] |= im.data[i];
    EXPECT_EQ(b.board->efuse(), expected);
    // One "verify success" is printed per read-back, and with verification on, half the frames are
    // read-backs.
    EXPECT_EQ(b.console.count("verify success"), c.verify ? c.ids.size() / 2 : 0U);
    EXPECT_EQ(b.console.count("load efuse 0"), 1U);
    EXPECT_EQ(b.console.count("load efuse 1"), c.size > 128 ? 1U : 0U);
    EXPECT_EQ(b.console.count("finished"),
              1U + (c.verify ? c.ids.size() / 2 : 0U));  // one per read-back, one at the end
    EXPECT_EQ(b.loader._error_code, "");
    expect_not_printed(b, im.data);
}

INSTANTIATE_TEST_SUITE_P(
    Images, EfuseOrder,
    ::testing::Values(OrderCase{"zv320", 128, 0, {0x40, 0x40}, {0, 112}},
                      OrderCase{"zv320", 128, 1, {0x40, 0x41, 0x40, 0x41}, {0, 112}},
                      OrderCase{"zv31x", 256, 0, {0x40, 0x40, 0x40, 0x40}, {0, 112, 128, 240}},
                      OrderCase{
                          "zv31x", 256, 1, {0x40, 0x41, 0x40, 0x41, 0x40, 0x41, 0x40, 0x41}, {0, 112, 128, 240}}));

TEST(EfuseVerify, ReadBacksAskForTheStepsBytes) {
    LoaderBench b(board_config("zv31x"));
    b.start_loader();
    const Files f = write_image(b, make_image(256, 3));
    ASSERT_TRUE(b.loader.efuse_load_specified(f.data, f.mask, 1));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
    for (const auto& fr : split_frames(b.tap->take()))
        if (fr.id == 0x41) reads.emplace_back(read_u32_le(fr.payload, 0), read_u32_le(fr.payload, 4));
    // The body read asks for 128 bytes from the block start, and the lock read asks for 16 bytes
    // from offset 112.
    EXPECT_EQ(reads,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 128}, {112, 16}, {128, 128}, {240, 16}}));
}

TEST(EfuseVerify, BlockZeroBodyMismatchLeavesItsLockWordUnwritten) {
    LoaderBench b;
    b.start_loader();
    Image im = make_image(128, 5);
    // Bit 1 is set in the data but cleared from the mask, so the masked read-back can never equal
    // the expected byte (see EfuseCompare).
    im.data[5] |= 0x02;  // a set bit outside its mask: the masked read-back cannot equal it
    im.mask[5] &= static_cast<std::uint8_t>(~0x02);
    const Files f = write_image(b, im);

    EXPECT_FALSE(b.loader.efuse_load_specified(f.data, f.mask, 1));
    // The body read-back fails, so the lock-word write never follows.
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x40, 0x41}));
    EXPECT_EQ(read_u32_le(b.board->efuse(), 124), 0U);  // lock word untouched
    EXPECT_EQ(b.loader._error_code, "0022");
    EXPECT_EQ(b.console.count("verify fail"), 1U);
    expect_not_printed(b, im.data);
}

TEST(EfuseVerify, BlockOneMismatchKeepsBlockZeroWrittenAndLocked) {
    LoaderBench b(board_config("zv31x"));
    b.start_loader();
    Image im = make_image(256, 6);
    // Byte 130 is in block 1's body, so block 0's body and lock word are written and verified
    // first.
    im.data[130] |= 0x04;
    im.mask[130] &= static_cast<std::uint8_t>(~0x04);
    const Files f = write_image(b, im);

    EXPECT_FALSE(b.loader.efuse_load_specified(f.data, f.mask, 1));
    const Bytes efuse = b.board->efuse();
    EXPECT_EQ(Bytes(efuse.begin(), efuse.begin() + 128), Bytes(im.data.begin(), im.data.begin() + 128));
    EXPECT_EQ(read_u32_le(efuse, 252), 0U);  // block 1 lock word not written
    // The six commands are block 0's two write/read pairs, then block 1's body write and its
    // failing read.
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x40, 0x41, 0x40, 0x41, 0x40, 0x41}));
    EXPECT_EQ(b.loader._error_code, "0022");
}

TEST(EfuseVerify, BitsAlreadySetOutsideTheMaskDoNotFail) {
    LoaderBench b;
    const Image im = make_image(128, 7);
    // Factory bits where the mask is 0 (bits 1 and 2 of every body byte are unmasked).
    Bytes factory(124, 0x06);
    // The factory bits are kept only where the mask is 0, and they are set before the loader
    // starts, so the read-back carries them.
    for (std::size_t i = 0; i < 124; ++i) factory[i] &= static_cast<std::uint8_t>(~im.mask[i]);
    b.board->faults().set_efuse_bits(0, factory);
    b.start_loader();
    const Files f = write_image(b, im);
    // The comparison ignores those extra bits, so verification passes.
    EXPECT_TRUE(b.loader.efuse_load_specified(f.data, f.mask, 1));
    EXPECT_EQ(b.loader._error_code, "");
}

TEST(EfuseVerify, ReadFailureRecords0020Then0022) {
    LoaderBench b;
    b.start_loader();
    b.add_fault(sim::FaultKind::FailStatus, 0x41);
    const Files f = write_image(b, make_image(128, 8));
    EXPECT_FALSE(b.loader.efuse_load_specified(f.data, f.mask, 1));
    // 0020 comes from the failed read and is kept as the first code; 0022 is still printed
    // afterwards.
    EXPECT_EQ(b.loader._error_code, "0020");
    EXPECT_TRUE(b.console.contains("\"errorcode\": \"0022\""));
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x40, 0x41}));  // no retry, no lock word
}

TEST(EfuseWrite, RefusedWriteRecords0021AndStops) {
    LoaderBench b;
    b.start_loader();
    // nth = 2 makes the second 0x40, block 0's lock-word write, fail; verification is off, so no
    // read-backs come between.
    b.add_fault(sim::FaultKind::FailStatus, 0x40, 2);  // the lock word write is refused
    const Image im = make_image(128, 9);
    const Files f = write_image(b, im);
    EXPECT_FALSE(b.loader.efuse_load_specified(f.data, f.mask, 0));
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x40, 0x40}));
    EXPECT_EQ(b.loader._error_code, "0021");
    EXPECT_EQ(b.console.count("write fail"), 1U);
    // The lock word stays zero after the refused write.
    EXPECT_EQ(read_u32_le(b.board->efuse(), 124), 0U);
}

TEST(EfuseWrite, BadImageSizesAreRefusedBeforeAnyWrite) {
    const struct {
        const char* name;
        std::size_t data, mask;
    } cases[] = {{"short data", 100, 100},
                 {"short mask", 128, 64},
                 {"unequal", 256, 128},
                 {"empty", 0, 0},
                 {"too long", 384, 384}};
    // Each pair of sizes must raise before any command is sent. The default board's efuse is 128
    // bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderBench b;
        b.start_loader();
        write_file_bytes(b.dir.file("d.bin"), Bytes(c.data, 0));
        write_file_bytes(b.dir.file("m.bin"), Bytes(c.mask, 0));
        EXPECT_THROW(b.loader.efuse_load_specified(b.dir.file("d.bin"), b.dir.file("m.bin"), 1), Error);
        EXPECT_TRUE(b.commands().empty());
    }
}

TEST(EfuseWrite, MissingFileRaises) {
    LoaderBench b;
    b.start_loader();
    // Neither file exists, and the call raises before anything is sent.
    EXPECT_THROW(b.loader.efuse_load_specified(b.dir.file("none.bin"), b.dir.file("none_mask.bin")), Error);
    EXPECT_TRUE(b.commands().empty());
}

TEST(EfuseWrite, HandshakeFirstWhenAsked) {
    LoaderBench b;
    b.start_loader();
    b.add_fault(sim::FaultKind::NoSync, std::nullopt, 1, sim::Fault::kAlways);
    const Files f = write_image(b, make_image(128, 1));
    // The fourth argument asks for a handshake, which the silent chip fails, so nothing reaches
    // the efuse.
    EXPECT_FALSE(b.loader.efuse_load_specified(f.data, f.mask, 0, 1));
    EXPECT_TRUE(b.console.contains("efuse load shake hand"));
    EXPECT_EQ(b.loader._error_code, "0001");
    EXPECT_EQ(b.board->efuse(), Bytes(128, 0));
}

// The rule these cases show: per byte, (read & mask) must equal expected. A read-back shorter than
// the mask is a mismatch, and a mask and expected of different lengths raise.
TEST(EfuseCompare, MaskedComparison) {
    const struct {
        const char* name;
        Bytes read, mask, expected;
        bool same;
    } cases[] = {
        {"equal", {0x0F, 0xF0}, {0xFF, 0xFF}, {0x0F, 0xF0}, true},
        {"extra bits outside the mask", {0xFF, 0xF3}, {0x0F, 0xF0}, {0x0F, 0xF0}, true},
        {"a masked bit missing", {0x0E, 0xF0}, {0x0F, 0xF0}, {0x0F, 0xF0}, false},
        {"expected bit outside the mask", {0xFF}, {0x0F}, {0x1F}, false},
        {"short read-back", {0x0F}, {0xFF, 0xFF}, {0x0F, 0x00}, false},
        {"empty", {}, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZVRK_Eflash_Loader::efuse_compare(c.read, c.mask, c.expected), c.same);
    }
    EXPECT_THROW(ZVRK_Eflash_Loader::efuse_compare(Bytes{1, 2}, Bytes{0xFF}, Bytes{1, 2}), Error);
}

TEST(EfuseRead, PlainReadAndOutputFile) {
    LoaderBench b;
    const Bytes factory = LoaderBench::pattern(16, 12);
    // Preset bits at offset 20, so the read must start at the given offset rather than at 0.
    b.board->faults().set_efuse_bits(20, factory);
    b.start_loader();
    // Handshake 0 and an output path: the bytes come back and also go to the file, and are not
    // printed.
    const auto [ok, data] = b.loader.efuse_read_main_process(20, 16, 0, b.dir.file("efuse.bin"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*data, factory);
    EXPECT_EQ(read_file_bytes(b.dir.file("efuse.bin")), factory);
    expect_not_printed(b, factory);

    // The refused 0x41 gives failure and 0020; the bench had no code yet, so this one is recorded.
    b.add_fault(sim::FaultKind::FailStatus, 0x41);
    EXPECT_FALSE(b.loader.efuse_read_main_process(0, 16).first);
    EXPECT_EQ(b.loader._error_code, "0020");
}

TEST(MacAddress, CrcCheckedReplyAndFailures) {
    LoaderBench b;
    b.start_loader();
    // Only the MAC read's own output is searched for the MAC text.
    b.console.clear();  // the boot ROM's boot info, logged during the load, may carry the MAC
    const auto [ok, mac] = b.loader.efuse_read_mac_addr_process(0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*mac, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_FALSE(b.console.contains("112233445566"));

    b.board->faults().set_bad_mac_crc(true);
    EXPECT_FALSE(b.loader.efuse_read_mac_addr_process(0).first);
    // A reply with a wrong CRC records 0008.
    EXPECT_EQ(b.loader._error_code, "0008");

    b.board->faults().set_bad_mac_crc(false);
    // Both records are cleared, because the first code recorded would otherwise stay.
    b.loader._error_code.clear();
    set_error_code("FFFF");
    b.add_fault(sim::FaultKind::FailStatus, 0x42);
    EXPECT_FALSE(b.loader.efuse_read_mac_addr_process(0).first);
    EXPECT_EQ(b.loader._error_code, "0007");

    // A reply cut short inside its status word is no reply at all.
    b.loader._error_code.clear();
    b.add_fault(sim::FaultKind::ShortReply, 0x42);
    // A reply cut inside its status word is treated as a failed command, 0007, not as a CRC
    // failure.
    EXPECT_FALSE(b.loader.efuse_read_mac_addr_process(0).first);
    EXPECT_EQ(b.loader._error_code, "0007");
}

// Well-formed replies whose payload the simulator would never send, played by a scripted peer.
TEST(MacAddress, ScriptedPayloadsAndTheCrcLine) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    const Bytes mac{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const std::uint32_t crc = crc32(mac);
    // Builds a scripted reply: 'O','K', the payload length as u16 little-endian, then the payload.
    const auto reply = [&](Bytes payload) {
        Bytes r{'O', 'K'};
        append_u16_le(r, static_cast<std::uint16_t>(payload.size()));
        r.insert(r.end(), payload.begin(), payload.end());
        return r;
    };
    Bytes good = mac;
    append_u32_le(good, crc);
    Bytes bad_crc = good;
    // The CRC is appended little-endian at bytes 6-9, so flipping bit 0 of byte 9 makes the
    // received value crc ^ 0x01000000.
    bad_crc[9] ^= 0x01;
    const struct {
        const char* name;
        Bytes payload;
        bool ok;
        std::string line;  // the CRC line printed, empty when none
    } cases[] = {
        {"crc matches", good, true, ""},
        {"last crc byte changed", bad_crc, false,
         fmt::format("mac addr crc: {:08x}, received: {:08x}", crc, crc ^ 0x01000000u)},
        {"crc missing", mac, false, fmt::format("mac addr crc: {:08x}, received:", crc)},
        {"mac cut short", Bytes(mac.begin(), mac.begin() + 4), false,
         fmt::format("mac addr crc: {:08x}, received:", crc32(ByteView(mac).first(4)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own console, error code and scripted peer, so lines and codes from one
        // case cannot reach another.
        ConsoleLines console;
        set_error_code("FFFF");
        ScriptedLoader scripted;
        auto& script = scripted.script;
        auto& loader = scripted.loader;
        script->replies.push_back(reply(c.payload));

        const auto [ok, got] = loader.efuse_read_mac_addr_process(0);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(got, mac);
            EXPECT_EQ(loader._error_code, "");
        } else {
            EXPECT_FALSE(got.has_value());
            EXPECT_EQ(loader._error_code, "0008");
            EXPECT_EQ(console.count(c.line), 1U) << console.all();
        }
        ASSERT_EQ(script->written.size(), 1U);
        // With handshake 0 the only write is the 0x42 frame: empty payload, checksum 0.
        EXPECT_EQ(script->written[0], (Bytes{0x42, 0x00, 0x00, 0x00}));
    }
}

TEST(MacAddress, HandshakesByDefault) {
    LoaderBench b;
    ASSERT_TRUE(b.loader.load_helper_bin("uart", b.loader_file()));
    // The default argument handshakes, which prints the load text.
    const auto [ok, mac] = b.loader.efuse_read_mac_addr_process();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(b.console.contains("flash load shake hand"));
}

struct KeyCase {
    // digits is the key's length in hex digits; mode is the value expected in the low bits of
    // efuse byte 0.
    std::size_t digits;
    std::uint8_t mode;
};

class AesKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(AesKey, RecordIsWrittenVerifiedAndLockedWithoutPrintingTheKey) {
    const KeyCase c = GetParam();
    LoaderBench b;
    b.start_loader();
    std::string key;
    // The key is digits / 2 bytes: 16, 24 or 32 for modes 1, 2 and 3.
    const Bytes key_bytes = LoaderBench::pattern(c.digits / 2, 77);
    key = bytes_to_hex(key_bytes);

    ASSERT_TRUE(b.loader.efuse_load_aes_key("flash_aes_key", {key, ""}, 1));

    const Bytes efuse = b.board->efuse();
    // Byte 0 carries 0x80 plus the mode, e.g. 0x82 for a 48-digit key.
    EXPECT_EQ(efuse[0], 0x80 | c.mode);  // ef_cpu_enc_en + ef_sf_aes_mode
    EXPECT_EQ(Bytes(efuse.begin() + 60, efuse.begin() + 60 + static_cast<std::ptrdiff_t>(key_bytes.size())), key_bytes);
    // The key starts at byte 60 and is zero-padded up to byte 92.
    EXPECT_EQ(Bytes(efuse.begin() + 60 + static_cast<std::ptrdiff_t>(key_bytes.size()), efuse.begin() + 92),
              Bytes(32 - key_bytes.size(), 0));
    // The lock word sets bits 21, 22, 28 and 29 and no others.
    EXPECT_EQ(read_u32_le(efuse, 124), (1u << 21) | (1u << 22) | (1u << 28) | (1u << 29));
    // Nothing outside the record's fields.
    for (std::size_t i = 1; i < 124; ++i) {
        if (i < 60 || i >= 92) {
            EXPECT_EQ(efuse[i], 0) << i;
        }
    }
    // One block: the body write and read-back, then the lock-word write and read-back.
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x40, 0x41, 0x40, 0x41}));

    const std::string all = b.console.all();
    EXPECT_EQ(all.find(key), std::string::npos);
    // Neither the full key text nor the hex of its first 8 bytes may be printed.
    EXPECT_EQ(all.find(bytes_to_hex(ByteView(key_bytes).first(8))), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lengths, AesKey, ::testing::Values(KeyCase{32, 1}, KeyCase{48, 2}, KeyCase{64, 3}));

TEST(AesKey, KeyOfAnotherLengthIsRefusedBeforeAnyWrite) {
    LoaderBench b;
    b.start_loader();
    for (const std::size_t digits : {std::size_t{0}, std::size_t{30}, std::size_t{40}, std::size_t{66}}) {
        const std::string key(digits, 'a');
        try {
            b.loader.efuse_load_aes_key("flash_aes_key", {key, ""}, 1);
            ADD_FAILURE() << digits << " digits accepted";
        } catch (const Error& e) {
            // An empty key would be found in any message, so the search runs only for nonempty
            // keys.
            if (digits > 0) {
                EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
            }
        }
    }
    EXPECT_TRUE(b.commands().empty());
    EXPECT_EQ(b.board->efuse(), Bytes(128, 0));
}

TEST(AesKey, DualCpuFamilyHasNoKeyBuilder) {
    LoaderBench b(board_config("zv31x"));
    b.start_loader();
    // A zv31x board raises for this key record before any write.
    EXPECT_THROW(b.loader.efuse_load_aes_key("flash_aes_key", {std::string(32, '1'), ""}, 1), Error);
    EXPECT_TRUE(b.commands().empty());
}

}  // namespace
}  // namespace zvrk::test
