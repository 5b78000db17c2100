// The older byte-pair tokeniser: its hand-written split against the regular expression it stands
// for (classic locale, on random byte strings), merges on raw text, and the byte fall-back to
// one-byte texts, then "<0x%02X>" texts, then a line on standard error.
#include "vocab_fixture.h"

#include "model/llama-model.h"
#include "vocab/llama-tokenizers.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace {

// Compares the hand-written split word by word with the matches this slower helper collects, then
// runs the whole tokeniser on a tiny vocabulary. The split tests call a static function and need
// no model. The token tests share a fixture that loads a new model before each test and looks
// expected ids up by text, so they don't depend on token positions.
std::vector<std::string> regex_words(const std::string & text) {
    // Alternatives are tried in order. "\\s+(?!\\S)" gives back the last blank before a word, so
    // in "it's  x" the first space stands alone and the second goes into " x". Plain "\\s+" is
    // left for a single blank that the word can't take, as in "\ta".
    static const std::regex re("'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|"
                               "\\s+(?!\\S)|\\s+");
    std::vector<std::string> words;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        words.push_back(it->str());
    }
    return words;
}

TEST(BpeOldSplit, Examples) {
    using S = std::vector<std::string>;
    EXPECT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old("Hello world"), (S{ "Hello", " world" }));
    EXPECT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old("caf\xC3\xA9"), (S{ "caf", "\xC3\xA9" }));
    EXPECT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old("it's  x\t\n"), (S{ "it", "'s", " ", " x", "\t\n" }));
    EXPECT_TRUE(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old("").empty());
}

TEST(BpeOldSplit, SameWordsAsTheExpression) {
    // A list without a terminator, so sizeof is exactly the number of entries. Space and
    // apostrophe stand twice to be drawn twice as often.
    const char alphabet[] = { 'a', 'Z', 's', 't', 'r', 'e', 'v', 'l', 'd', 'm', '0', '7', ' ', ' ', '\t', '\n', '\r',
                              '\v', '\'', '\'', '!', ',', '\0', '\x7f', '\xC3', '\xA9', '\x80', '\xFF' };
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 24, ' ');
        for (char & c : text) {
            c = alphabet[rng() % sizeof(alphabet)];
        }
        ASSERT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(text), regex_words(text)) << testing::PrintToString(text);
    }
}

TEST(BpeOldSplit, LongRunsNeedNoDeepStack) {
    const std::string text(1 << 20, 'a');
    EXPECT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(text).size(), 1u);
}

class BpeOldTokenizer : public testing::Test {
protected:
    void SetUp() override {
        // Capture ends before the assertions, since a failing ASSERT returns at once and would
        // leave standard output captured.
        testing::internal::CaptureStdout();
        model = load_tiny_vocab(tiny_vocab_bpe_old());
        testing::internal::GetCapturedStdout();
        ASSERT_NE(model, nullptr);
        ASSERT_TRUE(model->vocab.use_older_tokenizer);
    }
    model_ptr model{ nullptr, llama_free_model };
};

TEST_F(BpeOldTokenizer, MergesRawText) {
    const llama_model * m = model.get();
    EXPECT_EQ(tokenize(m, "hello world"), (std::vector<llama_token>{ token_id(m, "hello"), token_id(m, " world") }));
    EXPECT_TRUE(tokenize(m, "").empty());
}

TEST_F(BpeOldTokenizer, ByteFallBackAndDroppedBytes) {
    const llama_model * m = model.get();
    EXPECT_EQ(tokenize(m, "\xC3\xA9"), (std::vector<llama_token>{ token_id(m, "<0xC3>"), token_id(m, "<0xA9>") }));

    testing::internal::CaptureStderr();
    // The literal is in two parts because "\xFFb" would be read as one hex escape.
    const std::vector<llama_token> tokens = tokenize(m, "a\xFF" "b\xFF");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tokens, (std::vector<llama_token>{ token_id(m, "a"), token_id(m, "b") }));
    EXPECT_EQ(err, "ERROR: byte not found in vocab: '\xFF'\nERROR: byte not found in vocab: '\xFF'\n");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(tokenize(m, "").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
