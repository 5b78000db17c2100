// String helpers (see strings.h).
#include "util/strings.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <vector>

// Self-contained text helpers without shared state. replace_all_chars edits its argument; the
// other functions return new values. The two Unicode converters substitute U+FFFD for what they
// cannot represent, so text from outside can pass through them without an error path.
bool starts_with(const std::string & text, const std::string & prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string & text, const std::string & suffix) {
    // The size test comes first because the subtraction would wrap for a text shorter than suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string & text, const std::string & part) {
    return text.find(part) != std::string::npos;
}

std::string format(const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
    // A formatting error (negative n) and an empty result both give an empty string.
    if (n > 0) {
        std::vector<char> buf((size_t) n + 1);
        vsnprintf(buf.data(), buf.size(), fmt, again);
        out.assign(buf.data(), (size_t) n);
    }
    va_end(again);
    return out;
}

void replace_all_chars(std::string & text, char from, char to) {
    for (char & c : text) {
        if (c == from) {
            c = to;
        }
    }
}

std::string ltrim(const std::string & text) {
    size_t begin = 0;
    // isspace is undefined for negative values, which a plain char above 0x7F can be; hence the
    // cast.
    while (begin < text.size() && isspace((unsigned char) text[begin])) {
        ++begin;
    }
    return text.substr(begin);
}

std::string rtrim(const std::string & text) {
    size_t end = text.size();
    while (end > 0 && isspace((unsigned char) text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
}

std::string clean_input_prompt(const std::string & prompt) {
    std::string kept;
    for (char c : prompt) {
        if ((unsigned char) c <= 0x7F) {
            kept += c;
        }
    }
    // Cut after filtering, so the 800 counts kept characters only.
    return kept.substr(0, 800);
}

std::string base64_encode(const unsigned char * bytes, uint32_t count) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string       text;
    // Four characters per started group of three: 4 bytes give 8. Widening count first keeps the +
    // 2 from wrapping.
    text.reserve(4 * (((size_t) count + 2) / 3));
    for (uint32_t i = 0; i < count; i += 3) {
        const uint32_t left = count - i;
        // Missing bytes count as zero. The single byte 0x4D gives v = 0x4D0000, indices 19 and 16,
        // and so "TQ==".
        const uint32_t v    = (uint32_t) bytes[i] << 16 | (left > 1 ? (uint32_t) bytes[i + 1] << 8 : 0) |
                           (left > 2 ? bytes[i + 2] : 0);
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += left > 1 ? alphabet[(v >> 6) & 63] : '=';
        text += left > 2 ? alphabet[v & 63] : '=';
    }
    return text;
}

std::string trim(const std::string & text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isspace((unsigned char) text[begin])) {
        ++begin;
    }
    // Stopping at begin keeps the length from wrapping when the text is all white space.
    while (end > begin && isspace((unsigned char) text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::u32string utf8_to_utf32(const std::string & text) {
    std::u32string out;
    out.reserve(text.size());
    const auto * p = (const unsigned char *) text.data();
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The lead byte's top bits give the length; a continuation byte (10xxxxxx) or 0xF8 and
        // above gives 0, which is invalid.
        const int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        // Checked before the loop so that a sequence cut off by the end is not read past it.
        bool is_valid = len > 0 && i + len <= n;
        for (int k = 1; is_valid && k < len; ++k) {
            is_valid = (p[i + k] & 0xc0) == 0x80;
            cp       = (cp << 6) | (p[i + k] & 0x3f);
        }
        // Smallest code point each length may carry, which rejects overlong forms: C0 80 decodes
        // to 0, below 0x80.
        static const char32_t min_of_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        is_valid = is_valid && cp >= min_of_len[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
        out += is_valid ? cp : U'\ufffd';
        // After a bad sequence only one byte is skipped, so a valid character right behind it
        // survives: E2 41 gives U+FFFD and then "A".
        i += is_valid ? (size_t) len : 1;
    }
    return out;
}

std::string utf32_to_utf8(const std::u32string & text) {
    std::string out;
    for (char32_t cp : text) {
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            cp = 0xfffd;
        }
        if (cp < 0x80) {
            out += (char) cp;
        } else if (cp < 0x800) {
            out += (char) (0xc0 | (cp >> 6));
            out += (char) (0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            // U+20AC becomes E2 82 AC: 4, 6 and 6 bits.
            out += (char) (0xe0 | (cp >> 12));
            out += (char) (0x80 | ((cp >> 6) & 0x3f));
            out += (char) (0x80 | (cp & 0x3f));
        } else {
            out += (char) (0xf0 | (cp >> 18));
            out += (char) (0x80 | ((cp >> 12) & 0x3f));
            out += (char) (0x80 | ((cp >> 6) & 0x3f));
            out += (char) (0x80 | (cp & 0x3f));
        }
    }
    return out;
}

std::u32string unicode_value_to_utf32(int32_t code_point) {
    // No range check here; a negative or too large value becomes U+FFFD once utf32_to_utf8 encodes
    // it.
    return std::u32string(1, (char32_t) code_point);
}
