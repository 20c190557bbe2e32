// The cancel token: actions run once, also when added after the cancel; waits
// end early; the first reason stays.
#include <gtest/gtest.h>

#include "util/zvrk_cancel.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk {
namespace {

TEST(CancelToken, ActionsRunOnceAndLateActionsAtOnce) {
    CancelToken token;
    int first = 0, removed = 0, late = 0;
    token.on_cancel([&] { ++first; });
    const auto id = token.on_cancel([&] { ++removed; });
    token.remove(id);
    EXPECT_FALSE(token.cancelled());
    token.cancel(15);
    token.cancel(2);  // a second stop changes nothing
    token.on_cancel([&] { ++late; });
    EXPECT_TRUE(token.cancelled());
    EXPECT_EQ(token.reason(), 15);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, SleepEndsWhenCancelled) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    CancelToken token;
    const auto start = now();
    EXPECT_TRUE(token.sleep_for(2.2));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count(), 2200);
    token.cancel();
    const auto later = now();
    EXPECT_FALSE(token.sleep_for(2.0));
    EXPECT_EQ(now(), later) << "a cancelled token does not wait";
}

}  // namespace
}  // namespace zvrk
