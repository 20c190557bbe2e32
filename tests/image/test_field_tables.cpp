// The field tables of both families: lengths, the rows that differ between
// the families, key slot formulas, and which fields may overlap.
#include <gtest/gtest.h>

#include <set>

#include "family/zvrk_family.hpp"

namespace zvrk {
namespace {

struct Row {
    const char* family;
    bool efuse;
    const char* key;
    std::uint32_t offset, pos, bitlen;
};

const FieldTable& table(const char* family, bool efuse) {
    const FamilyPackage& p = family_package(family);
    return efuse ? p.efuse_cfg_keys() : p.bootheader_cfg_keys();
}

// Both boot header tables are 176 bytes long. The efuse record of zv31x is 256 bytes against 128
// for zv320, room for the second lock word at 252 and key slots up to 248 that the later tests
// read.
TEST(FieldTables, RecordLengths) {
    EXPECT_EQ(table("zv320", false).record_length(), 176u);
    EXPECT_EQ(table("zv31x", false).record_length(), 176u);
    EXPECT_EQ(table("zv320", true).record_length(), 128u);
    EXPECT_EQ(table("zv31x", true).record_length(), 256u);
}

// Each row pins one field. Keys present in both families with different widths (chip_erase_time 16
// against 32 bits, ef_sboot_en 2 against 4) and the family-only keys at offsets 60 and 116 mark
// where the two layouts differ.
TEST(FieldTables, SampledRowsAndFamilyDifferences) {
    const Row rows[] = {
        {"zv320", false, "magic_code", 0, 0, 32},
        {"zv320", false, "page_size", 24, 16, 16},
        {"zv320", false, "release_power_down", 60, 16, 8},
        {"zv31x", false, "rsvd1", 60, 16, 8},
        {"zv320", false, "chip_erase_time", 92, 0, 16},
        {"zv31x", false, "chip_erase_time", 92, 0, 32},
        {"zv320", false, "qe_data", 92, 24, 8},
        {"zv31x", false, "halt_cpu1", 116, 18, 1},
        {"zv320", false, "key_sel", 116, 4, 2},
        {"zv320", false, "cache_way_disable", 116, 12, 4},
        {"zv31x", false, "hash_7", 160, 0, 32},
        {"zv320", false, "crc32", 172, 0, 32},
        {"zv320", true, "ef_sboot_en", 0, 4, 2},
        {"zv31x", true, "ef_sboot_en", 0, 4, 4},
        {"zv320", true, "ef_cpu_enc_en", 0, 7, 1},
        {"zv320", true, "debug_log_reopen", 16, 31, 1},
        {"zv320", true, "ef_key_slot_5_w3", 120, 0, 32},
        {"zv320", true, "wr_lock_key_slot_4_l", 124, 13, 1},
        {"zv320", true, "rd_lock_key_slot_5", 124, 31, 1},
        {"zv31x", true, "ef_pack_info", 24, 31, 1},
        {"zv31x", true, "ef_key_slot_6_w0", 156, 0, 32},
        {"zv31x", true, "ef_key_slot_11_w3", 248, 0, 32},
        {"zv31x", true, "rd_lock_key_slot_3", 124, 29, 1},
        {"zv31x", true, "wr_lock_key_slot_6", 252, 10, 1},
        {"zv31x", true, "rd_lock_key_slot_11", 252, 31, 1},
        {"zv31x", true, "flash_pwr_delay1", 140, 31, 1},
    };
    // ASSERT_NE ends the whole test at the first missing key, so rows after it are not checked;
    // the trace names the row that failed.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.family) + " " + r.key);
        const BitField* f = table(r.family, r.efuse).find(r.key);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->offset, r.offset);
        EXPECT_EQ(f->pos, r.pos);
        EXPECT_EQ(f->bitlen, r.bitlen);
    }
    // A key of one family must be absent from the other family's table: find gives nullptr, not
    // some other row.
    for (const char* key : {"halt_cpu1", "rsvd1"}) EXPECT_EQ(table("zv320", false).find(key), nullptr) << key;
    for (const char* key : {"release_power_down", "power_down_delay", "qe_data"})
        EXPECT_EQ(table("zv31x", false).find(key), nullptr) << key;
}

// Every key slot word name of both efuse tables is checked against its address formula.
TEST(FieldTables, KeySlotWordsFollowTheirFormula) {
    for (const char* family : {"zv320", "zv31x"}) {
        const FieldTable& t = table(family, true);
        const int slots = std::string(family) == "zv31x" ? 12 : 6;
        for (int n = 0; n < slots; ++n) {
            for (int m = 0; m < 4; ++m) {
                const std::string key = "ef_key_slot_" + std::to_string(n) + "_w" + std::to_string(m);
                // Slots 0 to 5 start at byte 28, 16 bytes each, and slots 6 and up continue at
                // 156. For example, slot 5 word 3 is 28+80+12 = 120 and slot 11 word 3 is
                // 156+80+12 = 248, as in the sampled rows above.
                const std::uint32_t at = n < 6 ? 28 + 16 * n + 4 * m : 156 + 16 * (n - 6) + 4 * m;
                const BitField* f = t.find(key);
                ASSERT_NE(f, nullptr) << family << " " << key;
                EXPECT_EQ(f->offset, at) << key;
                EXPECT_EQ(f->bitlen, 32u) << key;
            }
        }
        // The first slot number past the count must not exist: zv320 has no slot 6 and zv31x has
        // no slot 12.
        EXPECT_EQ(t.find("ef_key_slot_" + std::to_string(slots) + "_w0"), nullptr);
    }
}

// Boot header fields never overlap and leave 164-171 free; efuse fields
// overlap only inside the words that also have a whole-word key.
TEST(FieldTables, OverlapsOnlyUnderWholeWordKeys) {
    for (const char* family : {"zv320", "zv31x"}) {
        for (const bool efuse : {false, true}) {
            SCOPED_TRACE(std::string(family) + (efuse ? " efuse" : " boot header"));
            const FieldTable& t = table(family, efuse);
            // Counts, for each bit of the record, how many fields narrower than 32 bits cover it.
            // A 176-byte boot header gives 1408 counters.
            std::vector<int> narrow(t.record_length() * 8, 0);
            std::set<std::uint32_t> whole_words;
            for (const FieldRow& r : t.rows()) {
                // A 32-bit field is recorded by its offset, and a second whole-word key on the
                // same offset makes the insert fail.
                if (r.field.bitlen == 32) {
                    EXPECT_TRUE(whole_words.insert(r.field.offset).second) << r.key;
                    continue;
                }
                // The bit index is offset*8+pos+b, so key_sel at offset 116, pos 4 covers bits 932
                // and 933.
                for (std::uint32_t b = 0; b < r.field.bitlen; ++b) ++narrow[r.field.offset * 8 + r.field.pos + b];
            }
            for (std::size_t bit = 0; bit < narrow.size(); ++bit) {
                // In both kinds of table, no bit may lie under two narrow fields.
                EXPECT_LE(narrow[bit], 1) << "bit " << bit;
                // bit/32*4 is the byte offset of the word that holds the bit; bit 933 lies in word
                // 116. Narrow fields under a whole-word key are accepted only in efuse tables.
                if (narrow[bit] != 0 && whole_words.count(static_cast<std::uint32_t>(bit / 32 * 4)) != 0) {
                    EXPECT_TRUE(efuse) << "boot header word " << bit / 32 * 4 << " has a whole-word key and fields";
                }
            }
            // Bytes 164 to 171 of a boot header must carry neither a whole-word key nor any narrow
            // bit.
            if (!efuse) {
                for (std::uint32_t off : {164u, 168u}) {
                    EXPECT_EQ(whole_words.count(off), 0u);
                    for (int b = 0; b < 32; ++b) EXPECT_EQ(narrow[off * 8 + b], 0);
                }
            }
        }
    }
}

// The constructor refuses with Error a byte offset of 2, bits 30 to 33 running past a 32-bit word,
// a zero length, and one key given twice.
TEST(FieldTables, RejectsBadRows) {
    EXPECT_THROW(FieldTable({{"a", {2, 0, 8}}}), Error);
    EXPECT_THROW(FieldTable({{"a", {0, 30, 4}}}), Error);
    EXPECT_THROW(FieldTable({{"a", {0, 0, 0}}}), Error);
    EXPECT_THROW(FieldTable({{"a", {0, 0, 8}}, {"a", {4, 0, 8}}}), Error);
    // at throws Error for an absent key, where find gives nullptr.
    EXPECT_THROW(table("zv320", false).at("no_such_key"), Error);
}

// get_int_mask clears the field's bits in an all-ones word, and a full 32-bit field gives 0. For
// example, pos 4 with len 2 covers 0x30, which leaves 0xFFFFFFCF.
TEST(FieldTables, IntMask) {
    const struct {
        std::uint32_t pos, len, mask;
    } cases[] = {{0, 32, 0}, {0, 1, 0xFFFFFFFE}, {31, 1, 0x7FFFFFFF}, {4, 2, 0xFFFFFFCF}, {12, 4, 0xFFFF0FFF}};
    for (const auto& c : cases) EXPECT_EQ(get_int_mask(c.pos, c.len), c.mask) << c.pos << "," << c.len;
}

}  // namespace
}  // namespace zvrk
