// The byte-level byte-pair tokeniser: merges by rank within each word only, equal ranks left
// first, whole-word tokens for the llama3 kind only, a piece that is no token as its bytes, and the
// error for a byte without a token.
#include "vocab_fixture.h"

#include "model/llama-model.h"
#include "unicode/unicode-split.h"
#include "vocab/llama-tokenizers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

const std::string G = "\xC4\xA0"; // U+0120, a space in byte-level form

TEST(BpeTokenizer, MergesByRankWithinEachWord) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_bpe("gpt-2"));
    ASSERT_NE(model, nullptr);
    const llama_model * m = model.get();
    EXPECT_EQ(tokenize(m, " hello"), token_ids(m, { G + "hello" }));
    EXPECT_EQ(tokenize(m, "hello world"), token_ids(m, { "he", "llo", G + "world" }));
    // no join across the words "hel" and " lo"
    EXPECT_EQ(tokenize(m, "hel lo"), token_ids(m, { "he", "l", G, "l", "o" }));
    // three equal-rank pairs: the left one joins first, its stale neighbour is skipped
    EXPECT_EQ(tokenize(m, "llll"), token_ids(m, { "ll", "ll" }));
    EXPECT_EQ(tokenize(m, "lllll"), token_ids(m, { "ll", "ll", "l" }));
}

TEST(BpeTokenizer, WholeWordTokensForLlama3Only) {
    const model_ptr llama3 = load_tiny_vocab(tiny_vocab_bpe("llama3"));
    const model_ptr dbrx = load_tiny_vocab(tiny_vocab_bpe("dbrx"));
    ASSERT_TRUE(llama3 && dbrx);
    EXPECT_EQ(tokenize(llama3.get(), " zebra"), token_ids(llama3.get(), { G + "zebra" }));
    EXPECT_EQ(tokenize(dbrx.get(), " zebra"), token_ids(dbrx.get(), { G, "z", "e", "b", "r", "a" }));
}

TEST(BpeTokenizer, KindsListTheirExpressions) {
    EXPECT_EQ(llm_tokenizer_bpe::regex_exprs(LLAMA_VOCAB_PRE_TYPE_GPT_2), std::vector<std::string>{ UNICODE_REGEX_GPT2 });
    EXPECT_EQ(llm_tokenizer_bpe::regex_exprs(LLAMA_VOCAB_PRE_TYPE_LLAMA3),
              std::vector<std::string>{ UNICODE_REGEX_LLAMA3_CLASSES });
    EXPECT_EQ(llm_tokenizer_bpe::regex_exprs(LLAMA_VOCAB_PRE_TYPE_DEFAULT).size(), 4u);
    EXPECT_EQ(llm_tokenizer_bpe::regex_exprs(LLAMA_VOCAB_PRE_TYPE_DEEPSEEK_LLM).size(), 6u);
    EXPECT_EQ(llm_tokenizer_bpe::regex_exprs(LLAMA_VOCAB_PRE_TYPE_DEEPSEEK_CODER).front(), "[\r\n]");
    const std::string qwen2 = llm_tokenizer_bpe::regex_exprs(LLAMA_VOCAB_PRE_TYPE_QWEN2).front();
    EXPECT_EQ(qwen2, llm_tokenizer_bpe::regex_exprs(LLAMA_VOCAB_PRE_TYPE_STABLELM2).front());
    EXPECT_EQ(qwen2.find("\\p{N}{1,3}"), std::string::npos);
    // the 217 characters of letter ranges, in code points
    const std::string latin = llm_tokenizer_bpe::regex_exprs(LLAMA_VOCAB_PRE_TYPE_DEEPSEEK_LLM)[1];
    EXPECT_EQ(unicode_cpts_from_utf8(latin).size(), 217u + 6u);
    EXPECT_TRUE(llm_tokenizer_bpe::uses_whole_words(LLAMA_VOCAB_PRE_TYPE_LLAMA3));
    EXPECT_FALSE(llm_tokenizer_bpe::uses_whole_words(LLAMA_VOCAB_PRE_TYPE_SMAUG_BPE));
}

TEST(BpeTokenizer, DeepseekKindsSplitCjkAndLineBreaks) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_bpe("deepseek-llm"));
    ASSERT_NE(model, nullptr);
    const std::string text = "ab\n\xE4\xB8\x80\xE4\xBA\x8C cd";
    const std::vector<llama_token> tokens = tokenize(model.get(), text);
    EXPECT_EQ(detokenize(model.get(), tokens), text);
    // the line feed is a word of its own
    EXPECT_EQ(tokens[2], token_id(model.get(), "\xC4\x8A"));
}

TEST(BpeTokenizer, AMergedPieceThatIsNoTokenGivesItsBytes) {
    tiny_vocab v = tiny_vocab_bpe();
    v.texts[v.id_of("he")] = "h~e"; // the merge "h e" still ranks, but its text is no token
    const model_ptr model = load_tiny_vocab(v);
    ASSERT_NE(model, nullptr);
    const llama_model * m = model.get();
    EXPECT_EQ(tokenize(m, "hello"), token_ids(m, { "h", "e", "llo" }));
}

TEST(BpeTokenizer, ByteWithoutTokenIsAnError) {
    tiny_vocab v = tiny_vocab_bpe();
    v.texts[v.id_of("\xC2\xA9")] = "(c)"; // the byte-level text of 0xA9
    const model_ptr model = load_tiny_vocab(v);
    ASSERT_NE(model, nullptr);
    const std::string text = "\xC3\xA9";
    try {
        tokenize(model.get(), text);
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "ERROR: byte not found in vocab");
    }
}

} // namespace
