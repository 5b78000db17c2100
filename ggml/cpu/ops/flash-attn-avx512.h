// The AVX-512 (BW, VL, VNNI) steps of flash attention on one query group (flash-attn-avx512.cpp):
// the grouped F16 and Q8_0 key dots and the weighted F16 and Q8_0 value rows. Same lanes, same
// float steps in the same order as the AVX2 forms of flash-attn.cpp, so every score and sum has
// their bits. Call them only where quant_has_avx512_dots() holds.
#pragma once

#include "ggml-quants-blocks.h"

#include <stdint.h>

// Keys scored per tile of the group's soft-max: the score rows are this long.
constexpr int kFlashAttnTile = 64;

// Scores of n_keys keys (Q8_0 rows of D values, D a multiple of the block) for R query rows:
// sc[r][t[u]] = the one-row Q8_0 dot of key u and row r. q_codes: each row's query blocks' codes
// plus 128 (bytes, 32 a block, row after row); qd[r·nb + i]: the scale of block i of row r.
using flash_attn_q8_0_keys_fn = void (*)(int64_t D, const block_q8_0 * const * k, const uint8_t * q_codes,
                                         const float * qd, float (*sc)[kFlashAttnTile], const int * t);

struct flash_attn_q8_0_keys {
    flash_attn_q8_0_keys_fn dot;
    int                     n_keys;
};

// The form for R rows, 1 <= R <= 8.
flash_attn_q8_0_keys flash_attn_q8_0_keys_avx512(int R);

// Scores of n_keys F16 keys (rows of D half values, D a positive multiple of 8) for R query rows:
// sc[r][t[u]] = the eight-lane F16 dot of key u and row r (dot_f16_keys in flash-attn.cpp).
using flash_attn_f16_keys_fn = void (*)(int64_t D, const ggml_fp16_t * const * k, const float * const * q,
                                        float (*sc)[kFlashAttnTile], const int * t);

struct flash_attn_f16_keys {
    flash_attn_f16_keys_fn dot;
    int                    n_keys; // an even number, at most 16
};

// The form for R rows, 1 <= R <= 8: many keys at once, or (pair) two.
flash_attn_f16_keys flash_attn_f16_keys_avx512(int R, bool pair);

// acc[r] += Σ w[r][t]·v[t] over the keys t of keys[0 .. n_keys), for R rows: mad_f16_rows and
// mad_q8_0_rows of flash-attn-rows.h on sixteen lanes, for R rows, 1 <= R <= 8.
using flash_attn_mad_f16_fn = void (*)(int64_t D, float * const * acc, const ggml_fp16_t * const * v, const int * keys,
                                       int n_keys, const float (*w)[kFlashAttnTile], uint64_t every_row);
using flash_attn_mad_q8_0_fn = void (*)(int64_t D, float * const * acc, const block_q8_0 * const * v, const int * keys,
                                        int n_keys, const float (*w)[kFlashAttnTile], uint64_t every_row);
flash_attn_mad_f16_fn flash_attn_mad_f16_avx512(int R);
flash_attn_mad_q8_0_fn flash_attn_mad_q8_0_avx512(int R);
