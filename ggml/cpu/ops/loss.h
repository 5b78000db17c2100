// Work-buffer layout of the CROSS_ENTROPY_LOSS kernel, shared with the graph planner.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes the kernel needs for nc classes on nth threads: one exact partial-sum accumulator per
// thread (so the loss does not depend on how rows were split) and one soft-max scratch row each.
size_t ggml_cross_entropy_loss_work_size(int64_t nc, int nth);
