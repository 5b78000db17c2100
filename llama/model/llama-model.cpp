// The model record's destructor, the file-type names and the model queries that need only the
// record. Contexts and buffers are released before the mappings under them, a buffer's lock
// before the buffer.
#include "llama-model.h"

#include "llama-impl.h"

#include "ggml-backend.h"
#include "ggml-cuda.h"

llama_model::~llama_model() {
    for (ggml_context * ctx : ctxs) {
        ggml_free(ctx);
    }
    // a buffer's lock is undone while its memory is still there: unlocking freed memory fails,
    // or unlocks pages that belong to someone else by then
    mlock_bufs.clear();
    for (ggml_backend_buffer_t buf : bufs) {
        // mapped host ranges may have been registered with the GPU driver (llm_load_tensors)
        if (ggml_backend_buffer_get_type(buf) == ggml_backend_cpu_buffer_type()) {
            ggml_backend_cuda_unregister_host_buffer(ggml_backend_buffer_get_base(buf));
        }
        ggml_backend_buffer_free(buf);
    }
    // the remaining members go in the reverse of their order: tensors_by_name, the locks over
    // mappings, then the mappings themselves
    tensors_by_name.clear();
    mlock_mmaps.clear();
    mappings.clear();
}

std::string llama_model_ftype_name(int32_t ftype) {
    if (ftype & LLAMA_FTYPE_GUESSED) {
        return llama_model_ftype_name(ftype & ~LLAMA_FTYPE_GUESSED) + " (guessed)";
    }
    static const char * const names[] = {
        "all F32",
        "F16",
        "Q4_0",
        "Q4_1",
        "Q4_1, some F16",
        nullptr,
        nullptr,
        "Q8_0",
        "Q5_0",
        "Q5_1",
        "Q2_K - Medium",
        "Q3_K - Small",
        "Q3_K - Medium",
        "Q3_K - Large",
        "Q4_K - Small",
        "Q4_K - Medium",
        "Q5_K - Small",
        "Q5_K - Medium",
        "Q6_K",
        "IQ2_XXS - 2.0625 bpw",
        "IQ2_XS - 2.3125 bpw",
        "Q2_K - Small",
        "IQ3_XS - 3.3 bpw",
        "IQ3_XXS - 3.0625 bpw",
        "IQ1_S - 1.5625 bpw",
        "IQ4_NL - 4.5 bpw",
        "IQ3_S - 3.4375 bpw",
        "IQ3_S mix - 3.66 bpw",
        "IQ2_S - 2.5 bpw",
        "IQ2_M - 2.7 bpw",
        "IQ4_XS - 4.25 bpw",
        "IQ1_M - 1.75 bpw",
        "BF16",
    };
    const size_t n = sizeof(names) / sizeof(names[0]);
    if (ftype >= 0 && (size_t) ftype < n && names[ftype]) {
        return names[ftype];
    }
    return "unknown, may not work";
}

enum llama_rope_type llama_rope_type(const struct llama_model * model) {
    if (model->arch == LLM_ARCH_UNKNOWN) {
        LLAMA_ASSERT(false && "unknown architecture");
    }
    return (enum llama_rope_type) llm_arch_rope_type(model->arch);
}

bool llama_model_rotates_keys(const llama_model & model) {
    return model.hparams.rope_type != LLAMA_ROPE_TYPE_NONE && !model.hparams.alibi_enabled &&
           model.arch != LLM_ARCH_STARCODER;
}

void llama_free_model(struct llama_model * model) {
    delete model;
}
