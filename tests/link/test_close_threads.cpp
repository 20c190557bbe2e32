// Closing a link from another thread while its worker is blocked: the worker's
// call must come back at once as a failure, with no use after free and no hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "blocked_thread.hpp"
#include "link/serial_port.hpp"
#include "link/zvrk_com_if_uart.hpp"
#include "pty_pair.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;

TEST(LinkCloseThreads, CloseWakesAReadBlockedOnAPseudoTerminal) {
    test::PtyPair pty;  // nothing ever answers on the master side
    for (int round = 0; round < 3; ++round) {
        ZVRK_UART_Port link;
        link.if_init(pty.name(), 115200);
        link.if_set_rx_timeout(60.0);
        std::atomic<pid_t> reader_tid{0};
        std::pair<int, Bytes> result{1, {}};
        std::chrono::steady_clock::duration waited{};
        std::thread worker([&] {
            reader_tid = test::current_tid();
            const auto t0 = std::chrono::steady_clock::now();
            result = link.if_read(6);
            waited = std::chrono::steady_clock::now() - t0;
        });
        ASSERT_TRUE(test::wait_until_in_poll(reader_tid));
        link.if_close();
        worker.join();
        EXPECT_EQ(result.first, 0);
        EXPECT_TRUE(result.second.empty());
        EXPECT_LT(waited, 30s) << "the read waited for its time-out instead of waking";
        EXPECT_FALSE(link.is_open());
        // Later calls fail at once, and the port can be opened again.
        EXPECT_EQ(link.if_read(2).first, 0);
        EXPECT_THROW(link.if_write(as_bytes("x")), Error);
    }
}

TEST(LinkCloseThreads, CloseWakesAHandshakeWaitingForItsAck) {
    test::PtyPair pty;
    ZVRK_UART_Port link;
    link.if_init(pty.name(), 115200);
    std::atomic<pid_t> tid{0};
    std::string result = "unset";
    std::thread worker([&] {
        tid = test::current_tid();
        try {
            result = link.if_shakehand(false, 100, 100, true, 0, 1);
        } catch (const Error&) {
            result = "error";
        }
    });
    // The handshake's own reads are short; close as soon as it is inside one.
    ASSERT_TRUE(test::wait_until_in_poll(tid));
    link.if_close();
    worker.join();
    EXPECT_TRUE(result == "FL" || result == "error") << result;
    EXPECT_FALSE(link.is_open());
}

TEST(LinkCloseThreads, CloseWakesAWriteStuckOnAFullPseudoTerminal) {
    test::PtyPair pty;  // nobody drains the master: the tty buffer fills and write blocks
    auto port = open_serial_port(pty.name(), SerialSettings{});
    std::atomic<pid_t> tid{0};
    bool threw = false;
    std::thread worker([&] {
        tid = test::current_tid();
        const Bytes big(4 * 1024 * 1024, 0x55);
        try {
            port->write(big);
        } catch (const Error&) {
            threw = true;
        }
    });
    ASSERT_TRUE(test::wait_until_in_poll(tid));
    port->close();
    worker.join();
    EXPECT_TRUE(threw);
}

TEST(LinkCloseThreads, ALargeWriteGoesOutWholeAndInOrder) {
    // Far more than the tty buffer holds: the write must wait for room, not drop bytes.
    test::PtyPair pty;
    auto port = open_serial_port(pty.name(), SerialSettings{2000000, std::chrono::milliseconds(100)});
    Bytes data(256 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
    Bytes received;
    std::thread board([&] { received = pty.board_reads(data.size(), std::chrono::milliseconds(20000)); });
    port->write(data);
    board.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(LinkCloseThreads, ManyCloseRaces) {
    // Close at random moments of a read loop: TSan and ASan watch the descriptor hand-over.
    test::PtyPair pty;
    for (int round = 0; round < 50; ++round) {
        auto link = std::make_unique<ZVRK_UART_Port>();
        link->if_init(pty.name(), 2000000);
        link->if_set_rx_timeout(0.001);
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            while (!stop.load()) {
                if (link->if_read(1).first == 0 && !link->is_open()) break;
            }
        });
        for (int i = 0; i < round; ++i) std::this_thread::yield();
        link->if_close();
        stop = true;
        worker.join();
        EXPECT_FALSE(link->is_open());
    }
}

}  // namespace
}  // namespace zvrk
