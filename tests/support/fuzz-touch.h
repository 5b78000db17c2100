// What fuzz harnesses do with what a parser accepted: stop at a broken promise, and read the first
// and last byte of each region it hands out, so that a wrong size is an out-of-bounds read; and how
// large an imported graph is before they compute it.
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

// The elements of every leaf and node of a graph (a leaf's extents are bounded by its strides, not
// by its bytes: with a stride of 0 it can claim any number); saturates rather than overflows.
template <typename Graph> double fuzz_graph_elements(const Graph * graph) {
    double n = 0;
    for (int i = 0; i < graph->n_leafs + graph->n_nodes; ++i) {
        const auto * t = i < graph->n_leafs ? graph->leafs[i] : graph->nodes[i - graph->n_leafs];
        n += (double) t->ne[0] * (double) t->ne[1] * (double) t->ne[2] * (double) t->ne[3];
    }
    return n;
}
