// The grammar over token texts: filtering a candidate list and accepting a chosen token. Each
// candidate's text is decoded once, into one buffer for the whole list, starting from the
// grammar's unfinished character.
#include "grammar/llama-grammar.h"
#include "llama-impl.h"

#include <cmath>

// The text may end here: some parse is finished and no character is left half written (a
// finished parse beside a stack that took the first bytes of a character would otherwise let the
// text end inside that character).
bool llama_grammar_may_end(const llama_grammar & grammar) {
    if (grammar.partial_utf8.n_remain > 0) {
        return false;
    }
    for (const llama_grammar_stack & stack : grammar.stacks) {
        if (stack.empty()) {
            return true;
        }
    }
    return false;
}

namespace {

bool is_known_token(const llama_grammar_vocab & vocab, llama_token token) {
    return token >= 0 && (size_t) token < vocab.pieces.size();
}

} // namespace

// Only logits change: a ruled-out candidate gets -INFINITY, while the list keeps its size and
// order. Texts are decoded first and then tested together, so candidates sharing a prefix share
// the search.
void llama_grammar_apply(const llama_grammar & grammar, const llama_grammar_vocab & vocab, llama_token_data_array * candidates) {
    const bool allow_eog = llama_grammar_may_end(grammar);

    std::vector<uint32_t> code_points;
    // Offsets, because code_points may reallocate while it grows. With no character pending, texts
    // "ab" and "c" give a, b, 0, c, 0 and starts 0, 3.
    std::vector<size_t>   starts; // offset of each tested candidate's code points
    llama_grammar_candidates tested;
    for (size_t i = 0; i < candidates->size; i++) {
        llama_token_data & cand = candidates->data[i];
        if (!is_known_token(vocab, cand.id)) {
            cand.logit = -INFINITY;
            continue;
        }
        // Decided before the text is looked at, so an end token's piece is never matched against
        // the rules.
        if (vocab.is_eog(cand.id)) {
            if (!allow_eog) {
                cand.logit = -INFINITY;
            }
            continue;
        }
        const std::string & piece = vocab.pieces[cand.id];
        // Without a pending character, such a text decodes to just the terminating 0, which the
        // reject search accepts at the first stack although the parse would not move.
        if (piece.empty() || piece[0] == 0) {
            cand.logit = -INFINITY;
            continue;
        }
        starts.push_back(code_points.size());
        const llama_partial_utf8 partial = llama_grammar_decode_utf8(piece.c_str(), grammar.partial_utf8, code_points);
        // Index i refers to the caller's list; skipped candidates make it differ from the position
        // in tested.
        tested.push_back({ i, nullptr, partial });
    }
    // The buffer has stopped growing, so pointers into it now stay valid.
    for (size_t j = 0; j < tested.size(); j++) {
        tested[j].code_points = code_points.data() + starts[j];
    }

    llama_grammar_budget budget;
    bool is_complete = true;
    const llama_grammar_candidates rejects =
        llama_grammar_reject_candidates(grammar.rules, grammar.stacks, tested, budget, is_complete);
    for (const llama_grammar_candidate & reject : rejects) {
        candidates->data[reject.index].logit = -INFINITY;
    }
    if (!is_complete) {
        llama_log_error("%s: the grammar is too ambiguous to test every candidate (more than %zu parse stacks or %zu steps); the rest are rejected\n",
                        "llama_sample_grammar", llama_grammar_budget::max_stacks(), llama_grammar_budget::max_steps());
    }
}

bool llama_grammar_accept_piece(llama_grammar & grammar, const llama_grammar_vocab & vocab, llama_token token) {
    static const char * const func = "llama_grammar_accept_token";
    if (!is_known_token(vocab, token)) {
        llama_log_error("%s: token %d is not in the vocabulary of %zu tokens; the grammar is unchanged\n",
                        func, token, vocab.pieces.size());
        return false;
    }
    if (vocab.is_eog(token)) {
        if (llama_grammar_may_end(grammar)) {
            return true;
        }
        llama_log_error("%s: end of generation (token %d) while the grammar expects more; the grammar is unchanged\n",
                        func, token);
        return false;
    }

    std::vector<uint32_t> code_points;
    // A piece may hold no whole character: the lone byte E2 yields only the 0 and partial { 2, 2
    // }, so the loop below does not run; a following 82 AC completes U+20AC.
    const llama_partial_utf8 partial = llama_grammar_decode_utf8(vocab.pieces[token].c_str(), grammar.partial_utf8, code_points);

    // One budget covers all code points of the piece.
    llama_grammar_budget budget;
    // Work goes on in a copy, so every early return leaves the grammar as it was. The copied
    // pointers still refer to grammar.rules.
    llama_grammar_stacks stacks = grammar.stacks;
    llama_grammar_stacks next;
    for (size_t i = 0; code_points[i] != 0; i++) {
        if (!llama_grammar_accept_chr(grammar.rules, stacks, code_points[i], next, budget)) {
            llama_log_error("%s: the grammar is too ambiguous to follow token %d (more than %zu parse stacks or %zu steps); "
                            "the grammar is unchanged\n", func, token, llama_grammar_budget::max_stacks(), llama_grammar_budget::max_steps());
            return false;
        }
        // Input and output must be separate vectors, since llama_grammar_accept_chr clears its
        // output first.
        stacks.swap(next);
        // No stacks at all means no parse survived, unlike a set holding an empty stack, which is
        // a finished parse.
        if (stacks.empty()) {
            llama_log_error("%s: token %d does not continue the grammar; the grammar is unchanged\n", func, token);
            return false;
        }
    }
    // Stacks and pending character are stored together, as the next decode continues from both.
    grammar.stacks       = std::move(stacks);
    grammar.partial_utf8 = partial;
    return true;
}
