// Grammar texts through the parser and the engine: a JSON-like grammar over a vocabulary of single
// characters, longer pieces and pieces that split UTF-8 characters. At every step each token is
// allowed exactly when the text stays a prefix of a member, and the end exactly at a whole member,
// as an independent recogniser written here decides; seeded constrained generations are members.
// A few other grammars (classes, negation, escapes, repetitions, nested groups, characters split
// across tokens) are checked the same way against a reference that walks their parsed rules.
#include "grammar/grammar-parser.h"
#include "grammar/llama-grammar.h"
#include "runtime/llama-context.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The methods of the recogniser below mirror these rules by hand, so a change here needs the same
// change there. Three points are easy to miss: ws is one optional space and nothing more, a string
// may hold any character but a bare quote or backslash, and numbers may start with zeros.
const char * const json_grammar = R"(
root   ::= object
value  ::= object | array | string | number | ("true" | "false" | "null") ws
object ::= "{" ws ( string ":" ws value ( "," ws string ":" ws value )* )? "}" ws
array  ::= "[" ws ( value ( "," ws value )* )? "]" ws
string ::= "\"" ( [^"\\] | "\\" ["\\nt] )* "\"" ws
number ::= "-"? [0-9]+ ws
ws     ::= " "?
)";

// ---- the recogniser: recursive descent over code points; eof means "the text ran out while
// still consistent", i.e. it is a prefix ----

enum class R { ok, fail, eof };

// Reads the text once, left to right, without backing up: wherever the grammar offers a choice,
// the next code point settles it. It holds a reference to the code points, so the vector must
// outlive it, and i is only meaningful for one run from the start.
struct recogniser {
    const std::vector<uint32_t> & s;
    size_t i = 0;

    bool at_end() const { return i == s.size(); }
    R expect(uint32_t c) {
        if (at_end()) {
            return R::eof;
        }
        if (s[i] != c) {
            return R::fail;
        }
        i++;
        return R::ok;
    }
    // Never answers eof, even at the end of the text: the space is optional, so "{}" is already
    // whole although one more space could follow. This is also why callers may ignore the result.
    R ws() {
        if (!at_end() && s[i] == ' ') {
            i++;
        }
        return R::ok;
    }
    // Running out inside the word gives eof through expect, so "tr" counts as a start of "true",
    // while "trux" fails at its fourth character.
    R word(const char * w) {
        for (; *w; w++) {
            if (R r = expect((uint8_t) *w); r != R::ok) {
                return r;
            }
        }
        return ws();
    }
    R string() {
        if (R r = expect('"'); r != R::ok) {
            return r;
        }
        // Each pass consumes at least one code point or returns, so the loop ends with the text at
        // the latest. Newlines and non-ASCII characters pass through as ordinary content.
        while (true) {
            if (at_end()) {
                return R::eof;
            }
            const uint32_t c = s[i++];
            if (c == '"') {
                return ws();
            }
            // A backslash as the last character is still a prefix, since one of the four permitted
            // escapes may follow; the escaped character is consumed here so that an escaped quote
            // does not close the string.
            if (c == '\\') {
                if (at_end()) {
                    return R::eof;
                }
                const uint32_t e = s[i++];
                if (e != '"' && e != '\\' && e != 'n' && e != 't') {
                    return R::fail;
                }
            }
        }
    }
    R number() {
        if (!at_end() && s[i] == '-') {
            i++;
        }
        // A lone "-" stops here as eof, because at least one digit is still owed. Once a digit has
        // been read, the end of the text gives ok instead, and it is list that turns it into eof
        // while the bracket is open.
        if (at_end()) {
            return R::eof;
        }
        if (s[i] < '0' || s[i] > '9') {
            return R::fail;
        }
        while (!at_end() && s[i] >= '0' && s[i] <= '9') {
            i++;
        }
        return ws();
    }
    R value() {
        if (at_end()) {
            return R::eof;
        }
        // The alternatives of value begin with different characters, so one look ahead picks the
        // only candidate and a failure inside it is final.
        switch (s[i]) {
            case '{': return object();
            case '[': return array();
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default:  return (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) ? number() : R::fail;
        }
    }
    R pair() {
        if (R r = string(); r != R::ok) {
            return r;
        }
        if (R r = expect(':'); r != R::ok) {
            return r;
        }
        // The optional space before the colon was already taken by the ws that ends string, so
        // only the one after it is read here.
        ws();
        return value();
    }
    // "{" ws ( item ( "," ws item )* )? "}" ws, with items starting with first.
    R list(uint32_t open, uint32_t close, R (recogniser::*item)()) {
        if (R r = expect(open); r != R::ok) {
            return r;
        }
        ws();
        if (at_end()) {
            return R::eof;
        }
        // An immediate close is accepted only before the first item. After a comma the loop goes
        // straight to another item, so "[1,]" fails: value is called on "]", which begins no
        // value.
        if (s[i] != close) {
            while (true) {
                if (R r = (this->*item)(); r != R::ok) {
                    return r;
                }
                // After a whole item both a comma and the closing bracket are possible, so a text
                // ending here is a prefix. The test must also come before s[i] is read.
                if (at_end()) {
                    return R::eof;
                }
                if (s[i] != ',') {
                    break;
                }
                i++;
                ws();
            }
        }
        if (R r = expect(close); r != R::ok) {
            return r;
        }
        return ws();
    }
    R object() { return list('{', '}', &recogniser::pair); }
    R array() { return list('[', ']', &recogniser::value); }
};

// A character cut off at the end of the text: the code points it may still become.
struct pending_char {
    // Both bounds are inclusive.
    uint32_t low;
    uint32_t high;
};

// Strict UTF-8 (every piece of the test vocabularies is well formed or a cut of a well-formed
// character); false on a malformed text. A character cut off at the end becomes the pending one.
bool decode_pending(const std::string & text, std::vector<uint32_t> & out, std::optional<pending_char> & pending) {
    pending.reset();
    for (size_t i = 0; i < text.size();) {
        const uint8_t b = text[i];
        // The length comes from the leading bits: 0xC3 >> 5 is 6 and gives two bytes, 0xE4 >> 4 is
        // 14 and gives three, 0xF0 >> 3 is 30 and gives four. A continuation byte in lead
        // position, such as 0x80, matches none and gives 0, which makes the text malformed.
        const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0) {
            return false;
        }
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        int k = 1;
        for (; k < len && i + k < text.size(); k++) {
            const uint8_t c = text[i + k];
            if ((c >> 6) != 2) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // The missing continuation bytes carry six bits each, so all their values span one
        // contiguous range. After E4 B8, cp is 0x138 and one byte is missing: rest is 6, low is
        // 0x4E00 and high is 0x4E3F, which includes U+4E2D, the character that AD would complete.
        if (k < len) {
            const int rest = 6 * (len - k);
            uint32_t low = cp << rest;
            // With only zero bits so far, smaller values would be overlong encodings, which UTF-8
            // forbids. A lone E0 therefore starts at 0x800 and a lone F0 at 0x10000, the first
            // code points that need three and four bytes.
            if (low == 0) {
                low = len - k == 2 ? 0x800 : len - k == 3 ? 0x10000 : 0;
            }
            pending = pending_char{ low, (cp << rest) | ((1u << rest) - 1) };
            return true;
        }
        out.push_back(cp);
        i += len;
    }
    return true;
}

// Strict UTF-8; a character cut off at the end is completed with the largest continuation bytes,
// the only characters it could become being non-ASCII ones, which the grammar treats alike.
bool decode_strict(const std::string & text, std::vector<uint32_t> & out, bool & cut_off) {
    std::optional<pending_char> pending;
    if (!decode_pending(text, out, pending)) {
        return false;
    }
    cut_off = pending.has_value();
    if (cut_off) {
        out.push_back(pending->high);
    }
    return true;
}

// Returns whether some member starts with the text, and sets is_member on every path, also for
// malformed UTF-8. A whole member counts as a prefix too.
bool is_prefix(const std::string & text, bool & is_member) {
    std::vector<uint32_t> cps;
    bool cut_off = false;
    is_member = false;
    if (!decode_strict(text, cps, cut_off)) {
        return false;
    }
    recogniser rec{ cps };
    const R r = rec.object();
    // An ok with code points left over is neither prefix nor member: for "{}}" object stops after
    // two of three characters, and nothing can be appended to repair that.
    is_member = r == R::ok && rec.at_end() && !cut_off;
    return r == R::eof || (r == R::ok && rec.at_end());
}

// ---- the vocabulary ----

struct vocab {
    // The index of a piece is its token id, so the order of the pushes below fixes the ids.
    std::vector<std::string> pieces;
    llama_token eog;

    vocab() {
        // Single characters let the ASCII test texts be cut into tokens even where no longer piece
        // fits.
        for (const char * c : { "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "-", "0", "1", "2", "7" }) {
            pieces.push_back(c);
        }
        for (char c = 'a'; c <= 'z'; c++) {
            pieces.push_back(std::string(1, c));
        }
        // These pieces cross grammar symbols (a closing quote with its colon), stop inside a
        // character, or finish one and go on, so one token can advance the grammar by several
        // elements or by part of one. "\xA9" "b" is written as two literals because b is a hex
        // digit and would otherwise join the escape.
        for (const char * p : { "true", "false", "null", "{\"", "\":", "\": ", "\", ", "12", " [", "]}", "ab", "\\n", "e\"",
                                "\xC3\xA9", "\xE4\xB8\xAD", "\xC3", "\xA9", "\xE4", "\xB8", "\xAD", "\xE4\xB8", "\xAD\"",
                                "a\xC3", "\xA9" "b", "\xF0\x9F", "\x98\x80", "\xF0", "\x9F", "\x98", "\x80", "" }) {
            pieces.push_back(p);
        }
        pieces.push_back("</s>");
        eog = (llama_token) pieces.size() - 1;
    }
    llama_grammar_vocab view() const {
        // The lambda keeps its own copy of the id rather than a pointer to this object.
        const llama_token e = eog;
        return { pieces, [e](llama_token t) { return t == e; } };
    }
    // Longest match first.
    std::vector<llama_token> tokenize(const std::string & text) const {
        std::vector<llama_token> out;
        for (size_t i = 0; i < text.size();) {
            size_t best = 0, best_len = 0;
            for (size_t t = 0; t < pieces.size(); t++) {
                const std::string & p = pieces[t];
                // The strict comparison means that the empty piece is never chosen and that the
                // first of equally long pieces wins. The end token is left out, so its spelling
                // cannot match ordinary text. Near the end of the text compare looks at the
                // remaining bytes only, so a longer piece simply differs.
                if ((llama_token) t != eog && p.size() > best_len && text.compare(i, p.size(), p) == 0) {
                    best = t;
                    best_len = p.size();
                }
            }
            if (best_len == 0) {
                // Leaving the loop is necessary after the failure is recorded: i would not advance
                // and the loop would never end.
                ADD_FAILURE() << "no piece at byte " << i << " of " << text;
                break;
            }
            out.push_back((llama_token) best);
            i += best_len;
        }
        return out;
    }
};

struct grammar_deleter {
    void operator()(llama_grammar * g) const { llama_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<llama_grammar, grammar_deleter>;

// Parses the text and builds an engine grammar that starts at root. The parsed state is destroyed
// on return while the grammar lives on, so callers that need the rules parse the text again.
// Should the parse fail, the expectation does not stop the function; looking up "root" then throws
// and ends the test.
grammar_ptr parse_grammar(const char * text) {
    grammar_parser::parse_state state = grammar_parser::parse(text);
    EXPECT_FALSE(state.rules.empty());
    auto c_rules = state.c_rules();
    return grammar_ptr(llama_grammar_init(c_rules.data(), c_rules.size(), state.rule_ids.at("root")));
}

// Position equals token id, and the zero logits are finite, so after a call to llama_grammar_apply
// a non-finite logit marks a token that the grammar refused.
std::vector<llama_token_data> all_candidates(const vocab & v) {
    std::vector<llama_token_data> data;
    for (size_t i = 0; i < v.pieces.size(); i++) {
        data.push_back({ (llama_token) i, 0.0f, 0.0f });
    }
    return data;
}

// Checks every token of the vocabulary against the recogniser at the text so far.
void expect_allowed_exactly_prefixes(const llama_grammar & g, const vocab & v, const std::string & text) {
    std::vector<llama_token_data> data = all_candidates(v);
    // The array points into data, so what the engine writes to the logits is read back through
    // data below.
    llama_token_data_array a = { data.data(), data.size(), false };
    llama_grammar_apply(g, v.view(), &a);
    for (const llama_token_data & c : data) {
        const bool is_allowed = std::isfinite(c.logit);
        bool is_member = false;
        if (c.id == v.eog) {
            // Only is_member matters here: the end is right at a whole member and nowhere else,
            // even where the text is a good prefix.
            is_prefix(text, is_member);
            EXPECT_EQ(is_allowed, is_member) << "end after '" << text << "'";
        } else if (v.pieces[c.id].empty()) {
            // An empty piece leaves the text as it was, so the prefix test would accept it; the
            // engine is expected to refuse it regardless, and it needs its own branch.
            EXPECT_FALSE(is_allowed) << "empty piece after '" << text << "'";
        } else {
            EXPECT_EQ(is_allowed, is_prefix(text + v.pieces[c.id], is_member))
                << "piece '" << v.pieces[c.id] << "' after '" << text << "'";
        }
    }
}

struct text_case {
    const char * name;
    const char * text;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the fields, some of
// which hold broken UTF-8.
void PrintTo(const text_case & c, std::ostream * os) { *os << c.name; }

class JsonGrammar : public testing::TestWithParam<text_case> {};

TEST_P(JsonGrammar, TokensAllowedExactlyWhileThePrefixHolds) {
    const vocab v;
    grammar_ptr g = parse_grammar(json_grammar);
    const std::string text = GetParam().text;

    std::string so_far;
    // The whole vocabulary is checked before each token is accepted, so every state on the way is
    // covered. For "{\"a\":}" the tokens are {", a, ": and }; the last one is no prefix, its
    // refusal has just been checked, and the test ends there.
    for (llama_token t : v.tokenize(text)) {
        expect_allowed_exactly_prefixes(*g, v, so_far);
        bool is_member = false;
        if (!is_prefix(so_far + v.pieces[t], is_member)) {
            return; // a non-member: its first bad token was checked rejected above
        }
        ASSERT_TRUE(llama_grammar_accept_piece(*g, v.view(), t)) << "'" << v.pieces[t] << "' after '" << so_far << "'";
        so_far += v.pieces[t];
    }
    // Reached only by members: the end must now be allowed, along with whatever may still follow.
    expect_allowed_exactly_prefixes(*g, v, so_far);
}

// The first five texts are members and the rest are not. The names become part of the test names,
// which restricts them to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Grammar, JsonGrammar, testing::Values(
    text_case{ "empty_object", "{}" },
    text_case{ "one_pair", "{\"a\":1}" },
    text_case{ "nested", "{\"k\": [1, -2, \"x\", {}], \"t\":true, \"n\": {\"m\":[]}} " },
    text_case{ "escapes", "{\"s\":\"a\\\"b\\\\c\\n\"}" },
    text_case{ "split_characters", "{\"\xC3\xA9\":\"\xE4\xB8\xAD\xF0\x9F\x98\x80\", \"ab\xC3\xA9" "b\": null}" },
    text_case{ "missing_value", "{\"a\":}" },
    text_case{ "missing_colon", "{\"a\" 1}" },
    text_case{ "array_at_root", "[1]" },
    text_case{ "broken_keyword", "{\"a\":truex}" },
    text_case{ "bad_escape", "{\"a\":\"b\\q\"}" },
    text_case{ "trailing_brace", "{\"a\":1}}" },
    text_case{ "character_outside_string", "{\"a\":\xE4\xB8\xAD}" },
    text_case{ "lone_continuation", "{\"a\":\"\x80\"}" },
    text_case{ "broken_character", "{\"\xE4" "b\":1}" }),
    [](const auto & info) { return std::string(info.param.name); });

TEST(JsonGrammar, SeededGenerationsAreMembers) {
    const vocab v;
    llama_context ctx;
    // Sampling and noise have separate generators with fixed seeds. Neither is reset between runs,
    // so the runs differ from each other while the whole sequence repeats from one execution to
    // the next.
    ctx.rng.seed(2024);
    std::mt19937 noise_rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);

    for (int run = 0; run < 200; run++) {
        grammar_ptr g = parse_grammar(json_grammar);
        std::string text;
        bool ended = false;
        // The step limit turns a generation that never closes its brackets into a failure at the
        // check after the loop, instead of a hang.
        for (int step = 0; step < 2000 && !ended; step++) {
            std::vector<llama_token_data> data = all_candidates(v);
            for (auto & c : data) {
                const std::string & p = v.pieces[c.id];
                // Lean towards closing, so that generations end.
                c.logit = noise(noise_rng) + (c.id == v.eog ? 4.0f : (p == "}" || p == "]" || p == "\"") ? 2.0f
                                                              : (p == "{" || p == "[") ? -1.5f : 0.0f);
            }
            llama_token_data_array a = { data.data(), data.size(), false };
            // Comes after the logits are set and before sampling: the bias towards the end token
            // would otherwise let it win in the middle of an object.
            llama_grammar_apply(*g, v.view(), &a);
            const llama_token t = llama_sample_token(&ctx, &a);
            ASSERT_GE(t, 0) << "nothing allowed after '" << text << "'";
            ASSERT_TRUE(llama_grammar_accept_piece(*g, v.view(), t));
            if (t == v.eog) {
                ended = true;
            } else {
                text += v.pieces[t];
            }
        }
        ASSERT_TRUE(ended) << "run " << run << ": " << text;
        bool is_member = false;
        is_prefix(text, is_member);
        EXPECT_TRUE(is_member) << "run " << run << ": " << text;
    }
}

TEST(JsonGrammar, LeftRecursionIsRefusedWithItsMessage) {
    // The parser accepts this text, as its syntax is fine; the refusal comes from
    // llama_grammar_init, which throws. The index in the message is the rule id, 0 for root.
    grammar_parser::parse_state state = grammar_parser::parse("root ::= root \"a\"");
    ASSERT_FALSE(state.rules.empty());
    auto c_rules = state.c_rules();
    try {
        llama_grammar_init(c_rules.data(), c_rules.size(), state.rule_ids.at("root"));
        FAIL() << "no error";
    } catch (const std::runtime_error & err) {
        EXPECT_STREQ(err.what(), "unsupported grammar, left recursion detected for nonterminal at index 0");
    }
}

// ---- any grammar: a reference that walks the parsed rules by backtracking over code points ----

using E     = llama_grammar_element;
using rules = std::vector<std::vector<E>>;

// Whether a class admits a code point of [low, high] (positive classes when one item meets the
// range, negated ones when the items leave some of it out), and where the class ends.
std::pair<bool, const E *> class_meets(const E * pos, uint32_t low, uint32_t high) {
    // Read before the loop moves pos on to the later items, as only the first element tells a
    // negated class from a positive one.
    const bool positive = pos->type == LLAMA_GRETYPE_CHAR;
    bool meets = false;
    std::set<std::pair<uint32_t, uint32_t>> items;
    do {
        uint32_t a = pos->value, b = pos->value;
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            b = pos[1].value;
            pos += 2;
        } else {
            pos += 1;
        }
        // Two inclusive ranges overlap when each starts no later than the other ends. For a single
        // code point low equals high, and this becomes plain membership.
        meets = meets || (a <= high && low <= b);
        items.insert({ a, b });
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);
    if (positive) {
        return { meets, pos };
    }
    uint64_t uncovered = low; // first code point of the range no item seen so far holds
    for (const auto & [a, b] : items) {
        if (a <= uncovered) {
            uncovered = std::max<uint64_t>(uncovered, (uint64_t) b + 1);
        }
    }
    return { uncovered <= high, pos };
}

// Tries every derivation and records where each can end, with sets merging those that reach the
// same position. A left-recursive rule would make walk recurse without end; the test builds the
// engine grammar first, and that step throws on left recursion.
struct reference {
    const rules &                 r;
    const std::vector<uint32_t> & s;
    std::optional<pending_char>   pending;
    bool                          viable = false; // the text ran out inside some derivation

    bool end_of_sequence(const E * p) const { return p->type == LLAMA_GRETYPE_END || p->type == LLAMA_GRETYPE_ALT; }

    // Every position the sequence from p can end at, starting at i.
    void walk(const E * p, size_t i, std::set<size_t> & ends) {
        if (end_of_sequence(p)) {
            ends.insert(i);
            return;
        }
        // All alternatives of the referenced rule are walked from i into mid, and the rest of this
        // sequence then continues once from each distinct end. A rule that can be empty puts i
        // itself into mid.
        if (p->type == LLAMA_GRETYPE_RULE_REF) {
            std::set<size_t> mid;
            const E * alt = r[p->value].data();
            while (true) {
                walk(alt, i, mid);
                while (!end_of_sequence(alt)) {
                    alt++;
                }
                if (alt->type != LLAMA_GRETYPE_ALT) {
                    break;
                }
                alt++;
            }
            for (size_t j : mid) {
                walk(p + 1, j, ends);
            }
            return;
        }
        if (i == s.size()) {
            // A character is due but the decoded text is used up. With nothing pending, any
            // character could follow, so the text is viable. With a cut character it is viable
            // only if the class can take one of its completions: a lone E4 stands for 0x4000 to
            // 0x4FFF, which [a-c] does not meet.
            viable = viable || !pending || class_meets(p, pending->low, pending->high).first;
            return;
        }
        const auto [ok, after] = class_meets(p, s[i], s[i]);
        if (ok) {
            walk(after, i + 1, ends);
        }
    }
};

// (prefix of a member, whole member)
std::pair<bool, bool> judge(const rules & r, uint32_t root, const std::string & text) {
    std::vector<uint32_t> cps;
    std::optional<pending_char> pending;
    if (!decode_pending(text, cps, pending)) {
        return { false, false };
    }
    reference ref{ r, cps, pending };
    std::set<size_t> ends;
    // A made-up sequence that only refers to root lets walk try all of root's alternatives;
    // started on the rule itself it would stop at the first one.
    const E root_ref[] = { { LLAMA_GRETYPE_RULE_REF, root }, { LLAMA_GRETYPE_END, 0 } };
    ref.walk(root_ref, 0, ends);
    // The cut character is not in cps, so reaching the end of cps is not enough for a whole member
    // while one is pending.
    const bool member = !pending && ends.count(cps.size()) > 0;
    return { ref.viable || member, member };
}

struct reference_case {
    const char *             name;
    const char *             text;
    std::vector<std::string> pieces; // the end of generation is added last
};

TEST_ROW_NAME(reference_case, name)

class GrammarReference : public testing::TestWithParam<reference_case> {};

TEST_P(GrammarReference, AllowedTokensAreExactlyTheViableOnes) {
    const reference_case & c = GetParam();
    std::vector<std::string> pieces = c.pieces;
    pieces.push_back("</s>");
    const llama_token eog = (llama_token) pieces.size() - 1;
    const llama_grammar_vocab vocab{ pieces, [eog](llama_token t) { return t == eog; } };

    const grammar_parser::parse_state state = grammar_parser::parse(c.text);
    ASSERT_FALSE(state.rules.empty());
    // This state serves the reference, while parse_grammar parses the same text again for the
    // engine, so both work from the same rules.
    const uint32_t root = state.rule_ids.at("root");
    const grammar_ptr start = parse_grammar(c.text);

    std::mt19937 rng(11);
    for (int walk = 0; walk < 40; walk++) {
        // Each walk begins with a fresh copy, since accepting pieces advances the grammar and
        // start has to stay at the beginning.
        grammar_ptr g(llama_grammar_copy(start.get()));
        std::string text;
        for (int step = 0; step < 12; step++) {
            std::vector<llama_token_data> data;
            for (size_t i = 0; i < pieces.size(); i++) {
                data.push_back({ (llama_token) i, 0.0f, 0.0f });
            }
            llama_token_data_array a = { data.data(), data.size(), false };
            llama_grammar_apply(*g, vocab, &a);

            std::vector<llama_token> allowed;
            for (const auto & d : data) {
                const bool is_allowed = std::isfinite(d.logit);
                const std::string & piece = pieces[d.id];
                bool expected;
                if (d.id == eog) {
                    expected = judge(state.rules, root, text).second;
                } else {
                    expected = !piece.empty() && judge(state.rules, root, text + piece).first;
                }
                EXPECT_EQ(is_allowed, expected) << "piece '" << piece << "' after '" << text << "'";
                // The end is checked but not collected, so a walk passes through whole members and
                // continues for as long as some piece is allowed.
                if (is_allowed && d.id != eog) {
                    allowed.push_back(d.id);
                }
            }
            // Stopping at the first mismatch keeps the output short, as engine and reference would
            // probably disagree at the following steps too. It must come before the modulo below,
            // which needs a non-empty list.
            if (allowed.empty() || ::testing::Test::HasFailure()) {
                break;
            }
            const llama_token t = allowed[rng() % allowed.size()];
            ASSERT_TRUE(llama_grammar_accept_piece(*g, vocab, t)) << "'" << pieces[t] << "' after '" << text << "'";
            text += pieces[t];
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

// Doubled backslashes reach the grammar parser as its own escapes, while "\xC3\xA9" puts raw UTF-8
// bytes into the grammar text. The negated case shows why pending ranges matter: E4 B8 must be
// allowed, as most completions differ from U+4E2D, yet AD after it must be refused.
const reference_case reference_cases[] = {
    { "repetitions_and_split_characters",
      "root ::= [a-c]+ \"\xC3\xA9\"? | \"\xE4\xB8\xAD\"* \"x\"",
      { "a", "b", "c", "d", "x", "ab", "ca", "bx", "\xC3", "\xA9", "\xC3\xA9", "a\xC3", "\xE4", "\xE4\xB8", "\xB8",
        "\xAD", "\xB8\xAD", "\xAD" "x", "\xE4\xB8\xAD", "\xE4\xB8\xAD\xE4", "" } },
    { "escapes_classes_and_negation",
      "root ::= \"\\x41\" ( [^a-c\\]\\n] | \"\\\\\" [nt\\]] )* [-0-9] | [\\u00e0-\\u00ff-] \"\\t\"\n",
      { "A", "a", "d", "]", "\\", "n", "t", "-", "5", "\t", "\n", "\xC3", "\xA0", "\xC3\xA0", "\xC3\xBF", "\xC2\xA9",
        "\xE2\x82\xAC", "\xE2", "\x82", "\xAC", "A\\", "\\]", "-\t" } },
    { "nested_groups_over_lines",
      "# numbers and words\n"
      "root ::= ( item-1 (\n   \",\" item-1 )* )?   # a list\n"
      "item-1 ::= [0-9]+ ( \".\" [0-9]+ )? |\n  word\n"
      "word ::= ( \"ab\" | \"a\" ( \"c\" | [x-z] )+ )",
      { "0", "1", "9", ".", ",", "a", "b", "c", "x", "z", "ab", "ac", "1.", ".5", ",a", "a,", "zz", "q" } },
    { "negated_class_or_pair_ending_in_a_split_character",
      "root ::= [^\\u4e2d]* | \"a\" \"\xC3\xA9\"",
      { "a", "\xE4", "\xB8", "\xAD", "\xE4\xB8", "\xB8\xAD", "\xE4\xB8\x80", "\xC3", "\xA9", "a\xC3", "\xF0\x9F", "\x98\x80" } },
    { "nullable_references_before_a_character",
      "root ::= x y \"z\" root?\nx ::= \"a\"?\ny ::= ( \"b\" | ) x",
      { "a", "b", "z", "ab", "bz", "za", "zz", "abz", "ba" } },
};

INSTANTIATE_TEST_SUITE_P(Texts, GrammarReference, testing::ValuesIn(reference_cases), test_names::param_name);

} // namespace
