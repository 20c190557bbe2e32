// The partition-table lookup, firmware slot programming and the log read,
// against the simulated board's flash.
#include <gtest/gtest.h>

#include "family/zvrk_family.hpp"
#include "link/zvrk_com_if_uart.hpp"
#include "loader_bench.hpp"
#include "scripted_loader.hpp"
#include "sim_family.hpp"
#include "sim_partition.hpp"

namespace zvrk::test {
namespace {

using sim::PartitionEntry;

// Arguments come as address then length for each slot, so fw("FW", 0, 0x10000, 0x8000, 0x90000,
// 0x8000) gives slot 0 at 0x10000 and slot 1 at 0x90000, each 0x8000 bytes long; active picks
// which slot a lookup returns.
PartitionEntry fw(const std::string& name, std::uint8_t active, std::uint32_t a0, std::uint32_t l0, std::uint32_t a1,
                  std::uint32_t l1) {
    PartitionEntry e;
    e.name = name;
    e.active = active;
    e.address[0] = a0;
    e.address[1] = a1;
    e.length[0] = l0;
    e.length[1] = l1;
    return e;
}

// The two tables put FW slot 0 at different addresses (0x10000 of 0x8000 bytes, 0x20000 of 0x6000
// bytes), so the returned address shows which copy the lookup used.
const std::vector<PartitionEntry> kTableA = {fw("boot2", 0, 0x0, 0xE000, 0x0, 0xE000),
                                             fw("FW", 0, 0x10000, 0x8000, 0x90000, 0x8000)};
const std::vector<PartitionEntry> kTableB = {fw("FW", 0, 0x20000, 0x6000, 0xA0000, 0x6000)};

// Copy n (1 or 2): a table with its age, or bytes that are no valid table.
void put_copy(sim::Board& board, int n, const std::optional<std::pair<std::vector<PartitionEntry>, std::uint32_t>>& t) {
    // The copy address comes from the board's family facts, so the helper works for any family the
    // bench was built with.
    const auto& facts = sim::family_facts(board.family());
    const std::uint32_t addr = n == 1 ? facts.partition1 : facts.partition2;
    // An invalid copy is 1024 bytes of pattern with seed 99; the tests expect these bytes to fail
    // the table check.
    Bytes copy = t ? sim::build_partition_table(t->first, t->second) : LoaderBench::pattern(1024, 99);
    board.flash_preload(addr, copy);
}

// One row per combination of valid or invalid copies and their ages, with the address and found
// flag the lookup should return.
struct ChoiceCase {
    const char* name;
    std::optional<std::uint32_t> age1, age2;  // none: that copy is invalid
    std::uint32_t address;                    // 0x10000 from copy 1, 0x20000 from copy 2
    bool found;
};

class TableChoice : public ::testing::TestWithParam<ChoiceCase> {};

// The higher age wins and a tie goes to copy 1: ages 5 and 7 give copy 2's 0x20000, while 7 and 7
// give copy 1's 0x10000.
TEST_P(TableChoice, ValidAndNewerCopyWins) {
    const ChoiceCase& c = GetParam();
    LoaderBench b;
    put_copy(*b.board, 1, c.age1 ? std::optional(std::pair(kTableA, *c.age1)) : std::nullopt);
    put_copy(*b.board, 2, c.age2 ? std::optional(std::pair(kTableB, *c.age2)) : std::nullopt);
    b.start_loader();

    // The two hex strings are the copy addresses as logged ("read partition 1 0xe000", "read
    // partition 2 0xf000"); the last argument is the slot index.
    const auto [found, address, max_len] = b.loader.get_active_fwbin_addr("E000", "F000", "FW", 0);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(address, c.address);
    // The maximum length follows from the chosen copy's FW slot 0: 0x8000 for kTableA, 0x6000 for
    // kTableB, and 0 when no copy is valid.
    EXPECT_EQ(max_len, c.address == 0x10000 ? 0x8000U : c.address == 0x20000 ? 0x6000U : 0U);
    EXPECT_EQ(b.console.contains("pt table 1 check fail"), !c.age1.has_value());
    EXPECT_EQ(b.console.contains("pt table 2 check fail"), !c.age2.has_value());
    EXPECT_EQ(b.console.contains("pt table all check fail"), !c.found);
    // Only reads: both copies, 1024 bytes each.
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x32, 0x32}));
    // Both copies are read before either is judged.
    const auto texts = b.console.texts();
    // Gives the index of the first console line equal to t, or texts.size() when no line matches.
    const auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
    // The ASSERT below requires this line to be present; without it, every order comparison would
    // be against the end index.
    const auto read2 = at("read partition 2 0xf000");
    EXPECT_LT(at("read partition 1 0xe000"), read2);
    ASSERT_LT(read2, std::ssize(texts));
    for (const char* judged : {"pt table 1 check fail", "pt table 2 check fail", "pt table all check fail"})
        EXPECT_GT(at(judged), read2) << judged;
}

// The lambda makes each case's name the test-name suffix, so a failure reads as
// Copies/TableChoice.ValidAndNewerCopyWins/NoneValid.
INSTANTIATE_TEST_SUITE_P(Copies, TableChoice,
                         ::testing::Values(ChoiceCase{"Ages5And7", 5, 7, 0x20000, true},
                                           ChoiceCase{"Ages7And7", 7, 7, 0x10000, true},
                                           ChoiceCase{"Ages7And5", 7, 5, 0x10000, true},
                                           ChoiceCase{"OnlyCopy2Valid", std::nullopt, 0, 0x20000, true},
                                           ChoiceCase{"OnlyCopy1Valid", 0, std::nullopt, 0x10000, true},
                                           ChoiceCase{"NoneValid", std::nullopt, std::nullopt, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With active 1 the lookup returns slot 1's pair (0x90000, 0x7000) rather than slot 0's (0x10000,
// 0x8000). Both copies carry age 3.
TEST(TableLookup, ActiveIndexOneUsesSlotOne) {
    LoaderBench b;
    sim::install_partition_table(*b.board, {fw("FW", 1, 0x10000, 0x8000, 0x90000, 0x7000)}, 3, 3);
    b.start_loader();
    const auto [found, address, max_len] = b.loader.get_active_fwbin_addr("E000", "F000", "FW", 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(address, 0x90000U);
    EXPECT_EQ(max_len, 0x7000U);
}

// The whole entry name must match: "FW" is neither "FWDATA" nor "FW_CPU1", even
// when those come later. Of two entries with the same name, the later one wins.
TEST(TableLookup, WholeNameMatchesLastOfSameNameWinsMissingEntryGivesZero) {
    LoaderBench b;
    // Both copies get age 1. "data" appears twice, and the second entry (0x60000, 0x2000) is the
    // one expected.
    sim::install_partition_table(*b.board,
                                 {fw("FW", 0, 0x10000, 0x8000, 0, 0), fw("data", 0, 0x50000, 0x1000, 0, 0),
                                  fw("FWDATA", 0, 0x30000, 0x4000, 0, 0), fw("data", 0, 0x60000, 0x2000, 0, 0),
                                  fw("FW_CPU1", 0, 0x70000, 0x4000, 0, 0)},
                                 1, 1);
    b.start_loader();
    EXPECT_EQ(b.loader.get_active_fwbin_addr("E000", "F000", "FW", 0),
              (std::tuple<bool, std::uint32_t, std::uint32_t>{true, 0x10000, 0x8000}));
    EXPECT_EQ(b.loader.get_active_fwbin_addr("E000", "F000", "data", 0),
              (std::tuple<bool, std::uint32_t, std::uint32_t>{true, 0x60000, 0x2000}));
    // "FW_" is only a prefix of FW_CPU1, so no entry matches. found stays true because a valid
    // table was read, and the address and length are 0.
    EXPECT_EQ(b.loader.get_active_fwbin_addr("E000", "F000", "FW_", 0),
              (std::tuple<bool, std::uint32_t, std::uint32_t>{true, 0, 0}));
    EXPECT_EQ(b.loader.get_active_fwbin_addr("E000", "F000", "FW_CPU1", 0),
              (std::tuple<bool, std::uint32_t, std::uint32_t>{true, 0x70000, 0x4000}));
    // A name absent from the table gives the same result: found, with a zero address and length.
    EXPECT_EQ(b.loader.get_active_fwbin_addr("E000", "F000", "media", 0),
              (std::tuple<bool, std::uint32_t, std::uint32_t>{true, 0, 0}));
}

TEST(TableLookup, NameThatIsNotUtf8FailsWithATrace) {
    LoaderBench b;
    // A valid table whose second entry's name bytes are not UTF-8.
    Bytes table = sim::build_partition_table({fw("FW", 0, 0x10000, 0x8000, 0, 0), fw("xx", 0, 0, 0, 0, 0)}, 1);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. Offset 16 + 36
    // lies in the second entry, since the checksum below covers 72 bytes from offset 16.
    table[16 + 36 + 3] = 0xC3;
    table[16 + 36 + 4] = 0x28;
    // The checksum at offset 12 is recomputed over the 72 entry bytes, seeded with the CRC of the
    // first 12 bytes, so the table still passes the check; the ASSERT confirms this.
    put_u32_le(table, 12, crc32(ByteView(table).subspan(16, 72), crc32(ByteView(table).first(12))));
    ASSERT_TRUE(check_zvpt_table(table).valid);
    const auto& facts = sim::family_facts("zv320");
    // Both copies are identical, so whichever is chosen, the lookup reaches the bad name.
    b.board->flash_preload(facts.partition1, table);
    b.board->flash_preload(facts.partition2, table);
    b.start_loader();

    EXPECT_EQ(b.loader.get_active_fwbin_addr("E000", "F000", "FW", 0),
              (std::tuple<bool, std::uint32_t, std::uint32_t>{false, 0, 0}));
    EXPECT_TRUE(b.console.contains("partition entry name is not valid utf-8 text"));
    EXPECT_TRUE(b.console.contains("trace: "));
    // The trace names the failing entry by its zero-based index; the second entry is entry 1.
    EXPECT_TRUE(b.console.contains("entry 1"));
}

TEST(TableLookup, UnreadableCopyIsInvalidAndTheOtherServes) {
    LoaderBench b;
    sim::install_partition_table(*b.board, kTableB, 4, 4);
    b.start_loader();
    // The fault is added after start_loader, and only copy 1's read fails. Copy 2 holds kTableB,
    // so the result is 0x20000.
    b.add_fault(sim::FaultKind::FailStatus, 0x32, 1, 3);  // copy 1 cannot be read
    const auto [found, address, max_len] = b.loader.get_active_fwbin_addr("E000", "F000", "FW", 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(address, 0x20000U);
    EXPECT_TRUE(b.console.contains("read pt 1 data fail"));
    EXPECT_TRUE(b.console.contains("pt table 1 check fail"));
}

TEST(TableLookup, SilentChipFailsTheHandshake) {
    LoaderBench b;
    b.start_loader();
    // The chip never answers the handshake. The lookup returns all zeros without sending a single
    // command, and is called here with its default slot index.
    b.add_fault(sim::FaultKind::NoSync, std::nullopt, 1, sim::Fault::kAlways);
    EXPECT_EQ(b.loader.get_active_fwbin_addr("E000", "F000", "FW"),
              (std::tuple<bool, std::uint32_t, std::uint32_t>{false, 0, 0}));
    EXPECT_TRUE(b.commands().empty());
}

class FirmwareSlot : public ::testing::TestWithParam<const char*> {};

// Slot 1 (active 1) is 0x2000 bytes at 0x40000. The file is exactly that long, and slot 0 is
// preloaded with a pattern to show that it stays unchanged.
TEST_P(FirmwareSlot, FileOfExactlyTheSlotSizeIsProgrammedAtTheSlot) {
    LoaderBench b(board_config(GetParam()));
    sim::install_partition_table(*b.board, {fw("FW", 1, 0x10000, 0x3000, 0x40000, 0x2000)}, 2, 1);
    const Bytes slot0_before = LoaderBench::pattern(0x3000, 5);
    b.board->flash_preload(0x10000, slot0_before);
    b.start_loader();
    const std::string file = b.data_file("firmware.bin", 0x2000);
    b.loader._need_shake_hand = true;

    // The slot comes from the table's active index, so a file of exactly max_len is accepted.
    ASSERT_TRUE(b.loader.load_firmware_bin(file, 1));
    EXPECT_EQ(b.board->flash_read(0x40000, 0x2000), read_file_bytes(file));
    EXPECT_EQ(b.board->flash_read(0x10000, 0x3000), slot0_before);  // slot 0 untouched
    // The console folds lines to lower case, so the expected path is folded as well. The address
    // is printed as 8 hex digits, and "firmare" is spelled as the console prints it.
    std::string folded = file;
    for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(b.console.count("========= programming firmare " + folded + " to 0x00040000"), 1U);
}

TEST_P(FirmwareSlot, OneByteMoreIsRefusedBeforeAnyErase) {
    LoaderBench b(board_config(GetParam()));
    sim::install_partition_table(*b.board, {fw("FW", 1, 0x10000, 0x3000, 0x40000, 0x2000)}, 2, 1);
    const Bytes slot1_before = LoaderBench::pattern(0x2000, 6);
    b.board->flash_preload(0x40000, slot1_before);
    b.start_loader();
    // 0x2001 = 8193 bytes, one more than the slot's 0x2000. The refusal message prints this file
    // size.
    const std::string file = b.data_file("firmware.bin", 0x2001);

    EXPECT_FALSE(b.loader.load_firmware_bin(file, 0, 0));
    // The size check comes right after the two table reads, before any erase or write command, so
    // slot 1 keeps its pattern.
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x32, 0x32}));  // only the table reads
    EXPECT_EQ(b.board->flash_read(0x40000, 0x2000), slot1_before);
    EXPECT_TRUE(b.console.contains("fwbin size > max len 8193"));
}

INSTANTIATE_TEST_SUITE_P(Families, FirmwareSlot, ::testing::Values("zv320", "zv31x"));

// No table is preloaded, so both copies fail the check and the address lookup reports failure.
// Neither command 0x30 nor 0x31 is sent.
TEST(FirmwareSlot, NoTableMeansNoFirmwareWritten) {
    LoaderBench b;
    b.start_loader();
    const std::string file = b.data_file("firmware.bin", 100);
    EXPECT_FALSE(b.loader.load_firmware_bin(file, 0, 0));
    EXPECT_TRUE(b.console.contains("pt table all check fail"));
    EXPECT_TRUE(b.console.contains("get active fwbin addr fail"));
    EXPECT_EQ(b.count_of(0x30), 0U);
    EXPECT_EQ(b.count_of(0x31), 0U);
}

// With no FW entry the lookup gives max len 0, so even a 1-byte file fails the size check, and the
// message shows 1.
TEST(FirmwareSlot, MissingFirmwareEntryFailsTheSizeCheck) {
    LoaderBench b;
    sim::install_partition_table(*b.board, {fw("boot2", 0, 0, 0xE000, 0, 0)}, 1, 1);
    b.start_loader();
    const std::string file = b.data_file("firmware.bin", 1);
    EXPECT_FALSE(b.loader.load_firmware_bin(file, 0, 0));
    EXPECT_TRUE(b.console.contains("fwbin size > max len 1"));
    EXPECT_EQ(b.count_of(0x31), 0U);
}

// The loader is built without a bench or board; the zv330 family makes load_firmware_bin throw
// Error.
TEST(FirmwareSlot, FamilyWithoutAPackageRaises) {
    ZVRK_Eflash_Loader loader("zv330");
    EXPECT_THROW(loader.load_firmware_bin("firmware.bin", 0, 0), Error);
}

// The returned log must equal the start of the board's log text. It is printed between two rules
// of 56 '=' under one "log:" line, and the handshake flag is cleared afterwards.
TEST(LogRead, PrintsTheLogBetweenRules) {
    LoaderBench b;
    b.start_loader();
    b.loader._need_shake_hand = true;
    const auto [ok, log] = b.loader.log_read_process();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(log.has_value());
    const std::string text(log->begin(), log->end());
    EXPECT_EQ(text, b.board->log_text().substr(0, text.size()));
    EXPECT_EQ(b.console.count(std::string(56, '=')), 2U);
    EXPECT_EQ(b.console.count("log:"), 1U);
    EXPECT_FALSE(b.loader._need_shake_hand);
}

// A failed 0x71 reply gives no log and prints "read fail", but leaves the error code empty.
TEST(LogRead, FailedReplyIsNoToolError) {
    LoaderBench b;
    b.start_loader();
    b.add_fault(sim::FaultKind::FailStatus, 0x71);
    const auto [ok, log] = b.loader.log_read_process(0);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(log.has_value());
    EXPECT_TRUE(b.console.contains("read fail"));
    EXPECT_EQ(b.loader._error_code, "");
}

// The handshake never syncs, yet the loader prints "shake hand redo", sends 0x71 exactly once and
// reports success.
TEST(LogRead, SilentHandshakeStillTriesTheRead) {
    LoaderBench b;
    b.start_loader();
    b.add_fault(sim::FaultKind::NoSync, std::nullopt, 1, sim::Fault::kAlways);
    const auto [ok, log] = b.loader.log_read_process(1);
    EXPECT_TRUE(b.console.contains("shake hand redo"));
    EXPECT_EQ(b.count_of(0x71), 1U);
    EXPECT_TRUE(ok);
}

// The simulator's log is always valid text; a scripted peer plays a log that is not.
TEST(LogRead, LogThatIsNotUtf8Records0006) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    ConsoleLines console;
    // The error code is preset to "FFFF" so that the check below sees "0006" being recorded by the
    // read itself.
    set_error_code("FFFF");
    ScriptedLoader scripted;
    auto& script = scripted.script;
    auto& loader = scripted.loader;
    // After "OK" comes a two-byte length and then the three log bytes 'a', 0xC3, 0x28. The last
    // pair is not valid UTF-8.
    script->replies.push_back(Bytes{'O', 'K', 0x03, 0x00, 'a', 0xC3, 0x28});

    const auto [ok, log] = loader.log_read_process(0);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(log.has_value());
    EXPECT_EQ(loader._error_code, "0006");
    EXPECT_TRUE(console.contains("eflash loader log is not valid utf-8 text"));
    EXPECT_TRUE(console.contains("trace: log_read_process > log_read > decode log as utf-8"));
    // The loader writes only the read command: 0x71 followed by three zero bytes.
    ASSERT_EQ(script->written.size(), 1U);
    EXPECT_EQ(script->written[0], (Bytes{0x71, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace zvrk::test
