// Owning handles of the tensor library's objects that the speech engine keeps: contexts, backend
// buffers, backends and graph allocators, each released with its own free function.
#pragma once

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <memory>

struct whisper_ggml_context_deleter {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};
struct whisper_buffer_deleter {
    void operator()(ggml_backend_buffer * buffer) const { ggml_backend_buffer_free(buffer); }
};
struct whisper_backend_deleter {
    void operator()(ggml_backend * backend) const { ggml_backend_free(backend); }
};
struct whisper_gallocr_deleter {
    void operator()(ggml_gallocr * galloc) const { ggml_gallocr_free(galloc); }
};

using whisper_ggml_context_ptr = std::unique_ptr<ggml_context, whisper_ggml_context_deleter>;
using whisper_buffer_ptr       = std::unique_ptr<ggml_backend_buffer, whisper_buffer_deleter>;
using whisper_backend_ptr      = std::unique_ptr<ggml_backend, whisper_backend_deleter>;
using whisper_gallocr_ptr      = std::unique_ptr<ggml_gallocr, whisper_gallocr_deleter>;
