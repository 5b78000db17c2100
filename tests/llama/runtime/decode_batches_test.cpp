// How a prompt is cut must not change what it computes: one batch, token by token and
// micro-batches of 7 give the same logits, and sequences interleaved in one batch (sharing a
// prefix through seq_cp) each give what that sequence gives alone.
//
// The products take different paths by batch size (tiled products for many rows, dot products
// for one), so rows agree to single-precision rounding: 1e-4 of the largest logit.
#include "runtime_fixture.h"

#include <gtest/gtest.h>

using namespace runtime_test;

namespace {

constexpr double k_rounding = 1e-4;

class DecodeBatches : public testing::Test {
protected:
    void SetUp() override {
        write_reference_llama(g_, reference_config());
        model_ = load_model(g_.write());
        ASSERT_NE(model_, nullptr);
        n_vocab_ = (uint32_t) llama_n_vocab(model_.get());
    }

    // Every row of one batch of the prompt.
    std::vector<std::vector<float>> one_batch(const std::vector<llama_token> & ts, llama_context_params p) {
        context_ptr ctx = new_context(model_.get(), p);
        token_batch b = sequence_batch(ts, 0, 0, true);
        EXPECT_EQ(llama_decode(ctx.get(), b.view()), 0);
        std::vector<std::vector<float>> rows;
        for (size_t i = 0; i < ts.size(); ++i) {
            rows.push_back(logits_row(ctx.get(), (int32_t) i));
        }
        return rows;
    }

    tiny_gguf g_;
    model_ptr model_{ nullptr, llama_free_model };
    uint32_t  n_vocab_ = 0;
};

TEST_F(DecodeBatches, OneBatchTokenByTokenAndMicroBatchesOfSevenAgree) {
    const auto ts = prompt_tokens(40, n_vocab_);
    const auto whole = one_batch(ts, small_params());

    llama_context_params p7 = small_params();
    p7.n_ubatch = 7;
    const auto sevens = one_batch(ts, p7);

    context_ptr ctx = new_context(model_.get(), small_params());
    std::vector<std::vector<float>> single;
    for (size_t i = 0; i < ts.size(); ++i) {
        llama_token t = ts[i];
        ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&t, 1, (llama_pos) i, 0)), 0);
        single.push_back(logits_row(ctx.get(), -1));
    }

    for (size_t i = 0; i < ts.size(); ++i) {
        const double tol = k_rounding * max_abs(whole[i]);
        EXPECT_LE(max_abs_diff(sevens[i], whole[i]), tol) << "row " << i;
        EXPECT_LE(max_abs_diff(single[i], whole[i]), tol) << "row " << i;
    }
}

TEST_F(DecodeBatches, InterleavedSequencesEachGiveWhatTheyGiveAlone) {
    const auto prefix = prompt_tokens(8, n_vocab_, 1);
    const std::vector<std::vector<llama_token>> tails = {
        prompt_tokens(5, n_vocab_, 2), prompt_tokens(5, n_vocab_, 3), prompt_tokens(5, n_vocab_, 4)
    };

    llama_context_params p = small_params();
    p.n_seq_max = 3;
    context_ptr ctx = new_context(model_.get(), p);
    token_batch head = sequence_batch(prefix, 0, 0, false);
    ASSERT_EQ(llama_decode(ctx.get(), head.view()), 0);
    llama_kv_cache_seq_cp(ctx.get(), 0, 1, -1, -1);
    llama_kv_cache_seq_cp(ctx.get(), 0, 2, -1, -1);

    // the three tails token by token in turn, all in one batch
    token_batch mixed;
    for (size_t i = 0; i < 5; ++i) {
        for (llama_seq_id s = 0; s < 3; ++s) {
            mixed.add(tails[s][i], (llama_pos) (prefix.size() + i), { s }, true);
        }
    }
    ASSERT_EQ(llama_decode(ctx.get(), mixed.view()), 0);

    for (llama_seq_id s = 0; s < 3; ++s) {
        std::vector<llama_token> alone = prefix;
        alone.insert(alone.end(), tails[s].begin(), tails[s].end());
        const auto want = one_batch(alone, small_params());
        for (size_t i = 0; i < 5; ++i) {
            const std::vector<float> got = logits_row(ctx.get(), (int32_t) (i * 3 + s));
            const std::vector<float> & ref = want[prefix.size() + i];
            EXPECT_LE(max_abs_diff(got, ref), k_rounding * max_abs(ref)) << "sequence " << s << " token " << i;
        }
    }
}

} // namespace
