// The grammar text parser: a BNF-like grammar text becomes the rule table the grammar engine
// takes (llama_grammar_element runs, one vector per rule id). One left-to-right pass without
// backtracking; repetitions and parenthesised groups become generated rules as they are met.
// Grammar texts come from requests, so every error is caught by parse() and reported once.
#pragma once

#include "llama.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace grammar_parser {

struct parse_state {
    std::map<std::string, uint32_t>                 rule_ids; // names written and generated
    std::vector<std::vector<llama_grammar_element>> rules;    // indexed by rule id

    // One pointer per rule, in id order, to its first element: the array llama_grammar_init
    // takes. Valid while this state lives unchanged.
    std::vector<const llama_grammar_element *> c_rules() const;
};

// Groups nest by recursion; deeper nesting is refused instead of exhausting the stack.
constexpr int max_nesting_depth = 256;

// The parsed grammar, or an empty state (no names, no rules) after any error, which goes to
// standard error as "parse: error parsing grammar: <what>".
parse_state parse(const char * src);

// Parses one rule body (alternatives of sequences) starting at src, stores it under rule_id and
// returns the position of the character that ended it. Throws std::runtime_error on bad syntax.
// depth counts the enclosing groups.
const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name,
                              uint32_t rule_id, bool is_nested, int depth = 0);

// One line per rule, "name ::= elements "; a malformed rule stops the printing with
// "print_grammar: error printing grammar: <what>" on standard error.
void print_grammar(FILE * file, const parse_state & state);

} // namespace grammar_parser
