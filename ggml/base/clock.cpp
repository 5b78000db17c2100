// Monotonic wall clock and process CPU clock.
#include "ggml.h"

#include <ctime>

void ggml_time_init(void) {}

int64_t ggml_time_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Truncates to whole milliseconds: 2 s and 1999999 ns give 2001.
    return (int64_t) ts.tv_sec * 1000 + (int64_t) ts.tv_nsec / 1000000;
}

int64_t ggml_time_us(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000 + (int64_t) ts.tv_nsec / 1000;
}

int64_t ggml_cycles(void) {
    // Counts CPU time over all the process's threads, so it can outpace the wall clock.
    return (int64_t) clock();
}

int64_t ggml_cycles_per_ms(void) {
    return CLOCKS_PER_SEC / 1000;
}
