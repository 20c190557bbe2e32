#pragma once
// What a board holds after a run, written to a directory so that scripts can
// compare it with what was meant to be programmed (see docs/board_simulator.md).
#include <filesystem>

#include "sim_board.hpp"

namespace zvrk::sim {

// Writes into `dir` (created): flash_ranges.txt and flash_XXXXXXXX.bin per
// written range, efuse.bin (owner-only permissions: it may hold keys),
// commands.log, log.txt and board.txt.
void write_board_dump(const Board& board, const std::filesystem::path& dir);

}  // namespace zvrk::sim
