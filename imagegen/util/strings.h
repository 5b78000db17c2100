// String helpers of the image-generation code: prefix, suffix and substring tests, printf-style
// formatting into a std::string, in-place character replacement, trimming and UTF-8 / UTF-32
// conversion.
#pragma once

#include <cstdint>
#include <string>

bool starts_with(const std::string & text, const std::string & prefix);
bool ends_with(const std::string & text, const std::string & suffix);
bool contains(const std::string & text, const std::string & part);

std::string format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

void replace_all_chars(std::string & text, char from, char to);

// Without leading / trailing white space (the C classification).
std::string trim(const std::string & text);
std::string ltrim(const std::string & text);
std::string rtrim(const std::string & text);

// Only the bytes up to 0x7F (every multi-byte character goes whole), at most the first 800.
std::string clean_input_prompt(const std::string & prompt);
// Standard base64 with "=" padding and no line breaks.
std::string base64_encode(const unsigned char * bytes, uint32_t count);

// Invalid UTF-8 (stray, overlong, surrogate or cut sequences) decodes to U+FFFD per bad byte;
// code points past 0x10FFFF encode as U+FFFD: neither direction fails.
std::u32string utf8_to_utf32(const std::string & text);
std::string    utf32_to_utf8(const std::u32string & text);
std::u32string unicode_value_to_utf32(int32_t code_point);
