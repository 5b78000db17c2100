// The base64 decoder through which images and audio arrive in request records (standard
// alphabet, RFC 4648). Decoding stops at the first "=" or at the first character outside the
// alphabet; a stop that leaves data behind, or a malformed end, is reported, not hidden.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The standard alphabet: a character's position is its 6-bit value. A constant, so it holds its
// value before any code of the library runs.
inline constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct base64_decoded {
    std::vector<uint8_t> bytes;
    size_t               stop = 0;         // offset of the character that ended the decoding
    const char *         problem = nullptr; // what was wrong with the text; null when nothing
};

// Decodes text[0 .. n). Full groups of four characters give three bytes, a final group of k
// characters its first k - 1 bytes. `problem` is set when characters other than padding and
// trailing blanks follow the stop, when padding stands where no group can end, or when one lone
// character is left over.
base64_decoded base64_decode_checked(const char * text, size_t n);

// The bytes of base64_decode_checked; a problem is written to standard error.
std::vector<uint8_t> qlfn_base64_decode(const std::string & text);
