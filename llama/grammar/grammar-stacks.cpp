// Stack expansion and accepting one code point. Expansion replaces a rule reference on top of a
// stack by each of the rule's alternatives until every stack's top is a character class; it runs
// over an explicit work list, so a chain of a hundred thousand rules needs no call stack.
#include "grammar/llama-grammar.h"
#include "llama-impl.h"

#include <atomic>
#include <unordered_set>


namespace {

std::atomic<size_t> limit_stacks{ llama_grammar_budget::default_max_stacks };
std::atomic<size_t> limit_steps{ llama_grammar_budget::default_max_steps };

size_t hash_of(const llama_grammar_stack & stack) {
    size_t h = 1469598103934665603ull;
    for (const llama_grammar_element * e : stack) {
        h = (h ^ reinterpret_cast<uintptr_t>(e)) * 1099511628211ull;
    }
    return h;
}

struct stack_hash {
    size_t operator()(const llama_grammar_stack & stack) const { return hash_of(stack); }
};

} // namespace

void llama_grammar_budget::set_limits(size_t max_stacks, size_t max_steps) {
    limit_stacks = max_stacks;
    limit_steps  = max_steps;
}

size_t llama_grammar_budget::max_stacks() {
    return limit_stacks;
}

size_t llama_grammar_budget::max_steps() {
    return limit_steps;
}

llama_grammar_stack_set::llama_grammar_stack_set(llama_grammar_stacks & stacks) : stacks_(stacks) {
    for (size_t i = 0; i < stacks_.size(); i++) {
        index_.emplace(hash_of(stacks_[i]), i);
    }
}

bool llama_grammar_stack_set::add(llama_grammar_stack && stack, llama_grammar_budget & budget) {
    if (!budget.spend(stack.size() + 1)) {
        return false;
    }
    const size_t h = hash_of(stack);
    const auto range = index_.equal_range(h);
    for (auto it = range.first; it != range.second; ++it) {
        if (stacks_[it->second] == stack) {
            return true;
        }
    }
    if (stacks_.size() >= llama_grammar_budget::max_stacks()) {
        return false;
    }
    index_.emplace(h, stacks_.size());
    stacks_.push_back(std::move(stack));
    return true;
}

bool llama_grammar_advance_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                                 llama_grammar_stack_set & new_stacks, llama_grammar_budget & budget) {
    // Last in, first out, with a rule's alternatives pushed last to first: stacks come out in the
    // order a depth-first expansion would produce them. Paths through nullable rules meet again at
    // equal stacks (two ways to skip each of n nested optional tails make 2^n paths); a stack
    // already expanded adds nothing new, so each is expanded once. The stacks kept to tell that
    // are limited to 2^20 elements in all (8 MiB of pointers), past which expansion goes on unremembered.
    constexpr size_t max_remembered = 1u << 20;
    std::vector<llama_grammar_stack> work;
    work.push_back(stack);
    std::vector<const llama_grammar_element *> alternatives;
    std::unordered_set<llama_grammar_stack, stack_hash> expanded;
    size_t remembered = 0;

    while (!work.empty()) {
        llama_grammar_stack current = std::move(work.back());
        work.pop_back();

        if (current.empty()) {
            if (!new_stacks.add(std::move(current), budget)) {
                return false;
            }
            continue;
        }

        const llama_grammar_element * pos = current.back();
        switch (pos->type) {
            case LLAMA_GRETYPE_RULE_REF: {
                if (expanded.find(current) != expanded.end()) {
                    break;
                }
                if (remembered + current.size() <= max_remembered) {
                    remembered += current.size();
                    expanded.insert(current);
                }
                alternatives.clear();
                const llama_grammar_element * subpos = rules[pos->value].data();
                while (true) {
                    alternatives.push_back(subpos);
                    while (!llama_grammar_is_end_of_sequence(subpos)) {
                        subpos++;
                    }
                    if (subpos->type != LLAMA_GRETYPE_ALT) {
                        break;
                    }
                    subpos++;
                }
                for (auto it = alternatives.rbegin(); it != alternatives.rend(); ++it) {
                    // The rest of the stack, then what follows the reference, then the alternative;
                    // an empty alternative continues right after the reference.
                    llama_grammar_stack next(current.begin(), current.end() - 1);
                    if (!llama_grammar_is_end_of_sequence(pos + 1)) {
                        next.push_back(pos + 1);
                    }
                    if (!llama_grammar_is_end_of_sequence(*it)) {
                        next.push_back(*it);
                    }
                    if (!budget.spend(next.size() + llama_grammar_budget::per_stack)) {
                        return false;
                    }
                    work.push_back(std::move(next));
                }
                break;
            }
            case LLAMA_GRETYPE_CHAR:
            case LLAMA_GRETYPE_CHAR_NOT:
                if (!new_stacks.add(std::move(current), budget)) {
                    return false;
                }
                break;
            default:
                // Rules are checked when the grammar is made: a stack's top is a class or a reference.
                LLAMA_ASSERT(false);
        }
    }
    return true;
}

bool llama_grammar_accept_chr(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks, uint32_t chr,
                              llama_grammar_stacks & new_stacks, llama_grammar_budget & budget) {
    new_stacks.clear();
    llama_grammar_stack_set set(new_stacks);
    for (const llama_grammar_stack & stack : stacks) {
        if (stack.empty()) {
            continue; // a finished parse takes nothing more
        }
        const auto match = llama_grammar_match_char(stack.back(), chr);
        if (!match.first) {
            continue;
        }
        llama_grammar_stack after(stack.begin(), stack.end() - 1);
        if (!llama_grammar_is_end_of_sequence(match.second)) {
            after.push_back(match.second);
        }
        if (!llama_grammar_advance_stack(rules, after, set, budget)) {
            new_stacks.clear();
            return false;
        }
    }
    return true;
}

void llama_grammar_accept(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                          uint32_t chr, llama_grammar_stacks & new_stacks) {
    llama_grammar_budget budget;
    if (!llama_grammar_accept_chr(rules, stacks, chr, new_stacks, budget)) {
        llama_log_error("%s: the grammar is too ambiguous to follow past U+%04X (more than %zu parse stacks or %zu steps)\n",
                        __func__, chr, llama_grammar_budget::max_stacks(), llama_grammar_budget::max_steps());
    }
}
