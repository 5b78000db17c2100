// The flat functions of the llama_v2 engine around a context: evaluation, the cache count, the
// generator's seed, accessors, timings and the system report. Messages go to standard error.
#include "llama-v2-impl.h"

#include <algorithm>
#include <ctime>

// Wraps evaluation in an integer status and exposes what it leaves in the context. A successful
// evaluation fills the logits, the cache count and the timing counters, which the functions below
// read, print or clear. The accessors hand out pointers or references into the context rather than
// copies, so they are useful only while it lives.
int llama_v2_eval(struct llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                  int n_threads) {
    if (!llama_v2_eval_internal(*ctx, tokens, n_tokens, n_past, n_threads)) {
        fprintf(stderr, "%s: failed to eval\n", __func__);
        return 1;
    }
    // the first evaluation's page faults belong to loading a mapped model
    if (!ctx->has_evaluated_once) {
        // Replaces the earlier load time with everything since t_start_us, so the first successful
        // evaluation is counted here and in its own eval counter too. A failed call returns before
        // this and leaves the flag unset.
        ctx->t_load_us = ggml_v2_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    return 0;
}

// Each computed batch sets this to its n_past plus its size, so evaluating 4 ids at position 10
// gives 14, even if 50 were cached before.
int llama_v2_get_kv_cache_token_count(const struct llama_v2_context * ctx) { return ctx->model.kv_self.n; }

void llama_v2_set_rng_seed(struct llama_v2_context * ctx, int seed) {
    if (seed < 0) {
        // The clock counts whole seconds: two negative seeds within one second start the same
        // sequence.
        seed = (int) time(NULL);
    }
    ctx->rng.seed(seed);
}

int llama_v2_n_vocab(const struct llama_v2_context * ctx) { return (int) ctx->vocab.id_to_token.size(); }
int llama_v2_n_ctx(const struct llama_v2_context * ctx) { return (int) ctx->model.hparams.n_ctx; }
int llama_v2_n_embd(const struct llama_v2_context * ctx) { return (int) ctx->model.hparams.n_embd; }

// Holds one row for the last id, or one row per id with logits_all. The next evaluation resizes
// and overwrites the vector, so fetch the pointer again afterwards.
float * llama_v2_get_logits(struct llama_v2_context * ctx) { return ctx->logits.data(); }
// Evaluation writes the last id's hidden state here only if the vector was already non-empty.
float * llama_v2_get_embeddings(struct llama_v2_context * ctx) { return ctx->embedding.data(); }

std::vector<std::pair<std::string, struct ggml_v2_tensor *>> & llama_v2_internal_get_tensor_map(
    struct llama_v2_context * ctx) {
    return ctx->model.tensors_by_name;
}

void llama_v2_print_timings(struct llama_v2_context * ctx) {
    const int64_t t_end_us = ggml_v2_time_us();

    // At least 1, so the averages never divide by zero; an unused counter prints as 1 run.
    const int32_t n_sample = std::max(1, ctx->n_sample);
    const int32_t n_eval = std::max(1, ctx->n_eval);
    const int32_t n_p_eval = std::max(1, ctx->n_p_eval);

    fprintf(stderr, "\n");
    fprintf(stderr, "%s:        load time = %8.2f ms\n", __func__, ctx->t_load_us / 1000.0);
    fprintf(stderr, "%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", __func__,
            1e-3 * ctx->t_sample_us, n_sample, 1e-3 * ctx->t_sample_us / n_sample);
    fprintf(stderr, "%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token)\n", __func__,
            1e-3 * ctx->t_p_eval_us, n_p_eval, 1e-3 * ctx->t_p_eval_us / n_p_eval);
    fprintf(stderr, "%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", __func__,
            1e-3 * ctx->t_eval_us, n_eval, 1e-3 * ctx->t_eval_us / n_eval);
    fprintf(stderr, "%s:       total time = %8.2f ms\n", __func__, (t_end_us - ctx->t_start_us) / 1000.0);
}

// Leaves t_load_us and has_evaluated_once alone, so a load time already measured survives.
void llama_v2_reset_timings(struct llama_v2_context * ctx) {
    ctx->t_start_us = ggml_v2_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

const char * llama_v2_print_system_info(void) {
    static std::string s;

    // The string is static so the returned pointer outlives the call; without clearing it, a
    // second call would append the list again.
    s = "";
    s += "AVX = " + std::to_string(ggml_v2_cpu_has_avx()) + " | ";
    s += "AVX2 = " + std::to_string(ggml_v2_cpu_has_avx2()) + " | ";
    s += "AVX512 = " + std::to_string(ggml_v2_cpu_has_avx512()) + " | ";
    s += "AVX512_VBMI = " + std::to_string(ggml_v2_cpu_has_avx512_vbmi()) + " | ";
    s += "AVX512_VNNI = " + std::to_string(ggml_v2_cpu_has_avx512_vnni()) + " | ";
    s += "FMA = " + std::to_string(ggml_v2_cpu_has_fma()) + " | ";
    s += "NEON = " + std::to_string(ggml_v2_cpu_has_neon()) + " | ";
    s += "ARM_FMA = " + std::to_string(ggml_v2_cpu_has_arm_fma()) + " | ";
    s += "F16C = " + std::to_string(ggml_v2_cpu_has_f16c()) + " | ";
    s += "FP16_VA = " + std::to_string(ggml_v2_cpu_has_fp16_va()) + " | ";
    s += "WASM_SIMD = " + std::to_string(ggml_v2_cpu_has_wasm_simd()) + " | ";
    s += "BLAS = " + std::to_string(ggml_v2_cpu_has_blas()) + " | ";
    s += "SSE3 = " + std::to_string(ggml_v2_cpu_has_sse3()) + " | ";
    s += "VSX = " + std::to_string(ggml_v2_cpu_has_vsx()) + " | ";

    return s.c_str();
}
