// A host work context that frees itself however the call that made it ends: one left behind by an
// exception keeps its arena and one of the process's GGML_MAX_CONTEXTS slots for good, until no
// context can be made at all.
#pragma once

#include "ggml.h"

#include <memory>

struct sd_context_deleter {
    void operator()(struct ggml_context * ctx) const { ggml_free(ctx); }
};
using sd_context_ptr = std::unique_ptr<struct ggml_context, sd_context_deleter>;
