// Prints a parsed grammar back as rule lines ("name ::= [a-z] item | "), string literals as one
// bracketed set per character. Any state is accepted: a malformed rule stops the printing with a
// message instead of reading past its elements.
#include "grammar/grammar-parser.h"

#include <map>
#include <stdexcept>
#include <string>

namespace grammar_parser {

namespace {

// Throws to leave the whole print, and print_grammar catches it. Being noreturn, it lets name_of
// go on to dereference its iterator and lets the END case below stand without a break.
[[noreturn]] void fail(const std::string & message) {
    throw std::runtime_error(message);
}

// The four kinds that print inside a bracket. print_rule_line uses this both to accept a
// continuation after its predecessor and to decide when a bracket may need closing.
bool is_char_element(const llama_grammar_element & e) {
    switch (e.type) {
        case LLAMA_GRETYPE_CHAR:
        case LLAMA_GRETYPE_CHAR_NOT:
        case LLAMA_GRETYPE_CHAR_RNG_UPPER:
        case LLAMA_GRETYPE_CHAR_ALT:
            return true;
        default:
            return false;
    }
}

// Codes 0x20 to 0x7F go out as the raw character, all others as hex padded to at least four
// digits: a newline, 10, prints as <U+000A>.
void print_grammar_char(FILE * file, uint32_t c) {
    if (0x20 <= c && c <= 0x7F) {
        fprintf(file, "%c", static_cast<char>(c));
    } else {
        fprintf(file, "<U+%04X>", c);
    }
}

// The reference points into symbols, so it holds only while that map does.
const std::string & name_of(const std::map<uint32_t, std::string> & symbols, uint32_t id) {
    auto it = symbols.find(id);
    if (it == symbols.end()) {
        fail("no rule name for id " + std::to_string(id));
    }
    return it->second;
}

} // namespace

void print_rule_line(FILE * file, uint32_t rule_id, const std::vector<llama_grammar_element> & rule,
                     const std::map<uint32_t, std::string> & symbols) {
    // Checked before anything is printed. The guaranteed final END also makes rule[i + 1] below
    // valid for each i the loop reaches.
    if (rule.empty() || rule.back().type != LLAMA_GRETYPE_END) {
        fail("malformed rule, does not end with LLAMA_GRETYPE_END: " + std::to_string(rule_id));
    }
    fprintf(file, "%s ::= ", name_of(symbols, rule_id).c_str());
    // Stops short of the last element, so an END met inside the loop lies too early and is an
    // error.
    for (size_t i = 0; i + 1 < rule.size(); i++) {
        const llama_grammar_element & elem = rule[i];
        const std::string where = std::to_string(rule_id) + "," + std::to_string(i);
        switch (elem.type) {
            case LLAMA_GRETYPE_END:
                fail("unexpected end of rule: " + where);
            case LLAMA_GRETYPE_ALT:
                fprintf(file, "| ");
                break;
            case LLAMA_GRETYPE_RULE_REF:
                fprintf(file, "%s ", name_of(symbols, elem.value).c_str());
                break;
            case LLAMA_GRETYPE_CHAR:
                fprintf(file, "[");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_NOT:
                fprintf(file, "[^");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_RNG_UPPER:
            case LLAMA_GRETYPE_CHAR_ALT: {
                const bool is_range = elem.type == LLAMA_GRETYPE_CHAR_RNG_UPPER;
                // The i == 0 test must come first, since rule[i - 1] does not exist there.
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    fail(std::string(is_range ? "LLAMA_GRETYPE_CHAR_RNG_UPPER" : "LLAMA_GRETYPE_CHAR_ALT") +
                         " without preceding char: " + where);
                }
                fprintf(file, "%s", is_range ? "-" : "");
                print_grammar_char(file, elem.value);
                break;
            }
            default:
                fail("unknown element type " + std::to_string(static_cast<int>(elem.type)) + ": " + where);
        }
        // The bracket stays open while the next element continues the set. CHAR a, RNG_UPPER z,
        // CHAR_ALT 0, END prints "[a", "-z", "0" and only then "] ", giving "[a-z0] ".
        if (is_char_element(elem)) {
            const llama_gretype next = rule[i + 1].type;
            if (next != LLAMA_GRETYPE_CHAR_ALT && next != LLAMA_GRETYPE_CHAR_RNG_UPPER) {
                fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

void print_grammar(FILE * file, const parse_state & state) {
    try {
        // Ids with several names print under the last of them in name order.
        std::map<uint32_t, std::string> symbols;
        for (const auto & [name, id] : state.rule_ids) {
            symbols[id] = name;
        }
        for (size_t i = 0; i < state.rules.size(); i++) {
            print_rule_line(file, static_cast<uint32_t>(i), state.rules[i], symbols);
        }
    } catch (const std::exception & err) {
        // The leading newline comes from the throw possibly leaving a rule line half printed.
        // Lines already written to file stay there.
        fprintf(stderr, "\n%s: error printing grammar: %s\n", "print_grammar", err.what());
    }
}

} // namespace grammar_parser
