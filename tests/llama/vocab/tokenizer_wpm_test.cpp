// The WordPiece tokeniser: pre-processing (case, first-code-point decomposition, dropped control
// characters, words cut at punctuation, ASCII symbols and CJK), longest-first covers with and
// without the word-start mark, and the unknown token for a word without a full cover.
#include "vocab_fixture.h"

#include "model/llama-model.h"
#include "vocab/llama-tokenizers.h"

#include <gtest/gtest.h>

namespace {

class WpmTokenizer : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(model, nullptr); }

    std::vector<llama_token> pieces(const std::vector<std::string> & texts) const { return token_ids(model.get(), texts); }

    model_ptr model = load_tiny_vocab(tiny_vocab_wpm());
};

const std::string W = "\xE2\x96\x81"; // U+2581

TEST_F(WpmTokenizer, WordsAndPieces) {
    const llama_model * m = model.get();
    std::vector<llama_token> want = pieces({ W + "hello", W + ",", W + "world", W + "!" });
    want.insert(want.begin(), 101);
    want.push_back(102);
    EXPECT_EQ(tokenize(m, "Hello, World!", true), want);
    // an ASCII symbol is a word of its own, a symbol above 0x7E stays inside its word
    EXPECT_EQ(tokenize(m, "a+b"), pieces({ W + "a", W + "+", W + "b" }));
    EXPECT_EQ(tokenize(m, "5\xE2\x82\xAC"), pieces({ W + "5", "\xE2\x82\xAC" }));
    // each CJK ideograph is a word
    EXPECT_EQ(tokenize(m, "\xE4\xB8\x80\xE4\xBA\x8C"), pieces({ W + "\xE4\xB8\x80", W + "\xE4\xBA\x8C" }));
    // continuation pieces carry no mark; the longest piece is taken first
    EXPECT_EQ(tokenize(m, "unres hellx hello"), pieces({ W + "un", "re", "s", W + "hell", "x", W + "hello" }));
}

TEST_F(WpmTokenizer, SpecialTextsAreTheirTokensOnlyWhenParsed) {
    const llama_model * m = model.get();
    const llama_token mask = token_id(m, "[MASK]");
    EXPECT_EQ(tokenize(m, "hello[MASK] world", false, true), (std::vector<llama_token>{ pieces({ W + "hello" })[0], mask,
                                                                                       pieces({ W + "world" })[0] }));
    // unparsed, the brackets are punctuation words, and none of the three words has a cover
    const llama_token unk = token_id(m, "[UNK]");
    EXPECT_EQ(tokenize(m, "[MASK]", false, false), (std::vector<llama_token>{ unk, unk, unk }));
}

TEST_F(WpmTokenizer, AccentsLoseTheirMarkAndCapitalsTheirCase) {
    // the Unicode layer keeps the first code point of a decomposition: "É" becomes "e"
    EXPECT_EQ(tokenize(model.get(), "\xC3\x89LAN \xC3\x89lan"), pieces({ W + "elan", W + "elan" }));
}

TEST_F(WpmTokenizer, HangulSyllablesKeepAllTheirJamo) {
    // U+AC00 and U+AC01 share their leading consonant and vowel; U+AC01 adds a trailing consonant
    EXPECT_EQ(llm_tokenizer_wpm::llm_wpm_preprocess("\xEA\xB0\x80 \xEA\xB0\x81"),
              (std::vector<std::string>{ "\xE1\x84\x80\xE1\x85\xA1", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8" }));
}

TEST_F(WpmTokenizer, WhitespaceAndControlCharactersGiveNothing) {
    EXPECT_TRUE(tokenize(model.get(), " \t\n\x01\xC2\x85\xEF\xBF\xBD ").empty());
    EXPECT_EQ(tokenize(model.get(), "", true), (std::vector<llama_token>{ 101, 102 }));
    EXPECT_EQ(llm_tokenizer_wpm::llm_wpm_preprocess("a\x01" "b  c"), (std::vector<std::string>{ "ab", "c" }));
}

TEST_F(WpmTokenizer, WordWithoutFullCoverIsOneUnknown) {
    // "hell" covers the start of "hellq", but "q" has no piece
    EXPECT_EQ(tokenize(model.get(), "hellq a"), (std::vector<llama_token>{ 100, token_id(model.get(), W + "a") }));
    EXPECT_EQ(tokenize(model.get(), "zzz"), (std::vector<llama_token>{ 100 }));
}

TEST_F(WpmTokenizer, LongWordsAreCoveredPieceByPiece) {
    std::string word = "un";
    for (int i = 0; i < 5000; ++i) {
        word += "re";
    }
    const std::vector<llama_token> tokens = tokenize(model.get(), word);
    ASSERT_EQ(tokens.size(), 5001u);
    EXPECT_EQ(tokens.front(), token_id(model.get(), W + "un"));
    EXPECT_EQ(tokens.back(), token_id(model.get(), "re"));
}

} // namespace
