#pragma once
// The on-flash partition table (see docs/partition_table.md): a 16-byte
// header and 36-byte entries, two copies per board. Used by tests and the
// simulator program to give a board a firmware slot.
#include <cstdint>
#include <string>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk::sim {

inline constexpr std::uint32_t kPartitionMagic = 0x5450565A;  // "ZVPT" in memory order
inline constexpr std::size_t kPartitionTableSize = 1024;
inline constexpr std::size_t kPartitionEntrySize = 36;
inline constexpr std::size_t kPartitionMaxEntries = (kPartitionTableSize - 16) / kPartitionEntrySize;  // 28

struct PartitionEntry {
    std::uint8_t type = 0;    // 0 firmware, 1 data; the loader does not read it
    std::uint8_t active = 0;  // 0: slot 0 active, otherwise slot 1
    std::string name;         // up to 9 bytes of UTF-8
    std::uint32_t address[2] = {0, 0};
    std::uint32_t length[2] = {0, 0};
};

// One copy of the table, 1024 bytes (unused bytes 0xFF, as erased flash).
Bytes build_partition_table(const std::vector<PartitionEntry>& entries, std::uint32_t age);

struct PartitionCheck {
    bool valid = false;
    std::uint32_t entries = 0;
    std::uint32_t age = 0;
};
// Validates one copy as a host does: magic, entry count, CRC-32.
PartitionCheck check_partition_table(ByteView table);

class Board;
// Writes the table into both copies of a board's flash (the family's two
// table addresses), with ages `age` and `age2`.
void install_partition_table(Board& board, const std::vector<PartitionEntry>& entries, std::uint32_t age,
                             std::uint32_t age2);

// The firmware entry name and table addresses of each family.
inline constexpr const char* kFirmwareEntryName = "FW";

}  // namespace zvrk::sim
