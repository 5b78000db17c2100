// The GPT-family tokeniser over a small committed vocabulary (read with json_parse), the word
// splitter's cases, and json_parse on well-formed and malformed files.
#include "gpt-vocab.h"
#include "longest-match.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <unistd.h>

namespace {

// Checks how text becomes token ids, from cutting out special tokens and splitting words to the
// longest match inside a word, and how a vocabulary file is read. Table rows give expected results
// by hand, mostly against the fixture vocabulary, while the sweeping tests compute them a second,
// slower way: with the standard regex engine, or by trying each piece length. Size tests use
// inputs so long that work growing with the square of the length would show as a stall. Unknown
// bytes are reported on stderr, so many tests capture that stream, and one capture has to end
// before the next begins.
gpt_vocab fixture_vocab() {
    gpt_vocab vocab;
    // The path is joined at compile time, so QLFN_GPT_FIXTURES has to be defined as a string
    // literal when this is built.
    for (const auto & [text, id] : json_parse(QLFN_GPT_FIXTURES "/vocab.json")) {
        vocab.token_to_id[text] = id;
        vocab.id_to_token[id]   = text;
    }
    return vocab;
}

TEST(GptVocabFile, ReadsEveryEntryWithItsEscapes) {
    const gpt_vocab vocab = fixture_vocab();
    // The count pins the fixture: an entry added to vocab.json means changing this number, and a
    // key listed twice would count once.
    EXPECT_EQ(vocab.token_to_id.size(), 20u);
    EXPECT_EQ(vocab.token_to_id.at(" world"), 1);
    EXPECT_EQ(vocab.token_to_id.at(" "), 2);
    EXPECT_EQ(vocab.token_to_id.at("\n"), 15);
    EXPECT_EQ(vocab.token_to_id.at("\"q\""), 19);
}

// `special` is in registration order, which decides between tokens that start at the same byte.
// `unknown_bytes` is the number of report lines expected on stderr, not a number of ids.
struct tokenize_case {
    const char *              name;
    std::string               text;
    std::vector<std::string>  special;
    std::vector<int32_t>      ids;
    int                       unknown_bytes;
};
TEST_ROW_NAME(tokenize_case, name)

const tokenize_case k_tokenize_cases[] = {
    { "empty", "", {}, {}, 0 },
    { "word_with_its_leading_space", "Hello world", {}, { 0, 1 }, 0 },
    { "second_space_stays_with_the_word", "Hello  world", {}, { 0, 2, 1 }, 0 },
    { "missing_spaced_word_falls_back_to_space", "a b", {}, { 5, 2, 6 }, 0 },
    { "contraction", "don't", {}, { 11, 12 }, 0 },
    { "longest_match_first", "123", {}, { 13, 14 }, 0 },
    { "line_feeds_are_words", "a\n\nb", {}, { 5, 15, 15, 6 }, 0 },
    { "registered_special_token", "a<|end|>b", { "<|end|>" }, { 5, 4, 6 }, 0 },
    { "unregistered_special_token_is_text", "a<|end|>b", {}, { 5, 7, 8, 9, 8, 10, 6 }, 0 },
    { "first_registered_wins", "a<|end|>b", { "<|e", "<|end|>" }, { 5, 16, 17, 18, 8, 10, 6 }, 0 },
    { "special_token_twice", "<|end|><|end|>", { "<|end|>" }, { 4, 4 }, 0 },
    { "empty_special_token_ignored", "ab", { "" }, { 5, 6 }, 0 },
    { "unknown_byte_dropped", "a\xff" "b", {}, { 5, 6 }, 1 },
};

class Tokenize : public testing::TestWithParam<tokenize_case> {};

TEST_P(Tokenize, GivesTheIdsAndReportsUnknownBytes) {
    const tokenize_case & c     = GetParam();
    gpt_vocab             vocab = fixture_vocab();
    // Registering in row order matters for "a<|end|>b" with "<|e" ahead of "<|end|>": the shorter
    // token is cut first (16), and the rest, "nd|>b", is left as ordinary text giving 17, 18, 8,
    // 10, 6.
    for (const std::string & s : c.special) {
        vocab.add_special_token(s);
    }
    testing::internal::CaptureStderr();
    const std::vector<int32_t> ids = gpt_tokenize(vocab, c.text);
    const std::string          err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, c.ids);
    int lines = 0;
    // Counts the report lines by their fixed start. Searching again from p + 1 steps past the line
    // just found, without which the loop would never end.
    for (size_t p = err.find("gpt_tokenize: unknown token '"); p != std::string::npos;
         p        = err.find("gpt_tokenize: unknown token '", p + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, c.unknown_bytes) << err;
}

// The prefix names this suite Texts/Tokenize, which keeps it apart from the plain Tokenize tests
// below. Those use another fixture class, and GoogleTest fails a suite that mixes fixture classes.
INSTANTIATE_TEST_SUITE_P(Texts, Tokenize, testing::ValuesIn(k_tokenize_cases), test_names::param_name);

// The cutting of special tokens against the pattern it stands for: the tokens escaped and joined
// by "|" in registration order, searched by the standard regex engine, and the text between the
// cuts tokenised with nothing registered. Every text of up to five bytes over bytes that the
// tokens share, including pattern metacharacters, with tokens that overlap and prefix each other.
TEST(Tokenize, CutsSpecialTokensAsTheirPatternDoes) {
    // The order is part of the test. "<|a" comes after its own prefix "<|" and so never wins:
    // "<|a" is cut as "<|" and leaves "a". An earlier start beats an earlier registration, so
    // "a*." is cut as "a*" and then ".", although "*." was registered before both.
    const std::vector<std::string> specials = { "<|", "*.", "<|a", "a*", ".", "|a|" };
    const std::regex escape(R"([\[\\\^\$\.\|\?\*\+\(\)\{\}])");
    std::string joined;
    for (const std::string & token : specials) {
        // Puts a backslash before each metacharacter, so "*." becomes "\*\." and matches only
        // itself. The "|" between tokens is added unescaped and stays an alternation, whose
        // branches are tried from left to right.
        joined += (joined.empty() ? "" : "|") + std::regex_replace(token, escape, R"(\$&)");
    }
    const std::regex cut(joined);

    gpt_vocab plain;
    // Each byte of the alphabet below is a key here, so no byte is dropped and a wrong cut has to
    // show in the ids. "<|" is also a special token, which tells a cut from an ordinary match.
    for (const char * key : { "<", "|", "a", ".", "*", "<|", "|a" }) {
        plain.token_to_id[key] = int32_t(plain.token_to_id.size());
    }
    gpt_vocab vocab = plain;
    for (const std::string & token : specials) {
        // Ids from 100 up stay clear of the plain ones. For "<|" this replaces the plain id in
        // `vocab` alone, so finding that text without cutting it would give a different id in
        // `plain`.
        vocab.token_to_id[token] = int32_t(100 + vocab.special_tokens.size());
        vocab.add_special_token(token);
    }

    const std::string alphabet = "<|a.*";
    std::vector<std::string> texts = { "" };
    // The list grows while it is read, shortest texts first, so the loop ends at the first text of
    // five bytes with all of them already added: 1 + 5 + 25 + 125 + 625 + 3125 = 3906 texts. It
    // goes by index because push_back may move the elements.
    for (size_t begin = 0; begin < texts.size() && texts[begin].size() < 5; ++begin) {
        for (char c : alphabet) {
            texts.push_back(texts[begin] + c);
        }
    }
    for (const std::string & text : texts) {
        std::vector<int32_t> expected;
        std::string rest = text;
        std::smatch m;
        while (std::regex_search(rest, m, cut)) {
            const std::vector<int32_t> before = gpt_tokenize(plain, m.prefix().str());
            expected.insert(expected.end(), before.begin(), before.end());
            expected.push_back(vocab.token_to_id.at(m.str()));
            // The match refers into `rest`, so prefix and token have to be read before this
            // assignment. str() makes its copy of the suffix before `rest` is overwritten.
            rest = m.suffix().str();
        }
        const std::vector<int32_t> after = gpt_tokenize(plain, rest);
        expected.insert(expected.end(), after.begin(), after.end());
        ASSERT_EQ(gpt_tokenize(vocab, text), expected) << text;
    }
}

TEST(Tokenize, EmptyVocabularyReportsEveryByte) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(gpt_tokenize(gpt_vocab{}, "ab c").empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "gpt_tokenize: unknown token 'a'\ngpt_tokenize: unknown token 'b'\n"
                   "gpt_tokenize: unknown token ' '\ngpt_tokenize: unknown token 'c'\n");
}

// A very long word must stay cheap: the match is bounded by the longest key.
TEST(Tokenize, LongWordIsLinear) {
    gpt_vocab vocab;
    vocab.token_to_id["a"] = 5;
    EXPECT_EQ(gpt_tokenize(vocab, std::string(200000, 'a')).size(), 200000u);
}

// Against one very long key too: every position used to try each length up to that key's, 2 * 10^9
// lookups for this word.
TEST(Tokenize, LongWordAgainstAVeryLongKeyIsLinear) {
    gpt_vocab vocab;
    vocab.token_to_id["a"]                           = 5;
    // The two long keys press in different ways. The run of b's is really matched, twice in 40000
    // letters. The run of a's ending in "b" shares up to 19999 letters with the text at each
    // position but never completes, since a space follows the a's.
    vocab.token_to_id[std::string(20000, 'b')]       = 6;
    vocab.token_to_id[std::string(19999, 'a') + "b"] = 7;
    // the second word's space is no key: reported and dropped
    testing::internal::CaptureStderr();
    const std::vector<int32_t> ids = gpt_tokenize(vocab, std::string(100000, 'a') + " " + std::string(40000, 'b'));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpt_tokenize: unknown token ' '\n");
    ASSERT_EQ(ids.size(), 100002u);
    EXPECT_TRUE(std::all_of(ids.begin(), ids.begin() + 100000, [](int32_t id) { return id == 5; }));
    EXPECT_EQ(ids[100000], 6);
    EXPECT_EQ(ids[100001], 6);
}

// The plain longest match (every end from the word's end down) gives the same ids, on words over
// three letters against keys of many lengths.
TEST(Tokenize, SameAsThePlainLongestMatch) {
    // The seed is fixed and the values are reduced with % rather than through a distribution,
    // whose results may differ between standard libraries, so a failing word comes back on each
    // run.
    std::mt19937 rng(5);
    gpt_vocab vocab;
    for (int k = 0; k < 300; ++k) {
        std::string key;
        for (int c = 1 + (int) (rng() % 10); c > 0; --c) {
            key += (char) ('a' + rng() % 3);
        }
        // emplace keeps the first id when a key is drawn again, so an id may be missing from the
        // map, but no two keys share one.
        vocab.token_to_id.emplace(key, k);
    }
    vocab.token_to_id.emplace(std::string(50, 'c'), 300);
    vocab.token_to_id.emplace(std::string(80, 'a') + "b", 301);
    const auto plain = [&](const std::string & word) {
        return longest_match_pieces(word, [&](const std::string & text) {
            const auto it = vocab.token_to_id.find(text);
            // Ids start at 0, so -1 can stand for a text that is no key.
            return it == vocab.token_to_id.end() ? -1 : it->second;
        });
    };
    // Words aimed at the two long keys: 120 c's hold the 50-letter key twice with 20 left over,
    // the next word is the other key exactly, and the third is one letter short of it and has to
    // fall back to shorter keys.
    const std::vector<std::string> named = { std::string(120, 'c'), std::string(80, 'a') + "b",
                                             std::string(79, 'a') + "b", "abcabcabc", "d" };
    for (int k = 0; k < 200 + (int) named.size(); ++k) {
        std::string word;
        if (k < (int) named.size()) {
            word = named[k];
        } else {
            for (int c = 1 + (int) (rng() % (k % 10 == 0 ? 300 : 30)); c > 0; --c) {
                // Words draw on four letters and keys on three, so each 'd' is an unknown byte and
                // the match has to resume after it.
                word += (char) ('a' + rng() % 4);
            }
        }
        SCOPED_TRACE(word);
        testing::internal::CaptureStderr();
        const std::vector<int32_t> ids = gpt_tokenize(vocab, word);
        // Ends the capture before the assertion, which returns from the test on failure and would
        // otherwise leave stderr captured.
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(ids, plain(word));
    }
}

// Many cuts must stay cheap too: a registered token that never occurs is not searched for again
// after every cut (this text took about 30 minutes so; 150,000 cuts took 90 seconds).
TEST(Tokenize, ManySpecialTokensStayLinear) {
    gpt_vocab vocab;
    vocab.token_to_id["<|end|>"] = 4;
    vocab.add_special_token("<|user|>");
    vocab.add_special_token("<|end|>");
    std::string text;
    for (int i = 0; i < 700000; ++i) {
        text += "<|end|>";
    }
    const std::vector<int32_t> ids = gpt_tokenize(vocab, text);
    EXPECT_EQ(ids.size(), 700000u);
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](int32_t id) { return id == 4; }));
}

// Greedy longest match with every piece length tried, over the words of the text (no specials).
std::vector<int32_t> per_length_reference(const gpt_vocab & vocab, const std::string & text) {
    std::vector<std::string> words;
    // The words come from gpt_split_words itself, so this reference judges the matching inside
    // words and not where words are cut. The SplitWords tests cover the cutting.
    gpt_split_words(text, words);
    std::vector<int32_t> ids;
    for (const std::string & word : words) {
        const std::vector<int32_t> pieces = longest_match_pieces(word, [&](const std::string & piece) {
            const auto it = vocab.token_to_id.find(piece);
            return it == vocab.token_to_id.end() ? -1 : it->second;
        });
        ids.insert(ids.end(), pieces.begin(), pieces.end());
    }
    return ids;
}

gpt_vocab vocab_of(const std::vector<std::string> & keys) {
    gpt_vocab vocab;
    for (size_t i = 0; i < keys.size(); ++i) {
        // A key's id is its place in the list, and a repeated key takes the last one: {"a", "b",
        // "a"} gives "a" 2 and "b" 1.
        vocab.token_to_id[keys[i]] = int32_t(i);
    }
    return vocab;
}

// There is no column of expected ids: the test computes them with per_length_reference, so a new
// row needs only keys and a text.
struct match_case {
    const char *             name;
    std::vector<std::string> keys;
    std::string              text;
};
TEST_ROW_NAME(match_case, name)

class LongestMatch : public testing::TestWithParam<match_case> {};

TEST_P(LongestMatch, EqualsTryingEveryLength) {
    const gpt_vocab vocab = vocab_of(GetParam().keys);
    testing::internal::CaptureStderr();
    const std::vector<int32_t> ids = gpt_tokenize(vocab, GetParam().text);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, per_length_reference(vocab, GetParam().text));
}

// In "abbcabbb" the key sorting closest below the text is "abba", yet it does not match, and the
// answer is the shorter "abb". An empty key must never be taken, as it would use up no bytes. With
// a key of 40 a's, 100 a's give two long pieces and 20 single ones.
const match_case k_match_cases[] = {
    {"prefix_chain", {"a", "ab", "abc", "abcd"}, "abcabdabcdd"},
    {"greater_key_shares_a_head", {"a", "ab", "abz"}, "abyab"},
    {"longest_is_not_the_nearest", {"ab", "abb", "abba"}, "abbcabbb"},
    {"empty_key", {"", "x"}, "xyx"},
    {"nothing_below", {"m", "n"}, "abmz"},
    {"long_key_unused", {"a", "b", std::string(300, 'c')}, "abab cccd"},
    {"long_key_used", {"a", std::string(40, 'a')}, std::string(100, 'a')},
    {"bytes_above_ascii", {"\xc3", "\xc3\xa9", "\xff"}, "\xc3\xa9\xc3\xff\xfe"},
};
INSTANTIATE_TEST_SUITE_P(Vocabularies, LongestMatch, testing::ValuesIn(k_match_cases), test_names::param_name);

// Random vocabularies over a few letters, so keys share heads in every way.
TEST(LongestMatch, EqualsTryingEveryLengthOnGeneratedVocabularies) {
    std::mt19937 rng(337);
    const char   letters[] = {'a', 'b', 'c'};
    const auto   random_text = [&](size_t max_len) {
        std::string t(1 + rng() % max_len, 'a');
        for (char & c : t) {
            // sizeof counts the letters because a char is one byte. With no space among them, each
            // generated text is a single word.
            c = letters[rng() % sizeof(letters)];
        }
        return t;
    };
    testing::internal::CaptureStderr();
    for (int k = 0; k < 2000; ++k) {
        std::vector<std::string> keys;
        for (size_t n = 1 + rng() % 12; n > 0; --n) {
            keys.push_back(random_text(6));
        }
        const gpt_vocab   vocab = vocab_of(keys);
        const std::string text  = random_text(40);
        const auto        ids   = gpt_tokenize(vocab, text);
        if (ids != per_length_reference(vocab, text)) {
            // FAIL returns at once, so the capture opened before the loop has to be closed here as
            // well as after it.
            testing::internal::GetCapturedStderr();
            FAIL() << "text '" << text << "'";
        }
    }
    testing::internal::GetCapturedStderr();
}

// A model whose vocabulary holds one very long key: every position of a long word once tried
// every length up to it, an hour's work for this word.
TEST(LongestMatch, LongKeyLeavesALongWordFast) {
    // The long key needs 65536 b's in a row, while the text repeats "baa", so only single letters
    // match and each byte gives one id.
    const gpt_vocab vocab = vocab_of({"a", "b", std::string(size_t(1) << 16, 'b') + "c"});
    std::string     text(size_t(1) << 20, 'a');
    for (size_t i = 0; i < text.size(); i += 3) {
        text[i] = 'b';
    }
    const std::vector<int32_t> ids = gpt_tokenize(vocab, text);
    ASSERT_EQ(ids.size(), text.size());
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 0);
}

// In each row the words joined together give the text back: splitting drops nothing, not even
// whitespace or control bytes.
struct split_case {
    const char *             name;
    std::string              text;
    std::vector<std::string> words;
};
TEST_ROW_NAME(split_case, name)

const split_case k_split_cases[] = {
    { "one_space_joins", "ab cd", { "ab", " cd" } },
    { "two_spaces", "ab  cd", { "ab", " ", " cd" } },
    { "contraction", "don't", { "don", "'t" } },
    { "upper_case_is_no_contraction", "DON'T", { "DON", "'", "T" } },
    { "contraction_inside_punctuation", "?'s", { "?'", "s" } },
    { "all_contractions", "'s't're've'm'll'd", { "'s", "'t", "'re", "'ve", "'m", "'ll", "'d" } },
    { "digits_apart_from_letters", "ab12 34", { "ab", "12", " 34" } },
    { "spaced_punctuation", "a ,!b", { "a", " ,!", "b" } },
    { "line_feeds", "a\n\nb", { "a", "\n", "\n", "b" } },
    { "tab_then_space", "a\t b", { "a", "\t", " b" } },
    { "trailing_whitespace", "a  \t", { "a", "  \t" } },
    { "lone_trailing_space", "a ", { "a", " " } },
    { "high_bytes_are_punctuation", "abc\xc3\xa9", { "abc", "\xc3\xa9" } },
    { "control_bytes_are_punctuation", std::string("a\x01\0b", 4), { "a", std::string("\x01\0", 2), "b" } },
};

class SplitWords : public testing::TestWithParam<split_case> {};

TEST_P(SplitWords, CutsTheTextIntoItsWords) {
    // The entry already present shows that gpt_split_words appends. A caller that reuses a vector
    // has to clear it first.
    std::vector<std::string> words{ "kept" };
    gpt_split_words(GetParam().text, words);
    std::vector<std::string> expected{ "kept" };
    expected.insert(expected.end(), GetParam().words.begin(), GetParam().words.end());
    EXPECT_EQ(words, expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, SplitWords, testing::ValuesIn(k_split_cases), test_names::param_name);

// The scanner against the word pattern itself, run by the standard regex engine (fine on texts this
// short), on every text of up to four bytes over one byte of each kind the pattern tells apart.
TEST(SplitWords, AgreesWithThePatternOnEveryShortText) {
    // The branch `\s+(?!\S)` gives back the last whitespace byte before a word. In "ab  cd" it
    // first takes both spaces, sees "c", retreats to one, and the second space joins " cd". The
    // final `\s+` picks up a lone line feed before a letter, where the lookahead cannot succeed.
    const std::regex pattern(R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
    // With 's' and 'l' the contractions "'s" and "'ll" can form, and 'R' is a letter that starts
    // none. The ten bytes make 11111 texts.
    const std::string alphabet = { ' ', '\n', '\v', '\'', 's', 'l', 'R', '7', '.', '\xC3' };
    std::vector<std::string> texts = { "" };
    for (size_t begin = 0; begin < texts.size() && texts[begin].size() < 4; ++begin) {
        for (char c : alphabet) {
            texts.push_back(texts[begin] + c);
        }
    }
    for (const std::string & text : texts) {
        std::vector<std::string> expected;
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
            expected.push_back(it->str());
        }
        std::vector<std::string> words;
        gpt_split_words(text, words);
        ASSERT_EQ(words, expected) << testing::PrintToString(text);
    }
}

// `entries` is what survives a damaged file. An unreadable value leaves a new key at 0 but a known
// key at its earlier id, and a file that ends inside an entry loses that entry and keeps those
// before it.
struct json_case {
    const char *                   name;
    std::string                    content;
    std::map<std::string, int32_t> entries;
};
TEST_ROW_NAME(json_case, name)

const json_case k_json_cases[] = {
    { "bare_quoted_and_bad_values", "{\"a\":1, \"b\" : \"2\", \"c\":x}", { { "a", 1 }, { "b", 2 }, { "c", 0 } } },
    { "leading_space_is_no_object", " {\"a\":1}", {} },
    { "too_short", "{", {} },
    { "empty", "", {} },
    { "space_escape", "{\"\\u0120word\":3}", { { " word", 3 } } },
    { "line_feed_escape", "{\"\\u010a\":4}", { { "\n", 4 } } },
    { "other_escapes_stay", "{\"\\\\n\\u0041\":5}", { { "\\\\n\\u0041", 5 } } },
    { "later_entry_wins", "{\"a\":1,\"a\":2}", { { "a", 2 } } },
    { "bad_value_keeps_earlier_id", "{\"a\":7,\"a\":\"z\"}", { { "a", 7 } } },
    { "empty_value", "{\"a\":,\"b\":2}", { { "a", 0 }, { "b", 2 } } },
    { "too_large_for_32_bits", "{\"a\":4294967296,\"b\":-2147483648}", { { "a", 0 }, { "b", INT32_MIN } } },
    { "sign_and_leading_blanks", "{\"a\":\"  -12xyz\"}", { { "a", -12 } } },
    { "cut_in_key", "{\"a\":1,\"bc", { { "a", 1 } } },
    { "cut_after_key", "{\"a\":1,\"b\"  ", { { "a", 1 } } },
    { "cut_in_bare_value", "{\"a\":1,\"b\":22", { { "a", 1 } } },
    { "cut_in_quoted_value", "{\"a\":1,\"b\":\"22", { { "a", 1 } } },
    { "trailing_backslash", "{\"a\\", {} },
    { "nul_bytes", std::string("{\"a\0b\":1\0}", 11), { { std::string("a\0b", 3), 1 } } },
};

class JsonParse : public testing::TestWithParam<json_case> {};

TEST_P(JsonParse, ReadsTheEntries) {
    // The process id keeps test processes running side by side from writing the same file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qlfn-json-" + std::to_string(getpid()) + ".json");
    {
        // The stream lives in its own block, so it is flushed and closed before json_parse opens
        // the file.
        std::ofstream out(path, std::ios::binary);
        out << GetParam().content;
    }
    const auto parsed = json_parse(path.string());
    std::filesystem::remove(path);
    // Copied into the table's own map type, so the comparison does not depend on which container
    // json_parse returns.
    const std::map<std::string, int32_t> entries(parsed.begin(), parsed.end());
    EXPECT_EQ(entries, GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(Files, JsonParse, testing::ValuesIn(k_json_cases), test_names::param_name);

// A missing file and an empty one give the same empty map, so only the message on stderr tells
// them apart.
TEST(JsonParse, MissingFileGivesAnEmptyMap) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(json_parse("/nonexistent/qlfn-vocab.json").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open /nonexistent/qlfn-vocab.json\n");
}

} // namespace
