// Text helpers and the metadata-override parser. Every scan is bounded by the text's length; the
// override's fixed 128-byte fields are filled only after the lengths have been checked.
#include "text/string-helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_space(char c) {
    // A fixed set of ASCII characters, independent of the locale. Bytes of multi-byte UTF-8
    // characters never match, so stripping cannot cut one apart.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_digit_value(char c) {
    if ('0' <= c && c <= '9') return c - '0';
    if ('a' <= c && c <= 'f') return c - 'a' + 10;
    if ('A' <= c && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string string_strip(const std::string & str) {
    size_t start = 0;
    size_t end   = str.size();
    while (start < end && is_space(str[start])) {
        start++;
    }
    // Stops at start, so a text of nothing but blanks ends with start equal to end and yields an
    // empty string. For "  a b " the bounds become 2 and 5, which leaves "a b" with its inner
    // space.
    while (end > start && is_space(str[end - 1])) {
        end--;
    }
    return str.substr(start, end - start);
}

std::vector<std::string> string_split(std::string input, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t pos; (pos = input.find(separator, begin)) != std::string::npos; begin = pos + 1) {
        parts.push_back(input.substr(begin, pos - begin));
    }
    // The rest after the last separator is always added, even when empty, so the result has at
    // least one part: "" gives one empty part, "a,,b" gives three and "a," gives two. After a
    // trailing separator begin equals the size, which substr accepts.
    parts.push_back(input.substr(begin));
    return parts;
}

// Rewrites the text in place with a read and a write index. No escape produces more characters
// than it takes up, so out never overtakes in and no unread character is overwritten.
void string_process_escapes(std::string & input) {
    const size_t n = input.size();
    size_t out = 0;
    for (size_t in = 0; in < n; in++) {
        // A backslash that is the last character has nothing to escape and is kept as it is.
        if (input[in] != '\\' || in + 1 == n) {
            input[out++] = input[in];
            continue;
        }
        const char c = input[++in];
        switch (c) {
            case 'n':  input[out++] = '\n'; break;
            case 'r':  input[out++] = '\r'; break;
            case 't':  input[out++] = '\t'; break;
            case '\'': input[out++] = '\''; break;
            case '"':  input[out++] = '"';  break;
            case '\\': input[out++] = '\\'; break;
            case 'x': {
                // Exactly two hex digits; anything else keeps "\x" as written and goes on after it.
                const int hi = in + 2 < n ? hex_digit_value(input[in + 1]) : -1;
                const int lo = in + 2 < n ? hex_digit_value(input[in + 2]) : -1;
                if (hi >= 0 && lo >= 0) {
                    // For "\x41" this gives 4 * 16 + 1 = 65, the letter A. "\x00" gives a zero
                    // byte inside the string, so the result must be used with its size and not as
                    // C text.
                    input[out++] = static_cast<char>(hi * 16 + lo);
                    in += 2;
                } else {
                    input[out++] = '\\';
                    input[out++] = 'x';
                }
                break;
            }
            default:
                // An unknown escape stays as written, backslash included: "\q" remains two
                // characters.
                input[out++] = '\\';
                input[out++] = c;
                break;
        }
    }
    input.resize(out);
}

std::string string_random_prompt(std::mt19937 & rng) {
    static const char * const openings[10] = {
        "So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They",
    };
    // The modulus must match the number of entries in the table. Each call takes exactly one
    // number from the generator.
    return openings[rng() % 10];
}

// Reads "key=type:value", so "a=int:5" gives key "a" with the integer 5. The list grows only after
// every check has passed; on failure it is left as it was.
bool string_parse_kv_override(const char * data, std::vector<llama_model_kv_override> & overrides) {
    if (data == nullptr) {
        fprintf(stderr, "%s: malformed KV override '%s'\n", __func__, "");
        return false;
    }
    // The first '=' divides the text, so a key cannot contain one but a string value can.
    const char * sep = strchr(data, '=');
    // An empty key would read as the end of the list and hide every override after it.
    if (sep == nullptr || sep == data || sep - data >= 128) {
        fprintf(stderr, "%s: malformed KV override '%s'\n", __func__, data);
        return false;
    }
    llama_model_kv_override kvo;
    memset(&kvo, 0, sizeof(kvo));
    memcpy(kvo.key, data, sep - data);
    kvo.key[sep - data] = '\0';

    const char * value = sep + 1;
    if (strncmp(value, "int:", 4) == 0) {
        kvo.tag     = LLAMA_KV_OVERRIDE_TYPE_INT;
        kvo.val_i64 = std::strtoll(value + 4, nullptr, 10);
    } else if (strncmp(value, "float:", 6) == 0) {
        kvo.tag     = LLAMA_KV_OVERRIDE_TYPE_FLOAT;
        kvo.val_f64 = std::strtod(value + 6, nullptr);
    } else if (strncmp(value, "bool:", 5) == 0) {
        kvo.tag = LLAMA_KV_OVERRIDE_TYPE_BOOL;
        if (strcmp(value + 5, "true") == 0) {
            kvo.val_bool = true;
        } else if (strcmp(value + 5, "false") == 0) {
            kvo.val_bool = false;
        } else {
            fprintf(stderr, "%s: invalid boolean value for KV override '%s'\n", __func__, data);
            return false;
        }
    } else if (strncmp(value, "str:", 4) == 0) {
        kvo.tag = LLAMA_KV_OVERRIDE_TYPE_STR;
        const size_t len = strlen(value + 4);
        if (len >= 128) {
            fprintf(stderr, "%s: malformed KV override '%s', value cannot exceed 127 chars\n", __func__, data);
            return false;
        }
        // Copies the terminator too. The longest permitted value, 127 characters, fills the
        // 128-byte field exactly.
        memcpy(kvo.val_str, value + 4, len + 1);
    } else {
        fprintf(stderr, "%s: invalid type for KV override '%s'\n", __func__, data);
        return false;
    }
    overrides.push_back(kvo);
    return true;
}

// Decodes the character starting at byte i, which must lie inside s, and returns its length in
// bytes, or 0 if the bytes are not valid there. After a 0, cp may hold a partial value and must
// not be used.
size_t string_utf8_at(const std::string & s, size_t i, uint32_t & cp) {
    const uint8_t b0 = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t min_cp;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2; min_cp = 0x80;    cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3; min_cp = 0x800;   cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4; min_cp = 0x10000; cp = b0 & 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a character.
        return 0;
    }
    // Compares against the bytes that remain, so a character cut off at the end of the text is
    // refused before any byte beyond it is read.
    if (s.size() - i < len) {
        return 0;
    }
    for (size_t k = 1; k < len; k++) {
        const uint8_t b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 2 to 2 * 64 + 2 =
        // 130 and then to 130 * 64 + 44 = 8364, which is U+20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum refuses values written with more bytes than they need: C0 80 decodes to 0, below
    // the 0x80 required of two bytes, and so returns 0.
    return cp >= min_cp && cp <= 0x10FFFF ? len : 0;
}
