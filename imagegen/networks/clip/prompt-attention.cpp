// Prompt emphasis (see prompt-attention.h). The prompt is cut into tokens of these classes, tried
// in order at each position: "\(", "\)", "\[", "\]", "\\", "\", "(", "[", ":number)", ")", "]", a run
// of other characters, a lone ":". A hand scanner of the same classes keeps time and stack linear
// in the prompt however long its runs are. A weight outside any parenthesis is dropped; inside one,
// a weight that is no number or out of the float range is kept as text. Brackets nest at most
// max_depth deep (deeper ones are text), so applying weights costs at most max_depth passes over
// the pieces.
#include "networks/clip/prompt-attention.h"

#include <cerrno>
#include <cstdlib>

namespace {

enum class token_kind {
    open_paren,
    open_bracket,
    weight,
    bad_weight, // weight-shaped, but its number does not convert
    close_paren,
    close_bracket,
    escaped_open_paren,
    text
};

struct token {
    token_kind  kind;
    std::string text;
    float       weight = 1.0f;
};

constexpr size_t max_depth = 256;

bool is_special(char c) {
    return c == '\\' || c == '(' || c == ')' || c == '[' || c == ']' || c == ':';
}

bool is_number_char(char c) {
    return c == '.' || (c >= '0' && c <= '9');
}

// ":" [+-]? [.0-9]+ ")" at pos: its length, or 0. The number is converted as the C library does
// for decimal text; is_number is false when that fails (no digit, or past the float range).
size_t weight_token(const std::string & s, size_t pos, float & weight, bool & is_number) {
    size_t i = pos + 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    const size_t digits = i;
    while (i < s.size() && is_number_char(s[i])) {
        ++i;
    }
    if (i == digits || i >= s.size() || s[i] != ')') {
        return 0;
    }
    const std::string number = s.substr(pos + 1, i - pos - 1);
    char *            end    = nullptr;
    errno                    = 0;
    weight                   = strtof(number.c_str(), &end);
    is_number                = end != number.c_str() && errno != ERANGE;
    return i + 1 - pos;
}

token next_token(const std::string & s, size_t & pos) {
    const char c = s[pos];
    if (c == '\\') {
        const char n = pos + 1 < s.size() ? s[pos + 1] : '\0';
        if (n == '(' || n == ')' || n == '[' || n == ']' || n == '\\') {
            pos += 2;
            return {n == '(' ? token_kind::escaped_open_paren : token_kind::text, s.substr(pos - 2, 2)};
        }
        ++pos;
        return {token_kind::text, "\\"};
    }
    if (c == '(' || c == '[') {
        ++pos;
        return {c == '(' ? token_kind::open_paren : token_kind::open_bracket, std::string(1, c)};
    }
    if (c == ':') {
        float        weight    = 1.0f;
        bool         is_number = false;
        const size_t n         = weight_token(s, pos, weight, is_number);
        if (n > 0) {
            pos += n;
            return {is_number ? token_kind::weight : token_kind::bad_weight, s.substr(pos - n, n), weight};
        }
        ++pos;
        return {token_kind::text, ":"};
    }
    if (c == ')' || c == ']') {
        ++pos;
        return {c == ')' ? token_kind::close_paren : token_kind::close_bracket, std::string(1, c)};
    }
    const size_t begin = pos;
    while (pos < s.size() && !is_special(s[pos])) {
        ++pos;
    }
    return {token_kind::text, s.substr(begin, pos - begin)};
}

} // namespace

std::vector<std::pair<std::string, float>> parse_prompt_attention(const std::string & text) {
    std::vector<std::pair<std::string, float>> res;
    std::vector<size_t>                        round_brackets, square_brackets;
    const float round_multiplier  = 1.1f;
    const float square_multiplier = 1.0f / 1.1f;
    auto        multiply_range    = [&](size_t start, float m) {
        for (size_t p = start; p < res.size(); ++p) {
            res[p].second *= m;
        }
    };

    for (size_t pos = 0; pos < text.size();) {
        const token t = next_token(text, pos);
        if (t.kind == token_kind::open_paren && round_brackets.size() < max_depth) {
            round_brackets.push_back(res.size());
        } else if (t.kind == token_kind::open_bracket && square_brackets.size() < max_depth) {
            square_brackets.push_back(res.size());
        } else if (t.kind == token_kind::weight || t.kind == token_kind::bad_weight) {
            // Outside any parenthesis there is nothing to weight: the token is dropped, number or not.
            if (!round_brackets.empty() && t.kind == token_kind::weight) {
                multiply_range(round_brackets.back(), t.weight);
                round_brackets.pop_back();
            } else if (!round_brackets.empty()) {
                res.emplace_back(t.text, 1.0f);
            }
        } else if (t.kind == token_kind::close_paren && !round_brackets.empty()) {
            multiply_range(round_brackets.back(), round_multiplier);
            round_brackets.pop_back();
        } else if (t.kind == token_kind::close_bracket && !square_brackets.empty()) {
            multiply_range(square_brackets.back(), square_multiplier);
            square_brackets.pop_back();
        } else if (t.kind == token_kind::escaped_open_paren) {
            res.emplace_back("(", 1.0f);
        } else {
            res.emplace_back(t.text, 1.0f);
        }
    }
    for (size_t p : round_brackets) {
        multiply_range(p, round_multiplier);
    }
    for (size_t p : square_brackets) {
        multiply_range(p, square_multiplier);
    }
    if (res.empty()) {
        res.emplace_back("", 1.0f);
    }
    // Neighbours of exactly equal weight become one piece.
    std::vector<std::pair<std::string, float>> merged;
    for (auto & piece : res) {
        if (!merged.empty() && merged.back().second == piece.second) {
            merged.back().first += piece.first;
        } else {
            merged.push_back(std::move(piece));
        }
    }
    return merged;
}
