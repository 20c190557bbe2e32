// Partition tables: layout, validation, and installation into both copies.
#include <gtest/gtest.h>

#include "sim_partition.hpp"
#include "sim_test_util.hpp"

namespace zvrk::sim::testing {
namespace {

// One entry named FW with slot 1 active and two 0x80000-byte slots, at 0x10000 and 0x90000.
PartitionEntry firmware() {
    PartitionEntry e;
    e.name = "FW";
    e.active = 1;
    e.address[0] = 0x10000;
    e.length[0] = 0x80000;
    e.address[1] = 0x90000;
    e.length[1] = 0x80000;
    return e;
}

// The table is always 1024 bytes: a 12-byte header, a CRC32 at offset 12, then 36-byte entries
// from offset 16. Unused bytes are filled with 0xFF, so byte 52, just past one entry, is 0xFF.
// Within an entry, the slot addresses and lengths are little-endian words at entry offsets 12, 16,
// 20 and 24; for example, 00 00 09 00 is 0x90000.
TEST(PartitionTable, LayoutOfTheDocumentedExample) {
    const Bytes t = build_partition_table({firmware()}, 7);
    ASSERT_EQ(t.size(), 1024U);
    const Bytes head{0x5a, 0x56, 0x50, 0x54, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 12), head);
    const Bytes entry{0x00, 0x00, 0x01, 0x46, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x08, 0x00,
                      0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(t.begin() + 16, t.begin() + 52), entry);
    EXPECT_EQ(t[52], 0xFF);
    Bytes covered(head);
    covered.insert(covered.end(), entry.begin(), entry.end());
    // The CRC covers the header and the entries but skips its own four bytes.
    EXPECT_EQ(read_u32_le(t, 12), crc32(covered));
}

TEST(PartitionTable, ValidationFindsEveryDamage) {
    const Bytes good = build_partition_table({firmware(), firmware()}, 5);
    const PartitionCheck c = check_partition_table(good);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.entries, 2U);
    EXPECT_EQ(c.age, 5U);
    struct Damage {
        const char* what;
        std::size_t at;
    };
    // Flipping one bit in the magic, the count, the age, the CRC, a second entry's name or a slot
    // address must each make the table invalid.
    for (const Damage d : {Damage{"magic", 0}, Damage{"count", 4}, Damage{"age", 8}, Damage{"crc", 13},
                           Damage{"entry name", 16 + 36 + 3}, Damage{"slot address", 16 + 12}}) {
        Bytes bad = good;
        bad[d.at] ^= 0x01;
        EXPECT_FALSE(check_partition_table(bad).valid) << d.what;
    }
    // Bytes after the entries and the reserved bytes are not covered.
    Bytes tail = good;
    // Offset 900 lies past the two entries, which end at 16 + 2*36 = 88, so the CRC does not cover
    // it.
    tail[900] = 0x00;
    EXPECT_TRUE(check_partition_table(tail).valid);
    EXPECT_FALSE(check_partition_table(Bytes(8, 0)).valid);
    EXPECT_TRUE(check_partition_table(build_partition_table({}, 1)).valid);
    // 16 + 28*36 = 1024 fills the table exactly, so 29 entries cannot fit and building throws.
    EXPECT_THROW(build_partition_table(std::vector<PartitionEntry>(29, firmware()), 1), Error);
}

// For both families, the two copies go to 0xE000 and 0xF000, and each gets its own age, 5 and 7.
TEST(PartitionTable, InstalledIntoBothCopiesOfEachFamily) {
    for (const std::string family : {"zv320", "zv31x"}) {
        BoardConfig cfg;
        cfg.family = family;
        Board board(cfg);
        install_partition_table(board, {firmware()}, 5, 7);
        const PartitionCheck c1 = check_partition_table(board.flash_read(0xE000, 1024));
        const PartitionCheck c2 = check_partition_table(board.flash_read(0xF000, 1024));
        EXPECT_TRUE(c1.valid && c2.valid) << family;
        EXPECT_EQ(c1.age, 5U);
        EXPECT_EQ(c2.age, 7U);
    }
}

}  // namespace
}  // namespace zvrk::sim::testing
