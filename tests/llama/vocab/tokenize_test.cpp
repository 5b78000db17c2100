// The tokenisation entry: round trips of every tokeniser over telling texts, the special-token
// partition, the sequence-start and -end rules, SentencePiece's leading space and stripping after
// control tokens, and the caller's capacity.
#include "vocab_fixture.h"

#include "model/llama-model.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The search resumes one byte after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Prose, whitespace runs, digits, CJK, emoji, combining marks, contractions; no U+2581.
const std::vector<std::string> ROUND_TRIP_TEXTS = {
    "Hello world",
    "The quick brown fox doesn't jump; it's 12345 metres away, isn't it?",
    "  leading, trailing   and   inner  runs  ",
    "tabs\tand\nnew\n\nlines\r\n\r\n   \n",
    "digits 1234567890, 3.14159 and 007",
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82 \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
    "emoji \xF0\x9F\x98\x80\xF0\x9F\x9A\x80 done",
    "combining e\xCC\x81 a\xCC\x80 \xC3\xA9t\xC3\xA9 na\xC3\xAFve",
    "I'M can't WON'T 'll 're",
    "x",
    "a  b",
    "\xD9\xA3\xD9\xA4" "5 \xCE\x91\xCE\xB2\xCE\xB3 \xD0\x96\xD0\xB8\xD0\xB2",
    "<|endoftext|> stays text without special parsing",
};

// vocab is a function, so a vocabulary is built when its test runs and not when the cases are
// listed. std::function takes both a plain function and a lambda that carries a pre-tokeniser
// name.
struct round_trip_case {
    const char * name;
    std::function<tiny_vocab()> vocab;
    bool space_prefix; // SentencePiece adds one space before the text
};

void PrintTo(const round_trip_case & c, std::ostream * os) { *os << c.name; }

class RoundTrip : public testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, PiecesJoinBackToTheText) {
    const model_ptr model = load_tiny_vocab(GetParam().vocab());
    ASSERT_NE(model, nullptr);
    for (const std::string & text : ROUND_TRIP_TEXTS) {
        const std::vector<llama_token> tokens = tokenize(model.get(), text);
        // The prefix is added even when the text already begins with spaces: "  leading" must come
        // back with three. Empty text gets no prefix, in line with the check after the loop.
        const std::string want = GetParam().space_prefix && !text.empty() ? " " + text : text;
        EXPECT_EQ(detokenize(model.get(), tokens), want) << text;
        EXPECT_TRUE(std::none_of(tokens.begin(), tokens.end(), [&](llama_token t) { return !model->vocab.is_valid_id(t); }));
    }
    EXPECT_TRUE(tokenize(model.get(), "").empty());
}

// The lambda captures the pointer, not the characters, so pre must outlive the case. String
// literals do.
round_trip_case bpe_case(const char * name, const char * pre) {
    return { name, [pre] { return tiny_vocab_bpe(pre); }, false };
}

// GoogleTest allows only letters, digits and underscores in a parameter's name, and the names must
// be unique. Hence "bpe_gpt_2" beside the pre-tokeniser's own "gpt-2".
INSTANTIATE_TEST_SUITE_P(Tokenizers, RoundTrip, testing::Values(
    round_trip_case{ "spm", tiny_vocab_spm, true },
    round_trip_case{ "bpe_old", tiny_vocab_bpe_old, false },
    bpe_case("bpe_default", "default"),
    bpe_case("bpe_llama3", "llama3"),
    bpe_case("bpe_deepseek_llm", "deepseek-llm"),
    bpe_case("bpe_deepseek_coder", "deepseek-coder"),
    bpe_case("bpe_falcon", "falcon"),
    bpe_case("bpe_mpt", "mpt"),
    bpe_case("bpe_starcoder", "starcoder"),
    bpe_case("bpe_gpt_2", "gpt-2"),
    bpe_case("bpe_refact", "refact"),
    bpe_case("bpe_command_r", "command-r"),
    bpe_case("bpe_stablelm2", "stablelm2"),
    bpe_case("bpe_qwen2", "qwen2"),
    bpe_case("bpe_olmo", "olmo"),
    bpe_case("bpe_dbrx", "dbrx"),
    bpe_case("bpe_smaug_bpe", "smaug-bpe")),
    [](const testing::TestParamInfo<round_trip_case> & info) { return std::string(info.param.name); });

TEST(Tokenize, SequenceStartAndEndTokens) {
    const model_ptr spm = load_tiny_vocab(tiny_vocab_spm());
    const model_ptr bpe = load_tiny_vocab(tiny_vocab_bpe());
    const model_ptr wpm = load_tiny_vocab(tiny_vocab_wpm());
    // With add_special, empty text still yields the sequence tokens: a start token for SPM and
    // BPE, and both a start and an end token for WordPiece.
    EXPECT_EQ(tokenize(spm.get(), "", true), std::vector<llama_token>{ 1 });
    EXPECT_EQ(tokenize(bpe.get(), "", true), std::vector<llama_token>{ 11 });
    EXPECT_EQ(tokenize(wpm.get(), "", true), (std::vector<llama_token>{ 101, 102 }));
    // The list holds addresses, so no model handle is copied or moved.
    for (const model_ptr * m : { &spm, &bpe, &wpm }) {
        EXPECT_TRUE(tokenize(m->get(), "", false).empty());
    }
    const std::vector<llama_token> hello = tokenize(spm.get(), "hello", true);
    EXPECT_EQ(hello, (std::vector<llama_token>{ 1, token_id(spm.get(), WORD_START + "hello") }));

    // the model's settings: no BOS, an EOS
    const model_ptr eos = load_tiny_vocab(tiny_vocab_spm(), [](gguf_context * m) {
        // These settings take effect through add_special: with it the result has an end token and
        // no start token, and without it neither appears, although add_eos_token is set.
        gguf_set_val_bool(m, "tokenizer.ggml.add_bos_token", false);
        gguf_set_val_bool(m, "tokenizer.ggml.add_eos_token", true);
    });
    // The id is looked up in the other model, which works because both are built from the same
    // tiny vocabulary.
    EXPECT_EQ(tokenize(eos.get(), "hello", true), (std::vector<llama_token>{ token_id(spm.get(), WORD_START + "hello"), 2 }));
    EXPECT_EQ(tokenize(eos.get(), "hello", false), (std::vector<llama_token>{ token_id(spm.get(), WORD_START + "hello") }));
}

TEST(Tokenize, LongerSpecialTextWinsAndParsingOffKeepsText) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_bpe());
    const llama_token end = token_id(model.get(), "<|end|>");
    const llama_token endoftext = token_id(model.get(), "<|endoftext|>");
    EXPECT_EQ(tokenize(model.get(), "<|endoftext|>", false, true), std::vector<llama_token>{ endoftext });

    // The two special texts share the beginning "<|end" and then part, so the search has to match
    // one of them whole. The cut-off "<|end" at the end matches neither and stays ordinary text.
    const std::vector<llama_token> mixed = tokenize(model.get(), " hello<|end|><|endoftext|><|end|> world<|end", false, true);
    const llama_token hello = token_id(model.get(), "\xC4\xA0hello");
    const llama_token world = token_id(model.get(), "\xC4\xA0world");
    // Guards the range below, which would run past the end of a shorter result. Just the first
    // five ids are fixed; how the unfinished tail splits is left open, and the detokenised text
    // covers it.
    ASSERT_GE(mixed.size(), 5u);
    EXPECT_EQ(std::vector<llama_token>(mixed.begin(), mixed.begin() + 5),
              (std::vector<llama_token>{ hello, end, endoftext, end, world }));
    EXPECT_EQ(detokenize(model.get(), mixed), " hello<|end|><|endoftext|><|end|> world<|end");

    const std::vector<llama_token> plain = tokenize(model.get(), "<|endoftext|>", false, false);
    // With parsing off the text must be spelled out in several ordinary tokens. The count that
    // follows makes sure the special id is not among them.
    EXPECT_GT(plain.size(), 1u);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), endoftext), 0);
    EXPECT_EQ(detokenize(model.get(), plain), "<|endoftext|>");
}

// A control token of no text would be found everywhere: the search must pass over it.
TEST(Tokenize, AnEmptySpecialTextMatchesNothing) {
    tiny_vocab v = tiny_vocab_spm();
    v.add("", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
    const model_ptr model = load_tiny_vocab(v);
    ASSERT_NE(model, nullptr);
    // The reference vocabulary lacks just the empty token, so equal ids show that the extra token
    // changed nothing.
    const model_ptr plain = load_tiny_vocab(tiny_vocab_spm());
    EXPECT_EQ(tokenize(model.get(), "hello<|end|>", false, true), tokenize(plain.get(), "hello<|end|>", false, true));
}

TEST(Tokenize, ManyAdjacentSpecialTokens) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_spm());
    const llama_token end = token_id(model.get(), "<|end|>");
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text += "<|end|>";
    }
    // Exactly 1000 ids means the empty gaps between neighbours add nothing, not even the
    // word-start mark that SentencePiece puts before text.
    EXPECT_EQ(tokenize(model.get(), text, false, true), std::vector<llama_token>(1000, end));
}

TEST(Tokenize, SentencePieceSpaceAfterSpecialTokensAndStripping) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_spm());
    const llama_model * m = model.get();
    const llama_token end = token_id(m, "<|end|>");
    const llama_token endoftext = token_id(m, "<|endoftext|>");
    const llama_token hello = token_id(m, WORD_START + "hello");

    // the fragment after a special token gets the leading space
    EXPECT_EQ(tokenize(m, "<|end|>hello", false, true), (std::vector<llama_token>{ end, hello }));
    // whitespace after a control token is dropped, and a fragment of only whitespace vanishes
    EXPECT_EQ(tokenize(m, "<|end|>\n<|endoftext|>", false, true), (std::vector<llama_token>{ end, endoftext }));
    // Stripping comes before the prefix: " \t hello" is cut to "hello" and then gets its one
    // leading space, so it matches the single word-start token. In the other order the tab and
    // spaces would remain in front of the word.
    EXPECT_EQ(tokenize(m, "<|end|> \t hello", false, true), (std::vector<llama_token>{ end, hello }));
    EXPECT_EQ(tokenize(m, "<|end|>\v\f\r hello", false, true), (std::vector<llama_token>{ end, hello }));
    // after EOS and after UNK the line feed stays, with the space in front
    EXPECT_EQ(tokenize(m, "</s>\n<|endoftext|>", false, true),
              (std::vector<llama_token>{ 2, token_id(m, WORD_START), token_id(m, "<0x0A>"), endoftext }));
    // The line feed has no token of its own here and falls back to its byte token. The word-start
    // mark before it comes from the leading space added to the fragment.
    EXPECT_EQ(tokenize(m, "<unk>\n<|endoftext|>", false, true),
              (std::vector<llama_token>{ 0, token_id(m, WORD_START), token_id(m, "<0x0A>"), endoftext }));
    // without special parsing the same text is plain text
    EXPECT_EQ(detokenize(m, tokenize(m, "<|end|>hello")), " <|end|>hello");

    // Without the prefix "hello" has no word-start mark, so the whole-word token cannot match and
    // the word splits into "he" and "llo". Detokenising then gives back the text with no extra
    // space.
    const model_ptr no_prefix = load_tiny_vocab(tiny_vocab_spm(), [](gguf_context * g) {
        gguf_set_val_bool(g, "tokenizer.ggml.add_space_prefix", false);
    });
    EXPECT_FALSE(no_prefix->vocab.add_space_prefix);
    EXPECT_EQ(tokenize(no_prefix.get(), "hello"), (std::vector<llama_token>{ token_id(m, "he"), token_id(m, "llo") }));
    EXPECT_EQ(detokenize(no_prefix.get(), tokenize(no_prefix.get(), "a b")), "a b");
}

TEST(Tokenize, PromptStartingWithTheBosTextWarnsOnce) {
    const tiny_vocab v = tiny_vocab_bpe();
    const model_ptr model = load_tiny_vocab(v, [&](gguf_context * m) {
        // Makes a text that can be written in a prompt the start token, so that the same id can
        // come both from add_special and from parsing.
        gguf_set_val_u32(m, "tokenizer.ggml.bos_token_id", (uint32_t) v.id_of("<|endoftext|>"));
        gguf_set_val_bool(m, "tokenizer.ggml.add_bos_token", true);
    });
    const llama_token bos = llama_token_bos(model.get());
    log_capture log;
    const std::vector<llama_token> tokens = tokenize(model.get(), "<|endoftext|> hello", true, true);
    // The warning changes nothing in the result: the added start token and the parsed one both
    // stay.
    EXPECT_EQ(tokens, (std::vector<llama_token>{ bos, bos, token_id(model.get(), "\xC4\xA0hello") }));
    EXPECT_EQ(count_of(log.text, "llama_tokenize_internal: Added a BOS token to the prompt as specified by the model but "
                                 "the prompt also starts with a BOS token. So now the final prompt starts with 2 BOS "
                                 "tokens. Are you sure this is what you want?\n"), 1u) << log.text;

    // Without add_special the prompt's own start token is the only one, so there is nothing to
    // warn about.
    log_capture quiet;
    tokenize(model.get(), "<|endoftext|> hello", false, true);
    EXPECT_EQ(quiet.text.find("2 BOS"), std::string::npos);

    // the BOS text alone: the two BOS are the whole prompt
    log_capture alone;
    // The smallest prompt that can trigger the warning: two tokens with nothing after them.
    EXPECT_EQ(tokenize(model.get(), "<|endoftext|>", true, true), (std::vector<llama_token>{ bos, bos }));
    EXPECT_EQ(count_of(alone.text, "So now the final prompt starts with 2 BOS tokens."), 1u) << alone.text;
}

TEST(Tokenize, CapacityTooSmallWritesNothing) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_spm());
    const std::string text = "hello world";
    // -7 is no valid id, so a slot that still holds it was not written.
    llama_token out[4] = { -7, -7, -7, -7 };
    // The text needs three tokens, the start token included. Capacities 0 and 2 both return that
    // need negated, so a caller can size its buffer from the first call and try again.
    EXPECT_EQ(llama_tokenize(model.get(), text.data(), (int32_t) text.size(), out, 0, true, false), -3);
    EXPECT_EQ(llama_tokenize(model.get(), text.data(), (int32_t) text.size(), out, 2, true, false), -3);
    EXPECT_EQ(out[0], -7);
    // A capacity equal to the need is enough, and the slot after the last token stays untouched.
    EXPECT_EQ(llama_tokenize(model.get(), text.data(), (int32_t) text.size(), out, 3, true, false), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[3], -7);
    // A null text is accepted with length 0 and, without special tokens, gives no tokens.
    EXPECT_EQ(llama_tokenize(model.get(), nullptr, 0, out, 4, false, false), 0);
}

TEST(Tokenize, ErrorsReachTheCaller) {
    const model_ptr bpe = load_tiny_vocab(tiny_vocab_bpe());
    const model_ptr wpm = load_tiny_vocab(tiny_vocab_wpm());
    // 0xC3 announces a two-byte sequence, but "(" is not a continuation byte, so decoding fails in
    // the middle of otherwise plain text.
    const std::string invalid = "ok \xC3( broken";
    for (const model_ptr * m : { &bpe, &wpm }) {
        // Invalid text surfaces as an exception, not as a negative count, even though the output
        // has no room at all. Callers must handle both ways of failing.
        EXPECT_THROW(llama_tokenize(m->get(), invalid.data(), (int32_t) invalid.size(), nullptr, 0, false, false),
                     std::invalid_argument);
    }
    // SentencePiece falls back to byte tokens for any byte
    const model_ptr spm = load_tiny_vocab(tiny_vocab_spm());
    // The broken byte survives the round trip unchanged, with the usual leading space in front of
    // the text.
    EXPECT_EQ(detokenize(spm.get(), tokenize(spm.get(), invalid)), " " + invalid);
}

} // namespace
