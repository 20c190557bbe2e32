// The debug mailbox in RAM: a loader started through the debug view of the
// core serves frames put into the data area when the flag says host-ready.
#include <gtest/gtest.h>

#include "sim_test_util.hpp"

namespace zvrk::sim::testing {
namespace {

Bytes marker(std::uint32_t value) { return words({value}); }

class MailboxTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        BoardConfig cfg;
        cfg.family = GetParam();
        board_ = std::make_unique<Board>(cfg);
    }
    // What a debug link does: reset and halt, write the RAM image, set the
    // program counter and the stack pointer, resume.
    void start_loader() {
        Board& b = *board_;
        b.debug_reset(true);
        const Bytes file = build_eflash_loader_image(b.family());
        const Bytes ram(file.begin() + 192, file.end());
        b.ram_write(b.ram_load_address(), ram);
        b.debug_write_register(15, read_u32_le(ram, 4));
        b.debug_write_register(13, read_u32_le(ram, 0));
        b.debug_resume();
        ASSERT_EQ(b.mode(), Mode::EflashLoader);
    }
    Bytes exchange(ByteView frame, std::size_t reply_len) {
        Board& b = *board_;
        b.ram_write(b.mailbox_data_address(), frame);
        b.ram_write(b.mailbox_flag_address(), marker(Board::kHostReady));
        return b.ram_read(b.mailbox_data_address(), reply_len);
    }
    std::uint32_t flag() { return read_u32_le(board_->ram_read(board_->mailbox_flag_address(), 4), 0); }
    std::unique_ptr<Board> board_;
};

TEST_P(MailboxTest, FramesAreServedThroughTheDataArea) {
    start_loader();
    EXPECT_EQ(exchange(Bytes{0x00}, 2), (Bytes{'O', 'K'}));  // the debug links' handshake
    EXPECT_EQ(flag(), Board::kTargetAck);
    const Bytes id = exchange(Bytes{0x36, 0x00, 0x00, 0x00}, 8);
    EXPECT_EQ(id, (Bytes{'O', 'K', 4, 0, 0xEF, 0x40, 0x15, 0x00}));
    // A frame with a bad checksum is answered with its status code.
    EXPECT_EQ(exchange(Bytes{0x31, 0x00, 0x05, 0x00, 0, 0, 0, 0, 0x01}, 4), (Bytes{'F', 'L', 0x03, 0x01}));
    Bytes w = loader_frame(0x31, Bytes{0x00, 0x20, 0, 0, 0xAB, 0xCD});
    EXPECT_EQ(exchange(w, 2), (Bytes{'O', 'K'}));
    EXPECT_EQ(board_->flash_read(0x2000, 2), (Bytes{0xAB, 0xCD}));
    const auto log = board_->command_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().mode, "mailbox");
}

TEST_P(MailboxTest, MarkerWrittenByteByByteIsSeenOnItsLastByte) {
    start_loader();
    Board& b = *board_;
    b.ram_write(b.mailbox_data_address(), Bytes{0x3A, 0x00, 0x00, 0x00});
    const Bytes m = marker(Board::kHostReady);
    for (int i = 0; i < 3; ++i) {
        b.ram_write(b.mailbox_flag_address() + static_cast<std::uint32_t>(i), Bytes{m[static_cast<std::size_t>(i)]});
        EXPECT_NE(flag(), Board::kTargetAck);
    }
    b.ram_write(b.mailbox_flag_address() + 3, Bytes{m[3]});
    EXPECT_EQ(flag(), Board::kTargetAck);
    EXPECT_EQ(b.ram_read(b.mailbox_data_address(), 2), (Bytes{'O', 'K'}));
}

TEST_P(MailboxTest, NotServedByTheBootRomNorByAHaltedCore) {
    Board& b = *board_;
    EXPECT_EQ(exchange(Bytes{0x3A, 0, 0, 0}, 2), (Bytes{0x3A, 0x00}));
    EXPECT_EQ(flag(), Board::kHostReady);
    start_loader();
    b.debug_halt();
    exchange(Bytes{0x3A, 0, 0, 0}, 2);
    EXPECT_EQ(flag(), Board::kHostReady);
    b.debug_reset(false);
    b.debug_write_register(15, 0x10);  // outside RAM: no loader starts
    b.debug_resume();
    EXPECT_EQ(b.mode(), Mode::BootRom);
}

TEST_P(MailboxTest, SilenceLeavesTheHostReadyMarker) {
    start_loader();
    Fault f;
    f.kind = FaultKind::Silence;
    board_->faults().add(f);
    exchange(Bytes{0x3A, 0, 0, 0}, 2);
    EXPECT_EQ(flag(), Board::kHostReady);
    EXPECT_EQ(exchange(Bytes{0x3A, 0, 0, 0}, 2), (Bytes{'O', 'K'}));
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, MailboxTest, ::testing::Values("zv320", "zv31x"));

}  // namespace
}  // namespace zvrk::sim::testing
