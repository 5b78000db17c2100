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

struct whisper_context;

// The code points of a text (ended by a 0 entry) after the partial sequence, and the partial
// sequence the text ends in ({0, -1} after an invalid byte, the list then just the 0).
std::pair<std::vector<uint32_t>, whisper_partial_utf8> decode_utf8(const char * src, whisper_partial_utf8 partial);

// Whether the class starting at pos (CHAR or CHAR_NOT) matches c, and the element after the class.
std::pair<bool, const whisper_grammar_element *> whisper_grammar_match_char(const whisper_grammar_element * pos,
                                                                            uint32_t c);
// Whether some completion of the partial sequence could match the class at pos.
bool whisper_grammar_match_partial_char(const whisper_grammar_element * pos, whisper_partial_utf8 partial);

// Every stack the given stack expands to (tops at character classes), appended to out.
void whisper_grammar_advance_stack(const whisper_grammar_rules & rules, const whisper_grammar_stack & stack,
                                   std::vector<whisper_grammar_stack> & out);

// The candidates no stack can continue with.
std::vector<whisper_grammar_candidate> whisper_grammar_reject_candidates(
    const whisper_grammar_rules & rules, const std::vector<whisper_grammar_stack> & stacks,
    const std::vector<whisper_grammar_candidate> & candidates);

// The stacks after one code point.
std::vector<whisper_grammar_stack> whisper_grammar_accept(const whisper_grammar_rules & rules,
                                                          const std::vector<whisper_grammar_stack> & stacks,
                                                          uint32_t c);

// Checks a caller's rules: the start rule exists, every rule reference names a rule, classes open
// with CHAR or CHAR_NOT, ranges follow a class character, and no rule reaches itself without
// consuming a character. False after an error line.
bool whisper_grammar_validate(const whisper_grammar_element ** rules, size_t n_rules, size_t start_rule_index);

// A grammar over copies of valid rules with its initial stacks.
whisper_grammar whisper_grammar_init(const whisper_grammar_element ** rules, size_t n_rules, size_t start_rule_index);

// Advances the grammar over the text of a token (special texts "[_..." leave it as it is).
void whisper_grammar_accept_token(const whisper_context & ctx, whisper_grammar & grammar, whisper_token id);

// Lowers by penalty the logits of the text tokens (below end-of-text) that no stack can continue with.
void whisper_grammar_apply_penalty(const whisper_context & ctx, const whisper_grammar & grammar,
                                   std::vector<float> & logits, float penalty);
