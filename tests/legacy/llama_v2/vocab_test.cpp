// The two tokenizers over small vocabularies: merge order by score and by position, the byte
// fallback to ids 3..258, the legacy segmentation by squared lengths, and the buffer forms.
#include "llama-v2-impl.h"
#include "test-names.h"

#include <cmath>
#include <memory>

namespace {

// A context holding only a vocabulary: the tokenizers need nothing else.
std::unique_ptr<llama_v2_context> with_vocab(const std::vector<std::pair<std::string, float>> & entries) {
    auto ctx = std::make_unique<llama_v2_context>();
    for (size_t i = 0; i < entries.size(); ++i) {
        ctx->vocab.id_to_token.push_back({ entries[i].first, entries[i].second });
        ctx->vocab.token_to_id[entries[i].first] = int32_t(i);
    }
    return ctx;
}

// ids 0..2 control tokens, then the given ones from id 3 on
std::vector<std::pair<std::string, float>> entries(std::vector<std::pair<std::string, float>> tail) {
    std::vector<std::pair<std::string, float>> all = { { "<unk>", 0 }, { "<s>", 0 }, { "</s>", 0 } };
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

struct tokenize_case {
    std::string name;
    std::vector<std::pair<std::string, float>> vocab; // from id 3 on
    std::string text;
    bool add_bos;
    std::vector<int> current, legacy;
};
TEST_ROW_NAME(tokenize_case, name)

class Tokenizers : public testing::TestWithParam<tokenize_case> {};

TEST_P(Tokenizers, GiveTheExpectedIds) {
    const tokenize_case & c = GetParam();
    auto ctx = with_vocab(entries(c.vocab));
    testing::internal::CaptureStdout();
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), c.text, c.add_bos), c.current);
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), c.text, c.add_bos), c.legacy);
    testing::internal::GetCapturedStdout();
}

INSTANTIATE_TEST_SUITE_P(
    LlamaV2Vocab, Tokenizers,
    testing::Values(
        // x y z: 3 4 5; xy 6, yz 7
        tokenize_case{ "equal_scores_merge_leftmost", { { "x", 0 }, { "y", 0 }, { "z", 0 }, { "xy", 1 }, { "yz", 1 } },
                       "xyz", false, { 6, 5 }, { 3, 7 } },
        tokenize_case{ "higher_score_merges_first", { { "x", 0 }, { "y", 0 }, { "z", 0 }, { "xy", 1 }, { "yz", 2 } },
                       "xyz", false, { 3, 7 }, { 3, 7 } },
        tokenize_case{ "no_scores_merge_from_the_left",
                       { { "a", 0 }, { "b", 0 }, { "ab", 0 }, { "bb", 0 } }, "abb", false, { 5, 4 }, { 3, 6 } },
        tokenize_case{ "bos_first", { { "a", 0 } }, "aa", true, { 1, 3, 3 }, { 1, 3, 3 } },
        tokenize_case{ "empty_text", { { "a", 0 } }, "", true, {}, { 1 } },
        tokenize_case{ "empty_text_without_bos", { { "a", 0 } }, "", false, {}, {} },
        // 0xC3 0xA9 is no token: bytes + 3; the legacy tokenizer finds nothing for it
        tokenize_case{ "byte_fallback", { { "a", 0 } }, "a\xC3\xA9", false, { 3, 0xC3 + 3, 0xA9 + 3 }, {} },
        tokenize_case{ "legacy_longest_last_token", { { "a", 0 }, { "b", 0 }, { "ab", -5 } }, "ab", false, { 5 },
                       { 5 } },
        // legacy: a first byte that starts no token stops the backward pass there (the legacy
        // result drops it, the current one gives its byte id)
        tokenize_case{ "legacy_uncovered_head", { { "b", 0 }, { "c", 0 } }, "abc", true, { 1, 'a' + 3, 3, 4 }, { 1, 3, 4 } },
        // legacy: a cover of the whole text (4 + 6) wins over a longer tail token (49) that starts
        // where no token ends
        tokenize_case{ "legacy_full_cover_beats_an_uncovered_tail",
                       { { "ab", 0 }, { "c", 0 }, { "d", 0 }, { "e", 0 }, { "f", 0 }, { "g", 0 }, { "h", 0 },
                         { "bcdefgh", 0 } },
                       "abcdefgh", false, { 3, 4, 5, 6, 7, 8, 9 }, { 3, 4, 5, 6, 7, 8, 9 } },
        // a not-a-number score ranks lowest and leaves the others in score order: ef (9) merges
        // before fg (6)
        tokenize_case{ "nan_scores_rank_lowest",
                       { { "a", 0 }, { "b", 0 }, { "c", 0 }, { "d", 0 }, { "e", 0 }, { "f", 0 }, { "g", 0 },
                         { "h", 0 }, { "ab", 3 }, { "bc", NAN }, { "cd", NAN }, { "de", 4 }, { "ef", 9 },
                         { "fg", 6 }, { "gh", 0 } },
                       "abcdefgh", false, { 11, 13, 15, 17 }, { 11, 13, 15, 17 } },
        tokenize_case{ "legacy_ignores_tokens_over_18_bytes",
                       { { "a", 0 }, { std::string(20, 'a'), 1 } }, std::string(20, 'a'), false,
                       std::vector<int>(20, 3), std::vector<int>(20, 3) }),
    test_names::param_name);

TEST(LlamaV2Vocab, BufferFormsReportTheShortfall) {
    auto ctx = with_vocab(entries({ { "a", 0 } }));
    llama_v2_token buf[2] = { -7, -7 };
    testing::internal::CaptureStderr();
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), "aaaaa", buf, 2, false), -5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "legacy_llama_v2_tokenize: too many tokens\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), "aaaaa", buf, 2, true), -6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "llama_v2_tokenize: too many tokens\n");
    EXPECT_EQ(buf[0], -7);
    EXPECT_EQ(buf[1], -7);
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), "a", buf, 2, true), 2);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 3);
    // more ids than the legacy vector form's buffer: the whole list all the same
    testing::internal::CaptureStderr();
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), std::string(9000, 'a'), false).size(), 9000u);
    testing::internal::GetCapturedStderr();
}

TEST(LlamaV2Vocab, TokenTextsAndSpecialIds) {
    auto ctx = with_vocab(entries({ { "a", 0 } }));
    EXPECT_STREQ(llama_v2_token_to_str(ctx.get(), 3), "a");
    EXPECT_EQ(llama_v2_token_to_str(ctx.get(), 4), nullptr);
    EXPECT_EQ(llama_v2_token_to_str(ctx.get(), -1), nullptr);
    EXPECT_EQ(llama_v2_token_bos(), 1);
    EXPECT_EQ(llama_v2_token_eos(), 2);
    EXPECT_EQ(llama_v2_token_nl(), 13);
}

} // namespace
