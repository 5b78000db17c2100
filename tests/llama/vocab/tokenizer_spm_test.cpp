// The SentencePiece-style tokeniser: joins by score with the left join first on a tie, pieces of
// UTF-8 characters (stray and truncated bytes too), and the byte fall-back: upper-case byte tokens,
// then one-byte texts, then the missing-key error.
#include "vocab_fixture.h"

#include "model/llama-model.h"
#include "vocab/llama-tokenizers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

class SpmTokenizer : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(model, nullptr); }
    model_ptr model = load_tiny_vocab(tiny_vocab_spm());
};

TEST_F(SpmTokenizer, JoinsByScoreLeftFirstOnATie) {
    const llama_model * m = model.get();
    EXPECT_EQ(tokenize(m, "hello world"), token_ids(m, { WORD_START + "hello", WORD_START + "world" }));
    // "ab" and "bc" have the same score: the join at the smaller index happens first
    EXPECT_EQ(tokenize(m, "abc"), token_ids(m, { WORD_START, "ab", "c" }));
    EXPECT_EQ(tokenize(m, "bca"), token_ids(m, { WORD_START, "bc", "a" }));
    EXPECT_EQ(tokenize(m, "hell"), token_ids(m, { WORD_START + "he", "ll" }));
}

TEST_F(SpmTokenizer, CharactersThatAreNoTokenBecomeByteTokens) {
    const llama_model * m = model.get();
    // one character that is no token
    EXPECT_EQ(tokenize(m, "\xC3\xA9"), token_ids(m, { WORD_START, "<0xC3>", "<0xA9>" }));
    // a stray continuation byte stands alone; a truncated sequence at the end is one shorter piece
    EXPECT_EQ(tokenize(m, "\x80" "a"), token_ids(m, { WORD_START, "<0x80>", "a" }));
    EXPECT_EQ(tokenize(m, "a\xE4\xB8"), token_ids(m, { WORD_START, "a", "<0xE4>", "<0xB8>" }));
}

TEST(SpmNanScore, RanksLowestAndLeavesTheOthersInScoreOrder) {
    // scores come from the file; one that is not a number must not hide the 9 queued below it
    const float scores[] = { 1.0f, NAN, 2.0f, 2.0f, 2.0f, 9.0f, 0.5f };
    llm_spm_queue queue;
    for (int32_t i = 0; i < 7; ++i) {
        queue.push({ i, scores[i], 2 });
    }
    std::vector<int32_t> order;
    while (!queue.empty()) {
        order.push_back(queue.pop().left);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{ 5, 2, 3, 4, 0, 6, 1 }));
}

TEST(SpmByteFallback, ByteTokenThenOneByteTextThenMissingKey) {
    // an empty first text lets the vocabulary hold texts that are not UTF-8
    tiny_vocab v = tiny_vocab_spm();
    v.texts.insert(v.texts.begin() + 3, "");
    v.scores.insert(v.scores.begin() + 3, 0.0f);
    v.types.insert(v.types.begin() + 3, 1);
    v.texts[v.id_of("<0xA9>")] = "\xA9";
    v.add("<0xc3>", 0.0f, 6); // lower-case digits are not the byte-token form
    testing::internal::CaptureStdout();
    const model_ptr model = load_tiny_vocab(v);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(model, nullptr);
    const llama_model * m = model.get();
    EXPECT_EQ(tokenize(m, "\xC3\xA9"), token_ids(m, { WORD_START, "<0xC3>", "\xA9" }));
    EXPECT_EQ(llama_byte_to_token(model->vocab, 0xA9), token_id(m, "\xA9"));
    EXPECT_EQ(llama_byte_to_token(model->vocab, 0x0A), token_id(m, "<0x0A>"));

    v.texts[v.id_of("<0xC3>")] = "<C3>";
    testing::internal::CaptureStdout();
    const model_ptr missing = load_tiny_vocab(v);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(missing, nullptr);
    EXPECT_THROW(tokenize(missing.get(), "\xC3\xA9"), std::out_of_range);
    EXPECT_THROW(llama_byte_to_token(missing->vocab, 0xC3), std::out_of_range);
}

} // namespace
