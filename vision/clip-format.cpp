// clip_format: printf into a std::string, for the loader's tensor names and messages.
#include "clip-context.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

std::string clip_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    GGML_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(size_t(size) + 1);
    const int size2 = vsnprintf(buf.data(), buf.size(), fmt, ap2);
    GGML_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), size_t(size));
}
