// Closing a link to a simulated board from another thread while the worker waits for a reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "blocked_thread.hpp"
#include "link/zvrk_com_if_uart.hpp"
#include "sim_board.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;

TEST(LinkCloseThreadsSim, CloseWakesAReadWaitingOnTheInProcessPort) {
    auto board = std::make_shared<sim::Board>(sim::BoardConfig{});
    sim::register_inproc_device("sim-close", board);
    for (int round = 0; round < 3; ++round) {
        auto link = std::make_unique<ZVRK_UART_Port>();
        link->if_init("sim-close", 115200);
        link->if_set_rx_timeout(60.0);  // the board never answers: only the close can end this read
        std::atomic<pid_t> tid{0};
        std::pair<int, Bytes> result{1, {}};
        std::chrono::steady_clock::duration waited{};
        std::thread worker([&] {
            tid = test::current_tid();
            const auto t0 = std::chrono::steady_clock::now();
            result = link->if_read(2);
            waited = std::chrono::steady_clock::now() - t0;
        });
        ASSERT_TRUE(test::wait_until_waiting(tid));
        link->if_close();
        worker.join();
        link.reset();  // the worker has left: the port may go now
        EXPECT_EQ(result.first, 0);
        EXPECT_LT(waited, 30s);
    }
    unregister_serial_device("sim-close");
}

TEST(LinkCloseThreadsSim, CloseDuringAHandshakeEndsIt) {
    auto board = std::make_shared<sim::Board>(sim::BoardConfig{});
    sim::Fault silent;
    silent.kind = sim::FaultKind::NoSync;
    silent.times = sim::Fault::kAlways;
    board->faults().add(silent);
    sim::register_inproc_device("sim-close-hs", board);
    ZVRK_UART_Port link;
    link.if_init("sim-close-hs", 115200);
    std::atomic<pid_t> tid{0};
    std::string result;
    std::thread worker([&] {
        tid = test::current_tid();
        try {
            result = link.if_shakehand(false, 100, 100, true, 0, 1000);  // would take minutes on its own
        } catch (const Error&) {
            result = "error";
        }
    });
    ASSERT_TRUE(test::wait_until_waiting(tid));
    link.if_close();
    worker.join();
    EXPECT_TRUE(result == "error" || result == "FL") << result;
    unregister_serial_device("sim-close-hs");
}

}  // namespace
}  // namespace zvrk
