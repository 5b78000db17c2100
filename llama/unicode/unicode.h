// The engine's Unicode layer: per-code-point flags (category class, whitespace, case, NFD base),
// lower-casing and first-code-point NFD, the UTF-8 encoder and decoders, the byte <-> printable
// code point alphabet of byte-level BPE, and the pre-tokeniser's regex splitting. Depends on the
// standard library only; every function works on 32-bit code points and UTF-8 byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// The 16-bit flag word of one code point: one category class bit (0..7) and property bits (8..11).
struct codepoint_flags {
    enum : uint16_t {
        UNDEFINED   = 0x0001,  // at or above 0x110000, or an empty string
        NUMBER      = 0x0002,  // General Category N
        LETTER      = 0x0004,  // L
        SEPARATOR   = 0x0008,  // Z
        MARK        = 0x0010,  // M
        PUNCTUATION = 0x0020,  // P
        SYMBOL      = 0x0040,  // S
        OTHER       = 0x0080,  // C: control, format, surrogate, private use, unassigned
        WHITESPACE  = 0x0100,
        LOWERCASE   = 0x0200,  // a value of the lower-case map
        UPPERCASE   = 0x0400,  // a value of the upper-case map
        NFD         = 0x0800,  // the first code point of some canonical decomposition
        CATEGORY_MASK = 0x00FF,
    };

    uint16_t bits = 0;

    constexpr codepoint_flags(uint16_t b = 0) : bits(b) {}
    constexpr bool has(uint16_t mask) const { return (bits & mask) != 0; }
    constexpr uint16_t category() const { return bits & CATEGORY_MASK; }
    constexpr uint16_t as_uint() const { return bits; }
    bool operator==(codepoint_flags o) const { return bits == o.bits; }
};

// Code points first..last (inclusive) canonically decompose to a sequence starting with nfd.
struct range_nfd {
    uint32_t first;
    uint32_t last;
    uint32_t nfd;
};

// The load-time tables (built from the constant arrays before the engine's first use).
const std::vector<std::pair<uint32_t, uint16_t>> & unicode_ranges_flags();
const std::unordered_set<uint32_t> & unicode_set_whitespace();
const std::unordered_map<uint32_t, uint32_t> & unicode_map_lowercase();
const std::unordered_map<uint32_t, uint32_t> & unicode_map_uppercase();
const std::vector<range_nfd> & unicode_ranges_nfd();

// Decodes the code point at `offset` and advances past it. Throws std::invalid_argument
// ("invalid character", "failed to convert utf8 to codepoint") and leaves `offset` unchanged.
uint32_t unicode_cpt_from_utf8(const std::string & utf8, size_t & offset);
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8);
// 1 to 4 bytes; throws std::invalid_argument("invalid codepoint") above 0x10FFFF.
std::string unicode_cpt_to_utf8(uint32_t cp);
size_t unicode_cpt_to_utf8(uint32_t cp, char * out);  // writes 1 to 4 bytes, returns the count

codepoint_flags unicode_cpt_flags(uint32_t cp);
codepoint_flags unicode_cpt_flags(const std::string & utf8);  // of the first code point

uint32_t unicode_tolower(uint32_t cp);
// Replaces each code point by the first code point of its canonical decomposition; a Hangul
// syllable becomes all of its jamo.
std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts);

// Byte-level BPE alphabet: each byte stands for one printable code point.
const std::string & unicode_byte_to_utf8(uint8_t byte);
uint8_t unicode_utf8_to_byte(const std::string & utf8);  // std::out_of_range for other texts

void replace_all(std::string & s, const std::string & search, const std::string & replace);
void llama_unescape_whitespace(std::string & word);  // U+2581 -> ' '

// Splits `text` with each expression in turn (each applied to the pieces of the one before) and
// returns the pieces in byte-level form. Defined in unicode-regex.cpp.
std::vector<std::string> unicode_regex_split(const std::string & text, const std::vector<std::string> & regex_exprs);
