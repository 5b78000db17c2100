// Flash attention's weighted value rows for a query group, written once over a vector wrapper:
// flash-attn.cpp instantiates them for the AVX2 wrapper, flash-attn-avx512.cpp for the sixteen-lane
// one. Every output lane takes one FMA per key in key order whatever the width, so both give the
// same bits. Internal linkage: each file keeps its own copies, built with its own flags.
#pragma once

#include "ops/flash-attn-avx512.h"

#include "ggml-base.h"

#include <math.h>
#include <stdint.h>

namespace {

// acc_r += Σ_t w[r][t]·v_t over the keys t of a tile, for R rows: the accumulators of C chunks
// stay in registers across the tile, and each chunk of a value row is widened once for all rows.
// The tile's value rows were prefetched while its scores were computed. A row whose weight is
// exactly zero (a key masked for it) leaves its accumulator as it is: an infinite or NaN value
// the key holds (a half-precision overflow in the cache) would otherwise make it NaN through 0·inf.
template <class S, int R>
void mad_f16_rows(int64_t D, float * const * acc, const ggml_fp16_t * const * v, const int * keys, int n_keys,
                  const float (*w)[kFlashAttnTile], uint64_t every_row) {
    constexpr int C = R <= 4 ? 2 : 1; // chunks per pass: 2·R + 1 registers at most
    constexpr int W = S::width;
    int64_t i = 0;
    for (; i + C * W <= D; i += C * W) {
        typename S::vf a[R][C];
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) {
                a[r][c] = S::load(acc[r] + i + c * W);
            }
        }
        for (int n = 0; n < n_keys; n++) {
            const int t = keys[n];
            const bool is_every_row = (every_row >> t & 1) != 0; // the weight of no row is zero
            for (int c = 0; c < C; c++) {
                const typename S::vf vv = S::load_f16(v[t] + i + c * W);
                for (int r = 0; r < R; r++) {
                    if (is_every_row || w[r][t] != 0.0f) {
                        a[r][c] = S::fma(vv, S::set1(w[r][t]), a[r][c]);
                    }
                }
            }
        }
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) {
                S::store(acc[r] + i + c * W, a[r][c]);
            }
        }
    }
    for (; i < D; i++) {
        for (int n = 0; n < n_keys; n++) {
            const int t = keys[n];
            const float vv = GGML_FP16_TO_FP32(v[t][i]);
            for (int r = 0; r < R; r++) {
                if (w[r][t] != 0.0f) {
                    acc[r][i] = fmaf(vv, w[r][t], acc[r][i]);
                }
            }
        }
    }
}

// mad_f16_rows for Q8_0 value rows: each chunk of a value row is decoded once (code times the
// block's scale, one rounding: what the format's conversion to floats gives) for all rows. A row
// whose weight is exactly zero leaves its accumulator as it is, as in mad_f16_rows.
template <class S, int R>
void mad_q8_0_rows(int64_t D, float * const * acc, const block_q8_0 * const * v, const int * keys, int n_keys,
                   const float (*w)[kFlashAttnTile], uint64_t every_row) {
    constexpr int W = S::width;
    constexpr int C0 = R <= 2 ? 4 : R <= 4 ? 2 : 1; // chunks per pass: R·C + 2 registers at most
    constexpr int C = C0 * W <= QK8_0 ? C0 : QK8_0 / W;
    static_assert(QK8_0 % (C * W) == 0, "a pass stays within one block");
    for (int64_t i = 0; i < D; i += C * W) {
        const int64_t ib = i / QK8_0, iq = i % QK8_0;
        typename S::vf a[R][C];
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) {
                a[r][c] = S::load(acc[r] + i + c * W);
            }
        }
        for (int n = 0; n < n_keys; n++) {
            const int t = keys[n];
            const block_q8_0 & b = v[t][ib];
            const typename S::vf d = S::set1(GGML_FP16_TO_FP32(b.d));
            typename S::vf vv[C];
            for (int c = 0; c < C; c++) {
                vv[c] = S::mul(S::load_i8(b.qs + iq + c * W), d);
            }
            const bool is_every_row = (every_row >> t & 1) != 0; // the weight of no row is zero
            for (int r = 0; r < R; r++) {
                if (is_every_row || w[r][t] != 0.0f) {
                    const typename S::vf wr = S::set1(w[r][t]);
                    for (int c = 0; c < C; c++) {
                        a[r][c] = S::fma(vv[c], wr, a[r][c]);
                    }
                }
            }
        }
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) {
                S::store(acc[r] + i + c * W, a[r][c]);
            }
        }
    }
}

} // namespace
