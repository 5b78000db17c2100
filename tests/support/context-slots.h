// The contexts the process could still make (of GGML_MAX_CONTEXTS): a call that keeps a context it
// no longer uses lowers the count for good.
#pragma once

#include "ggml.h"

#include <vector>

namespace context_slots {

inline int free_count() {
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
