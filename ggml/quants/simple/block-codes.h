// Storing the codes of a 32-value block: nibbles (value j in the low half of byte j, value j + 16
// in the high half) and, for the 5-bit formats, the word of fifth bits (bit j for value j).
#pragma once

#include <stdint.h>
#include <string.h>

template <bool has_fifth_bits, class Block>
inline void store_block_codes(Block & b, const uint8_t * codes) {
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
        b.qs[j] = (uint8_t) ((codes[j] & 15) | ((codes[j + 16] & 15) << 4));
        qh |= ((uint32_t) (codes[j] >> 4) & 1u) << j;
        qh |= ((uint32_t) (codes[j + 16] >> 4) & 1u) << (j + 16);
    }
    if constexpr (has_fifth_bits) {
        memcpy(b.qh, &qh, sizeof(qh));
    }
}
