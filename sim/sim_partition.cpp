/*
 * Builds, checks and installs the two-copy flash partition table. build_partition_table lays out a
 * 16-byte header (magic, 16-bit entry count, age, CRC) and then 36-byte entries, and pads the
 * result to 1024 bytes with 0xFF. check_partition_table reads the same layout back and recomputes
 * the same CRC. install_partition_table writes one built copy to each of the family's two table
 * addresses, each copy with its own age.
 */
#include "sim_partition.hpp"

#include <cstring>

#include "sim_board.hpp"
#include "sim_family.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim {

Bytes build_partition_table(const std::vector<PartitionEntry>& entries, std::uint32_t age) {
    if (entries.size() > kPartitionMaxEntries) throw Error("a partition table holds at most 28 entries");
    Bytes t(16, 0);
    put_u32_le(t, 0, kPartitionMagic);
    t[4] = static_cast<std::uint8_t>(entries.size());
    t[5] = static_cast<std::uint8_t>(entries.size() >> 8);
    put_u32_le(t, 8, age);
    for (const PartitionEntry& e : entries) {
        if (e.name.size() > 9) throw Error("partition name \"" + e.name + "\" longer than 9 bytes");
        Bytes en(kPartitionEntrySize, 0);
        en[0] = e.type;
        en[2] = e.active;
        std::memcpy(en.data() + 3, e.name.data(), e.name.size());
        put_u32_le(en, 12, e.address[0]);
        put_u32_le(en, 16, e.address[1]);
        put_u32_le(en, 20, e.length[0]);
        put_u32_le(en, 24, e.length[1]);
        t.insert(t.end(), en.begin(), en.end());
    }
    // The CRC covers header bytes 0 to 11 and then the entries. It skips its own field at bytes 12
    // to 15 and the 0xFF padding added after it.
    std::uint32_t crc = crc32(ByteView(t).first(12));
    crc = crc32(ByteView(t).subspan(16), crc);
    put_u32_le(t, 12, crc);
    t.resize(kPartitionTableSize, 0xFF);
    return t;
}

PartitionCheck check_partition_table(ByteView table) {
    PartitionCheck c;
    if (table.size() < 16 || read_u32_le(table, 0) != kPartitionMagic) return c;
    const std::uint32_t n = read_u16_le(table, 4);
    // The count is checked before the CRC, so a corrupt count cannot make the entry span run past
    // the bytes given.
    if (n > kPartitionMaxEntries || table.size() < 16 + n * kPartitionEntrySize) return c;
    std::uint32_t crc = crc32(table.first(12));
    crc = crc32(table.subspan(16, n * kPartitionEntrySize), crc);
    if (crc != read_u32_le(table, 12)) return c;
    c.valid = true;
    c.entries = n;
    c.age = read_u32_le(table, 8);
    return c;
}

void install_partition_table(Board& board, const std::vector<PartitionEntry>& entries, std::uint32_t age,
                             std::uint32_t age2) {
    const FamilyFacts& f = family_facts(board.family());
    board.flash_preload(f.partition1, build_partition_table(entries, age));
    board.flash_preload(f.partition2, build_partition_table(entries, age2));
}

}  // namespace zvrk::sim
