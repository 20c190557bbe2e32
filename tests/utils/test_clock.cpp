// The injectable clock: the virtual clock records deliberate sleeps only, and a
// scoped clock belongs to the thread that installed it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "util/zvrk_clock.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// sleep_for both moves virtual time and records the duration, while idle_for and advance only move
// time: the record holds just 5ms and 250us, but time moved 5ms + 1s + 2s + 250us.
TEST(VirtualClock, SleepsAreRecordedAndMoveTimeIdleAndAdvanceOnlyMoveTime) {
    VirtualClock vc;
    const auto start = vc.now();
    vc.sleep_for(5ms);
    vc.idle_for(1s);
    vc.advance(2s);
    vc.sleep_for(250us);
    EXPECT_THAT(vc.sleeps(), ElementsAre(Clock::duration(5ms), Clock::duration(250us)));
    EXPECT_EQ(vc.now() - start, Clock::duration(3s + 5ms + 250us));
    vc.clear_sleeps();
    EXPECT_THAT(vc.sleeps(), IsEmpty());
    EXPECT_EQ(vc.now() - start, Clock::duration(3s + 5ms + 250us));  // clearing does not turn time back
}

// With a ScopedClock in place, the free functions use the virtual clock: 20ms + 500ms slept plus
// 100ms idle gives 620 ms elapsed, yet only the two sleeps are recorded.
TEST(VirtualClock, FreeFunctionsGoThroughTheScopedClock) {
    VirtualClock vc;
    ScopedClock scope(vc);
    const auto t0 = now();
    sleep_for(std::chrono::milliseconds(20));
    sleep_seconds(0.5);
    clock().idle_for(100ms);
    EXPECT_THAT(vc.sleeps(), ElementsAre(Clock::duration(20ms), Clock::duration(500ms)));
    EXPECT_EQ(elapsed_ms(t0), 620);
}

TEST(ScopedClock, BelongsToItsThreadAndNests) {
    VirtualClock outer;
    VirtualClock inner;
    Clock* before = &clock();
    {
        // A ScopedClock takes effect for its own thread only and restores the previous clock when
        // it leaves scope, so at the end of the inner block the clock is outer again.
        ScopedClock a(outer);
        EXPECT_EQ(&clock(), &outer);
        Clock* seen_by_other = nullptr;
        std::thread other([&] { seen_by_other = &clock(); });
        other.join();
        EXPECT_EQ(seen_by_other, before);  // another thread keeps the process clock
        {
            ScopedClock b(inner);
            EXPECT_EQ(&clock(), &inner);
            sleep_for(1ms);
        }
        EXPECT_EQ(&clock(), &outer);
        sleep_for(2ms);
    }
    EXPECT_EQ(&clock(), before);
    EXPECT_THAT(inner.sleeps(), ElementsAre(Clock::duration(1ms)));
    EXPECT_THAT(outer.sleeps(), ElementsAre(Clock::duration(2ms)));
}

TEST(ScopedClock, EachWorkerRecordsOnlyItsOwnSleeps) {
    VirtualClock a;
    VirtualClock b;
    // Each worker installs its own clock, so its sleeps land only there; both clocks start at a
    // zero epoch, giving 100 x 1ms and 50 x 3ms.
    std::thread ta([&] {
        ScopedClock s(a);
        for (int i = 0; i < 100; ++i) sleep_for(1ms);
    });
    std::thread tb([&] {
        ScopedClock s(b);
        for (int i = 0; i < 50; ++i) sleep_for(3ms);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(a.sleeps().size(), 100U);
    EXPECT_EQ(b.sleeps().size(), 50U);
    EXPECT_EQ(a.now().time_since_epoch(), Clock::duration(100ms));
    EXPECT_EQ(b.now().time_since_epoch(), Clock::duration(150ms));
}

TEST(ProcessClock, ServesThreadsWithoutTheirOwnClock) {
    VirtualClock vc;
    // The process clock serves threads without a scoped clock; setting it back to nullptr removes
    // it, so the main thread no longer sees vc.
    set_process_clock(&vc);
    std::thread t([] { sleep_for(7ms); });
    t.join();
    set_process_clock(nullptr);
    EXPECT_THAT(vc.sleeps(), ElementsAre(Clock::duration(7ms)));
    EXPECT_NE(&clock(), &vc);
}

}  // namespace
}  // namespace zvrk
