// Evaluation of tiny models against the double-precision forward pass: every weight type the
// fixtures use, grouped-query heads, one and four threads, a whole batch against token by token,
// the logits of every position and the final hidden state.
#include "failing-requests.h"
#include "llama-v3-impl.h"
#include "test-names.h"
#include "test-sanitizers.h"
#include "v3-model-file.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace v3_test;

namespace {

struct eval_case {
    const char * name;
    enum ggml_v3_type weights;
    bool f16_kv;
    uint32_t n_gqa;
    // Largest |engine - reference| allowed, relative to the largest |reference| logit. Even with
    // F32 weights and cache the library looks SiLU and the soft-max exponential up in tables
    // indexed by the half-precision argument (about 1e-3 relative); an F16 cache also rounds keys,
    // values and the queries multiplied with them to 11 bits; block-format weights multiply
    // activations quantised to 8 bits per block.
    double tolerance;
    // The file's norm epsilon and the context's rotary base and scale.
    float rms_eps;
    float rope_base;
    float rope_scale;
};
TEST_ROW_NAME(eval_case, name)

const eval_case k_cases[] = {
    { "f32_weights_f32_cache", GGML_V3_TYPE_F32, false, 1, 3e-3, 5e-6f, 10000.0f, 1.0f },
    { "f32_weights_f16_cache", GGML_V3_TYPE_F32, true, 1, 1e-2, 5e-6f, 10000.0f, 1.0f },
    { "f16_weights", GGML_V3_TYPE_F16, true, 1, 1e-2, 5e-6f, 10000.0f, 1.0f },
    { "q8_0_weights", GGML_V3_TYPE_Q8_0, true, 1, 2e-2, 5e-6f, 10000.0f, 1.0f },
    { "q4_0_weights", GGML_V3_TYPE_Q4_0, true, 1, 2e-2, 5e-6f, 10000.0f, 1.0f },
    { "grouped_query_heads", GGML_V3_TYPE_F32, false, 2, 3e-3, 5e-6f, 10000.0f, 1.0f },
    { "norm_epsilon_rotary_base_and_scale", GGML_V3_TYPE_F32, false, 2, 3e-3, 1e-2f, 500.0f, 0.25f },
};

double max_abs(const std::vector<double> & v) {
    double m = 0.0;
    for (double x : v) {
        m = std::max(m, std::fabs(x));
    }
    return m;
}

class Eval : public testing::TestWithParam<eval_case> {
  protected:
    void SetUp() override {
        shape.n_gqa = GetParam().n_gqa;
        tensors = make_weights(shape, GetParam().weights, 7);
        path = temp_path("model.bin");
        write_file(path, file_bytes(shape, default_vocab(shape.n_vocab), tensors));
    }
    void TearDown() override { std::remove(path.c_str()); }

    context_ptr open(bool logits_all = false, bool embedding = false) {
        llama_v3_context_params p = small_params();
        p.f16_kv = GetParam().f16_kv;
        p.n_gqa = (int) GetParam().n_gqa;
        p.logits_all = logits_all;
        p.embedding = embedding;
        p.rms_norm_eps = GetParam().rms_eps;
        p.rope_freq_base = GetParam().rope_base;
        p.rope_freq_scale = GetParam().rope_scale;
        context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }

    void expect_near_reference(const float * logits, const std::vector<double> & ref, size_t offset) {
        const double tol = GetParam().tolerance * max_abs(ref);
        for (size_t i = 0; i < shape.n_vocab; ++i) {
            ASSERT_NEAR(logits[i], ref[offset + i], tol) << "logit " << i;
        }
    }

    std::vector<double> reference() const {
        return reference_logits(shape, tensors, tokens, GetParam().rms_eps, nullptr, GetParam().rope_base,
                                GetParam().rope_scale);
    }

    model_shape shape;
    std::vector<tensor_record> tensors;
    std::string path;
    const std::vector<int> tokens = { 1, 7, 30, 3, 3, 12, 0, 25 };
};

TEST_P(Eval, TokenByTokenMatchesReferenceOnOneAndFourThreads) {
    const std::vector<double> ref = reference();
    for (int n_threads : { 1, 4 }) {
        context_ptr ctx = open();
        ASSERT_NE(ctx, nullptr);
        for (size_t p = 0; p < tokens.size(); ++p) {
            ASSERT_EQ(llama_v3_eval(ctx.get(), &tokens[p], 1, (int) p, n_threads), 0);
            expect_near_reference(llama_v3_get_logits(ctx.get()), ref, p * shape.n_vocab);
        }
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), (int) tokens.size());
    }
}

TEST_P(Eval, BatchAndContinuationMatchTokenByToken) {
    const std::vector<double> ref = reference();
    context_ptr ctx = open(/*logits_all=*/true);
    ASSERT_NE(ctx, nullptr);
    // a prompt of five, then three more in one batch continuing the cache
    ASSERT_EQ(llama_v3_eval(ctx.get(), tokens.data(), 5, 0, 4), 0);
    for (size_t p = 0; p < 5; ++p) {
        expect_near_reference(llama_v3_get_logits(ctx.get()) + p * shape.n_vocab, ref, p * shape.n_vocab);
    }
    ASSERT_EQ(llama_v3_eval(ctx.get(), tokens.data() + 5, 3, 5, 2), 0);
    for (size_t p = 0; p < 3; ++p) {
        expect_near_reference(llama_v3_get_logits(ctx.get()) + p * shape.n_vocab, ref, (5 + p) * shape.n_vocab);
    }
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 8);
}

INSTANTIATE_TEST_SUITE_P(Weights, Eval, testing::ValuesIn(k_cases), test_names::param_name);

class EvalOutputs : public testing::Test {
  protected:
    void SetUp() override {
        tensors = make_weights(shape, GGML_V3_TYPE_F32, 11);
        path = temp_path("model.bin");
        write_file(path, file_bytes(shape, default_vocab(shape.n_vocab), tensors));
    }
    void TearDown() override { std::remove(path.c_str()); }

    model_shape shape;
    std::vector<tensor_record> tensors;
    std::string path;
};

TEST_F(EvalOutputs, LastPositionOnlyWithoutLogitsAllAndHiddenStateOnRequest) {
    const std::vector<int> tokens = { 4, 5, 6 };
    std::vector<double> hidden;
    const std::vector<double> ref = reference_logits(shape, tensors, tokens, 5e-6f, &hidden);
    llama_v3_context_params p = small_params();
    p.f16_kv = false;
    p.embedding = true;
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(llama_v3_eval(ctx.get(), tokens.data(), 3, 0, 2), 0);
    ASSERT_EQ(ctx->logits.size(), shape.n_vocab);
    for (size_t i = 0; i < shape.n_vocab; ++i) {
        EXPECT_NEAR(llama_v3_get_logits(ctx.get())[i], ref[2 * shape.n_vocab + i], 3e-3 * max_abs(ref));
    }
    ASSERT_EQ(ctx->embedding.size(), shape.n_embd);
    for (size_t i = 0; i < shape.n_embd; ++i) {
        EXPECT_NEAR(llama_v3_get_embeddings(ctx.get())[i], hidden[2 * shape.n_embd + i], 3e-3 * max_abs(hidden));
    }
}

TEST_F(EvalOutputs, EmbeddingRowsEvaluateLikeTheirTokens) {
    const std::vector<int> tokens = { 9, 2 };
    llama_v3_context_params p = small_params();
    p.f16_kv = false;
    context_ptr by_token(llama_v3_init_from_file(path.c_str(), p));
    context_ptr by_embd(llama_v3_init_from_file(path.c_str(), p));
    ASSERT_NE(by_token, nullptr);
    ASSERT_NE(by_embd, nullptr);
    std::vector<float> embd;
    for (int t : tokens) {
        const float * row = tensors[0].values.data() + (size_t) t * shape.n_embd;
        embd.insert(embd.end(), row, row + shape.n_embd);
    }
    ASSERT_EQ(llama_v3_eval(by_token.get(), tokens.data(), 2, 0, 1), 0);
    ASSERT_EQ(llama_v3_eval_embd(by_embd.get(), embd.data(), 2, 0, 1), 0);
    for (size_t i = 0; i < shape.n_vocab; ++i) {
        EXPECT_FLOAT_EQ(llama_v3_get_logits(by_token.get())[i], llama_v3_get_logits(by_embd.get())[i]);
    }
}

TEST_F(EvalOutputs, RepeatedPositionOverwritesTheCacheAndBatchesBeyondTheBuffersOrVocabularyAreRefused) {
    const std::vector<int> tokens = { 3, 8 };
    llama_v3_context_params p = small_params(/*n_ctx=*/8);
    p.f16_kv = false;
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(llama_v3_eval(ctx.get(), tokens.data(), 2, 0, 1), 0);
    const std::vector<float> first(ctx->logits);
    // the same batch at the same n_past recomputes the same positions
    ASSERT_EQ(llama_v3_eval(ctx.get(), tokens.data(), 2, 0, 1), 0);
    EXPECT_EQ(ctx->logits, first);
    // past the context length, above n_batch, no tokens, and ids outside the vocabulary: refused
    // before any buffer is touched
    const std::vector<int> many(17, 1);
    const std::vector<int> outside = { 3, (int) shape.n_vocab, -1 };
    EXPECT_EQ(llama_v3_eval(ctx.get(), tokens.data(), 2, 7, 1), 1);
    EXPECT_EQ(llama_v3_eval(ctx.get(), many.data(), 17, 0, 1), 1);
    EXPECT_EQ(llama_v3_eval(ctx.get(), tokens.data(), 0, 0, 1), 1);
    EXPECT_EQ(llama_v3_eval(ctx.get(), outside.data(), 2, 0, 1), 1);
    EXPECT_EQ(llama_v3_eval(ctx.get(), outside.data() + 2, 1, 0, 1), 1);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 2);
}

// Without a device (this machine) a request for GPU layers, the KV cache among them, leaves
// everything on the CPU, whatever device, split or cache placement it names.
TEST_F(EvalOutputs, GpuRequestsWithoutADeviceEvaluateOnTheCpu) {
    const std::vector<int> tokens = { 4, 5, 6 };
    context_ptr cpu(llama_v3_init_from_file(path.c_str(), small_params()));
    ASSERT_NE(cpu, nullptr);
    ASSERT_EQ(llama_v3_eval(cpu.get(), tokens.data(), 3, 0, 1), 0);
    const std::vector<float> expected(cpu->logits);

    static const float split[16] = { 1.0f, 3.0f };
    const struct {
        int           main_gpu;
        bool          low_vram;
        const float * tensor_split;
    } requests[] = { { 0, false, nullptr }, { 1, true, nullptr }, { 0, false, split }, { 3, true, split } };
    for (const auto & r : requests) {
        llama_v3_context_params p = small_params();
        p.n_gpu_layers = 99;
        p.main_gpu = r.main_gpu;
        p.low_vram = r.low_vram;
        p.tensor_split = r.tensor_split;
        context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
        ASSERT_NE(ctx, nullptr) << r.main_gpu;
        ASSERT_EQ(llama_v3_eval(ctx.get(), tokens.data(), 3, 0, 1), 0) << r.main_gpu;
        EXPECT_EQ(ctx->logits, expected) << r.main_gpu;
        EXPECT_EQ(ctx->kv_self.k->backend, GGML_V3_BACKEND_CPU);
        EXPECT_EQ(ctx->kv_self.v->backend, GGML_V3_BACKEND_CPU);
    }
}

// A work buffer the host cannot give fails the evaluation with 1 and leaves the context as it was:
// no cache positions, and the graph's tensor context released (the library holds 64 at once, more
// than the refusals here). The next evaluation gives the logits of a context never refused.
TEST_F(EvalOutputs, WorkBufferTheHostRefusesFailsTheEvalAndLeavesTheContext) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new of its own");
    const std::vector<int> tokens = { 4, 5, 6 };
    context_ptr fresh(llama_v3_init_from_file(path.c_str(), small_params()));
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(llama_v3_eval(fresh.get(), tokens.data(), 3, 0, 4), 0);
    ASSERT_FALSE(fresh->work_buffer.empty()) << "this evaluation needs no work buffer";

    context_ptr ctx(llama_v3_init_from_file(path.c_str(), small_params()));
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < GGML_V3_MAX_CONTEXTS + 6; ++i) {
        testing::internal::CaptureStderr();
        failing_requests::only_thread = std::this_thread::get_id();
        failing_requests::is_refusing_all = true;
        const int rc = llama_v3_eval(ctx.get(), tokens.data(), 3, 0, 4);
        failing_requests::is_refusing_all = false;
        failing_requests::only_thread = std::thread::id();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 1) << "refusal " << i;
        ASSERT_NE(err.find("failed to allocate a work buffer of"), std::string::npos) << err;
        ASSERT_NE(err.find("llama_v3_eval: failed to eval"), std::string::npos) << err;
    }
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 0);
    ASSERT_EQ(llama_v3_eval(ctx.get(), tokens.data(), 3, 0, 4), 0);
    EXPECT_EQ(ctx->logits, fresh->logits);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 3);
}

// The work areas come from the size class alone (a file of 0 or 1 layers is "7B": 20 MiB of
// compute area, 164 MiB + n_ctx / 16 of scratch 0, 224 MiB of scratch 1), while what one batch
// puts there grows with the file's widths and the positions: a batch that would overrun an area
// as a whole is evaluated as consecutive parts that fit, and gives the logits and final hidden
// state of those parts evaluated one after another by hand.
struct work_area_case {
    const char * name;
    model_shape shape; // n_vocab, n_embd, n_mult, n_head, n_layer
    enum ggml_v3_type weights;
    int n_ctx, n_past, n_tokens;
    bool rows; // embedded rows (the tokens' own) instead of token ids
};
TEST_ROW_NAME(work_area_case, name)

const work_area_case k_work_area_cases[] = {
    // 48 heads of 2: one layer's scores at 7680 + 512 positions take 768 MiB of scratch 0's 676
    { "scores_outgrow_scratch_0", { 32, 96, 16, 48, 1 }, GGML_V3_TYPE_F32, 8192, 7680, 512, false },
    // a feed-forward width of 32768: 256 MiB of scratch 1 for 512 tokens
    { "feed_forward_outgrows_scratch_1", { 32, 32, 32768, 4, 1 }, GGML_V3_TYPE_F16, 512, 0, 512, false },
    // 512 rows of 10240 take the whole compute area beside the graph, gathered or given
    { "gathered_batch_outgrows_the_compute_area", { 4, 10240, 16, 32, 0 }, GGML_V3_TYPE_F32, 512, 0, 512, false },
    { "embedded_batch_outgrows_the_compute_area", { 4, 10240, 16, 32, 0 }, GGML_V3_TYPE_F32, 512, 0, 512, true },
};

class EvalWorkAreas : public testing::TestWithParam<work_area_case> {
  protected:
    void SetUp() override {
        const work_area_case & c = GetParam();
        path = temp_path("model.bin");
        tensors = make_weights(c.shape, c.weights, 5);
        write_file(path, file_bytes(c.shape, default_vocab(c.shape.n_vocab), tensors));
        for (int i = 0; i < c.n_tokens; ++i) {
            tokens.push_back((i * 7 + i / 5) % (int) c.shape.n_vocab);
            const float * row = tensors[0].values.data() + (size_t) tokens.back() * c.shape.n_embd;
            embd.insert(embd.end(), row, row + c.shape.n_embd);
        }
    }
    void TearDown() override { std::remove(path.c_str()); }

    context_ptr open() const {
        llama_v3_context_params p = small_params(GetParam().n_ctx);
        p.n_batch = 512;
        p.logits_all = true;
        p.embedding = true;
        return context_ptr(llama_v3_init_from_file(path.c_str(), p));
    }

    // n tokens (or their rows) from `at` in the batch, after n_past + at
    int eval(llama_v3_context * ctx, int at, int n) const {
        const int n_past = GetParam().n_past + at;
        const float * rows = embd.data() + (size_t) at * GetParam().shape.n_embd;
        return GetParam().rows ? llama_v3_eval_embd(ctx, rows, n, n_past, 1)
                               : llama_v3_eval(ctx, tokens.data() + at, n, n_past, 1);
    }

    std::string path;
    std::vector<tensor_record> tensors;
    std::vector<int> tokens;
    std::vector<float> embd;
};

TEST_P(EvalWorkAreas, BatchThatOutgrowsAnAreaEvaluatesAsItsPartsByHand) {
    const work_area_case & c = GetParam();
    std::vector<float> logits, embedding;
    {
        context_ptr whole = open();
        ASSERT_NE(whole, nullptr);
        ASSERT_LT(llama_v3_batch_limit(*whole, !c.rows, c.n_tokens, c.n_past), c.n_tokens) << "the batch fits";
        ASSERT_EQ(eval(whole.get(), 0, c.n_tokens), 0);
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(whole.get()), c.n_past + c.n_tokens);
        EXPECT_EQ(whole->n_p_eval, c.n_tokens);
        logits = whole->logits;
        embedding = whole->embedding;
    }
    ASSERT_EQ(logits.size(), (size_t) c.n_tokens * c.shape.n_vocab);

    context_ptr by_hand = open();
    ASSERT_NE(by_hand, nullptr);
    std::vector<float> want;
    int n_parts = 0;
    for (int at = 0; at < c.n_tokens; ++n_parts) {
        const int n = llama_v3_batch_limit(*by_hand, !c.rows, c.n_tokens - at, c.n_past + at);
        ASSERT_GE(n, 1);
        ASSERT_EQ(eval(by_hand.get(), at, n), 0);
        want.insert(want.end(), by_hand->logits.begin(), by_hand->logits.end());
        at += n;
    }
    EXPECT_GE(n_parts, 2);
    // the same graphs over the same positions: the same bits
    EXPECT_EQ(logits, want);
    EXPECT_EQ(embedding, by_hand->embedding);
}

INSTANTIATE_TEST_SUITE_P(SizeClassAreas, EvalWorkAreas, testing::ValuesIn(k_work_area_cases),
                         test_names::param_name);

// An area that cannot hold the batch's last token alone refuses the whole batch before anything
// is written; the tensor library would stop the process on it.
TEST_F(EvalOutputs, WorkAreaTooSmallForOneTokenRefusesTheBatch) {
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), small_params()));
    ASSERT_NE(ctx, nullptr);
    ctx->buf_scratch[1].resize(1024);
    const std::vector<int> tokens = { 4, 5, 6 };
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v3_eval(ctx.get(), tokens.data(), 3, 0, 1), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("llama_v3_eval_internal: a token at position 2 needs"), std::string::npos) << err;
    EXPECT_NE(err.find("of scratch area 1, which holds 1024"), std::string::npos) << err;
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 0);
    EXPECT_EQ(ctx->n_p_eval, 0);
}

} // namespace
