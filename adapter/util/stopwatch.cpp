// The request stopwatch: one process-wide start point, read at millisecond resolution.
#include "util/stopwatch.h"

namespace {

// Set during static initialisation, so timer_check is meaningful before any timer_start.
std::chrono::steady_clock::time_point g_timer_start = std::chrono::steady_clock::now();

}  // namespace

void timer_start() {
    g_timer_start = std::chrono::steady_clock::now();
}

double timer_seconds_between(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 1000000;
    return double(ms) / 1000.0;
}

double timer_check() {
    return timer_seconds_between(g_timer_start, std::chrono::steady_clock::now());
}
