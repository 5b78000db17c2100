// What fuzz harnesses do with what a parser accepted: stop at a broken promise, and read the first
// and last byte of each region it hands out, so that a wrong size is an out-of-bounds read.
#pragma once

#include <cstddef>
#include <cstdint>

inline void fuzz_check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

inline volatile uint8_t fuzz_sink;

inline void fuzz_touch(const void * p, size_t n) {
    if (n > 0) {
        fuzz_sink = static_cast<const uint8_t *>(p)[0];
        fuzz_sink = static_cast<const uint8_t *>(p)[n - 1];
    }
}
