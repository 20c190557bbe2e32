/*
 * Sets up one simulated board behind an in-process serial device registered under the given name,
 * and makes a virtual clock current for the bench's whole life through ScopedClock. The destructor
 * unregisters the name. command_ids turns the board's command log into its ids, in log order.
 */
#pragma once
// A simulated board on an in-process port, a virtual clock and captured console lines.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/console_lines.hpp"
#include "sim_board.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::test {

struct SimBench {
    explicit SimBench(sim::BoardConfig cfg = {}, std::string port_name = "sim-board")
        : name(std::move(port_name)), scoped(clock), board(std::make_shared<sim::Board>(std::move(cfg))) {
        sim::register_inproc_device(name, board);
    }
    ~SimBench() { unregister_serial_device(name); }
    SimBench(const SimBench&) = delete;
    SimBench& operator=(const SimBench&) = delete;

    std::vector<std::uint8_t> command_ids() const {
        std::vector<std::uint8_t> ids;
        for (const auto& c : board->command_log()) ids.push_back(c.id);
        return ids;
    }

    std::string name;
    // Declared before scoped, because members are built in declaration order and scoped is built
    // from this clock in the initializer list.
    VirtualClock clock;
    ScopedClock scoped;
    std::shared_ptr<sim::Board> board;
};

}  // namespace zvrk::test
