// Scripted faults: each kind, counting by command, limited and permanent.
#include <gtest/gtest.h>

#include "sim_crypto.hpp"
#include "sim_test_util.hpp"

namespace zvrk::sim::testing {
namespace {

Bytes write_payload(std::uint32_t address, std::uint8_t value) {
    Bytes p = words({address});
    p.push_back(value);
    return p;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override { host_.boot_loader(); }
    Answer ask(std::uint8_t id, ByteView payload, bool with_payload = false) {
        return host_.ask(loader_frame(id, payload), with_payload);
    }
    RawHost host_;
};

TEST_F(FaultTest, FailedStatusOnTheNthCommandOfAKindForSomeTimes) {
    Fault f;
    f.kind = FaultKind::FailStatus;
    f.command = 0x31;
    f.nth = 2;
    f.times = 2;
    f.status = 0x0006;
    host_.board().faults().add(f);
    std::vector<std::string> got;
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(ask(0x3A, {}).ok());  // other commands are not counted
        got.push_back(ask(0x31, write_payload(i, 0x00)).status);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"OK", "FL0006", "FL0006", "OK", "OK"}));
    // The refused writes did not happen.
    EXPECT_EQ(host_.board().flash_read(0, 5), (Bytes{0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(host_.board().faults().hits(), std::vector<int>{2});
}

TEST_F(FaultTest, PermanentChecksumErrorOnAnyCommand) {
    Fault f;
    f.kind = FaultKind::ChecksumError;
    f.times = Fault::kAlways;
    host_.board().faults().add(f);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(0x36, {}, true).status, "FL0103");
    host_.board().faults().clear();
    EXPECT_TRUE(ask(0x36, {}, true).ok());
}

TEST_F(FaultTest, SilenceShortAndGarbledReplies) {
    struct Case {
        FaultKind kind;
        Bytes expected;  // what the host reads within its time-out
        bool runs;       // whether the command took effect
    };
    const std::vector<Case> cases{{FaultKind::Silence, {}, false},
                                  {FaultKind::ShortReply, Bytes{'O'}, true},
                                  {FaultKind::GarbledReply, {}, true}};
    std::uint32_t address = 0x100;
    for (const Case& c : cases) {
        Fault f;
        f.kind = c.kind;
        f.command = 0x31;
        host_.board().faults().add(f);
        host_.port().write(loader_frame(0x31, write_payload(address, 0x00)));
        const Bytes reply = host_.port().read(4);
        if (c.kind == FaultKind::GarbledReply) {
            ASSERT_EQ(reply.size(), 2U);
            for (auto b : reply) {
                EXPECT_NE(b, 'O');
                EXPECT_NE(b, 'K');
            }
        } else {
            EXPECT_EQ(reply, c.expected);
        }
        EXPECT_EQ(host_.board().flash_read(address, 1), Bytes{static_cast<std::uint8_t>(c.runs ? 0x00 : 0xFF)});
        EXPECT_EQ(host_.board().command_log().back().fault, c.kind == FaultKind::Silence      ? "silence"
                                                            : c.kind == FaultKind::ShortReply ? "short"
                                                                                              : "garbled");
        host_.board().faults().clear();
        ++address;
    }
    EXPECT_TRUE(ask(0x3A, {}).ok());
}

TEST_F(FaultTest, WrongDigestFlipsOneBitOfTheSha) {
    host_.board().flash_preload(0, Bytes(100, 0x77));
    Fault f;
    f.kind = FaultKind::WrongDigest;
    host_.board().faults().add(f);
    EXPECT_TRUE(ask(0x60, {}).ok());
    const Bytes bad = ask(0x3E, words({0, 100}), true).payload;
    const Bytes good = ask(0x3E, words({0, 100}), true).payload;
    EXPECT_EQ(good, sha256(Bytes(100, 0x77)));
    ASSERT_EQ(bad.size(), 32U);
    EXPECT_NE(bad, good);
    int differing_bits = 0;
    for (std::size_t i = 0; i < 32; ++i) differing_bits += __builtin_popcount(bad[i] ^ good[i]);
    EXPECT_EQ(differing_bits, 1);
}

TEST_F(FaultTest, DisconnectAfterSomeBytesDropsTheLink) {
    Fault f;
    f.kind = FaultKind::Disconnect;
    f.after_bytes = 10;
    host_.board().faults().add(f);
    EXPECT_TRUE(ask(0x3A, {}).ok());                              // 4 bytes through
    host_.port().write(loader_frame(0x31, write_payload(0, 0)));  // the link drops inside this frame
    EXPECT_TRUE(host_.board().disconnected());
    EXPECT_THROW(host_.port().read(2), Error);
    EXPECT_THROW(host_.port().write(loader_frame(0x3A)), Error);
    EXPECT_EQ(host_.board().flash_read(0, 1), Bytes{0xFF});
    // Plugging in again (a fresh port) works; the chip kept running.
    host_.reopen(115200);
    EXPECT_FALSE(host_.board().disconnected());
    EXPECT_TRUE(ask(0x3A, {}).ok());
}

// A late reply: the command takes effect at once, its answer goes out only
// after the delay, and the next command's answer queues behind it, as from a
// chip still busy with the first.
TEST_F(FaultTest, LateReplyComesAfterItsDelayAndLaterRepliesQueueBehindIt) {
    using namespace std::chrono_literals;
    Fault f;
    f.kind = FaultKind::LateReply;
    f.command = 0x31;
    f.delay = 3000ms;
    host_.board().faults().add(f);
    const auto sent = host_.clock().now();
    host_.port().write(loader_frame(0x31, write_payload(0x40, 0x00)));
    EXPECT_EQ(host_.board().flash_read(0x40, 1), Bytes{0x00});  // written already
    host_.port().set_read_timeout(2999ms);
    EXPECT_TRUE(host_.port().read(2).empty());
    host_.port().write(loader_frame(0x3A));  // a second command while the first is unanswered
    host_.port().set_read_timeout(2000ms);
    EXPECT_EQ(host_.port().read(2), (Bytes{'O', 'K'}));
    EXPECT_EQ(host_.clock().now() - sent, 3000ms);
    EXPECT_EQ(host_.port().read(2), (Bytes{'O', 'K'}));  // the second's, right behind
    EXPECT_EQ(host_.clock().now() - sent, 3000ms);
    const auto log = host_.board().command_log();
    ASSERT_GE(log.size(), 2U);
    EXPECT_EQ(log[log.size() - 2].fault, "late");
    EXPECT_EQ(log[log.size() - 2].reply, "OK");
    EXPECT_EQ(log.back().fault, "");
    // Once only: the next write answers at once.
    host_.port().write(loader_frame(0x31, write_payload(0x41, 0x00)));
    EXPECT_EQ(host_.port().read(2), (Bytes{'O', 'K'}));
    EXPECT_EQ(host_.clock().now() - sent, 3000ms);
}

// A board gone in the middle of the NTH command of a kind: the bytes before
// the cut arrive, the command does not run, and the link is down until the
// port is opened again. Cut after the whole frame: the command runs, but its
// answer never comes.
TEST_F(FaultTest, BoardGoneAfterSomeBytesOfTheNthCommand) {
    struct Case {
        std::size_t after;  // bytes of the 9-byte write frame that arrive
        bool runs;
    };
    std::uint32_t address = 0x200;
    for (const Case c : {Case{0, false}, Case{5, false}, Case{9, true}}) {
        Fault f;
        f.kind = FaultKind::Gone;
        f.command = 0x31;
        f.nth = 2;
        f.after_bytes = c.after;
        host_.board().faults().add(f);
        EXPECT_TRUE(ask(0x31, write_payload(address, 0x00)).ok());  // the first write is not counted
        EXPECT_TRUE(ask(0x3A, {}).ok());                            // nor another command
        host_.port().write(loader_frame(0x31, write_payload(address + 1, 0x00)));
        EXPECT_TRUE(host_.board().disconnected()) << c.after;
        EXPECT_THROW(host_.port().read(2), Error) << c.after;
        EXPECT_EQ(host_.board().flash_read(address + 1, 1), Bytes{static_cast<std::uint8_t>(c.runs ? 0x00 : 0xFF)})
            << c.after;
        EXPECT_EQ(host_.board().faults().hits(), std::vector<int>{1});
        host_.board().faults().clear();
        host_.reopen(115200);
        EXPECT_TRUE(ask(0x3A, {}).ok()) << c.after;  // plugged in again, the chip answers
        address += 0x10;
    }
}

// A bad MAC CRC on the NTH MAC read only; other replies with a payload are left alone.
TEST_F(FaultTest, BadMacCrcOnTheNthMacRead) {
    Fault f;
    f.kind = FaultKind::BadMacCrc;
    f.nth = 2;
    host_.board().faults().add(f);
    const auto crc_ok = [](const Answer& a) {
        return a.payload.size() == 10 && read_u32_le(a.payload, 6) == crc32(ByteView(a.payload).first(6));
    };
    EXPECT_TRUE(crc_ok(ask(0x42, {}, true)));
    EXPECT_EQ(ask(0x36, {}, true).payload.size(), 4U);
    const Answer bad = ask(0x42, {}, true);
    EXPECT_TRUE(bad.ok());
    EXPECT_FALSE(crc_ok(bad));
    EXPECT_EQ(host_.board().command_log().back().fault, "badmac");
    EXPECT_TRUE(crc_ok(ask(0x42, {}, true)));
}

TEST(Faults, NoAnswerToTheFirstSyncBursts) {
    RawHost h;
    Fault f;
    f.kind = FaultKind::NoSync;
    f.times = 2;
    h.board().faults().add(f);
    EXPECT_TRUE(h.sync().empty());
    EXPECT_TRUE(h.sync().empty());
    EXPECT_EQ(h.sync(), (Bytes{'O', 'K'}));
    const auto log = h.board().command_log();
    ASSERT_EQ(log.size(), 3U);
    EXPECT_EQ(log[0].fault, "nosync");
    EXPECT_EQ(log[2].reply, "OK");
}

TEST(Faults, AnotherJedecIdBadMacCrcAndEfuseBitsAlreadySet) {
    RawHost h;
    h.board().faults().set_jedec_id({0xC8, 0x40, 0x17});
    h.board().faults().set_bad_mac_crc(true);
    h.board().faults().set_efuse_bits(60, Bytes{0x01, 0x80});
    h.boot_loader();
    const Answer id = h.ask(loader_frame(0x36), true);
    EXPECT_EQ(Bytes(id.payload.begin(), id.payload.begin() + 3), (Bytes{0xC8, 0x40, 0x17}));
    const Answer mac = h.ask(loader_frame(0x42), true);
    ASSERT_EQ(mac.payload.size(), 10U);
    EXPECT_NE(read_u32_le(mac.payload, 6), crc32(ByteView(mac.payload).first(6)));
    EXPECT_EQ(h.ask(loader_frame(0x41, words({60, 2})), true).payload, (Bytes{0x01, 0x80}));
    // Writing more bits ORs them in.
    EXPECT_TRUE(h.ask(loader_frame(0x40, Bytes{60, 0, 0, 0, 0x02}), false).ok());
    EXPECT_EQ(h.board().efuse()[60], 0x03);
}

}  // namespace
}  // namespace zvrk::sim::testing
