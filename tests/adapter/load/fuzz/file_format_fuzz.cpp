// libFuzzer target for model-file identification: each input is the file a load request names,
// identified with and without the record of GGUF facts. The answer must be one of the format
// codes, the same both times, and the facts a GGUF file gives must be usable ones (a context
// length of at least 1, a known architecture code).
#include "fuzz-input-file.h"
#include "load/file-format.h"

namespace {

fuzz_input_file g_file;

bool is_format_code(FileFormat f) {
    switch (f) {
        case FF_UNKNOWN: case FF_LLAMA_GGML: case FF_LLAMA_GGMF: case FF_LLAMA_GGJT_V1: case FF_LLAMA_GGJT_V2:
        case FF_LLAMA_GGJT_V3: case FF_GGUF:
        case FF_GPTJ_1: case FF_GPTJ_2: case FF_GPTJ_3: case FF_GPTJ_4: case FF_GPTJ_5:
        case FF_GPT2_1: case FF_GPT2_2: case FF_GPT2_3: case FF_GPT2_4:
        case FF_RWKV_1: case FF_RWKV_2:
        case FF_NEOX_1: case FF_NEOX_2: case FF_NEOX_3: case FF_NEOX_4: case FF_NEOX_5: case FF_NEOX_6: case FF_NEOX_7:
        case FF_MPT_1:
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_file.open("model");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char *        path = g_file.write(data, size);
    FileFormatExtraMeta meta;
    const FileFormat    with_meta = check_file_format(path, &meta);
    const FileFormat    without   = check_file_format(path, nullptr);
    if (!is_format_code(with_meta) || with_meta != without) {
        __builtin_trap();
    }
    if (meta.n_ctx_train < 1 || meta.architecture < MODEL_ARCH_OTHER || meta.architecture > MODEL_ARCH_MAMBA) {
        __builtin_trap();
    }
    if (with_meta != FF_GGUF && (meta.gguf_version != 0 || meta.n_ctx_train != 2048)) {
        __builtin_trap(); // only a GGUF file may fill the record
    }
    return 0;
}
