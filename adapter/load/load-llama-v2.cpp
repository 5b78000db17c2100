// The older LLaMA branch of gpttype_load_model (formats 1 to 4: "ggml", "ggmf", "ggjt" v1 and v2) on
// the llama_v2 engine: the block layout of the format, a context over the file, an optional LoRA
// adapter, and the warm-up evaluation. The common set-up has filled adapter_params.
#include "load/legacy-load.h"

#include "adapter-state.h"

#include "llama_v2.h"

#include <cstdio>

LoadResult load_llama_v2_model(const load_model_inputs & inputs, FileFormat format) {
    static const char * const k_func = "gpttype_load_model";
    const gpt_params & params = *adapter_params;

    // "ggjt" v2 files hold the newer (unshuffled) block layout, the older ones the legacy layout.
    SetQuantsUnshuffled(format == FF_LLAMA_GGJT_V2);

    llama_v2_context_params cparams = llama_v2_context_default_params();
    cparams.n_ctx        = params.ctx_size;
    cparams.n_gpu_layers = inputs.gpu_layers;
    cparams.seed         = -1; // from the clock
    cparams.f16_kv       = true;
    cparams.logits_all   = false;
    // An adapter changes the weights, which a mapping of the file serves read-only: with one, the
    // model is read into memory instead.
    cparams.use_mmap  = inputs.use_mmap && lora_filename.empty();
    cparams.use_mlock = inputs.use_mlock;

    llama_ctx_v2 = llama_v2_init_from_file(model_path.c_str(), cparams);
    if (llama_ctx_v2 == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", k_func, model_path.c_str());
        return LOAD_FAIL;
    }
    printf("\n---\nWarning: Your model may be an OUTDATED format (ver %d). Please reconvert it for better "
           "results!\n---\n",
           (int) format);

    if (!apply_lora_step([&](const char * lora, const char * base) {
            return llama_v2_apply_lora_from_file(llama_ctx_v2, lora, base, params.n_threads);
        })) {
        return LOAD_FAIL;
    }

    n_vocab = llama_v2_n_vocab(llama_ctx_v2);

    const llama_v2_token warmup[4] = { 1, 2, 3, 4 };
    llama_v2_eval(llama_ctx_v2, warmup, 4, 0, params.n_threads);
    return LOAD_SUCCESS;
}
