// The v3 grammar engine: rules already parsed into element arrays, a set of parse stacks, the
// filter that masks candidates no stack can take and the advance over a chosen token. Token texts
// are decoded one token at a time; a character split across tokens is carried in `partial`.
// Rules are checked once at init, so the steps below only ever stand on character classes.
#include "llama-v3-grammar.h"
#include "llama-v3-sampling.h"
#include "llama-v3-vocab.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>

namespace {

bool is_end_of_sequence(const llama_v3_grammar_element * pos) {
    return pos->type == LLAMA_V3_GRETYPE_END || pos->type == LLAMA_V3_GRETYPE_ALT;
}

bool is_char_class_start(llama_v3_gretype type) {
    return type == LLAMA_V3_GRETYPE_CHAR || type == LLAMA_V3_GRETYPE_CHAR_NOT;
}

// The stack after the class at the top of `stack`, whose end is `after`.
llama_v3_grammar_stack stack_after_class(const llama_v3_grammar_stack & stack, const llama_v3_grammar_element * after) {
    llama_v3_grammar_stack next(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(after)) {
        next.push_back(after);
    }
    return next;
}

size_t hash_of(const llama_v3_grammar_stack & stack) {
    size_t h = 1469598103934665603ull;
    for (const llama_v3_grammar_element * e : stack) {
        h = (h ^ reinterpret_cast<uintptr_t>(e)) * 1099511628211ull;
    }
    return h;
}

bool has_complete_stack(const llama_v3_grammar & grammar) {
    for (const auto & stack : grammar.stacks) {
        if (stack.empty()) {
            return true;
        }
    }
    return false;
}

// Checks one rule's elements (up to its END); an error text names the first fault.
bool check_rule(const llama_v3_grammar_element * rule, size_t index, size_t n_rules) {
    llama_v3_gretype prev = LLAMA_V3_GRETYPE_END;
    for (const llama_v3_grammar_element * pos = rule;; pos++) {
        const uint32_t type = static_cast<uint32_t>(pos->type);
        if (type > LLAMA_V3_GRETYPE_CHAR_ALT) {
            LLAMA_V3_LOG_ERROR("%s: rule %zu has an element of unknown type %u\n", "llama_v3_grammar_init", index,
                               type);
            return false;
        }
        if (pos->type == LLAMA_V3_GRETYPE_RULE_REF && pos->value >= n_rules) {
            LLAMA_V3_LOG_ERROR("%s: rule %zu refers to rule %u, beyond the %zu rules\n", "llama_v3_grammar_init", index,
                               pos->value, n_rules);
            return false;
        }
        // A class continues only a class; a range's upper end needs a single code point before it.
        const bool in_class =
            is_char_class_start(prev) || prev == LLAMA_V3_GRETYPE_CHAR_ALT || prev == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER;
        if ((pos->type == LLAMA_V3_GRETYPE_CHAR_ALT && !in_class) ||
            (pos->type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER && (!in_class || prev == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER))) {
            llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_ERROR,
                                  "%s: rule %zu has a character class not opened by CHAR or CHAR_NOT\n",
                                  "llama_v3_grammar_init", index);
            return false;
        }
        if (pos->type == LLAMA_V3_GRETYPE_END) {
            return true;
        }
        prev = pos->type;
    }
}

// Whether some rule can reach itself before matching a character, which would expand stacks without
// end: a cycle among "rule r may begin with rule s" (s first, or after rules that can match nothing).
bool find_left_recursion(const llama_v3_grammar_rules & rules, size_t & culprit) {
    const size_t n = rules.size();
    // Rules that can match the empty text. Each alternative counts its references to rules not yet
    // known to; a rule found so counts down the alternatives that refer to it, which takes one pass
    // over the rules where repeated passes to a fixed point took one per link of a chain of rules.
    std::vector<bool> nullable(n, false);
    std::vector<size_t> alt_rule, alt_pending;     // per alternative: its rule, references still open
    std::vector<std::vector<size_t>> referrers(n); // per rule: alternatives, once per reference
    std::vector<size_t> found;                     // nullable rules whose referrers are not counted down
    for (size_t r = 0; r < n; r++) {
        bool has_char = false;
        alt_rule.push_back(r);
        alt_pending.push_back(0);
        for (const llama_v3_grammar_element & e : rules[r]) {
            if (e.type == LLAMA_V3_GRETYPE_END || e.type == LLAMA_V3_GRETYPE_ALT) {
                if (!has_char && alt_pending.back() == 0 && !nullable[r]) {
                    nullable[r] = true;
                    found.push_back(r);
                }
                alt_pending.back() += has_char ? 1 : 0; // a character keeps it from ever counting down to 0
                if (e.type == LLAMA_V3_GRETYPE_END) {
                    break;
                }
                has_char = false;
                alt_rule.push_back(r);
                alt_pending.push_back(0);
            } else if (e.type == LLAMA_V3_GRETYPE_RULE_REF) {
                referrers[e.value].push_back(alt_rule.size() - 1);
                alt_pending.back()++;
            } else {
                has_char = true;
            }
        }
    }
    while (!found.empty()) {
        const size_t r = found.back();
        found.pop_back();
        for (size_t alt : referrers[r]) {
            const size_t owner = alt_rule[alt];
            if (--alt_pending[alt] == 0 && !nullable[owner]) {
                nullable[owner] = true;
                found.push_back(owner);
            }
        }
    }
    std::vector<std::vector<uint32_t>> begins_with(n);
    for (size_t r = 0; r < n; r++) {
        bool open = true; // still at the front of the alternative
        for (const llama_v3_grammar_element & e : rules[r]) {
            if (e.type == LLAMA_V3_GRETYPE_END || e.type == LLAMA_V3_GRETYPE_ALT) {
                open = true;
            } else if (open && e.type == LLAMA_V3_GRETYPE_RULE_REF) {
                begins_with[r].push_back(e.value);
                open = nullable[e.value];
            } else {
                open = false;
            }
        }
    }
    // Depth-first search for a back edge, iterative so that long rule chains cannot exhaust the stack.
    enum : uint8_t { unseen, active, done };
    std::vector<uint8_t> state(n, unseen);
    std::vector<std::pair<size_t, size_t>> path; // (rule, next edge)
    for (size_t root = 0; root < n; root++) {
        if (state[root] != unseen) {
            continue;
        }
        state[root] = active;
        path.push_back({root, 0});
        while (!path.empty()) {
            auto & [r, edge] = path.back();
            if (edge == begins_with[r].size()) {
                state[r] = done;
                path.pop_back();
                continue;
            }
            const uint32_t s = begins_with[r][edge++];
            if (state[s] == active) {
                culprit = s;
                return true;
            }
            if (state[s] == unseen) {
                state[s] = active;
                path.push_back({s, 0});
            }
        }
    }
    return false;
}

// Whether the items of the class at pos together hold every code point of [low, high]. A negated
// class admits some completion of an unfinished character unless they do: one member inside the
// range leaves the rest of it open.
bool class_covers(const llama_v3_grammar_element * pos, uint32_t low, uint32_t high) {
    std::vector<std::pair<uint32_t, uint32_t>> items;
    do {
        if (pos[1].type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER) {
            items.emplace_back(pos->value, pos[1].value);
            pos += 2;
        } else {
            items.emplace_back(pos->value, pos->value);
            pos += 1;
        }
    } while (pos->type == LLAMA_V3_GRETYPE_CHAR_ALT);
    std::sort(items.begin(), items.end());
    uint64_t next = low; // the lowest code point of the range not yet held
    for (const auto & [first, last] : items) {
        if (first > next) {
            break;
        }
        next = std::max<uint64_t>(next, (uint64_t) last + 1);
    }
    return next > high;
}

} // namespace

std::pair<std::vector<uint32_t>, llama_v3_partial_utf8> decode_utf8(const char * src,
                                                                    llama_v3_partial_utf8 partial_start) {
    static const int lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    const auto * pos = reinterpret_cast<const uint8_t *>(src);
    std::vector<uint32_t> code_points;
    uint32_t value = partial_start.value;
    int32_t remaining = partial_start.remaining;

    // Finish the sequence the previous text left open.
    while (*pos != 0 && remaining > 0) {
        if ((*pos >> 6) != 2) {
            return {{0}, {0, -1}};
        }
        value = (value << 6) + (*pos & 0x3F);
        pos++;
        remaining--;
    }
    if (partial_start.remaining > 0 && remaining == 0) {
        code_points.push_back(value);
    }
    while (*pos != 0) {
        remaining = lookup[*pos >> 4] - 1;
        if (remaining < 0) {
            // A continuation byte in lead position.
            return {{0}, {0, -1}};
        }
        value = *pos & ((1u << (7 - remaining)) - 1);
        pos++;
        while (*pos != 0 && remaining > 0) {
            value = (value << 6) + (*pos & 0x3F);
            pos++;
            remaining--;
        }
        if (remaining == 0) {
            code_points.push_back(value);
        }
    }
    code_points.push_back(0);
    return {std::move(code_points), {value, remaining}};
}

std::pair<bool, const llama_v3_grammar_element *> llama_v3_grammar_match_char(const llama_v3_grammar_element * pos,
                                                                              uint32_t chr) {
    const bool is_positive_char = pos->type == LLAMA_V3_GRETYPE_CHAR;
    LLAMA_V3_ASSERT(is_positive_char || pos->type == LLAMA_V3_GRETYPE_CHAR_NOT);
    bool found = false;
    do {
        if (pos[1].type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == LLAMA_V3_GRETYPE_CHAR_ALT);
    return {found == is_positive_char, pos};
}

namespace {

// The code points the open sequence can still become, [low, high]; false when it completes to
// nothing (an invalid sequence, or a seven-bit character spread over two bytes, overlong).
bool partial_range(llama_v3_partial_utf8 partial, uint32_t & low, uint32_t & high) {
    const int32_t n = partial.remaining;
    if (n < 0 || (n == 1 && partial.value < 2)) {
        return false;
    }
    low = partial.value << (6 * n);
    high = low | ((1u << (6 * n)) - 1);
    if (low == 0) {
        if (n == 2) {
            low = 1u << 11;
        } else if (n == 3) {
            low = 1u << 16;
        }
    }
    return true;
}

} // namespace

bool llama_v3_grammar_match_partial_char(const llama_v3_grammar_element * pos, llama_v3_partial_utf8 partial) {
    const bool is_positive_char = pos->type == LLAMA_V3_GRETYPE_CHAR;
    LLAMA_V3_ASSERT(is_positive_char || pos->type == LLAMA_V3_GRETYPE_CHAR_NOT);
    uint32_t low = 0;
    uint32_t high = 0;
    if (!partial_range(partial, low, high)) {
        return false;
    }
    if (!is_positive_char) {
        return !class_covers(pos, low, high);
    }
    do {
        if (pos[1].type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return true;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return true;
            }
            pos += 1;
        }
    } while (pos->type == LLAMA_V3_GRETYPE_CHAR_ALT);
    return false;
}

llama_v3_grammar_class_ranges::llama_v3_grammar_class_ranges(const llama_v3_grammar_element * pos)
    : is_positive(pos->type == LLAMA_V3_GRETYPE_CHAR) {
    LLAMA_V3_ASSERT(is_positive || pos->type == LLAMA_V3_GRETYPE_CHAR_NOT);
    std::vector<std::pair<uint32_t, uint32_t>> items;
    do {
        const bool is_range = pos[1].type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER;
        const uint32_t first = pos->value;
        const uint32_t last = is_range ? pos[1].value : first;
        pos += is_range ? 2 : 1;
        if (first <= last) {
            items.emplace_back(first, last);
        } else {
            inverted.emplace_back(last, first);
        }
    } while (pos->type == LLAMA_V3_GRETYPE_CHAR_ALT);
    end = pos;

    // The members as disjoint ranges, neighbours joined, in order.
    std::sort(items.begin(), items.end());
    for (const auto & [first, last] : items) {
        if (!merged.empty() && (uint64_t) first <= (uint64_t) merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, last);
        } else {
            merged.emplace_back(first, last);
        }
    }
    // A range whose upper end is below its first holds nothing, but the open-sequence test of a
    // positive class counts it when both ends lie in the sequence's range: kept sorted by the
    // upper end, with the smallest first end from each on.
    std::sort(inverted.begin(), inverted.end());
    least_first_from.resize(inverted.size());
    for (size_t i = inverted.size(); i-- > 0;) {
        least_first_from[i] = i + 1 < inverted.size() ? std::min(inverted[i].second, least_first_from[i + 1])
                                                      : inverted[i].second;
    }
}

std::vector<std::pair<uint32_t, uint32_t>>::const_iterator llama_v3_grammar_class_ranges::first_ending_from(uint32_t c) const {
    return std::lower_bound(merged.begin(), merged.end(), c,
                            [](const std::pair<uint32_t, uint32_t> & r, uint32_t v) { return r.second < v; });
}

bool llama_v3_grammar_class_ranges::match(uint32_t chr) const {
    const auto it = first_ending_from(chr);
    return (it != merged.end() && it->first <= chr) == is_positive;
}

bool llama_v3_grammar_class_ranges::match_partial(llama_v3_partial_utf8 partial) const {
    uint32_t low = 0;
    uint32_t high = 0;
    if (!partial_range(partial, low, high)) {
        return false;
    }
    const auto it = first_ending_from(low);
    if (!is_positive) {
        // covered when one range holds all of [low, high]
        return !(it != merged.end() && it->first <= low && it->second >= high);
    }
    if (it != merged.end() && it->first <= high) {
        return true;
    }
    const auto inv = std::lower_bound(inverted.begin(), inverted.end(), std::make_pair(low, (uint32_t) 0));
    return inv != inverted.end() && least_first_from[(size_t) (inv - inverted.begin())] <= high;
}

namespace {

std::atomic<size_t> limit_stacks{llama_v3_grammar_budget::default_max_stacks};
std::atomic<size_t> limit_steps{llama_v3_grammar_budget::default_max_steps};

} // namespace

void llama_v3_grammar_budget::set_limits(size_t max_stacks, size_t max_steps) {
    limit_stacks = max_stacks;
    limit_steps = max_steps;
}

size_t llama_v3_grammar_budget::max_stacks() {
    return limit_stacks;
}

size_t llama_v3_grammar_budget::max_steps() {
    return limit_steps;
}

llama_v3_grammar_stack_set::llama_v3_grammar_stack_set(llama_v3_grammar_stacks & stacks) : stacks_(stacks) {
    for (size_t i = 0; i < stacks_.size(); i++) {
        index_.emplace(hash_of(stacks_[i]), i);
    }
}

bool llama_v3_grammar_stack_set::add(llama_v3_grammar_stack && stack, llama_v3_grammar_budget & budget) {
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
    if (stacks_.size() >= llama_v3_grammar_budget::max_stacks()) {
        return false;
    }
    index_.emplace(h, stacks_.size());
    stacks_.push_back(std::move(stack));
    return true;
}

bool llama_v3_grammar_advance_stack(const llama_v3_grammar_rules & rules, const llama_v3_grammar_stack & stack,
                                    llama_v3_grammar_stack_set & new_stacks, llama_v3_grammar_budget & budget) {
    // Depth first, alternatives in order, with a work list in place of recursion: the pending stacks
    // are pushed last alternative first, so the first one is expanded (to the end) before the next.
    llama_v3_grammar_stacks todo{stack};
    llama_v3_grammar_stacks alternatives;
    while (!todo.empty()) {
        llama_v3_grammar_stack current = std::move(todo.back());
        todo.pop_back();
        if (current.empty()) {
            if (!new_stacks.add(std::move(current), budget)) {
                return false;
            }
            continue;
        }
        const llama_v3_grammar_element * pos = current.back();
        switch (pos->type) {
            case LLAMA_V3_GRETYPE_RULE_REF: {
                alternatives.clear();
                const llama_v3_grammar_element * sub = rules[pos->value].data();
                for (;;) {
                    llama_v3_grammar_stack next(current.begin(), current.end() - 1);
                    if (!is_end_of_sequence(pos + 1)) {
                        next.push_back(pos + 1);
                    }
                    if (!is_end_of_sequence(sub)) {
                        next.push_back(sub);
                    }
                    if (!budget.spend(next.size() + llama_v3_grammar_budget::per_stack)) {
                        return false;
                    }
                    alternatives.push_back(std::move(next));
                    while (!is_end_of_sequence(sub)) {
                        sub++;
                    }
                    if (sub->type != LLAMA_V3_GRETYPE_ALT) {
                        break;
                    }
                    sub++;
                }
                for (auto it = alternatives.rbegin(); it != alternatives.rend(); ++it) {
                    todo.push_back(std::move(*it));
                }
                break;
            }
            case LLAMA_V3_GRETYPE_CHAR:
            case LLAMA_V3_GRETYPE_CHAR_NOT:
                if (!new_stacks.add(std::move(current), budget)) {
                    return false;
                }
                break;
            default: LLAMA_V3_ASSERT(false);
        }
    }
    return true;
}

bool llama_v3_grammar_accept(const llama_v3_grammar_rules & rules, const llama_v3_grammar_stacks & stacks, uint32_t chr,
                             llama_v3_grammar_stacks & new_stacks, llama_v3_grammar_budget & budget) {
    new_stacks.clear();
    llama_v3_grammar_stack_set set(new_stacks);
    for (const auto & stack : stacks) {
        if (stack.empty()) {
            continue;
        }
        const auto match = llama_v3_grammar_match_char(stack.back(), chr);
        if (match.first && !llama_v3_grammar_advance_stack(rules, stack_after_class(stack, match.second), set, budget)) {
            new_stacks.clear();
            return false;
        }
    }
    return true;
}

namespace {

// One point of the rejection search: a stack, the candidates that reached it (indices into the
// caller's list) and how many code points of each are matched.
struct reject_node {
    llama_v3_grammar_stack stack;
    std::shared_ptr<const std::vector<size_t>> group;
    size_t depth;
};

} // namespace

// A candidate is rejected only when no stack takes it. The search goes depth first over a work
// list, one level per code point, so a long token text costs memory, not call depth: a recursion
// per character ran off the thread's stack on a token of some tens of thousands of characters. Each
// stack sees only the candidates not yet taken. On running out the rejects are every candidate
// not taken by a start stack searched to its end (a superset of the true rejects).
llama_v3_grammar_candidates llama_v3_grammar_reject_candidates(const llama_v3_grammar_rules & rules,
                                                               const llama_v3_grammar_stacks & stacks,
                                                               const llama_v3_grammar_candidates & candidates,
                                                               llama_v3_grammar_budget & budget, bool & is_complete) {
    LLAMA_V3_ASSERT(!stacks.empty());
    std::vector<char> taken(candidates.size(), 0);
    std::vector<size_t> taken_by_this_start; // undone when this start stack runs out
    auto all = std::make_shared<std::vector<size_t>>(candidates.size());
    for (size_t i = 0; i < candidates.size(); i++) {
        (*all)[i] = i;
    }
    auto take = [&](size_t c) {
        taken[c] = 1;
        taken_by_this_start.push_back(c);
    };

    std::vector<reject_node> work;
    std::vector<size_t> live;
    std::unordered_map<const llama_v3_grammar_element *, llama_v3_grammar_class_ranges> classes;
    bool ran_out = false;
    for (size_t s = 0; s < stacks.size() && !ran_out; s++) {
        taken_by_this_start.clear();
        work.clear();
        work.push_back({stacks[s], all, 0});
        while (!work.empty()) {
            reject_node node = std::move(work.back());
            work.pop_back();
            live.clear();
            for (const size_t c : *node.group) {
                if (!taken[c]) {
                    live.push_back(c);
                }
            }
            if (live.empty()) {
                continue;
            }
            // Each candidate tested here is charged: the search over a long text re-expands at every level.
            if (!budget.spend(live.size() + node.stack.size() + llama_v3_grammar_budget::per_stack)) {
                ran_out = true;
                break;
            }
            if (node.stack.empty()) {
                // A complete parse takes only a text that is used up, with no character pending.
                for (const size_t c : live) {
                    if (candidates[c].next_char[node.depth] == 0 && candidates[c].partial.remaining == 0) {
                        take(c);
                    }
                }
                continue;
            }
            // Every live candidate meets the top class: indexed once per class, a long class costs
            // a bisection per candidate instead of a walk over its items.
            const llama_v3_grammar_class_ranges & top =
                classes.try_emplace(node.stack.back(), node.stack.back()).first->second;
            auto next_group = std::make_shared<std::vector<size_t>>();
            for (const size_t c : live) {
                const llama_v3_grammar_candidate & tok = candidates[c];
                const uint32_t chr = tok.next_char[node.depth];
                if (chr == 0) {
                    if (tok.partial.remaining == 0 || top.match_partial(tok.partial)) {
                        take(c);
                    }
                } else if (top.match(chr)) {
                    next_group->push_back(c);
                }
            }
            if (next_group->empty()) {
                continue;
            }
            const auto * after = top.end;
            llama_v3_grammar_stacks next_stacks;
            llama_v3_grammar_stack_set set(next_stacks);
            if (!llama_v3_grammar_advance_stack(rules, stack_after_class(node.stack, after), set, budget)) {
                ran_out = true;
                break;
            }
            // Pushed last first, so that the stacks are searched in their order.
            for (auto it = next_stacks.rbegin(); it != next_stacks.rend(); ++it) {
                work.push_back({std::move(*it), next_group, node.depth + 1});
            }
        }
    }
    if (ran_out) {
        for (const size_t c : taken_by_this_start) {
            taken[c] = 0;
        }
        is_complete = false;
    }
    llama_v3_grammar_candidates rejects;
    for (size_t c = 0; c < candidates.size(); c++) {
        if (!taken[c]) {
            rejects.push_back(candidates[c]);
        }
    }
    return rejects;
}

llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules, size_t n_rules,
                                         size_t start_rule_index) {
    if (rules == nullptr || start_rule_index >= n_rules) {
        LLAMA_V3_LOG_ERROR("%s: start rule %zu is not among the %zu rules\n", __func__, start_rule_index, n_rules);
        return nullptr;
    }
    auto grammar = std::make_unique<llama_v3_grammar>();
    grammar->rules.resize(n_rules);
    for (size_t i = 0; i < n_rules; i++) {
        if (rules[i] == nullptr) {
            LLAMA_V3_LOG_ERROR("%s: rule %zu is missing\n", __func__, i);
            return nullptr;
        }
        if (!check_rule(rules[i], i, n_rules)) {
            return nullptr;
        }
        for (const llama_v3_grammar_element * pos = rules[i]; pos->type != LLAMA_V3_GRETYPE_END; pos++) {
            grammar->rules[i].push_back(*pos);
        }
        grammar->rules[i].push_back({LLAMA_V3_GRETYPE_END, 0});
    }
    size_t culprit = 0;
    if (find_left_recursion(grammar->rules, culprit)) {
        llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_ERROR,
                              "%s: rule %zu can reach itself before matching a character (left recursion)\n", __func__,
                              culprit);
        return nullptr;
    }

    // One stack per alternative of the start rule, expanded to its character classes.
    llama_v3_grammar_budget budget;
    llama_v3_grammar_stack_set set(grammar->stacks);
    const llama_v3_grammar_element * pos = grammar->rules[start_rule_index].data();
    for (;;) {
        llama_v3_grammar_stack stack;
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        if (!llama_v3_grammar_advance_stack(grammar->rules, stack, set, budget)) {
            LLAMA_V3_LOG_ERROR("%s: the grammar is too ambiguous to start from rule %zu (more than %zu parse stacks or "
                               "%zu steps)\n",
                               __func__, start_rule_index, llama_v3_grammar_budget::max_stacks(),
                               llama_v3_grammar_budget::max_steps());
            return nullptr;
        }
        while (!is_end_of_sequence(pos)) {
            pos++;
        }
        if (pos->type != LLAMA_V3_GRETYPE_ALT) {
            break;
        }
        pos++;
    }
    grammar->partial = {0, 0};
    return grammar.release();
}

void llama_v3_grammar_free(llama_v3_grammar * grammar) {
    delete grammar;
}

void llama_v3_grammar_sample_vocab(const llama_v3_vocab & vocab, llama_v3_token_data_array * candidates,
                                   const llama_v3_grammar * grammar) {
    const bool allow_eos = has_complete_stack(*grammar);
    const float masked = -std::numeric_limits<float>::infinity();
    const llama_v3_token eos = llama_v3_token_eos();

    // The decoded texts stay put while the grammar candidates point into them.
    std::vector<std::pair<std::vector<uint32_t>, llama_v3_partial_utf8>> decoded;
    decoded.reserve(candidates->size);
    llama_v3_grammar_candidates grammar_candidates;
    grammar_candidates.reserve(candidates->size);
    for (size_t i = 0; i < candidates->size; i++) {
        llama_v3_token_data & c = candidates->data[i];
        if (c.id == eos) {
            if (!allow_eos) {
                c.logit = masked;
            }
            continue;
        }
        const char * text = llama_v3_vocab_text(vocab, c.id);
        if (text == nullptr || *text == 0) {
            c.logit = masked;
            continue;
        }
        decoded.push_back(decode_utf8(text, grammar->partial));
        grammar_candidates.push_back({i, decoded.back().first.data(), decoded.back().second});
    }
    llama_v3_grammar_budget budget;
    bool is_complete = true;
    for (const auto & reject : llama_v3_grammar_reject_candidates(grammar->rules, grammar->stacks, grammar_candidates,
                                                                  budget, is_complete)) {
        candidates->data[reject.index].logit = masked;
    }
    if (!is_complete) {
        LLAMA_V3_LOG_ERROR("%s: the grammar is too ambiguous to test every candidate (more than %zu parse stacks or %zu "
                           "steps); the rest are masked\n",
                           "llama_v3_sample_grammar", llama_v3_grammar_budget::max_stacks(),
                           llama_v3_grammar_budget::max_steps());
    }
}

bool llama_v3_grammar_accept_vocab(const llama_v3_vocab & vocab, llama_v3_grammar * grammar, llama_v3_token token) {
    if (token == llama_v3_token_eos()) {
        // Accepted only where the parse may end, and then it changes nothing.
        return has_complete_stack(*grammar);
    }
    const char * text = llama_v3_vocab_text(vocab, token);
    if (text == nullptr) {
        return false;
    }
    const auto decoded = decode_utf8(text, grammar->partial);
    // Exactly the tokens the filter lets through: anything else would leave the grammar without a
    // stack, from which nothing could ever be accepted again.
    const llama_v3_grammar_candidates single{{0, decoded.first.data(), decoded.second}};
    llama_v3_grammar_budget budget;
    bool is_complete = true;
    if (*text != 0 &&
        !llama_v3_grammar_reject_candidates(grammar->rules, grammar->stacks, single, budget, is_complete).empty()) {
        if (!is_complete) {
            LLAMA_V3_LOG_ERROR("%s: the grammar is too ambiguous to test token %d (more than %zu parse stacks or %zu "
                               "steps); the grammar is unchanged\n",
                               "llama_v3_grammar_accept_token", token, llama_v3_grammar_budget::max_stacks(),
                               llama_v3_grammar_budget::max_steps());
        }
        return false;
    }
    // Advanced on a copy, so that running out leaves the grammar as it was.
    llama_v3_grammar_stacks stacks = grammar->stacks;
    llama_v3_grammar_stacks next;
    llama_v3_grammar_budget advance_budget;
    for (const uint32_t * cp = decoded.first.data(); *cp != 0; cp++) {
        if (!llama_v3_grammar_accept(grammar->rules, stacks, *cp, next, advance_budget)) {
            LLAMA_V3_LOG_ERROR("%s: the grammar is too ambiguous to follow token %d (more than %zu parse stacks or %zu "
                               "steps); the grammar is unchanged\n",
                               "llama_v3_grammar_accept_token", token, llama_v3_grammar_budget::max_stacks(),
                               llama_v3_grammar_budget::max_steps());
            return false;
        }
        stacks.swap(next);
    }
    grammar->stacks = std::move(stacks);
    LLAMA_V3_ASSERT(!grammar->stacks.empty());
    grammar->partial = decoded.second;
    return true;
}

void llama_v3_sample_grammar(llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                             const llama_v3_grammar * grammar) {
    llama_v3_sample_timer timer(ctx);
    llama_v3_grammar_sample_vocab(ctx->model.vocab, candidates, grammar);
}

void llama_v3_grammar_accept_token(llama_v3_context * ctx, llama_v3_grammar * grammar, llama_v3_token token) {
    if (token == llama_v3_token_eos() && has_complete_stack(*grammar)) {
        return;
    }
    llama_v3_sample_timer timer(ctx);
    if (!llama_v3_grammar_accept_vocab(ctx->model.vocab, grammar, token)) {
        LLAMA_V3_LOG_ERROR("%s: the grammar cannot take token %d; left unchanged\n", __func__, token);
    }
}
