// Model loading and the flat interface around it: size classes and grouped-query patches from the
// header, the derived feed-forward width, the context's cache and buffers, defaults, accessors,
// timings, the system text and the graph export.
#include "llama-v3-impl.h"
#include "test-names.h"
#include "test-sanitizers.h"
#include "v3-log-capture.h"
#include "v3-model-file.h"

#include <gtest/gtest.h>

#include <limits>

using namespace v3_test;

namespace {

// One row pairs what goes in (layer count and n_mult in the file header, n_gqa in the load
// parameters) with the size class and the key/value head count that must come out.
struct class_case {
    const char * name;
    uint32_t n_layer;
    uint32_t n_mult;
    int n_gqa_param;
    e_model3 type;
    uint32_t n_head_kv; // of 32 heads
};
TEST_ROW_NAME(class_case, name)

class SizeClass : public testing::TestWithParam<class_case> {};

// Header-only files (vocabulary only): the class and head split come from the header alone.
TEST_P(SizeClass, FollowsTheLayerCountAndTheGroupedQueryPatches) {
    const class_case & c = GetParam();
    model_shape shape;
    shape.n_layer = c.n_layer;
    shape.n_mult = c.n_mult;
    // 32 heads are fixed for all rows, so n_head_kv can be read as 32 divided by the group size in
    // effect: 32 for 1, 8 for 4 and 4 for 8.
    shape.n_head = 32;
    shape.n_embd = 256;
    const std::string path = temp_path("header.bin");
    // The tensor list is empty, which is enough because the load below stops after the vocabulary.
    write_file(path, file_bytes(shape, default_vocab(shape.n_vocab), {}));
    llama_v3_context_params p = small_params();
    p.vocab_only = true;
    p.n_gqa = c.n_gqa_param;
    log_capture log;
    model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
    ASSERT_NE(model, nullptr) << log.text();
    EXPECT_EQ(model->type, c.type);
    EXPECT_EQ(model->hparams.n_head_kv, c.n_head_kv);
    // The feed-forward multiplier goes with the 70B class alone. Both sides are the same float
    // literals, so exact comparison is sound.
    EXPECT_EQ(model->hparams.f_ffn_mult, c.type == MODEL_70B_3 ? 1.3f : 1.0f);
    EXPECT_EQ(model->ctx, nullptr); // no tensor context with vocab_only
    EXPECT_TRUE(model->tensors_by_name.empty());
    std::remove(path.c_str());
}

// Layer counts without a class of their own, such as 25, 30 and 2, come out as 7B. 48 layers give
// 4 key/value heads although the parameter says 1. 80 layers are 65B unless n_gqa is 8 or n_mult
// is 4096; the latter gives 70B with 4 heads even when the parameter is 1.
const class_case k_classes[] = {
    { "layers_26_3b", 26, 256, 1, MODEL_3B_3, 32 },
    { "layers_25_7b", 25, 256, 1, MODEL_7B_3, 32 },
    { "layers_30_7b", 30, 256, 1, MODEL_7B_3, 32 },
    { "layers_40_13b", 40, 256, 1, MODEL_13B_3, 32 },
    { "layers_48_34b_forced_gqa", 48, 256, 1, MODEL_34B_3, 4 },
    { "layers_60_30b", 60, 256, 1, MODEL_30B_3, 32 },
    { "layers_80_n_mult_5504_65b", 80, 5504, 1, MODEL_65B_3, 32 },
    { "layers_80_gqa_param_70b", 80, 5504, 8, MODEL_70B_3, 4 },
    { "layers_80_n_mult_4096_70b", 80, 4096, 1, MODEL_70B_3, 4 },
    { "gqa_param_splits_heads", 2, 256, 4, MODEL_7B_3, 8 },
};
INSTANTIATE_TEST_SUITE_P(Headers, SizeClass, testing::ValuesIn(k_classes), test_names::param_name);

TEST(ModelLoad, ReportsTheDerivedValuesAndRefusesAnUnevenHeadSplit) {
    model_shape shape;
    // These sizes make n_ff easy to check: two thirds of 4 x 4096 is 10922, and the next multiple
    // of 256 is 43 x 256 = 11008, the value expected in the log.
    shape.n_embd = 4096;
    shape.n_mult = 256;
    shape.n_head = 32;
    const std::string path = temp_path("header.bin");
    write_file(path, file_bytes(shape, default_vocab(shape.n_vocab), {}));
    llama_v3_context_params p = small_params();
    p.vocab_only = true;
    {
        log_capture log;
        model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(log.has("llama_v3_model_load_internal: n_ff       = 11008\n")) << log.text();
        EXPECT_TRUE(log.has("llama_v3_model_load_internal: format     = ggjt v3 (latest)\n"));
        EXPECT_TRUE(log.has("llama_v3_model_load_internal: ftype      = 0 (all F32)\n"));
        EXPECT_TRUE(log.has("llama_v3_model_load_internal: model size = 7B\n"));
        char buf[64];
        // The result is the length of the text without its terminator, 16 characters here.
        EXPECT_EQ(llama_v3_model_type(model.get(), buf, sizeof(buf)), 16);
        EXPECT_STREQ(buf, "LLaMA 7B all F32");
    }
    {
        log_capture log;
        // 32 heads cannot be split into groups of 3 (remainder 2), so the load must fail instead
        // of rounding the key/value head count down.
        p.n_gqa = 3;
        EXPECT_EQ(llama_v3_load_model_from_file(path.c_str(), p), nullptr);
        EXPECT_TRUE(log.has("error loading model: llama: n_head 32 is not a multiple of n_gqa 3\n")) << log.text();
    }
    // A null path and a missing file both give a null model, so callers have a single failure
    // value to test for.
    EXPECT_EQ(llama_v3_load_model_from_file(nullptr, p), nullptr);
    EXPECT_EQ(llama_v3_load_model_from_file(temp_path("absent").c_str(), p), nullptr);
    std::remove(path.c_str());
}

// Every angle is a position times a power of the base, times the scale: a base that is not a
// positive number or a scale that is not a finite one gives NaN keys, queries and logits.
TEST(ModelLoad, RopeValuesThatGiveNoAngleAreRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each message repeats the offending value. The NaN rows matter because a test such as "x <=
    // 0" is false for NaN and would let it through.
    const struct {
        float base, scale;
        const char * message;
    } k_cases[] = {
        { 0.0f, 1.0f, "error loading model: llama: RoPE frequency base 0 must be positive and finite\n" },
        { -1.0f, 1.0f, "error loading model: llama: RoPE frequency base -1 must be positive and finite\n" },
        { nan, 1.0f, "error loading model: llama: RoPE frequency base nan must be positive and finite\n" },
        { inf, 1.0f, "error loading model: llama: RoPE frequency base inf must be positive and finite\n" },
        { 10000.0f, inf, "error loading model: llama: RoPE frequency scale inf must be positive and finite\n" },
        { 10000.0f, 0.0f, "error loading model: llama: RoPE frequency scale 0 must be positive and finite\n" },
        { 10000.0f, -2.0f, "error loading model: llama: RoPE frequency scale -2 must be positive and finite\n" },
        { 10000.0f, nan, "error loading model: llama: RoPE frequency scale nan must be positive and finite\n" },
    };
    model_shape shape;
    const std::string path = temp_path("rope.bin");
    // The file is complete and is shared by all rows, so a refusal can come only from the
    // parameters; the successful load at the end confirms it.
    write_file(path, file_bytes(shape, default_vocab(shape.n_vocab), make_weights(shape, GGML_V3_TYPE_F32, 5)));
    for (const auto & c : k_cases) {
        SCOPED_TRACE(c.message);
        llama_v3_context_params p = small_params();
        p.rope_freq_base = c.base;
        p.rope_freq_scale = c.scale;
        log_capture log;
        EXPECT_EQ(llama_v3_init_from_file(path.c_str(), p), nullptr);
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
    llama_v3_context_params p = small_params();
    // Unusual but usable values must still load: the check is for positive and finite numbers, not
    // for closeness to the defaults.
    p.rope_freq_base = 1e6f;
    p.rope_freq_scale = 0.25f;
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
    EXPECT_NE(ctx, nullptr);
    std::remove(path.c_str());
}

TEST(FtypeName, NamesTheTableAndNothingElse) {
    EXPECT_STREQ(llama_v3_ftype_name(LLAMA_V3_FTYPE_MOSTLY_Q4_0), "mostly Q4_0");
    EXPECT_STREQ(llama_v3_ftype_name(LLAMA_V3_FTYPE_MOSTLY_Q3_K_M), "mostly Q3_K - Medium");
    EXPECT_STREQ(llama_v3_ftype_name(LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16), "mostly Q4_1, some F16");
    // Codes in the gaps of the table and the largest 32-bit value get the fallback text, never a
    // null pointer, so callers can print the result directly.
    for (uint32_t code : { 5u, 6u, 19u, 0xFFFFFFFFu }) {
        EXPECT_STREQ(llama_v3_ftype_name((enum llama_v3_ftype) code), "unknown, may not work") << code;
    }
}

// Writes a complete F16 model file for each test. Tests compute expected sizes from shape, so they
// keep holding if its default dimensions change.
class Context : public testing::Test {
  protected:
    void SetUp() override {
        path = temp_path("model.bin");
        write_file(path, file_bytes(shape, default_vocab(shape.n_vocab), make_weights(shape, GGML_V3_TYPE_F16, 5)));
    }
    void TearDown() override { std::remove(path.c_str()); }
    model_shape shape;
    std::string path;
};

TEST_F(Context, CacheAndBuffersFollowTheModelsContextLength) {
    llama_v3_context_params p = small_params(/*n_ctx=*/64);
    model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
    ASSERT_NE(model, nullptr);
    // The model was loaded for 64 positions and the context asks for 128. All sizes below are
    // worked out with 64, so one that followed the request would show up as doubled.
    p.n_ctx = 128; // a context of another length still uses the model's
    p.logits_all = true;
    p.embedding = true;
    context_ptr ctx(llama_v3_new_context_with_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    const size_t n_elements = (size_t) shape.n_embd * shape.n_layer * 64;
    // Keys and values each hold n_elements halves of 2 bytes, hence 2 x n_elements x 2, plus 2 MiB
    // of extra room in the same buffer.
    EXPECT_EQ(ctx->kv_self.buf.size, 2 * n_elements * 2 + 2 * 1024 * 1024);
    EXPECT_EQ(ggml_v3_nelements(ctx->kv_self.k), (int64_t) n_elements);
    EXPECT_EQ(ctx->kv_self.k->type, GGML_V3_TYPE_F16);
    EXPECT_STREQ(ctx->kv_self.v->name, "cache_v");
    // With logits_all there must be room for one row of logits for each of the 64 positions.
    // Capacity is checked, not size, because nothing has been evaluated yet.
    EXPECT_EQ(ctx->logits.capacity(), 64u * shape.n_vocab);
    EXPECT_EQ(ctx->embedding.size(), shape.n_embd);
    // The compute and scratch sizes are looked up by size class, and this small model falls into
    // 7B.
    EXPECT_EQ(ctx->buf_compute.size, llama_v3_mem_req_eval(MODEL_7B_3) + ggml_v3_graph_overhead());
    EXPECT_EQ(ctx->buf_scratch[0].size, llama_v3_mem_req_scratch0(MODEL_7B_3, 64));
    EXPECT_EQ(llama_v3_n_ctx(ctx.get()), 64);
    EXPECT_EQ(llama_v3_n_vocab(ctx.get()), (int) shape.n_vocab);
    EXPECT_EQ(llama_v3_n_embd(ctx.get()), (int) shape.n_embd);
    EXPECT_EQ(llama_v3_n_vocab_from_model(model.get()), (int) shape.n_vocab);
    // Three tensors stand outside the layers (token embeddings, final norm, output). Each layer
    // has nine: two norms, four attention matrices and three feed-forward ones.
    EXPECT_EQ(llama_v3_internal_get_tensor_map(ctx.get()).size(), 3 + 9 * shape.n_layer);
    EXPECT_EQ(llama_v3_new_context_with_model(nullptr, p), nullptr);
}

// A context length whose buffers the host cannot hold gives null, like a cache that cannot be made:
// 2^30 positions of two layers need a 256 GiB cache; 2^20 positions of a model without layers a
// small cache but a 64 GiB scratch area.
TEST(ContextBuffers, TooLargeToAllocateAreAFailedCreation) {
    // The test depends on a failed allocation being thrown as an exception. AddressSanitizer's
    // allocator by default ends the process at that point instead.
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    struct size_case {
        uint32_t n_layer;
        int n_ctx;
        const char * message;
    };
    // The first row fails in the cache: 32 x 2 layers x 2^30 positions are 2^36 elements, and two
    // tensors of 2-byte elements make 2^38 bytes. In the second row zero layers need no cache
    // elements, so creation gets past the cache and fails at the other buffers.
    const size_case cases[] = {
        { 2, 1 << 30, "kv_cache_init: failed to allocate memory for kv cache\n" },
        { 0, 1 << 20, "llama_v3_new_context_with_model: failed to allocate the context's buffers: " },
    };
    const std::string path = temp_path("model.bin");
    for (const size_case & c : cases) {
        model_shape shape;
        shape.n_layer = c.n_layer;
        write_file(path, file_bytes(shape, default_vocab(shape.n_vocab), make_weights(shape, GGML_V3_TYPE_F32, 5)));
        model_ptr model(llama_v3_load_model_from_file(path.c_str(), small_params(c.n_ctx)));
        // Loading with the huge length must succeed, since the buffers belong to the context; the
        // failure under test comes only at its creation.
        ASSERT_NE(model, nullptr);
        log_capture log;
        EXPECT_EQ(llama_v3_new_context_with_model(model.get(), small_params(c.n_ctx)), nullptr) << c.n_layer;
        EXPECT_TRUE(log.has(c.message)) << log.text();
        // The combined call loads the model and creates the context in one step, and it must
        // report the same failure as null.
        EXPECT_EQ(llama_v3_init_from_file(path.c_str(), small_params(c.n_ctx)), nullptr) << c.n_layer;
    }
    std::remove(path.c_str());
}

TEST_F(Context, VocabOnlyHasNoCacheAndEvaluationIsRefused) {
    llama_v3_context_params p = small_params();
    p.vocab_only = true;
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
    ASSERT_NE(ctx, nullptr);
    // With no layers' tensors loaded there is nothing to evaluate, so neither a cache nor logits
    // are set up.
    EXPECT_EQ(ctx->kv_self.ctx, nullptr);
    EXPECT_TRUE(ctx->logits.empty());
    log_capture log;
    const llama_v3_token t = 1;
    // Evaluation has to notice the missing tensors and return 1 with a log line instead of reading
    // through null pointers; the cached token count then stays 0.
    EXPECT_EQ(llama_v3_eval(ctx.get(), &t, 1, 0, 1), 1);
    EXPECT_TRUE(log.has("llama_v3_eval: failed to eval\n"));
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 0);
}

TEST_F(Context, SeedsAreReproducibleAndBatchSizesScaleTheBuffers) {
    llama_v3_context_params p = small_params();
    p.seed = 42;
    model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
    ASSERT_NE(model, nullptr);
    context_ptr a(llama_v3_new_context_with_model(model.get(), p));
    context_ptr b(llama_v3_new_context_with_model(model.get(), p));
    // Each call draws the next number from that context's own generator. Equal draws show that
    // both started from the seed in the parameters and share no state, since a shared generator
    // would give two successive numbers.
    EXPECT_EQ(a->rng(), b->rng());
    // Reseeding restarts both sequences, whatever was drawn before.
    llama_v3_set_rng_seed(a.get(), 7);
    llama_v3_set_rng_seed(b.get(), 7);
    EXPECT_EQ(a->rng(), b->rng());
    // The limits are inclusive: 512 still gives 1 and 1024 still gives 2. Past 1024 the factor
    // goes straight to 4, with no 3 in between.
    EXPECT_EQ(get_blas_batch_mul3(512), 1);
    EXPECT_EQ(get_blas_batch_mul3(513), 2);
    EXPECT_EQ(get_blas_batch_mul3(1024), 2);
    EXPECT_EQ(get_blas_batch_mul3(1025), 4);
}

TEST_F(Context, TimingsCountAtLeastOneAndTheFirstEvaluationJoinsTheLoadTime) {
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), small_params()));
    ASSERT_NE(ctx, nullptr);
    llama_v3_timings t = llama_v3_get_timings(ctx.get());
    // Nothing has run yet, but the counts read 1, so a mean time per token can be formed without
    // dividing by zero.
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.n_eval, 1);
    const int64_t load_before = ctx->t_load_us;
    const llama_v3_token tokens[3] = { 1, 2, 3 };
    // Three tokens in one call count as prompt evaluation (n_p_eval 3). The single token that
    // follows at position 3 counts as generation (n_eval 1).
    ASSERT_EQ(llama_v3_eval(ctx.get(), tokens, 3, 0, 1), 0);
    const int64_t load_after_first = ctx->t_load_us;
    EXPECT_GT(load_after_first, load_before);
    ASSERT_EQ(llama_v3_eval(ctx.get(), tokens, 1, 3, 1), 0);
    // Only the first evaluation adds to the load time; the second must leave it exactly as it was.
    EXPECT_EQ(ctx->t_load_us, load_after_first);
    t = llama_v3_get_timings(ctx.get());
    EXPECT_EQ(t.n_p_eval, 3);
    EXPECT_EQ(t.n_eval, 1);
    llama_v3_reset_timings(ctx.get());
    t = llama_v3_get_timings(ctx.get());
    EXPECT_EQ(t.n_eval, 1);
    // After a reset the count is again raised to 1 while the time is truly 0. The load time
    // survives, because it describes the model's start and not the evaluations being measured.
    EXPECT_EQ(t.t_eval_ms, 0.0);
    EXPECT_EQ(t.t_load_ms, 1e-3 * load_after_first);
    log_capture log;
    llama_v3_print_timings(ctx.get());
    EXPECT_TRUE(log.has("llama_v3_print_timings:        load time = ")) << log.text();
    EXPECT_TRUE(log.has("llama_v3_print_timings:       total time = "));
}

TEST_F(Context, ExportWritesTheGraphOfOneToken) {
    // The exported graph is built for a late position, so this context is given 512 positions; the
    // one with 64 at the end shows the refusal.
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), small_params(/*n_ctx=*/512)));
    ASSERT_NE(ctx, nullptr);
    const std::string graph = temp_path("graph.ggml");
    testing::internal::CaptureStdout(); // the library prints the graph's tensor table
    EXPECT_EQ(llama_v3_eval_export(ctx.get(), graph.c_str()), 0);
    // The capture has to be ended by this call before the test finishes; the text itself is
    // dropped.
    testing::internal::GetCapturedStdout();
    FILE * f = fopen(graph.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint32_t magic = 0;
    // The first four bytes are enough to show that a graph file was written, without tying the
    // test to the rest of its layout.
    EXPECT_EQ(fread(&magic, 4, 1, f), 1u);
    fclose(f);
    EXPECT_EQ(magic, (uint32_t) GGML_V3_FILE_MAGIC);
    std::remove(graph.c_str());
    // a context shorter than the exported position is refused
    context_ptr small(llama_v3_init_from_file(path.c_str(), small_params(/*n_ctx=*/64)));
    EXPECT_EQ(llama_v3_eval_export(small.get(), graph.c_str()), 1);
}

TEST(Export, AVocabularyWithoutTheBeginningOfSequenceIsRefused) {
    model_shape one_token;
    one_token.n_vocab = 1; // only id 0: the exported id 1 has no embedding row
    const std::string path = temp_path("model.bin"), graph = temp_path("graph.ggml");
    write_file(path, file_bytes(one_token, default_vocab(1), make_weights(one_token, GGML_V3_TYPE_F32, 5)));
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), small_params(/*n_ctx=*/512)));
    ASSERT_NE(ctx, nullptr);
    log_capture log;
    // The token id is checked against the vocabulary before any evaluation, so the call returns 1
    // and the cache still counts no tokens.
    EXPECT_EQ(llama_v3_eval_export(ctx.get(), graph.c_str()), 1);
    EXPECT_TRUE(log.has("llama_v3_eval_export: token id 1 is outside the vocabulary of 1\n")) << log.text();
    EXPECT_TRUE(log.has("llama_v3_eval_export: failed to eval\n"));
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 0);
    std::remove(path.c_str());
    std::remove(graph.c_str());
}

TEST(Interface, DefaultsAndSystemText) {
    const llama_v3_context_params p = llama_v3_context_default_params();
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_batch, 512);
    EXPECT_EQ(p.n_gqa, 1);
    EXPECT_EQ(p.rms_norm_eps, 5e-6f);
    EXPECT_EQ(p.rope_freq_base, 10000.0f);
    // The flags are joined so that a single check covers each group: these two must both be on,
    // and the ones on the next line must all be off.
    EXPECT_TRUE(p.f16_kv && p.use_mmap);
    EXPECT_FALSE(p.low_vram || p.mul_mat_q || p.logits_all || p.vocab_only || p.use_mlock || p.embedding);
    EXPECT_EQ(llama_v3_max_devices(), 16);
    EXPECT_TRUE(llama_v3_mmap_supported() && llama_v3_mlock_supported());
    llama_v3_backend_init(false);
    const std::string info = llama_v3_print_system_info();
    // The expected text is built from the CPU queries of the running host, so the test does not
    // depend on which instruction sets the machine has.
    const std::string want = "AVX = " + std::to_string(ggml_v3_cpu_has_avx()) +
                             " | AVX2 = " + std::to_string(ggml_v3_cpu_has_avx2()) + " | AVX512 = ";
    // rfind with start 0 can match only at the very beginning, which makes this a prefix test that
    // does not scan the rest of the string.
    EXPECT_EQ(info.rfind(want, 0), 0u) << info;
    EXPECT_NE(info.find(" | BLAS = " + std::to_string(ggml_v3_cpu_has_blas()) + " | SSE3 = "), std::string::npos);
    // The last 10 characters are exactly "VSX = 0 | ", so the closing separator is part of the
    // format. VSX belongs to POWER processors and is 0 elsewhere.
    EXPECT_EQ(info.substr(info.size() - 10), "VSX = 0 | ");
    const int64_t t0 = llama_v3_time_us();
    // Two readings may fall within the same microsecond, so equality is allowed; the clock just
    // must not run backwards.
    EXPECT_GE(llama_v3_time_us(), t0);
}

} // namespace
