#pragma once
// Boards of the simulator program that follow one another on a port (a line
// fixture that gets a fresh board after each one the station finished), and
// the random faults such boards may carry.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_board.hpp"

namespace zvrk::sim {

// The MAC `n` places after `base`, counting the six bytes as one number.
std::array<std::uint8_t, 6> mac_after(const std::array<std::uint8_t, 6>& base, std::uint64_t n);

// Random faults of one board: each command is hit with a chance of 1 in
// `rate`, by an error reply, no reply or the board going away (one of the
// three at random); each digest reply also has a chance of 1 in `rate` to be
// wrong. Drawn from `seed`, the port and the board's number on that port, so a
// board's faults do not depend on the order in which boards were finished.
struct RandomFaultPlan {
    std::vector<Fault> faults;
    std::optional<std::size_t> gone_after;  // commands received before the board goes away
    std::string text;                       // "fail@12 silence@40 gone@71 digest#2", or "none"
};
RandomFaultPlan random_fault_plan(unsigned rate, std::uint64_t seed, int port, int number);

}  // namespace zvrk::sim
