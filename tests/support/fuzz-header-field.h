// For fuzz targets over files that open with a magic and a row of 32-bit header fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Field i after the 4-byte magic, or 0 when the input ends before it.
inline int32_t fuzz_header_field(const uint8_t * data, size_t size, int i) {
    int32_t v = 0;
    if (size >= 4 + 4 * (size_t) (i + 1)) {
        memcpy(&v, data + 4 + 4 * i, sizeof(v));
    }
    return v;
}
