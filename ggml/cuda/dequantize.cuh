// Device decoders of every block format: the two-value decoders of the 32-value formats (used by
// the conversion, the dequantising mat-vec and row gathering) and the per-thread share of a block
// that each conversion kernel writes. Values equal the CPU library's dequantisation up to
// single-precision rounding (fused multiply-adds); the host tests hold them to that.
#pragma once

#include "quant-device.cuh"
#include "quant-tables.cuh"

#include "ggml.h"

// ---- two values of a 32-value block: block ib, position iqs ----
// With two codes per byte (qr 2) the values are block positions iqs and iqs + 16; Q8_0 (qr 1) gives
// positions iqs and iqs + 1.

static __host__ __device__ __forceinline__ void dequantize_q4_0(const void * vx, int64_t ib, int iqs, qd_pair & v) {
    const block_q4_0 & b = ((const block_q4_0 *) vx)[ib];
    const float d = ggml_cuda_fp16_to_fp32(b.d);
    const int q = b.qs[iqs];
    v.x = ((q & 0xF) - 8) * d;
    v.y = ((q >> 4) - 8) * d;
}

static __host__ __device__ __forceinline__ void dequantize_q4_1(const void * vx, int64_t ib, int iqs, qd_pair & v) {
    const block_q4_1 & b = ((const block_q4_1 *) vx)[ib];
    const float d = ggml_cuda_fp16_to_fp32(b.d);
    const float m = ggml_cuda_fp16_to_fp32(b.m);
    const int q = b.qs[iqs];
    v.x = (q & 0xF) * d + m;
    v.y = (q >> 4) * d + m;
}

static __host__ __device__ __forceinline__ uint32_t qd_qh(const uint8_t * qh) {
    return (uint32_t) qh[0] | ((uint32_t) qh[1] << 8) | ((uint32_t) qh[2] << 16) | ((uint32_t) qh[3] << 24);
}

static __host__ __device__ __forceinline__ void dequantize_q5_0(const void * vx, int64_t ib, int iqs, qd_pair & v) {
    const block_q5_0 & b = ((const block_q5_0 *) vx)[ib];
    const float d = ggml_cuda_fp16_to_fp32(b.d);
    const uint32_t qh = qd_qh(b.qh);
    const int q = b.qs[iqs];
    const int lo = (q & 0xF) | (((qh >> iqs) & 1) << 4);
    const int hi = (q >> 4) | (((qh >> (iqs + 16)) & 1) << 4);
    v.x = (lo - 16) * d;
    v.y = (hi - 16) * d;
}

static __host__ __device__ __forceinline__ void dequantize_q5_1(const void * vx, int64_t ib, int iqs, qd_pair & v) {
    const block_q5_1 & b = ((const block_q5_1 *) vx)[ib];
    const float d = ggml_cuda_fp16_to_fp32(b.d);
    const float m = ggml_cuda_fp16_to_fp32(b.m);
    const uint32_t qh = qd_qh(b.qh);
    const int q = b.qs[iqs];
    const int lo = (q & 0xF) | (((qh >> iqs) & 1) << 4);
    const int hi = (q >> 4) | (((qh >> (iqs + 16)) & 1) << 4);
    v.x = lo * d + m;
    v.y = hi * d + m;
}

static __host__ __device__ __forceinline__ void dequantize_q8_0(const void * vx, int64_t ib, int iqs, qd_pair & v) {
    const block_q8_0 & b = ((const block_q8_0 *) vx)[ib];
    const float d = ggml_cuda_fp16_to_fp32(b.d);
    v.x = b.qs[iqs] * d;
    v.y = b.qs[iqs + 1] * d;
}

// Two consecutive half values (the F16 member of the dequantising mat-vec; "block" = value index).
static __host__ __device__ __forceinline__ void convert_f16(const void * vx, int64_t ib, int iqs, qd_pair & v) {
    const ggml_fp16_t * x = (const ggml_fp16_t *) vx;
    v.x = ggml_cuda_fp16_to_fp32(x[ib + iqs]);
    v.y = ggml_cuda_fp16_to_fp32(x[ib + iqs + 1]);
}

typedef void (*dequantize_kernel_t)(const void * vx, int64_t ib, int iqs, qd_pair & v);

// ---- the conversion kernels' per-thread shares ----

// Q4_0, Q4_1, IQ4_NL: thread t of a group of 32 decodes bytes 4g .. 4g + 3 (g = t / 8) of block ib,
// writing y[32 ib + 4g + l] (low nibbles) and y[32 ib + 4g + l + 16] (high nibbles); value(q) is
// the format's value of a code.
template <typename T, typename block_t, typename Value>
static __host__ __device__ __forceinline__ void qd_nibbles_share(const block_t & b, int64_t ib, int g, T * y, Value value) {
    const uint8_t * q = b.qs + 4 * g;
    T * yb = y + 32 * ib + 4 * g;
    for (int l = 0; l < 4; ++l) {
        yb[l] = qd_store<T>(value(q[l] & 0xF));
        yb[l + 16] = qd_store<T>(value(q[l] >> 4));
    }
}

// d q - 8 d as one fused multiply-add (equal to d (q - 8)).
template <typename T>
static __host__ __device__ __forceinline__ void dequantize_q4_0_share(const block_q4_0 * x, int64_t ib, int g, T * y) {
    const float d = ggml_cuda_fp16_to_fp32(x[ib].d);
    const float dm = -8.0f * d;
    qd_nibbles_share(x[ib], ib, g, y, [=](int q) { return fmaf(d, (float) q, dm); });
}

template <typename T>
static __host__ __device__ __forceinline__ void dequantize_q4_1_share(const block_q4_1 * x, int64_t ib, int g, T * y) {
    const float d = ggml_cuda_fp16_to_fp32(x[ib].d);
    const float m = ggml_cuda_fp16_to_fp32(x[ib].m);
    qd_nibbles_share(x[ib], ib, g, y, [=](int q) { return fmaf(d, (float) q, m); });
}

template <typename T>
static __host__ __device__ __forceinline__ void dequantize_iq4_nl_share(const block_iq4_nl * x, int64_t ib, int g, T * y) {
    const float d = ggml_cuda_fp16_to_fp32(x[ib].d);
    qd_nibbles_share(x[ib], ib, g, y, [=](int q) { return d * QD_TAB(kvalues_iq4nl, q); });
}

// The 256-value formats: thread t of a super-block's threads decodes its share and hands each value
// with its position in the super-block to put(i, v) (a store for the conversion, a product for the
// dequantising mat-vec). K formats: values n t .. n t + n - 1 (n = 4 of 64 threads, 8 of 32 for
// Q4_K), all in one scale group, so the scales are read once.

// Value v = 128 h + 32 p + c of Q2_K / Q3_K / Q6_K: plane p of byte 32 h + c, group 8 h + 2 p + c / 16.
template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q2_K_share(const block_q2_K & b, int t, Sink && put) {
    const int v0 = 4 * t;
    const int h = v0 / 128, p = (v0 % 128) / 32, c0 = v0 % 32;
    const int sc = b.scales[8 * h + 2 * p + c0 / 16];
    const float dl = ggml_cuda_fp16_to_fp32(b.d) * (float) (sc & 0xF);
    const float ml = ggml_cuda_fp16_to_fp32(b.dmin) * (float) (sc >> 4);
    for (int l = 0; l < 4; ++l) {
        const int q = (b.qs[32 * h + c0 + l] >> (2 * p)) & 3;
        put(v0 + l, fmaf(dl, (float) q, -ml));
    }
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q3_K_share(const block_q3_K & b, int t, Sink && put) {
    const int v0 = 4 * t;
    const int h = v0 / 128, p = (v0 % 128) / 32, c0 = v0 % 32;
    const float dl = ggml_cuda_fp16_to_fp32(b.d) * (float) qd_q3_K_scale(b.scales, 8 * h + 2 * p + c0 / 16);
    const int bit = 1 << (4 * h + p);
    for (int l = 0; l < 4; ++l) {
        const int c = c0 + l;
        const int q = ((b.qs[32 * h + c] >> (2 * p)) & 3) - ((b.hmask[c] & bit) ? 0 : 4);
        put(v0 + l, dl * (float) q);
    }
}

// Scale and minimum of the 32-value sub-block j of Q4_K / Q5_K (six bits each, packed in 12 bytes).
static __host__ __device__ __forceinline__ void qd_scale_min_K(int j, const uint8_t * q, int & sc, int & m) {
    if (j < 4) {
        sc = q[j] & 63;
        m = q[j + 4] & 63;
    } else {
        sc = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// Value v = 64 c + 32 hi + l of Q4_K / Q5_K: nibble hi of qs[32 c + l], sub-block 2 c + hi.
template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q4_K_share(const block_q4_K & b, int t, Sink && put) {
    const int v0 = 8 * t;
    const int c = v0 / 64, hi = (v0 % 64) / 32, l0 = v0 % 32;
    int sc, m;
    qd_scale_min_K(2 * c + hi, b.scales, sc, m);
    const float dl = ggml_cuda_fp16_to_fp32(b.d) * (float) sc;
    const float ml = ggml_cuda_fp16_to_fp32(b.dmin) * (float) m;
    for (int l = 0; l < 8; ++l) {
        const int q = (b.qs[32 * c + l0 + l] >> (4 * hi)) & 0xF;
        put(v0 + l, fmaf(dl, (float) q, -ml));
    }
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q5_K_share(const block_q5_K & b, int t, Sink && put) {
    const int v0 = 4 * t;
    const int c = v0 / 64, hi = (v0 % 64) / 32, l0 = v0 % 32;
    const int j = 2 * c + hi;
    int sc, m;
    qd_scale_min_K(j, b.scales, sc, m);
    const float dl = ggml_cuda_fp16_to_fp32(b.d) * (float) sc;
    const float ml = ggml_cuda_fp16_to_fp32(b.dmin) * (float) m;
    for (int l = 0; l < 4; ++l) {
        const int q = ((b.qs[32 * c + l0 + l] >> (4 * hi)) & 0xF) | (((b.qh[l0 + l] >> j) & 1) << 4);
        put(v0 + l, fmaf(dl, (float) q, -ml));
    }
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q6_K_share(const block_q6_K & b, int t, Sink && put) {
    const int v0 = 4 * t;
    const int h = v0 / 128, p = (v0 % 128) / 32, c0 = v0 % 32;
    const float dl = ggml_cuda_fp16_to_fp32(b.d) * (float) b.scales[8 * h + 2 * p + c0 / 16];
    const uint8_t * ql = b.ql + 64 * h + 32 * (p & 1);
    for (int l = 0; l < 4; ++l) {
        const int c = c0 + l;
        const int lo = (ql[c] >> (4 * (p >> 1))) & 0xF;
        const int top = (b.qh[32 * h + c] >> (2 * p)) & 3;
        put(v0 + l, dl * (float) ((lo | (top << 4)) - 32));
    }
}

// The lattice formats: thread t writes the 8 values y[32 (t % 8) + 8 (t / 8)] onward, group t / 8
// of sub-block t % 8: grid point times sign times the sub-block's scale.

// Byte k of a grid row, signed by bit k of the sign byte.
template <typename Sink>
static __host__ __device__ __forceinline__ void qd_signed8(uint64_t row, uint8_t sign, float db, int i0, Sink && put) {
    for (int k = 0; k < 8; ++k) {
        const float v = db * (float) (uint8_t) (row >> (8 * k));
        put(i0 + k, sign & (1 << k) ? -v : v);
    }
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq2_xxs_share(const block_iq2_xxs & b, int t, Sink && put) {
    const int ib = t % 8, g = t / 8;
    const uint32_t aux0 = (uint32_t) b.qs[4 * ib] | ((uint32_t) b.qs[4 * ib + 1] << 16);
    const uint32_t aux1 = (uint32_t) b.qs[4 * ib + 2] | ((uint32_t) b.qs[4 * ib + 3] << 16);
    const float db = ((float) (aux1 >> 28) + 0.5f) * ggml_cuda_fp16_to_fp32(b.d) * 0.25f;
    const uint64_t row = QD_TAB(iq2xxs_grid, (aux0 >> (8 * g)) & 0xFF);
    qd_signed8(row, QD_TAB(ksigns_iq2xs, (aux1 >> (7 * g)) & 127), db, 32 * ib + 8 * g, put);
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq2_xs_share(const block_iq2_xs & b, int t, Sink && put) {
    const int ib = t % 8, g = t / 8;
    const int nib = (b.scales[ib] >> (4 * (g / 2))) & 15;
    const float db = ((float) nib + 0.5f) * ggml_cuda_fp16_to_fp32(b.d) * 0.25f;
    const uint16_t q = b.qs[4 * ib + g];
    qd_signed8(QD_TAB(iq2xs_grid, q & 511), QD_TAB(ksigns_iq2xs, q >> 9), db, 32 * ib + 8 * g, put);
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq2_s_share(const block_iq2_s & b, int t, Sink && put) {
    const int ib = t % 8, g = t / 8;
    const int e = 4 * ib + g;
    const int nib = (b.scales[ib] >> (4 * (g / 2))) & 15;
    const float db = ((float) nib + 0.5f) * ggml_cuda_fp16_to_fp32(b.d) * 0.25f;
    const int index = b.qs[e] | (((b.qh[ib] >> (2 * g)) & 3) << 8);
    qd_signed8(QD_TAB(iq2s_grid, index), b.qs[32 + e], db, 32 * ib + 8 * g, put);
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq3_xxs_share(const block_iq3_xxs & b, int t, Sink && put) {
    const int ib = t % 8, g = t / 8;
    // The sign-and-scale words start at byte 66 of the block: two 16-bit loads.
    const uint32_t w = (uint32_t) qd_word_u16(b.qs + 64, ib);
    const float db = ((float) (w >> 28) + 0.5f) * ggml_cuda_fp16_to_fp32(b.d) * 0.5f;
    const uint64_t row = QD_TAB(iq3xxs_grid, b.qs[8 * ib + 2 * g]) | ((uint64_t) QD_TAB(iq3xxs_grid, b.qs[8 * ib + 2 * g + 1]) << 32);
    qd_signed8(row, QD_TAB(ksigns_iq2xs, (w >> (7 * g)) & 127), db, 32 * ib + 8 * g, put);
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq3_s_share(const block_iq3_s & b, int t, Sink && put) {
    const int ib = t % 8, g = t / 8;
    const int nib = (b.scales[ib / 2] >> (4 * (ib % 2))) & 15;
    const float db = (float) (2 * nib + 1) * ggml_cuda_fp16_to_fp32(b.d);
    const int ia = b.qs[8 * ib + 2 * g] | (((b.qh[ib] >> (2 * g)) & 1) << 8);
    const int ic = b.qs[8 * ib + 2 * g + 1] | (((b.qh[ib] >> (2 * g + 1)) & 1) << 8);
    const uint64_t row = QD_TAB(iq3s_grid, ia) | ((uint64_t) QD_TAB(iq3s_grid, ic) << 32);
    qd_signed8(row, b.signs[4 * ib + g], db, 32 * ib + 8 * g, put);
}

// A ternary point of iq1s_grid_gpu: coordinate k < 4 in the low nibble of byte k, k + 4 in the high
// one, each 0..2 for -1..+1.
template <typename Sink>
static __host__ __device__ __forceinline__ void qd_ternary8(uint32_t point, float delta, float dl, int i0, Sink && put) {
    for (int k = 0; k < 8; ++k) {
        const int level = (point >> (k < 4 ? 8 * k : 8 * (k - 4) + 4)) & 0xF;
        put(i0 + k, ((float) (level - 1) + delta) * dl);
    }
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq1_s_share(const block_iq1_s & b, int t, Sink && put) {
    const int ib = t % 8, g = t / 8;
    const uint16_t qh = b.qh[ib];
    const float dl = ggml_cuda_fp16_to_fp32(b.d) * (float) (2 * ((qh >> 12) & 7) + 1);
    const float delta = qh & 0x8000 ? -QD_IQ1_DELTA : QD_IQ1_DELTA;
    qd_ternary8(QD_TAB(iq1s_grid_gpu, b.qs[4 * ib + g] | (((qh >> (3 * g)) & 7) << 8)), delta, dl, 32 * ib + 8 * g, put);
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq1_m_share(const block_iq1_m & b, int t, Sink && put) {
    const int ib = t % 8, g = t / 8;
    const uint16_t * sc = (const uint16_t *) b.scales;
    const int i16 = 2 * ib + g / 2; // the 16-value sub-block
    const int half = g % 2;
    const float dl = qd_iq1_m_scale(sc) * (float) (2 * ((sc[i16 / 4] >> (3 * (i16 % 4))) & 7) + 1);
    const uint8_t qh = b.qh[i16];
    const float delta = (qh >> (4 * half + 3)) & 1 ? -QD_IQ1_DELTA : QD_IQ1_DELTA;
    qd_ternary8(QD_TAB(iq1s_grid_gpu, b.qs[2 * i16 + half] | (((qh >> (4 * half)) & 7) << 8)), delta, dl, 32 * ib + 8 * g, put);
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq4_xs_share(const block_iq4_xs & b, int t, Sink && put) {
    const int ib = t % 8, g = t / 8;
    const int ls = ((b.scales_l[ib / 2] >> (4 * (ib % 2))) & 0xF) | (((b.scales_h >> (2 * ib)) & 3) << 4);
    const float dl = (float) (ls - 32) * ggml_cuda_fp16_to_fp32(b.d);
    const uint8_t * q = b.qs + 16 * ib + 4 * g;
    const int i0 = 32 * ib + 4 * g;
    for (int l = 0; l < 4; ++l) {
        put(i0 + l, dl * QD_TAB(kvalues_iq4nl, q[l] & 0xF));
        put(i0 + l + 16, dl * QD_TAB(kvalues_iq4nl, q[l] >> 4));
    }
}

// The decoder of a 256-value format with the number of threads that share a super-block.
template <ggml_type type> struct qd_decoder;
#define QD_DECODER(TYPE, block_t, share, threads_)                                                        \
    template <> struct qd_decoder<TYPE> {                                                                \
        typedef block_t block;                                                                           \
        static constexpr int threads = threads_;                                                         \
        template <typename Sink>                                                                         \
        static __host__ __device__ __forceinline__ void decode(const block_t & b, int t, Sink && put) { \
            share(b, t, put);                                                                            \
        }                                                                                                \
    }
QD_DECODER(GGML_TYPE_Q2_K, block_q2_K, dequantize_q2_K_share, 64);
QD_DECODER(GGML_TYPE_Q3_K, block_q3_K, dequantize_q3_K_share, 64);
QD_DECODER(GGML_TYPE_Q4_K, block_q4_K, dequantize_q4_K_share, 32);
QD_DECODER(GGML_TYPE_Q5_K, block_q5_K, dequantize_q5_K_share, 64);
QD_DECODER(GGML_TYPE_Q6_K, block_q6_K, dequantize_q6_K_share, 64);
QD_DECODER(GGML_TYPE_IQ2_XXS, block_iq2_xxs, dequantize_iq2_xxs_share, 32);
QD_DECODER(GGML_TYPE_IQ2_XS, block_iq2_xs, dequantize_iq2_xs_share, 32);
QD_DECODER(GGML_TYPE_IQ2_S, block_iq2_s, dequantize_iq2_s_share, 32);
QD_DECODER(GGML_TYPE_IQ3_XXS, block_iq3_xxs, dequantize_iq3_xxs_share, 32);
QD_DECODER(GGML_TYPE_IQ3_S, block_iq3_s, dequantize_iq3_s_share, 32);
QD_DECODER(GGML_TYPE_IQ1_S, block_iq1_s, dequantize_iq1_s_share, 32);
QD_DECODER(GGML_TYPE_IQ1_M, block_iq1_m, dequantize_iq1_m_share, 32);
QD_DECODER(GGML_TYPE_IQ4_XS, block_iq4_xs, dequantize_iq4_xs_share, 32);
#undef QD_DECODER

// Thread t's share of super-block c of the conversion, stored to y.
template <ggml_type type, typename T>
static __host__ __device__ __forceinline__ void dequantize_256_thread(const void * vx, T * y, int64_t c, int t) {
    typedef qd_decoder<type> D;
    T * yb = y + QK_K * c;
    D::decode(((const typename D::block *) vx)[c], t, [=](int i, float v) { yb[i] = qd_store<T>(v); });
}

// ---- one thread of the 32-value conversion kernels ----

// The two-value kernel (Q5_0, Q5_1, Q8_0 below capability 600): thread i decodes the pair at value
// v = 2 i, block v / 32, position (v % 32) / qr; threads past k do nothing.
template <int qr, dequantize_kernel_t dequantize_kernel, typename T>
static __host__ __device__ __forceinline__ void dequantize_pair_thread(const void * vx, T * y, int64_t k, int64_t i) {
    const int64_t v = 2 * i;
    if (v >= k) {
        return;
    }
    const int64_t ib = v / 32;
    const int iqs = (int) (v % 32) / qr;
    const int off = qr == 1 ? 1 : 16;
    qd_pair d;
    dequantize_kernel(vx, ib, iqs, d);
    y[32 * ib + iqs] = qd_store<T>(d.x);
    y[32 * ib + iqs + off] = qd_store<T>(d.y);
}

// The nibble kernel (Q4_0, Q4_1, IQ4_NL): thread t of CUDA block c takes block 8 c + t % 8 and
// byte group t / 8; blocks at or past nb32 are skipped, so exactly k values are written.
template <typename block_t, typename T, void (*share)(const block_t *, int64_t, int, T *)>
static __host__ __device__ __forceinline__ void dequantize_nibbles_thread(const void * vx, T * y, int nb32, int64_t c, int t) {
    const int64_t ib = 8 * c + t % 8;
    if (ib >= nb32) {
        return;
    }
    share((const block_t *) vx, ib, t / 8, y);
}

// ---- the Q8_0 to half fast path: a tile of 64 blocks (2048 values, 2176 bytes) per 32 threads ----
// Staged through shared memory with coalesced word loads, then converted two values at a time by
// paired-half multiplies (exact: a half scale times an 8-bit code needs no rounding before the store).
#define Q8_0_TILE_VALUES 2048
#define Q8_0_TILE_WORDS (Q8_0_TILE_VALUES / QK8_0 * (int) sizeof(block_q8_0) / 4)

// Thread t copies words t, t + 32, ... of tile c; the checked form stops at the first word that
// starts past the source (a word that starts inside it is copied whole).
template <bool need_check>
static __host__ __device__ __forceinline__ void q8_0_f16_stage(const void * vx, int * vals, int64_t k, int64_t c, int t) {
    const int * x0 = (const int *) vx + c * Q8_0_TILE_WORDS;
    const int64_t src_bytes = k / QK8_0 * (int64_t) sizeof(block_q8_0);
    for (int ix = t; ix < Q8_0_TILE_WORDS; ix += 32) {
        if (need_check && c * Q8_0_TILE_WORDS * 4 + 4 * ix >= src_bytes) {
            break;
        }
        vals[ix] = x0[ix];
    }
}

// Thread t converts the pairs at tile positions 2t + 64 j; the checked form stops at the first pair
// past k.
template <bool need_check>
static __host__ __device__ __forceinline__ void q8_0_f16_convert(const int * vals, half * y, int64_t k, int64_t c, int t) {
    const int64_t i0 = (int64_t) Q8_0_TILE_VALUES * c;
    const block_q8_0 * tile = (const block_q8_0 *) vals;
    for (int j = 0; j < Q8_0_TILE_VALUES / 64; ++j) {
        const int v = 2 * t + 64 * j;
        if (need_check && i0 + v >= k) {
            return;
        }
        const block_q8_0 & b = tile[v / QK8_0];
        __half_raw raw;
        raw.x = b.d;
        const half d = half(raw);
        const half2 q = __halves2half2(__int2half_rn(b.qs[v % QK8_0]), __int2half_rn(b.qs[v % QK8_0 + 1]));
        *(half2 *) (y + i0 + v) = __hmul2(__halves2half2(d, d), q);
    }
}
