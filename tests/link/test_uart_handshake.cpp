// The UART handshake and reply decoding against the simulated board on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "link/zvrk_com_if_uart.hpp"
#include "scripted_port.hpp"
#include "sim_fixture.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::ConsoleLines;
using test::SimBench;

// One change of a control line, 'R' or 'D' as the expectations use them, at a time relative to the
// first change of the same attempt.
struct Edge {
    char line;
    bool on;
    milliseconds at;  // from the first change of the attempt
    // Defaulted equality lets EXPECT_EQ compare whole vectors of edges.
    bool operator==(const Edge&) const = default;
};

// Printed as e.g. "R+@200ms" so a failed comparison shows which edge differs.
std::ostream& operator<<(std::ostream& os, const Edge& e) {
    return os << e.line << (e.on ? "+" : "-") << "@" << e.at.count() << "ms";
}

// Times are rebased on events[from], so the second attempt's edges compare equal to the same
// expected list as the first; the slice stops early at the end of `events`.
std::vector<Edge> edges_of(const std::vector<sim::LineEvent>& events, std::size_t from, std::size_t count) {
    std::vector<Edge> out;
    for (std::size_t i = from; i < from + count && i < events.size(); ++i)
        out.push_back(
            {events[i].line, events[i].on, std::chrono::duration_cast<milliseconds>(events[i].at - events[from].at)});
    return out;
}

// The RTS edges of one reset, as the handshake is meant to drive them.
std::vector<Edge> reset_edges(int rounds, int hold, int delay, bool revert) {
    // With rounds 2, hold 100, delay 100 and revert: R- at 0, R+ at 200, then R-/R+ pairs at
    // 201/301, 401/501, 601/701 and 801/901, ten edges in all.
    std::vector<Edge> e;
    milliseconds t{0};
    e.push_back({'R', false, t});
    t += 200ms;
    if (revert) {
        e.push_back({'R', true, t});
        t += 1ms;
    }
    // Each round gives two pulses, so rounds 2 means four pulses of `hold` ms.
    for (int i = 0; i < rounds * 2; ++i) {
        e.push_back({'R', !revert, t});
        t += milliseconds(hold);
        e.push_back({'R', revert, t});
        // A zero delay still leaves a 5 ms gap; the expected sleeps below use the same rule.
        t += milliseconds(delay > 0 ? delay : 5);
    }
    return e;
}

// RTS goes on, off after 200 ms and on again at 250 ms; at that moment DTR takes the cutting level
// and returns after `cut` ms.
std::vector<Edge> cutoff_edges(int cut, bool reverted) {
    return {{'R', true, 0ms},
            {'R', false, 200ms},
            {'R', true, 250ms},
            {'D', !reverted, 250ms},
            {'D', reverted, 250ms + milliseconds(cut)}};
}

sim::Fault make_fault(sim::FaultKind kind, std::optional<std::uint8_t> command = std::nullopt, int times = 1) {
    sim::Fault f;
    f.kind = kind;
    f.command = command;
    f.times = times;
    return f;
}
sim::Fault fail_status(std::uint8_t command, std::uint16_t status) {
    auto f = make_fault(sim::FaultKind::FailStatus, command);
    f.status = status;
    return f;
}
sim::Fault short_reply(std::uint8_t command, std::size_t keep) {
    auto f = make_fault(sim::FaultKind::ShortReply, command);
    f.keep = keep;
    return f;
}

// Length of the first logged command with id 0x55, or 0 when no burst was seen.
std::size_t sync_burst_length(const sim::Board& board) {
    for (const auto& c : board.command_log())
        if (c.id == 0x55) return c.length;
    return 0;
}

// The expected counts equal rate / 10 × 0.006 rounded down: 115200 gives 69.12, so 69; 2000000
// gives 1200; 9600 gives 5.76, so 5.
TEST(UartHandshake, SyncBurstSpansSixMillisecondsOfLineTime) {
    for (const auto& [rate, bytes] :
         std::vector<std::pair<int, std::size_t>>{{115200, 69}, {2000000, 1200}, {9600, 5}}) {
        SimBench bench;
        ZVRK_UART_Port link;
        link.if_init(bench.name, rate);
        EXPECT_EQ(link.if_shakehand(), "OK") << rate;
        EXPECT_EQ(sync_burst_length(*bench.board), bytes) << rate;
        EXPECT_EQ(bench.board->uart_rate(), static_cast<std::uint32_t>(rate));
        EXPECT_EQ(bench.clock.sleeps(), std::vector<Clock::duration>{30ms}) << "only the settle wait after OK";
    }
}

// reset_hold_time is what the handshake is given; rounds, hold and delay are the reset it is
// expected to drive from it, e.g. 3100 gives three rounds of 100 ms holds and 2000 gives two
// rounds with 0 ms holds.
struct ResetCase {
    int reset_hold_time;
    int rounds;
    int hold;
    int delay;
    bool revert;
};

TEST(UartHandshake, ResetRoundsAndHoldTimesOnEveryAttempt) {
    const std::vector<ResetCase> cases{
        {3100, 3, 100, 100, true}, {1000, 2, 1000, 100, true}, {2000, 2, 0, 100, true},
        {100, 2, 100, 0, true},    {100, 2, 100, 20, false},
    };
    for (const auto& c : cases) {
        sim::BoardConfig cfg;
        // The board resets on the RTS level opposite to `revert`, so each case drives the polarity
        // it describes.
        cfg.reset_active_rts_on = !c.revert;
        SimBench bench(cfg);
        // The first sync goes unanswered, so a second attempt repeats the reset.
        bench.board->faults().add(make_fault(sim::FaultKind::NoSync));
        ConsoleLines console;
        ZVRK_UART_Port link;
        link.if_init(bench.name, 115200);
        // Drops any line changes from if_init so only the handshake's edges are counted.
        bench.board->clear_line_events();
        EXPECT_EQ(link.if_shakehand(true, c.reset_hold_time, c.delay, c.revert, 0, 2), "OK") << c.reset_hold_time;

        const auto expected = reset_edges(c.rounds, c.hold, c.delay, c.revert);
        const auto events = bench.board->line_events();
        // Two attempts, each with the full reset, give exactly twice the expected edges and
        // nothing else.
        ASSERT_EQ(events.size(), 2 * expected.size()) << c.reset_hold_time;
        EXPECT_EQ(edges_of(events, 0, expected.size()), expected) << c.reset_hold_time;
        EXPECT_EQ(edges_of(events, expected.size(), expected.size()), expected) << "second attempt";

        // The clock saw exactly the deliberate waits: two resets, then the 30 ms settle.
        std::vector<Clock::duration> sleeps;
        // Mirrors reset_edges: 200 ms, 1 ms when reverted, then a hold and a gap per pulse, for
        // both attempts.
        for (int attempt = 0; attempt < 2; ++attempt) {
            sleeps.push_back(200ms);
            if (c.revert) sleeps.push_back(1ms);
            for (int i = 0; i < c.rounds * 2; ++i) {
                sleeps.push_back(milliseconds(c.hold));
                sleeps.push_back(milliseconds(c.delay > 0 ? c.delay : 5));
            }
        }
        sleeps.push_back(30ms);
        EXPECT_EQ(bench.clock.sleeps(), sleeps) << c.reset_hold_time;
        // Formatted the way the log prints seconds, e.g. 100 / 1000.0 prints as "0.1"; the line
        // appears once per attempt.
        const std::string hold_s = print_text(c.hold / 1000.0);
        const std::string delay_s = print_text(c.delay / 1000.0);
        EXPECT_EQ(console.count("reset cnt: " + std::to_string(c.rounds) + ", reset hold: " + hold_s +
                                ", shake hand delay: " + delay_s),
                  2u)
            << c.reset_hold_time;
    }
}

// cutoff_time is what the handshake is given; cut_ms and logged are the cut it is expected to
// apply and print, e.g. 1500 gives 500 ms logged as "0.5".
struct CutCase {
    int cutoff_time;
    int cut_ms;
    bool reverted;
    std::string logged;
};

TEST(UartHandshake, PowerCutPolarityAndDurationOnEveryAttempt) {
    for (const auto& c :
         std::vector<CutCase>{{1500, 500, true, "0.5"}, {1000, 1000, false, "1.0"}, {300, 300, false, "0.3"}}) {
        sim::BoardConfig cfg;
        cfg.power_cut_dtr_on = !c.reverted;  // the board's power switch sits on the side the cut drives
        SimBench bench(cfg);
        bench.board->faults().add(make_fault(sim::FaultKind::NoSync));
        ConsoleLines console;
        ZVRK_UART_Port link;
        link.if_init(bench.name, 115200);
        bench.board->clear_line_events();
        EXPECT_EQ(link.if_shakehand(false, 100, 100, true, c.cutoff_time, 2), "OK") << c.cutoff_time;

        const auto expected = cutoff_edges(c.cut_ms, c.reverted);
        const auto events = bench.board->line_events();
        ASSERT_EQ(events.size(), 2 * expected.size());
        EXPECT_EQ(edges_of(events, 0, expected.size()), expected) << c.cutoff_time;
        EXPECT_EQ(edges_of(events, expected.size(), expected.size()), expected) << "second attempt";
        // One attempt's waits: 200 ms and 50 ms around the RTS changes, the cut itself, then 100
        // ms.
        const std::vector<Clock::duration> one{200ms, 50ms, milliseconds(c.cut_ms), 100ms};
        std::vector<Clock::duration> sleeps = one;
        sleeps.insert(sleeps.end(), one.begin(), one.end());
        sleeps.push_back(30ms);  // silence before the retry costs no sleep
        EXPECT_EQ(bench.clock.sleeps(), sleeps);
        EXPECT_EQ(console.count("cutoff time is " + c.logged), 2u);
        EXPECT_EQ(console.count("tx rx and power off, press the machine!"), 2u);
        // The board runs again after each cut, so power came back.
        EXPECT_TRUE(bench.board->running());
    }
}

TEST(UartHandshake, AnAttemptLogsItsStepsInOrder) {
    sim::BoardConfig cfg;  // reverted power cut (DTR off cuts), reverted reset (RTS off resets)
    SimBench bench(cfg);
    ConsoleLines console;
    ZVRK_UART_Port link;
    link.if_init(bench.name, 115200);
    // Both reset and power cut on, with retry 2; the default board answers the first sync.
    ASSERT_EQ(link.if_shakehand(true, 100, 100, true, 1500, 2), "OK");
    EXPECT_EQ(console.texts(), (std::vector<std::string>{
                                   "tx rx and power off, press the machine!",
                                   "cutoff time is 0.5",
                                   "power on tx and rx",
                                   "reset cnt: 2, reset hold: 0.1, shake hand delay: 0.1",
                                   "clean buf",
                                   "send sync",
                                   "ack is 4f4b",
                               }));
}

TEST(UartHandshake, SilenceRetriesWithoutSleepingAndRestoresTheTimeOut) {
    SimBench bench;
    // kAlways keeps the board silent to every sync, so all three attempts fail.
    bench.board->faults().add(make_fault(sim::FaultKind::NoSync, std::nullopt, sim::Fault::kAlways));
    ConsoleLines console;
    ZVRK_UART_Port link;
    link.if_init(bench.name, 115200);
    // A time-out differing from the handshake's own 0.1 s, so its return can be seen below.
    link.if_set_rx_timeout(1.5);
    EXPECT_EQ(link.if_shakehand(false, 100, 100, true, 0, 3), "FL");
    EXPECT_EQ(console.count("retry"), 3u);
    EXPECT_EQ(console.count("sleep"), 0u);
    // No reset and no cutoff were asked for, and silence costs no wait.
    EXPECT_TRUE(bench.clock.sleeps().empty());
    std::size_t bursts = 0;
    for (const auto& c : bench.board->command_log()) bursts += c.id == 0x55 ? 1 : 0;
    // One sync burst per attempt: retry 3 means three bursts.
    EXPECT_EQ(bursts, 3u);
    // The time-out found on entry is back: a silent read waits 1.5 s, not 0.1 s.
    const auto t0 = bench.clock.now();
    EXPECT_EQ(link.if_read(1).first, 0);
    EXPECT_EQ(bench.clock.now() - t0, 1500ms);
}

TEST(UartHandshake, SuccessRestoresTheTimeOutToo) {
    SimBench bench;
    ZVRK_UART_Port link;
    link.if_init(bench.name, 115200);
    link.if_set_rx_timeout(4.0);
    // Default arguments: a single sync with no reset or cut.
    ASSERT_EQ(link.if_shakehand(), "OK");
    const auto t0 = bench.clock.now();
    EXPECT_EQ(link.if_read(1).first, 0);
    EXPECT_EQ(bench.clock.now() - t0, 4000ms);
}

TEST(UartHandshake, RetryZeroMakesNoAttempt) {
    // Zero and negative counts both return "FL" before touching the port.
    for (int retry : {0, -1}) {
        SimBench bench;
        ZVRK_UART_Port link;
        link.if_init(bench.name, 115200);
        bench.board->clear_line_events();
        EXPECT_EQ(link.if_shakehand(true, 100, 100, true, 1500, retry), "FL");
        EXPECT_TRUE(bench.board->command_log().empty());
        EXPECT_TRUE(bench.board->line_events().empty());
        EXPECT_TRUE(bench.clock.sleeps().empty());
    }
}

// Garbage in answer to a sync: the sim's chip always answers a burst with "OK"
// or not at all, so a scripted peer plays the stray bytes.
TEST(UartHandshake, GarbageCostsThreeSecondsOnlyWithoutReset) {
    // Neither scripted reply holds an 'O' or 'K' byte, so each attempt logs "reshake"; only
    // without reset does it sleep 3 s per attempt.
    for (bool do_reset : {false, true}) {
        VirtualClock clock;
        ScopedClock scoped(clock);
        test::ScriptedDevice dev("scripted-garbage");
        dev.reply_with(Bytes{0xE0, 0x00, 0xF8});
        dev.reply_with(Bytes{0x12});
        ConsoleLines console;
        ZVRK_UART_Port link;
        link.if_init(dev.name(), 115200);
        EXPECT_EQ(link.if_shakehand(do_reset, 100, 100, true, 0, 2), "FL");
        EXPECT_EQ(console.count("reshake"), 2u);
        std::size_t three_s = 0;
        for (auto d : clock.sleeps()) three_s += d == 3s ? 1 : 0;
        EXPECT_EQ(three_s, do_reset ? 0u : 2u) << "do_reset " << do_reset;
        EXPECT_EQ(console.count("sleep"), do_reset ? 0u : 2u);
    }
}

struct FaultReply {
    const char* what;
    sim::Fault fault;
    std::string ack;
};

TEST(UartReplyForms, AckTextsFromTheBoardsFaults) {
    // check_image on a ROM that has no image: "FL" 0202 when nothing interferes.
    const std::vector<FaultReply> cases{
        {"plain refusal", fail_status(0x19, 0x0202), "FL0202(ZVRK_IMG_BOOTHEADER_NOT_LOAD_ERROR)"},
        {"checksum error", make_fault(sim::FaultKind::ChecksumError, 0x19), "FL0103(ZVRK_CMD_CRC_ERROR)"},
        {"unknown status", fail_status(0x19, 0x0999), "FL0999 unknown"},
        {"silence", make_fault(sim::FaultKind::Silence, 0x19), ""},
        {"status word only", short_reply(0x19, 2), "FL"},
        {"half a code", short_reply(0x19, 3), "FL"},
        {"one byte", short_reply(0x19, 1), "F"},
    };
    // A fresh bench per case keeps one case's fault from reaching the next.
    for (const auto& c : cases) {
        SimBench bench;
        ZVRK_UART_Port link;
        link.if_init(bench.name, 115200);
        ASSERT_EQ(link.if_shakehand(), "OK");
        // Added after the handshake so the fault hits command 0x19 and not the sync.
        bench.board->faults().add(c.fault);
        // Command id 0x19 followed by three zero bytes.
        link.if_write(Bytes{0x19, 0x00, 0x00, 0x00});
        EXPECT_EQ(link.if_deal_ack(), c.ack) << c.what;
    }
}

TEST(UartReplyForms, GarbledAckIsNeverOk) {
    SimBench bench;
    ZVRK_UART_Port link;
    link.if_init(bench.name, 115200);
    ASSERT_EQ(link.if_shakehand(), "OK");
    bench.board->faults().add(make_fault(sim::FaultKind::GarbledReply, 0x10));
    link.if_write(Bytes{0x10, 0x00, 0x00, 0x00});
    const std::string ack = link.if_deal_ack();
    // rfind at position 0 is 0 only when the text starts with "OK".
    EXPECT_NE(ack.rfind("OK", 0), 0u) << ack;
}

struct ResponseFault {
    const char* what;
    // Absent for the whole-reply case; data_size absent means no data is expected.
    std::optional<sim::Fault> fault;
    std::string status;
    std::optional<std::size_t> data_size;
};

TEST(UartReplyForms, ResponseTextsFromTheBoardsFaults) {
    // get_boot_info answers "OK", a length and 16 bytes of boot info.
    const std::vector<ResponseFault> cases{
        {"whole reply", std::nullopt, "OK", 16},
        {"failed status", fail_status(0x10, 0x0302), "FL0302(ZVRK_IF_RATE_PARA_ERROR)", std::nullopt},
        {"length cut", short_reply(0x10, 3), "Get length error", 1},
        {"payload cut", short_reply(0x10, 10), "Read data error,maybe not get excepted length", 6},
        {"silence", make_fault(sim::FaultKind::Silence, 0x10), "", std::nullopt},
    };
    for (const auto& c : cases) {
        SimBench bench;
        ZVRK_UART_Port link;
        link.if_init(bench.name, 115200);
        ASSERT_EQ(link.if_shakehand(), "OK");
        if (c.fault) bench.board->faults().add(*c.fault);
        link.if_write(Bytes{0x10, 0x00, 0x00, 0x00});
        const auto [status, data] = link.if_deal_response();
        EXPECT_EQ(status, c.status) << c.what;
        // Presence must match before the size is looked at.
        ASSERT_EQ(data.has_value(), c.data_size.has_value()) << c.what;
        if (data) {
            EXPECT_EQ(data->size(), *c.data_size) << c.what;
        }
    }
}

TEST(UartReplyForms, ReRatingAnOpenPortKeepsTalkingToTheSameBoard) {
    SimBench bench;
    ZVRK_UART_Port link;
    link.if_init(bench.name, 115200);
    // The second name is registered nowhere; the port already open stays in use at the new rate.
    link.if_init("a-name-nobody-registered", 2000000);
    EXPECT_EQ(link.if_get_rate(), 2000000);
    ASSERT_EQ(link.if_shakehand(), "OK");
    EXPECT_EQ(bench.board->uart_rate(), 2000000u);
    // At 2000000 the sync burst grows to 1200 bytes.
    EXPECT_EQ(sync_burst_length(*bench.board), 1200u);
}

}  // namespace
}  // namespace zvrk
