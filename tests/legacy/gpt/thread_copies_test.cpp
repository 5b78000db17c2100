// Batches on the first-generation engines with many threads. A product whose weight enters
// transposed gives every thread its own copy of the result in the library's work area, so that
// area grows with the thread count; a batch whose copies would overflow the work buffer must be
// evaluated in parts like any other (it stopped the process in the library's allocation).
#include "gpt2.h"
#include "gptj-tensors.h"
#include "gptj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ids_t    = std::vector<int32_t>;
using logits_t = std::vector<float>;

// One wide layer and the scores of few heads: the per-thread copies outweigh everything else.
constexpr int k_vocab = 48, k_ctx = 512, k_embd = 1024, k_head = 32, k_layer = 1;
constexpr int k_threads = 32, k_batch = 400;

// Fixed pseudo-random values in [offset - scale, offset + scale).
struct filler {
    uint32_t state = 5;

    ggml_v1_tensor * operator()(ggml_v1_tensor * t, float scale, float offset = 0.0f) {
        const int n = ggml_v1_nelements(t);
        for (int i = 0; i < n; ++i) {
            state         = state * 1664525u + 1013904223u;
            const float x = offset + scale * ((float) (state >> 8) / 8388608.0f - 1.0f);
            if (t->type == GGML_V1_TYPE_F16) {
                ((ggml_v1_fp16_t *) t->data)[i] = ggml_v1_fp32_to_fp16(x);
            } else {
                ((float *) t->data)[i] = x;
            }
        }
        return t;
    }
};

// The bytes of the records built below: twelve n_embd x n_embd matrices, the vocabulary rows,
// the position rows and both caches, at most four bytes an element, and the tensor records.
size_t record_bytes() {
    const size_t e = k_embd;
    return 4 * (12 * e * e + 2 * (size_t) k_vocab * e + (size_t) k_ctx * e + 16 * e + k_vocab) +
           2 * 2 * (size_t) k_layer * k_ctx * e + 64 * 256;
}

// First-generation records built in memory in their loaders' layouts: GPT-2 with three matrices
// stored exchanged (format 200), GPT-J with 32-bit matrices multiplied as their transposes (100).
struct wide_gpt2 {
    gpt2_v1_model model;

    wide_gpt2() {
        model.hparams = { k_vocab, k_ctx, k_embd, k_head, k_layer, 1 };
        model.ctx     = ggml_v1_init({ record_bytes(), nullptr });
        ggml_v1_context * ctx = model.ctx;
        filler fill;
        auto vec = [&](int n, float offset) {
            return fill(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n), 0.1f, offset);
        };
        auto mat = [&](int ne0, int ne1) {
            return fill(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, ne0, ne1), 0.03f);
        };
        model.ln_f_g = vec(k_embd, 1.0f);
        model.ln_f_b = vec(k_embd, 0.0f);
        model.wte    = mat(k_embd, k_vocab);
        model.wpe    = fill(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, k_embd, k_ctx), 0.1f);
        model.layers.resize(k_layer);
        for (gpt2_v1_layer & l : model.layers) {
            l.ln_1_g        = vec(k_embd, 1.0f);
            l.ln_1_b        = vec(k_embd, 0.0f);
            l.ln_2_g        = vec(k_embd, 1.0f);
            l.ln_2_b        = vec(k_embd, 0.0f);
            l.c_attn_attn_w = mat(3 * k_embd, k_embd);
            l.c_attn_attn_b = vec(3 * k_embd, 0.0f);
            l.c_attn_proj_w = mat(k_embd, k_embd);
            l.c_attn_proj_b = vec(k_embd, 0.0f);
            l.c_mlp_fc_w    = mat(4 * k_embd, k_embd);
            l.c_mlp_fc_b    = vec(4 * k_embd, 0.0f);
            l.c_mlp_proj_w  = mat(4 * k_embd, k_embd);
            l.c_mlp_proj_b  = vec(k_embd, 0.0f);
        }
        model.memory_k = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, k_embd * k_layer * k_ctx);
        model.memory_v = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, k_embd * k_layer * k_ctx);
    }
    ~wide_gpt2() { ggml_v1_free(model.ctx); }

    bool eval(const ids_t & ids, logits_t & logits, uint64_t & mem_per_token) const {
        return legacy_gpt2_eval(model, k_threads, 0, ids, logits, mem_per_token, 200);
    }
};

struct wide_gptj {
    gptj_v1_model model;

    wide_gptj() {
        model.hparams = { k_vocab, k_ctx, k_embd, k_head, k_layer, 32, 0 };
        model.ctx     = ggml_v1_init({ record_bytes(), nullptr });
        ggml_v1_context * ctx = model.ctx;
        filler fill;
        auto vec = [&](int32_t n) {
            return fill(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n), 0.1f);
        };
        auto mat = [&](int32_t ne0, int32_t ne1) {
            return fill(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, ne0, ne1), 0.03f);
        };
        gptj_create_tensors(model, vec, mat, true);
        for (gptj_layer_v1 & l : model.layers) {
            fill(l.ln_1_g, 0.1f, 1.0f);
        }
        fill(model.ln_f_g, 0.1f, 1.0f);
        model.memory_k = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, k_embd * k_layer * k_ctx);
        model.memory_v = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, k_embd * k_layer * k_ctx);
    }
    ~wide_gptj() { ggml_v1_free(model.ctx); }

    bool eval(const ids_t & ids, logits_t & logits, uint64_t & mem_per_token) const {
        return legacy_gptj_eval(model, k_threads, 0, ids, logits, mem_per_token, 100);
    }
};

// Builds the record, evaluates one batch of ids on the first call of the process (the work buffer
// has its first size) and exits 0 when it evaluated to finite logits.
template <typename Record> [[noreturn]] void evaluate_a_wide_batch() {
    const Record r;
    bool         ok = r.model.memory_v != nullptr;
    ids_t        ids(k_batch);
    for (size_t i = 0; i < ids.size(); ++i) {
        ids[i] = (int32_t) ((i * 7 + 3) % k_vocab);
    }
    uint64_t mem_per_token = 0;
    logits_t logits;
    ok = ok && r.eval(ids, logits, mem_per_token) && logits.size() == (size_t) k_vocab;
    for (float x : logits) {
        ok = ok && std::isfinite(x);
    }
    exit(ok ? 0 : 1);
}

// Each case runs in a fresh process: the evaluations keep their work buffers for the process, and
// one grown by an earlier test would hide the overflow.
template <typename Record> void expect_a_wide_batch_evaluates() {
    const std::string saved = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(evaluate_a_wide_batch<Record>(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, saved);
}

TEST(GptV1ThreadCopiesDeathTest, Gpt2BatchIsEvaluatedInParts) {
    expect_a_wide_batch_evaluates<wide_gpt2>();
}

TEST(GptV1ThreadCopiesDeathTest, GptjTransposedBatchIsEvaluatedInParts) {
    expect_a_wide_batch_evaluates<wide_gptj>();
}

} // namespace
