// Unicode tables and code-point functions: the lookup containers built from the generated arrays,
// the per-code-point flag table, UTF-8 encoding and decoding, lower-casing, first-code-point NFD,
// the byte-level alphabet and two small string helpers. The regex splitter is in unicode-regex.cpp.
#include "unicode/unicode.h"

#include "unicode/unicode-data.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

namespace {

constexpr uint32_t MAX_CODEPOINTS = 0x110000;

struct unicode_tables {
    std::vector<std::pair<uint32_t, uint16_t>> ranges_flags;
    std::unordered_set<uint32_t> whitespace;
    std::unordered_map<uint32_t, uint32_t> lowercase;
    std::unordered_map<uint32_t, uint32_t> uppercase;
    std::vector<range_nfd> ranges_nfd;

    unicode_tables() {
        ranges_flags.reserve(std::size(unicode_ranges_flags_data));
        for (const auto & r : unicode_ranges_flags_data) {
            ranges_flags.emplace_back(r.start, r.flags);
        }
        whitespace.insert(std::begin(unicode_set_whitespace_data), std::end(unicode_set_whitespace_data));
        for (const auto & p : unicode_map_lowercase_data) {
            lowercase.emplace(p.from, p.to);
        }
        for (const auto & p : unicode_map_uppercase_data) {
            uppercase.emplace(p.from, p.to);
        }
        ranges_nfd.assign(std::begin(unicode_ranges_nfd_data), std::end(unicode_ranges_nfd_data));
    }
};

// A function-local static, so that other static initialisers may use the tables safely; the
// namespace-scope reference below builds them at library load all the same.
const unicode_tables & tables() {
    static const unicode_tables t;
    return t;
}

[[maybe_unused]] const unicode_tables & unicode_tables_init = tables();

std::vector<codepoint_flags> build_cpt_flags_table() {
    const unicode_tables & t = tables();
    std::vector<codepoint_flags> table(MAX_CODEPOINTS, codepoint_flags(codepoint_flags::UNDEFINED));
    for (size_t i = 1; i < t.ranges_flags.size(); ++i) {
        const auto & lo = t.ranges_flags[i - 1];
        const uint32_t end = std::min(t.ranges_flags[i].first, MAX_CODEPOINTS);
        for (uint32_t cp = lo.first; cp < end; ++cp) {
            table[cp] = codepoint_flags(lo.second);
        }
    }
    for (uint32_t cp : t.whitespace) {
        table[cp].bits |= codepoint_flags::WHITESPACE;
    }
    for (const auto & p : t.lowercase) {
        table[p.second].bits |= codepoint_flags::LOWERCASE;
    }
    for (const auto & p : t.uppercase) {
        table[p.second].bits |= codepoint_flags::UPPERCASE;
    }
    for (const auto & r : t.ranges_nfd) {
        table[r.nfd].bits |= codepoint_flags::NFD;
    }
    return table;
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The 256 printable code points of the byte-level alphabet, in byte order.
std::array<uint32_t, 256> byte_alphabet() {
    std::array<uint32_t, 256> cpts{};
    std::array<bool, 256> identity{};
    for (int b = 0x21; b <= 0xFF; ++b) {
        identity[b] = b <= 0x7E || (b >= 0xA1 && b != 0xAD);
    }
    uint32_t n = 0;
    for (int b = 0; b < 256; ++b) {
        cpts[b] = identity[b] ? uint32_t(b) : 256 + n++;
    }
    return cpts;
}

}  // namespace

const std::vector<std::pair<uint32_t, uint16_t>> & unicode_ranges_flags() { return tables().ranges_flags; }
const std::unordered_set<uint32_t> & unicode_set_whitespace() { return tables().whitespace; }
const std::unordered_map<uint32_t, uint32_t> & unicode_map_lowercase() { return tables().lowercase; }
const std::unordered_map<uint32_t, uint32_t> & unicode_map_uppercase() { return tables().uppercase; }
const std::vector<range_nfd> & unicode_ranges_nfd() { return tables().ranges_nfd; }

// Lead bytes are classed by their high bits; overlong forms, surrogates and values up to
// 0x1FFFFF (lead bytes 0xF4..0xF7) are decoded as they stand, and the flag lookup classes the
// latter UNDEFINED. Every read is bounded by the string's length.
uint32_t unicode_cpt_from_utf8(const std::string & utf8, size_t & offset) {
    const size_t len = utf8.size();
    if (offset >= len) {
        throw std::invalid_argument("invalid character");
    }
    const auto * s = reinterpret_cast<const unsigned char *>(utf8.data()) + offset;
    const unsigned char b0 = s[0];
    if (!(b0 & 0x80)) {
        offset += 1;
        return b0;
    }
    if (!(b0 & 0x40)) {
        throw std::invalid_argument("invalid character");
    }
    if (!(b0 & 0x20)) {
        if (offset + 1 >= len || !is_continuation(s[1])) {
            throw std::invalid_argument("invalid character");
        }
        offset += 2;
        return ((b0 & 0x1F) << 6) | (s[1] & 0x3F);
    }
    if (!(b0 & 0x10)) {
        if (offset + 2 >= len || !is_continuation(s[1]) || !is_continuation(s[2])) {
            throw std::invalid_argument("invalid character");
        }
        offset += 3;
        return ((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    }
    if (b0 & 0x08) {
        throw std::invalid_argument("failed to convert utf8 to codepoint");
    }
    if (offset + 3 >= len || !is_continuation(s[1]) || !is_continuation(s[2]) || !is_continuation(s[3])) {
        throw std::invalid_argument("invalid character");
    }
    offset += 4;
    return ((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
}

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8) {
    std::vector<uint32_t> cpts;
    cpts.reserve(utf8.size());
    for (size_t offset = 0; offset < utf8.size();) {
        const auto b0 = static_cast<unsigned char>(utf8[offset]);
        if (b0 < 0x80) {  // most prompt text is ASCII
            cpts.push_back(b0);
            ++offset;
            continue;
        }
        cpts.push_back(unicode_cpt_from_utf8(utf8, offset));
    }
    return cpts;
}

size_t unicode_cpt_to_utf8(uint32_t cp, char * out) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp < MAX_CODEPOINTS) {
        out[0] = char(0xF0 | (cp >> 18));
        out[1] = char(0x80 | ((cp >> 12) & 0x3F));
        out[2] = char(0x80 | ((cp >> 6) & 0x3F));
        out[3] = char(0x80 | (cp & 0x3F));
        return 4;
    }
    throw std::invalid_argument("invalid codepoint");
}

std::string unicode_cpt_to_utf8(uint32_t cp) {
    char buf[4];
    return std::string(buf, unicode_cpt_to_utf8(cp, buf));
}

// The splitters' hot path: one bounds test and one read of a 2 MiB table built on first use.
codepoint_flags unicode_cpt_flags(uint32_t cp) {
    static const codepoint_flags undefined(codepoint_flags::UNDEFINED);
    static const std::vector<codepoint_flags> cpt_flags_table = build_cpt_flags_table();
    return cp < cpt_flags_table.size() ? cpt_flags_table[cp] : undefined;
}

codepoint_flags unicode_cpt_flags(const std::string & utf8) {
    if (utf8.empty()) {
        return codepoint_flags(codepoint_flags::UNDEFINED);
    }
    size_t offset = 0;
    return unicode_cpt_flags(unicode_cpt_from_utf8(utf8, offset));
}

uint32_t unicode_tolower(uint32_t cp) {
    const auto & lower = tables().lowercase;
    const auto it = lower.find(cp);
    return it == lower.end() ? cp : it->second;
}

std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts) {
    // A Hangul syllable decomposes by arithmetic into two or three jamo, all letters: keeping only
    // the leading consonant would make hundreds of syllables one, so all of them are kept.
    constexpr uint32_t S_BASE = 0xAC00, L_BASE = 0x1100, V_BASE = 0x1161, T_BASE = 0x11A7;
    constexpr uint32_t N_T = 28, N_VT = 21 * N_T, N_S = 19 * N_VT;
    const auto & ranges = tables().ranges_nfd;
    std::vector<uint32_t> out;
    out.reserve(cpts.size());
    for (const uint32_t cp : cpts) {
        if (cp - S_BASE < N_S) {
            const uint32_t s = cp - S_BASE;
            out.push_back(L_BASE + s / N_VT);
            out.push_back(V_BASE + s % N_VT / N_T);
            if (s % N_T != 0) {
                out.push_back(T_BASE + s % N_T);
            }
            continue;
        }
        // The first entry starts at 0, so the entry before the upper bound always exists.
        const auto it = std::prev(std::upper_bound(ranges.begin(), ranges.end(), cp,
            [](uint32_t c, const range_nfd & r) { return c < r.first; }));
        out.push_back((it->first <= cp && cp <= it->last) ? it->nfd : cp);
    }
    return out;
}

const std::string & unicode_byte_to_utf8(uint8_t byte) {
    static const std::array<std::string, 256> map = [] {
        std::array<std::string, 256> m;
        const auto cpts = byte_alphabet();
        for (int b = 0; b < 256; ++b) {
            m[b] = unicode_cpt_to_utf8(cpts[b]);
        }
        return m;
    }();
    return map[byte];
}

uint8_t unicode_utf8_to_byte(const std::string & utf8) {
    static const std::unordered_map<std::string, uint8_t> map = [] {
        std::unordered_map<std::string, uint8_t> m;
        const auto cpts = byte_alphabet();
        for (int b = 0; b < 256; ++b) {
            m.emplace(unicode_cpt_to_utf8(cpts[b]), uint8_t(b));
        }
        return m;
    }();
    return map.at(utf8);
}

void replace_all(std::string & s, const std::string & search, const std::string & replace) {
    if (search.empty()) {
        return;  // nothing to find; searching for it would never advance
    }
    std::string result;
    size_t pos = 0;
    for (size_t found; (found = s.find(search, pos)) != std::string::npos; pos = found + search.size()) {
        result.append(s, pos, found - pos);
        result.append(replace);
    }
    result.append(s, pos, std::string::npos);
    s = std::move(result);
}

void llama_unescape_whitespace(std::string & word) {
    replace_all(word, "\xe2\x96\x81", " ");
}
