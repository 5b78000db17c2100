// The grammar constraint: parse stacks over the caller's rules, advanced one code point at a time,
// and the rejection of candidate tokens no stack can continue with. Rules are checked when a
// grammar is set up, so the expansion below always ends; stack sets are capped all the same.
#include "grammar/whisper-grammar.h"

#include "whisper-impl.h"

#include <algorithm>

namespace {

// Stacks one expansion may produce; more are dropped after an error line.
constexpr size_t k_max_stacks = 4096;
// Code points of one candidate text the rejection follows (one level each); longer texts are rejected.
constexpr size_t k_max_candidate_code_points = 1024;
// Work one rejection may do, in stack elements copied and candidates tested: the search expands the
// stacks anew at every code point of a text, so an ambiguous grammar multiplies its work by up to
// the stack cap per code point. Past it, the candidates not yet found to continue are rejected.
constexpr size_t k_max_reject_steps = 1u << 24;
// What one stack or search node made costs beyond its elements (an allocation).
constexpr size_t k_steps_per_stack = 128;

bool is_end_of_sequence(const whisper_grammar_element * pos) {
    return pos->type == WHISPER_GRETYPE_END || pos->type == WHISPER_GRETYPE_ALT;
}

bool is_class_start(const whisper_grammar_element * pos) {
    return pos->type == WHISPER_GRETYPE_CHAR || pos->type == WHISPER_GRETYPE_CHAR_NOT;
}

size_t rule_length(const whisper_grammar_element * rule) {
    size_t n = 0;
    while (rule[n].type != WHISPER_GRETYPE_END) {
        ++n;
    }
    return n;
}

// Whether the items of the class at pos together hold every code point of [low, high]. A negated
// class admits some completion of an unfinished character unless they do: one member inside the
// range leaves the rest of it open.
bool class_covers(const whisper_grammar_element * pos, uint32_t low, uint32_t high) {
    std::vector<std::pair<uint32_t, uint32_t>> items;
    do {
        if (pos[1].type == WHISPER_GRETYPE_CHAR_RNG_UPPER) {
            items.emplace_back(pos->value, pos[1].value);
            pos += 2;
        } else {
            items.emplace_back(pos->value, pos->value);
            pos += 1;
        }
    } while (pos->type == WHISPER_GRETYPE_CHAR_ALT);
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

std::pair<std::vector<uint32_t>, whisper_partial_utf8> decode_utf8(const char * src, whisper_partial_utf8 partial) {
    static const int lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4 };
    const unsigned char * pos = reinterpret_cast<const unsigned char *>(src);
    std::vector<uint32_t> code_points;
    uint32_t value = partial.value;
    int n_remain = partial.n_remain;

    while (*pos != 0 && n_remain > 0) {
        if ((*pos >> 6) != 2) {
            return { { 0 }, { 0, -1 } };
        }
        value = (value << 6) + (*pos & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial.n_remain > 0 && n_remain == 0) {
        code_points.push_back(value);
    }
    while (*pos != 0) {
        n_remain = lookup[*pos >> 4] - 1;
        if (n_remain < 0) {
            return { { 0 }, { 0, -1 } };
        }
        const uint8_t mask = (uint8_t) ((1 << (7 - n_remain)) - 1);
        value = *pos & mask;
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            value = (value << 6) + (*pos & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            code_points.push_back(value);
        }
    }
    code_points.push_back(0);
    return { std::move(code_points), { value, n_remain } };
}

std::pair<bool, const whisper_grammar_element *> whisper_grammar_match_char(const whisper_grammar_element * pos,
                                                                            uint32_t c) {
    const bool is_positive_char = pos->type == WHISPER_GRETYPE_CHAR;
    WHISPER_ASSERT(is_positive_char || pos->type == WHISPER_GRETYPE_CHAR_NOT);
    bool found = false;
    do {
        if (pos[1].type == WHISPER_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= c && c <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == c;
            pos += 1;
        }
    } while (pos->type == WHISPER_GRETYPE_CHAR_ALT);
    return { found == is_positive_char, pos };
}

bool whisper_grammar_match_partial_char(const whisper_grammar_element * pos, whisper_partial_utf8 partial) {
    const bool is_positive_char = pos->type == WHISPER_GRETYPE_CHAR;
    WHISPER_ASSERT(is_positive_char || pos->type == WHISPER_GRETYPE_CHAR_NOT);
    const int n_remain = partial.n_remain;
    if (n_remain < 0 || (n_remain == 1 && partial.value < 2)) {
        return false;
    }
    uint32_t low = partial.value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    if (!is_positive_char) {
        return !class_covers(pos, low, high);
    }
    do {
        if (pos[1].type == WHISPER_GRETYPE_CHAR_RNG_UPPER) {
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
    } while (pos->type == WHISPER_GRETYPE_CHAR_ALT);
    return false;
}

void whisper_grammar_advance_stack(const whisper_grammar_rules & rules, const whisper_grammar_stack & stack,
                                   std::vector<whisper_grammar_stack> & out) {
    // Depth first with a stack of pending stacks: the alternatives of a rule are pushed last first,
    // so they are expanded (and their results appended) in order.
    // Once the cap is reached nothing more could be kept, so the rest is not expanded at all: a
    // grammar whose alternatives double at every level would otherwise take exponential time.
    std::vector<whisper_grammar_stack> pending = { stack };
    while (!pending.empty()) {
        whisper_grammar_stack cur = std::move(pending.back());
        pending.pop_back();
        if (cur.empty() || is_class_start(cur.back())) {
            if (out.size() >= k_max_stacks) {
                WHISPER_LOG_ERROR("%s: more than %zu grammar stacks - dropping the rest\n", __func__, k_max_stacks);
                return;
            }
            out.push_back(std::move(cur));
            continue;
        }
        const whisper_grammar_element * pos = cur.back();
        WHISPER_ASSERT(pos->type == WHISPER_GRETYPE_RULE_REF);
        const whisper_grammar_element * subpos = rules[pos->value].data();
        std::vector<whisper_grammar_stack> alternatives;
        do {
            whisper_grammar_stack next(cur.begin(), cur.end() - 1);
            if (!is_end_of_sequence(pos + 1)) {
                next.push_back(pos + 1);
            }
            if (!is_end_of_sequence(subpos)) {
                next.push_back(subpos);
            }
            alternatives.push_back(std::move(next));
            while (!is_end_of_sequence(subpos)) {
                ++subpos;
            }
            if (subpos->type == WHISPER_GRETYPE_ALT) {
                ++subpos;
            } else {
                break;
            }
        } while (true);
        for (auto it = alternatives.rbegin(); it != alternatives.rend(); ++it) {
            pending.push_back(std::move(*it));
        }
    }
}

std::vector<whisper_grammar_stack> whisper_grammar_accept(const whisper_grammar_rules & rules,
                                                          const std::vector<whisper_grammar_stack> & stacks,
                                                          uint32_t c) {
    std::vector<whisper_grammar_stack> new_stacks;
    for (const whisper_grammar_stack & stack : stacks) {
        if (stack.empty()) {
            continue;
        }
        const auto match = whisper_grammar_match_char(stack.back(), c);
        if (match.first) {
            whisper_grammar_stack next(stack.begin(), stack.end() - 1);
            if (!is_end_of_sequence(match.second)) {
                next.push_back(match.second);
            }
            whisper_grammar_advance_stack(rules, next, new_stacks);
        }
    }
    return new_stacks;
}

namespace {

bool reject_for_stack(const whisper_grammar_rules & rules, const whisper_grammar_stack & stack,
                      const std::vector<whisper_grammar_candidate> & candidates, size_t & steps,
                      std::vector<whisper_grammar_candidate> & rejects);

// A candidate is rejected only when every stack rejects it: each stack sees the previous one's
// rejects. False when the steps ran out; `rejects` then holds what it did before the stack that ran
// out, every candidate not yet found to continue.
bool reject_candidates(const whisper_grammar_rules & rules, const std::vector<whisper_grammar_stack> & stacks,
                       const std::vector<whisper_grammar_candidate> & candidates, size_t & steps,
                       std::vector<whisper_grammar_candidate> & rejects) {
    rejects.clear();
    if (candidates.empty() || stacks.empty()) {
        return true;
    }
    rejects = candidates;
    std::vector<whisper_grammar_candidate> left;
    for (size_t i = 0; i < stacks.size() && !rejects.empty(); ++i) {
        if (!reject_for_stack(rules, stacks[i], rejects, steps, left)) {
            return false;
        }
        rejects.swap(left);
    }
    return true;
}

bool reject_for_stack(const whisper_grammar_rules & rules, const whisper_grammar_stack & stack,
                      const std::vector<whisper_grammar_candidate> & candidates, size_t & steps,
                      std::vector<whisper_grammar_candidate> & rejects) {
    rejects.clear();
    steps += candidates.size() + stack.size() + k_steps_per_stack;
    if (steps > k_max_reject_steps) {
        return false;
    }
    if (stack.empty()) {
        for (const whisper_grammar_candidate & tok : candidates) {
            if (*tok.code_points != 0 || tok.partial_utf8.n_remain != 0) {
                rejects.push_back(tok);
            }
        }
        return true;
    }
    const whisper_grammar_element * stack_pos = stack.back();
    std::vector<whisper_grammar_candidate> next_candidates;
    for (const whisper_grammar_candidate & tok : candidates) {
        if (*tok.code_points == 0) {
            if (tok.partial_utf8.n_remain != 0 && !whisper_grammar_match_partial_char(stack_pos, tok.partial_utf8)) {
                rejects.push_back(tok);
            }
        } else if (whisper_grammar_match_char(stack_pos, *tok.code_points).first) {
            next_candidates.push_back({ tok.id, tok.code_points + 1, tok.partial_utf8 });
        } else {
            rejects.push_back(tok);
        }
    }
    if (next_candidates.empty()) {
        return true;
    }
    const whisper_grammar_element * after = whisper_grammar_match_char(stack_pos, 0).second;
    whisper_grammar_stack next(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(after)) {
        next.push_back(after);
    }
    std::vector<whisper_grammar_stack> next_stacks;
    whisper_grammar_advance_stack(rules, next, next_stacks);
    for (const whisper_grammar_stack & s : next_stacks) {
        steps += s.size() + k_steps_per_stack;
    }
    if (steps > k_max_reject_steps) {
        return false;
    }
    std::vector<whisper_grammar_candidate> next_rejects;
    if (!reject_candidates(rules, next_stacks, next_candidates, steps, next_rejects)) {
        return false;
    }
    for (const whisper_grammar_candidate & tok : next_rejects) {
        rejects.push_back({ tok.id, tok.code_points - 1, tok.partial_utf8 });
    }
    return true;
}

} // namespace

std::vector<whisper_grammar_candidate> whisper_grammar_reject_candidates(
    const whisper_grammar_rules & rules, const std::vector<whisper_grammar_stack> & stacks,
    const std::vector<whisper_grammar_candidate> & candidates) {
    size_t steps = 0;
    std::vector<whisper_grammar_candidate> rejects;
    if (!reject_candidates(rules, stacks, candidates, steps, rejects)) {
        WHISPER_LOG_ERROR("%s: the grammar is too ambiguous to test every candidate (more than %zu steps) - "
                          "rejecting the rest\n", __func__, k_max_reject_steps);
    }
    return rejects;
}

bool whisper_grammar_validate(const whisper_grammar_element ** rules, size_t n_rules, size_t start_rule_index) {
    const char * fn = "whisper_grammar_validate";
    if (rules == nullptr || n_rules == 0 || start_rule_index >= n_rules) {
        WHISPER_LOG_ERROR("%s: start rule %zu of %zu rules\n", fn, start_rule_index, n_rules);
        return false;
    }
    // Per rule: can it match the empty text, and which rules can it reach before consuming anything.
    std::vector<bool> nullable(n_rules, false);
    for (size_t r = 0; r < n_rules; ++r) {
        if (rules[r] == nullptr) {
            WHISPER_LOG_ERROR("%s: rule %zu is null\n", fn, r);
            return false;
        }
        const whisper_grammar_element * rule = rules[r];
        const size_t n = rule_length(rule);
        for (size_t i = 0; i < n; ++i) {
            const whisper_grammar_element & e = rule[i];
            const bool after_class_char = i > 0 && (rule[i - 1].type == WHISPER_GRETYPE_CHAR ||
                                                    rule[i - 1].type == WHISPER_GRETYPE_CHAR_NOT ||
                                                    rule[i - 1].type == WHISPER_GRETYPE_CHAR_ALT);
            const bool in_class = after_class_char || (i > 0 && rule[i - 1].type == WHISPER_GRETYPE_CHAR_RNG_UPPER);
            switch (e.type) {
                case WHISPER_GRETYPE_ALT:
                case WHISPER_GRETYPE_CHAR:
                case WHISPER_GRETYPE_CHAR_NOT:
                    break;
                case WHISPER_GRETYPE_RULE_REF:
                    if (e.value >= n_rules) {
                        WHISPER_LOG_ERROR("%s: rule %zu refers to rule %u of %zu\n", fn, r, e.value, n_rules);
                        return false;
                    }
                    break;
                case WHISPER_GRETYPE_CHAR_ALT:
                    if (!in_class) {
                        WHISPER_LOG_ERROR("%s: rule %zu: a class alternative outside a class\n", fn, r);
                        return false;
                    }
                    break;
                case WHISPER_GRETYPE_CHAR_RNG_UPPER:
                    if (!after_class_char) {
                        WHISPER_LOG_ERROR("%s: rule %zu: a range bound after no class character\n", fn, r);
                        return false;
                    }
                    break;
                default:
                    WHISPER_LOG_ERROR("%s: rule %zu: element type %d\n", fn, r, (int) e.type);
                    return false;
            }
        }
    }
    // Nullable rules: a rule is when one alternative holds only nullable references. Each
    // alternative counts its references to rules not yet known nullable; a rule found nullable
    // counts down the alternatives that refer to it, so the whole takes one pass over the rules
    // (repeated passes to a fixed point took one pass per link of a chain of rules).
    std::vector<size_t>              alt_rule;    // per alternative: its rule
    std::vector<size_t>              alt_pending; // per alternative: references not yet nullable
    std::vector<std::vector<size_t>> referrers(n_rules); // per rule: alternatives, once per reference
    std::vector<size_t>              found;       // nullable rules whose referrers are not counted down
    const auto mark = [&](size_t r) {
        if (!nullable[r]) {
            nullable[r] = true;
            found.push_back(r);
        }
    };
    for (size_t r = 0; r < n_rules; ++r) {
        bool has_char = false;
        alt_rule.push_back(r);
        alt_pending.push_back(0);
        for (const whisper_grammar_element * p = rules[r];; ++p) {
            if (is_end_of_sequence(p)) {
                if (!has_char && alt_pending.back() == 0) {
                    mark(r);
                }
                // An alternative with a character can never be nullable: no count reaches it.
                alt_pending.back() += has_char ? 1 : 0;
                if (p->type == WHISPER_GRETYPE_END) {
                    break;
                }
                has_char = false;
                alt_rule.push_back(r);
                alt_pending.push_back(0);
                continue;
            }
            if (p->type == WHISPER_GRETYPE_RULE_REF) {
                referrers[p->value].push_back(alt_rule.size() - 1);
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
            if (--alt_pending[alt] == 0) {
                mark(alt_rule[alt]);
            }
        }
    }
    // Rules reachable at the start of an alternative (through nullable references).
    std::vector<std::vector<size_t>> leftmost(n_rules);
    for (size_t r = 0; r < n_rules; ++r) {
        bool at_start = true;
        for (const whisper_grammar_element * p = rules[r];; ++p) {
            if (is_end_of_sequence(p)) {
                if (p->type == WHISPER_GRETYPE_END) {
                    break;
                }
                at_start = true;
                continue;
            }
            if (!at_start) {
                continue;
            }
            if (p->type == WHISPER_GRETYPE_RULE_REF) {
                leftmost[r].push_back(p->value);
                at_start = nullable[p->value];
            } else {
                at_start = false;
            }
        }
    }
    // A cycle in that graph is left recursion (iterative depth-first search with colours).
    std::vector<int> colour(n_rules, 0);
    for (size_t root = 0; root < n_rules; ++root) {
        if (colour[root] != 0) {
            continue;
        }
        std::vector<std::pair<size_t, size_t>> path = { { root, 0 } };
        colour[root] = 1;
        while (!path.empty()) {
            auto & top = path.back();
            if (top.second < leftmost[top.first].size()) {
                const size_t next = leftmost[top.first][top.second++];
                if (colour[next] == 1) {
                    WHISPER_LOG_ERROR("%s: rule %zu reaches itself without consuming a character\n", fn, next);
                    return false;
                }
                if (colour[next] == 0) {
                    colour[next] = 1;
                    path.push_back({ next, 0 });
                }
            } else {
                colour[top.first] = 2;
                path.pop_back();
            }
        }
    }
    return true;
}

whisper_grammar whisper_grammar_init(const whisper_grammar_element ** rules, size_t n_rules, size_t start_rule_index) {
    auto copy = std::make_shared<whisper_grammar_rules>();
    for (size_t r = 0; r < n_rules; ++r) {
        const size_t n = rule_length(rules[r]);
        whisper_grammar_rule rule(rules[r], rules[r] + n);
        rule.push_back({ WHISPER_GRETYPE_END, 0 });
        copy->push_back(std::move(rule));
    }
    whisper_grammar grammar;
    grammar.rules = copy;
    const whisper_grammar_rules & own = *copy;
    for (const whisper_grammar_element * pos = own[start_rule_index].data();;) {
        whisper_grammar_stack stack;
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        whisper_grammar_advance_stack(own, stack, grammar.stacks);
        while (!is_end_of_sequence(pos)) {
            ++pos;
        }
        if (pos->type != WHISPER_GRETYPE_ALT) {
            break;
        }
        ++pos;
    }
    grammar.partial_utf8 = { 0, 0 };
    return grammar;
}

void whisper_grammar_accept_token(const whisper_context & ctx, whisper_grammar & grammar, whisper_token id) {
    if (grammar.is_empty()) {
        return;
    }
    const std::string * text = ctx.vocab.text(id);
    if (text == nullptr || text->rfind("[_", 0) == 0) {
        return;
    }
    const auto decoded = decode_utf8(text->c_str(), grammar.partial_utf8);
    const std::vector<uint32_t> & code_points = decoded.first;
    for (size_t i = 0; i + 1 < code_points.size(); ++i) {
        grammar.stacks = whisper_grammar_accept(*grammar.rules, grammar.stacks, code_points[i]);
    }
    grammar.partial_utf8 = decoded.second;
}

void whisper_grammar_apply_penalty(const whisper_context & ctx, const whisper_grammar & grammar,
                                   std::vector<float> & logits, float penalty) {
    if (grammar.is_empty()) {
        return;
    }
    const whisper_vocab & vocab = ctx.vocab;
    std::vector<std::pair<std::vector<uint32_t>, whisper_partial_utf8>> decoded;
    std::vector<whisper_grammar_candidate> candidates;
    const int n = std::min<int>(vocab.token_eot, (int) logits.size());
    decoded.reserve(n);
    for (int id = 0; id < n; ++id) {
        const std::string * text = vocab.text(id);
        if (text == nullptr || text->empty()) {
            continue;
        }
        decoded.push_back(decode_utf8(text->c_str(), grammar.partial_utf8));
        if (decoded.back().first.size() > k_max_candidate_code_points) {
            logits[id] -= penalty; // longer than any grammar step follows: rejected
            decoded.pop_back();
            continue;
        }
        candidates.push_back({ id, nullptr, decoded.back().second });
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        candidates[i].code_points = decoded[i].first.data();
    }
    for (const whisper_grammar_candidate & r : whisper_grammar_reject_candidates(*grammar.rules, grammar.stacks, candidates)) {
        logits[r.id] -= penalty;
    }
}
