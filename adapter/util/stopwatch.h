// The stopwatch that times the adapter's requests.
#pragma once

#include <chrono>

// Started at library load and by timer_start; timer_check answers the seconds since then at
// millisecond resolution.
void   timer_start();
double timer_check();
// The stopwatch arithmetic: whole milliseconds between the two points, in seconds.
double timer_seconds_between(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now);
