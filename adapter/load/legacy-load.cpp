// The older model formats (unversioned GGML, GGMF and GGJT LLaMA files, GPT-J, GPT-2, GPT-NeoX,
// MPT and RWKV) need engines this library does not have yet: every one of them is refused here,
// in one place, with a message naming what the file is.
#include "load/load-gguf.h"

#include <cstdio>
#include <string>

const char * file_format_name(FileFormat format) {
    switch (format) {
        case FF_LLAMA_GGML:    return "GGML LLaMA";
        case FF_LLAMA_GGMF:    return "GGMF LLaMA";
        case FF_LLAMA_GGJT_V1: return "GGJT v1 LLaMA";
        case FF_LLAMA_GGJT_V2: return "GGJT v2 LLaMA";
        case FF_LLAMA_GGJT_V3: return "GGJT v3 LLaMA";
        case FF_GGUF:          return "GGUF";
        case FF_RWKV_1:
        case FF_RWKV_2:        return "RWKV";
        case FF_MPT_1:         return "MPT";
        default:               break;
    }
    if (format >= FF_GPTJ_1 && format <= FF_GPTJ_5) {
        return "GPT-J";
    }
    if (format >= FF_GPT2_1 && format <= FF_GPT2_4) {
        return "GPT-2";
    }
    if (format >= FF_NEOX_1 && format <= FF_NEOX_7) {
        return "GPT-NeoX";
    }
    return "unknown";
}

LoadResult load_legacy_model(FileFormat format) {
    if (std::string(file_format_name(format)) == "unknown") {
        printf("\nUnknown Model, cannot load.\n");
        return LOAD_FAIL;
    }
    fprintf(stderr, "%s: error: %s model files (format %d) cannot be loaded by this build: only GGUF models are supported\n",
            "gpttype_load_model", file_format_name(format), (int) format);
    return LOAD_FAIL;
}
