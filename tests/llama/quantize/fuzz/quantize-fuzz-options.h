// The quantiser fuzz target's input layout, shared by the harness and its seed writer: a model file
// followed by four option bytes (target file type, flags, forced output type, forced embedding
// type). Types are taken as they come, so values the quantiser must refuse are reached too.
#pragma once

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

using imatrix_t = std::unordered_map<std::string, std::vector<float>>;

constexpr size_t k_quantize_fuzz_option_bytes = 4;

// The input is written under this name, the first of a split set of two; the second split's
// file holds two tensors, one of them this weight matrix of 32 x 2 values.
constexpr const char * k_quantize_fuzz_main_name     = "m-00001-of-00002.gguf";
constexpr const char * k_quantize_fuzz_second_weight = "blk.0.ffn_up.weight";
constexpr int          k_quantize_fuzz_second_tensors = 2;
// A split seed's tensor count: its own and the second file's.
constexpr int          k_quantize_fuzz_split_tensors = 6 + k_quantize_fuzz_second_tensors;

enum quantize_fuzz_flag : uint8_t {
    k_quantize_fuzz_allow_requant = 1 << 0,
    k_quantize_fuzz_keep_output   = 1 << 1, // the output matrix copied unchanged
    k_quantize_fuzz_copy_only     = 1 << 2,
    k_quantize_fuzz_uniform       = 1 << 3,
    k_quantize_fuzz_keep_splits   = 1 << 4,
    k_quantize_fuzz_imatrix       = 1 << 5, // an importance matrix for every weight matrix
    k_quantize_fuzz_short_imatrix = 1 << 6, // ... with the first one a value short
    k_quantize_fuzz_override      = 1 << 7, // the model's name overridden
};

struct quantize_fuzz_options {
    llama_model_quantize_params          params;
    uint8_t                              flags;
    std::vector<llama_model_kv_override> overrides;

    explicit quantize_fuzz_options(const uint8_t * bytes) : params(llama_model_quantize_default_params()) {
        flags                  = bytes[1];
        params.thread_count    = 1;
        params.target_ftype    = (llama_ftype) bytes[0];
        params.output_type     = (ggml_type) bytes[2];
        params.token_embd_type = (ggml_type) bytes[3];
        params.allow_requant   = flags & k_quantize_fuzz_allow_requant;
        params.quantize_output = !(flags & k_quantize_fuzz_keep_output);
        params.copy_only       = flags & k_quantize_fuzz_copy_only;
        params.uniform         = flags & k_quantize_fuzz_uniform;
        params.keep_splits     = flags & k_quantize_fuzz_keep_splits;
        if (flags & k_quantize_fuzz_override) {
            overrides.resize(2);
            overrides[0].tag = LLAMA_KV_OVERRIDE_TYPE_STR;
            strcpy(overrides[0].key, "general.name");
            strcpy(overrides[0].val_str, "quantized");
            overrides[1].key[0] = 0;
            params.kv_overrides = &overrides;
        }
    }
    // params points into this record
    quantize_fuzz_options(const quantize_fuzz_options &) = delete;
    quantize_fuzz_options & operator=(const quantize_fuzz_options &) = delete;
};

// The option bytes of a seed.
inline std::vector<uint8_t> quantize_fuzz_option_bytes(llama_ftype ftype, uint8_t flags,
                                                       ggml_type output_type = GGML_TYPE_COUNT,
                                                       ggml_type token_embd_type = GGML_TYPE_COUNT) {
    return { (uint8_t) ftype, flags, (uint8_t) output_type, (uint8_t) token_embd_type };
}
