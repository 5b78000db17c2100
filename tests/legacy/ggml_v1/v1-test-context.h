// A v1 context that frees itself: tests share the process-wide table of 64 slots.
#pragma once

#include "ggml_v1.h"

#include <memory>

struct v1_context_deleter {
    void operator()(ggml_v1_context * ctx) const { ggml_v1_free(ctx); }
};
using v1_context_ptr = std::unique_ptr<ggml_v1_context, v1_context_deleter>;

inline v1_context_ptr make_v1_context(size_t mem_size, void * buffer = nullptr) {
    return v1_context_ptr(ggml_v1_init({ mem_size, buffer }));
}
