// The records of the grammar constraint: the caller's rules (arrays of whisper_grammar_element), the
// parse state each decoder carries (rules and stacks of positions in them), the partial UTF-8
// sequence a token can end in, and a candidate token under test.
#pragma once

#include "whisper.h"

#include <cstdint>
#include <memory>
#include <vector>

// Continuation bytes still expected (n_remain, -1 after an invalid sequence) and the bits so far.
struct whisper_partial_utf8 {
    uint32_t value    = 0;
    int32_t  n_remain = 0;
};

using whisper_grammar_rule  = std::vector<whisper_grammar_element>; // alternatives split by ALT, ended by END
using whisper_grammar_rules = std::vector<whisper_grammar_rule>;
// A stack of positions in the rules; its last entry, the top, is a CHAR or CHAR_NOT element (an
// empty stack means the text is complete along that path).
using whisper_grammar_stack = std::vector<const whisper_grammar_element *>;

struct whisper_grammar {
    // Shared and never changed once built, so copies (one per decoder and beam candidate) are cheap
    // and their stacks' positions stay valid.
    std::shared_ptr<const whisper_grammar_rules> rules;
    std::vector<whisper_grammar_stack>           stacks;
    whisper_partial_utf8                         partial_utf8;

    // No rules or no stacks: nothing to constrain.
    bool is_empty() const { return rules == nullptr || rules->empty() || stacks.empty(); }
};

struct whisper_grammar_candidate {
    whisper_token          id;
    const uint32_t *       code_points; // position in a 0-terminated list of code points
    whisper_partial_utf8   partial_utf8;
};
