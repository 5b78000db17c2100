// The load set-up rules (see load-setup.h).
#include "load/load-setup.h"

#include "adapter-state.h"

#include <algorithm>
#include <cstdio>

// Derives engine settings from the load record. The size, RoPE and cache rules depend only on
// their arguments and at most print a notice, while the LoRA step reads the shared adapter paths
// that load_text_model fills, so it must run after them.
batch_sizes load_batch_sizes(FileFormat format, int32_t requested) {
    if (format == FF_RWKV_1 || format == FF_RWKV_2) {
        return { 1, -1 };
    }
    // Comes before the LLaMA range, so a request of 0 gives 16 for GGUF as well.
    if (format == FF_UNKNOWN || format == FF_GPTJ_1 || format == FF_GPTJ_2 || format == FF_GPT2_1 || requested <= 0) {
        return { 16, -1 };
    }
    // 512 gives {512, -1}, 600 gives {600, 600} and 2048 gives {2048, 1024}.
    if (format >= FF_LLAMA_GGML && format <= FF_GGUF) {
        return { requested, requested > 512 ? std::min(requested, 1024) : -1 };
    }
    return { std::min(requested, 256), -1 };
}

int32_t load_context_size(FileFormat format, int32_t requested, const FileFormatExtraMeta & meta) {
    // Only a GGUF file states its training context. The record keeps what the last GGUF file said,
    // so any other format takes the record's start value: the same load gives the same context
    // whatever model was identified before it.
    const int32_t trained =
        format == FF_GGUF ? meta.n_ctx_train : FileFormatExtraMeta{}.n_ctx_train;
    int32_t size = requested > 0 ? requested : trained;
    if (size > 16384 && format != FF_GGUF) {
        printf("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n");
        size = 16384;
    }
    return size;
}

rope_values load_rope_values(FileFormat format, int32_t context_size, float requested_scale, float requested_base,
                             const FileFormatExtraMeta & meta) {
    // The scale alone decides: a requested base without a positive scale is ignored.
    if (requested_scale > 0.0f) {
        printf("Using Custom RoPE scaling (scale:%.3f, base:%.1f).\n", requested_scale, requested_base);
        return { requested_base, requested_scale, true };
    }
    float base = 10000.0f;
    if (context_size > 2048) {
        base = (float) context_size * 8.0f;
        const int32_t trained = meta.n_ctx_train;
        if (format == FF_GGUF && trained > 2048) {
            // Counts whole multiples of 2048; the test above keeps it at least 1, so the division
            // is defined. Trained 8192 gives 4: context 16384 scales to 4096 and base 32768, while
            // context 8192 scales to 2048 and keeps 10000.
            const int32_t factor = trained >> 11;
            const int32_t scaled = (int32_t) ((float) context_size / (float) factor);
            base = scaled > 2048 ? (float) scaled * 8.0f : 10000.0f;
        }
    }
    printf("Using automatic RoPE scaling. If the model has customized RoPE settings, they will be used directly instead!\n");
    // With false, set_context_rope may drop these values or multiply the base by the model's
    // trained base over 10000.
    return { base, 1.0f, false };
}

ggml_type load_cache_type(int32_t code) {
    return code <= 0 ? GGML_TYPE_F16 : code == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_Q4_0;
}

bool apply_lora_step(const std::function<int(const char * lora, const char * base)> & apply) {
    if (lora_filename.empty()) {
        return true;
    }
    printf("\nAttempting to apply LORA adapter: %s\n", lora_filename.c_str());
    const char * base = nullptr;
    // An empty base path reaches the engine as null, not as an empty string.
    if (!lora_base.empty()) {
        printf("Using LORA base model: %s\n", lora_base.c_str());
        base = lora_base.c_str();
    }
    if (apply(lora_filename.c_str(), base) != 0) {
        fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
        return false;
    }
    return true;
}
