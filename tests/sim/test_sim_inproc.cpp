// The in-process port: line events, reset and power inputs, rates, line and
// flash timing on the virtual clock, time-outs and the device registry.
#include <gtest/gtest.h>

#include "sim_test_util.hpp"

namespace zvrk::sim::testing {
namespace {

using namespace std::chrono_literals;

// The host's reset sequence with its defaults (reset_revert true): RTS off,
// 200 ms, RTS on, 1 ms, then two rounds of two pulses (active off, hold, idle on, delay).
void reset_sequence(RawHost& h) {
    SerialPort& p = h.port();
    p.set_rts(false);
    h.clock().sleep_for(200ms);
    p.set_rts(true);
    h.clock().sleep_for(1ms);
    for (int i = 0; i < 4; ++i) {
        p.set_rts(false);
        h.clock().sleep_for(100ms);
        p.set_rts(true);
        h.clock().sleep_for(100ms);
    }
}

TEST(InprocPort, LineEventsCarryTheClockTimeAndRtsPulsesResetTheBoard) {
    RawHost h;
    h.boot_loader();
    ASSERT_EQ(h.board().mode(), Mode::EflashLoader);
    const auto t0 = h.clock().now().time_since_epoch();
    reset_sequence(h);
    EXPECT_EQ(h.board().mode(), Mode::BootRom);
    const auto ev = h.board().line_events();
    ASSERT_EQ(ev.size(), 10U);
    EXPECT_EQ(ev[0].line, 'R');
    EXPECT_FALSE(ev[0].on);
    EXPECT_EQ(ev[0].at, t0);
    EXPECT_TRUE(ev[1].on);
    EXPECT_EQ(ev[1].at, t0 + 200ms);
    EXPECT_EQ(ev[2].at, t0 + 201ms);
    EXPECT_EQ(ev[9].at, t0 + 201ms + 3 * 200ms + 100ms);
    // After the reset the boot ROM answers again, at whatever rate the next burst has.
    EXPECT_EQ(h.sync(), (Bytes{'O', 'K'}));
    EXPECT_TRUE(h.ask(rom_frame(0x10), true).ok());
}

TEST(InprocPort, ChipHeldInResetOrWithoutPowerHearsNothing) {
    struct Case {
        char line;
        bool active_level;
        bool rts_active_on;
        bool dtr_cut_on;
    };
    for (const Case& c : {Case{'R', false, false, false}, Case{'R', true, true, false}, Case{'D', false, false, false},
                          Case{'D', true, false, true}}) {
        BoardConfig cfg;
        cfg.reset_active_rts_on = c.rts_active_on;
        cfg.power_cut_dtr_on = c.dtr_cut_on;
        // Start with both lines at their inactive level.
        RawHost h(cfg);
        h.port().set_rts(!cfg.reset_active_rts_on);
        h.port().set_dtr(!cfg.power_cut_dtr_on);
        h.boot_loader();
        auto set = [&](bool level) { c.line == 'R' ? h.port().set_rts(level) : h.port().set_dtr(level); };
        set(c.active_level);
        EXPECT_FALSE(h.board().running());
        EXPECT_TRUE(h.sync().empty()) << c.line << c.active_level;
        set(!c.active_level);
        EXPECT_TRUE(h.board().running());
        EXPECT_EQ(h.board().mode(), Mode::BootRom);
        EXPECT_EQ(h.sync(), (Bytes{'O', 'K'}));
    }
}

TEST(InprocPort, RateChangeIsAnsweredAtTheNewRateAndKeepsTheState) {
    RawHost h;
    h.boot_loader();
    Bytes payload = words({115200, 2000000});
    const Bytes frame = loader_frame(0x20, payload);
    Bytes wire = frame;
    wire[1] = 0;  // the rate-change checksum byte is always 0
    ASSERT_EQ(wire, (Bytes{0x20, 0x00, 0x08, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x80, 0x84, 0x1E, 0x00}));
    h.port().write(wire);
    h.reopen(2000000);  // the host follows by closing and opening at the new rate
    EXPECT_EQ(h.port().read(2), (Bytes{'O', 'K'}));
    EXPECT_EQ(h.board().mode(), Mode::EflashLoader);
    EXPECT_EQ(h.board().uart_rate(), 2000000U);
    EXPECT_TRUE(h.ask(loader_frame(0x3A), false).ok());
    // A host still at the old rate is not heard, and hears only noise.
    h.reopen(115200);
    h.port().write(loader_frame(0x3A));
    EXPECT_TRUE(h.port().read(2).empty());
    h.reopen(2000000);
    h.port().write(loader_frame(0x3A));
    h.reopen(115200);
    EXPECT_EQ(h.port().read(2), (Bytes{0x00, 0x00}));
}

TEST(InprocPort, BootRomRateChangeAndBadRates) {
    RawHost h;
    ASSERT_EQ(h.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(h.ask(rom_frame(0x20, Bytes(7, 0)), false).status, "FL0301");
    EXPECT_EQ(h.ask(rom_frame(0x20, words({115200, 0})), false).status, "FL0302");
    h.port().write(rom_frame(0x20, words({115200, 500000})));
    h.reopen(500000);
    EXPECT_EQ(h.port().read(2), (Bytes{'O', 'K'}));
    EXPECT_TRUE(h.ask(rom_frame(0x10), true).ok());
}

TEST(InprocPort, LineTimingCostsTenBitsPerByteBothWays) {
    BoardConfig cfg;
    cfg.line_timing = true;
    RawHost h(cfg, 2000000);
    h.boot_loader();
    Bytes payload = words({0x1000});
    payload.resize(4 + 4096, 0x12);
    const Bytes frame = loader_frame(0x31, payload);
    ASSERT_EQ(frame.size(), 4104U);
    const auto t0 = h.clock().now();
    EXPECT_TRUE(h.ask(frame, false).ok());
    // (4104 + 2) bytes x 10 bits at 2,000,000 baud = 20.53 ms; the read sees the reply once it is complete.
    EXPECT_EQ(h.clock().now() - t0, 4106 * 5us);
}

TEST(InprocPort, FlashTimingDelaysRepliesByEraseAndProgramTimes) {
    BoardConfig cfg;
    cfg.flash_timing = true;
    RawHost h(cfg);
    h.boot_loader();
    auto timed = [&](const Bytes& frame) {
        const auto t0 = h.clock().now();
        EXPECT_TRUE(h.ask(frame, false).ok());
        return h.clock().now() - t0;
    };
    EXPECT_EQ(timed(loader_frame(0x30, words({0, 0x2FFF}))), 75ms);  // 3 sectors
    Bytes payload = words({0x100});
    payload.resize(4 + 4096, 0);
    EXPECT_EQ(timed(loader_frame(0x31, payload)), 8ms);  // 16 pages
    payload = words({0x1F0});
    payload.resize(4 + 32, 0);
    EXPECT_EQ(timed(loader_frame(0x31, payload)), 1ms);  // straddles two pages
    EXPECT_EQ(timed(loader_frame(0x3C)), 2000ms);
}

TEST(InprocPort, ReadsWaitForTheTimeOutAndReportWhatArrived) {
    RawHost h;
    h.boot_loader();
    h.port().set_read_timeout(2000ms);
    h.port().write(loader_frame(0x3A));
    EXPECT_EQ(h.port().bytes_waiting(), 2U);
    const auto t0 = h.clock().now();
    EXPECT_EQ(h.port().read(5), (Bytes{'O', 'K'}));
    EXPECT_EQ(h.clock().now() - t0, 2000ms);
    EXPECT_TRUE(h.clock().sleeps().empty());  // waiting for input is no deliberate sleep
    // After cancel, a read returns at once with what it has.
    h.port().write(loader_frame(0x3A));
    h.port().cancel();
    const auto t1 = h.clock().now();
    EXPECT_EQ(h.port().read(5), (Bytes{'O', 'K'}));
    EXPECT_EQ(h.clock().now(), t1);
    h.port().close();
    EXPECT_FALSE(h.port().is_open());
    EXPECT_THROW(h.port().write(Bytes{1}), Error);
}

TEST(InprocPort, RegisteredDeviceIsReachedByName) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    auto board = std::make_shared<Board>(BoardConfig{});
    register_inproc_device("sim-test-registry", board);
    auto opener = find_serial_device("sim-test-registry");
    ASSERT_TRUE(opener);
    auto port = opener(SerialSettings{115200, 100ms});
    port->write(Bytes(69, 0x55));
    EXPECT_EQ(port->read(6), (Bytes{'O', 'K'}));
    unregister_serial_device("sim-test-registry");
    EXPECT_EQ(board->command_log().size(), 1U);
    EXPECT_EQ(board->command_log()[0].id, 0x55);
    EXPECT_EQ(board->command_log()[0].length, 69U);
}

}  // namespace
}  // namespace zvrk::sim::testing
