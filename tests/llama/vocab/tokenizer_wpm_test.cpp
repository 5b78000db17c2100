// The WordPiece tokeniser: pre-processing (case, first-code-point decomposition, dropped control
// characters, words cut at punctuation, ASCII symbols and CJK), longest-first covers with and
// without the word-start mark, and the unknown token for a word without a full cover.
#include "longest-match.h"
#include "vocab_fixture.h"

#include "model/llama-model.h"
#include "vocab/llama-tokenizers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// The plain longest-first cover of each word: every end from the word's end down, looked up by
// text. The tokeniser must give the same ids.
std::vector<llama_token> longest_first_cover(const llama_model * model, const std::string & text) {
    const llama_vocab & vocab = model->vocab;
    std::vector<llama_token> out;
    const auto find = [&](const std::string & piece) {
        const auto it = vocab.token_to_id.find(piece);
        return it == vocab.token_to_id.end() ? -1 : it->second;
    };
    for (const std::string & w : llm_tokenizer_wpm::llm_wpm_preprocess(text)) {
        bool covered = false;
        const std::vector<int32_t> pieces = longest_match_pieces(W + w, find, &covered);
        if (covered) {
            out.insert(out.end(), pieces.begin(), pieces.end());
        } else {
            out.push_back(vocab.special_unk_id);
        }
    }
    return out;
}

// The tiny vocabulary with pieces over "a", "b" and "c" of many lengths, some marked as word
// starts, and two long ones.
tiny_vocab vocab_of_many_lengths() {
    tiny_vocab v = tiny_vocab_wpm();
    std::mt19937 rng(7);
    for (int k = 0; k < 400; ++k) {
        std::string piece;
        const int len = 1 + (int) (rng() % 12);
        for (int c = 0; c < len; ++c) {
            piece += (char) ('a' + rng() % 3);
        }
        if (rng() % 3 == 0) {
            piece = W + piece;
        }
        if (v.id_of(piece) < 0) {
            v.add(piece);
        }
    }
    v.add(std::string(60, 'c'));
    v.add(W + std::string(200, 'a') + "b");
    return v;
}

TEST(WpmTokenizerCover, SameAsThePlainLongestFirstSearch) {
    const model_ptr model = load_tiny_vocab(vocab_of_many_lengths());
    ASSERT_NE(model, nullptr);
    struct named_text {
        const char * name;
        std::string  text;
    };
    const std::vector<named_text> texts = {
        { "words_of_the_tiny_vocabulary", "Hello, World! unres hellx hello" },
        { "one_long_piece_whole", std::string(60, 'c') },
        { "long_piece_and_more", std::string(150, 'c') + "ab" },
        { "marked_long_piece", std::string(200, 'a') + "b " + std::string(200, 'a') + "c" },
        { "nearly_the_marked_long_piece", std::string(199, 'a') + "b" },
        { "no_cover", "abcq bca" },
        { "cut_utf8_sequence", "a\xE2\x82\xAC" "b \xE4\xB8\x80" "c" },
        { "empty", "" },
    };
    for (const named_text & t : texts) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(tokenize(model.get(), t.text), longest_first_cover(model.get(), t.text));
    }
    std::mt19937 rng(11);
    for (int k = 0; k < 300; ++k) {
        std::string text;
        const int n_words = 1 + (int) (rng() % 4);
        for (int w = 0; w < n_words; ++w) {
            const int len = 1 + (int) (rng() % (k % 10 == 0 ? 400 : 40));
            for (int c = 0; c < len; ++c) {
                text += (char) ('a' + rng() % 3);
            }
            text += ' ';
        }
        SCOPED_TRACE("generated text " + std::to_string(k) + ": " + text.substr(0, 80));
        ASSERT_EQ(tokenize(model.get(), text), longest_first_cover(model.get(), text));
    }
}

TEST(WpmTokenizerCover, LongWordAgainstAVeryLongToken) {
    // each start used to try every end up to the longest token's length, hashing each candidate
    // anew: about 10^13 bytes for the first word
    tiny_vocab v = tiny_vocab_wpm();
    for (const std::string & piece : { W + "z", std::string("z"), W + "y", std::string(20000, 'y') }) {
        v.add(piece);
    }
    const model_ptr model = load_tiny_vocab(v);
    ASSERT_NE(model, nullptr);
    const std::vector<llama_token> tokens = tokenize(model.get(), std::string(200000, 'z') + " " + std::string(40001, 'y'));
    ASSERT_EQ(tokens.size(), 200003u);
    EXPECT_EQ(tokens[0], token_id(model.get(), W + "z"));
    EXPECT_EQ(tokens[199999], token_id(model.get(), "z"));
    EXPECT_EQ(tokens[200000], token_id(model.get(), W + "y"));
    EXPECT_EQ(tokens[200001], token_id(model.get(), std::string(20000, 'y')));
    EXPECT_EQ(tokens[200002], tokens[200001]);
}

} // namespace
