// Evaluating image embeddings in a language model: batches of rows give the logits one batch of
// all rows gives, positions advance by the rows decoded (also when a batch fails), and the width
// check compares the projector's output with the model's embeddings.
#include "abs-diff.h"
#include "clip_fixture.h"
#include "llava.h"
#include "tiny-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

using model_ptr   = std::unique_ptr<llama_model, decltype(&llama_free_model)>;
using context_ptr = std::unique_ptr<llama_context, decltype(&llama_free)>;

// Drops the language model's log lines while a tiny_lm exists, which keeps them out of the stderr
// that tests capture.
void quiet(ggml_log_level, const char *, void *) {}

// The log callback belongs to the whole process, not to one object. model is declared after g, so
// it is freed first.
struct tiny_lm {
    tiny_gguf g;
    model_ptr model{nullptr, llama_free_model};

    explicit tiny_lm(uint32_t n_embd) {
        llama_log_set(quiet, nullptr);
        tiny_llama_config cfg;
        cfg.n_embd = n_embd;
        tiny_llama(g, cfg);
        // A failed load leaves model null instead of throwing, so tests assert on it before they
        // ask for a context.
        model.reset(llama_load_model_from_file(g.write().c_str(), llama_model_default_params()));
    }
    ~tiny_lm() { llama_log_set(nullptr, nullptr); }

    // The context uses the model without owning it, so it must be destroyed before this object;
    // callers declare it after their tiny_lm. Batches handed to llama_decode must not exceed the
    // n_batch of 32.
    context_ptr context(uint32_t n_ctx) const {
        llama_context_params p = llama_context_default_params();
        p.seed                 = 1;
        p.n_ctx                = n_ctx;
        p.n_batch              = 32;
        p.n_threads = p.n_threads_batch = 2;
        return context_ptr(llama_new_context_with_model(model.get(), p), llama_free);
    }
};

// Rows of smooth values of the size real embeddings have.
std::vector<float> rows_of(int n, int width) {
    std::vector<float> v(size_t(n) * width);
    for (size_t i = 0; i < v.size(); i++) {
        // One row of 32 values advances the sine by 11.84 radians, which is no whole number of
        // turns, so neighbouring rows differ and a misplaced row can show in the logits.
        v[i] = 0.5f * std::sin(0.37f * float(i));
    }
    return v;
}

// Decodes one fixed token at pos, right behind the image rows. Its logits depend on the rows in
// the cache through attention, so they reveal wrong values or positions. They are copied because a
// later decode overwrites the context's buffer.
std::vector<float> next_token_logits(llama_context * ctx, llama_pos pos) {
    llama_token tok = 3;
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(&tok, 1, pos, 0)), 0);
    const float * logits = llama_get_logits_ith(ctx, -1);
    return std::vector<float>(logits, logits + llama_n_vocab(llama_get_model(ctx)));
}

TEST(LlavaEval, BatchesOfRowsDecodeLikeOneBatch) {
    tiny_lm lm(32);
    ASSERT_NE(lm.model, nullptr);
    std::vector<float> values = rows_of(12, 32);
    llava_image_embed  embed{values.data(), 12};

    context_ptr chunked = lm.context(64);
    ASSERT_NE(chunked, nullptr);
    int n_past = 0;
    testing::internal::CaptureStderr();
    // Twelve rows in batches of 5 go in as 5, 5 and 2, starting at positions 0, 5 and 10.
    ASSERT_TRUE(llava_eval_image_embed(chunked.get(), &embed, 5, &n_past));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(n_past, 12);
    const std::vector<float> got = next_token_logits(chunked.get(), n_past);

    context_ptr whole = lm.context(64);
    ASSERT_NE(whole, nullptr);
    llama_batch batch = {};
    batch.n_tokens    = 12;
    batch.embd        = values.data();
    // Row i gets position all_pos_0 + i * all_pos_1. With the step left at 0, the twelve rows
    // would share position 0 and the reference would be wrong.
    batch.all_pos_1   = 1;
    ASSERT_EQ(llama_decode(whole.get(), batch), 0);
    const std::vector<float> want = next_token_logits(whole.get(), 12);

    // The allowed difference is relative to the largest reference logit, as splitting the batch
    // can change float rounding.
    double scale = 0, worst = 0;
    for (size_t i = 0; i < want.size(); i++) {
        scale = std::max(scale, finite_abs(want[i]));
        worst = std::max(worst, abs_diff(got[i], want[i]));
    }
    EXPECT_LE(worst, 1e-4 * scale);
}

TEST(LlavaEval, PositionsCountTheRowsDecodedBeforeAFailure) {
    tiny_lm lm(32);
    ASSERT_NE(lm.model, nullptr);
    std::vector<float> values = rows_of(40, 32);
    llava_image_embed  embed{values.data(), 40};
    context_ptr        ctx = lm.context(32); // room for two batches of 16, not the third
    ASSERT_NE(ctx, nullptr);
    int n_past = 0;
    testing::internal::CaptureStderr();
    // The 40 rows split into 16, 16 and 8. The first two fill the 32 cells and the last finds no
    // room, so n_past must be 32, neither 0 nor 40.
    EXPECT_FALSE(llava_eval_image_embed(ctx.get(), &embed, 16, &n_past));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n_past, 32);
    EXPECT_NE(log.find("llava_eval_image_embed : failed to eval"), std::string::npos) << log;
}

// A model of width 32 with a context of 64 cells.
class LlavaEvalContext : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use ctx without
    // checking it.
    void SetUp() override {
        ASSERT_NE(lm.model, nullptr);
        ctx = lm.context(64);
        ASSERT_NE(ctx, nullptr);
    }

    // lm comes before ctx so that the context is destroyed while its model still exists.
    tiny_lm     lm{32};
    context_ptr ctx{nullptr, llama_free};
};

TEST_F(LlavaEvalContext, RefusesBatchesThatCannotAdvance) {
    std::vector<float> values = rows_of(4, 32);
    // Starting from 7 instead of 0 shows both an unwanted advance and a reset.
    int                n_past = 7;
    testing::internal::CaptureStderr();
    llava_image_embed embed{values.data(), 4};
    EXPECT_FALSE(llava_eval_image_embed(ctx.get(), &embed, 0, &n_past));
    EXPECT_FALSE(llava_eval_image_embed(ctx.get(), &embed, -3, &n_past));
    llava_image_embed negative{values.data(), -1};
    EXPECT_FALSE(llava_eval_image_embed(ctx.get(), &negative, 8, &n_past));
    llava_image_embed no_rows{nullptr, 4};
    EXPECT_FALSE(llava_eval_image_embed(ctx.get(), &no_rows, 8, &n_past));
    EXPECT_FALSE(llava_eval_image_embed(ctx.get(), &embed, 8, nullptr));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(n_past, 7);

    // A null pointer is accepted when there are no rows to read, unlike no_rows above, which
    // claims four. This counts as success and leaves the position alone.
    llava_image_embed empty{nullptr, 0};
    EXPECT_TRUE(llava_eval_image_embed(ctx.get(), &empty, 8, &n_past));
    EXPECT_EQ(n_past, 7);
}

TEST(LlavaEval, WidthCheck) {
    tiny_gguf g;
    clip_ptr  clip = load_projector(g, tiny_projector_config{}); // output width 32
    ASSERT_NE(clip, nullptr);
    // The projector gives rows of width 32, so one model matches and the other, at 16, must be
    // refused with both widths in the message.
    tiny_lm     same(32), other(16);
    context_ptr a = same.context(32), b = other.context(32);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(llava_validate_embed_size(a.get(), clip.get()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(llava_validate_embed_size(b.get(), clip.get()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("llava_validate_embed_size: embedding dim of the multimodal projector (32) is not equal to that "
                       "of LLaMA (16). Make sure that you use the correct mmproj file."),
              std::string::npos)
        << log;
}

// n_past ends one past the last row's position: rows that would carry it past the largest
// position are refused before any is decoded, rows that end on it are decoded.
TEST_F(LlavaEvalContext, RefusesRowsPastTheLargestPosition) {
    std::vector<float> values = rows_of(2, 32);
    llava_image_embed  embed{values.data(), 2};
    // Two rows would end at INT32_MAX + 1, which does not fit the position type.
    int                n_past = INT32_MAX - 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(llava_eval_image_embed(ctx.get(), &embed, 2, &n_past));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n_past, INT32_MAX - 1);
    EXPECT_NE(log.find("pass the largest position"), std::string::npos) << log;

    // One row takes position INT32_MAX - 1 and leaves n_past at INT32_MAX. It also shows that the
    // refusal left the context usable.
    llava_image_embed one{values.data(), 1};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(llava_eval_image_embed(ctx.get(), &one, 2, &n_past));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(n_past, INT32_MAX);
}

}  // namespace
