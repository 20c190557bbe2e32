// The eflash loader of a simulated board, driven with raw frames.
#include <gtest/gtest.h>

#include "sim_crypto.hpp"
#include "sim_test_util.hpp"

namespace zvrk::sim::testing {
namespace {

// Each test runs once per chip family string given to INSTANTIATE_TEST_SUITE_P, on a fresh RawHost
// built from a BoardConfig that only sets the family.
class EflashTest : public ::testing::TestWithParam<std::string> {
protected:
    // boot_loader runs before every test, so all loader commands below reach a running eflash
    // loader and not the boot ROM.
    void SetUp() override {
        BoardConfig cfg;
        cfg.family = GetParam();
        host_ = std::make_unique<RawHost>(cfg);
        host_->boot_loader();
    }
    RawHost& host() { return *host_; }
    Board& board() { return host_->board(); }
    // Wraps id and payload with loader_frame, which fills in the checksum and length; with_payload
    // tells the host to read a reply payload after the two-byte status.
    Answer ask(std::uint8_t id, ByteView payload, bool with_payload = false) {
        return host_->ask(loader_frame(id, payload), with_payload);
    }
    // A unique_ptr because the host can only be built in SetUp, after GetParam gives the family.
    std::unique_ptr<RawHost> host_;
};

TEST_P(EflashTest, JedecIdFrameFromTheExample) {
    // A hand-built frame with id 0x36, checksum 0 and length 0. Only the first three payload bytes
    // are compared, so a longer reply also passes.
    const Answer a = host().ask(Bytes{0x36, 0x00, 0x00, 0x00}, true);
    ASSERT_TRUE(a.ok());
    ASSERT_GE(a.payload.size(), 3U);
    EXPECT_EQ(Bytes(a.payload.begin(), a.payload.begin() + 3), (Bytes{0xEF, 0x40, 0x15}));
}

TEST_P(EflashTest, EraseFrameFromTheExampleErasesTheFirstSectorOnly) {
    board().flash_preload(0, Bytes(0x2000, 0x00));
    // Layout: id, checksum, 16-bit little-endian length, then the start and end words. The
    // checksum 0x16 is the low byte of 0x08 + 0x00 + 0xFF + 0x0F = 0x116. The end 0x0FFF is
    // inclusive, so only sector 0 is erased.
    const Answer a = host().ask(Bytes{0x30, 0x16, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x0F, 0x00, 0x00}, false);
    EXPECT_EQ(a.status, "OK");
    EXPECT_EQ(board().flash_read(0, 0x1000), Bytes(0x1000, 0xFF));
    EXPECT_EQ(board().flash_read(0x1000, 0x1000), Bytes(0x1000, 0x00));
}

TEST_P(EflashTest, EraseCoversEverySectorTheInclusiveRangeTouches) {
    board().flash_preload(0, Bytes(0x4000, 0x00));
    // 0x1FFF..0x2000 touches sectors 1 and 2.
    EXPECT_TRUE(ask(0x30, words({0x1FFF, 0x2000})).ok());
    // 0x0FFF is the last byte of sector 0, which the range does not reach.
    EXPECT_EQ(board().flash_read(0x0FFF, 1), Bytes{0x00});
    // Both touched sectors are erased in full, 0x1000 through 0x2FFF, though the range covers only
    // two bytes.
    EXPECT_EQ(board().flash_read(0x1000, 0x2000), Bytes(0x2000, 0xFF));
    EXPECT_EQ(board().flash_read(0x3000, 1), Bytes{0x00});
    // A range that ends before it starts (an empty file at 0x1000) and one past the end are refused.
    EXPECT_EQ(ask(0x30, words({0x1000, 0x0FFF})).status, "FL0002");
    // An end equal to flash_size is one byte past the last address.
    EXPECT_EQ(ask(0x30, words({0, static_cast<std::uint32_t>(board().config().flash_size)})).status, "FL0002");
}

TEST_P(EflashTest, ChecksumIsTheLowByteOfLengthAndPayloadBytes) {
    // 300 bytes of 0xFF overflow the byte sum many times.
    Bytes payload = words({0x2000});
    // words gives the 4-byte address; the resize appends 300 data bytes, so the length field is
    // 304 and the byte sum wraps many times.
    payload.resize(4 + 300, 0xA5);
    Bytes frame = loader_frame(0x31, payload);
    // The sum starts with both length bytes, skips the id and checksum bytes, and then adds every
    // payload byte.
    unsigned sum = frame[2] + frame[3];
    for (std::size_t i = 4; i < frame.size(); ++i) sum += frame[i];
    EXPECT_EQ(frame[1], static_cast<std::uint8_t>(sum));
    EXPECT_TRUE(host().ask(frame, false).ok());
    EXPECT_EQ(board().flash_read(0x2000, 300), Bytes(300, 0xA5));

    struct Case {
        std::uint8_t id;
        Bytes payload;
        bool with_payload;
    };
    // One case each for write, erase, read, efuse write and 0x3B, so the checksum check is shown
    // to run before any command-specific handling.
    const std::vector<Case> cases{{0x31, words({0x3000, 0x11223344}), false},
                                  {0x30, words({0x0, 0xFFF}), false},
                                  {0x32, words({0x0, 16}), true},
                                  {0x40, words({0, 0x01}), false},
                                  {0x3B, words({0x40000}), false}};
    for (const Case& c : cases) {
        Bytes bad = loader_frame(c.id, c.payload);
        // Adding 1 makes the checksum off by exactly one; the cast wraps 0xFF to 0x00.
        bad[1] = static_cast<std::uint8_t>(bad[1] + 1);
        EXPECT_EQ(host().ask(bad, c.with_payload).status, "FL0103") << int(c.id);
    }
    // None of the refused commands ran.
    EXPECT_EQ(board().flash_read(0x3000, 4), Bytes(4, 0xFF));
    // 0x2000 still holds the 0xA5 from the first, valid write, so the bad write frame never
    // touched it either.
    EXPECT_EQ(board().flash_read(0x2000, 1), Bytes{0xA5});
    EXPECT_EQ(board().efuse(), Bytes(board().efuse().size(), 0));
    EXPECT_FALSE(board().flash_params().received);
}

TEST_P(EflashTest, NorFlashOnlyClearsBitsAndCountsWritesThatWouldSetOne) {
    // Address 0x1000 in little-endian order. On erased 0xFF, writing 0x0F and 0xF0 only clears
    // bits, so no violation is counted.
    EXPECT_TRUE(ask(0x31, Bytes{0x00, 0x10, 0, 0, 0x0F, 0xF0}).ok());
    EXPECT_EQ(board().nor_and_writes(), 0U);
    // 0xF3 over 0x0F asks for bits 4 to 7 to rise. The stored byte is the AND, 0x03, and the write
    // counts once, though its second byte 0xF0 was harmless.
    EXPECT_TRUE(ask(0x31, Bytes{0x00, 0x10, 0, 0, 0xF3, 0xF0}).ok());
    EXPECT_EQ(board().flash_read(0x1000, 2), (Bytes{0x03, 0xF0}));
    EXPECT_EQ(board().nor_and_writes(), 1U);
    // Writing bits that are already clear again is no violation.
    EXPECT_TRUE(ask(0x31, Bytes{0x00, 0x10, 0, 0, 0x03}).ok());
    EXPECT_EQ(board().nor_and_writes(), 1U);
}

TEST_P(EflashTest, WrittenRangesMergeAndChipEraseClearsThem) {
    // Three writes: 0x100 bytes at 0x100, 0x10 bytes at 0x200 and 4 bytes at 0x8000.
    EXPECT_TRUE(ask(0x31,
                    [] {
                        Bytes p = words({0x100});
                        p.resize(4 + 0x100, 1);
                        return p;
                    }())
                    .ok());
    EXPECT_TRUE(ask(0x31,
                    [] {
                        Bytes p = words({0x200});
                        p.resize(4 + 0x10, 2);
                        return p;
                    }())
                    .ok());
    EXPECT_TRUE(ask(0x31,
                    [] {
                        Bytes p = words({0x8000});
                        p.resize(4 + 4, 3);
                        return p;
                    }())
                    .ok());
    // Ranges are start and length. 0x100 to 0x1FF and 0x200 to 0x20F touch, so they merge into
    // {0x100, 0x110}; 0x8000 stays separate.
    EXPECT_EQ(board().written_ranges(), (std::vector<FlashRange>{{0x100, 0x110}, {0x8000, 4}}));
    // 0x3C with no payload erases the whole chip and also empties the written-range list.
    EXPECT_TRUE(ask(0x3C, {}).ok());
    EXPECT_TRUE(board().written_ranges().empty());
    EXPECT_EQ(board().flash_read(0x100, 4), Bytes(4, 0xFF));
}

TEST_P(EflashTest, WritesAndReadsOutsideTheFlashAreRefused) {
    const auto size = static_cast<std::uint32_t>(board().config().flash_size);
    // A one-byte payload is shorter than the 4-byte address, which gives FL0004 rather than a
    // range error.
    EXPECT_EQ(ask(0x31, Bytes{0x01}).status, "FL0004");
    EXPECT_EQ(ask(0x31,
                  [&] {
                      // Address size - 2 with four data bytes runs two bytes past the end, which
                      // gives FL0005.
                      Bytes p = words({size - 2});
                      p.resize(8, 0);
                      return p;
                  }())
                  .status,
              "FL0005");
    // Read (0x32) and digest (0x3D) apply the same bound as write to address plus length.
    EXPECT_EQ(ask(0x32, words({size - 2, 4}), true).status, "FL0005");
    EXPECT_EQ(ask(0x3D, words({size - 2, 4}), true).status, "FL0005");
    // The last bytes themselves are fine.
    EXPECT_TRUE(ask(0x31,
                    [&] {
                        Bytes p = words({size - 2});
                        p.resize(6, 0x5A);
                        return p;
                    }())
                    .ok());
    // The two bytes written at size - 2 read back, so the bound is exclusive of flash_size only.
    EXPECT_EQ(ask(0x32, words({size - 2, 2}), true).payload, (Bytes{0x5A, 0x5A}));
}

TEST_P(EflashTest, ReadAndDigestsReflectTheFlash) {
    Bytes data(10000);
    // i * 7 is truncated to a byte, so blocks differ and an offset mistake would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    board().flash_preload(0x10000, data);
    // Reads the second 4096-byte block of the preloaded data.
    const Answer r = ask(0x32, words({0x10000 + 4096, 4096}), true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.payload, Bytes(data.begin() + 4096, data.begin() + 8192));
    EXPECT_EQ(ask(0x3D, words({0x10000, 10000}), true).payload, sha256(data));
    // A zero length is accepted and yields the SHA-256 of empty input.
    EXPECT_EQ(ask(0x3D, words({0x10000, 0}), true).payload, sha256({}));
}

TEST_P(EflashTest, XipDigestOnlyBetweenStartAndFinish) {
    board().flash_preload(0, Bytes(64, 0x42));
    // 0x3E answers only in XIP mode, which 0x60 starts and 0x61 ends.
    EXPECT_EQ(ask(0x3E, words({0, 64}), true).status, "FL0104");
    EXPECT_TRUE(ask(0x60, {}).ok());
    EXPECT_TRUE(board().xip_mode());
    EXPECT_EQ(ask(0x3E, words({0, 64}), true).payload, sha256(Bytes(64, 0x42)));
    // The flash is memory-mapped meanwhile: no erase or write.
    EXPECT_EQ(ask(0x30, words({0, 0xFFF})).status, "FL0104");
    EXPECT_EQ(ask(0x31, Bytes{0, 0, 0, 0, 1}).status, "FL0104");
    EXPECT_TRUE(ask(0x61, {}).ok());
    EXPECT_FALSE(board().xip_mode());
    EXPECT_EQ(ask(0x3E, words({0, 64}), true).status, "FL0104");
}

TEST_P(EflashTest, EfuseBitsOnlyRise) {
    // Efuse bytes 16 and 17 first get 0x0F and 0x01, then 0xF0 and 0x00. The reads show the OR,
    // 0xFF and 0x01, since bits never fall.
    EXPECT_TRUE(ask(0x40, Bytes{16, 0, 0, 0, 0x0F, 0x01}).ok());
    EXPECT_TRUE(ask(0x40, Bytes{16, 0, 0, 0, 0xF0, 0x00}).ok());
    const Answer r = ask(0x41, words({16, 2}), true);
    EXPECT_EQ(r.payload, (Bytes{0xFF, 0x01}));
    // Zero bytes change nothing, also those past the end; a set bit past the end is refused.
    const auto size = static_cast<std::uint32_t>(board().efuse().size());
    EXPECT_TRUE(ask(0x40,
                    [&] {
                        Bytes p = words({size - 2});
                        // Offset size - 2 with 12 zero bytes reaches 10 bytes past the end, yet it
                        // is accepted because nothing would change.
                        p.resize(4 + 12, 0);
                        return p;
                    }())
                    .ok());
    EXPECT_EQ(ask(0x40,
                  [&] {
                      // Two bytes from size - 1: the second, set to 1, lies one past the end.
                      Bytes p = words({size - 1});
                      p.resize(4 + 2, 0);
                      p.back() = 1;
                      return p;
                  }())
                  .status,
              "FLffff");
    // A read that crosses the end is refused, while reading the last byte alone works.
    EXPECT_EQ(ask(0x41, words({255, 2}), true).status, "FLffff");
    EXPECT_EQ(ask(0x41, words({size - 1, 1}), true).payload, Bytes{0x00});
}

TEST_P(EflashTest, MacReplyCarriesItsCrc) {
    const Answer r = ask(0x42, {}, true);
    // Six MAC bytes followed by a 4-byte little-endian CRC32 of those six bytes.
    ASSERT_EQ(r.payload.size(), 10U);
    const Bytes mac(r.payload.begin(), r.payload.begin() + 6);
    EXPECT_EQ(mac, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(read_u32_le(r.payload, 6), crc32(mac));
}

TEST_P(EflashTest, StatusRegistersParametersAndLog) {
    // Each word triple is a write command byte, a byte count and a value. After writing with 0x31,
    // a read with 0x35 returns the value.
    EXPECT_TRUE(ask(0x38, words({0x31, 1, 0x02})).ok());
    EXPECT_EQ(ask(0x37, words({0x35, 1}), true).payload, Bytes{0x02});
    EXPECT_TRUE(ask(0x38, words({0x01, 2, 0x421C})).ok());
    // A two-byte value reads back low byte first: 0x421C gives 0x1C, 0x42.
    EXPECT_EQ(ask(0x37, words({0x05, 2}), true).payload, (Bytes{0x1C, 0x42}));
    // A read with 0x9F, whose value is never written here, returns 0xFF.
    EXPECT_EQ(ask(0x37, words({0x9F, 1}), true).payload, Bytes{0xFF});

    // The flash parameter frame is a setting word followed by 84 parameter bytes, both kept as
    // received.
    Bytes para = words({0x10203});
    para.resize(4 + 84, 0x33);
    EXPECT_TRUE(ask(0x3B, para).ok());
    const FlashParams fp = board().flash_params();
    EXPECT_TRUE(fp.received);
    EXPECT_EQ(fp.setting_word, 0x10203U);
    EXPECT_EQ(fp.parameters, Bytes(84, 0x33));

    EXPECT_TRUE(ask(0x30, words({0x0, 0xFFF})).ok());
    const Answer log = ask(0x71, {}, true);
    ASSERT_TRUE(log.ok());
    const std::string text(log.payload.begin(), log.payload.end());
    // The log prints the erase range with its inclusive end, 0x00000fff, as sent.
    EXPECT_NE(text.find("flash: erase 0x00000000-0x00000fff"), std::string::npos) << text;
}

TEST_P(EflashTest, UnknownOversizeAndTruncatedFramesAreAnsweredAsAChipWould) {
    // An unknown id gets FL0101.
    EXPECT_EQ(ask(0x77, {}).status, "FL0101");
    // Larger than the largest frame: refused, its bytes discarded, the next frame is fine.
    Bytes big = words({0});
    // A 9000-byte payload is larger than any frame the loader accepts, so it gets FL0102 and
    // nothing is written.
    big.resize(9000, 0);
    EXPECT_EQ(host().ask(loader_frame(0x31, big), false).status, "FL0102");
    EXPECT_EQ(board().flash_read(0, 4), Bytes(4, 0xFF));
    EXPECT_TRUE(ask(0x3A, {}).ok());
    // A frame cut short is dropped after a pause; the next frame is answered.
    host().port().write(Bytes{0x31, 0x00, 0x10, 0x00, 0x01});
    EXPECT_TRUE(host().port().read(2).empty());  // the read time-out passes on the virtual clock
    EXPECT_TRUE(ask(0x3A, {}).ok());
}

TEST_P(EflashTest, SyncBurstGetsExactlyOneOkAndResetReturnsToTheBootRom) {
    // 1200 sync bytes in one burst produce a single OK, and the read of up to 100 bytes gets
    // nothing more.
    host().port().write(Bytes(1200, 0x55));
    EXPECT_EQ(host().port().read(100), (Bytes{'O', 'K'}));
    // 0x21 resets the board. The boot ROM then needs a fresh sync before its own frames, such as
    // rom_frame 0x10, are answered.
    EXPECT_TRUE(ask(0x21, {}).ok());
    EXPECT_EQ(board().mode(), Mode::BootRom);
    EXPECT_EQ(host().sync(), (Bytes{'O', 'K'}));
    EXPECT_TRUE(host().ask(rom_frame(0x10), true).ok());
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, EflashTest, ::testing::Values("zv320", "zv31x"));

TEST(CommandLog, KeepsTheNewestCommandsAndCountsTheRest) {
    EXPECT_EQ(BoardConfig{}.command_log_limit, 500000U);
    BoardConfig cfg;
    cfg.command_log_limit = 100;
    RawHost host(cfg);
    host.boot_loader();
    // boot_loader has already logged some entries. After 101 more commands with room for 100, the
    // count of dropped entries is before + 1.
    const std::size_t before = host.board().command_log().size();
    // feed hands frames straight to the board at a given rate and clock time, bypassing the port.
    for (int i = 0; i < 100; ++i) host.board().feed(loader_frame(0x3A), 115200, host.clock().now());
    host.board().feed(loader_frame(0x36), 115200, host.clock().now());
    const auto log = host.board().command_log();
    EXPECT_EQ(log.size(), 100U);
    EXPECT_EQ(host.board().command_log_dropped(), before + 1);
    EXPECT_EQ(log.back().id, 0x36);
    // The oldest entries were dropped, so the front is one of the 0x3A commands and the back is
    // the 0x36.
    EXPECT_EQ(log.front().id, 0x3A);
}

// ---------------------------------------------------------------- efuse locks

struct LockCase {
    std::string family;
    // The efuse offset of the 32-bit lock word, which is written little-endian.
    std::size_t lock_word;
    // The bit index within the lock word that locks the field.
    int bit;
    std::size_t field;  // an efuse byte the lock covers
    // Bits written after locking; they always include a bit not yet set by the first 0x01 write.
    std::uint8_t field_bits;
    std::size_t outside;  // a byte it does not cover
    // True for a lock that hides reads; false for one that refuses changes.
    bool read_lock;
};

class EfuseLockTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(EfuseLockTest, WriteLockRefusesChangesAndReadLockHidesTheField) {
    const LockCase c = GetParam();
    BoardConfig cfg;
    cfg.family = c.family;
    RawHost host(cfg);
    host.boot_loader();
    auto write = [&](std::size_t offset, std::uint8_t value) {
        Bytes p = words({static_cast<std::uint32_t>(offset)});
        p.push_back(value);
        return host.ask(loader_frame(0x40, p), false).status;
    };
    auto read = [&](std::size_t offset) {
        // A one-byte efuse read; at(0) fails loudly if the reply has no payload.
        return host.ask(loader_frame(0x41, words({static_cast<std::uint32_t>(offset), 1})), true).payload.at(0);
    };
    // Gives the field a known set bit before locking, so both the hiding and the refusal can be
    // seen.
    ASSERT_EQ(write(c.field, 0x01), "OK");
    // Set the lock bit.
    Bytes lock = words({static_cast<std::uint32_t>(c.lock_word)});
    // The lock value 1 << bit becomes four little-endian bytes, so bit 21 lands in the third byte.
    append_u32_le(lock, 1U << c.bit);
    ASSERT_EQ(host.ask(loader_frame(0x40, lock), false).status, "OK");
    if (c.read_lock) {
        EXPECT_EQ(read(c.field), 0x00);
        EXPECT_EQ(host.board().efuse()[c.field], 0x01);  // the raw bits are there
        EXPECT_EQ(write(c.field, c.field_bits), "OK");   // a read lock does not stop writes
    } else {
        // 0x03 would raise bit 1 of a locked byte, so it is refused and the raw byte stays 0x01.
        EXPECT_EQ(write(c.field, c.field_bits), "FLffff");
        EXPECT_EQ(host.board().efuse()[c.field], 0x01);
        EXPECT_EQ(write(c.field, 0x01), "OK");  // no change, no refusal
        EXPECT_EQ(read(c.field), 0x01);
    }
    // A byte the lock does not cover can still be written and read back.
    EXPECT_EQ(write(c.outside, 0x80), "OK");
    EXPECT_EQ(read(c.outside), 0x80);
}

// The zv31x case for byte 0 uses 0x02 and checks byte 1, because that lock covers only the low
// bits of byte 0.
INSTANTIATE_TEST_SUITE_P(Layouts, EfuseLockTest,
                         ::testing::Values(LockCase{"zv320", 124, 21, 60, 0x03, 76, false},   // wr_lock_key_slot_2
                                           LockCase{"zv320", 124, 13, 92, 0x03, 100, false},  // wr_lock_key_slot_4_l
                                           LockCase{"zv320", 124, 23, 100, 0x03, 92, false},  // wr_lock_key_slot_4_h
                                           LockCase{"zv320", 124, 18, 20, 0x03, 16, false},   // wr_lock_wifi_mac
                                           LockCase{"zv320", 124, 29, 76, 0x03, 60, true},    // rd_lock_key_slot_3
                                           LockCase{"zv320", 124, 25, 4, 0x03, 12, true},     // rd_lock_dbg_pwd
                                           LockCase{"zv31x", 124, 6, 0, 0x02, 1,
                                                    false},  // wr_lock_sf_aes_mode: bits 0-1 only
                                           LockCase{"zv31x", 124, 15, 108, 0x03, 92, false},    // wr_lock_key_slot_5
                                           LockCase{"zv31x", 124, 28, 60, 0x03, 92, true},      // rd_lock_key_slot_2
                                           LockCase{"zv31x", 252, 11, 172, 0x03, 156, false},   // wr_lock_key_slot_7
                                           LockCase{"zv31x", 252, 6, 140, 0x03, 144, false},    // wr_lock_sw_usage_0
                                           LockCase{"zv31x", 252, 31, 236, 0x03, 220, true}));  // rd_lock_key_slot_11

// Setting bit 5 of lock word 124 makes writes to bit 2 of efuse byte 0 fail, while bit 0 of the
// same byte can still be set.
TEST(EfuseLock, SignModeLockOfTheDualCpuFamilyCoversOnlyItsTwoBits) {
    BoardConfig cfg;
    cfg.family = "zv31x";
    RawHost host(cfg);
    host.boot_loader();
    ASSERT_EQ(host.ask(loader_frame(0x40, Bytes{124, 0, 0, 0, 1U << 5}), false).status, "OK");
    EXPECT_EQ(host.ask(loader_frame(0x40, Bytes{0, 0, 0, 0, 0x04}), false).status, "FLffff");  // sign mode bit 2
    EXPECT_EQ(host.ask(loader_frame(0x40, Bytes{0, 0, 0, 0, 0x01}), false).status, "OK");      // AES mode bit 0
}

}  // namespace
}  // namespace zvrk::sim::testing
