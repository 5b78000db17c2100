// Pre-checks for faults of the bundled stb_image on crafted input, run before it reads a header:
// - JPEG: a DHT segment's 16 code counts are not checked to sum to at most 256, so the Huffman
//   table is written past its end;
// - PNM: the header's decimal numbers are accumulated in an int without an overflow check, and a
//   file shorter than its stated samples decodes "successfully" into uninitialised memory.
// Each walk reads its format the way the decoder does and refuses only what would trigger the fault.
#pragma once

#include <cstddef>
#include <cstdint>

// False when the bytes are a JPEG stream with a Huffman table of more than 256 codes.
bool jpeg_huffman_tables_fit(const uint8_t * bytes, size_t n_bytes);

// False when the bytes are a binary PGM/PPM whose width, height or maximum value passes INT_MAX, or
// which holds fewer sample bytes than its header states.
bool pnm_header_fits(const uint8_t * bytes, size_t n_bytes);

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
