// The v3 tokenizer over a tiny vocabulary built here: merges by score with the leftmost pair winning
// ties, the per-byte fallback, UTF-8 pieces, the C and vector forms, and ids back to text.
#include "llama-v3-vocab.h"
#include "test-names.h"
#include "v3-test-vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ids = std::vector<llama_v3_token>;

// Ids 0..2 are the unknown and control tokens (empty texts), 3..258 one token per byte, the rest
// merged pieces. Scores favour longer pieces, with the ties the table below probes.
test_vocab_entries test_entries() {
    // These three entries push byte b to id 3 + b, the offset byte_id() relies on.
    test_vocab_entries e = {{"", 0.0f}, {"", 0.0f}, {"", 0.0f}};
    for (int b = 0; b < 256; b++) {
        // The placeholder still takes id 258, so the merged pieces start at 259. Dropping it would
        // shift each id in the tables below.
        if (b == 0xFF) {
            e.push_back({"<unused>", 0.0f}); // no one-byte entry for 0xFF
        } else {
            // Built by count, so byte 0 becomes a one-character text and not an empty one.
            e.push_back({std::string(1, static_cast<char>(b)), -10.0f});
        }
    }
    // A longer piece is reached only through listed pairs: "du" is here so that "dup" can form.
    // For " hello", " h" (-1) merges first and grows to " he"; then "ll" (-1.5) beats "lo" (-2.5)
    // and grows to "llo", giving 266, 267.
    const test_vocab_entries merged = {
        {"xy", -1.0f},       {"yz", -1.0f},  // 259, 260: equal scores
        {"ab", -2.0f},       {"bc", -1.0f},  // 261, 262: bc preferred
        {"abc", -0.5f},                      // 263: reached as a + bc
        {" h", -1.0f},       {"he", -3.0f},  // 264, 265
        {" he", -0.5f},      {"llo", -0.5f}, // 266, 267
        {"ll", -1.5f},       {"lo", -2.5f},  // 268, 269
        {"\xC3\xA9", -1.0f},                 // 270: é as one token
        {"dup", -1.0f},      {"du", -1.0f},  // 271, 272
        {"dup", -1.0f},                      // 273: the same text again; the later id wins
    };
    e.insert(e.end(), merged.begin(), merged.end());
    return e;
}

// Takes an unsigned char so that bytes from 0x80 up don't turn negative: 'z' (122) gives 125. For
// 0xFF it gives 258, the placeholder's id, not the unknown id 0.
llama_v3_token byte_id(unsigned char b) {
    return 3 + b;
}

struct tokenize_case {
    const char * name;
    std::string text;
    ids want;
};
TEST_ROW_NAME(tokenize_case, name)

const tokenize_case k_tokenize_cases[] = {
    {"leftmost_pair_wins_a_tie", "xyz", {259, byte_id('z')}},
    {"higher_score_wins", "abc", {263}}, // bc first, then a+bc forms abc
    {"pieces_without_pairs", "zq", {byte_id('z'), byte_id('q')}},
    {"leading_space_kept_as_given", " hello", {266, 267}},
    {"no_space_added", "hello", {265, 267}},
    {"two_byte_character_in_vocab", "\xC3\xA9t\xC3\xA9", {270, byte_id('t'), 270}},
    {"unlisted_character_falls_back_to_bytes", "\xE2\x82\xAC", {byte_id(0xE2), byte_id(0x82), byte_id(0xAC)}},
    {"truncated_sequence_at_the_end", "a\xE2\x82", {byte_id('a'), byte_id(0xE2), byte_id(0x82)}},
    {"stray_continuation_byte", "\x82z", {byte_id(0x82), byte_id('z')}},
    {"duplicate_text_gives_the_later_id", "dup", {273}},
    {"byte_without_an_entry_is_unknown", "a\xFF", {byte_id('a'), 0}},
};

class Tokenize : public testing::TestWithParam<tokenize_case> {};

// Compares whole id lists, so an extra or missing token fails as well as a wrong one. This form
// adds no beginning-of-sequence id.
TEST_P(Tokenize, MergesAsTheVocabularyAllows) {
    const llama_v3_vocab vocab = make_test_vocab(test_entries());
    llama_v3_tokenizer tokenizer(vocab);
    ids out;
    tokenizer.tokenize(GetParam().text, out);
    EXPECT_EQ(out, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Texts, Tokenize, testing::ValuesIn(k_tokenize_cases), test_names::param_name);

// No text here holds 0xFF: it would become id 0, whose text is empty, and be lost on the way back.
// "dup" survives although its id is 273 and not 271, since both carry the same text.
TEST(Tokenize, RoundTripsThroughTheTokenTexts) {
    test_vocab_context t(test_entries(), 1);
    for (const std::string text : {"xyz abc", " hello\xC3\xA9\xE2\x82\xAC", "a\x82\x82\xC3", "dupdu lll"}) {
        std::string back;
        for (llama_v3_token id : llama_v3_tokenize(t.ctx.get(), text, false)) {
            back += llama_v3_token_to_str(t.ctx.get(), id);
        }
        EXPECT_EQ(back, text);
    }
}

TEST(Tokenize, BeginningOfSequenceOnlyWithText) {
    test_vocab_context t(test_entries(), 1);
    EXPECT_EQ(llama_v3_tokenize(t.ctx.get(), "", true), ids{});
    EXPECT_EQ(llama_v3_tokenize(t.ctx.get(), "", false), ids{});
    EXPECT_EQ(llama_v3_tokenize(t.ctx.get(), "xyz", true), (ids{1, 259, byte_id('z')}));

    // -7 is no valid id, so finding it afterwards shows that the call left the buffer alone.
    llama_v3_token buf[4] = {-7, -7, -7, -7};
    EXPECT_EQ(llama_v3_tokenize(t.ctx.get(), "", buf, 4, true), 0);
    EXPECT_EQ(buf[0], -7);
}

TEST(Tokenize, ShortBufferGetsTheNegativeCountAndNothingWritten) {
    test_vocab_context t(test_entries(), 1);
    llama_v3_token buf[2] = {-7, -7};
    testing::internal::CaptureStderr();
    // No pair in "zqz" is listed, so it takes three byte tokens plus the beginning id: four
    // needed, two given, hence -4.
    EXPECT_EQ(llama_v3_tokenize_with_model(t.model.get(), "zqz", buf, 2, true), -4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "llama_v3_tokenize_with_model: too many tokens\n");
    EXPECT_EQ(buf[0], -7);
    EXPECT_EQ(buf[1], -7);
    // Exactly the needed size, the smallest buffer that must be accepted.
    llama_v3_token fit[4];
    EXPECT_EQ(llama_v3_tokenize(t.ctx.get(), "zqz", fit, 4, true), 4);
    EXPECT_EQ(ids(fit, fit + 4), (ids{1, byte_id('z'), byte_id('q'), byte_id('z')}));
}

TEST(Vocab, TokenTextsAndTheVocabularyCopy) {
    test_vocab_context t(test_entries(), 1);
    // 3 + 256 + 15 = 274 entries, so the last valid id is 273 and n_vocab itself is the first one
    // out of range.
    const int n_vocab = static_cast<int>(t.model->vocab.id_to_token.size());
    EXPECT_EQ(llama_v3_token_to_str(t.ctx.get(), -1), nullptr);
    EXPECT_EQ(llama_v3_token_to_str(t.ctx.get(), n_vocab), nullptr);
    EXPECT_STREQ(llama_v3_token_to_str(t.ctx.get(), 2), "") << "control tokens have empty texts";
    EXPECT_STREQ(llama_v3_token_to_str_with_model(t.model.get(), 266), " he");

    // Five spare slots with known contents show whether the copy stops at the vocabulary's end.
    std::vector<const char *> strings(n_vocab + 5, nullptr);
    std::vector<float> scores(n_vocab + 5, 99.0f);
    EXPECT_EQ(llama_v3_get_vocab(t.ctx.get(), strings.data(), scores.data(), 0), 0);
    EXPECT_EQ(strings[0], nullptr);
    // The result is the smaller of the capacity and the vocabulary size: 274 here, 3 in the last
    // call below.
    EXPECT_EQ(llama_v3_get_vocab(t.ctx.get(), strings.data(), scores.data(), n_vocab + 5), n_vocab);
    EXPECT_STREQ(strings[263], "abc");
    EXPECT_EQ(scores[263], -0.5f);
    EXPECT_EQ(strings[n_vocab], nullptr);
    EXPECT_EQ(llama_v3_get_vocab_from_model(t.model.get(), strings.data(), scores.data(), 3), 3);

    EXPECT_EQ(llama_v3_token_bos(), 1);
    EXPECT_EQ(llama_v3_token_eos(), 2);
    // Newline is byte 10, so its id 13 follows the same 3 + b layout as the test entries.
    EXPECT_EQ(llama_v3_token_nl(), 13);
}

} // namespace
