// The grammar engine's record and its internal steps. A grammar's stacks point into its own
// rules, so a grammar is copied only through llama_grammar_copy. Every step that expands stacks
// runs under a budget: an ambiguous grammar can multiply its stacks with every character, and a
// long chain of rules makes one expansion long, so past a limit a step fails instead of running
// on. All loops over rule chains use explicit stacks, never the call stack.
#pragma once

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct llama_grammar {
    llama_grammar_rules  rules;        // each rule ends with an END element
    llama_grammar_stacks stacks;       // live parse positions; an empty stack is a finished parse
    llama_partial_utf8   partial_utf8; // unfinished character of the tokens accepted so far
};

// Limits of one grammar operation: one code point accepted, one candidate filter, one start.
struct llama_grammar_budget {
    static constexpr size_t default_max_stacks = 4096;     // stacks in one stack set
    static constexpr size_t default_max_steps  = 1u << 24; // stack elements copied or compared, candidates tested
    static constexpr size_t per_stack          = 128;      // a stack or search node made: an allocation costs that much

    // The limits budgets made from now on take; tests and the fuzz target lower them to reach
    // the refusals quickly.
    static void   set_limits(size_t max_stacks, size_t max_steps);
    static size_t max_stacks();
    static size_t max_steps();

    size_t steps = 0;
    size_t steps_limit = max_steps();

    // Charges n steps; false once the budget is spent.
    bool spend(size_t n) {
        steps += n;
        return steps <= steps_limit;
    }

    // Raises the limit by n steps, for work an operation must do whatever the grammar.
    void allow(size_t n) {
        steps_limit = n > SIZE_MAX - steps_limit ? SIZE_MAX : steps_limit + n;
    }
};

// An END or ALT element ends a sequence.
inline bool llama_grammar_is_end_of_sequence(const llama_grammar_element * pos) {
    return pos->type == LLAMA_GRETYPE_END || pos->type == LLAMA_GRETYPE_ALT;
}

// Whether code point c is in the character class at pos, and the element after the class.
std::pair<bool, const llama_grammar_element *> llama_grammar_match_char(const llama_grammar_element * pos, uint32_t chr);

// Whether an unfinished character could still complete to a code point the class at pos accepts.
bool llama_grammar_match_partial_char(const llama_grammar_element * pos, llama_partial_utf8 partial_utf8);

// One character class indexed for many tests: its items merged into sorted disjoint ranges, so a
// test costs a bisection instead of a walk over the class. Gives the results of the two functions
// above.
class llama_grammar_class_ranges {
public:
    explicit llama_grammar_class_ranges(const llama_grammar_element * pos);

    bool match(uint32_t chr) const;
    bool match_partial(llama_partial_utf8 partial_utf8) const;

    const llama_grammar_element * end = nullptr; // the element after the class

private:
    std::vector<std::pair<uint32_t, uint32_t>>::const_iterator first_ending_from(uint32_t c) const;

    bool                                       is_positive;
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    std::vector<std::pair<uint32_t, uint32_t>> inverted;         // (upper, first) of ranges whose upper is below their first
    std::vector<uint32_t>                      least_first_from; // the smallest first of inverted[i..]
};

// A stack set being filled, indexed so that telling whether a stack is already there costs its
// length, not the size of the set.
class llama_grammar_stack_set {
public:
    explicit llama_grammar_stack_set(llama_grammar_stacks & stacks);

    // Adds stack unless an equal one (same pointers) is there; false when the set is full or the
    // budget ran out.
    bool add(llama_grammar_stack && stack, llama_grammar_budget & budget);

private:
    llama_grammar_stacks &                   stacks_;
    std::unordered_multimap<size_t, size_t>  index_; // hash of a stack -> its position
};

// Expands stack until each result's top is a character class (or it is empty) and adds every
// result not already there to new_stacks. False when the budget or the stack limit ran out.
bool llama_grammar_advance_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                                 llama_grammar_stack_set & new_stacks, llama_grammar_budget & budget);

// llama_grammar_accept under a budget; false (new_stacks cleared) when it ran out.
bool llama_grammar_accept_chr(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks, uint32_t chr,
                              llama_grammar_stacks & new_stacks, llama_grammar_budget & budget);

// The rejected candidates; is_complete is cleared when the budget ran out, in which case every
// candidate the search had not yet accepted is among the rejects.
llama_grammar_candidates llama_grammar_reject_candidates(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                                         const llama_grammar_candidates & candidates,
                                                         llama_grammar_budget & budget, bool & is_complete);

// decode_utf8 appending to out (code points, then the terminating 0) and returning the partial
// character; on invalid UTF-8 out keeps what it held before plus the 0.
llama_partial_utf8 llama_grammar_decode_utf8(const char * src, llama_partial_utf8 partial_start, std::vector<uint32_t> & out);

// The token texts a grammar is matched against: pieces[id] is the text of id with special tokens
// rendered; is_eog tells end-of-generation ids.
struct llama_grammar_vocab {
    const std::vector<std::string> &  pieces;
    std::function<bool(llama_token)>  is_eog;
};

// Whether an end of generation is allowed now: some parse is finished and no character is pending.
bool llama_grammar_may_end(const llama_grammar & grammar);

// llama_sample_grammar over given token texts.
void llama_grammar_apply(const llama_grammar & grammar, const llama_grammar_vocab & vocab, llama_token_data_array * candidates);

// llama_grammar_accept_token over given token texts; false, with the grammar unchanged and the
// reason on the log, when the token cannot be accepted.
bool llama_grammar_accept_piece(llama_grammar & grammar, const llama_grammar_vocab & vocab, llama_token token);
