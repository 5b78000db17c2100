// Which candidates no parse stack accepts. A candidate is accepted when some stack can take its
// whole decoded text: at each stack, the candidates whose next code point the top class matches
// move on together as one group to the stacks that follow the class, so the search runs once per
// stack and text position, not once per candidate. The search is a depth-first walk over an
// explicit list of (stack, group, position) nodes; a candidate accepted anywhere is not tested
// again, and the rejects are the candidates no node accepted.
#include "grammar/llama-grammar.h"
#include "llama-impl.h"

#include <memory>
#include <unordered_map>

namespace {

using group_ptr = std::shared_ptr<const std::vector<uint32_t>>; // indices into the candidates

struct search_node {
    llama_grammar_stack stack;
    group_ptr           group;
    size_t              depth; // code points of each candidate already matched
};

} // namespace

llama_grammar_candidates llama_grammar_reject_candidates(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                                         const llama_grammar_candidates & candidates,
                                                         llama_grammar_budget & budget, bool & is_complete) {
    is_complete = true;
    std::vector<char> accepted(candidates.size(), 0);

    auto all = std::make_shared<std::vector<uint32_t>>(candidates.size());
    for (size_t i = 0; i < candidates.size(); i++) {
        (*all)[i] = (uint32_t) i;
    }
    std::vector<search_node> work;
    if (!candidates.empty()) {
        for (auto it = stacks.rbegin(); it != stacks.rend(); ++it) {
            work.push_back({ *it, all, 0 });
            // Every candidate is tested at every stack of the set, however plain the grammar; the
            // set is already held to the stack limit, so only the search past it counts against
            // the steps limit (a large vocabulary would otherwise spend it on a few hundred
            // alternatives).
            budget.allow(candidates.size() + it->size() + llama_grammar_budget::per_stack);
        }
    }

    std::vector<uint32_t> live;
    llama_grammar_stacks next_stacks;
    std::unordered_map<const llama_grammar_element *, llama_grammar_class_ranges> classes;
    while (!work.empty()) {
        search_node node = std::move(work.back());
        work.pop_back();

        live.clear();
        for (uint32_t c : *node.group) {
            if (!accepted[c]) {
                live.push_back(c);
            }
        }
        if (live.empty()) {
            continue;
        }
        if (!budget.spend(node.group->size() + node.stack.size() + llama_grammar_budget::per_stack)) {
            is_complete = false;
            break;
        }

        if (node.stack.empty()) {
            // A finished parse accepts only a text that is used up, with no character pending.
            for (uint32_t c : live) {
                const llama_grammar_candidate & cand = candidates[c];
                if (cand.code_points[node.depth] == 0 && cand.partial_utf8.n_remain == 0) {
                    accepted[c] = 1;
                }
            }
            continue;
        }

        // Every live candidate meets the top class: indexed once per class, a long class costs a
        // bisection per candidate instead of a walk over its items.
        const llama_grammar_class_ranges & top = classes.try_emplace(node.stack.back(), node.stack.back()).first->second;
        auto next_group = std::make_shared<std::vector<uint32_t>>();
        for (uint32_t c : live) {
            const llama_grammar_candidate & cand = candidates[c];
            const uint32_t chr = cand.code_points[node.depth];
            if (chr == 0) {
                if (cand.partial_utf8.n_remain == 0 || top.match_partial(cand.partial_utf8)) {
                    accepted[c] = 1;
                }
            } else if (top.match(chr)) {
                next_group->push_back(c);
            }
        }
        if (next_group->empty()) {
            continue;
        }

        const llama_grammar_element * after_class = top.end;
        llama_grammar_stack after(node.stack.begin(), node.stack.end() - 1);
        if (!llama_grammar_is_end_of_sequence(after_class)) {
            after.push_back(after_class);
        }
        next_stacks.clear();
        llama_grammar_stack_set next_set(next_stacks);
        if (!llama_grammar_advance_stack(rules, after, next_set, budget)) {
            is_complete = false;
            break;
        }
        for (auto it = next_stacks.rbegin(); it != next_stacks.rend(); ++it) {
            work.push_back({ std::move(*it), next_group, node.depth + 1 });
        }
    }

    llama_grammar_candidates rejects;
    for (size_t i = 0; i < candidates.size(); i++) {
        if (!accepted[i]) {
            rejects.push_back(candidates[i]);
        }
    }
    return rejects;
}

llama_grammar_candidates llama_grammar_reject_candidates(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                                         const llama_grammar_candidates & candidates) {
    llama_grammar_budget budget;
    bool is_complete = true;
    llama_grammar_candidates rejects = llama_grammar_reject_candidates(rules, stacks, candidates, budget, is_complete);
    if (!is_complete) {
        llama_log_error("%s: the grammar is too ambiguous to test every candidate (more than %zu parse stacks or %zu steps); the rest are rejected\n",
                        __func__, llama_grammar_budget::max_stacks(), llama_grammar_budget::max_steps());
    }
    return rejects;
}
