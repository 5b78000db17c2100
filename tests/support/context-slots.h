// The tensor library's context slots: GGML_MAX_CONTEXTS a process, so a path that loses a context
// (an early return, an exception) lowers the count for good, until no context can be made at all.
#pragma once

#include "ggml.h"

#include <vector>

namespace context_slots {

// The contexts the process could still make now; the slots taken to count them are given back.
inline int free_context_slots() {
    static char                 arena[256];
    std::vector<ggml_context *> made;
    made.reserve(GGML_MAX_CONTEXTS);
    while (ggml_context * ctx = ggml_init({ sizeof(arena), arena, true })) {
        made.push_back(ctx);
    }
    for (ggml_context * ctx : made) {
        ggml_free(ctx);
    }
    return (int) made.size();
}

} // namespace context_slots
