// A second device for tests: its own identity and buffer type over host memory, computing with the
// CPU executor. It lets splits, copies and offload decisions run on a machine without a GPU.
#pragma once

#include "backend/ggml-backend-impl.h"

#include <cstddef>
#include <functional>

struct fake_backend_options {
    size_t alignment = 32;
    size_t max_size = SIZE_MAX;     // SIZE_MAX: the type has no get_max_size slot
    bool offload_all = false;       // offload_op says yes to every node
    bool has_events = false;
    bool fail_compute = false;      // graph_compute returns GGML_STATUS_FAILED
    // supports_op refuses nodes of this operation, and a graph holding one fails to compute, as a
    // real device cannot run it; GGML_OP_COUNT refuses nothing.
    enum ggml_op refused_op = GGML_OP_COUNT;
    std::function<bool(const ggml_tensor *)> supports; // supports_op's answer; empty: every node
    const bool * refuse_alloc = nullptr; // while it points at true, the type has no memory to give
    int * allocs_left = nullptr;         // when set, each buffer takes one; at 0 the type has no memory
};

struct fake_stats {
    int buffers_freed = 0;
    int graphs_computed = 0;
    int nodes_computed = 0;
    int refused_nodes_sent = 0;
};

ggml_backend_buffer_type_t fake_buffer_type(const fake_backend_options & opts, fake_stats * stats);
ggml_backend_t             fake_backend_new(const fake_backend_options & opts, fake_stats * stats);
bool                       is_fake_backend(ggml_backend_t backend);
