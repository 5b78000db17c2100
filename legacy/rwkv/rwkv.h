// The exported interface of the RWKV v3 engine: its error flags and the model-file quantiser.
// Failures are reported by result and by flags, never by an exception.
#pragma once

#include "ggml_v3.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RWKV_API GGML_V3_API

// A failure's flags: a kind in the low byte, or-ed with the category of the operation that failed.
enum rwkv_error_flags {
    RWKV_ERR_NONE          = 0,

    RWKV_ERR_ALLOC         = 1,
    RWKV_ERR_FILE_OPEN     = 2,
    RWKV_ERR_FILE_STAT     = 3,
    RWKV_ERR_FILE_READ     = 4,
    RWKV_ERR_FILE_WRITE    = 5,
    RWKV_ERR_FILE_MAGIC    = 6,
    RWKV_ERR_FILE_VERSION  = 7,
    RWKV_ERR_DATA_TYPE     = 8,
    RWKV_ERR_UNSUPPORTED   = 9,
    RWKV_ERR_SHAPE         = 10,
    RWKV_ERR_DIMENSION     = 11,
    RWKV_ERR_DATA          = 13,
    RWKV_ERR_PARAM_MISSING = 14,

    RWKV_ERR_ARGS          = 0x100,
    RWKV_ERR_FILE          = 0x200,
    RWKV_ERR_MODEL_PARAMS  = 0x400,
    RWKV_ERR_GRAPH         = 0x500,
    RWKV_ERR_CTX           = 0x600,
};

// Quantises an FP32 or FP16 model file into a version-101 file of the block format named by
// `type_name` ("Q4_0", "Q4_1", "Q5_0", "Q5_1" or "Q8_0"). Large matrices are converted; the
// embedding, the head and every vector are copied. On failure the flags are left in the calling
// thread's last error, and an output file already created stays behind, incomplete.
RWKV_API bool rwkv_quantize_model_file(const char * model_file_path_in, const char * model_file_path_out,
                                       const char * type_name);

#ifdef __cplusplus
}
#endif
