// Making, copying and freeing a grammar. Rules arrive from the grammar text parser or from a
// caller's own tables, so they are checked before any stack points into them: every reference
// names a rule, classes are well formed, no rule can reach itself without consuming input, and
// the start rule exists. Each refusal is a std::runtime_error naming the rule.
#include "grammar/llama-grammar.h"
#include "llama-impl.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

// Element types, references and class layout: CHAR_ALT and CHAR_RNG_UPPER only inside a class,
// a range's upper end only right after an item.
void check_rule_elements(const llama_grammar_rules & rules, size_t rule_index) {
    const std::vector<llama_grammar_element> & rule = rules[rule_index];
    bool after_item = false; // the previous element is a class item a range may follow
    bool in_class   = false;
    for (size_t i = 0; i < rule.size(); i++) {
        const llama_grammar_element & elem = rule[i];
        switch (elem.type) {
            case LLAMA_GRETYPE_END:
            case LLAMA_GRETYPE_ALT:
                in_class = after_item = false;
                break;
            case LLAMA_GRETYPE_RULE_REF:
                if (elem.value >= rules.size()) {
                    throw std::runtime_error(llama_format(
                        "unsupported grammar, nonterminal at index %zu refers to rule %u of %zu", rule_index, elem.value, rules.size()));
                }
                in_class = after_item = false;
                break;
            case LLAMA_GRETYPE_CHAR:
            case LLAMA_GRETYPE_CHAR_NOT:
                in_class = after_item = true;
                break;
            case LLAMA_GRETYPE_CHAR_ALT:
                if (!in_class) {
                    throw std::runtime_error(llama_format(
                        "unsupported grammar, nonterminal at index %zu has a class item outside a class at element %zu", rule_index, i));
                }
                after_item = true;
                break;
            case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                if (!after_item) {
                    throw std::runtime_error(llama_format(
                        "unsupported grammar, nonterminal at index %zu has a range end without its start at element %zu", rule_index, i));
                }
                after_item = false;
                break;
            default:
                throw std::runtime_error(llama_format(
                    "unsupported grammar, nonterminal at index %zu has an element of unknown type %d at element %zu",
                    rule_index, (int) elem.type, i));
        }
    }
}

// Left recursion: a rule that reaches itself through references met before any input is
// consumed, i.e. at the start of an alternative or after references to rules that can match the
// empty text. Searched depth first over an explicit stack of frames; the same walk finds which
// rules can match the empty text (an alternative that reaches its end with no input consumed).
// A rule whose search completed is not searched again: no cycle can pass through it.
void check_left_recursion(const llama_grammar_rules & rules) {
    enum class mark : uint8_t { unvisited, in_progress, done };
    std::vector<mark> marks(rules.size(), mark::unvisited);
    std::vector<char> nullable(rules.size(), 0);

    struct frame {
        size_t rule;
        size_t pos;
        bool   at_start;    // nothing consumed since the alternative began
        bool   is_nullable; // an alternative finished with nothing consumed
    };
    std::vector<frame> frames;

    for (size_t start = 0; start < rules.size(); start++) {
        if (marks[start] != mark::unvisited) {
            continue;
        }
        marks[start] = mark::in_progress;
        frames.push_back({ start, 0, true, false });
        while (!frames.empty()) {
            frame & f = frames.back();
            const std::vector<llama_grammar_element> & rule = rules[f.rule];
            if (f.pos == rule.size()) {
                nullable[f.rule] = f.is_nullable;
                marks[f.rule]    = mark::done;
                frames.pop_back();
                continue;
            }
            const llama_grammar_element & elem = rule[f.pos];
            if (llama_grammar_is_end_of_sequence(&elem)) {
                f.is_nullable = f.is_nullable || f.at_start;
                f.at_start    = true;
                f.pos++;
            } else if (elem.type == LLAMA_GRETYPE_RULE_REF && f.at_start) {
                const size_t ref = elem.value;
                if (marks[ref] == mark::in_progress) {
                    throw std::runtime_error(llama_format(
                        "unsupported grammar, left recursion detected for nonterminal at index %zu", start));
                }
                if (marks[ref] == mark::unvisited) {
                    marks[ref] = mark::in_progress;
                    frames.push_back({ ref, 0, true, false }); // f is not used past this point
                    continue;
                }
                f.at_start = nullable[ref] != 0;
                f.pos++;
            } else {
                f.at_start = false;
                f.pos++;
            }
        }
    }
}

} // namespace

llama_grammar * llama_grammar_init(const llama_grammar_element ** rules, size_t n_rules, size_t start_rule_index) {
    if (start_rule_index >= n_rules) {
        throw std::runtime_error(llama_format(
            "unsupported grammar, start rule index %zu is not below the rule count %zu", start_rule_index, n_rules));
    }
    llama_grammar_rules vec_rules(n_rules);
    for (size_t i = 0; i < n_rules; i++) {
        if (rules[i] == nullptr) {
            throw std::runtime_error(llama_format("unsupported grammar, nonterminal at index %zu has no rule", i));
        }
        for (const llama_grammar_element * pos = rules[i]; pos->type != LLAMA_GRETYPE_END; pos++) {
            vec_rules[i].push_back(*pos);
        }
        vec_rules[i].push_back({ LLAMA_GRETYPE_END, 0 });
    }
    for (size_t i = 0; i < n_rules; i++) {
        check_rule_elements(vec_rules, i);
    }
    check_left_recursion(vec_rules);

    auto * grammar = new llama_grammar{ std::move(vec_rules), {}, { 0, 0 } };

    // One stack per alternative of the start rule, each expanded to its classes.
    llama_grammar_budget budget;
    llama_grammar_stack_set stacks(grammar->stacks);
    const llama_grammar_element * pos = grammar->rules[start_rule_index].data();
    while (true) {
        llama_grammar_stack stack;
        if (!llama_grammar_is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        if (!llama_grammar_advance_stack(grammar->rules, stack, stacks, budget)) {
            delete grammar;
            throw std::runtime_error(llama_format(
                "unsupported grammar, the start rule %zu expands to more than %zu parse stacks or needs more than %zu steps",
                start_rule_index, llama_grammar_budget::max_stacks(), llama_grammar_budget::max_steps()));
        }
        while (!llama_grammar_is_end_of_sequence(pos)) {
            pos++;
        }
        if (pos->type != LLAMA_GRETYPE_ALT) {
            break;
        }
        pos++;
    }
    return grammar;
}

void llama_grammar_free(llama_grammar * grammar) {
    delete grammar;
}

llama_grammar * llama_grammar_copy(const llama_grammar * grammar) {
    auto * result = new llama_grammar{ grammar->rules, grammar->stacks, grammar->partial_utf8 };

    // Re-point every stack element from the source's rules to the same place in the copy's:
    // the rules' storage ordered by address, each element found by binary search.
    std::vector<std::pair<const llama_grammar_element *, size_t>> starts;
    starts.reserve(grammar->rules.size());
    for (size_t i = 0; i < grammar->rules.size(); i++) {
        starts.push_back({ grammar->rules[i].data(), i });
    }
    const std::less<const llama_grammar_element *> before;
    std::sort(starts.begin(), starts.end(), [&](const auto & a, const auto & b) { return before(a.first, b.first); });

    for (llama_grammar_stack & stack : result->stacks) {
        for (const llama_grammar_element *& elem : stack) {
            auto it = std::upper_bound(starts.begin(), starts.end(), elem,
                                       [&](const llama_grammar_element * e, const auto & s) { return before(e, s.first); });
            LLAMA_ASSERT(it != starts.begin());
            --it;
            const size_t offset = (size_t) (elem - it->first);
            LLAMA_ASSERT(offset < grammar->rules[it->second].size());
            elem = result->rules[it->second].data() + offset;
        }
    }
    return result;
}
