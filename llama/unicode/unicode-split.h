// Internals of the pre-tokeniser shared by unicode-regex.cpp, the hand-written splitters and the
// tests. Pieces are lengths in code points; they cover the text in order.
#pragma once

#include "unicode/unicode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The expression texts the hand-written splitters stand in for, compared byte for byte.
extern const char * const UNICODE_REGEX_GPT2;
extern const char * const UNICODE_REGEX_LLAMA3;         // with an inline case-insensitive group
extern const char * const UNICODE_REGEX_LLAMA3_CLASSES; // the same with letter-pair classes
// Taken by the wide path without the regex engine (see split_trailing_space in unicode-regex.cpp).
extern const char * const UNICODE_REGEX_TRAILING_SPACE;

// Hand-written equivalents of the GPT-2 and LLaMA-3 pre-tokeniser expressions: one forward pass
// per piece with table lookups of the code-point flags.
std::vector<size_t> unicode_fast_split_gpt2(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets);
std::vector<size_t> unicode_fast_split_llama3(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets);
std::vector<size_t> unicode_fast_split_gpt2(const std::string & text, const std::vector<size_t> & offsets);
std::vector<size_t> unicode_fast_split_llama3(const std::string & text, const std::vector<size_t> & offsets);

// One byte per code point: ASCII as itself, other whitespace as a vertical tab, anything else as the
// placeholder of its category.
std::string unicode_collapse_categories(const std::vector<uint32_t> & cpts);
// Rewrites "\p{N}", "\p{L}" and "\p{P}" into bracket expressions over the collapsed text.
std::string unicode_collapse_regex(const std::string & regex_expr);
