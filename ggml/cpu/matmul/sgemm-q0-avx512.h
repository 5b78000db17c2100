// The 8-bit tile bodies of the tiled product for processors with AVX-512 VNNI
// (sgemm-q0-avx512.cpp): A in Q8_0 or Q4_0 blocks, B in Q8_0 blocks. Same walk, shapes, park
// layout and results as the AVX2 tiles of sgemm-q0.cpp, bit for bit; only the instructions differ.
#pragma once

#include "ggml-quants-blocks.h"

#include <cstdint>

namespace qlfn::sgemm {

// Accumulates blocks [l0, l1) of an RM x RN tile: A row i at a + i * lda blocks (its block l0
// first, of the type the tile was picked for), B row j at b + j * ldb; from zero when l0 is 0, else
// from park (RM x RN x 8 floats, result (i, j) at 8 * (j * RM + i)); then parks again while
// l1 < k, or stores result (i, j) at c[j * ldc + i].
using q0_tile_fn = void (*)(const void * a, int64_t lda, const block_q8_0 * b, int64_t ldb, float * c, int64_t ldc,
                            int64_t k, int64_t l0, int64_t l1, float * park);

// The body of the RM x RN tile (each 1..4) for A in Q4_0 (is_q4_0) or Q8_0 blocks. Only for
// processors where quant_has_avx512_dots() holds.
q0_tile_fn q0_tile_avx512(int rm, int rn, bool is_q4_0);

} // namespace qlfn::sgemm
