// The GGUF branch of the load: the current engine's model and context from the load record, an
// optional LoRA adapter and multimodal projector, and a warm-up decode.
#include "load/load-gguf.h"

#include "adapter-state.h"
#include "format/by-file-format.h"

#include "model/llama-model.h"

#include "clip.h"
#include "ggml-cpu.h"
#include "ggml-cuda.h"

#include <cstdio>
#include <exception>

namespace {

const char * const k_func = "gpttype_load_model";

bool has_tensor_split(const load_model_inputs & inputs) {
    for (const float share : inputs.tensor_split) {
        if (share != 0.0f) {
            return true;
        }
    }
    return false;
}

// The context's RoPE values: the record's custom ones as they are; the automatic ones only for
// models trained with a plain base and no scaling, relative to that base.
void set_context_rope(llama_context_params & cparams, const llama_model & model, const rope_values & rope) {
    if (rope.is_custom) {
        cparams.rope_freq_base  = rope.freq_base;
        cparams.rope_freq_scale = rope.freq_scale;
        return;
    }
    const llama_hparams & hp = model.hparams;
    const bool is_plain = (hp.freq_base_train == 10000.0f || hp.freq_base_train == 500000.0f) &&
                          hp.freq_scale_train == 1.0f && hp.rope_scaling_type_train != LLAMA_ROPE_SCALING_TYPE_YARN;
    if (!is_plain) {
        printf("Automatic RoPE Scaling: Using model internal value.\n");
        return;
    }
    cparams.rope_freq_base  = rope.freq_base * (hp.freq_base_train / 10000.0f);
    cparams.rope_freq_scale = rope.freq_scale;
    printf("Automatic RoPE Scaling: Using (scale:%.3f, base:%.1f).\n", cparams.rope_freq_scale, cparams.rope_freq_base);
}

// The projector of an image-understanding model: loaded, its output width checked against the
// model's embedding width, and the image record it decodes into made.
bool load_projector(const llama_model * model) {
    printf("\nAttempting to apply Multimodal Projector: %s\n", mmproj_filename.c_str());
    try {
        clip_ctx = clip_model_load(mmproj_filename.c_str(), 1);
    } catch (const std::exception &) {
        clip_ctx = nullptr;
    }
    if (clip_ctx == nullptr) {
        fprintf(stderr, "%s: error: failed to load mmproj model!\n", k_func);
        return false;
    }
    const int projector_width = clip_n_mmproj_embd(clip_ctx);
    const int model_width     = llama_n_embd(model);
    if (projector_width != model_width) {
        fprintf(stderr, "%s: mmproj embedding mismatch (%d and %d)! Make sure you use the correct mmproj file!\n", k_func,
                projector_width, model_width);
        return false;
    }
    clip_img = clip_image_u8_init();
    return clip_img != nullptr;
}

} // namespace

LoadResult load_gguf_model(const load_model_inputs & inputs, const rope_values & rope) {
    const gpt_params & params = *adapter_params;
    llama_backend_init();

    llama_context_params cparams = llama_context_default_params();
    // In 64 bits: the record's context may be as large as an int32 holds.
    cparams.n_ctx           = (uint32_t) (use_context_shift ? (int64_t) params.ctx_size + 80 : params.ctx_size);
    cparams.seed            = LLAMA_DEFAULT_SEED;
    cparams.logits_all      = false;
    cparams.offload_kv      = !inputs.kv_cache_on_host;
    cparams.n_batch         = (uint32_t) params.batch_size;
    cparams.n_threads       = (uint32_t) params.n_threads;
    cparams.n_threads_batch = (uint32_t) params.n_threads_batch;
    cparams.flash_attn      = params.flash_attn;
    cparams.type_k          = load_cache_type(inputs.k_cache_type);
    cparams.type_v          = load_cache_type(inputs.v_cache_type);

    llama_model_params mparams = llama_model_default_params();
    // A LoRA adapter is added into the weights in place, which a read-only mapping cannot take.
    mparams.use_mmap     = inputs.use_mmap && lora_filename.empty();
    mparams.use_mlock    = inputs.use_mlock;
    mparams.n_gpu_layers = inputs.gpu_layers;
    mparams.main_gpu     = inputs.gpu_device < 0 ? 0 : inputs.gpu_device;
    mparams.split_mode   = inputs.row_split ? LLAMA_SPLIT_MODE_ROW : LLAMA_SPLIT_MODE_LAYER;
    if (has_tensor_split(inputs)) {
        printf("\nApplying Tensor Split...");
        mparams.tensor_split = inputs.tensor_split;
    }
    if (inputs.gpu_device > 0 && ggml_cpu_has_gpublas()) {
        printf("CUBLAS: Set main device to %d\n", mparams.main_gpu);
    }
    // The switch is process-wide: each load sets it, so a model never keeps an earlier one's choice.
    ggml_cuda_set_mul_mat_q(inputs.quantised_matmul);

    if (file_format_meta.gguf_version == 1) {
        // The vocabulary loader switches version-1 files to the older tokeniser itself.
        printf("\nUsing older tokenizer for GGUFv1...");
    }

    gguf_model = llama_load_model_from_file(model_path.c_str(), mparams);
    if (gguf_model == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", k_func, model_path.c_str());
        return LOAD_FAIL;
    }
    // Without a vocabulary no text becomes tokens and no token has text to render.
    if (llama_vocab_type(gguf_model) == LLAMA_VOCAB_TYPE_NONE) {
        fprintf(stderr, "%s: error: the model '%s' has no vocabulary, so it cannot generate text\n", k_func,
                model_path.c_str());
        return LOAD_FAIL;
    }

    set_context_rope(cparams, *gguf_model, rope);
    llama_ctx = llama_new_context_with_model(gguf_model, cparams);
    if (llama_ctx == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", k_func, model_path.c_str());
        return LOAD_FAIL;
    }

    if (!apply_lora_step([&](const char * lora, const char * base) {
            return llama_model_apply_lora_from_file(gguf_model, lora, 1.0f, base, params.n_threads);
        })) {
        return LOAD_FAIL;
    }

    if (!mmproj_filename.empty() && !load_projector(gguf_model)) {
        return LOAD_FAIL;
    }

    n_vocab = llama_n_vocab(gguf_model);
    cache_gguf_token_texts(llama_ctx);

    llama_kv_cache_clear(llama_ctx);
    std::vector<llama_token> warmup = { 1, 2, 3, 4 };
    if (llama_decode(llama_ctx, llama_batch_get_one(warmup.data(), (int32_t) warmup.size(), 0, 0)) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return LOAD_SUCCESS;
}
