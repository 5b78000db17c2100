// Strict UTF-8 for the adapter: one-code-point decode and encode (no overlong forms, no
// surrogates, nothing above U+10FFFF), and the conversions between UTF-8 and wide strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes the code point at the start of s[0 .. n) into `cp`; returns its length in bytes, or 0
// when the bytes there are not well-formed UTF-8 (n == 0 included).
size_t utf8_decode(const char * s, size_t n, uint32_t & cp);

// Appends the UTF-8 form of `cp`; false (nothing appended) for a surrogate or above U+10FFFF.
bool utf8_append(std::string & out, uint32_t cp);

// wchar_t holds one code point (32 bits on this platform). Input that cannot be converted throws
// std::range_error("wstring_convert::to_bytes") or ("wstring_convert::from_bytes").
std::string  convert_to_utf8(const std::wstring & text);
std::wstring convert_to_wstring(const std::string & text);
