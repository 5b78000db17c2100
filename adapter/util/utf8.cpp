// Strict UTF-8 decoding and encoding, and the wide-string conversions built on them.
#include "util/utf8.h"

#include <stdexcept>

// Converts between UTF-8 and code points one at a time, and builds the whole-string conversions on
// that. The single-step functions report bad input through their return value; the string
// conversions turn that into an exception, so a caller never receives a partial result. The wide
// conversions cast elements straight to and from code points, which is why the element size is
// checked at compile time.
static_assert(sizeof(wchar_t) == 4, "wide strings hold one code point per element");

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The shortest lead byte range of each length, and the smallest code point it may carry (longer
// encodings of smaller code points are overlong, hence invalid).
struct utf8_form {
    unsigned char lead_mask;
    unsigned char lead_bits;
    uint32_t      min_cp;
};

// The row index plus one is the sequence length, which utf8_decode relies on.
constexpr utf8_form k_forms[4] = {
    {0x80, 0x00, 0x0},
    {0xE0, 0xC0, 0x80},
    {0xF0, 0xE0, 0x800},
    {0xF8, 0xF0, 0x10000},
};

}  // namespace

size_t utf8_decode(const char * s, size_t n, uint32_t & cp) {
    if (n == 0) {
        return 0;
    }
    const auto * b = reinterpret_cast<const unsigned char *>(s);
    for (size_t len = 1; len <= 4; ++len) {
        const utf8_form & f = k_forms[len - 1];
        if ((b[0] & f.lead_mask) != f.lead_bits) {
            continue;
        }
        // A sequence cut off by the end of the input is rejected before its missing bytes are
        // read.
        if (n < len) {
            return 0;
        }
        // Keeps the payload bits of the lead byte. For C3 A9 the second row matches, C3 leaves 3,
        // and 3 << 6 | 0x29 gives 0xE9.
        uint32_t v = b[0] & uint32_t(~f.lead_mask & 0xFF);
        for (size_t i = 1; i < len; ++i) {
            if (!is_continuation(b[i])) {
                return 0;
            }
            v = v << 6 | (b[i] & 0x3F);
        }
        // Range checks need the assembled value: C0 80 has valid byte patterns but yields 0, below
        // the two-byte minimum of 0x80. cp is written only after they pass.
        if (v < f.min_cp || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            return 0;
        }
        cp = v;
        return len;
    }
    return 0;  // a continuation byte or 0xF8..0xFF as a lead byte
}

bool utf8_append(std::string & out, uint32_t cp) {
    // Testing before any push_back leaves out unchanged on failure.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        // The reverse of decoding: 0xE9 gives C0 | 3 and 80 | 0x29, the bytes C3 A9.
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
    return true;
}

std::string convert_to_utf8(const std::wstring & text) {
    std::string out;
    // Only a starting size, exact for ASCII; other characters take two to four bytes and the
    // string grows.
    out.reserve(text.size());
    for (const wchar_t c : text) {
        if (!utf8_append(out, uint32_t(c))) {
            throw std::range_error("wstring_convert::to_bytes");
        }
    }
    return out;
}

std::wstring convert_to_wstring(const std::string & text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = utf8_decode(text.data() + i, text.size() - i, cp);
        // Zero must end the loop here, since adding it to i would never advance.
        if (len == 0) {
            throw std::range_error("wstring_convert::from_bytes");
        }
        out.push_back(wchar_t(cp));
        i += len;
    }
    return out;
}
