// Context creation: the option defaults, the derived sizes and their log lines, the cache size
// report, and every refusal with its exact message (null context, nothing leaked).
#include "runtime_fixture.h"
#include "context-slots.h"
#include "failing-requests.h"
#include "test-names.h"
#include "../graph/arch_support.h"

#include "model/llama-model.h"
#include "runtime/llama-context-params.h"
#include "runtime/llama-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <new>
#include <thread>

using namespace runtime_test;

namespace {

bool contains(const std::string & text, const std::string & what) {
    return text.find(what) != std::string::npos;
}

// A tiny llama with the given training context, loaded once per test.
struct tiny_model {
    // Members are destroyed in reverse order, so g has to stay above model: the loaded model is
    // then freed before the gguf it was read from.
    tiny_gguf g;
    model_ptr model{ nullptr, llama_free_model };

    // Builds the gguf in memory, writes it out and loads it back. "grok" needs more than the
    // changed name: two experts, both used, and two extra norm tensors in every block. A failed
    // load leaves model null, which is why several tests assert on it first.
    explicit tiny_model(uint32_t n_ctx_train = 4096, const std::string & arch = "llama") {
        tiny_llama_config cfg = reference_config();
        cfg.n_ctx = n_ctx_train;
        cfg.arch  = arch;
        if (arch == "grok") {
            cfg.n_expert = 2;
            cfg.n_expert_used = 2;
        }
        tiny_llama(g, cfg);
        if (arch == "grok") {
            for (uint32_t i = 0; i < cfg.n_layer; ++i) {
                const std::string b = "blk." + std::to_string(i) + ".";
                // Each norm is one vector of n_embd values, added under the block's own prefix,
                // such as "blk.0.attn_output_norm.weight" for the first layer.
                g.add(b + "attn_output_norm.weight", { cfg.n_embd });
                g.add(b + "layer_output_norm.weight", { cfg.n_embd });
            }
        }
        model = load_model(g.write());
    }
};

TEST(ContextParams, Defaults) {
    const llama_context_params p = llama_context_default_params();
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    EXPECT_EQ(p.n_ctx, 512u);
    EXPECT_EQ(p.n_batch, 2048u);
    EXPECT_EQ(p.n_ubatch, 512u);
    EXPECT_EQ(p.n_seq_max, 1u);
    EXPECT_EQ(p.n_threads, 4u);
    EXPECT_EQ(p.n_threads_batch, 4u);
    // A -1 or 0 in the rope, pooling and YaRN fields means "not set" rather than a usable value.
    // Context creation replaces it from the model or the scaling type, as the derivation tests
    // further down check with numbers.
    EXPECT_EQ(p.rope_scaling_type, -1);
    EXPECT_EQ(p.pooling_type, -1);
    EXPECT_EQ(p.rope_freq_base, 0.0f);
    EXPECT_EQ(p.rope_freq_scale, 0.0f);
    EXPECT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_EQ(p.yarn_attn_factor, 1.0f);
    EXPECT_EQ(p.yarn_beta_fast, 32.0f);
    EXPECT_EQ(p.yarn_beta_slow, 1.0f);
    EXPECT_EQ(p.yarn_orig_ctx, 0u);
    EXPECT_EQ(p.defrag_thold, -1.0f);
    EXPECT_EQ(p.type_k, GGML_TYPE_F16);
    EXPECT_EQ(p.type_v, GGML_TYPE_F16);
    EXPECT_FALSE(p.logits_all);
    EXPECT_FALSE(p.embeddings);
    EXPECT_TRUE(p.offload_kv);
    EXPECT_FALSE(p.flash_attn);
    EXPECT_EQ(p.eval_callback, nullptr);
    EXPECT_EQ(p.abort_callback, nullptr);
}

// One row of requested sizes and the sizes the context must report for them. The name becomes the
// suffix of the gtest case, so it must be unique in the table and hold only letters, digits and
// underscores.
struct sizes_case {
    const char * name;
    uint32_t     n_ctx, n_batch, n_ubatch;
    bool         flash_attn;
    uint32_t     want_ctx, want_batch, want_ubatch;
    bool         warns; // n_batch raised to the mask padding
};

TEST_ROW_NAME(sizes_case, name)

class ContextSizes : public testing::TestWithParam<sizes_case> {};

TEST_P(ContextSizes, AreDerivedAndLogged) {
    const sizes_case & c = GetParam();
    // The training context is fixed at 4096 because the rows that request n_ctx 0 expect exactly
    // that length back.
    tiny_model m(4096);
    ASSERT_NE(m.model, nullptr);
    llama_context_params p = llama_context_default_params();
    p.n_ctx      = c.n_ctx;
    p.n_batch    = c.n_batch;
    p.n_ubatch   = c.n_ubatch;
    p.flash_attn = c.flash_attn;
    // Starts after the model is loaded, so the text searched below comes from context creation and
    // not from the load.
    log_capture log;
    context_ptr ctx = new_context(m.model.get(), p);
    ASSERT_NE(ctx, nullptr) << log.text;
    EXPECT_EQ(llama_n_ctx(ctx.get()), c.want_ctx);
    EXPECT_EQ(llama_n_batch(ctx.get()), c.want_batch);
    EXPECT_EQ(llama_n_ubatch(ctx.get()), c.want_ubatch);
    EXPECT_EQ(llama_n_seq_max(ctx.get()), c.want_ctx); // cells of a normal cache

    const std::string f = "llama_new_context_with_model: ";
    // The column spacing is part of the match, and the closing newline stops a longer number with
    // the same leading digits from passing, such as 5120 for 512.
    EXPECT_TRUE(contains(log.text, f + "n_ctx      = " + std::to_string(c.want_ctx) + "\n")) << log.text;
    EXPECT_TRUE(contains(log.text, f + "n_batch    = " + std::to_string(c.want_batch) + "\n"));
    EXPECT_TRUE(contains(log.text, f + "n_ubatch   = " + std::to_string(c.want_ubatch) + "\n"));
    // std::to_string promotes the bool to int, so the expected text ends in 0 or 1, not in false
    // or true.
    EXPECT_TRUE(contains(log.text, f + "flash_attn = " + std::to_string(c.flash_attn) + "\n"));
    // The request leaves both rope frequencies at 0, so the 10000.0 and the 1 in these lines show
    // the resolved values, not the ones passed in.
    EXPECT_TRUE(contains(log.text, f + "freq_base  = 10000.0\n"));
    EXPECT_TRUE(contains(log.text, f + "freq_scale = 1\n"));
    // Compares in both directions: the warning must appear in the row that raises n_batch and must
    // be absent from every other row.
    EXPECT_EQ(contains(log.text, f + "n_batch is less than GGML_KQ_MASK_PAD - increasing to 32\n"), c.warns);
}

// n_ctx is rounded up to a multiple of 32, or 256 with flash attention: 100 gives 128 or 256, 1025
// gives 1056 (33 x 32) or 1280 (5 x 256). n_batch is then capped at n_ctx and n_ubatch at n_batch,
// so 2048 and 512 both become 128 for a context of 128. In the last row n_ubatch 0 takes the
// requested n_batch of 16, while n_batch itself is raised to 32.
const sizes_case k_sizes[] = {
    { "defaults",          512,  2048, 512, false, 512,  512,  512,  false },
    { "ctx_0_is_training", 0,    2048, 512, false, 4096, 2048, 512,  false },
    { "ctx_0_flash",       0,    2048, 512, true,  4096, 2048, 512,  false },
    { "ctx_100",           100,  2048, 512, false, 128,  128,  128,  false },
    { "ctx_100_flash",     100,  2048, 512, true,  256,  256,  256,  false },
    { "ctx_1025",          1025, 2048, 512, false, 1056, 1056, 512,  false },
    { "ctx_1025_flash",    1025, 2048, 512, true,  1280, 1280, 512,  false },
    { "batch_16_raised",   512,  16,   0,   false, 512,  32,   16,   true  },
};

INSTANTIATE_TEST_SUITE_P(Options, ContextSizes, testing::ValuesIn(k_sizes),
                         test_names::param_name);

TEST(ContextCreate, ReportsTheCacheSizeInMiB) {
    tiny_model m;
    log_capture log;
    context_ptr ctx = new_context(m.model.get(), small_params(256));
    ASSERT_NE(ctx, nullptr) << log.text;
    size_t k_bytes = 0, v_bytes = 0;
    // There is one K tensor and one V tensor per layer, so the sums cover the whole cache without
    // any buffer padding.
    for (ggml_tensor * t : ctx->kv_self.k_l) {
        k_bytes += ggml_nbytes(t);
    }
    for (ggml_tensor * t : ctx->kv_self.v_l) {
        v_bytes += ggml_nbytes(t);
    }
    // 2 layers x 256 cells x 64 values x 2 bytes, for K and for V
    EXPECT_EQ(k_bytes, 2u * 256 * 64 * 2);
    EXPECT_EQ(v_bytes, k_bytes);
    EXPECT_GE(ctx->kv_self.total_size(), k_bytes + v_bytes); // buffers are padded to their alignment
    char line[200];
    // The expected line is formatted from the tensor sizes with the same %7.2f fields, so both
    // sides round alike. K is 65536 bytes, or 0.0625 MiB, and prints as 0.06.
    snprintf(line, sizeof(line),
             "llama_new_context_with_model: KV self size  = %7.2f MiB, K (f16): %7.2f MiB, V (f16): %7.2f MiB\n",
             (k_bytes + v_bytes) / 1048576.0, k_bytes / 1048576.0, v_bytes / 1048576.0);
    EXPECT_TRUE(contains(log.text, line)) << log.text;
    // Only the presence of the line is checked. The node count is left out so that a change to the
    // graph does not break this test.
    EXPECT_TRUE(contains(log.text, "llama_new_context_with_model: graph nodes  = ")) << log.text;
}

// An extrapolation factor of -1 becomes 1 for YaRN and 0 for the other scaling types, while an
// explicit 0.5 is kept. Scaling type NONE overrides the requested frequency scale of 0.25 with 1,
// and a frequency scale of 0 also resolves to 1 here.
TEST(ContextCreate, DerivesRopeAndPoolingValues) {
    tiny_model m;
    struct row {
        int32_t scaling;
        float   ext_in, freq_scale_in;
        float   want_ext, want_freq_scale;
    };
    const row rows[] = {
        { LLAMA_ROPE_SCALING_TYPE_YARN,   -1.0f, 0.25f, 1.0f, 0.25f },
        { LLAMA_ROPE_SCALING_TYPE_LINEAR, -1.0f, 0.25f, 0.0f, 0.25f },
        { LLAMA_ROPE_SCALING_TYPE_NONE,   -1.0f, 0.25f, 0.0f, 1.0f  },
        { LLAMA_ROPE_SCALING_TYPE_YARN,   0.5f,  0.0f,  0.5f, 1.0f  },
    };
    for (const row & r : rows) {
        llama_context_params p = small_params();
        p.rope_scaling_type = r.scaling;
        p.yarn_ext_factor   = r.ext_in;
        p.rope_freq_scale   = r.freq_scale_in;
        log_capture log;
        context_ptr ctx = new_context(m.model.get(), p);
        ASSERT_NE(ctx, nullptr) << log.text;
        // Exact float comparison works because the values are either passed through or replaced by
        // a constant, and each is a power of two or zero. The scaling type is printed to identify
        // the failing row.
        EXPECT_EQ(ctx->cparams.yarn_ext_factor, r.want_ext) << r.scaling;
        EXPECT_EQ(ctx->cparams.rope_freq_scale, r.want_freq_scale) << r.scaling;
        EXPECT_EQ(llama_pooling_type(ctx.get()), LLAMA_POOLING_TYPE_NONE);
        EXPECT_EQ(ctx->cparams.n_seq_max, 1u);
    }
}

// One refusal: an edit that spoils otherwise usable small parameters, and the log line it must
// cause. The message omits the function name prefix, which the test adds, but includes the closing
// newline.
struct refusal_case {
    const char * name;
    std::function<void(llama_context_params &)> change;
    const char * message;
};

TEST_ROW_NAME(refusal_case, name)

class ContextRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(ContextRefusal, ReturnsNullWithItsMessage) {
    const refusal_case & c = GetParam();
    tiny_model m;
    ASSERT_NE(m.model, nullptr);
    llama_context_params p = small_params();
    // The edit runs on a fresh copy of the small parameters, so a row must set every field its
    // check depends on. The V block width row turns flash attention on, or the earlier flash
    // attention refusal would answer instead.
    c.change(p);
    log_capture log;
    EXPECT_EQ(new_context(m.model.get(), p), nullptr);
    EXPECT_TRUE(contains(log.text, std::string("llama_new_context_with_model: ") + c.message)) << log.text;
}

// Rounding up adds the multiple less one: 0xFFFFFFF0 + 31 passes 2^32 and would end at 0.
// 0xFFFFFF01 lies just above the last multiple of 256 that fits in 32 bits, yet it could still be
// rounded to 32, so that row depends on flash attention. The thread rows spell out 21845, which
// must be edited along with GGML_CPU_MAX_N_THREADS. A count of 0xFFFFFFFF would be -1 as an int.
const refusal_case k_refusals[] = {
    { "batch_and_ubatch_zero", [](llama_context_params & p) { p.n_batch = 0; p.n_ubatch = 0; },
      "n_batch and n_ubatch cannot both be zero\n" },
    { "quantised_v_without_flash", [](llama_context_params & p) { p.type_v = GGML_TYPE_Q8_0; },
      "V cache quantization requires flash_attn\n" },
    { "k_type_out_of_range", [](llama_context_params & p) { p.type_k = (ggml_type) 99; },
      "invalid K cache type 99\n" },
    { "k_type_retired_code", [](llama_context_params & p) { p.type_k = (ggml_type) 4; },
      "invalid K cache type 4\n" },
    { "k_type_integer", [](llama_context_params & p) { p.type_k = GGML_TYPE_I32; },
      "K cache type i32 is not supported\n" },
    { "k_type_without_quantiser", [](llama_context_params & p) { p.type_k = GGML_TYPE_IQ2_XXS; },
      "K cache type iq2_xxs is not supported\n" },
    { "k_block_wider_than_head", [](llama_context_params & p) { p.type_k = GGML_TYPE_Q4_K; },
      "K head size 32 is not a multiple of the q4_K block size 256\n" },
    { "v_block_wider_than_head", [](llama_context_params & p) { p.flash_attn = true; p.type_v = GGML_TYPE_Q6_K; },
      "V head size 32 is not a multiple of the q6_K block size 256\n" },
    { "no_threads", [](llama_context_params & p) { p.n_threads = 0; },
      "n_threads and n_threads_batch must be at least 1\n" },
    { "more_threads_than_a_graph_takes", [](llama_context_params & p) { p.n_threads_batch = GGML_CPU_MAX_N_THREADS + 1; },
      "n_threads and n_threads_batch must be at most 21845\n" },
    { "thread_count_wrapping_negative", [](llama_context_params & p) { p.n_threads = 0xFFFFFFFFu; },
      "n_threads and n_threads_batch must be at most 21845\n" },
    { "ctx_padding_wraps", [](llama_context_params & p) { p.n_ctx = 0xFFFFFFF0u; },
      "n_ctx = 4294967280 cannot be rounded up to a multiple of 32\n" },
    { "ctx_padding_wraps_flash", [](llama_context_params & p) { p.n_ctx = 0xFFFFFF01u; p.flash_attn = true; },
      "n_ctx = 4294967041 cannot be rounded up to a multiple of 256\n" },
    // rotation values that make every angle NaN: attention would silently drop out
    { "nan_yarn_extrapolation_factor", [](llama_context_params & p) { p.yarn_ext_factor = NAN; },
      "YaRN extrapolation factor nan must be finite\n" },
    { "infinite_yarn_extrapolation_factor", [](llama_context_params & p) { p.yarn_ext_factor = INFINITY; },
      "YaRN extrapolation factor inf must be finite\n" },
    { "nan_attention_factor", [](llama_context_params & p) { p.yarn_attn_factor = NAN; },
      "RoPE attention factor nan must be finite\n" },
    { "infinite_frequency_scale", [](llama_context_params & p) { p.rope_freq_scale = INFINITY; },
      "RoPE frequency scale inf (1 / the scaling factor) must be positive and finite\n" },
    { "pooling_out_of_range", [](llama_context_params & p) { p.pooling_type = 7; }, "invalid pooling type 7\n" },
    { "pooling_on_a_causal_model", [](llama_context_params & p) { p.embeddings = true; p.pooling_type = 1; },
      "pooling type 1 needs an embedding model; llama models give one row per token\n" },
};

INSTANTIATE_TEST_SUITE_P(Options, ContextRefusal, testing::ValuesIn(k_refusals),
                         test_names::param_name);

// The counterpart of the row refused without flash attention. Q8_0 has blocks of 32 values, which
// divide the V head size of 32, so the block width check passes as well.
TEST(ContextCreate, QuantisedVIsAcceptedWithFlashAttention) {
    tiny_model m;
    llama_context_params p = small_params();
    p.flash_attn = true;
    p.type_v = GGML_TYPE_Q8_0;
    log_capture log;
    EXPECT_NE(new_context(m.model.get(), p), nullptr) << log.text;
}

// Flash attention must be switched off before the V type is checked. In the other order the
// quantised V would be accepted on the strength of a flag that is then cleared.
TEST(ContextCreate, GrokForcesFlashAttentionOffAndThenRefusesQuantisedV) {
    tiny_model m(4096, "grok");
    ASSERT_NE(m.model, nullptr);
    llama_context_params p = small_params();
    p.flash_attn = true;
    p.type_v = GGML_TYPE_Q8_0;
    log_capture log;
    EXPECT_EQ(new_context(m.model.get(), p), nullptr);
    // Both lines are searched for as one string, so the test also pins their order and that
    // nothing is logged between them.
    EXPECT_TRUE(contains(log.text, "llama_new_context_with_model: flash_attn is not compatible with Grok - forcing off\n"
                                   "llama_new_context_with_model: V cache quantization requires flash_attn\n"))
        << log.text;
}

// Two refusals share one log: a null model, and a request for the training length from a model
// whose training length is 0.
TEST(ContextCreate, NullModelAndZeroContexts) {
    log_capture log;
    EXPECT_EQ(llama_new_context_with_model(nullptr, llama_context_default_params()), nullptr);
    EXPECT_TRUE(contains(log.text, "llama_new_context_with_model: model cannot be NULL\n"));

    tiny_gguf g;
    tiny_llama_config cfg = reference_config();
    tiny_llama(g, cfg);
    // Replaces the context length that tiny_llama has already written, so this must come after
    // that call and before the file is written.
    gguf_set_val_u32(g.meta, "llama.context_length", 0);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr) << log.text;
    llama_context_params p = small_params();
    p.n_ctx = 0;
    EXPECT_EQ(new_context(model.get(), p), nullptr);
    EXPECT_TRUE(contains(log.text, "n_ctx and model->hparams.n_ctx_train cannot both be zero\n")) << log.text;
}

// A recurrent cache does not hold n_ctx cells, so a wrapped length would go unnoticed there: the
// context would report n_ctx 0 and cap every batch at 32 tokens.
TEST(ContextCreate, RefusesALengthThatWrapsWhenRoundedUp) {
    tiny_arch_config cfg;
    cfg.arch = "mamba";
    auto m = arch_test::load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    llama_context_params p = arch_test::params_for("mamba", 64, 1);
    // The largest multiple of 32 in 32 bits is 0xFFFFFFE0, so this value, one above it, is the
    // smallest that cannot be rounded up.
    p.n_ctx = 0xFFFFFFE1u;
    log_capture log;
    EXPECT_EQ(new_context(m->model.get(), p), nullptr);
    EXPECT_TRUE(contains(log.text, "llama_new_context_with_model: n_ctx = 4294967265 cannot be rounded up to a "
                                   "multiple of 32\n")) << log.text;

    // the training length of a model file counts the same way
    tiny_gguf g;
    tiny_llama(g, reference_config());
    gguf_set_val_u32(g.meta, "llama.context_length", 0xFFFFFFFFu);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr) << log.text;
    p = small_params();
    // Zero selects the model's training length, so the 4294967295 in the message comes from the
    // file and not from the request.
    p.n_ctx = 0;
    EXPECT_EQ(new_context(model.get(), p), nullptr);
    EXPECT_TRUE(contains(log.text, "llama_new_context_with_model: n_ctx = 4294967295 cannot be rounded up to a "
                                   "multiple of 32\n")) << log.text;
}

TEST(ContextCreate, SettersChangeTheDerivedValues) {
    tiny_model m;
    log_capture log;
    context_ptr ctx = new_context(m.model.get(), small_params());
    ASSERT_NE(ctx, nullptr);
    llama_set_n_threads(ctx.get(), 3, 5);
    EXPECT_EQ(llama_n_threads(ctx.get()), 3u);
    EXPECT_EQ(llama_n_threads_batch(ctx.get()), 5u);
    // Refused: a graph cannot run on no threads, nor on more than the executor's counters hold (a
    // count that wraps to a negative int included).
    for (const uint32_t bad : {0u, (uint32_t) GGML_CPU_MAX_N_THREADS + 1, 0xFFFFFFFFu}) {
        // The first count, 4, is valid by itself. That it is not stored either shows that a
        // refused call changes neither value.
        llama_set_n_threads(ctx.get(), 4, bad);
        EXPECT_EQ(llama_n_threads(ctx.get()), 3u) << bad;
        EXPECT_EQ(llama_n_threads_batch(ctx.get()), 5u) << bad;
    }
    EXPECT_TRUE(contains(log.text, "llama_set_n_threads: thread counts must be 1 to 21845"));
    llama_set_causal_attn(ctx.get(), false);
    EXPECT_FALSE(ctx->cparams.causal_attn);
    EXPECT_EQ(llama_get_model(ctx.get()), m.model.get());
    EXPECT_EQ(llama_max_devices(), 16u);
    // Freeing null must simply return; there is no state to compare afterwards.
    llama_free(nullptr);
}

} // namespace

namespace {

// Derives the parameters from a bare llama_model with only the needed hparams filled in, so no
// file is loaded. Without causal attention n_batch is not capped at n_ctx: 4096 stays although the
// context has 512 cells. A request for 0 sequences becomes 1.
TEST(ContextDerive, ANonCausalModelKeepsItsBatchAndSequencesStartAtOne) {
    llama_model model;
    model.hparams.n_ctx_train = 4096;
    model.hparams.causal_attn = false;
    model.hparams.rope_scaling_attn_factor = 1.0f;
    llama_context_params p = llama_context_default_params();
    p.n_batch = 4096;
    p.n_seq_max = 0;
    // Starts as true so that the check below proves the function writes the flag even when nothing
    // was raised.
    bool raised = true;
    const llama_cparams cp = llama_derive_cparams(model, p, false, &raised);
    EXPECT_EQ(cp.n_ctx, 512u);
    EXPECT_EQ(cp.n_batch, 4096u);
    EXPECT_EQ(cp.n_ubatch, 512u);
    EXPECT_EQ(cp.n_seq_max, 1u);
    EXPECT_FALSE(raised);
    EXPECT_FALSE(cp.causal_attn);
}

// The YaRN reference length is the first non-zero value of the request, the model's own YaRN
// length and the training length: 1000, then 2048, then 4096. An unset pooling type on both sides
// ends as NONE.
TEST(ContextDerive, YarnReferenceLengthAndAttentionFactor) {
    llama_model model;
    model.hparams.n_ctx_train = 4096;
    model.hparams.n_yarn_orig_ctx = 2048;
    model.hparams.rope_scaling_attn_factor = 0.5f;
    model.hparams.pooling_type = LLAMA_POOLING_TYPE_UNSPECIFIED;
    llama_context_params p = llama_context_default_params();
    p.yarn_attn_factor = 3.0f;
    bool raised = false;
    llama_cparams cp = llama_derive_cparams(model, p, false, &raised);
    EXPECT_EQ(cp.n_yarn_orig_ctx, 2048u);
    // The requested factor is multiplied by the model's: 3.0 x 0.5 = 1.5, which a float holds
    // exactly.
    EXPECT_EQ(cp.yarn_attn_factor, 1.5f);
    EXPECT_EQ(cp.pooling_type, LLAMA_POOLING_TYPE_NONE);
    // The request now wins over the model's 2048, and an explicit pooling type is likewise kept.
    p.yarn_orig_ctx = 1000;
    p.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    cp = llama_derive_cparams(model, p, false, &raised);
    EXPECT_EQ(cp.n_yarn_orig_ctx, 1000u);
    EXPECT_EQ(cp.pooling_type, LLAMA_POOLING_TYPE_MEAN);
    // With neither the model nor the request giving a YaRN length, the training length is all that
    // remains.
    model.hparams.n_yarn_orig_ctx = 0;
    p.yarn_orig_ctx = 0;
    cp = llama_derive_cparams(model, p, false, &raised);
    EXPECT_EQ(cp.n_yarn_orig_ctx, 4096u);
}

// Two mamba layers of 8 inner channels on the CPU: a cache set up without a loaded model.
void make_recurrent_model(llama_model & model) {
    model.arch = LLM_ARCH_MAMBA;
    model.hparams.n_layer     = 2;
    model.hparams.ssm_d_conv  = 4;
    model.hparams.ssm_d_inner = 8;
    model.hparams.ssm_d_state = 4;
    // One entry per layer, so the count must match n_layer above.
    model.buft_layer.assign(2, { ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type() });
}

TEST(KvCacheInit, ARecurrentCacheHoldsOneStatePerSequence) {
    llama_model model;
    make_recurrent_model(model);
    llama_cparams cparams = {};
    llama_kv_cache cache;
    log_capture log;
    // The 4 is the number of cells, here one state per sequence. The cache size comes from this
    // argument, as the cparams are all zero.
    ASSERT_TRUE(llama_kv_cache_init(cache, model, cparams, GGML_TYPE_F32, GGML_TYPE_F32, 4, true)) << log.text;
    EXPECT_TRUE(cache.recurrent);
    EXPECT_EQ(cache.size, 4u);
    ASSERT_EQ(cache.k_l.size(), 2u);
    // The tensors are flat, with all cells in the first dimension: 3 x 8 x 4 = 96 values for K and
    // 4 x 8 x 4 = 128 for V.
    EXPECT_EQ(cache.k_l[0]->ne[0], 3 * 8 * 4); // (d_conv - 1) x d_inner per cell
    EXPECT_EQ(cache.v_l[1]->ne[0], 4 * 8 * 4); // d_state x d_inner per cell
    EXPECT_STREQ(cache.k_l[1]->name, "cache_k_l1");
    // Each cell starts as its own source, so no state is taken from another sequence at first.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cache.cells[i].src, (int32_t) i);
    }
    EXPECT_NE(log.text.find("llama_kv_cache_init:        CPU KV buffer size = "), std::string::npos) << log.text;
}

// Each request of the set-up refused in turn: whatever the throw interrupts, the contexts made so
// far are freed with the cache or at once, since the process has only GGML_MAX_CONTEXTS of them.
TEST(KvCacheInit, AThrowAtAnyRequestKeepsNoContext) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    }
    llama_model model;
    make_recurrent_model(model);
    llama_cparams cparams = {};
    const int slots_before = context_slots::free_count();
    log_capture log;
    bool completed = false;
    long n_thrown = 0;
    // The limit of 1000 only keeps the loop from running forever; reaching it without a complete
    // run fails the check on completed.
    for (long n = 1; !completed && n <= 1000; ++n) {
        {
            // The cache lives in an inner block so that its destructor has run before the slots
            // are counted. Contexts it owns would otherwise look like leaks.
            llama_kv_cache cache;
            // The thread is set before the counter is armed, so that requests made by other
            // threads are not refused in place of the one under test.
            failing_requests::only_thread = std::this_thread::get_id();
            failing_requests::nth_request = n;
            try {
                // The result is ignored because a refused request may also be handled inside and
                // end in a plain return. The test therefore asks for at least one throw, not for
                // one per run.
                llama_kv_cache_init(cache, model, cparams, GGML_TYPE_F32, GGML_TYPE_F32, 4, true);
            } catch (const std::bad_alloc &) {
                ++n_thrown;
            }
            // Disarms the counter and reads it in one step. A value other than 0 means the chosen
            // request was never made, so the set-up ran to its end. Disarming here also keeps the
            // checks below from having their own allocations refused.
            completed = failing_requests::nth_request.exchange(0) != 0;
            failing_requests::only_thread = std::thread::id();
        }
        EXPECT_EQ(context_slots::free_count(), slots_before) << "request " << n << " refused";
    }
    EXPECT_TRUE(completed);
    // Guards against an empty pass: if no refusal had ever reached the set-up as an exception, the
    // slot checks would have proved little.
    EXPECT_GT(n_thrown, 0);
}

} // namespace
