// Internal helpers every part of the LLM engine uses: logging through the installed callback,
// printf-style formatting into std::string for error texts, the engine's assertion, and an owner
// of tensor-library contexts.
// Log lines start with the logging function's name: llama_log_info("%s: ...", __func__, ...).
#pragma once

#include "llama.h"

#include <cstdarg>
#include <memory>
#include <string>

#define LLAMA_ATTRIBUTE_FORMAT(fmt_idx, args_idx) __attribute__((format(printf, fmt_idx, args_idx)))

// Fatal check of an engine invariant, reported as "GGML_ASSERT: llama:<line>: <condition>".
#define LLAMA_ASSERT(x)                                  \
    do {                                                 \
        if (!(x)) {                                      \
            ggml_abort_assert("llama", __LINE__, #x);    \
        }                                                \
    } while (0)

// Owns a context until it is freed or released: each is one of the process's few context slots,
// which an early return or an exception must not lose.
struct llama_ggml_context_deleter {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};
using llama_ggml_context_ptr = std::unique_ptr<ggml_context, llama_ggml_context_deleter>;

void llama_log_internal_v(enum ggml_log_level level, const char * format, va_list args);
void llama_log_internal(enum ggml_log_level level, const char * format, ...) LLAMA_ATTRIBUTE_FORMAT(2, 3);

void llama_log_info (const char * format, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);
void llama_log_warn (const char * format, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);
void llama_log_error(const char * format, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);

// The default callback: the text to standard error as it is (no newline added), then a flush.
void llama_log_default_sink(enum ggml_log_level level, const char * text, void * user_data);

// printf into a std::string; every error text of the engine is built with it.
std::string llama_format(const char * fmt, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);
