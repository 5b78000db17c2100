// The v3 grammar engine's records and steps, shared with the tests and the grammar fuzz target.
// A grammar holds its own copy of the rules and a set of parse stacks; each stack is one way the
// text so far can continue, its top always a character class (an empty stack: complete).
#pragma once

#include "llama-v3-impl.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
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

// One class indexed for the filter's many tests: its items merged into sorted disjoint ranges, so
// a test costs a bisection instead of a walk over the class. Answers as the two functions above.
class llama_v3_grammar_class_ranges {
public:
    explicit llama_v3_grammar_class_ranges(const llama_v3_grammar_element * pos);

    bool match(uint32_t chr) const;
    bool match_partial(llama_v3_partial_utf8 partial) const;

    const llama_v3_grammar_element * end = nullptr; // the element after the class

private:
    std::vector<std::pair<uint32_t, uint32_t>>::const_iterator first_ending_from(uint32_t c) const;

    bool is_positive;
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    std::vector<std::pair<uint32_t, uint32_t>> inverted; // (upper, first) of ranges whose upper is below their first
    std::vector<uint32_t> least_first_from;              // the smallest first of inverted[i..]
};
// Limits of one grammar operation (the start, one filter over the candidates, one token's
// advance): an ambiguous grammar can multiply its stacks with every character and nested rules
// that match nothing make one expansion long, so past a limit the operation fails instead of
// running on. Grammars within the limits are followed exactly.
struct llama_v3_grammar_budget {
    static constexpr size_t default_max_stacks = 4096;     // distinct stacks in one stack set
    static constexpr size_t default_max_steps = 1u << 24;  // stack elements copied or compared, candidates tested
    static constexpr size_t per_stack = 128;               // a stack or search node made: an allocation costs that much

    // The limits budgets made from now on take; tests and the fuzz target lower them to reach the
    // refusals quickly.
    static void set_limits(size_t max_stacks, size_t max_steps);
    static size_t max_stacks();
    static size_t max_steps();

    size_t steps = 0;
    size_t steps_limit = max_steps();

    // Charges n steps; false once the budget is spent.
    bool spend(size_t n) {
        steps += n;
        return steps <= steps_limit;
    }
};

// A stack set being filled, without duplicates: equal stacks continue alike, so a copy would only
// double the work of every later step. Indexed so that telling whether a stack is there costs its
// length, not the size of the set.
class llama_v3_grammar_stack_set {
public:
    explicit llama_v3_grammar_stack_set(llama_v3_grammar_stacks & stacks);

    // Appends `stack` unless an equal one is there; false when the set is full or the budget ran out.
    bool add(llama_v3_grammar_stack && stack, llama_v3_grammar_budget & budget);

private:
    llama_v3_grammar_stacks & stacks_;
    std::unordered_multimap<size_t, size_t> index_; // hash of a stack -> its position
};

// Adds to `new_stacks` every expansion of `stack` whose top is a character class (or empty). False
// when the set or the budget ran out.
bool llama_v3_grammar_advance_stack(const llama_v3_grammar_rules & rules, const llama_v3_grammar_stack & stack,
                                    llama_v3_grammar_stack_set & new_stacks, llama_v3_grammar_budget & budget);
// The stacks after code point `chr`, into `new_stacks`; false (`new_stacks` cleared) when the set
// or the budget ran out.
bool llama_v3_grammar_accept(const llama_v3_grammar_rules & rules, const llama_v3_grammar_stacks & stacks, uint32_t chr,
                             llama_v3_grammar_stacks & new_stacks, llama_v3_grammar_budget & budget);
// The candidates no stack can take. `is_complete` is cleared when the budget ran out; every
// candidate not yet found to be taken is then among the rejects.
llama_v3_grammar_candidates llama_v3_grammar_reject_candidates(const llama_v3_grammar_rules & rules,
                                                               const llama_v3_grammar_stacks & stacks,
                                                               const llama_v3_grammar_candidates & candidates,
                                                               llama_v3_grammar_budget & budget, bool & is_complete);

// The filter and the advance over a vocabulary, without a context's clock (the exported forms add it).
void llama_v3_grammar_sample_vocab(const llama_v3_vocab & vocab, llama_v3_token_data_array * candidates,
                                   const llama_v3_grammar * grammar);
// False, with the grammar unchanged, for a token the filter would have masked.
bool llama_v3_grammar_accept_vocab(const llama_v3_vocab & vocab, llama_v3_grammar * grammar, llama_v3_token token);
