// The token helpers over the SentencePiece test vocabulary: tokenising and token text through
// their retry, joining texts back, the BOS rule, batch filling, the KV-cache printouts and the
// embedding vector operations.
#include "token/token-helpers.h"

#include "runtime/llama-context.h"
#include "../common_fixture.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Runs the token helpers over a small vocabulary model and their batch, cache and embedding
// companions over data built by hand. The model is loaded once for the suite and shared through a
// static pointer; a test has its own context record, which SetUp points at that model, so no real
// context is created. The later tests need no model. The closing parameterised test compares
// single-precision results with the same formulas worked out in long double.
class TokenHelpers : public testing::Test {
protected:
    static void SetUpTestSuite() { model_ = new model_ptr(load_vocab_model()); }
    // Deleting the holder releases the model when the suite ends, instead of leaving it to the
    // destruction of statics at program exit.
    static void TearDownTestSuite() { delete model_; }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a model that failed to
        // load is not used.
        ASSERT_NE(model_->get(), nullptr);
        ctx_.model = model_->get();
    }
    const llama_model * model() const { return model_->get(); }
    llama_token id_of(const std::string & text) const { return tiny_vocab_spm().id_of(text); }

    static model_ptr * model_;
    llama_context      ctx_; // a record whose model is all the helpers read
};

model_ptr * TokenHelpers::model_ = nullptr;

// UTF-8 bytes of U+2581, the mark SentencePiece vocabularies put where a word begins in place of a
// blank.
const std::string WORD_START = "\xE2\x96\x81";

} // namespace

TEST_F(TokenHelpers, TokenisingAddsSpecialsAndParsesSpecialTextsOnRequest) {
    const std::vector<llama_token> plain = llama_tokenize(model(), "hello world", false);
    // The text has no leading blank, yet the first word also carries the word start mark, because
    // the tokeniser puts one before the text.
    EXPECT_EQ(plain, (std::vector<llama_token>{ id_of(WORD_START + "hello"), id_of(WORD_START + "world") }));
    const std::vector<llama_token> with_bos = llama_tokenize(&ctx_, "hello world", true);
    // Two words plus the beginning token, which comes first.
    ASSERT_EQ(with_bos.size(), 3u);
    EXPECT_EQ(with_bos[0], llama_token_bos(model()));

    // The last argument allows the text of a special token to be read as that token, giving a
    // single id.
    const std::vector<llama_token> special = llama_tokenize(model(), "<|end|>", false, true);
    EXPECT_EQ(special, (std::vector<llama_token>{ id_of("<|end|>") }));
    // Byte fall-back turns one character into several ids: more ids than the first buffer held.
    const std::string text = "\xE4\xB8\x80"; // one character, three byte tokens after the word start
    EXPECT_EQ(llama_tokenize(model(), text, false).size(), 4u);
}

TEST_F(TokenHelpers, LongTokenTextsComeThroughTheRetry) {
    EXPECT_EQ(llama_token_to_piece(&ctx_, id_of("<|endoftext|>"), true), "<|endoftext|>");
    // With special tokens switched off, a control token gives an empty text, not an error.
    EXPECT_EQ(llama_token_to_piece(&ctx_, id_of("<|endoftext|>"), false), "");
    EXPECT_EQ(llama_token_to_piece(&ctx_, id_of(WORD_START + "hello"), false), " hello");
}

TEST_F(TokenHelpers, JoiningDropsOneLeadingBlankOfTheFirstText) {
    const llama_token bos = llama_token_bos(model()), hello = id_of(WORD_START + "hello"), world = id_of(WORD_START + "world");
    // The blank dropped is the one of the first word even when the beginning token stands before
    // it: "<s>" is followed directly by "hello", while "world" keeps its blank.
    EXPECT_EQ(llama_detokenize_spm(&ctx_, { bos, hello, world }), "<s>hello world");
    EXPECT_EQ(llama_detokenize_spm(&ctx_, { hello, world }), "hello world");
    // The BPE variant joins the texts untouched, so the blank from the word start mark stays in
    // front.
    EXPECT_EQ(llama_detokenize_bpe(&ctx_, { hello, world }), " hello world");
    EXPECT_TRUE(llama_should_add_bos_token(model())) << "a SentencePiece vocabulary that does not say";
}

TEST(TokenBatch, AddWritesOneEntryAndClearEmpties) {
    // Room for four entries with up to two sequence ids each; the 0 asks for token ids instead of
    // embeddings. The arrays are allocated here and must be given back with llama_batch_free.
    llama_batch batch = llama_batch_init(4, 0, 2);
    llama_batch_add(batch, 7, 3, { 0, 1 }, true);
    llama_batch_add(batch, 8, 4, { 1 }, false);
    ASSERT_EQ(batch.n_tokens, 2);
    EXPECT_EQ(batch.token[1], 8);
    EXPECT_EQ(batch.pos[1], 4);
    EXPECT_EQ(batch.n_seq_id[0], 2);
    EXPECT_EQ(batch.seq_id[0][1], 1);
    EXPECT_EQ(batch.logits[0], 1);
    EXPECT_EQ(batch.logits[1], 0);
    llama_batch_clear(batch);
    EXPECT_EQ(batch.n_tokens, 0);
    EXPECT_EQ(batch.token[1], 8) << "only the count is reset";
    llama_batch_free(batch);
}

TEST(KvCacheDump, CountsAndSequencesPastTheirAlphabetsPrintAsPlus) {
    // More than the 62 characters, digits and letters, that stand for sequence ids, so the last
    // eight have none of their own.
    const int n_seq = 70;
    // One flat array with 70 slots per cell: cell c starts at c * 70, and -1 marks a free slot.
    std::vector<llama_seq_id> seqs(2 * n_seq, -1);
    for (int s = 0; s < n_seq; ++s) {
        seqs[s] = s;     // cell 0 holds 70 sequences
    }
    // Index 70 is the first slot of cell 1.
    seqs[n_seq] = 3;     // cell 1 holds one
    std::vector<llama_kv_cache_view_cell> cells(2);
    llama_kv_cache_view view = { 2, n_seq, n_seq + 1, 2, 0, -1, cells.data(), seqs.data() };

    testing::internal::CaptureStdout();
    llama_kv_cache_dump_view(view, 80);
    const std::string counts = testing::internal::GetCapturedStdout();
    // One character per cell: 70 sequences are too many for a digit and print as '+', the single
    // one of cell 1 prints as 1.
    EXPECT_NE(counts.find("\n    0: +1\n=== Done dumping\n"), std::string::npos) << counts;

    testing::internal::CaptureStdout();
    llama_kv_cache_dump_view_seqs(view, 40);
    const std::string text = testing::internal::GetCapturedStdout();
    const size_t row = text.find("\n    0: ");
    ASSERT_NE(row, std::string::npos);
    // The row's opening, line break included, is 8 characters long, so the text of cell 0 starts
    // at row + 8 and takes 70 characters.
    const std::string cell0 = text.substr(row + 8, n_seq);
    EXPECT_EQ(cell0.substr(0, 10), "0123456789");
    EXPECT_EQ(cell0.substr(62), std::string(8, '+')) << "ids beyond the first 62";
    // The extra 1 steps over the character between the cells, landing on the first slot of cell 1.
    EXPECT_EQ(text.substr(row + 8 + n_seq + 1, 1), "3") << "a known id keeps its character";
}

TEST(Embeddings, NormalisedZeroIsZeroAndEqualVectorsHaveCosineOne) {
    const float zero[3] = { 0, 0, 0 };
    // Filled with ones so that the zeros checked below must have been written by the call.
    float out[3] = { 1, 1, 1 };
    llama_embd_normalize(zero, out, 3);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.0f);

    float v[3] = { 3, 0, 4 };
    // Input and output are the same array, which the helper must allow. The length of (3, 0, 4) is
    // 5, giving 0.6 and 0.8.
    llama_embd_normalize(v, v, 3);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[2], 0.8f);
    const float a[4] = { 1, -2, 3, 0.5f };
    EXPECT_NEAR(llama_embd_similarity_cos(a, a, 4), 1.0f, 1e-6f);
    // A zero vector has no direction, so the result is not a number, and callers comparing scores
    // must reckon with it. Only three entries are read, as many as the zero vector has.
    EXPECT_TRUE(std::isnan(llama_embd_similarity_cos(a, zero, 3)));
}

namespace {

struct embedding_case {
    const char *       name;
    std::vector<float> a, b;
};
TEST_ROW_NAME(embedding_case, name)

// The definitions, in long double: a / |a| and a.b / (|a| |b|).
long double reference_dot(const std::vector<float> & a, const std::vector<float> & b) {
    long double sum = 0.0L;
    for (size_t i = 0; i < a.size(); ++i) {
        // Both factors are widened before multiplying; in single precision 3e20 * 3e20 would
        // already be infinite.
        sum += (long double) a[i] * (long double) b[i];
    }
    return sum;
}

class EmbeddingScale : public testing::TestWithParam<embedding_case> {};

} // namespace

// Rows of one shape at scales whose squares lie inside, above and below the single-precision range
// (entries from 1e-20 on have squares below its normal range). Tolerance 1e-6 on results of size 1.
TEST_P(EmbeddingScale, NormalisationAndCosineFollowTheirDefinitions) {
    const embedding_case & c = GetParam();
    const int n = (int) c.a.size();
    std::vector<float> out(c.a.size());
    llama_embd_normalize(c.a.data(), out.data(), n);
    const long double norm = std::sqrt(reference_dot(c.a, c.a));
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(out[i], (double) (c.a[i] / norm), 1e-6) << "entry " << i;
    }
    // For the "unit" row the product is 12 - 12 + 12 = 12 and the lengths are 13 and sqrt(26), so
    // the cosine is about 0.181. Scaling both vectors leaves it unchanged, so "huge" expects the
    // same.
    const long double cos = reference_dot(c.a, c.b) / (norm * std::sqrt(reference_dot(c.b, c.b)));
    EXPECT_NEAR(llama_embd_similarity_cos(c.a.data(), c.b.data(), n), (double) cos, 1e-6);
}

// In "near_float_max" even the length, about 4.4e38, exceeds the float range, so widening only the
// squares is not enough. In "squares_vanish" 3e-25 squared is 9e-50, which a float rounds to zero,
// and a non-zero vector would look like a zero one. The last row mixes scales: 3e20 / 5e20 = 0.6.
INSTANTIATE_TEST_SUITE_P(
    Scales, EmbeddingScale,
    testing::Values(embedding_case{ "unit", { 3, -4, 12 }, { 4, 3, 1 } },
                    embedding_case{ "huge", { 3e20f, -4e20f, 12e20f }, { 4e20f, 3e20f, 1e20f } },
                    embedding_case{ "near_float_max", { 3e38f, -3e38f, 1e38f }, { 1e38f, 3e38f, 2e38f } },
                    embedding_case{ "squares_subnormal", { 3e-21f, -4e-21f, 12e-21f }, { 4e-21f, 3e-21f, 1e-21f } },
                    embedding_case{ "squares_vanish", { 3e-25f, -4e-25f, 12e-25f }, { 4e-25f, 3e-25f, 1e-25f } },
                    embedding_case{ "one_huge_one_unit", { 3e20f, 4e20f }, { 1, 0 } }),
    test_names::param_name);

