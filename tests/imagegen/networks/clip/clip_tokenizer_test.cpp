// The CLIP tokenizer against a naive tokenizer written here from the definition (regular-expression
// word split, pair set recomputed every round, vocabulary rebuilt from the merges text), on the
// built-in list and on a small list of its own; and the word classes, callback and long inputs.
#include "model/model-loader.h"
#include "networks/clip/clip-tokenizer.h"
#include "util/strings.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Builds a slow reference encoder from a merges text and holds CLIPTokenizer's ids against it. The
// constructor fills the tables from the text; encode then cleans the prompt, cuts it into words,
// passes each through bpe and looks the pieces up in vocab. Both tokenizers in a comparison must
// be loaded from the same merges, since an id is just a position in the vocabulary that text
// produces. The remaining tests pin down word splitting, the callback's contract and very long
// input, where the reference would be too slow and only the size of the result is checked.
struct naive_tokenizer {
    std::map<std::u32string, int>                            vocab;
    std::map<std::pair<std::u32string, std::u32string>, int> ranks;
    std::map<int, std::u32string>                            bytes;

    explicit naive_tokenizer(const std::string & merges) {
        for (const auto & p : bytes_to_unicode()) {
            bytes[p.first] = p.second;
        }
        // Order fixes the ids: byte symbols take 0 to 255, the same symbols with the end-of-word
        // mark 256 to 511, merge products start at 512, and the two special tokens come last.
        std::vector<std::u32string> texts;
        for (const auto & p : bytes_to_unicode()) {
            texts.push_back(p.second);
        }
        for (const auto & p : bytes_to_unicode()) {
            texts.push_back(p.second + U"</w>");
        }
        const std::u32string all   = utf8_to_utf32(merges);
        // Skips the version line. In the loop below, a last line without a newline would be
        // dropped, so the merges text must end in one.
        size_t               begin = all.find(U'\n') + 1;
        int                  rank  = 0;
        for (size_t end; (end = all.find(U'\n', begin)) != std::u32string::npos; begin = end + 1) {
            const std::u32string line = all.substr(begin, end - begin);
            const size_t         sp   = line.find(U' ');
            const auto           pair = std::make_pair(line.substr(0, sp), line.substr(sp + 1));
            // The line number is the priority, lower merging first; the product gets id 512 plus
            // that number.
            ranks[pair]               = rank++;
            texts.push_back(pair.first + pair.second);
        }
        texts.push_back(U"<|startoftext|>");
        texts.push_back(U"<|endoftext|>");
        for (size_t i = 0; i < texts.size(); ++i) {
            vocab[texts[i]] = (int) i;
        }
    }

    std::vector<std::u32string> bpe(const std::u32string & word) const {
        std::vector<std::u32string> s;
        for (size_t i = 0; i < word.size(); ++i) {
            // The mark belongs to the last symbol only, so a merge written with it can apply only
            // at the end of a word.
            s.push_back(std::u32string(1, word[i]) + (i + 1 == word.size() ? U"</w>" : U""));
        }
        while (s.size() > 1) {
            const std::pair<std::u32string, std::u32string> * best = nullptr;
            int                                               low  = 1 << 30;
            std::set<std::pair<std::u32string, std::u32string>> pairs;
            for (size_t i = 1; i < s.size(); ++i) {
                pairs.emplace(s[i - 1], s[i]);
            }
            for (const auto & p : pairs) {
                const auto it = ranks.find(p);
                if (it != ranks.end() && it->second < low) {
                    low  = it->second;
                    // Points at the key inside ranks, which does not change during encoding,
                    // rather than into the set rebuilt each round.
                    best = &it->first;
                }
            }
            if (best == nullptr) {
                break;
            }
            std::vector<std::u32string> next;
            // Replaces the chosen pair from left to right without overlap. With the small list,
            // "aaaaa" becomes aa, aa, a</w> and stops there, as none of the remaining pairs is
            // ranked; "aaaa" goes through aa, a, a</w> to aaa, a</w>.
            for (size_t i = 0; i < s.size();) {
                if (i + 1 < s.size() && s[i] == best->first && s[i + 1] == best->second) {
                    next.push_back(s[i] + s[i + 1]);
                    i += 2;
                } else {
                    next.push_back(s[i++]);
                }
            }
            s = next;
        }
        return s;
    }

    std::vector<int32_t> encode(const std::string & text) const {
        std::string clean = std::regex_replace(text, std::regex("\\s+"), " ");
        clean             = trim(clean);
        for (char & c : clean) {
            // The cast matters because tolower is undefined for negative values other than EOF,
            // which bytes from 0x80 up would be where char is signed.
            c = (char) tolower((unsigned char) c);
        }
        // The first alternative that matches wins, so special tokens and contractions must precede
        // the general classes. Digits match singly, while letters and other symbols match as runs.
        const std::regex words("<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[[:alpha:]]+|[[:digit:]]|"
                               "[^[:space:][:alpha:][:digit:]]+",
                               std::regex::icase);
        std::vector<int32_t> ids;
        for (auto it = std::sregex_iterator(clean.begin(), clean.end(), words); it != std::sregex_iterator(); ++it) {
            std::u32string w;
            for (unsigned char c : it->str()) {
                // One symbol per byte, not per character: a two-byte UTF-8 letter enters bpe as
                // two symbols.
                w += bytes.at(c);
            }
            for (const auto & piece : bpe(w)) {
                // The lookup cannot miss, since a piece is either a byte symbol, marked or not, or
                // the product of a listed merge.
                ids.push_back(vocab.at(piece));
            }
        }
        return ids;
    }
};

const on_new_token_cb_t no_callback = [](const std::string &, size_t &, std::vector<int32_t> &) { return false; };

std::string random_text(uint32_t & seed, size_t n, const std::string & alphabet) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned wraparound is intended. The seed is passed by reference, so successive calls
        // continue one repeatable sequence; the index uses the high bits because the low bits of
        // such a generator repeat quickly.
        seed = seed * 1664525u + 1013904223u;
        s += alphabet[(seed >> 16) % alphabet.size()];
    }
    return s;
}

// A list of its own: a few merges that exercise left-greedy rounds, padded to the required length.
std::string small_merges() {
    std::string text = "#version: 0.2\na a\nb a</w>\naa a\nab ab\na b\nb a\naa aa</w>\nba ba</w>\n";
    // 8 merges above plus 48886 here make 48894; with 512 byte symbols and 2 special tokens that
    // is the 49408 expected of vocab_size. The filler never fires, because no merge builds a
    // symbol such as "p8".
    for (int i = 8; i < 48894; ++i) {
        text += "p" + std::to_string(i) + " q\n";
    }
    return text;
}

TEST(ClipTokenizer, MatchesTheNaiveTokenizer) {
    for (const std::string & merges : {ModelLoader().load_merges(), small_merges()}) {
        CLIPTokenizer tokenizer;
        tokenizer.load_from_merges(merges);
        EXPECT_EQ(tokenizer.vocab_size(), 49408u);
        const naive_tokenizer naive(merges);
        uint32_t              seed = 7;
        for (int i = 0; i < 300; ++i) {
            // Lengths cycle from 1 to 40. The mixed alphabet draws the two bytes of an accented
            // letter separately, so broken UTF-8 is compared as well.
            const std::string text = random_text(seed, 1 + i % 40, i % 2 ? "aab " : "a photo of the cat, 'sS2!\t\xc3\xa9");
            EXPECT_EQ(tokenizer.encode(text, no_callback), naive.encode(text)) << "'" << text << "'";
        }
    }
}

TEST(ClipTokenizer, WordClasses) {
    CLIPTokenizer tokenizer;
    tokenizer.load_from_merges(ModelLoader().load_merges());
    const naive_tokenizer naive(ModelLoader().load_merges());
    auto                  count = [&](const std::string & t) { return tokenizer.encode(t, no_callback).size(); };
    EXPECT_TRUE(tokenizer.encode("", no_callback).empty());
    EXPECT_TRUE(tokenizer.encode(" \t\n ", no_callback).empty());
    EXPECT_EQ(tokenizer.encode("A  Cat", no_callback), tokenizer.encode("a cat", no_callback));
    EXPECT_EQ(count("2024"), 4u);
    const std::vector<int32_t> one = tokenizer.encode("x", no_callback);
    ASSERT_EQ(one.size(), 1u);
    // A one-letter word is its own last symbol, so its id lies in the marked range.
    EXPECT_GE(one[0], 256);
    EXPECT_LT(one[0], 512);
    EXPECT_EQ(tokenizer.encode("it's", no_callback), naive.encode("it 's"));
    EXPECT_EQ(tokenizer.encode("don't", no_callback), naive.encode("don 't"));
    EXPECT_EQ(tokenizer.encode("<|startoftext|>", no_callback), naive.encode("<|startoftext|>"));
    // Typed in a prompt, the special token is spelled out through bpe, whose last piece carries
    // the end mark, so it cannot yield the single start id.
    EXPECT_NE(tokenizer.encode("<|startoftext|>", no_callback), std::vector<int32_t>{CLIP_BOS_TOKEN_ID});
    EXPECT_EQ(tokenizer.encode("\xff\x80", no_callback), naive.encode("\xff\x80")); // every byte kept
}

TEST(ClipTokenizer, CallbackConsumesText) {
    CLIPTokenizer tokenizer;
    tokenizer.load_from_merges(ModelLoader().load_merges());
    int  calls = 0;
    auto take_star = [&](const std::string & text, size_t & pos, std::vector<int32_t> & ids) {
        ++calls;
        const size_t at = text.find_first_not_of(' ', pos);
        if (at != std::string::npos && text[at] == '*') {
            // Lies beyond the vocabulary, so it can only have come from the callback.
            ids.push_back(99999);
            pos = at + 1;
            return true;
        }
        return false;
    };
    const std::vector<int32_t> ids = tokenizer.encode("a * b", take_star);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], 99999);
    // One call per word: declined at "a", accepted at "*", declined at "b".
    EXPECT_EQ(calls, 3);
    calls = 0;
    auto take_all = [&](const std::string & text, size_t & pos, std::vector<int32_t> & out) {
        ++calls;
        out.push_back(1);
        pos = text.size();
        return true;
    };
    EXPECT_EQ(tokenizer.encode("every word here", take_all), std::vector<int32_t>{1});
    EXPECT_EQ(calls, 1);
    // A callback that claims success without consuming is treated as declining.
    auto stuck = [](const std::string &, size_t &, std::vector<int32_t> &) { return true; };
    EXPECT_EQ(tokenizer.encode("a cat", stuck), tokenizer.encode("a cat", no_callback));
}

TEST(ClipTokenizer, LongWordsAndPromptsFinish) {
    CLIPTokenizer tokenizer;
    tokenizer.load_from_merges(ModelLoader().load_merges());
    uint32_t seed = 1;
    // Without spaces this is a single word of about a million letters, so merging that rescans the
    // word each round would take far too long.
    EXPECT_FALSE(tokenizer.encode(random_text(seed, 1 << 20, "etaoinshr"), no_callback).empty());
    EXPECT_EQ(tokenizer.encode(random_text(seed, 1 << 20, "a "), no_callback).size() > 1000, true);
}

} // namespace
