// Random rows for the dot-product tests: weight blocks of any format with finite half factors, and
// Q8_K activation blocks with the group sums of their codes.
#pragma once

#include "ggml-base.h"
#include "ggml-quants-blocks.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

// nb blocks of block_bytes: every byte from `byte` (random when negative), then a finite half
// factor at each of half_offsets in every block.
inline std::vector<uint8_t> random_weight_blocks(size_t block_bytes, std::initializer_list<size_t> half_offsets,
                                                 std::mt19937 & rng, int nb, int byte) {
    std::vector<uint8_t> x(block_bytes * (size_t) nb);
    for (uint8_t & b : x) b = byte < 0 ? (uint8_t) rng() : (uint8_t) byte;
    std::uniform_real_distribution<float> u(-0.01f, 0.01f);
    for (int i = 0; i < nb; ++i) {
        for (size_t off : half_offsets) {
            const ggml_fp16_t h = ggml_fp32_to_fp16(u(rng));
            memcpy(x.data() + block_bytes * (size_t) i + off, &h, sizeof(h));
        }
    }
    return x;
}

// nb Q8_K activation blocks with codes in -127..127 (or all `code`) and their group sums.
inline std::vector<block_q8_K> random_q8_K_blocks(std::mt19937 & rng, int nb, int code) {
    std::vector<block_q8_K>               y((size_t) nb);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (block_q8_K & b : y) {
        b.d = u(rng);
        for (int8_t & q : b.qs) q = (int8_t) (code == 0 ? (int) (rng() % 255) - 127 : code);
        for (int g = 0; g < QK_K / 16; ++g) {
            int s = 0;
            for (int j = 0; j < 16; ++j) s += b.qs[16 * g + j];
            b.bsums[g] = (int16_t) s;
        }
    }
    return y;
}
