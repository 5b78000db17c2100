// Reader of flat JSON vocabulary files ({"token": id, ...}). A forgiving hand-written scanner, not
// a JSON parser: bytes outside strings are skipped, keys keep their escapes except the three a
// vocabulary needs (space, line feed, quote), values are read with strtol. Every read is bounded
// by the text's end; an entry the text cuts off is dropped.
#include "gpt-vocab.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// Replaces every `from` by `to`, resuming after each inserted text.
void replace_all(std::string & s, const std::string & from, const std::string & to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

// Reads a quoted string whose opening quote is at s[i - 1]; returns the index after the closing
// quote, or npos when the text ends first (the caller then drops the entry).
size_t read_quoted(const std::string & s, size_t i, std::string & out) {
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            out += c;
            out += s[i + 1];
            i += 2;
        } else if (c == '"') {
            return i + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return std::string::npos;
}

size_t skip_spaces(const std::string & s, size_t i) {
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    return i;
}

} // namespace

std::map<std::string, int32_t, std::less<>> json_parse(const std::string & fname) {
    std::map<std::string, int32_t, std::less<>> result;

    // A library must not end its host process over a missing file: report it and return nothing.
    std::ifstream in(fname, std::ios::binary);
    if (!in) {
        fprintf(stderr, "Failed to open %s\n", fname.c_str());
        return result;
    }
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.size() < 2 || s[0] != '{') {
        return result;
    }

    size_t i = 1;
    while (i < s.size()) {
        if (s[i] != '"') {
            ++i;
            continue;
        }
        std::string key;
        size_t      next = read_quoted(s, i + 1, key);
        if (next == std::string::npos) {
            break;
        }
        // Blanks, one separator byte (the colon, whatever it is), blanks.
        next = skip_spaces(s, next);
        if (next >= s.size()) {
            break;
        }
        next = skip_spaces(s, next + 1);
        if (next >= s.size()) {
            break;
        }
        std::string value;
        if (s[next] == '"') {
            next = read_quoted(s, next + 1, value);
            if (next == std::string::npos) {
                break;
            }
        } else if (s[next] == ',' || s[next] == '}') {
            ++next;
        } else {
            const size_t end = s.find_first_of(",}", next);
            if (end == std::string::npos) {
                break;
            }
            value = s.substr(next, end - next);
            next  = end + 1;
        }

        replace_all(key, "\\u0120", " ");
        replace_all(key, "\\u010a", "\n");
        replace_all(key, "\\\"", "\"");
        int32_t & id = result[key];
        errno        = 0;
        char *       parsed_end = nullptr;
        const long   v          = strtol(value.c_str(), &parsed_end, 10);
        if (parsed_end != value.c_str() && errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX) {
            id = static_cast<int32_t>(v);
        }
        i = next;
    }
    return result;
}
