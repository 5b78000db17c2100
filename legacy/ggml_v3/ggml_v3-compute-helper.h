// One work area for every v3 graph the older engines compute (the GPT-family frame and RWKV): it
// grows to the largest plan seen and is kept for the life of the process, so a step allocates
// nothing once the first evaluation has run. Not thread-safe: the adapter runs one evaluation at a time.
#pragma once

#include "ggml_v3.h"

// Computes `graph` with `n_threads` threads on the shared work area. False when the area cannot
// be grown (nothing is computed then) or the computation reports a failure.
bool qlfn_graph_compute_helper(struct ggml_v3_cgraph * graph, int n_threads);
