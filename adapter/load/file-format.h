// Model file identification: which engine and reader version a text model file needs, decided
// from the first words of its header (and, for GGUF files, a few metadata keys). Nothing beyond
// those words is validated here; the loaders catch a wrong guess and may ask for a retry.
#pragma once

#include <cstdint>

// The codes are the adapter's central switch and a load record's forced version: keep them stable.
enum FileFormat : int32_t {
    FF_UNKNOWN       = 0,
    FF_LLAMA_GGML    = 1,   // "ggml" magic, unversioned LLaMA file
    FF_LLAMA_GGMF    = 2,
    FF_LLAMA_GGJT_V1 = 3,
    FF_LLAMA_GGJT_V2 = 4,   // unshuffled block layout
    FF_LLAMA_GGJT_V3 = 5,   // version 3 and any later version
    FF_GGUF          = 6,

    FF_GPTJ_1 = 100,        // weights stored transposed
    FF_GPTJ_2 = 101,        // weights not transposed (reached only by retry)
    FF_GPTJ_3 = 102,
    FF_GPTJ_4 = 103,        // unshuffled block layout
    FF_GPTJ_5 = 104,

    FF_GPT2_1 = 200,
    FF_GPT2_2 = 201,
    FF_GPT2_3 = 202,        // unshuffled block layout
    FF_GPT2_4 = 203,

    FF_RWKV_1 = 300,        // "ggmf" version 100
    FF_RWKV_2 = 301,        // "ggmf" version 101

    FF_NEOX_1 = 400,        // no par_res word, older type sizes (reached only by retry)
    FF_NEOX_2 = 401,        // no par_res word
    FF_NEOX_3 = 402,        // as 401 with parallel residual forced off (reached only by retry)
    FF_NEOX_4 = 403,        // par_res 1, unshuffled block layout
    FF_NEOX_5 = 404,        // par_res 0, unshuffled block layout
    FF_NEOX_6 = 405,        // par_res 1
    FF_NEOX_7 = 406,        // par_res 0

    FF_MPT_1 = 500,
};

enum model_architecture : int32_t {
    MODEL_ARCH_OTHER  = 0,
    MODEL_ARCH_FALCON = 1,
    MODEL_ARCH_PHI2   = 2,
    MODEL_ARCH_MAMBA  = 3,
};

// Facts gathered while identifying a GGUF file. The field order is fixed (the record is passed by
// value to the loader).
struct FileFormatExtraMeta {
    int32_t n_ctx_train  = 2048;  // the architecture's ".context_length"
    int32_t gguf_version = 0;
    int32_t architecture = MODEL_ARCH_OTHER;  // a model_architecture code
};

// Identifies the model file at `path`. An unopenable file or an unknown magic answers FF_UNKNOWN.
// For GGUF files with a "general.architecture" key, fills `meta` (when not null) in place: fields
// the file does not give keep their earlier values.
FileFormat check_file_format(const char * path, FileFormatExtraMeta * meta);

