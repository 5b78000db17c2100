// The GGJT v3 LLaMA branch of gpttype_load_model (format 5): a v3 engine context over the file, an
// optional LoRA adapter, and the warm-up evaluation. The common set-up has filled adapter_params.
#include "load/load-gguf.h"

#include "adapter-state.h"

#include "llama_v3.h"

#include <cstdio>

namespace {

bool has_split(const load_model_inputs & inputs) {
    for (const float share : inputs.tensor_split) {
        if (share != 0.0f) {
            return true;
        }
    }
    return false;
}

} // namespace

LoadResult load_llama_v3_model(const load_model_inputs & inputs, const rope_values & rope) {
    static const char * const k_func = "gpttype_load_model";
    const gpt_params & params = *adapter_params;

    llama_v3_context_params cparams = llama_v3_context_default_params();
    cparams.seed            = 0xFFFFFFFF; // from the clock
    cparams.n_ctx           = params.ctx_size;
    cparams.n_batch         = params.batch_size;
    cparams.n_gpu_layers    = inputs.gpu_layers;
    cparams.main_gpu        = inputs.gpu_device < 0 ? 0 : inputs.gpu_device;
    cparams.rope_freq_base  = rope.freq_base;
    cparams.rope_freq_scale = rope.freq_scale;
    cparams.low_vram        = inputs.kv_cache_on_host;
    cparams.mul_mat_q       = inputs.quantised_matmul;
    cparams.f16_kv          = true;
    cparams.logits_all      = false;
    cparams.use_mmap        = inputs.use_mmap;
    cparams.use_mlock       = inputs.use_mlock;
    if (has_split(inputs)) {
        printf("\nApplying Tensor Split...");
        cparams.tensor_split = inputs.tensor_split;
    }

    llama_ctx_v3 = llama_v3_init_from_file(model_path.c_str(), cparams);
    if (llama_ctx_v3 == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", k_func, model_path.c_str());
        return LOAD_FAIL;
    }

    // The engine adapts a mapped model in private pages, so the mapping can stay on.
    if (!apply_lora_step([&](const char * lora, const char * base) {
            return llama_v3_apply_lora_from_file(llama_ctx_v3, lora, base, params.n_threads);
        })) {
        return LOAD_FAIL;
    }

    n_vocab = llama_v3_n_vocab(llama_ctx_v3);

    const llama_v3_token warmup[4] = { 1, 2, 3, 4 };
    if (llama_v3_eval(llama_ctx_v3, warmup, 4, 0, params.n_threads) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return LOAD_SUCCESS;
}
