// Base64 decoding by a 256-entry value table: media texts run to megabytes, so the loop does one
// table read per character and no branching on character classes.
#include "util/base64.h"

#include <array>
#include <cstdio>
#include <utility>

namespace {

constexpr uint8_t k_invalid = 0xFF;

constexpr std::array<uint8_t, 256> make_values() {
    std::array<uint8_t, 256> v{};
    for (auto & x : v) {
        x = k_invalid;
    }
    for (size_t i = 0; i < base64_alphabet.size(); ++i) {
        v[uint8_t(base64_alphabet[i])] = uint8_t(i);
    }
    return v;
}

constexpr std::array<uint8_t, 256> k_values = make_values();

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool only_blanks(const char * s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!is_blank(s[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

base64_decoded base64_decode_checked(const char * text, size_t n) {
    base64_decoded r;
    r.bytes.reserve(n / 4 * 3 + 2);

    uint8_t v[4];
    size_t  k = 0;  // characters of the current group
    size_t  i = 0;
    for (; i < n; ++i) {
        const uint8_t x = k_values[uint8_t(text[i])];
        if (x == k_invalid) {
            break;
        }
        v[k++] = x;
        if (k == 4) {
            r.bytes.push_back(uint8_t(v[0] << 2 | v[1] >> 4));
            r.bytes.push_back(uint8_t((v[1] & 15) << 4 | v[2] >> 2));
            r.bytes.push_back(uint8_t((v[2] & 3) << 6 | v[3]));
            k = 0;
        }
    }
    r.stop = i;
    if (k >= 2) {
        r.bytes.push_back(uint8_t(v[0] << 2 | v[1] >> 4));
    }
    if (k == 3) {
        r.bytes.push_back(uint8_t((v[1] & 15) << 4 | v[2] >> 2));
    }

    // What follows the stop: padding may close a group of two or three characters; after it,
    // and after the last group, only blanks may follow without losing data.
    size_t rest = i;
    const bool padded = rest < n && text[rest] == '=';
    while (rest < n && text[rest] == '=') {
        ++rest;
    }
    if (!only_blanks(text + rest, n - rest)) {
        r.problem = padded ? "characters after the padding" : "a character outside the base64 alphabet";
    } else if (k == 1) {
        r.problem = "a lone final character (6 bits, no byte)";
    } else if (padded && k == 0) {
        r.problem = "padding after a complete group";
    }
    return r;
}

std::vector<uint8_t> qlfn_base64_decode(const std::string & text) {
    base64_decoded r = base64_decode_checked(text.data(), text.size());
    if (r.problem) {
        fprintf(stderr, "qlfn_base64_decode: malformed base64 text: %s at offset %zu of %zu; "
                        "kept the %zu bytes decoded before it\n",
                r.problem, r.stop, text.size(), r.bytes.size());
    }
    return std::move(r.bytes);
}
