// The hand-written pre-tokeniser splitters for the GPT-2 expression and the two LLaMA-3 spellings,
// so the most common vocabularies never reach a regex engine. Each walks a piece once, reading
// flags from the code-point table; outside the piece a code point reads as 0 and its flags as
// UNDEFINED, which stands in for the expressions' end of input.
#include "unicode/unicode-split.h"

namespace {

using cf = codepoint_flags;

struct piece_cursor {
    const std::vector<uint32_t> & cpts;
    size_t start;
    size_t end;
    size_t pos;
    size_t prev;  // end of the last emitted piece
    std::vector<size_t> & out;

    bool inside(size_t p) const { return start <= p && p < end; }
    uint32_t cpt(size_t p) const { return inside(p) ? cpts[p] : 0; }
    codepoint_flags flags(size_t p) const { return inside(p) ? unicode_cpt_flags(cpts[p]) : cf(cf::UNDEFINED); }

    // Ends a piece at `e` and continues there.
    void emit(size_t e) {
        if (e != prev) {
            out.push_back(e - prev);
        }
        prev = e;
        pos = e;
    }

    template <class Pred>
    size_t advance_while(size_t p, Pred pred) const {
        while (pred(flags(p))) {
            ++p;
        }
        return p;
    }

    // The whitespace alternative shared by both expressions ("\s+(?!\S)" then "\s+"): a run of
    // several keeps its last code point for the next word when anything follows inside the piece
    // (whatever ends the run is "\S", U+0000 too).
    void emit_whitespace_run(size_t n) {
        if (n > 1 && inside(pos + n)) {
            emit(pos + n - 1);
        } else {
            emit(pos + (n >= 1 ? n : 1));
        }
    }
};

bool is_line_break(uint32_t c) { return c == '\r' || c == '\n'; }

constexpr uint16_t NOT_PUNCT = cf::WHITESPACE | cf::LETTER | cf::NUMBER | cf::UNDEFINED;

bool is_punct(codepoint_flags f) { return !f.has(NOT_PUNCT); }

template <class Step>
std::vector<size_t> split_each_piece(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets, Step step) {
    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t n : offsets) {
        piece_cursor c{cpts, start, start + n, start, start, out};
        while (c.pos < c.end) {
            step(c);
        }
        start += n;
    }
    return out;
}

// 's 't 'm 'd 're 've 'll after an apostrophe at c.pos; `fold` maps each letter before comparing.
template <class Fold>
bool emit_contraction(piece_cursor & c, Fold fold) {
    if (c.cpt(c.pos) != '\'' || c.pos + 1 >= c.end) {
        return false;
    }
    const uint32_t c1 = fold(c.cpt(c.pos + 1));
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') {
        c.emit(c.pos + 2);
        return true;
    }
    if (c.pos + 2 < c.end) {
        const uint32_t c2 = fold(c.cpt(c.pos + 2));
        if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) {
            c.emit(c.pos + 3);
            return true;
        }
    }
    return false;
}

size_t whitespace_run(const piece_cursor & c) {
    return c.advance_while(c.pos, [](cf f) { return f.has(cf::WHITESPACE); }) - c.pos;
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)
void gpt2_step(piece_cursor & c) {
    if (emit_contraction(c, [](uint32_t x) { return x; })) {
        return;
    }
    const bool space = c.cpt(c.pos) == ' ';
    const cf f = space ? c.flags(c.pos + 1) : c.flags(c.pos);
    const size_t q = c.pos + (space ? 1 : 0);
    if (f.has(cf::LETTER)) {
        c.emit(c.advance_while(q + 1, [](cf g) { return g.has(cf::LETTER); }));
    } else if (f.has(cf::NUMBER)) {
        c.emit(c.advance_while(q + 1, [](cf g) { return g.has(cf::NUMBER); }));
    } else if (is_punct(f)) {
        c.emit(c.advance_while(q + 1, is_punct));
    } else {
        c.emit_whitespace_run(whitespace_run(c));
    }
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|
// \s*[\r\n]+|\s+(?!\S)|\s+
void llama3_step(piece_cursor & c) {
    if (emit_contraction(c, unicode_tolower)) {
        return;
    }
    const uint32_t ch = c.cpt(c.pos);
    const cf f = c.flags(c.pos);
    if (!is_line_break(ch)) {
        if (f.has(cf::NUMBER)) {
            size_t e = c.pos;
            while (c.flags(e).has(cf::NUMBER)) {
                if (++e - c.prev == 3) {
                    c.emit(e);
                }
            }
            c.emit(e);
            return;
        }
        if (f.has(cf::LETTER) || c.flags(c.pos + 1).has(cf::LETTER)) {
            c.emit(c.advance_while(c.pos + 1, [](cf g) { return g.has(cf::LETTER); }));
            return;
        }
    }
    const bool space = ch == ' ';
    if (is_punct(space ? c.flags(c.pos + 1) : f)) {
        size_t e = c.advance_while(c.pos + (space ? 1 : 0) + 1, is_punct);
        while (c.inside(e) && is_line_break(c.cpt(e))) {
            ++e;
        }
        c.emit(e);
        return;
    }
    const size_t n = whitespace_run(c);
    size_t after_break = 0;
    for (size_t p = c.pos; p < c.pos + n; ++p) {
        if (is_line_break(c.cpt(p))) {
            after_break = p + 1;
        }
    }
    if (after_break) {
        c.emit(after_break);
    } else {
        c.emit_whitespace_run(n);
    }
}

}  // namespace

std::vector<size_t> unicode_fast_split_gpt2(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets) {
    return split_each_piece(cpts, offsets, gpt2_step);
}

std::vector<size_t> unicode_fast_split_llama3(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets) {
    return split_each_piece(cpts, offsets, llama3_step);
}

std::vector<size_t> unicode_fast_split_gpt2(const std::string & text, const std::vector<size_t> & offsets) {
    return unicode_fast_split_gpt2(unicode_cpts_from_utf8(text), offsets);
}

std::vector<size_t> unicode_fast_split_llama3(const std::string & text, const std::vector<size_t> & offsets) {
    return unicode_fast_split_llama3(unicode_cpts_from_utf8(text), offsets);
}
