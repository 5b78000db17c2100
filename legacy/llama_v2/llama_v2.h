// The exported interface of the llama_v2 engine, which runs the older LLaMA files (unversioned
// "ggml", "ggmf" v1, "ggjt" v1 and v2, models split over several files) on the v2 tensor library.
// Failures print a line to standard error. Special token ids are fixed: beginning of sequence 1,
// end of sequence 2, newline 13.
#pragma once

#include "ggml_v2.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define LLAMA_V2_API GGML_V2_API

#define LLAMA_V2_FILE_MAGIC_GGJT 0x67676a74u // "ggjt"
#define LLAMA_V2_FILE_MAGIC_GGLA 0x67676c61u // "ggla", LoRA adapters
#define LLAMA_V2_FILE_MAGIC_GGMF 0x67676d66u // "ggmf"
#define LLAMA_V2_FILE_MAGIC_GGML 0x67676d6cu // "ggml", no version word
#define LLAMA_V2_FILE_MAGIC_GGSN 0x6767736eu // "ggsn", session files

#define LLAMA_V2_FILE_VERSION    3
#define LLAMA_V2_FILE_MAGIC      LLAMA_V2_FILE_MAGIC_GGJT
#define LLAMA_V2_SESSION_MAGIC   LLAMA_V2_FILE_MAGIC_GGSN
#define LLAMA_V2_SESSION_VERSION 1

#ifdef __cplusplus
extern "C" {
#endif

typedef int llama_v2_token;

// The header's weight-type code.
enum llama_v2_ftype {
    LLAMA_V2_FTYPE_ALL_F32              = 0,
    LLAMA_V2_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V2_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4, // the token embedding and output stay F16
    LLAMA_V2_FTYPE_MOSTLY_Q4_2          = 5,
    LLAMA_V2_FTYPE_MOSTLY_Q4_3          = 6,
    LLAMA_V2_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V2_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

// Called while loading with the fraction done.
typedef void (*llama_v2_progress_callback)(float progress, void * ctx);

#ifdef __cplusplus
}
#endif
