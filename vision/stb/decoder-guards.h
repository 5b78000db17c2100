// Pre-check for a fault of the bundled stb_image on crafted input, run before it reads a header:
// a JPEG DHT segment's 16 code counts are not checked to sum to at most 256, so the Huffman table
// is written past its end. The walk reads the format the way the decoder does and refuses only
// what would trigger the fault.
#pragma once

#include <cstddef>
#include <cstdint>

// False when the bytes are a JPEG stream with a Huffman table of more than 256 codes.
bool jpeg_huffman_tables_fit(const uint8_t * bytes, size_t n_bytes);

// Sequential reads as the decoder makes them: zeros past the end.
struct guard_reader {
    const uint8_t * bytes;
    size_t          n;
    size_t          pos = 0;

    bool at_end() const { return pos >= n; }
    int  get8() { return pos < n ? bytes[pos++] : (pos++, 0); }
    int  get16() {
        const int hi = get8();
        return (hi << 8) | get8();
    }
};
