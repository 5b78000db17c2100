// UTF-8 decoding for the grammar: a token's text may end inside a character, so decoding starts
// from the unfinished character the previous tokens left and returns the one this text leaves.
#include "grammar/llama-grammar.h"

llama_partial_utf8 llama_grammar_decode_utf8(const char * src, llama_partial_utf8 partial_start, std::vector<uint32_t> & out) {
    // Sequence length by the high four bits of the lead byte; 0 marks a continuation byte.
    static const int lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4 };

    const size_t start = out.size();
    const uint8_t * pos = reinterpret_cast<const uint8_t *>(src);
    uint32_t value    = partial_start.value;
    int      n_remain = partial_start.n_remain;

    auto invalid = [&]() {
        out.resize(start);
        out.push_back(0);
        return llama_partial_utf8{ 0, -1 };
    };

    while (*pos != 0 && n_remain > 0) {
        if ((*pos >> 6) != 2) {
            return invalid();
        }
        value = (value << 6) + (*pos & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial_start.n_remain > 0 && n_remain == 0) {
        out.push_back(value);
    }

    while (*pos != 0) {
        const int len = lookup[*pos >> 4];
        if (len == 0) {
            return invalid();
        }
        n_remain = len - 1;
        const uint8_t mask = (1 << (7 - n_remain)) - 1;
        value = *pos & mask;
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            value = (value << 6) + (*pos & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            out.push_back(value);
        }
    }
    out.push_back(0);
    return { value, n_remain };
}

std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string & src, llama_partial_utf8 partial_start) {
    std::vector<uint32_t> code_points;
    code_points.reserve(src.size() + 1);
    const llama_partial_utf8 partial = llama_grammar_decode_utf8(src.c_str(), partial_start, code_points);
    return { std::move(code_points), partial };
}
