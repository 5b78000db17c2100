// An owning handle of a GGUF context, freed however the reading or writing that made it ends.
#pragma once

#include "gguf.h"

#include <memory>

struct sd_gguf_deleter {
    void operator()(struct gguf_context * gguf) const { gguf_free(gguf); }
};
using sd_gguf_ptr = std::unique_ptr<struct gguf_context, sd_gguf_deleter>;
