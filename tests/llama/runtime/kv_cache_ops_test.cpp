// Editing the cache and then decoding on: after removing and shifting (the keys re-rotated by
// the update, also in a quantised K cache), dividing positions, sharing cells and dropping the
// source, and compacting a holed cache, the next token's logits equal those of a fresh context
// fed the surviving tokens at their new positions.
//
// The model has one layer, so a cached key or value depends only on its token and position and
// the comparison is exact up to rounding: an F16 key re-rotated in place is rounded twice
// (1e-4 of the largest logit), a Q8_0 key is dequantised, rotated and quantised again (1e-3).
// Skipping the re-rotation moves the logits by about 1e-2.
#include "runtime_fixture.h"
#include "tiny-arch-model.h"
#include "test-names.h"

#include "runtime/llama-context.h"

#include <gtest/gtest.h>


using namespace runtime_test;

namespace {

struct cache_case {
    const char * name;
    ggml_type    type_k;
    bool         flash_attn;
    double       tolerance;
};

TEST_ROW_NAME(cache_case, name)

class KvCacheOps : public testing::TestWithParam<cache_case> {
protected:
    void SetUp() override {
        tiny_llama_config cfg = reference_config();
        cfg.n_layer = 1;
        write_reference_llama(g_, cfg);
        model_ = load_model(g_.write());
        ASSERT_NE(model_, nullptr);
        tokens_ = prompt_tokens(33, (uint32_t) llama_n_vocab(model_.get()));
    }

    llama_context_params params() const {
        llama_context_params p = small_params();
        p.type_k     = GetParam().type_k;
        p.flash_attn = GetParam().flash_attn;
        return p;
    }

    // Decodes tokens at positions (one sequence, seq 0) into a fresh context.
    context_ptr fresh(const std::vector<llama_token> & ts, const std::vector<llama_pos> & pos) const {
        context_ptr ctx = new_context(model_.get(), params());
        token_batch b;
        for (size_t i = 0; i < ts.size(); ++i) {
            b.add(ts[i], pos[i], { 0 }, false);
        }
        EXPECT_EQ(llama_decode(ctx.get(), b.view()), 0);
        return ctx;
    }

    // The logits of token x at position pos in sequence seq.
    static std::vector<float> next(llama_context * ctx, llama_token x, llama_pos pos, llama_seq_id seq = 0) {
        token_batch b;
        b.add(x, pos, { seq }, true);
        EXPECT_EQ(llama_decode(ctx, b.view()), 0);
        return logits_row(ctx, 0);
    }

    void expect_close(const std::vector<float> & got, const std::vector<float> & want) const {
        ASSERT_FALSE(got.empty());
        EXPECT_LE(max_abs_diff(got, want), GetParam().tolerance * max_abs(want));
    }

    tiny_gguf                g_;
    model_ptr                model_{ nullptr, llama_free_model };
    std::vector<llama_token> tokens_;
};

std::vector<llama_pos> iota_pos(size_t n, llama_pos from = 0) {
    std::vector<llama_pos> p(n);
    for (size_t i = 0; i < n; ++i) {
        p[i] = from + (llama_pos) i;
    }
    return p;
}

TEST_P(KvCacheOps, RemoveAndShiftMatchAFreshContext) {
    const std::vector<llama_token> first(tokens_.begin(), tokens_.begin() + 16);
    context_ptr ctx = fresh(first, iota_pos(16));
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, 4, 8));
    llama_kv_cache_seq_add(ctx.get(), 0, 8, -1, -4);
    llama_kv_cache_update(ctx.get());
    EXPECT_FALSE(ctx->kv_self.shift_pending);
    const std::vector<float> got = next(ctx.get(), tokens_[32], 12);

    std::vector<llama_token> kept(first.begin(), first.begin() + 4);
    kept.insert(kept.end(), first.begin() + 8, first.end());
    context_ptr ref = fresh(kept, iota_pos(12));
    expect_close(got, next(ref.get(), tokens_[32], 12));
}

TEST_P(KvCacheOps, DividedPositionsMatchAFreshContext) {
    const std::vector<llama_token> first(tokens_.begin(), tokens_.begin() + 16);
    context_ptr ctx = fresh(first, iota_pos(16));
    llama_kv_cache_seq_div(ctx.get(), 0, 0, -1, 2);
    const std::vector<float> got = next(ctx.get(), tokens_[32], 8); // the update runs inside

    std::vector<llama_pos> halved(16);
    for (int i = 0; i < 16; ++i) {
        halved[i] = i / 2;
    }
    context_ptr ref = fresh(first, halved);
    expect_close(got, next(ref.get(), tokens_[32], 8));
}

TEST_P(KvCacheOps, SharedCellsOutliveTheirSource) {
    const std::vector<llama_token> first(tokens_.begin(), tokens_.begin() + 16);
    llama_context_params p = params();
    p.n_seq_max = 2;
    context_ptr ctx = new_context(model_.get(), p);
    token_batch b = sequence_batch(first, 0, 0, false);
    ASSERT_EQ(llama_decode(ctx.get(), b.view()), 0);
    llama_kv_cache_seq_cp(ctx.get(), 0, 1, -1, -1);
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, -1, -1));
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 16);
    const std::vector<float> got = next(ctx.get(), tokens_[32], 16, 1);

    context_ptr ref = fresh(first, iota_pos(16));
    expect_close(got, next(ref.get(), tokens_[32], 16));
}

TEST_P(KvCacheOps, ADefragmentedCacheMatchesAFreshContext) {
    const std::vector<llama_token> first(tokens_.begin(), tokens_.begin() + 32);
    context_ptr ctx = fresh(first, iota_pos(32));
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, 4, 8));
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, 12, 20));
    llama_kv_cache_defrag(ctx.get());
    llama_kv_cache_update(ctx.get());
    EXPECT_FALSE(ctx->kv_self.defrag_pending);
    EXPECT_EQ(llama_kv_cache_used_extent(ctx->kv_self), 20u); // packed: cells 0 to 19
    const std::vector<float> got = next(ctx.get(), tokens_[32], 32);

    std::vector<llama_token> kept;
    std::vector<llama_pos> pos;
    for (int i = 0; i < 32; ++i) {
        if ((i >= 4 && i < 8) || (i >= 12 && i < 20)) {
            continue;
        }
        kept.push_back(first[i]);
        pos.push_back(i);
    }
    context_ptr ref = fresh(kept, pos);
    expect_close(got, next(ref.get(), tokens_[32], 32));
}

const cache_case k_cache_cases[] = {
    { "f16_k",        GGML_TYPE_F16,  false, 1e-4 },
    { "f16_k_flash",  GGML_TYPE_F16,  true,  1e-4 },
    { "q8_0_k",       GGML_TYPE_Q8_0, false, 1e-3 },
    { "q8_0_k_flash", GGML_TYPE_Q8_0, true,  1e-3 },
};

INSTANTIATE_TEST_SUITE_P(Caches, KvCacheOps, testing::ValuesIn(k_cache_cases),
                         test_names::param_name);

// Decodes 16 prompt tokens, removes positions 4..7 and shifts the rest back by 4, then compares the
// next token's logits with a fresh context that saw only the kept tokens at their new positions.
void expect_shift_matches_fresh(llama_model * model, const llama_context_params & p, double tolerance) {
    const auto ts = prompt_tokens(17, (uint32_t) llama_n_vocab(model));
    auto decode = [&](llama_context * ctx, size_t from, size_t to, llama_pos pos0) {
        token_batch b;
        for (size_t i = from; i < to; ++i) {
            b.add(ts[i], pos0 + (llama_pos) (i - from), { 0 }, false);
        }
        EXPECT_EQ(llama_decode(ctx, b.view()), 0);
    };
    auto next = [&](llama_context * ctx) {
        token_batch b;
        b.add(ts[16], 12, { 0 }, true);
        EXPECT_EQ(llama_decode(ctx, b.view()), 0);
        return logits_row(ctx, 0);
    };

    context_ptr ctx = new_context(model, p);
    ASSERT_NE(ctx, nullptr);
    decode(ctx.get(), 0, 16, 0);
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, 4, 8));
    llama_kv_cache_seq_add(ctx.get(), 0, 8, -1, -4);
    const std::vector<float> got = next(ctx.get());

    context_ptr ref = new_context(model, p);
    decode(ref.get(), 0, 4, 0);
    decode(ref.get(), 8, 16, 4);
    const std::vector<float> want = next(ref.get());
    ASSERT_FALSE(got.empty());
    EXPECT_LE(max_abs_diff(got, want), tolerance * max_abs(want));
}

// A shift turns the stored keys further by the position change alone: the magnitude factor of the
// rotation (the attention factor, and YaRN's correction) is in them once, from their decode, and
// must not be applied again, so a shifted cache still matches a fresh context.
struct rope_scaling_case {
    const char * name;
    int32_t      scaling_type;
    float        attn_factor;
};

TEST_ROW_NAME(rope_scaling_case, name)

class KvCacheShiftScaling : public testing::TestWithParam<rope_scaling_case> {};

TEST_P(KvCacheShiftScaling, RemoveAndShiftMatchAFreshContext) {
    tiny_gguf g;
    tiny_llama_config cfg = reference_config();
    cfg.n_layer = 1;
    write_reference_llama(g, cfg);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr);
    llama_context_params p = small_params();
    p.rope_scaling_type = GetParam().scaling_type;
    p.yarn_attn_factor  = GetParam().attn_factor;
    expect_shift_matches_fresh(model.get(), p, 1e-4);
}

const rope_scaling_case k_rope_scaling_cases[] = {
    { "linear",               LLAMA_ROPE_SCALING_TYPE_LINEAR, 1.0f },
    { "linear_attn_factor_2", LLAMA_ROPE_SCALING_TYPE_LINEAR, 2.0f },
    { "yarn",                 LLAMA_ROPE_SCALING_TYPE_YARN,   1.0f },
    { "yarn_attn_factor_0_5", LLAMA_ROPE_SCALING_TYPE_YARN,   0.5f },
};

INSTANTIATE_TEST_SUITE_P(Scalings, KvCacheShiftScaling, testing::ValuesIn(k_rope_scaling_cases),
                         test_names::param_name);

// deepseek2 keeps each key head as its unrotated part followed by the n_rot rotated values; a shift
// turns those. It turned the first n_rot values instead, which no decode had rotated, and left
// the rotated part at its old positions.
struct rotated_tail_case {
    const char * name;
    ggml_type    type_k;
    uint32_t     head_k;
    double       tolerance;
};

TEST_ROW_NAME(rotated_tail_case, name)

class KvCacheShiftRotatedTail : public testing::TestWithParam<rotated_tail_case> {};

TEST_P(KvCacheShiftRotatedTail, RemoveAndShiftMatchAFreshContext) {
    const rotated_tail_case & c = GetParam();
    tiny_gguf g;
    tiny_arch_config cfg;
    cfg.arch    = "deepseek2";
    cfg.n_layer = 1; // a cached key depends on its token and position only
    cfg.head_k  = c.head_k;
    tiny_arch_model(g, cfg);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr);
    llama_context_params p = small_params(64);
    p.type_k = c.type_k;
    expect_shift_matches_fresh(model.get(), p, c.tolerance);
}

const rotated_tail_case k_rotated_tail_cases[] = {
    { "f16_k", GGML_TYPE_F16, 16, 1e-4 },
    { "q8_0_k", GGML_TYPE_Q8_0, 32, 1e-3 },
};

INSTANTIATE_TEST_SUITE_P(Caches, KvCacheShiftRotatedTail, testing::ValuesIn(k_rotated_tail_cases),
                         test_names::param_name);

TEST(KvCacheDefragRequest, AFragmentedCacheIsCompactedAtTheNextDecode) {
    tiny_gguf g;
    tiny_llama_config cfg = reference_config();
    cfg.n_layer = 1;
    write_reference_llama(g, cfg);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr);
    llama_context_params p = small_params(256);
    p.defrag_thold = 0.1f;
    context_ptr ctx = new_context(model.get(), p);
    const auto ts = prompt_tokens(162, (uint32_t) llama_n_vocab(model.get()));
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(const_cast<llama_token *>(ts.data()), 160, 0, 0)), 0);
    EXPECT_FALSE(ctx->kv_self.defrag_pending);
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, 10, 100));

    llama_token t = ts[160];
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&t, 1, 160, 0)), 0);
    EXPECT_TRUE(ctx->kv_self.defrag_pending); // 71 of 160 attended cells in use

    t = ts[161];
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&t, 1, 161, 0)), 0);
    EXPECT_EQ(llama_kv_cache_used_extent(ctx->kv_self), 72u);
}

} // namespace

namespace {

TEST(KvCacheApi, ForeignSequenceIdsAndBadDivisorsAreRefusedWithALine) {
    tiny_gguf g;
    tiny_llama_config cfg = reference_config();
    cfg.n_layer = 1;
    write_reference_llama(g, cfg);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr);
    llama_context_params p = small_params(64);
    p.n_seq_max = 2;
    context_ptr ctx = new_context(model.get(), p);
    auto ts = prompt_tokens(8, 64);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 8, 0, 0)), 0);

    log_capture log;
    EXPECT_FALSE(llama_kv_cache_seq_rm(ctx.get(), 2, -1, -1));
    llama_kv_cache_seq_cp(ctx.get(), 0, 7, -1, -1);
    llama_kv_cache_seq_keep(ctx.get(), -4);
    llama_kv_cache_seq_add(ctx.get(), 9, -1, -1, 3);
    llama_kv_cache_seq_div(ctx.get(), 0, -1, -1, 0);
    llama_kv_cache_seq_div(ctx.get(), 0, -1, -1, -2);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 2), 0);
    EXPECT_NE(log.text.find("llama_kv_cache_seq_rm: invalid seq_id 2, the context holds sequences 0 to 1\n"),
              std::string::npos) << log.text;
    EXPECT_NE(log.text.find("llama_kv_cache_seq_cp: invalid seq_id 7"), std::string::npos);
    EXPECT_NE(log.text.find("llama_kv_cache_seq_keep: invalid seq_id -4"), std::string::npos);
    EXPECT_NE(log.text.find("llama_kv_cache_seq_add: invalid seq_id 9"), std::string::npos);
    EXPECT_NE(log.text.find("llama_kv_cache_seq_div: invalid divisor 0, positions are divided by 1 or more\n"),
              std::string::npos);
    EXPECT_NE(log.text.find("llama_kv_cache_seq_div: invalid divisor -2"), std::string::npos);

    // nothing changed
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 8);
    EXPECT_EQ(llama_get_kv_cache_token_count(ctx.get()), 8);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 0), 7);
    EXPECT_FALSE(ctx->kv_self.shift_pending);

    EXPECT_TRUE(llama_kv_cache_seq_rm(ctx.get(), -1, -1, -1)); // every sequence
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 0);
}

} // namespace

namespace {

// A shift of every position by 4 leaves the keys of a model whose blocks never rotated them as they
// were (the shift stays pending: nothing applies it) and the cache decodes on.
void expect_shift_keeps_keys(llama_model * model, int32_t n_vocab) {
    context_ptr ctx = new_context(model, small_params(64));
    ASSERT_NE(ctx, nullptr);
    auto ts = prompt_tokens(9, n_vocab);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 8, 0, 0)), 0);

    ggml_tensor * k = ctx->kv_self.k_l[0];
    std::vector<uint8_t> before(ggml_nbytes(k)), after(ggml_nbytes(k));
    ggml_backend_tensor_get(k, before.data(), 0, before.size());
    llama_kv_cache_seq_add(ctx.get(), 0, -1, -1, 4);
    llama_kv_cache_update(ctx.get());
    ggml_backend_tensor_get(k, after.data(), 0, after.size());
    EXPECT_TRUE(before == after) << "the shift changed the keys";
    EXPECT_TRUE(ctx->kv_self.shift_pending);
    EXPECT_EQ(ctx->kv_self.cells[0].pos, 4);
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data() + 8, 1, 12, 0)), 0);
}

TEST(KvCacheShift, AnAlibiModelKeepsItsKeysAndItsPendingShift) {
    tiny_gguf g;
    tiny_llama_config cfg = reference_config();
    cfg.arch = "baichuan";
    cfg.n_layer = 40; // the 13B size class: ALiBi, no rotation
    cfg.n_head_kv = cfg.n_head;
    write_reference_llama(g, cfg);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(llama_rope_type(model.get()), LLAMA_ROPE_TYPE_NORM);
    expect_shift_keeps_keys(model.get(), 64);
}

// starcoder's RoPE kind says "normal", but its positions are learned rows added to its input.
TEST(KvCacheShift, AModelWithLearnedPositionsKeepsItsKeys) {
    tiny_gguf g;
    tiny_arch_config cfg;
    cfg.arch = "starcoder";
    tiny_arch_model(g, cfg);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(llama_rope_type(model.get()), LLAMA_ROPE_TYPE_NORM);
    expect_shift_keeps_keys(model.get(), (int32_t) cfg.n_vocab);
}

} // namespace
