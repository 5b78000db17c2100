// String helpers (see strings.h).
#include "util/strings.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

bool starts_with(const std::string & text, const std::string & prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string & text, const std::string & suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string & text, const std::string & part) {
    return text.find(part) != std::string::npos;
}

std::string format(const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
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
