// How a prompt is cut must not change what it computes: one batch, token by token and
// micro-batches of 7 give the same logits, and sequences interleaved in one batch (sharing a
// prefix through seq_cp) each give what that sequence gives alone, also the copied states of a
// state-space model.
//
// The products take different paths by batch size (tiled products for many rows, dot products
// for one), so rows agree to single-precision rounding: 1e-4 of the largest logit.
#include "runtime_fixture.h"

#include "../graph/arch_support.h"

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

// A state-space model's sequences are copied as whole states: a copy of a copy still waiting
// for the cache update is the state it was given, also when its origin is removed before the
// update runs, and an emptied sequence copies as empty.
TEST(DecodeRecurrentCopies, ACopyOfAPendingCopyGivesWhatTheSequenceGivesAlone) {
    tiny_arch_config cfg;
    cfg.arch = "mamba";
    auto m = arch_test::load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    const uint32_t n_vocab = (uint32_t) llama_n_vocab(m->model.get());
    const auto prompt = prompt_tokens(9, n_vocab, 5);
    const llama_token next = prompt_tokens(1, n_vocab, 6)[0];
    const llama_pos at = (llama_pos) prompt.size();

    context_ptr alone = new_context(m->model.get(), arch_test::params_for("mamba", 64, 1));
    token_batch whole = sequence_batch(prompt, 0, 0, false);
    whole.add(next, at, { 0 }, true);
    ASSERT_EQ(llama_decode(alone.get(), whole.view()), 0);
    const std::vector<float> want = logits_row(alone.get(), (int32_t) prompt.size());

    context_ptr ctx = new_context(m->model.get(), arch_test::params_for("mamba", 64, 4));
    token_batch head = sequence_batch(prompt, 0, 2, false);
    ASSERT_EQ(llama_decode(ctx.get(), head.view()), 0);
    llama_kv_cache_seq_cp(ctx.get(), 2, 1, -1, -1);
    llama_kv_cache_seq_rm(ctx.get(), 2, -1, -1);
    llama_kv_cache_seq_cp(ctx.get(), 1, 0, -1, -1);
    llama_kv_cache_seq_cp(ctx.get(), 2, 3, -1, -1); // sequence 2 is empty now
    llama_kv_cache_seq_cp(ctx.get(), 3, 1, -1, -1); // and so is 1, its copy
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 1);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 0), at - 1);

    token_batch step;
    step.add(next, at, { 0 }, true);
    ASSERT_EQ(llama_decode(ctx.get(), step.view()), 0);
    const std::vector<float> got = logits_row(ctx.get(), 0);
    EXPECT_LE(max_abs_diff(got, want), k_rounding * max_abs(want));
}

} // namespace
