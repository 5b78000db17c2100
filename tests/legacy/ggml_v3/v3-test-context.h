// A context that frees itself, for the v3 library's tests.
#pragma once

#include "ggml_v3.h"

#include <memory>

struct v3_context_deleter {
    void operator()(ggml_v3_context * ctx) const { ggml_v3_free(ctx); }
};
using v3_context_ptr = std::unique_ptr<ggml_v3_context, v3_context_deleter>;

inline v3_context_ptr v3_make_context(size_t mem_size, void * buffer = nullptr, bool no_alloc = false) {
    return v3_context_ptr(ggml_v3_init({ mem_size, buffer, no_alloc }));
}
