// Loading the vocabulary: pre-tokeniser texts, merges, the newline and special ids (defaults,
// metadata, fill-in-the-middle, end of turn by text, ids outside the vocabulary), the two caches,
// the older-tokeniser switch and refused metadata.
#include "vocab_fixture.h"

#include "model/llama-model.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// One pre-tokeniser name as a model file spells it, with the kind the loader must choose for it.
// Several names may share a kind: the three llama spellings all give LLAMA3.
struct pre_case {
    const char * text;
    llama_vocab_pre_type type;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// pre_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const pre_case & c, std::ostream * os) { *os << c.text; }

class PreTokenizerText : public testing::TestWithParam<pre_case> {};

TEST_P(PreTokenizerText, SelectsItsKind) {
    std::string log;
    // The log is filled whether or not the load succeeds, so the assertion below can print the
    // loader's own reason.
    const model_ptr model = load_tiny_vocab(tiny_vocab_bpe(GetParam().text), {}, &log);
    ASSERT_NE(model, nullptr) << log;
    EXPECT_EQ(model->vocab.type_pre, GetParam().type);
    // Naming the default kind is not the same as naming none: the "default" row gives the same
    // enum value as a missing name, but must load without the warning.
    EXPECT_EQ(log.find("missing pre-tokenizer type"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(All, PreTokenizerText, testing::Values(
    pre_case{ "default", LLAMA_VOCAB_PRE_TYPE_DEFAULT },
    pre_case{ "llama3", LLAMA_VOCAB_PRE_TYPE_LLAMA3 },
    pre_case{ "llama-v3", LLAMA_VOCAB_PRE_TYPE_LLAMA3 },
    pre_case{ "llama-bpe", LLAMA_VOCAB_PRE_TYPE_LLAMA3 },
    pre_case{ "deepseek-llm", LLAMA_VOCAB_PRE_TYPE_DEEPSEEK_LLM },
    pre_case{ "deepseek-coder", LLAMA_VOCAB_PRE_TYPE_DEEPSEEK_CODER },
    pre_case{ "falcon", LLAMA_VOCAB_PRE_TYPE_FALCON },
    pre_case{ "mpt", LLAMA_VOCAB_PRE_TYPE_MPT },
    pre_case{ "starcoder", LLAMA_VOCAB_PRE_TYPE_STARCODER },
    pre_case{ "gpt-2", LLAMA_VOCAB_PRE_TYPE_GPT_2 },
    pre_case{ "jina-es", LLAMA_VOCAB_PRE_TYPE_GPT_2 },
    pre_case{ "jina-de", LLAMA_VOCAB_PRE_TYPE_GPT_2 },
    pre_case{ "jina-v2-es", LLAMA_VOCAB_PRE_TYPE_GPT_2 },
    pre_case{ "jina-v2-de", LLAMA_VOCAB_PRE_TYPE_GPT_2 },
    pre_case{ "refact", LLAMA_VOCAB_PRE_TYPE_REFACT },
    pre_case{ "command-r", LLAMA_VOCAB_PRE_TYPE_COMMAND_R },
    pre_case{ "stablelm2", LLAMA_VOCAB_PRE_TYPE_STABLELM2 },
    pre_case{ "qwen2", LLAMA_VOCAB_PRE_TYPE_QWEN2 },
    pre_case{ "olmo", LLAMA_VOCAB_PRE_TYPE_OLMO },
    pre_case{ "dbrx", LLAMA_VOCAB_PRE_TYPE_DBRX },
    pre_case{ "smaug-bpe", LLAMA_VOCAB_PRE_TYPE_SMAUG_BPE }),
    [](const testing::TestParamInfo<pre_case> & info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so
        // "llama-v3" becomes "llama_v3". The results must also stay distinct, or the suite cannot
        // be registered.
        std::string name = info.param.text;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(VocabLoad, PreTokenizerTextIsExactAndOnlyForBytePair) {
    std::string log;
    // One capital letter is enough to be refused: the name is compared exactly, and an unknown
    // name fails the whole load instead of falling back to the default kind.
    EXPECT_EQ(load_tiny_vocab(tiny_vocab_bpe("Llama3"), {}, &log), nullptr);
    EXPECT_NE(log.find("error loading model vocabulary: unknown pre-tokenizer type: 'Llama3'"), std::string::npos) << log;

    tiny_vocab spm = tiny_vocab_spm();
    // The same kind of unknown name is ignored in a SentencePiece vocabulary, which loads and
    // keeps the default kind.
    spm.pre = "no-such-kind";
    const model_ptr model = load_tiny_vocab(spm);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->vocab.type_pre, LLAMA_VOCAB_PRE_TYPE_DEFAULT);
}

TEST(VocabLoad, MissingPreTokenizerWarnsWithTheBanner) {
    std::string log;
    const model_ptr model = load_tiny_vocab(tiny_vocab_bpe(""), {}, &log);
    ASSERT_NE(model, nullptr) << log;
    EXPECT_EQ(model->vocab.type_pre, LLAMA_VOCAB_PRE_TYPE_DEFAULT);
    // Compared as one block, with the padding spaces and line breaks, so a changed, missing or
    // reordered line fails the test.
    const std::string banner =
        "llm_load_vocab: missing pre-tokenizer type, using: 'default'\n"
        "llm_load_vocab:                                             \n"
        "llm_load_vocab: ************************************        \n"
        "llm_load_vocab: GENERATION QUALITY WILL BE DEGRADED!        \n"
        "llm_load_vocab: CONSIDER REGENERATING THE MODEL             \n"
        "llm_load_vocab: ************************************        \n"
        "llm_load_vocab:                                             \n";
    EXPECT_NE(log.find(banner), std::string::npos) << log;
}

TEST(VocabLoad, MergeTextsSplitAtTheFirstSpaceAfterByteZero) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_bpe());
    ASSERT_NE(model, nullptr);
    // Maps a pair of texts to its position in the merge list. Positions are not closed up after a
    // repeat: thirteen pairs remain, yet the highest rank is 13, because the repeated entry uses
    // up a position too.
    const auto & ranks = model->vocab.bpe_ranks;
    EXPECT_EQ(ranks.size(), 13u); // fourteen entries, one pair repeated
    EXPECT_EQ(ranks.at({ "h", "e" }), 0);
    // The split takes the first space only, so a second one stays at the front of the right half,
    // as in " b".
    EXPECT_EQ(ranks.at({ "a", " b" }), 11);
    // A space at byte zero belongs to the left half. The search starts after it, and the pair is
    // cut at the next space.
    EXPECT_EQ(ranks.at({ " \xC4\xA0", "x" }), 12);
    EXPECT_EQ(ranks.at({ "", "" }), 13);
    // written with plain spaces, a pair finds its entry in byte-level form
    EXPECT_EQ(model->vocab.find_bpe_rank(" ", "he"), 3);
    // The entry checked above has " b" with its leading space as the right half, so the bare "b"
    // must not match it.
    EXPECT_EQ(model->vocab.find_bpe_rank("a", "b"), -1);
}

TEST(VocabLoad, NewlineTokenPerType) {
    const model_ptr spm = load_tiny_vocab(tiny_vocab_spm());
    const model_ptr bpe = load_tiny_vocab(tiny_vocab_bpe());
    const model_ptr wpm = load_tiny_vocab(tiny_vocab_wpm());
    const model_ptr old = load_tiny_vocab(tiny_vocab_bpe_old());
    // The checks below use all four models, so a failed load has to stop the test here.
    ASSERT_TRUE(spm && bpe && wpm && old);
    EXPECT_EQ(llama_token_nl(spm.get()), token_id(spm.get(), "<0x0A>"));
    // The two bytes are U+010A, the character that byte-level texts use for the newline byte: 0x0A
    // moved up by 0x100.
    EXPECT_EQ(llama_token_nl(bpe.get()), token_id(bpe.get(), "\xC4\x8A"));
    EXPECT_EQ(llama_token_nl(wpm.get()), 0); // the padding id
    EXPECT_EQ(llama_token_nl(old.get()), token_id(old.get(), "\n"));

    // without a byte token, the one-byte text; without either, the padding id (none) and a warning
    tiny_vocab v = tiny_vocab_spm();
    // Renaming the entry in place keeps its id and the length of all the lists. Only the text by
    // which the loader can find the newline changes.
    v.texts[v.id_of("<0x0A>")] = "\n";
    const model_ptr plain = load_tiny_vocab(v);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(llama_token_nl(plain.get()), token_id(plain.get(), "\n"));
    // Works on the vocabulary already changed above, so the same entry is renamed a second time
    // and now neither spelling exists.
    v.texts[v.id_of("\n")] = "<newline>";
    std::string log;
    const model_ptr none = load_tiny_vocab(v, {}, &log);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(llama_token_nl(none.get()), -1);
    EXPECT_NE(log.find("llm_load_vocab: SPM vocabulary, but newline token not found: "), std::string::npos) << log;

    // a byte-pair vocabulary without U+010A loads with no newline token
    tiny_vocab b = tiny_vocab_bpe();
    b.texts[b.id_of("\xC4\x8A")] = "<newline>";
    // The helper assigns the log instead of appending to it, so from here on it holds the messages
    // of this load only.
    const model_ptr bpe_none = load_tiny_vocab(b, {}, &log);
    ASSERT_NE(bpe_none, nullptr) << log;
    EXPECT_EQ(llama_token_nl(bpe_none.get()), -1);
    EXPECT_NE(log.find("llm_load_vocab: BPE vocabulary, but newline token not found! Using -1 instead."),
              std::string::npos) << log;
}

TEST(VocabLoad, SpecialIdsFromMetadataWithinTheVocabulary) {
    const tiny_vocab v = tiny_vocab_spm();
    // The ids run from 0 to n_vocab - 1, which makes n_vocab itself the smallest id that has to be
    // rejected.
    const uint32_t n_vocab = (uint32_t) v.texts.size();
    std::string log;
    const model_ptr model = load_tiny_vocab(v, [&](gguf_context * m) {
        gguf_set_val_u32(m, "tokenizer.ggml.bos_token_id", n_vocab);
        gguf_set_val_u32(m, "tokenizer.ggml.eos_token_id", (uint32_t) v.id_of("<|endoftext|>"));
        // The loader reads the key in this spelling. With the usual spelling of the word the value
        // would not arrive, and the check for 4 below would fail.
        gguf_set_val_u32(m, "tokenizer.ggml.seperator_token_id", 4);
        gguf_set_val_bool(m, "tokenizer.ggml.add_bos_token", false);
        gguf_set_val_bool(m, "tokenizer.ggml.add_eos_token", true);
    }, &log);
    ASSERT_NE(model, nullptr) << log;
    // An id out of range does not fail the load. The default of this vocabulary type stays in
    // place and the log reports the rejected value.
    EXPECT_EQ(llama_token_bos(model.get()), 1);
    EXPECT_NE(log.find("llm_load_vocab: bad special token: 'tokenizer.ggml.bos_token_id' = " + std::to_string(n_vocab) +
                       "d, using default id 1\n"), std::string::npos) << log;
    EXPECT_EQ(llama_token_eos(model.get()), v.id_of("<|endoftext|>"));
    EXPECT_EQ(llama_token_sep(model.get()), 4);
    // The setting has three states: 0 and 1 when the file states it, and -1 when the key is
    // absent, as the plain load below shows.
    EXPECT_EQ(llama_add_bos_token(model.get()), 0);
    EXPECT_EQ(llama_add_eos_token(model.get()), 1);

    const model_ptr plain = load_tiny_vocab(v);
    EXPECT_EQ(llama_add_bos_token(plain.get()), -1);
    EXPECT_EQ(llama_add_eos_token(plain.get()), -1);
    EXPECT_EQ(llama_token_cls(plain.get()), -1);
}

TEST(VocabLoad, DefaultIdsOutsideASmallVocabularyBecomeNone) {
    // 11 is the byte-pair default of BOS and EOS; 100 to 103 are WordPiece's
    tiny_vocab b = tiny_vocab_bpe();
    // Eleven tokens have the ids 0 to 10, so the default id 11 is the first one outside. The three
    // lists are cut together because their lengths have to agree.
    b.texts.resize(11);
    b.scores.resize(11);
    b.types.resize(11);
    b.merges = { "a b" };
    std::string log;
    const model_ptr bpe = load_tiny_vocab(b, {}, &log);
    ASSERT_NE(bpe, nullptr) << log;
    EXPECT_EQ(llama_token_bos(bpe.get()), -1);
    EXPECT_EQ(llama_token_eos(bpe.get()), -1);
    EXPECT_NE(log.find("llm_load_vocab: special token 'tokenizer.ggml.bos_token_id' id 11 is outside the vocabulary "
                       "of 11 tokens, using -1\n"), std::string::npos) << log;
    EXPECT_EQ(tokenize(bpe.get(), "\n", true), std::vector<llama_token>{ 10 }); // no BOS of -1

    tiny_vocab w = tiny_vocab_wpm();
    // With 101 tokens the last id is 100. The unknown token is just kept, while the ids from 101
    // on fall outside.
    w.texts.resize(101);
    w.scores.resize(101);
    w.types.resize(101);
    const model_ptr wpm = load_tiny_vocab(w);
    ASSERT_NE(wpm, nullptr);
    EXPECT_EQ(llama_token_cls(wpm.get()), -1);
    EXPECT_EQ(llama_token_sep(wpm.get()), -1);
    EXPECT_EQ(tokenize(wpm.get(), "", true), std::vector<llama_token>{});
    // Special tokens were asked for, yet nothing surrounds the unknown token, because the ids that
    // would open and close the text are -1.
    EXPECT_EQ(tokenize(wpm.get(), "zzz", true), std::vector<llama_token>{ 100 }); // the unknown id stays
}

TEST(VocabLoad, FillInTheMiddleIdsOfCodeModels) {
    tiny_vocab big = tiny_vocab_spm();
    // Filled up to 32011 tokens so that the largest default, 32010, is exactly the last valid id.
    // Each filler text contains its own id and is therefore unique.
    while (big.texts.size() < 32011) {
        big.add("t" + std::to_string(big.texts.size()));
    }
    const auto named = [](const char * name) {
        return [name](gguf_context * m) { gguf_set_val_str(m, "general.name", name); };
    };
    // The name only has to contain "code" in any letter case. The spelling "cod e" further down
    // does not, and gets no such ids.
    const model_ptr code = load_tiny_vocab(big, named("MyCODEr"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(llama_token_prefix(code.get()), 32007);
    EXPECT_EQ(llama_token_suffix(code.get()), 32008);
    EXPECT_EQ(llama_token_middle(code.get()), 32009);
    EXPECT_EQ(llama_token_eot(code.get()), 32010);

    const model_ptr keyed = load_tiny_vocab(big, [](gguf_context * m) {
        gguf_set_val_str(m, "general.name", "codellama");
        // A key in the file wins over the default for that one id. The suffix still gets its
        // default, so each id is settled separately.
        gguf_set_val_u32(m, "tokenizer.ggml.prefix_token_id", 5);
    });
    EXPECT_EQ(llama_token_prefix(keyed.get()), 5);
    EXPECT_EQ(llama_token_suffix(keyed.get()), 32008);

    const model_ptr prose = load_tiny_vocab(big, named("cod e"));
    EXPECT_EQ(llama_token_prefix(prose.get()), -1);

    // The architecture decides here. Gemma has ids of its own, small enough for the tiny
    // vocabulary, and in them the middle id (68) comes before the suffix id (69).
    const model_ptr gemma = load_tiny_vocab(tiny_vocab_spm(), named("gemma-code"), nullptr, "gemma");
    ASSERT_NE(gemma, nullptr);
    EXPECT_EQ(llama_token_prefix(gemma.get()), 67);
    EXPECT_EQ(llama_token_suffix(gemma.get()), 69);
    EXPECT_EQ(llama_token_middle(gemma.get()), 68);
    EXPECT_EQ(llama_token_eot(gemma.get()), 107);

    // the same defaults outside a small vocabulary are none
    std::string log;
    const model_ptr small = load_tiny_vocab(tiny_vocab_spm(), named("coder"), &log);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(llama_token_prefix(small.get()), -1);
    // The default 32010 is dropped as out of range first, and only then does the search by text
    // run. In the other order the search would be skipped.
    EXPECT_EQ(llama_token_eot(small.get()), token_id(small.get(), "<|end|>")); // then found by its text
    EXPECT_NE(log.find("'tokenizer.ggml.prefix_token_id' id 32007 is outside the vocabulary"), std::string::npos);
}

TEST(VocabLoad, EndOfTurnByTextInAFixedOrder) {
    tiny_vocab v = tiny_vocab_spm();
    // Added under a different text and renamed on the next line, which leaves two entries with the
    // same text and different ids.
    const int32_t endoftext = v.add("<|endoftext|>2", 0.0f, 3);
    v.texts[endoftext] = "<|endoftext|>"; // a repeated text: the later id wins
    const int32_t im_end = v.add("<|im_end|>", 0.0f, 3);
    const model_ptr model = load_tiny_vocab(v);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(llama_token_eot(model.get()), im_end); // "<|im_end|>" comes before "<|end|>" and "<|endoftext|>"
    EXPECT_EQ(token_id(model.get(), "<|endoftext|>"), endoftext);

    const model_ptr bpe = load_tiny_vocab(tiny_vocab_bpe());
    EXPECT_EQ(llama_token_eot(bpe.get()), token_id(bpe.get(), "<|end|>"));

    // An id given in the metadata ends the matter: 2 is kept although the vocabulary holds all the
    // texts the search looks for.
    const model_ptr keyed = load_tiny_vocab(v, [](gguf_context * m) { gguf_set_val_u32(m, "tokenizer.ggml.eot_token_id", 2); });
    EXPECT_EQ(llama_token_eot(keyed.get()), 2);
}

TEST(VocabLoad, RepeatedTextsAreReportedAndTheLastIdWins) {
    tiny_vocab v = tiny_vocab_spm();
    v.add("ab", 9.0f);
    // The message comes from an assertion macro that prints to stderr, so the captured llama log
    // would not contain it.
    testing::internal::CaptureStderr();
    const model_ptr model = load_tiny_vocab(v);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(model, nullptr);
    // Checked in two pieces because the source line number printed between them may change. The
    // condition fails since the list has one entry more than the map from text to id.
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: llama:"), std::string::npos) << err;
    EXPECT_NE(err.find(": vocab.id_to_token.size() == vocab.token_to_id.size()\n"), std::string::npos) << err;
    EXPECT_EQ(token_id(model.get(), "ab"), (llama_token) v.texts.size() - 1);
}

TEST(VocabLoad, CachesHoldEverySpecialTokenLongestFirstAndEveryPiece) {
    std::string log;
    const model_ptr model = load_tiny_vocab(tiny_vocab_spm(), {}, &log);
    ASSERT_NE(model, nullptr);
    const llama_vocab & vocab = model->vocab;
    // <unk>, <s>, </s>, 256 byte tokens and two control tokens
    ASSERT_EQ(vocab.cache_special_tokens.size(), 3u + 256u + 2u);
    EXPECT_EQ(vocab.id_to_token[vocab.cache_special_tokens[0]].text, "<|endoftext|>");
    EXPECT_EQ(vocab.id_to_token[vocab.cache_special_tokens[1]].text, "<|end|>");
    // The order is by text length in bytes: 13 for "<|endoftext|>", 7 for "<|end|>", 6 for a byte
    // token such as "<0x0A>". Equal lengths may stand in any order.
    for (size_t i = 1; i < vocab.cache_special_tokens.size(); ++i) {
        const auto & a = vocab.id_to_token[vocab.cache_special_tokens[i - 1]];
        const auto & b = vocab.id_to_token[vocab.cache_special_tokens[i]];
        EXPECT_GE(a.text.size(), b.text.size());
        EXPECT_NE(b.type, LLAMA_TOKEN_TYPE_NORMAL);
    }
    EXPECT_NE(log.find("llm_load_vocab: special tokens cache size = 261\n"), std::string::npos) << log;
    EXPECT_NE(log.find("llm_load_vocab: token to piece cache size = "), std::string::npos);
    ASSERT_EQ(vocab.cache_token_to_piece.size(), vocab.id_to_token.size());
    // The cache holds output text, not vocabulary text: the word-start mark has become a space
    // and, in the next check, the byte token a real newline.
    EXPECT_EQ(vocab.cache_token_to_piece[token_id(model.get(), WORD_START + "hello")], " hello");
    EXPECT_EQ(vocab.cache_token_to_piece[token_id(model.get(), "<0x0A>")], "\n");
    EXPECT_EQ(vocab.cache_token_to_piece[1], "<s>"); // control tokens with special output on

    // without token types no token is special
    tiny_vocab v = tiny_vocab_spm();
    v.types.clear();
    const model_ptr untyped = load_tiny_vocab(v);
    EXPECT_TRUE(untyped->vocab.cache_special_tokens.empty());
    // Parsing of special texts is on, so the text would give id 1 if the token still counted as
    // special. It has to come out as ordinary pieces instead.
    const std::vector<llama_token> plain = tokenize(untyped.get(), "<s>", false, true);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), 1), 0);
}

TEST(VocabLoad, NoVocabulary) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_spm(), [](gguf_context * m) {
        // Replaces the tokeniser name set by the fixture. The token list stays in the file, but
        // the loader must not read it.
        gguf_set_val_str(m, "tokenizer.ggml.model", "no_vocab");
        gguf_set_val_u32(m, "llama.vocab_size", 4);
    });
    ASSERT_NE(model, nullptr);
    const llama_vocab & vocab = model->vocab;
    EXPECT_EQ(vocab.type, LLAMA_VOCAB_TYPE_NONE);
    for (const llama_token id : { vocab.special_bos_id, vocab.special_eos_id, vocab.special_unk_id, vocab.special_sep_id,
                                  vocab.special_pad_id, vocab.special_cls_id, vocab.special_mask_id, vocab.special_nl_id }) {
        EXPECT_EQ(id, -1);
    }
    EXPECT_TRUE(vocab.id_to_token.empty());
    EXPECT_TRUE(vocab.cache_special_tokens.empty());
    EXPECT_TRUE(vocab.cache_token_to_piece.empty());
    // Both special options are on, to show that unset ids are not put into the result.
    EXPECT_EQ(tokenize(model.get(), "text", true, true), std::vector<llama_token>{});
    // The unset end ids are -1 as well, so a plain comparison of ids would wrongly say yes for -1.
    EXPECT_FALSE(llama_token_is_eog(model.get(), -1));
}

TEST(VocabLoad, OlderTokenizerIsPerVocabulary) {
    // Both streams are captured because the fallback notice goes to stdout and the failed check to
    // stderr. They are released before the first assertion so that its failure message is visible.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const model_ptr old = load_tiny_vocab(tiny_vocab_bpe_old());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(old->vocab.use_older_tokenizer);
    // Compared in full, so the notice has to appear once and nothing else may be printed to
    // stdout.
    EXPECT_EQ(out, "\nFalling Back to older tokenizer...");
    EXPECT_NE(err.find(": validcodepoints\n"), std::string::npos) << err;

    // Loaded after the older vocabulary on purpose: a switch kept in a global variable would still
    // be on here.
    const model_ptr later = load_tiny_vocab(tiny_vocab_bpe());
    EXPECT_FALSE(later->vocab.use_older_tokenizer);

    // an empty merge text switches it on before the tokens are read
    tiny_vocab v = tiny_vocab_bpe();
    v.merges.insert(v.merges.begin(), "");
    // A lone C3 byte begins a two-byte UTF-8 character that never ends. That the load accepts it
    // shows the switch was already on when the token texts were checked.
    v.texts.push_back("\xC3");
    v.scores.push_back(0.0f);
    v.types.push_back(1);
    testing::internal::CaptureStdout();
    const model_ptr merged = load_tiny_vocab(v);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(merged, nullptr);
    EXPECT_TRUE(merged->vocab.use_older_tokenizer);
}

// One change to a vocabulary that otherwise loads, with the text the loader must give as its
// reason. The name becomes part of the test name, so it may hold only letters, digits and
// underscores.
struct refusal_case {
    const char * name;
    std::function<void(gguf_context *)> edit;
    const char * message;
};

void PrintTo(const refusal_case & c, std::ostream * os) { *os << c.name; }

class VocabRefused : public testing::TestWithParam<refusal_case> {};

TEST_P(VocabRefused, WithTheReason) {
    std::string log;
    EXPECT_EQ(load_tiny_vocab(tiny_vocab_bpe(), GetParam().edit, &log), nullptr);
    // The message is searched for as a part of the log, so a case may stop early, for instance
    // before a number that depends on the size of the vocabulary.
    EXPECT_NE(log.find(std::string("error loading model vocabulary: ") + GetParam().message), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, VocabRefused, testing::Values(
    refusal_case{ "unknownModel", [](gguf_context * m) { gguf_set_val_str(m, "tokenizer.ggml.model", "GPT2"); },
                  "unknown tokenizer: 'GPT2'" },
    refusal_case{ "noMerges", [](gguf_context * m) { gguf_remove_key(m, "tokenizer.ggml.merges"); },
                  "cannot find tokenizer merges in model file\n" },
    refusal_case{ "mergesOfNumbers", [](gguf_context * m) {
                      // The key is present but its elements have the wrong type, which must give
                      // another message than the missing key of the case above.
                      const int32_t n[2] = { 1, 2 };
                      gguf_set_arr_data(m, "tokenizer.ggml.merges", GGUF_TYPE_INT32, n, 2);
                  }, "key tokenizer.ggml.merges must be an array of str" },
    refusal_case{ "tokensOfNumbers", [](gguf_context * m) {
                      const int32_t n[2] = { 1, 2 };
                      gguf_set_arr_data(m, "tokenizer.ggml.tokens", GGUF_TYPE_INT32, n, 2);
                  }, "key tokenizer.ggml.tokens must be an array of str" },
    refusal_case{ "invalidTokenText", [](gguf_context * m) {
                      // C3 has to be followed by a byte from 80 to BF. The bracket is 28, so the
                      // second text is not valid UTF-8.
                      const char * texts[2] = { "a", "\xC3(" };
                      gguf_set_arr_str(m, "tokenizer.ggml.tokens", texts, 2);
                      // The list now has two tokens, so the longer score and type lists have to
                      // go. Otherwise the load would fail on their length and not on the text.
                      gguf_remove_key(m, "tokenizer.ggml.scores");
                      gguf_remove_key(m, "tokenizer.ggml.token_type");
                  }, "invalid character" },
    refusal_case{ "invalidMergeText", [](gguf_context * m) {
                      // F8 cannot begin a UTF-8 character, so converting the merge text has to
                      // fail.
                      const char * merges[1] = { "\xF8 a" };
                      gguf_set_arr_str(m, "tokenizer.ggml.merges", merges, 1);
                  }, "failed to convert utf8 to codepoint" },
    refusal_case{ "spacePrefixNotBool", [](gguf_context * m) { gguf_set_val_u32(m, "tokenizer.ggml.add_space_prefix", 1); },
                  "key tokenizer.ggml.add_space_prefix has wrong type u32 but expected type bool" },
    refusal_case{ "typesShort", [](gguf_context * m) {
                      const int32_t types[1] = { 1 };
                      gguf_set_arr_data(m, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types, 1);
                  }, "key tokenizer.ggml.token_type has 1 entries but the vocabulary has" }),
    [](const testing::TestParamInfo<refusal_case> & info) { return std::string(info.param.name); });

} // namespace
