// The SentencePiece-style and byte-pair tokenisers against plain references that join over the
// whole text with a standard priority queue and compare texts, as the rules are written. Long
// random texts reach what the tokenisers do for speed: words joined apart, long texts cut where no
// token straddles, the compact queue and its tie order.
#include "vocab_fixture.h"

#include "model/llama-model.h"
#include "unicode/unicode.h"
#include "vocab/llama-tokenizers.h"

#include <gtest/gtest.h>

#include <queue>
#include <random>

namespace {

// Rebuilds both joining rules in a slow, plain form and requires the same ids from the tokenisers.
// A text is cut into characters, neighbours are joined in place in one vector, and the surviving
// symbols are turned into ids. Symbols hold offsets, so each step needs the same text again. A
// length of 0 marks a symbol taken over by its left neighbour. The last test checks the rank queue
// alone against a sorted vector. Seeds are fixed, so a failure repeats.
struct ref_symbol {
    int prev, next;
    size_t offset, n;
};

std::vector<ref_symbol> ref_symbols(const std::string & text) {
    std::vector<ref_symbol> symbols;
    for (size_t offs = 0; offs < text.size();) {
        // The top four bits of the lead byte give the length: 0xC3 gives 12, so two bytes, and
        // 0xE4 gives 14, so three. Values below 12 cover ASCII and stray continuation bytes, one
        // byte each. The minimum shortens a sequence cut off by the end of the text: 0xE4 with two
        // bytes left becomes a symbol of two.
        const uint8_t lead = (uint8_t) text[offs] >> 4;
        const size_t len = std::min<size_t>(lead < 12 ? 1 : lead < 14 ? 2 : lead == 14 ? 3 : 4, text.size() - offs);
        const int i = (int) symbols.size();
        symbols.push_back({ i - 1, offs + len == text.size() ? -1 : i + 1, offs, len });
        offs += len;
    }
    return symbols;
}

// Joins by the key of each neighbouring pair (none when key_of gives nothing), first key first.
template <class Key, class KeyOf>
void ref_join(const std::string & text, std::vector<ref_symbol> & symbols, KeyOf key_of) {
    struct cand {
        int left, right;
        Key key;
        std::string joined;
        // std::priority_queue hands out the greatest element, so the order is reversed: a lower
        // key counts as greater, and on equal keys so does the smaller left index. With equal keys
        // at left 0 and 2, the one at 0 comes out first.
        bool operator<(const cand & o) const { return o.key < key || (o.key == key && left > o.left); }
    };
    std::priority_queue<cand> queue;
    const auto add = [&](int l, int r) {
        if (l < 0 || r < 0) {
            return;
        }
        const std::string a = text.substr(symbols[l].offset, symbols[l].n), b = text.substr(symbols[r].offset, symbols[r].n);
        Key key;
        if (key_of(a, b, key)) {
            queue.push({ l, r, key, a + b });
        }
    };
    for (int i = 1; i < (int) symbols.size(); ++i) {
        add(i - 1, i);
    }
    while (!queue.empty()) {
        // A copy, because pop() destroys the element that top() refers to.
        const cand c = queue.top();
        queue.pop();
        ref_symbol & l = symbols[c.left];
        ref_symbol & r = symbols[c.right];
        // Entries stay queued when their symbols change, so outdated ones are dropped here. In
        // "llll" with equal keys, joining 0 and 1 empties symbol 1, and the queued pair 1 and 2 is
        // skipped. If a side has only grown, its length is not 0, but the joined text no longer
        // matches.
        if (l.n == 0 || r.n == 0 || text.substr(l.offset, l.n) + text.substr(r.offset, r.n) != c.joined) {
            continue;
        }
        // Neighbours are adjacent in the text, so adding the length is enough. The left symbol
        // keeps its index, which the tie order relies on.
        l.n += r.n;
        r.n = 0;
        l.next = r.next;
        if (r.next >= 0) {
            symbols[r.next].prev = c.left;
        }
        // Only the pairs on either side of the new symbol are new. At the ends of the text an
        // index is -1, and add ignores it.
        add(l.prev, c.left);
        add(c.left, l.next);
    }
}

// Lower is first: scores are negated.
std::vector<llama_token> ref_spm(const llama_vocab & vocab, const std::string & text) {
    std::vector<ref_symbol> symbols = ref_symbols(text);
    ref_join<float>(text, symbols, [&](const std::string & a, const std::string & b, float & key) {
        const auto it = vocab.token_to_id.find(a + b);
        if (it == vocab.token_to_id.end()) {
            return false;
        }
        // A high score must join first, so a token with score 9 gets key -9.
        key = -vocab.id_to_token[it->second].score;
        return true;
    });
    std::vector<llama_token> out;
    // Symbol 0 has no left neighbour to absorb it, so the chain can start there. An empty text has
    // no symbols and skips the loop.
    for (int i = symbols.empty() ? -1 : 0; i != -1; i = symbols[i].next) {
        const std::string piece = text.substr(symbols[i].offset, symbols[i].n);
        const auto it = vocab.token_to_id.find(piece);
        if (it != vocab.token_to_id.end()) {
            out.push_back(it->second);
            continue;
        }
        // Reached only by a single character that was not joined, since each join needs its result
        // to be a token.
        for (const char c : piece) {
            out.push_back(llama_byte_to_token(vocab, (uint8_t) c));
        }
    }
    return out;
}

std::vector<llama_token> ref_bpe_word(const llama_vocab & vocab, const std::string & word) {
    std::vector<ref_symbol> symbols = ref_symbols(word);
    ref_join<int>(word, symbols, [&](const std::string & a, const std::string & b, int & key) {
        // The rank belongs to the pair, not to the joined text: "l" with "lo" is a different entry
        // from "ll" with "o".
        const auto it = vocab.bpe_ranks.find({ a, b });
        if (it == vocab.bpe_ranks.end()) {
            return false;
        }
        key = it->second;
        return true;
    });
    std::vector<llama_token> out;
    // Joins keep the left index, so vector order is still text order and the links need not be
    // followed.
    for (const ref_symbol & s : symbols) {
        if (s.n > 0) {
            // There is no byte fall-back here: at() throws for a piece without a token, so
            // vocabulary and test texts must give every final piece one.
            out.push_back(vocab.token_to_id.at(word.substr(s.offset, s.n)));
        }
    }
    return out;
}

std::string random_text(std::mt19937 & rng, const std::vector<std::string> & parts, size_t n_bytes) {
    std::string text;
    // Whole parts are appended, so the text can run past n_bytes by less than one part, and no
    // character is cut.
    while (text.size() < n_bytes) {
        text += parts[rng() % parts.size()];
    }
    return text;
}

TEST(TokenizerReference, SentencePieceLongTexts) {
    tiny_vocab inner = tiny_vocab_spm();
    inner.add("a" + WORD_START + "b", 9.0f); // a join may now cross a word start
    const model_ptr plain = load_tiny_vocab(tiny_vocab_spm());
    const model_ptr crossing = load_tiny_vocab(inner);
    ASSERT_TRUE(plain && crossing);
    ASSERT_FALSE(plain->vocab.has_inner_word_start);
    ASSERT_TRUE(crossing->vocab.has_inner_word_start);

    std::mt19937 rng(7);
    const std::vector<std::string> words = { "hello", "world", "ab", "bc", "abc", "ll", "he", "lo", "or", "ld", "x",
                                             "\xC3\xA9", "\xE4\xB8\x80", "a", "b" };
    for (const model_ptr * m : { &plain, &crossing }) {
        for (const size_t n_bytes : { (size_t) 300, (size_t) 20000 }) {
            for (const bool spaces : { false, true }) {
                std::vector<std::string> parts = words;
                // Without these, the only word start is the one put in front, and the text is one
                // long word. Adding it twice makes it 2 of 17 parts.
                if (spaces) {
                    parts.push_back(WORD_START);
                    parts.push_back(WORD_START);
                }
                const std::string text = WORD_START + random_text(rng, parts, n_bytes);
                std::vector<llama_token> got;
                // Called directly because the text already holds its word starts, so both sides
                // read identical bytes.
                llm_tokenizer_spm(m->get()->vocab).tokenize(text, got);
                ASSERT_EQ(got, ref_spm(m->get()->vocab, text)) << n_bytes << (spaces ? " with spaces" : "");
                // Makes sure that the long text really offers places to cut; otherwise the
                // comparison above could pass without testing them.
                if (n_bytes > 10000 && !spaces) { // the long word is joined in parts
                    const auto is_token = [&](std::string_view t, uint64_t h) { return m->get()->vocab.find_token(t, h) >= 0; };
                    EXPECT_GT(llm_safe_cuts(text, m->get()->vocab.max_token_len, is_token).size(), 2u);
                }
            }
        }
    }
}

TEST(TokenizerReference, BytePairLongWords) {
    const model_ptr model = load_tiny_vocab(tiny_vocab_bpe("gpt-2"));
    ASSERT_NE(model, nullptr);
    const llama_vocab & vocab = model->vocab;
    std::mt19937 rng(11);
    const std::vector<std::string> parts = { "hello", "he", "ll", "l", "o", "lo", "world", "or", "ld", "w", "r", "d", "x" };
    for (const size_t n_bytes : { (size_t) 50, (size_t) 3000, (size_t) 30000 }) {
        const std::string text = " " + random_text(rng, parts, n_bytes) + ", " + random_text(rng, parts, n_bytes / 3);
        std::vector<llama_token> want;
        // The words come back in byte-level form, so their pieces can be looked up directly.
        // Joining each word apart keeps merges from crossing words.
        for (const std::string & word : unicode_regex_split(text, llm_tokenizer_bpe::regex_exprs(vocab.type_pre))) {
            const std::vector<llama_token> ids = ref_bpe_word(vocab, word);
            want.insert(want.end(), ids.begin(), ids.end());
        }
        EXPECT_EQ(tokenize(model.get(), text), want) << n_bytes;
    }
    const std::string word = random_text(rng, parts, 30000);
    // Cuts depend here on merge results, not on tokens.
    const auto is_merged = [&](std::string_view t, uint64_t h) { return vocab.is_bpe_merge_result(t, h); };
    EXPECT_GT(llm_safe_cuts(word, vocab.max_merge_len, is_merged).size(), 2u);
    EXPECT_TRUE(vocab.is_bpe_merge_result("llo"));
    EXPECT_FALSE(vocab.is_bpe_merge_result("lo"));
}

TEST(TokenizerReference, BytePairRunsOfOneCharacter) {
    // merges on runs of spaces, none of which can be cut: the long-word queue does all the work
    tiny_vocab v = tiny_vocab_bpe("gpt-2");
    const std::string G = "\xC4\xA0";
    // These compete within a run. With ranks in list order, seven spaces become three pairs and a
    // single, then a four, a pair and a single. The pair and single rank before the four and pair,
    // so the result is a four and a three.
    for (const std::string & m : { G + " " + G, G + G + " " + G + G, G + G + " " + G, G + G + G + G + " " + G + G,
                                   "l " + G, G + " ll" }) {
        v.merges.push_back(m);
        const size_t space = m.find(' ');
        // The joined text must also be a token, or the reference would throw on it.
        v.add(m.substr(0, space) + m.substr(space + 1));
    }
    const model_ptr model = load_tiny_vocab(v);
    ASSERT_NE(model, nullptr);
    const llama_vocab & vocab = model->vocab;
    std::mt19937 rng(5);
    for (const size_t n : { (size_t) 7, (size_t) 5001, (size_t) 12345 }) {
        std::string text = "x";
        for (size_t i = 0; i < n; ++i) {
            text += rng() % 50 == 0 ? 'l' : ' ';
        }
        std::vector<llama_token> want;
        for (const std::string & w : unicode_regex_split(text, llm_tokenizer_bpe::regex_exprs(vocab.type_pre))) {
            const std::vector<llama_token> ids = ref_bpe_word(vocab, w);
            want.insert(want.end(), ids.begin(), ids.end());
        }
        EXPECT_EQ(tokenize(model.get(), text), want) << n;
        // A text of spaces alone is one word, so the reference takes it without a split, but needs
        // it in byte-level form first.
        EXPECT_EQ(tokenize(model.get(), std::string(n, ' ')), ref_bpe_word(vocab, tiny_byte_level(std::string(n, ' '))))
            << n;
    }
}

TEST(TokenizerReference, RankQueuePopsInRankThenLeftOrder) {
    llm_rank_queue queue;
    std::mt19937 rng(3);
    std::vector<llm_bigram_bpe> pushed;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 500; ++i) {
            // There are 200 times 7, or 1400, possible entries and 1500 pushes, so some entries
            // repeat. Equal ones are interchangeable, and comparing key and left is enough.
            const llm_bigram_bpe e{ (int32_t) (rng() % 200), (int32_t) (rng() % 7), 2 };
            queue.push(e);
            pushed.push_back(e);
        }
        std::sort(pushed.begin(), pushed.end(), llm_bigram_bpe_before());
        // pop half, then push more: later pushes may come before what is left
        for (int i = 0; i < 250; ++i) {
            const llm_bigram_bpe got = queue.pop();
            ASSERT_EQ(got.key, pushed.front().key);
            ASSERT_EQ(got.left, pushed.front().left);
            pushed.erase(pushed.begin());
        }
    }
    // 750 entries are left after three rounds of 500 pushes and 250 pops.
    while (!queue.empty()) {
        const llm_bigram_bpe got = queue.pop();
        ASSERT_EQ(got.key, pushed.front().key);
        ASSERT_EQ(got.left, pushed.front().left);
        pushed.erase(pushed.begin());
    }
    EXPECT_TRUE(pushed.empty());
}

} // namespace
