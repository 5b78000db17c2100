// Left recursion of grammar rules as defined plainly, for checking the engines' set-up checks:
// the rules that can match nothing by passes to a fixed point, then whether some rule reaches
// itself through references at an alternative's start (after references to such rules only).
#pragma once

#include <cstddef>
#include <vector>

namespace grammar_reference {

enum class element_kind { sequence_end, rule_ref, character };

// `kind` classes an element: the end of an alternative (END or ALT), a rule reference (its
// `value` names the rule), or anything that matches a character. Every rule ends with END.
template <typename Rule, typename Kind> bool is_left_recursive(const std::vector<Rule> & rules, Kind kind) {
    const size_t      n = rules.size();
    std::vector<bool> nullable(n, false);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t r = 0; r < n; ++r) {
            bool all = true;
            for (const auto & e : rules[r]) {
                if (kind(e) == element_kind::sequence_end) {
                    if (all && !nullable[r]) {
                        nullable[r] = changed = true;
                    }
                    all = true;
                } else if (kind(e) != element_kind::rule_ref || !nullable[e.value]) {
                    all = false;
                }
            }
        }
    }
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    for (size_t r = 0; r < n; ++r) {
        bool open = true;
        for (const auto & e : rules[r]) {
            if (kind(e) == element_kind::sequence_end) {
                open = true;
            } else if (open && kind(e) == element_kind::rule_ref) {
                reach[r][e.value] = true;
                open = nullable[e.value];
            } else {
                open = false;
            }
        }
    }
    for (size_t k = 0; k < n; ++k) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < n; ++j) {
                reach[i][j] = reach[i][j] || (reach[i][k] && reach[k][j]);
            }
        }
    }
    for (size_t r = 0; r < n; ++r) {
        if (reach[r][r]) {
            return true;
        }
    }
    return false;
}

} // namespace grammar_reference
