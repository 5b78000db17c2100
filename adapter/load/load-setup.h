// The load set-up every format shares, as pure rules over the load record: batch size, context
// size, RoPE values and cache types. gpttype_load_model applies them; tests check them alone.
// Beside them, the LoRA step the LLaMA-family branches share.
#pragma once

#include "load/file-format.h"

#include "ggml.h"

#include <cstdint>
#include <functional>

struct batch_sizes {
    int32_t batch_size;
    int32_t ubatch_size; // -1: the parameter record's default
};

// The batch sizes a format evaluates with, from the requested size B.
batch_sizes load_batch_sizes(FileFormat format, int32_t requested);

// The context size used: only GGUF models go above 16384 (with a warning); 0 or less asks for
// the model's training context (a GGUF file's, else the record's start value of 2048).
int32_t load_context_size(FileFormat format, int32_t requested, const FileFormatExtraMeta & meta);

struct rope_values {
    float freq_base;
    float freq_scale;
    bool  is_custom; // the record asked for these; otherwise chosen from the context size
};

// The RoPE base and scale for a context size: the record's when its scale is above 0, else the
// automatic choice (for GGUF a provisional one the model's own values may override).
rope_values load_rope_values(FileFormat format, int32_t context_size, float requested_scale, float requested_base,
                             const FileFormatExtraMeta & meta);

// Cache type codes of the record: 0 or less F16, 1 Q8_0, above 1 Q4_0.
ggml_type load_cache_type(int32_t code);

// The LoRA step of the LLaMA-family loads: with an adapter file in the load record, announce it (and
// its base model, if any) and run the engine's call `apply`(adapter path, base path or null), which
// answers 0 on success. False (after the error line) when the engine refused it.
bool apply_lora_step(const std::function<int(const char * lora, const char * base)> & apply);
