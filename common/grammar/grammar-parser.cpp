// Grammar text -> rule table. Each step takes a position in the NUL-terminated text and returns the
// position after what it read; every read looks at one character at a time and stops at NUL, so no
// malformed text can make the parser read past its end. Errors are std::runtime_error, caught only
// by parse().
#include "grammar/grammar-parser.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace grammar_parser {

namespace {

[[noreturn]] void fail(const std::string & message) {
    throw std::runtime_error(message);
}

bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || c == '-';
}

bool is_line_break(char c) {
    return c == '\r' || c == '\n';
}

// The first name (in name order) mapped to an id. Written names cannot hold '_', so generated
// names never take over one and every id keeps a name; the number is a last resort.
std::string name_of_id(const parse_state & state, uint32_t id) {
    for (const auto & [name, rule_id] : state.rule_ids) {
        if (rule_id == id) {
            return name;
        }
    }
    return "#" + std::to_string(id);
}

} // namespace

// Spaces, tabs and comments; line breaks too where the grammar allows a newline.
const char * skip_space(const char * pos, bool newline_ok) {
    while (*pos) {
        if (*pos == ' ' || *pos == '\t') {
            pos++;
        } else if (*pos == '#') {
            while (*pos && !is_line_break(*pos)) {
                pos++;
            }
        } else if (newline_ok && is_line_break(*pos)) {
            pos++;
        } else {
            break;
        }
    }
    return pos;
}

const char * parse_rule_name(const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        fail(std::string("expecting name at ") + src);
    }
    return pos;
}

uint32_t lookup_symbol_id(parse_state & state, const char * src, size_t len) {
    const uint32_t next_id = static_cast<uint32_t>(state.rule_ids.size());
    auto result = state.rule_ids.emplace(std::string(src, len), next_id);
    return result.first->second;
}

// Generated rules are named after the top-level rule being defined and their own id.
uint32_t new_symbol_id(parse_state & state, const std::string & base_name) {
    const uint32_t next_id = static_cast<uint32_t>(state.rule_ids.size());
    state.rule_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

void set_rule(parse_state & state, uint32_t rule_id, std::vector<llama_grammar_element> rule) {
    if (state.rules.size() <= rule_id) {
        state.rules.resize(rule_id + 1);
    }
    state.rules[rule_id] = std::move(rule);
}

// Exactly n hex digits; NUL or another character before the n-th is an error.
std::pair<uint32_t, const char *> parse_hex_value(const char * src, int n) {
    uint32_t value = 0;
    const char * pos = src;
    for (int i = 0; i < n; i++, pos++) {
        const char c = *pos;
        uint32_t digit;
        if ('0' <= c && c <= '9') {
            digit = c - '0';
        } else if ('a' <= c && c <= 'f') {
            digit = c - 'a' + 10;
        } else if ('A' <= c && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            fail("expecting " + std::to_string(n) + " hex chars at " + src);
        }
        value = value * 16 + digit;
    }
    return { value, pos };
}

// One UTF-8 sequence, unvalidated: a stray continuation byte stands alone, and a sequence cut
// short by NUL yields what was gathered without stepping over the NUL.
std::pair<uint32_t, const char *> decode_utf8_char(const char * src) {
    static const int length_of_high_bits[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    const uint8_t first = static_cast<uint8_t>(*src);
    const int     len   = length_of_high_bits[first >> 4];
    uint32_t value = first & ((1u << (8 - len)) - 1);
    const char * pos = src + 1;
    for (int i = 1; i < len && *pos; i++, pos++) {
        value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
    }
    return { value, pos };
}

std::pair<uint32_t, const char *> parse_char_literal(const char * src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x':  return parse_hex_value(src + 2, 2);
            case 'u':  return parse_hex_value(src + 2, 4);
            case 'U':  return parse_hex_value(src + 2, 8);
            case 't':  return { '\t', src + 2 };
            case 'r':  return { '\r', src + 2 };
            case 'n':  return { '\n', src + 2 };
            case '\\':
            case '"':
            case '[':
            case ']':  return { static_cast<uint8_t>(src[1]), src + 2 };
            default:   fail(std::string("unknown escape at ") + src);
        }
    }
    if (*src == '\0') {
        fail("unexpected end of input");
    }
    return decode_utf8_char(src);
}

// A character class after its '[' (and '^'), up to and over the closing ']'.
const char * parse_char_class(const char * pos, llama_gretype first_kind,
                              std::vector<llama_grammar_element> & out) {
    const size_t start = out.size();
    while (*pos != ']') {
        if (*pos == '\0') {
            fail("unexpected end of input");
        }
        auto [lower, next] = parse_char_literal(pos);
        pos = next;
        out.push_back({ out.size() > start ? LLAMA_GRETYPE_CHAR_ALT : first_kind, lower });
        // A '-' just before ']' is an ordinary member, read on the next round.
        if (pos[0] == '-' && pos[1] != ']') {
            if (pos[1] == '\0') {
                fail("unexpected end of input");
            }
            auto [upper, after] = parse_char_literal(pos + 1);
            pos = after;
            out.push_back({ LLAMA_GRETYPE_CHAR_RNG_UPPER, upper });
        }
    }
    return pos + 1;
}

// Wraps the last item, out[item_start..], into a generated rule for a postfix operator and
// leaves one reference to that rule in its place.
void wrap_last_item(parse_state & state, const std::string & rule_name, char op, size_t item_start,
                    std::vector<llama_grammar_element> & out) {
    const uint32_t sub_id = new_symbol_id(state, rule_name);
    const std::vector<llama_grammar_element> item(out.begin() + item_start, out.end());
    std::vector<llama_grammar_element> sub = item;
    if (op == '*' || op == '+') {
        sub.push_back({ LLAMA_GRETYPE_RULE_REF, sub_id }); // item, then itself again
    }
    sub.push_back({ LLAMA_GRETYPE_ALT, 0 });
    if (op == '+') {
        sub.insert(sub.end(), item.begin(), item.end());   // or the item once
    }
    sub.push_back({ LLAMA_GRETYPE_END, 0 });
    set_rule(state, sub_id, std::move(sub));
    out.resize(item_start);
    out.push_back({ LLAMA_GRETYPE_RULE_REF, sub_id });
}

// One sequence of items with their postfix operators, appended to out.
const char * parse_items(parse_state & state, const char * src, const std::string & rule_name,
                         std::vector<llama_grammar_element> & out, bool is_nested, int depth) {
    const char * pos = src;
    size_t last_item_start = out.size();
    while (*pos) {
        if (*pos == '"') {
            pos++;
            last_item_start = out.size();
            while (*pos != '"') {
                if (*pos == '\0') {
                    fail("unexpected end of input");
                }
                auto [cp, next] = parse_char_literal(pos);
                pos = next;
                out.push_back({ LLAMA_GRETYPE_CHAR, cp });
            }
            pos = skip_space(pos + 1, is_nested);
        } else if (*pos == '[') {
            pos++;
            llama_gretype kind = LLAMA_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                kind = LLAMA_GRETYPE_CHAR_NOT;
            }
            last_item_start = out.size();
            pos = parse_char_class(pos, kind, out);
            pos = skip_space(pos, is_nested);
        } else if (is_word_char(*pos)) {
            const char * name_end = parse_rule_name(pos);
            const uint32_t ref_id = lookup_symbol_id(state, pos, name_end - pos);
            pos = skip_space(name_end, is_nested);
            last_item_start = out.size();
            out.push_back({ LLAMA_GRETYPE_RULE_REF, ref_id });
        } else if (*pos == '(') {
            if (depth >= max_nesting_depth) {
                fail("groups nested deeper than " + std::to_string(max_nesting_depth) + " at " + pos);
            }
            pos = skip_space(pos + 1, true);
            const uint32_t sub_id = new_symbol_id(state, rule_name);
            pos = parse_alternates(state, pos, rule_name, sub_id, true, depth + 1);
            last_item_start = out.size();
            out.push_back({ LLAMA_GRETYPE_RULE_REF, sub_id });
            if (*pos != ')') {
                fail(std::string("expecting ')' at ") + pos);
            }
            pos = skip_space(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') {
            if (last_item_start == out.size()) {
                fail(std::string("expecting preceding item to */+/? at ") + pos);
            }
            wrap_last_item(state, rule_name, *pos, last_item_start, out);
            pos = skip_space(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name,
                              uint32_t rule_id, bool is_nested, int depth) {
    std::vector<llama_grammar_element> rule;
    const char * pos = parse_items(state, src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        rule.push_back({ LLAMA_GRETYPE_ALT, 0 });
        pos = skip_space(pos + 1, true);
        pos = parse_items(state, pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({ LLAMA_GRETYPE_END, 0 });
    set_rule(state, rule_id, std::move(rule));
    return pos;
}

// One definition "name ::= body" with the line break that ends it.
const char * parse_definition(parse_state & state, const char * src) {
    const char * name_end = parse_rule_name(src);
    const uint32_t rule_id = lookup_symbol_id(state, src, name_end - src);
    const std::string name(src, name_end - src);

    const char * pos = skip_space(name_end, false);
    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        fail(std::string("expecting ::= at ") + pos);
    }
    pos = skip_space(pos + 3, true);
    pos = parse_alternates(state, pos, name, rule_id, false);

    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        fail(std::string("expecting newline or end at ") + pos);
    }
    return skip_space(pos, true);
}

// Every reference must name a defined rule, and so must every name: a name met only in a body
// that a later definition replaced would otherwise leave an empty rule for the engine to walk.
void check_defined(const parse_state & state) {
    auto is_defined = [&](uint32_t id) { return id < state.rules.size() && !state.rules[id].empty(); };
    for (const auto & rule : state.rules) {
        for (const auto & elem : rule) {
            if (elem.type == LLAMA_GRETYPE_RULE_REF && !is_defined(elem.value)) {
                fail("Undefined rule identifier '" + name_of_id(state, elem.value) + "'");
            }
        }
    }
    for (uint32_t id = 0; id < state.rule_ids.size(); id++) {
        if (!is_defined(id)) {
            fail("Undefined rule identifier '" + name_of_id(state, id) + "'");
        }
    }
}

parse_state parse(const char * src) {
    parse_state state;
    if (src == nullptr) {
        return state;
    }
    try {
        const char * pos = skip_space(src, true);
        while (*pos) {
            pos = parse_definition(state, pos);
        }
        check_defined(state);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", "parse", err.what());
        return parse_state();
    }
    return state;
}

std::vector<const llama_grammar_element *> parse_state::c_rules() const {
    std::vector<const llama_grammar_element *> out;
    out.reserve(rules.size());
    for (const auto & rule : rules) {
        out.push_back(rule.data());
    }
    return out;
}

} // namespace grammar_parser
