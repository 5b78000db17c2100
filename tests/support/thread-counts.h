// Thread counts every entry point taking a caller's count must refuse: none below 1, and none past
// GGML_CPU_MAX_N_THREADS, where the CPU executor would stop the process.
#pragma once

#include "ggml-cpu.h"
#include "test-names.h"

#include <climits>

struct thread_count_case {
    const char * name;
    int          n_threads;
};
TEST_ROW_NAME(thread_count_case, name)

inline constexpr thread_count_case k_invalid_thread_counts[] = {
    { "zero", 0 },
    { "minus_one", -1 },
    { "one_past_the_limit", GGML_CPU_MAX_N_THREADS + 1 },
    { "int_max", INT_MAX },
};
