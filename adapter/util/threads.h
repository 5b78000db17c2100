// The thread count of one evaluation.
#pragma once

#include <cstdint>

// The record's thread count; in batch mode its batch thread count when a GPU does the matrix
// products, else 1 (the CPU matrix path runs its own threads). 1 before any load.
int32_t GetThreadsToUse(bool batch_mode);
