// The v3 grammar engine's records and steps, shared with the tests and the grammar fuzz target.
// A grammar holds its own copy of the rules and a set of parse stacks; each stack is one way the
// text so far can continue, its top always a character class (an empty stack: complete).
#pragma once

#include "llama-v3-impl.h"

#include <utility>
#include <vector>

using llama_v3_grammar_rule = std::vector<llama_v3_grammar_element>;
using llama_v3_grammar_rules = std::vector<llama_v3_grammar_rule>;
using llama_v3_grammar_stack = std::vector<const llama_v3_grammar_element *>;
using llama_v3_grammar_stacks = std::vector<llama_v3_grammar_stack>;

struct llama_v3_grammar {
    llama_v3_grammar_rules rules;
    llama_v3_grammar_stacks stacks; // point into `rules`
    llama_v3_partial_utf8 partial;  // the character the last accepted token left unfinished
};

// A candidate token as the grammar filter sees it.
struct llama_v3_grammar_candidate {
    size_t index;                  // position in the caller's candidate array
    const uint32_t * next_char;    // next code point still to match; the list ends with 0
    llama_v3_partial_utf8 partial; // state after decoding the whole text
};

using llama_v3_grammar_candidates = std::vector<llama_v3_grammar_candidate>;

// Whether code point `chr` satisfies the class at `pos`, and the element after the class.
std::pair<bool, const llama_v3_grammar_element *> llama_v3_grammar_match_char(const llama_v3_grammar_element * pos,
                                                                              uint32_t chr);
// Whether some completion of the open sequence `partial` could satisfy the class at `pos`.
bool llama_v3_grammar_match_partial_char(const llama_v3_grammar_element * pos, llama_v3_partial_utf8 partial);
// Appends to `new_stacks` every expansion of `stack` whose top is a character class (or empty).
void llama_v3_grammar_advance_stack(const llama_v3_grammar_rules & rules, const llama_v3_grammar_stack & stack,
                                    llama_v3_grammar_stacks & new_stacks);
// The stacks after code point `chr`.
llama_v3_grammar_stacks llama_v3_grammar_accept(const llama_v3_grammar_rules & rules,
                                                const llama_v3_grammar_stacks & stacks, uint32_t chr);
// The candidates no stack can take.
llama_v3_grammar_candidates llama_v3_grammar_reject_candidates(const llama_v3_grammar_rules & rules,
                                                               const llama_v3_grammar_stacks & stacks,
                                                               const llama_v3_grammar_candidates & candidates);
llama_v3_grammar_candidates
llama_v3_grammar_reject_candidates_for_stack(const llama_v3_grammar_rules & rules, const llama_v3_grammar_stack & stack,
                                             const llama_v3_grammar_candidates & candidates);

// The filter and the advance over a vocabulary, without a context's clock (the exported forms add it).
void llama_v3_grammar_sample_vocab(const llama_v3_vocab & vocab, llama_v3_token_data_array * candidates,
                                   const llama_v3_grammar * grammar);
// False, with the grammar unchanged, for a token the filter would have masked.
bool llama_v3_grammar_accept_vocab(const llama_v3_vocab & vocab, llama_v3_grammar * grammar, llama_v3_token token);
