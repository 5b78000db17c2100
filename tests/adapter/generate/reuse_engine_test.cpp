// Context reuse against the engine: a follow-up request evaluates only what the KV cache does not
// hold, the cache holds exactly the adapter's context list after every request, and a shift that
// erases a middle block leaves only the new tail to evaluate.
#include "text_api_fixture.h"

#include "abs-diff.h"
#include "adapter-state.h"
#include "tiny-arch-model.h"
#include "tiny-vocab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace text_api_test;

namespace {

// The cache of sequence 0 holds positions 0 .. n - 1, one cell each, for the n ids of the list.
void expect_cache_holds_context_tokens() {
    const int32_t n = (int32_t) context_tokens.size();
    EXPECT_EQ(llama_get_kv_cache_token_count(llama_ctx), n);
    if (n > 0) {
        EXPECT_EQ(llama_kv_cache_seq_pos_max(llama_ctx, 0), n - 1);
    }
}

std::vector<int32_t> tokens_of(const std::string & text) {
    const token_count_outputs tc = token_count(text.c_str());
    return std::vector<int32_t>(tc.ids, tc.ids + tc.count);
}

size_t common_prefix(const std::vector<int32_t> & a, const std::vector<int32_t> & b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) {
        ++n;
    }
    return n;
}

// A text of letters no piece joins: each is one token, so such texts tokenise as their
// concatenation.
std::string text_of(size_t first, size_t count) {
    const std::string letters = "fgijkmnpqstuvxyz";
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        s += letters[(first + i * 7 + i / 16) % letters.size()];
    }
    return s;
}

} // namespace

TEST(ReuseWithEngine, AFollowUpEvaluatesOnlyWhatTheCacheLacks) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(text_model_path()));
    const std::string prompt1 = "hello world";
    const result first = run(request(prompt1.c_str(), 8));
    ASSERT_EQ(first.status, 1);
    expect_cache_holds_context_tokens();
    EXPECT_EQ(context_tokens.size(), tokens_of(prompt1).size() + 7) << "the last sampled id has no cache entry";

    const std::string prompt2 = prompt1 + first.text + " and more";
    const std::vector<int32_t> tokens2 = tokens_of(prompt2);
    const size_t reused = std::min(common_prefix(context_tokens, tokens2), tokens2.size() - 1);
    EXPECT_GE(reused, tokens_of(prompt1).size());

    const int64_t before = evaluated_tokens();
    const result second = run(request(prompt2.c_str(), 8));
    ASSERT_EQ(second.status, 1);
    EXPECT_EQ(evaluated_tokens() - before, (int64_t) (tokens2.size() - reused) + 7);
    expect_cache_holds_context_tokens();

    // The same request on a fresh load gives the same text.
    load_model_inputs in = load_inputs(text_model_path());
    ASSERT_TRUE(load_model(in));
    const result fresh = run(request(prompt2.c_str(), 8));
    EXPECT_EQ(fresh.text, second.text);
    EXPECT_TRUE(context_tokens.size() == tokens2.size() + 7);
}

TEST(ReuseWithEngine, AnAbortedPromptLeavesNoUnevaluatedIds) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(text_model_path()));
    generation_inputs in = request("fig jug kin", 0);
    const result r = run(in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stop_reason, STOP_BUDGET);
    EXPECT_EQ(r.text, "");
    expect_cache_holds_context_tokens();
}

TEST(ReuseWithEngine, AShiftErasingAMiddleBlockEvaluatesOnlyTheNewTail) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(text_model_path(), 512, true));
    const std::string head = text_of(0, 20), block = text_of(3, 60), run_text = text_of(5, 250), tail = text_of(9, 30);

    ASSERT_EQ(run(request((head + block + run_text).c_str(), 1)).status, 1);
    const size_t held = context_tokens.size();
    expect_cache_holds_context_tokens();

    const int64_t before = evaluated_tokens();
    const result shifted = run(request((head + run_text + tail).c_str(), 1));
    ASSERT_EQ(shifted.status, 1);
    EXPECT_EQ(evaluated_tokens() - before, 30) << "only the tail";
    EXPECT_EQ(context_tokens.size(), held - 60 + 30);
    expect_cache_holds_context_tokens();
    EXPECT_EQ(context_tokens, tokens_of(head + run_text + tail));
}

// A prompt reused to its end gives its last id back to be evaluated again. The repetition window
// took that id in with the reused ones and must not count it twice: a repeated request draws what
// it drew the first time. (The model's logits are the same at every position, so only the
// penalties choose: "<unk>" in the window's older half loses to "a" by the slope penalty.)
TEST(ReuseWithEngine, ARepeatedPromptReusedToItsEndDrawsTheSameTokens) {
    tiny_gguf model;
    tiny_fixed_logit_model(model, tiny_fixed::logits({ { tiny_fixed::UNK, 5.0f }, { tiny_fixed::A, 4.9f } }));
    ASSERT_TRUE(load_model(load_inputs(model.write())));
    generation_inputs rq = request("", 4);
    rq.repeat_penalty = 2.0f;
    rq.repeat_slope   = 0.5f;
    rq.repeat_window  = 2;
    const result first = run(rq);
    ASSERT_EQ(first.status, 1);
    EXPECT_EQ(run(rq).text, first.text);
}

// A repeated request on a recurrent model: the second prompt is the whole context, whose last id
// the first token's logits come from. The state has already taken that id in, so the context is
// evaluated afresh, and the logits the first token is drawn from are a fresh load's (taking the id
// in twice gave another state).
TEST(ReuseWithEngine, ARecurrentContextReusedWholeGivesAFreshLoadsLogits) {
    const tiny_vocab vocab = tiny_vocab_spm();
    tiny_arch_config cfg;
    cfg.arch    = "mamba";
    cfg.n_vocab = (uint32_t) vocab.texts.size();
    tiny_gguf model;
    tiny_arch_model(model, cfg);
    std::vector<const char *> texts;
    for (const std::string & t : vocab.texts) {
        texts.push_back(t.c_str());
    }
    gguf_set_arr_str(model.meta, "tokenizer.ggml.tokens", texts.data(), (int) texts.size());
    gguf_set_arr_data(model.meta, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), (int) vocab.scores.size());
    gguf_set_arr_data(model.meta, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), (int) vocab.types.size());
    const std::string path = model.write();
    const generation_inputs rq = request("abc", 1);
    auto last_logits = [&] {
        const float * l = llama_get_logits_ith(llama_ctx, -1);
        return l != nullptr ? std::vector<float>(l, l + cfg.n_vocab) : std::vector<float>();
    };

    ASSERT_TRUE(load_model(load_inputs(path)));
    ASSERT_EQ(run(rq).status, 1);
    ASSERT_EQ(run(rq).status, 1);
    EXPECT_EQ(context_tokens.size(), 4u) << "BOS and three letters";
    const std::vector<float> reused = last_logits();

    ASSERT_TRUE(load_model(load_inputs(path)));
    ASSERT_EQ(run(rq).status, 1);
    const std::vector<float> fresh = last_logits();
    ASSERT_EQ(reused.size(), fresh.size());
    ASSERT_FALSE(fresh.empty());
    double worst = 0.0;
    for (size_t i = 0; i < fresh.size(); ++i) {
        worst = std::max(worst, abs_diff(reused[i], fresh[i]));
    }
    EXPECT_EQ(worst, 0.0) << "the largest difference of a logit";
}

// A request whose evaluation fails leaves nothing for the next one to reuse: neither the context
// nor the smart-context buffer taken from its prompt. With the buffer kept, the next long prompt
// lost its first half as "reused" while the cache held none of it.
TEST(ReuseWithEngine, AFailedRequestLeavesTheNextOneAFreshLoadsResult) {
    const int32_t n_ctx = 160; // smart context: buffers from 96 prompt ids, on a context of 128
    load_model_inputs in = load_inputs(text_model_path());
    in.requested_context = n_ctx;
    in.smart_context     = true;
    const std::string held_text = text_of(0, 135), next_text = text_of(4, 120);
    const generation_inputs next = request(next_text.c_str(), 4);

    ASSERT_TRUE(load_model(in));
    const size_t n_next = tokens_of(next_text).size();
    const int64_t fresh_start = evaluated_tokens();
    const result fresh = run(next);
    ASSERT_EQ(fresh.status, 1);
    const int64_t fresh_evaluated = evaluated_tokens() - fresh_start;
    EXPECT_EQ(fresh_evaluated, (int64_t) n_next + 3) << "the whole prompt and three drawn ids";

    ASSERT_TRUE(load_model(in));
    ASSERT_EQ(run(request(held_text.c_str(), 4)).status, 1);
    ASSERT_GE(context_tokens.size(), (size_t) (0.8 * n_ctx));
    // The next request buffers half its prompt for smart context, then its evaluation fails.
    llama_set_abort_callback(llama_ctx, [](void *) { return true; }, nullptr);
    testing::internal::CaptureStderr();
    const result failed = run(next);
    const std::string err = testing::internal::GetCapturedStderr();
    llama_set_abort_callback(llama_ctx, nullptr, nullptr);
    ASSERT_EQ(failed.status, 0);
    EXPECT_NE(err.find("Failed to predict"), std::string::npos) << err;

    const int64_t before = evaluated_tokens();
    const result again = run(next);
    ASSERT_EQ(again.status, 1);
    EXPECT_EQ(evaluated_tokens() - before, fresh_evaluated);
    EXPECT_EQ(again.text, fresh.text);
    EXPECT_EQ(context_tokens.size(), n_next + 3) << "the whole prompt is held";
}
