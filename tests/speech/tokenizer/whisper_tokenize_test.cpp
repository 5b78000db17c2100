// The tokenizer: the word split against the pattern it scans for (through the standard regular
// expressions on short texts), longest-match cutting against a naive search, the result-count
// protocol, unknown bytes, and a long word in bounded time and stack.
#include "longest-match.h"
#include "tokenizer/whisper-tokenize.h"
#include "whisper_fixture.h"

#include <random>
#include <regex>

namespace {

const tiny_whisper_file & vocab_model() {
    static const tiny_whisper_file file = [] {
        tiny_whisper_config c;
        c.n_audio_ctx = 64;
        c.n_text_ctx = 32;
        c.write_tensors = false;
        return tiny_whisper(c);
    }();
    return file;
}

std::vector<std::string> split(const std::string & text) {
    std::vector<std::string> words;
    for (std::string_view w : whisper_split_words(text)) {
        words.emplace_back(w);
    }
    return words;
}

// The split as the pattern defines it, by leftmost search.
std::vector<std::string> regex_split(const std::string & text) {
    static const std::regex re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
    std::vector<std::string> words;
    std::smatch m;
    std::string rest = text;
    while (std::regex_search(rest, m, re)) {
        words.push_back(m.str());
        rest = m.suffix();
    }
    return words;
}

struct split_case {
    const char *             name;
    std::string              text;
    std::vector<std::string> words;
};
TEST_ROW_NAME(split_case, name)

class WhisperSplit : public ::testing::TestWithParam<split_case> {};

TEST_P(WhisperSplit, CutsWordsAsThePattern) {
    EXPECT_EQ(split(GetParam().text), GetParam().words);
    EXPECT_EQ(regex_split(GetParam().text), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WhisperSplit,
    ::testing::Values(split_case{ "empty", "", {} }, split_case{ "two_words", "hello world", { "hello", " world" } },
                      split_case{ "contraction", "it's", { "it", "'s" } },
                      split_case{ "contraction_ll", "we'll go", { "we", "'ll", " go" } },
                      split_case{ "two_spaces", "a  b", { "a", " ", " b" } },
                      split_case{ "digits", "abc 123 x9", { "abc", " 123", " x", "9" } },
                      split_case{ "punctuation", "hi, you!", { "hi", ",", " you", "!" } },
                      split_case{ "trailing_space", "a   ", { "a", "   " } },
                      split_case{ "tab_before_word", "a\tb", { "a", "\t", "b" } },
                      split_case{ "lone_apostrophe", "' x'", { "'", " x", "'" } },
                      split_case{ "utf8", "caf\xc3\xa9 \xe2\x99\xaa", { "caf", "\xc3\xa9", " \xe2\x99\xaa" } }),
    test_names::param_name);

TEST(WhisperSplitRandom, EqualsThePatternOnRandomTexts) {
    const char alphabet[] = { 'a', 'b', 'Z', '0', '7', ' ', ' ', '\t', '\n', '\'', 's', 't', 'r', 'e', 'l',
                              'm', 'd', 'v', ',', '.', '-', '\xc3', '\xa9', '\xff' };
    std::mt19937 rng(7);
    for (int k = 0; k < 2000; ++k) {
        std::string text(rng() % 24, ' ');
        for (char & c : text) {
            c = alphabet[rng() % sizeof(alphabet)];
        }
        ASSERT_EQ(split(text), regex_split(text)) << "text '" << text << "'";
    }
}

// Longest match from the left with every piece length tried.
std::vector<whisper_token> naive_tokenize(const whisper_vocab & vocab, const std::string & text) {
    std::vector<whisper_token> ids;
    for (const std::string & word : regex_split(text)) {
        const std::vector<int32_t> pieces = longest_match_pieces(word, [&](const std::string & piece) {
            const auto it = vocab.token_to_id.find(piece);
            return it == vocab.token_to_id.end() ? -1 : (int32_t) it->second;
        });
        ids.insert(ids.end(), pieces.begin(), pieces.end());
    }
    return ids;
}

TEST(WhisperTokenize, VocabularyWordsRejoinAndMatchTheNaiveSearch) {
    whisper_context_ptr ctx = load_no_state(vocab_model());
    ASSERT_TRUE(ctx);
    const char * texts[] = { "hello world", "the quick brown fox jumps over the lazy dog", "it's 12 345, ok?",
                             "helloworld thequick", "  two  spaces\n", "\xe2\x99\xaa la la \xe2\x99\xaa" };
    for (const char * text : texts) {
        std::vector<whisper_token> ids(64);
        const int n = whisper_tokenize(ctx.get(), text, ids.data(), (int) ids.size());
        ASSERT_GT(n, 0) << text;
        ids.resize(n);
        std::string joined;
        for (whisper_token id : ids) {
            joined += whisper_token_to_str(ctx.get(), id);
        }
        EXPECT_EQ(joined, text);
        EXPECT_EQ(ids, naive_tokenize(ctx->vocab, text)) << text;
    }
    // Whole words win over their pieces.
    whisper_token ids[4];
    ASSERT_EQ(whisper_tokenize(ctx.get(), " world", ids, 4), 1);
    EXPECT_STREQ(whisper_token_to_str(ctx.get(), ids[0]), " world");
}

TEST(WhisperTokenize, TooSmallABufferGivesMinusTheCount) {
    whisper_context_ptr ctx = load_no_state(vocab_model());
    ASSERT_TRUE(ctx);
    std::vector<whisper_token> ids(2, -7);
    log_capture log;
    EXPECT_EQ(whisper_tokenize(ctx.get(), "hello world the", ids.data(), 2), -3);
    EXPECT_EQ(ids, (std::vector<whisper_token>{ -7, -7 }));
    EXPECT_TRUE(log.has("whisper_tokenize: too many resulting tokens: 3 (max 2)\n"));
    ids.resize(3);
    EXPECT_EQ(whisper_tokenize(ctx.get(), "hello world the", ids.data(), 3), 3);
    EXPECT_EQ(whisper_token_count(ctx.get(), "hello world the"), 3);

    log.lines.clear();
    EXPECT_EQ(whisper_token_count(ctx.get(), ""), 0);
    EXPECT_EQ(whisper_tokenize(ctx.get(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(whisper_token_count(ctx.get(), nullptr), 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST(WhisperTokenize, BytesNoTokenCoversAreDropped) {
    tiny_whisper_config c;
    c.n_audio_ctx = 64;
    c.n_text_ctx = 32;
    c.write_tensors = false;
    c.tokens = { "ab", "c", " ab" };
    whisper_context_ptr ctx = load_no_state(tiny_whisper(c));
    ASSERT_TRUE(ctx);
    log_capture log;
    whisper_token ids[8];
    ASSERT_EQ(whisper_tokenize(ctx.get(), "abxc ab", ids, 8), 3);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 2);
    EXPECT_TRUE(log.has("unknown token\n"));
    EXPECT_EQ(log.lines.size(), 1u);
}

// A megabyte of one class is one word: every position tries no more pieces than the longest token.
TEST(WhisperTokenize, MegabyteWordTakesBoundedTimeAndStack) {
    whisper_context_ptr ctx = load_no_state(vocab_model());
    ASSERT_TRUE(ctx);
    for (char c : { 'a', '(', ' ', '7' }) {
        const std::string text((size_t) 1 << 20, c);
        EXPECT_EQ(split(text).size(), 1u) << c;
        const int n = whisper_token_count(ctx.get(), text.c_str());
        EXPECT_GT(n, 0) << c;
        EXPECT_LE(n, 1 << 20) << c;
    }
}

// A vocabulary of the given texts, ids in order, as the loader fills it.
whisper_vocab vocab_of(const std::vector<std::string> & texts) {
    whisper_vocab vocab;
    for (size_t i = 0; i < texts.size(); ++i) {
        vocab.token_to_id[texts[i]] = (whisper_token) i;
        vocab.max_token_len = std::max(vocab.max_token_len, texts[i].size());
    }
    return vocab;
}

struct match_case {
    const char *             name;
    std::vector<std::string> tokens;
    std::string              text;
};
TEST_ROW_NAME(match_case, name)

class WhisperLongestMatch : public ::testing::TestWithParam<match_case> {};

TEST_P(WhisperLongestMatch, EqualsTheNaiveSearch) {
    const whisper_vocab vocab = vocab_of(GetParam().tokens);
    log_capture         log;
    EXPECT_EQ(whisper_vocab_tokenize(vocab, GetParam().text), naive_tokenize(vocab, GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Vocabularies, WhisperLongestMatch,
    ::testing::Values(
        match_case{ "prefix_chain", { "a", "ab", "abc", "abcd" }, "abcabdabcdd" },
        match_case{ "greater_text_shares_a_head", { "a", "ab", "abz" }, "abyab" },
        match_case{ "longest_is_not_the_nearest", { "ab", "abb", "abba" }, "abbcabbb" },
        match_case{ "empty_text_token", { "", "x" }, "xyx" },
        match_case{ "nothing_below", { "m", "n" }, "abmz" },
        match_case{ "long_token_unused", { "a", "b", std::string(300, 'c') }, "abab cccd" },
        match_case{ "long_token_used", { "a", std::string(40, 'a') }, std::string(100, 'a') },
        match_case{ "bytes_above_ascii", { "\xc3", "\xc3\xa9", "\xff" }, "\xc3\xa9\xc3\xff\xfe" }),
    test_names::param_name);

// Random vocabularies over a few letters, so token texts share heads in every way.
TEST(WhisperLongestMatch, EqualsTheNaiveSearchOnGeneratedVocabularies) {
    std::mt19937 rng(337);
    const char   letters[] = { 'a', 'b', 'c' };
    const auto   random_text = [&](size_t max_len) {
        std::string t(1 + rng() % max_len, 'a');
        for (char & c : t) {
            c = letters[rng() % sizeof(letters)];
        }
        return t;
    };
    log_capture log;
    for (int k = 0; k < 2000; ++k) {
        std::vector<std::string> tokens;
        for (size_t n = 1 + rng() % 12; n > 0; --n) {
            tokens.push_back(random_text(6));
        }
        const whisper_vocab vocab = vocab_of(tokens);
        const std::string   text  = random_text(40);
        ASSERT_EQ(whisper_vocab_tokenize(vocab, text), naive_tokenize(vocab, text)) << "text '" << text << "'";
    }
}

// A model whose vocabulary holds one very long text: every position of a long word once tried
// every length up to it, an hour's work for this word.
TEST(WhisperLongestMatch, LongTokenLeavesALongWordFast) {
    const whisper_vocab vocab = vocab_of({ "a", "b", std::string((size_t) 1 << 16, 'b') + "c" });
    std::string         text((size_t) 1 << 20, 'a');
    for (size_t i = 0; i < text.size(); i += 3) {
        text[i] = 'b';
    }
    const std::vector<whisper_token> ids = whisper_vocab_tokenize(vocab, text);
    ASSERT_EQ(ids.size(), text.size());
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 0);
}

} // namespace
