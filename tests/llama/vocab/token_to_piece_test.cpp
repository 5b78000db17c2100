// Token to text and the per-token queries: byte-level decoding with its marker for code points
// outside the byte alphabet, word-start marks, unknown and byte tokens, control tokens with and
// without special output, buffers too small, ids outside the vocabulary, and the older conversion.
#include "vocab_fixture.h"

#include "model/llama-model.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

std::string piece(const llama_model * m, llama_token t, bool special = false) {
    return detokenize(m, { t }, special);
}

model_ptr load_quietly(const tiny_vocab & v) {
    testing::internal::CaptureStdout();
    model_ptr model = load_tiny_vocab(v);
    testing::internal::GetCapturedStdout();
    return model;
}

TEST(TokenToPiece, BytePairDecodesTheByteLevelForm) {
    tiny_vocab v = tiny_vocab_bpe();
    const int32_t cjk = v.add("\xE4\xB8\x80");
    const int32_t byte = v.add("<0x41>", 0.0f, 6);
    const int32_t user = v.add("<tool>", 0.0f, 4);
    const model_ptr model = load_tiny_vocab(v);
    ASSERT_NE(model, nullptr);
    const llama_model * m = model.get();
    EXPECT_EQ(piece(m, token_id(m, "\xC4\xA0hello")), " hello");
    EXPECT_EQ(piece(m, token_id(m, "\xC4\x8A")), "\n");
    EXPECT_EQ(piece(m, cjk), "[UNK_BYTE_0xe4b880\xE4\xB8\x80]");
    EXPECT_EQ(piece(m, byte), "");
    EXPECT_EQ(piece(m, user), "<tool>");
    const llama_token end = token_id(m, "<|end|>");
    EXPECT_EQ(piece(m, end, false), "");
    EXPECT_EQ(piece(m, end, true), "<|end|>");
}

// Each code point outside the byte alphabet decodes to a marker that repeats the whole text, so
// 46341 bytes of U+0001 would make a piece of 46341 * 46356 bytes, past what the 32-bit length of
// a piece can tell: the load refuses it, with nothing of that size built.
TEST(TokenToPiece, BytePairPieceLongerThanA32BitLengthIsRefused) {
    tiny_vocab v = tiny_vocab_bpe();
    v.add(std::string(46341, '\x01'));
    std::string log;
    EXPECT_EQ(load_tiny_vocab(v, {}, &log), nullptr);
    EXPECT_NE(log.find("error loading model vocabulary: a token text of 46341 bytes decodes to more than 2147483647 bytes"),
              std::string::npos) << log.substr(0, 2000);
}

TEST(TokenToPiece, SentencePieceTokens) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_spm());
    const llama_model * m = model.get();
    EXPECT_EQ(piece(m, token_id(m, WORD_START + "hello")), " hello");
    EXPECT_EQ(piece(m, 0), "\xE2\x96\x85"); // <unk>
    EXPECT_EQ(piece(m, token_id(m, "<0x0A>")), "\n");
    EXPECT_EQ(piece(m, 1, false), "");
    EXPECT_EQ(piece(m, 1, true), "<s>");

    char buf[4] = { 'x', 'x', 'x', 'x' };
    EXPECT_EQ(llama_token_to_piece(m, 0, buf, 2, false), -3);
    EXPECT_EQ(llama_token_to_piece(m, token_id(m, "<0x0A>"), buf, 0, false), -1);
    EXPECT_EQ(buf[0], 'x');
}

TEST(TokenToPiece, CachedPiecesAskForTheirLength) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_spm());
    const llama_model * m = model.get();
    ASSERT_FALSE(model->vocab.cache_token_to_piece.empty());
    for (llama_token t = 0; t < model->vocab.n_vocab(); ++t) {
        const std::string & cached = model->vocab.cache_token_to_piece[t];
        if (!cached.empty()) {
            EXPECT_EQ(llama_token_to_piece(m, t, nullptr, 0, true), -(int32_t) cached.size()) << t;
        }
    }
}

TEST(TokenToPiece, OddTokensGiveNoText) {
    tiny_vocab v = tiny_vocab_spm();
    const int32_t short_byte = v.add("<0", 0.0f, 6);
    const int32_t unused = v.add("[unused]", 0.0f, 5);
    const model_ptr spm = load_tiny_vocab(v);
    const model_ptr wpm = load_tiny_vocab(tiny_vocab_wpm());
    ASSERT_TRUE(spm && wpm);
    EXPECT_EQ(piece(spm.get(), short_byte, true), "");
    EXPECT_EQ(piece(spm.get(), unused, true), "");
    EXPECT_EQ(piece(wpm.get(), token_id(wpm.get(), "<0x41>"), true), ""); // WordPiece has no byte tokens
    EXPECT_EQ(piece(wpm.get(), token_id(wpm.get(), WORD_START + "hello")), " hello");

    char buf[8];
    for (const llama_model * m : { spm.get(), wpm.get() }) {
        for (const llama_token t : { -1, -100, m->vocab.n_vocab(), 1 << 30 }) {
            EXPECT_EQ(llama_token_to_piece(m, t, buf, sizeof(buf), true), 0);
            EXPECT_EQ(llama_token_to_piece_old(m, t, buf, sizeof(buf)), 0);
        }
    }
}

// A negative length is no room at all: the piece's length comes back negated and the buffer
// stays as it was, with either conversion.
TEST(TokenToPiece, NegativeLengthsWriteNothing) {
    const model_ptr spm = load_tiny_vocab(tiny_vocab_spm());
    const model_ptr old = load_quietly(tiny_vocab_bpe_old());
    ASSERT_TRUE(spm && old);
    const llama_token hello = token_id(spm.get(), WORD_START + "hello");
    const llama_token world = token_id(old.get(), " world");
    for (const int32_t length : { -1, -6, INT32_MIN }) {
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(llama_token_to_piece(spm.get(), hello, buf, length, false), -6) << length;
        EXPECT_EQ(llama_token_to_piece(spm.get(), 1, buf, length, true), -3) << length; // <s>
        EXPECT_EQ(llama_token_to_piece(spm.get(), 0, buf, length, false), -3) << length;
        EXPECT_EQ(llama_token_to_piece(old.get(), world, buf, length, false), -6) << length;
        EXPECT_EQ(llama_token_to_piece_old(old.get(), world, buf, length), -6) << length;
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'x')) << length;
    }
}

TEST(TokenToPiece, OlderConversion) {
    const model_ptr model = load_quietly(tiny_vocab_bpe_old());
    const llama_model * m = model.get();
    char buf[16];
    const llama_token byte = token_id(m, "<0xC3>");
    EXPECT_EQ(llama_token_to_piece(m, byte, buf, sizeof(buf), true), 1);
    EXPECT_EQ((uint8_t) buf[0], 0xC3);
    EXPECT_EQ(piece(m, token_id(m, " world")), " world");
    EXPECT_EQ(piece(m, token_id(m, "<|endoftext|>"), true), ""); // control: nothing, special or not

    // a byte-pair vocabulary switched to the older conversion keeps the byte-level form
    tiny_vocab b = tiny_vocab_bpe();
    b.merges.insert(b.merges.begin(), "");
    const int32_t user = b.add("<tool>", 0.0f, 4);
    const model_ptr bpe = load_quietly(b);
    ASSERT_TRUE(bpe->vocab.use_older_tokenizer);
    EXPECT_EQ(piece(bpe.get(), token_id(bpe.get(), "\xC4\xA0hello")), "\xC4\xA0hello");
    EXPECT_EQ(piece(bpe.get(), user, true), "");

    // and WordPiece's marks stay
    tiny_vocab w = tiny_vocab_wpm();
    w.texts[1] = "";
    const model_ptr wpm = load_quietly(w);
    ASSERT_TRUE(wpm->vocab.use_older_tokenizer);
    EXPECT_EQ(piece(wpm.get(), token_id(wpm.get(), WORD_START + "hello")), WORD_START + "hello");
}

TEST(TokenQueries, AttributesAndSpecialIds) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_spm());
    const llama_model * m = model.get();
    const llama_token hello = token_id(m, WORD_START + "hello");
    EXPECT_STREQ(llama_token_get_text(m, hello), (WORD_START + "hello").c_str());
    EXPECT_EQ(llama_token_get_score(m, hello), 6.0f);
    EXPECT_EQ(llama_token_get_type(m, hello), LLAMA_TOKEN_TYPE_NORMAL);
    EXPECT_EQ(llama_token_get_type(m, 0), LLAMA_TOKEN_TYPE_UNKNOWN);
    EXPECT_TRUE(llama_token_is_control(m, 1));
    EXPECT_FALSE(llama_token_is_control(m, hello));
    for (const llama_token t : { -1, m->vocab.n_vocab() }) {
        EXPECT_STREQ(llama_token_get_text(m, t), "");
        EXPECT_EQ(llama_token_get_score(m, t), 0.0f);
        EXPECT_EQ(llama_token_get_type(m, t), LLAMA_TOKEN_TYPE_UNDEFINED);
        EXPECT_FALSE(llama_token_is_control(m, t));
    }

    EXPECT_EQ(llama_token_bos(m), 1);
    EXPECT_EQ(llama_token_eos(m), 2);
    EXPECT_EQ(llama_token_eot(m), token_id(m, "<|end|>"));
    EXPECT_TRUE(llama_token_is_eog(m, 2));
    EXPECT_TRUE(llama_token_is_eog(m, token_id(m, "<|end|>")));
    EXPECT_FALSE(llama_token_is_eog(m, 1));
    EXPECT_FALSE(llama_token_is_eog(m, -1));

    // no EOT: -1 still does not end generation
    tiny_vocab v = tiny_vocab_spm();
    v.texts[v.id_of("<|end|>")] = "<|fin|>";
    v.texts[v.id_of("<|endoftext|>")] = "<|eos|>";
    const model_ptr no_eot = load_tiny_vocab(v);
    EXPECT_EQ(llama_token_eot(no_eot.get()), -1);
    EXPECT_FALSE(llama_token_is_eog(no_eot.get(), -1));
}

} // namespace
