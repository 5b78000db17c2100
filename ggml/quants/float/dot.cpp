// Dot products of F32, F16 and BF16 rows, written once over the SIMD wrapper. The main loop keeps
// four independent accumulators (32 elements per step on AVX2) to hide the latency of the fused
// multiply-add; leftovers are added after the horizontal sum: F32 ones in single precision, half
// and bfloat16 ones into a double sum. Half leftovers are widened by computation (exactly what the
// conversion table holds), so the traits' dot is right even before the first ggml_init.
#include "ggml-quants-float.h"
#include "ggml-base.h"
#include "dot-f16-avx512.h"

#include "simd.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>

namespace {

// Widening loads of one register from each element type.
template <class S> struct loader_f32 {
    static typename S::vf load(const float * p) { return S::load(p); }
};
template <class S> struct loader_f16 {
    static typename S::vf load(const ggml_fp16_t * p) { return S::load_f16(p); }
};
template <class S> struct loader_bf16 {
    static typename S::vf load(const ggml_bf16_t * p) { return S::load_bf16(&p->bits); }
};

// Four-accumulator sum over the first np elements, np a multiple of 4 registers.
template <class S, class L, class T>
typename S::vf dot_main(int np, const T * x, const T * y) {
    constexpr int W = S::width;
    typename S::vf acc[4] = {S::zero(), S::zero(), S::zero(), S::zero()};
    for (int i = 0; i < np; i += 4 * W) {
        for (int j = 0; j < 4; ++j) {
            acc[j] = S::fma(L::load(x + i + j * W), L::load(y + i + j * W), acc[j]);
        }
    }
    return S::add(S::add(acc[0], acc[1]), S::add(acc[2], acc[3]));
}

template <class S>
float dot_f32(int n, const float * x, const float * y) {
    const int np = n - n % (4 * S::width);
    float sum = S::hsum(dot_main<S, loader_f32<S>>(np, x, y));
    for (int i = np; i < n; ++i) {
        sum = std::fma(x[i], y[i], sum);
    }
    return sum;
}

template <class S>
float dot_f16(int n, const ggml_fp16_t * x, const ggml_fp16_t * y) {
    const int np = n - n % (4 * S::width);
    double sum = S::hsum(dot_main<S, loader_f16<S>>(np, x, y));
    for (int i = np; i < n; ++i) {
        sum += (double) (GGML_COMPUTE_FP16_TO_FP32(x[i]) * GGML_COMPUTE_FP16_TO_FP32(y[i]));
    }
    return (float) sum;
}

template <class S>
float dot_bf16(int n, const ggml_bf16_t * x, const ggml_bf16_t * y) {
    const int np = n - n % (4 * S::width);
    double sum = S::hsum_fold(dot_main<S, loader_bf16<S>>(np, x, y));
    for (int i = np; i < n; ++i) {
        sum += (double) (GGML_BF16_TO_FP32(x[i]) * GGML_BF16_TO_FP32(y[i]));
    }
    return (float) sum;
}

// dot_f16 of one row x with C rows at once, those given widened (y: C rows by floats apart, each
// exactly its half values as floats). dot_f16's four accumulators are independent chains over the
// row, so they are built one after another: each pass widens every fourth register of x once for
// all C rows and keeps C chains in registers; the partial sums are then added in dot_f16's pairs,
// so every s[c] has the bits of dot_f16(x, y_c).
template <class S, int C>
inline void f16_chains(int j, int np, const ggml_fp16_t * x, const float * y, size_t by, typename S::vf (&acc)[C]) {
    constexpr int W = S::width;
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        acc[c] = S::zero();
    }
    // Accumulator j of every row: the chain over x registers j, j + 4, j + 8, ...
    for (int i = j * W; i < np; i += 4 * W) {
        const typename S::vf xv = S::load_f16(x + i);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            acc[c] = S::fma(xv, S::load(y + c * by + i), acc[c]);
        }
    }
}

template <class S, int C>
void dot_f16_widened(int n, const ggml_fp16_t * x, const float * y, size_t by, float * s) {
    using vf = typename S::vf;
    constexpr int W = S::width;
    const int np = n - n % (4 * W);
    vf a[C], b[C], pair[C];
    f16_chains<S, C>(0, np, x, y, by, a);
    f16_chains<S, C>(1, np, x, y, by, b);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        pair[c] = S::add(a[c], b[c]);
    }
    f16_chains<S, C>(2, np, x, y, by, a);
    f16_chains<S, C>(3, np, x, y, by, b);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        double sum = S::hsum(S::add(pair[c], S::add(a[c], b[c])));
        for (int i = np; i < n; ++i) {
            sum += (double) (GGML_COMPUTE_FP16_TO_FP32(x[i]) * y[c * by + i]);
        }
        s[c] = (float) sum;
    }
}

template <class S, int C>
void dot_f16_upto(int c_left, int n, const ggml_fp16_t * x, const float * y, size_t by, float * s) {
    if constexpr (C > 1) {
        if (c_left < C) {
            dot_f16_upto<S, C - 1>(c_left, n, x, y, by, s);
            return;
        }
    }
    dot_f16_widened<S, C>(n, x, y, by, s);
}

// dot_f16_widened for S::width rows of x at once (bx bytes apart) when n has no leftovers, so each
// sum is its float's horizontal sum: the rows' lanes wait in `lanes`, and one hsum_each per column
// sums them all into the column's S::width consecutive values of s. Between the chain passes the
// pair of the first two and the third chain wait in memory, the same additions in the same order.
template <class S, int C>
void dot_f16_widened_rows(int n, const ggml_fp16_t * x, size_t bx, const float * y, size_t by, float * s, size_t bs) {
    using vf = typename S::vf;
    constexpr int W = S::width;
    vf lanes[C][W];
    vf third[C];
    for (int r = 0; r < W; ++r) {
        const ggml_fp16_t * xr = (const ggml_fp16_t *) ((const char *) x + r * bx);
        vf acc[C];
        f16_chains<S, C>(0, n, xr, y, by, acc);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            lanes[c][r] = acc[c];
        }
        f16_chains<S, C>(1, n, xr, y, by, acc);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            lanes[c][r] = S::add(lanes[c][r], acc[c]);
        }
        f16_chains<S, C>(2, n, xr, y, by, third);
        f16_chains<S, C>(3, n, xr, y, by, acc);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            lanes[c][r] = S::add(lanes[c][r], S::add(third[c], acc[c]));
        }
    }
    for (int c = 0; c < C; ++c) {
        S::store(s + c * bs, S::hsum_each(lanes[c]));
    }
}

// The same for rows of one or two steps per chain (heads of up to 64 values on eight lanes): a
// row's x registers stay loaded while the columns go past, all four chains at once. The same
// additions in the same order as dot_f16_widened.
template <class S, int NC, int C>
void dot_f16_held_rows(int, const ggml_fp16_t * x, size_t bx, const float * y, size_t by, float * s, size_t bs) {
    using vf = typename S::vf;
    constexpr int W = S::width;
    static_assert(NC >= 1 && NC <= 2, "a row's registers of x must fit beside the accumulators");
    vf lanes[C][W];
    for (int r = 0; r < W; ++r) {
        const ggml_fp16_t * xr = (const ggml_fp16_t *) ((const char *) x + r * bx);
        vf xv[4 * NC];
        for (int i = 0; i < 4 * NC; ++i) {
            xv[i] = S::load_f16(xr + i * W);
        }
        for (int c = 0; c < C; ++c) {
            const float * yc = y + c * by;
            vf            a[4] = {S::zero(), S::zero(), S::zero(), S::zero()};
            for (int t = 0; t < NC; ++t) {
                for (int j = 0; j < 4; ++j) {
                    a[j] = S::fma(xv[4 * t + j], S::load(yc + (4 * t + j) * W), a[j]);
                }
            }
            lanes[c][r] = S::add(S::add(a[0], a[1]), S::add(a[2], a[3]));
        }
    }
    for (int c = 0; c < C; ++c) {
        S::store(s + c * bs, S::hsum_each(lanes[c]));
    }
}

// The same for rows of three or four steps: the chains in pairs (first, second; then third,
// fourth), a pair's x registers loaded once for the columns.
template <class S, int NC, int C>
void dot_f16_pair_rows(int, const ggml_fp16_t * x, size_t bx, const float * y, size_t by, float * s, size_t bs) {
    using vf = typename S::vf;
    constexpr int W = S::width;
    static_assert(NC >= 3 && NC <= 4, "a row's registers of x must fit beside the accumulators");
    vf lanes[C][W];
    for (int r = 0; r < W; ++r) {
        const ggml_fp16_t * xr = (const ggml_fp16_t *) ((const char *) x + r * bx);
        for (int jp = 0; jp < 4; jp += 2) {
            vf xv[2 * NC]; // the registers of chains jp and jp + 1
            for (int t = 0; t < NC; ++t) {
                xv[2 * t]     = S::load_f16(xr + (4 * t + jp) * W);
                xv[2 * t + 1] = S::load_f16(xr + (4 * t + jp + 1) * W);
            }
            for (int c = 0; c < C; ++c) {
                const float * yc = y + c * by;
                vf            a0 = S::zero(), a1 = S::zero();
                for (int t = 0; t < NC; ++t) {
                    a0 = S::fma(xv[2 * t], S::load(yc + (4 * t + jp) * W), a0);
                    a1 = S::fma(xv[2 * t + 1], S::load(yc + (4 * t + jp + 1) * W), a1);
                }
                lanes[c][r] = jp == 0 ? S::add(a0, a1) : S::add(lanes[c][r], S::add(a0, a1));
            }
        }
    }
    for (int c = 0; c < C; ++c) {
        S::store(s + c * bs, S::hsum_each(lanes[c]));
    }
}

// Chain j of the tile of rows xr against columns yc: a[r][c] = sum over the steps t of
// x_r register 4t + j times y_c register 4t + j, from zero, as dot_f16's accumulator j.
template <class S, int RT, int CT>
__attribute__((always_inline)) inline void f16_tile_chain(int j, int steps, const ggml_fp16_t * const * xr,
                                                          const float * const * yc, typename S::vf (&a)[RT][CT]) {
    using vf = typename S::vf;
    constexpr int W = S::width;
    if (steps == 0) {
        for (int r = 0; r < RT; ++r) {
            for (int c = 0; c < CT; ++c) {
                a[r][c] = S::zero();
            }
        }
        return;
    }
    {
        vf xv[RT];
        for (int r = 0; r < RT; ++r) {
            xv[r] = S::load_f16(xr[r] + j * W);
        }
        for (int c = 0; c < CT; ++c) {
            const vf yv = S::load(yc[c] + j * W);
            for (int r = 0; r < RT; ++r) {
                a[r][c] = S::fma(xv[r], yv, S::zero());
            }
        }
    }
    for (int t = 1; t < steps; ++t) {
        const int i = (4 * t + j) * W;
        vf        xv[RT];
        for (int r = 0; r < RT; ++r) {
            xv[r] = S::load_f16(xr[r] + i);
        }
        for (int c = 0; c < CT; ++c) {
            const vf yv = S::load(yc[c] + i);
            for (int r = 0; r < RT; ++r) {
                a[r][c] = S::fma(xv[r], yv, a[r][c]);
            }
        }
    }
}

// One tile of a block of rows: rows r0 .. r0 + RT - 1 against columns c0 .. c0 + CT - 1, one
// chain at a time. Each step loads RT widened registers of x and CT of y for RT·CT multiply-adds
// (a row against every column at once reloaded y for each multiply-add), and the RT·CT chains in
// flight hide the multiply-add's latency. The chains' partial sums are joined in lanes[c][r] as
// dot_f16 joins them: (first + second) + (third + fourth).
template <class S, int RT, int CT>
__attribute__((always_inline)) inline void f16_tile(int steps, const ggml_fp16_t * x, size_t bx, const float * y,
                                                    size_t by, typename S::vf (*lanes)[S::width], int r0, int c0) {
    using vf = typename S::vf;
    const ggml_fp16_t * xr[RT];
    for (int r = 0; r < RT; ++r) {
        xr[r] = (const ggml_fp16_t *) ((const char *) x + (r0 + r) * bx);
    }
    const float * yc[CT];
    for (int c = 0; c < CT; ++c) {
        yc[c] = y + (c0 + c) * by;
    }
    vf a[RT][CT];
    f16_tile_chain<S, RT, CT>(0, steps, xr, yc, a);
    for (int c = 0; c < CT; ++c) {
        for (int r = 0; r < RT; ++r) {
            lanes[c0 + c][r0 + r] = a[r][c];
        }
    }
    f16_tile_chain<S, RT, CT>(1, steps, xr, yc, a);
    for (int c = 0; c < CT; ++c) {
        for (int r = 0; r < RT; ++r) {
            lanes[c0 + c][r0 + r] = S::add(lanes[c0 + c][r0 + r], a[r][c]);
        }
    }
    vf third[RT][CT];
    f16_tile_chain<S, RT, CT>(2, steps, xr, yc, third);
    f16_tile_chain<S, RT, CT>(3, steps, xr, yc, a);
    for (int c = 0; c < CT; ++c) {
        for (int r = 0; r < RT; ++r) {
            lanes[c0 + c][r0 + r] = S::add(lanes[c0 + c][r0 + r], S::add(third[r][c], a[r][c]));
        }
    }
}

// dot_f16_widened_rows in tiles of rows for rows of NC steps per chain (0: any) and up to four
// columns.
template <class S, int NC, int C>
void dot_f16_tiled_rows(int n, const ggml_fp16_t * x, size_t bx, const float * y, size_t by, float * s, size_t bs) {
    using vf = typename S::vf;
    constexpr int W  = S::width;
    constexpr int RT = C == 1 ? 8 : C == 2 ? 4 : 2; // at most eight chains, no more x registers than needed
    static_assert(C <= 4, "eight chains and their registers of x and y must fit in registers");
    const int steps = NC > 0 ? NC : n / (4 * W);
    alignas(32) vf lanes[C][W];
    for (int r0 = 0; r0 < W; r0 += RT) {
        f16_tile<S, RT, C>(steps, x, bx, y, by, lanes, r0, 0);
    }
    for (int c = 0; c < C; ++c) {
        S::store(s + c * bs, S::hsum_each(lanes[c]));
    }
}

using f16_rows_fn = void (*)(int, const ggml_fp16_t *, size_t, const float *, size_t, float *, size_t);

// The several-row form for NC steps per chain (0: any) and C columns, C from 1 to 8. Up to four
// columns go in tiles unless the rows are of one or two steps (in cache, four columns of 128 values:
// 1.05-1.15x the forms that keep a row's x registers or chains; two steps: the tiles' joins in
// memory outweighed their chains); more columns widen each x register once in the older forms
// (as two tiles, twice: no faster).
template <class S, int NC, int C> constexpr f16_rows_fn f16_rows_form() {
    if constexpr (C <= 4 && (NC == 0 || NC > 2)) {
        return dot_f16_tiled_rows<S, NC, C>;
    } else if constexpr (NC == 0) {
        return dot_f16_widened_rows<S, C>;
    } else if constexpr (NC <= 2) {
        return dot_f16_held_rows<S, NC, C>;
    } else {
        return dot_f16_pair_rows<S, NC, C>;
    }
}

template <class S, int NC, int... Cs>
constexpr std::array<f16_rows_fn, sizeof...(Cs)> f16_rows_forms(std::integer_sequence<int, Cs...>) {
    return {{f16_rows_form<S, NC, Cs + 1>()...}};
}

constexpr int k_f16_columns = 8; // per pass over a row of x

template <class S>
constexpr std::array<std::array<f16_rows_fn, k_f16_columns>, 5> k_f16_rows = {{
    f16_rows_forms<S, 0>(std::make_integer_sequence<int, k_f16_columns>{}),
    f16_rows_forms<S, 1>(std::make_integer_sequence<int, k_f16_columns>{}),
    f16_rows_forms<S, 2>(std::make_integer_sequence<int, k_f16_columns>{}),
    f16_rows_forms<S, 3>(std::make_integer_sequence<int, k_f16_columns>{}),
    f16_rows_forms<S, 4>(std::make_integer_sequence<int, k_f16_columns>{}),
}};

template <class S>
void dot_f16_columns(int n, int n_rows, const ggml_fp16_t * x, size_t bx, int n_cols, const float * y, size_t by,
                     float * s, size_t bs) {
    constexpr int W = S::width;
    int           r = 0;
    if (n % (4 * W) == 0) {
        const int   steps = n / (4 * W);
        const auto & forms = k_f16_rows<S>[steps <= 4 ? steps : 0];
        // Rows of one or two steps go two to a register where the processor has sixteen lanes:
        // the same bits (see dot-f16-avx512.h) in half the multiply-adds.
        const bool is_wide = W == 8 && (steps == 1 || steps == 2) && quant_has_avx512f();
        for (; r + W <= n_rows; r += W) {
            const ggml_fp16_t * xr = (const ggml_fp16_t *) ((const char *) x + r * bx);
            for (int c = 0; c < n_cols; c += k_f16_columns) {
                const int now = std::min(k_f16_columns, n_cols - c);
                if (is_wide) {
                    ggml_vec_dot_f16_held_rows_avx512(steps, now, xr, bx, y + c * by, by, s + r + c * bs, bs);
                } else {
                    forms[now - 1](n, xr, bx, y + c * by, by, s + r + c * bs, bs);
                }
            }
        }
    }
    for (; r < n_rows; ++r) {
        const ggml_fp16_t * xr = (const ggml_fp16_t *) ((const char *) x + r * bx);
        float               out[k_f16_columns];
        for (int c = 0; c < n_cols; c += k_f16_columns) {
            const int now = std::min(k_f16_columns, n_cols - c);
            dot_f16_upto<S, k_f16_columns>(now, n, xr, y + c * by, by, out);
            for (int k = 0; k < now; ++k) {
                s[r + (c + k) * bs] = out[k];
            }
        }
    }
}

} // namespace

void ggml_vec_dot_f16_columns(int n, int n_rows, const ggml_fp16_t * x, size_t bx, int n_cols, const float * y,
                              size_t by, float * s, size_t bs) {
    dot_f16_columns<simd::native>(n, n_rows, x, bx, n_cols, y, by, s, bs);
}

void ggml_vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    GGML_UNUSED(bs), GGML_UNUSED(bx), GGML_UNUSED(by), GGML_UNUSED(nrc);
    s[0] = dot_f32<simd::native>(n, (const float *) x, (const float *) y);
}

void ggml_vec_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    GGML_UNUSED(bs), GGML_UNUSED(bx), GGML_UNUSED(by), GGML_UNUSED(nrc);
    s[0] = dot_f16<simd::native>(n, (const ggml_fp16_t *) x, (const ggml_fp16_t *) y);
}

void ggml_vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    GGML_UNUSED(bs), GGML_UNUSED(bx), GGML_UNUSED(by), GGML_UNUSED(nrc);
    s[0] = dot_bf16<simd::native>(n, (const ggml_bf16_t *) x, (const ggml_bf16_t *) y);
}

float ggml_vec_dot_f32_scalar(int n, const float * x, const float * y) {
    return dot_f32<simd::scalar>(n, x, y);
}

float ggml_vec_dot_f16_scalar(int n, const ggml_fp16_t * x, const ggml_fp16_t * y) {
    return dot_f16<simd::scalar>(n, x, y);
}

float ggml_vec_dot_bf16_scalar(int n, const ggml_bf16_t * x, const ggml_bf16_t * y) {
    return dot_bf16<simd::scalar>(n, x, y);
}
