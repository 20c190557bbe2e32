#pragma once
// J-Link tests reach simulated boards through the simulated probe server, the
// simulated J-Link library (loaded by the access layer exactly as SEGGER's
// would be) and the simulated J-Link Commander, on a virtual clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "link/zvrk_com_if_jlink.hpp"
#include "link/zvrk_jlink_access.hpp"
#include "loader_e2e/loader_fixture.hpp"
#include "sim_board.hpp"
#include "sim_probe_server.hpp"
#include "util/zvrk_clock.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::jtest {

namespace fs = std::filesystem;

inline fs::path sim_library() { return e2e::bin_dir() / "libzvrk_sim_jlinkarm.so"; }
inline fs::path sim_commander() { return e2e::bin_dir() / "zvrk_sim_jlink_commander"; }

// Points the process at the simulated probes for the fixture's lifetime.
class SimProbes {
public:
    SimProbes() {
        set_app_path(e2e::bin_dir());
        ::setenv("ZVRK_SIM_JLINK_SERVER", server.socket_path().c_str(), 1);
        ::setenv(kJLinkLibraryEnv, sim_library().c_str(), 1);
        set_jlink_commander_program(sim_commander().string());
    }
    ~SimProbes() {
        set_jlink_commander_program("");
        ::unsetenv(kJLinkLibraryEnv);
        ::unsetenv("ZVRK_SIM_JLINK_SERVER");
    }
    SimProbes(const SimProbes&) = delete;
    SimProbes& operator=(const SimProbes&) = delete;

    std::shared_ptr<sim::Board> add(std::uint32_t serial, const std::string& family) {
        auto board = std::make_shared<sim::Board>(e2e::board_config(family));
        server.add_probe(serial, board);
        return board;
    }

    sim::ProbeServer server;
};

// Starts the simulated eflash loader on a board as a probe would, without the link.
inline void start_loader(sim::Board& board) {
    board.debug_reset(true);
    board.debug_write_register(15, board.ram_load_address());
    board.debug_resume();
}

class JLinkTest : public ::testing::Test {
protected:
    JLinkTest() : scoped_(clock_) {}

    VirtualClock clock_;
    ScopedClock scoped_;
    SimProbes probes_;
    e2e::Console console_;
};

}  // namespace zvrk::jtest
