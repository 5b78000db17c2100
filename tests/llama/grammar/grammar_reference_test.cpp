// The candidate filter and token acceptance against a plain reference that follows the rules as
// written: recursive expansion of every alternative, one recursive rejection per stack, the class
// items walked one by one. Generated rule tables (nullable and right-recursive rules, negated
// classes, ranges across the UTF-8 lengths) and token texts that split characters reach what the
// engine does for speed: expanding each equal stack once, candidates moving on in shared groups,
// indexed classes.
#include "grammar/llama-grammar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using E      = llama_grammar_element;
using stack  = llama_grammar_stack;
using stacks = llama_grammar_stacks;

// Guards each push onto a stack: a position that closes an alternative is never stored, so the top
// of a stack is a class or a rule reference.
bool ends_sequence(const E * pos) {
    return pos->type == LLAMA_GRETYPE_END || pos->type == LLAMA_GRETYPE_ALT;
}

// Whether c is one of the class's items, and the element after the class.
std::pair<bool, const E *> ref_member(const E * pos, uint32_t c) {
    bool found = false;
    // The first item is a CHAR or CHAR_NOT and only the later ones are CHAR_ALT, so the body has
    // to run once before the type is tested. The walk goes on after a hit because callers need the
    // position behind the class: for CHAR 'a', RNG_UPPER 'c', CHAR_ALT 0xE9 that is three elements
    // on.
    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= c && c <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == c;
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);
    return { found, pos };
}

// Comparing the two truth values covers both kinds of class: a CHAR matches when c is an item, a
// CHAR_NOT when it is not.
bool ref_match(const E * pos, uint32_t c) {
    return ref_member(pos, c).first == (pos->type == LLAMA_GRETYPE_CHAR);
}

// Whether the unfinished character can still complete to a code point the class admits: for a
// class of members, one item meets the completions; a negated class admits the character unless
// its items hold every completion.
bool ref_match_partial(const E * pos, llama_partial_utf8 partial) {
    // A negative n_remain marks a broken sequence. With one byte to come, a value below 2 could
    // only complete to something under 0x80, which has a one-byte form: value 1 would give 0x40 to
    // 0x7F.
    if (partial.n_remain < 0 || (partial.n_remain == 1 && partial.value < 2)) {
        return false;
    }
    // The missing bytes carry six bits each, so the completions run from all zeros to all ones.
    // After C3, value is 3 with one byte to come, which gives 0xC0 to 0xFF.
    uint32_t low = partial.value << (6 * partial.n_remain);
    const uint32_t high = low | ((1u << (6 * partial.n_remain)) - 1);
    // A value of 0 comes from a lead such as E0 or F0, where the smallest completions would be
    // overlong. The range then starts at the first code point that needs the length: 0x800 with
    // two bytes to come, 0x10000 with three.
    if (low == 0) {
        low = partial.n_remain == 2 ? 0x800 : 0x10000;
    }
    std::vector<std::pair<uint32_t, uint32_t>> items;
    for (const E * item = pos;;) {
        const bool is_range = item[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER;
        items.push_back({ item->value, is_range ? item[1].value : item->value });
        item += is_range ? 2 : 1;
        if (item->type != LLAMA_GRETYPE_CHAR_ALT) {
            break;
        }
    }
    if (pos->type == LLAMA_GRETYPE_CHAR) {
        for (const auto & [first, last] : items) {
            // Two closed ranges meet when each starts no later than the other ends: 0xC0 to 0xFF
            // meets the item 0xE0 to 0x7FF, so C3 is admitted.
            if (first <= high && low <= last) {
                return true;
            }
        }
        return false;
    }
    // walk up from low through the items that hold it
    for (uint64_t c = low; c <= high;) {
        // 64 bits wide so that the step past an item ending at the largest 32-bit value does not
        // wrap to 0.
        uint64_t next = c;
        for (const auto & [first, last] : items) {
            if (first <= c && c <= last) {
                next = std::max<uint64_t>(next, (uint64_t) last + 1);
            }
        }
        // No item holds c, so c is a completion the negated class admits. For C3 and the items
        // 0xC0-0xDF and 0xE0-0x7FF, c goes from 0xC0 to 0xE0 to 0x800, past high, and the
        // character is refused; without the first item the walk stops at 0xC0 at once.
        if (next == c) {
            return true;
        }
        c = next;
    }
    return false;
}

// Every stack equal to one already met gives the same stacks again, so it is expanded once; the
// rest is the expansion as written.
void ref_advance(const llama_grammar_rules & rules, const stack & s, stacks & out,
                 std::set<stack> & met) {
    if (!met.insert(s).second) {
        return;
    }
    // Expansion ends at an empty stack, where the grammar may end, or at a class, which needs a
    // character before anything else can happen.
    if (s.empty() || s.back()->type != LLAMA_GRETYPE_RULE_REF) {
        if (std::find(out.begin(), out.end(), s) == out.end()) {
            out.push_back(s);
        }
        return;
    }
    const E * pos = s.back();
    for (const E * alt = rules[pos->value].data();;) {
        stack next(s.begin(), s.end() - 1);
        // The continuation goes below the alternative, so it is resumed once the alternative is
        // read. A reference that comes last leaves nothing behind, which keeps right recursion
        // from deepening the stack.
        if (!ends_sequence(pos + 1)) {
            next.push_back(pos + 1);
        }
        // An empty alternative pushes nothing, so the continuation becomes the top; this is how
        // nullable rules are passed over.
        if (!ends_sequence(alt)) {
            next.push_back(alt);
        }
        ref_advance(rules, next, out, met);
        while (!ends_sequence(alt)) {
            alt++;
        }
        if (alt->type != LLAMA_GRETYPE_ALT) {
            break;
        }
        alt++;
    }
}

stacks ref_expand(const llama_grammar_rules & rules, const stack & s) {
    stacks out;
    std::set<stack> met;
    ref_advance(rules, s, out, met);
    return out;
}

// Stacks that cannot read c drop out, and an empty stack can read nothing more. If none is left
// the result is empty.
stacks ref_accept(const llama_grammar_rules & rules, const stacks & from, uint32_t c) {
    stacks out;
    for (const stack & s : from) {
        if (s.empty() || !ref_match(s.back(), c)) {
            continue;
        }
        stack next(s.begin(), s.end() - 1);
        const E * after = ref_member(s.back(), c).second;
        if (!ends_sequence(after)) {
            next.push_back(after);
        }
        for (stack & e : ref_expand(rules, next)) {
            // Different stacks can lead to the same one after c. Keeping each once makes the size
            // of the result the number of distinct stacks, which the test's limit relies on.
            if (std::find(out.begin(), out.end(), e) == out.end()) {
                out.push_back(std::move(e));
            }
        }
    }
    return out;
}

llama_grammar_candidates ref_reject(const llama_grammar_rules & rules, const stacks & set,
                                    const llama_grammar_candidates & candidates);

// Returns the candidates this one stack cannot take. Code points end with a 0, and each recursion
// through ref_reject moves the remaining candidates one code point on, so the depth is bounded by
// the longest text.
llama_grammar_candidates ref_reject_for_stack(const llama_grammar_rules & rules, const stack & s,
                                              const llama_grammar_candidates & candidates) {
    llama_grammar_candidates rejects;
    if (s.empty()) {
        for (const auto & c : candidates) {
            // The grammar is over on this stack, so only a text fully read and without a pending
            // character passes.
            if (*c.code_points != 0 || c.partial_utf8.n_remain != 0) {
                rejects.push_back(c);
            }
        }
        return rejects;
    }
    llama_grammar_candidates next;
    for (const auto & c : candidates) {
        if (*c.code_points == 0) {
            // The text is used up. A pending character must still be able to complete to something
            // the class admits; without one the candidate is accepted.
            if (c.partial_utf8.n_remain != 0 && !ref_match_partial(s.back(), c.partial_utf8)) {
                rejects.push_back(c);
            }
        } else if (ref_match(s.back(), *c.code_points)) {
            next.push_back({ c.index, c.code_points + 1, c.partial_utf8 });
        } else {
            rejects.push_back(c);
        }
    }
    if (next.empty()) {
        return rejects;
    }
    stack after(s.begin(), s.end() - 1);
    // Only the position behind the class is wanted, which does not depend on the character, so 0
    // serves.
    const E * after_class = ref_member(s.back(), 0).second;
    if (!ends_sequence(after_class)) {
        after.push_back(after_class);
    }
    for (const auto & r : ref_reject(rules, ref_expand(rules, after), next)) {
        // Steps back over the character this stack consumed. The rejects must leave as they came
        // in, because the next stack in ref_reject tries them from that same character.
        rejects.push_back({ r.index, r.code_points - 1, r.partial_utf8 });
    }
    return rejects;
}

llama_grammar_candidates ref_reject(const llama_grammar_rules & rules, const stacks & set,
                                    const llama_grammar_candidates & candidates) {
    // Each stack sees just what the stacks before it refused, so what is left at the end was
    // refused by all of them. With no stacks, every candidate is rejected.
    llama_grammar_candidates rejects = candidates;
    for (const stack & s : set) {
        rejects = ref_reject_for_stack(rules, s, rejects);
    }
    return rejects;
}

// The order in which stacks are found is not part of the comparison.
std::set<stack> as_set(const stacks & s) {
    return std::set<stack>(s.begin(), s.end());
}

// Code points of one to four UTF-8 bytes, and the class items built from them.
const uint32_t CODE_POINTS[] = { 'a', 'b', 'c', 0xE9, 0x7FF, 0x800, 0x20AC, 0x4E00, 0x1F600 };
constexpr size_t N_CODE_POINTS = sizeof(CODE_POINTS) / sizeof(CODE_POINTS[0]);

// The lead byte carries the length and the top bits, each later byte six more: 0x20AC becomes E2
// 82 AC.
std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += (char) c;
    } else if (c < 0x800) {
        s += (char) (0xC0 | (c >> 6));
        s += (char) (0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += (char) (0xE0 | (c >> 12));
        s += (char) (0x80 | ((c >> 6) & 0x3F));
        s += (char) (0x80 | (c & 0x3F));
    } else {
        s += (char) (0xF0 | (c >> 18));
        s += (char) (0x80 | ((c >> 12) & 0x3F));
        s += (char) (0x80 | ((c >> 6) & 0x3F));
        s += (char) (0x80 | (c & 0x3F));
    }
    return s;
}

void add_class(std::mt19937 & rng, std::vector<E> & rule) {
    // The second range begins inside the span 0xC0 to 0xFF that a lone C3 can complete to, so
    // partial matching meets a class that covers only part of the completions.
    static const std::pair<uint32_t, uint32_t> ranges[] = {
        { 'a', 'c' }, { 0xE0, 0x7FF }, { 0x1F000, 0x1FFFF },
    };
    const bool negated = rng() % 4 == 0;
    const int n_items = 1 + (int) (rng() % 3);
    for (int k = 0; k < n_items; k++) {
        // Negation sits on the first item alone and holds for the whole class; the items after it
        // are CHAR_ALT either way.
        const llama_gretype type = k > 0    ? LLAMA_GRETYPE_CHAR_ALT
                                 : negated ? LLAMA_GRETYPE_CHAR_NOT
                                           : LLAMA_GRETYPE_CHAR;
        if (rng() % 2 == 0) {
            const auto & r = ranges[rng() % 3];
            rule.push_back({ type, r.first });
            rule.push_back({ LLAMA_GRETYPE_CHAR_RNG_UPPER, r.second });
        } else {
            rule.push_back({ type, CODE_POINTS[rng() % N_CODE_POINTS] });
        }
    }
}

// Up to five rules. At the start of an alternative a reference names a later rule only, so no
// rule reaches itself before input; after a class it may name any rule.
std::vector<std::vector<E>> generate_rules(std::mt19937 & rng) {
    const uint32_t n_rules = 1 + (uint32_t) (rng() % 5);
    std::vector<std::vector<E>> rules(n_rules);
    for (uint32_t i = 0; i < n_rules; i++) {
        const int n_alts = 1 + (int) (rng() % 3);
        for (int a = 0; a < n_alts; a++) {
            if (a > 0) {
                rules[i].push_back({ LLAMA_GRETYPE_ALT, 0 });
            }
            // Set by a class only, not by a reference, since the referenced rule may match nothing
            // and would then leave the next reference still at the start.
            bool consumed = false;
            // A count of 0 leaves the alternative empty, which makes the rule nullable.
            for (int n = (int) (rng() % 5); n > 0; n--) {
                const uint32_t kind = rng() % 4;
                if (kind == 2 && i + 1 < n_rules) {
                    // With five rules and i at 2 this picks rule 3 or 4. The guard above keeps the
                    // last rule out, where the remainder would be taken by 0.
                    const uint32_t later = i + 1 + (uint32_t) (rng() % (n_rules - i - 1));
                    rules[i].push_back({ LLAMA_GRETYPE_RULE_REF, later });
                } else if (kind == 3 && consumed) {
                    rules[i].push_back({ LLAMA_GRETYPE_RULE_REF, (uint32_t) (rng() % n_rules) });
                } else {
                    // Also reached when a reference was drawn but is not permitted here.
                    add_class(rng, rules[i]);
                    consumed = true;
                }
            }
        }
        rules[i].push_back({ LLAMA_GRETYPE_END, 0 });
    }
    return rules;
}

// Texts of one to three characters, often cut at a byte inside a character; a few empty ones.
std::vector<std::string> generate_pieces(std::mt19937 & rng) {
    std::vector<std::string> pieces;
    for (int t = 0; t < 40; t++) {
        std::string s;
        for (int n = 1 + (int) (rng() % 3); n > 0; n--) {
            s += utf8(CODE_POINTS[rng() % N_CODE_POINTS]);
        }
        if (rng() % 3 == 0) {
            // Drops leading bytes but keeps at least one, so a text may open with continuation
            // bytes.
            s = s.substr(rng() % s.size());
        }
        if (rng() % 3 == 0 && s.size() > 1) {
            // Keeps between one byte and all but the last: the two bytes of é shrink to C3,
            // leaving a pending character.
            s = s.substr(0, 1 + rng() % (s.size() - 1));
        }
        pieces.push_back(rng() % 20 == 0 ? std::string() : s);
    }
    return pieces;
}

// The candidates the reference rejects: an empty text always, the rest by the stacks.
std::set<size_t> ref_rejected(const llama_grammar & g, const std::vector<std::string> & pieces) {
    std::set<size_t> rejected;
    // Owns the code points that the candidates point into, so it is sized once up front and must
    // outlive the ref_reject call.
    std::vector<std::vector<uint32_t>> decoded(pieces.size());
    llama_grammar_candidates candidates;
    for (size_t t = 0; t < pieces.size(); t++) {
        if (pieces[t].empty()) {
            rejected.insert(t);
            continue;
        }
        llama_partial_utf8 partial;
        // Decoding starts from the character the grammar has pending, so a text opening with a
        // continuation byte can complete what the previous token began.
        std::tie(decoded[t], partial) = decode_utf8(pieces[t], g.partial_utf8);
        candidates.push_back({ t, decoded[t].data(), partial });
    }
    for (const auto & r : ref_reject(g.rules, g.stacks, candidates)) {
        rejected.insert(r.index);
    }
    return rejected;
}

std::set<size_t> engine_rejected(const llama_grammar & g, const llama_grammar_vocab & vocab) {
    std::vector<llama_token_data> data;
    for (size_t t = 0; t < vocab.pieces.size(); t++) {
        data.push_back({ (llama_token) t, 1.0f, 0.0f });
    }
    llama_token_data_array candidates = { data.data(), data.size(), false };
    llama_grammar_apply(g, vocab, &candidates);
    std::set<size_t> rejected;
    for (size_t t = 0; t < data.size(); t++) {
        // All logits start at 1.0, so an infinite one was set by the filter.
        if (std::isinf(data[t].logit)) {
            rejected.insert(t);
        }
    }
    return rejected;
}

TEST(GrammarReference, FilterAndAcceptFollowTheRulesAsWritten) {
    // Far below the engine's limits, so that every answer it gives is complete.
    constexpr size_t max_ref_stacks = 256;
    // A fixed seed and plain remainders instead of library distributions repeat the same grammars
    // on each run.
    std::mt19937 rng(20270101);
    int n_grammars = 0;
    int n_accepted = 0;
    for (int round = 0; round < 3000; round++) {
        const std::vector<std::vector<E>> rules = generate_rules(rng);
        std::vector<const E *> ptrs;
        for (const auto & r : rules) {
            ptrs.push_back(r.data());
        }
        llama_grammar * g = llama_grammar_init(ptrs.data(), ptrs.size(), 0);
        const std::vector<std::string> pieces = generate_pieces(rng);
        // No id counts as end of generation, so every candidate is judged by its text.
        const llama_grammar_vocab vocab{ pieces, [](llama_token) { return false; } };
        n_grammars++;

        stacks expected;
        // Stacks hold element pointers and compare by address, so the reference walks the
        // grammar's own table rather than the local rules. An empty alternative of rule 0 starts
        // from the empty stack: the grammar may end at once.
        for (const E * alt = g->rules[0].data();;) {
            for (stack & s : ref_expand(g->rules, ends_sequence(alt) ? stack() : stack{ alt })) {
                if (std::find(expected.begin(), expected.end(), s) == expected.end()) {
                    expected.push_back(std::move(s));
                }
            }
            while (!ends_sequence(alt)) {
                alt++;
            }
            if (alt->type != LLAMA_GRETYPE_ALT) {
                break;
            }
            alt++;
        }
        ASSERT_EQ(as_set(g->stacks), as_set(expected)) << "round " << round;

        for (int step = 0; step < 12 && g->stacks.size() <= max_ref_stacks; step++) {
            const std::set<size_t> rejected = ref_rejected(*g, pieces);
            SCOPED_TRACE("round " + std::to_string(round) + ", step " + std::to_string(step));
            ASSERT_EQ(engine_rejected(*g, vocab), rejected);

            std::vector<llama_token> allowed;
            for (size_t t = 0; t < pieces.size(); t++) {
                if (rejected.count(t) == 0) {
                    allowed.push_back((llama_token) t);
                }
            }
            // Nothing can follow, for instance once the grammar is complete, so the round ends
            // here.
            if (allowed.empty()) {
                break;
            }
            const llama_token token = allowed[rng() % allowed.size()];
            // The decoding and the copy of the stacks must come before llama_grammar_accept_piece,
            // which moves the grammar's own state on.
            const auto [code_points, partial] = decode_utf8(pieces[token], g->partial_utf8);
            stacks next = g->stacks;
            // The size is tested after each character too, so one token cannot let the set keep
            // growing; the check below then leaves before the engine accepts the token.
            for (size_t k = 0; code_points[k] != 0 && next.size() <= max_ref_stacks; k++) {
                next = ref_accept(g->rules, next, code_points[k]);
            }
            if (next.size() > max_ref_stacks) {
                break;
            }
            ASSERT_TRUE(llama_grammar_accept_piece(*g, vocab, token));
            ASSERT_EQ(as_set(g->stacks), as_set(next));
            EXPECT_EQ(g->partial_utf8.value, partial.value);
            EXPECT_EQ(g->partial_utf8.n_remain, partial.n_remain);
            // With 3000 rounds the closing check asks for more than 9000 accepted tokens, over
            // three per grammar on average.
            n_accepted++;
        }
        llama_grammar_free(g);
    }
    // The generated tables reach far enough to be worth the comparison.
    EXPECT_GT(n_accepted, 3 * n_grammars);
}

} // namespace
