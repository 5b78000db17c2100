// The stopwatch arithmetic and its restart.
#include "util/stopwatch.h"

#include <gtest/gtest.h>

namespace {

// Feeds made-up time points to the arithmetic, so results are exact and nothing waits; the running
// stopwatch is tested only for readings that never go backwards.
TEST(Timer, CountsWholeMilliseconds) {
    using namespace std::chrono;
    const steady_clock::time_point t0{};
    EXPECT_EQ(timer_seconds_between(t0, t0 + milliseconds(1500)), 1.5);
    EXPECT_EQ(timer_seconds_between(t0, t0 + microseconds(999)), 0.0);
    // Part milliseconds are dropped: 2.999999 ms counts as 2.
    EXPECT_EQ(timer_seconds_between(t0, t0 + nanoseconds(2999999)), 0.002);
    EXPECT_EQ(timer_seconds_between(t0, t0), 0.0);
}

TEST(Timer, RestartsFromTimerStart) {
    timer_start();
    const double a = timer_check();
    EXPECT_GE(a, 0.0);
    EXPECT_GE(timer_check(), a);
}

}  // namespace
