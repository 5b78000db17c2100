// The quantised dots of the mat-vec and tile kernels: one thread's share of one weight block times
// the device Q8_1 activation blocks covering the same columns. A weight block is split into qi
// units (one 32-bit word of codes or its equivalent); a call takes vdr of them from unit iqs, so
// qi / vdr neighbouring threads cover a block once. Integer sums are exact; scales are applied in
// single precision. The Q8_1 field s (d times the sum of the codes) supplies the offset terms.
#pragma once

#include "v3-cuda-quants.cuh"

namespace v3_cuda {

typedef float (*vec_dot_q_cuda_t)(const void * vbq, const block_q8_1 * bq8_1, int iqs);

// Units per block (qi) and units per call (vdr) of each format.
#define V3_QI4_0 4
#define V3_QI4_1 4
#define V3_QI5_0 4
#define V3_QI5_1 4
#define V3_QI8_0 8
#define V3_QI2_K 16
#define V3_QI3_K 16
#define V3_QI4_K 32
#define V3_QI5_K 32
#define V3_QI6_K 32
#define V3_QI2_XXS 8
#define V3_QI2_XS 8

#define V3_VDR_Q4_0 2
#define V3_VDR_Q4_1 2
#define V3_VDR_Q5_0 2
#define V3_VDR_Q5_1 2
#define V3_VDR_Q8_0 2
#define V3_VDR_Q2_K 1
#define V3_VDR_Q3_K 1
#define V3_VDR_Q4_K 2
#define V3_VDR_Q5_K 2
#define V3_VDR_Q6_K 1
#define V3_VDR_IQ2 1

// c plus the sum of the products of the four signed bytes of a and b.
static __host__ __device__ __forceinline__ int v3_dp4a(int a, int b, int c) {
#if defined(__CUDA_ARCH__)
    return __dp4a(a, b, c);
#else
    for (int i = 0; i < 4; ++i) {
        c += (int) (int8_t) ((uint32_t) a >> (8 * i)) * (int) (int8_t) ((uint32_t) b >> (8 * i));
    }
    return c;
#endif
}

// Per-byte a - b with signed saturation.
static __host__ __device__ __forceinline__ int v3_vsubss4(int a, int b) {
#if defined(__CUDA_ARCH__)
    return __vsubss4(a, b);
#else
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k) {
        int v = (int) (int8_t) ((uint32_t) a >> (8 * k)) - (int) (int8_t) ((uint32_t) b >> (8 * k));
        v = v > 127 ? 127 : (v < -128 ? -128 : v);
        r |= (uint32_t) (uint8_t) (int8_t) v << (8 * k);
    }
    return (int) r;
#endif
}

// Word i of data aligned to 2 bytes only (blocks whose size is not a multiple of 4): two 16-bit
// loads joined, never an unaligned 32-bit one.
static __host__ __device__ __forceinline__ int v3_word_u16(const void * x, int i) {
    const uint16_t * x16 = (const uint16_t *) x;
    return (int) ((uint32_t) x16[2 * i] | ((uint32_t) x16[2 * i + 1] << 16));
}

// Word i of 4-byte aligned data.
static __host__ __device__ __forceinline__ int v3_word(const void * x, int i) {
    return ((const int *) x)[i];
}

// Bits 0..3 of h moved to bit 4 of bytes 0..3 (the fifth bits of four codes).
static __host__ __device__ __forceinline__ int v3_fifth_bits(uint32_t h) {
    return (int) (((h << 4) & 0x00000010u) | ((h << 11) & 0x00001000u) | ((h << 18) & 0x00100000u) |
                  ((h << 25) & 0x10000000u));
}

// ---- the 32-value formats: byte 4 (iqs + k) .. holds values 4 (iqs + k) .. in its low nibbles and
// the values 16 further in its high nibbles, against activation words iqs + k and iqs + k + 4 ----

static __host__ __device__ __forceinline__ float vec_dot_q4_0_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q4_0 & b = *(const block_q4_0 *) vbq;
    int sumi = 0;
    for (int k = 0; k < V3_VDR_Q4_0; ++k) {
        const int v = v3_word_u16(b.quants, iqs + k);
        sumi = v3_dp4a(v & 0x0F0F0F0F, v3_word(bq8_1->qs, iqs + k), sumi);
        sumi = v3_dp4a((v >> 4) & 0x0F0F0F0F, v3_word(bq8_1->qs, iqs + k + 4), sumi);
    }
    // The codes are the values plus 8: each of the qi / vdr shares takes off its part of 8 s.
    return h2f(b.scale) * ((float) sumi * h2f(bq8_1->d) - (8.0f * V3_VDR_Q4_0 / V3_QI4_0) * h2f(bq8_1->s));
}

static __host__ __device__ __forceinline__ float vec_dot_q4_1_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q4_1 & b = *(const block_q4_1 *) vbq;
    int sumi = 0;
    for (int k = 0; k < V3_VDR_Q4_1; ++k) {
        const int v = v3_word(b.quants, iqs + k);
        sumi = v3_dp4a(v & 0x0F0F0F0F, v3_word(bq8_1->qs, iqs + k), sumi);
        sumi = v3_dp4a((v >> 4) & 0x0F0F0F0F, v3_word(bq8_1->qs, iqs + k + 4), sumi);
    }
    return h2f(b.scale) * h2f(bq8_1->d) * (float) sumi + h2f(b.min) * h2f(bq8_1->s) / (V3_QI4_1 / V3_VDR_Q4_1);
}

static __host__ __device__ __forceinline__ int v3_q5_dot(int v, uint32_t h, int unit, const block_q8_1 * bq8_1, int sumi) {
    const int lo = (v & 0x0F0F0F0F) | v3_fifth_bits(h >> (4 * unit));
    const int hi = ((v >> 4) & 0x0F0F0F0F) | v3_fifth_bits(h >> (4 * unit + 16));
    sumi = v3_dp4a(lo, v3_word(bq8_1->qs, unit), sumi);
    return v3_dp4a(hi, v3_word(bq8_1->qs, unit + 4), sumi);
}

static __host__ __device__ __forceinline__ float vec_dot_q5_0_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q5_0 & b = *(const block_q5_0 *) vbq;
    const uint32_t h = (uint32_t) v3_word_u16(b.high_bits, 0);
    int sumi = 0;
    for (int k = 0; k < V3_VDR_Q5_0; ++k) {
        sumi = v3_q5_dot(v3_word_u16(b.quants, iqs + k), h, iqs + k, bq8_1, sumi);
    }
    return h2f(b.scale) * ((float) sumi * h2f(bq8_1->d) - (16.0f * V3_VDR_Q5_0 / V3_QI5_0) * h2f(bq8_1->s));
}

static __host__ __device__ __forceinline__ float vec_dot_q5_1_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q5_1 & b = *(const block_q5_1 *) vbq;
    const uint32_t h = (uint32_t) v3_word(b.high_bits, 0);
    int sumi = 0;
    for (int k = 0; k < V3_VDR_Q5_1; ++k) {
        sumi = v3_q5_dot(v3_word(b.quants, iqs + k), h, iqs + k, bq8_1, sumi);
    }
    return h2f(b.scale) * h2f(bq8_1->d) * (float) sumi + h2f(b.min) * h2f(bq8_1->s) / (V3_QI5_1 / V3_VDR_Q5_1);
}

static __host__ __device__ __forceinline__ float vec_dot_q8_0_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q8_0 & b = *(const block_q8_0 *) vbq;
    int sumi = 0;
    for (int k = 0; k < V3_VDR_Q8_0; ++k) {
        sumi = v3_dp4a(v3_word_u16(b.quants, iqs + k), v3_word(bq8_1->qs, iqs + k), sumi);
    }
    return h2f(b.scale) * h2f(bq8_1->d) * (float) sumi;
}

// ---- the k-quants; bq8_1 points at the 8 activation blocks of the super-block ----

// Word iqs of the 2-bit codes holds bytes 32 n + 4 w .. (n = iqs / 8, w = iqs % 8): plane k is
// values 128 n + 32 k + 4 w .., word w of activation block 4 n + k, sub-block 8 n + 2 k + w / 4.
static __host__ __device__ __forceinline__ float vec_dot_q2_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q2_K & b = *(const block_q2_K *) vbq;
    const int v = v3_word(b.quants, iqs);
    const int n = iqs / 8, w = iqs % 8;
    float sum_d = 0.0f, sum_m = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const block_q8_1 & a = bq8_1[4 * n + k];
        const int u = v3_word(a.qs, w);
        const int sc = b.sub_scales[8 * n + 2 * k + w / 4];
        const float d8 = h2f(a.d);
        sum_d += d8 * (float) (v3_dp4a((v >> (2 * k)) & 0x03030303, u, 0) * (sc & 0xF));
        sum_m += d8 * (float) v3_dp4a((sc >> 4) * 0x01010101, u, 0);
    }
    return h2f(b.scale) * sum_d - h2f(b.min_scale) * sum_m;
}

static __host__ __device__ __forceinline__ float vec_dot_q3_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q3_K & b = *(const block_q3_K *) vbq;
    const int v = v3_word_u16(b.quants, iqs);
    const int n = iqs / 8, w = iqs % 8;
    // A clear high bit means the stored 2-bit code is 4 above the value.
    const uint32_t vh = ~(uint32_t) v3_word_u16(b.high_bits, w) >> (4 * n);
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const block_q8_1 & a = bq8_1[4 * n + k];
        const int q = v3_vsubss4((v >> (2 * k)) & 0x03030303, (int) (((vh >> k) << 2) & 0x04040404u));
        const int sc = v3_q3_K_scale(b.sub_scales, 8 * n + 2 * k + w / 4);
        sum += h2f(a.d) * (float) (v3_dp4a(q, v3_word(a.qs, w), 0) * sc);
    }
    return h2f(b.scale) * sum;
}

// Q4_K and Q5_K: unit iqs = 2 s; chunk c = s / 4 of 64 values, words at byte 32 c + 4 (s % 4) and 16
// further; low nibbles are sub-block 2 c, high nibbles 2 c + 1.
template <bool has_fifth_bit>
static __host__ __device__ __forceinline__ float v3_vec_dot_q45_K(float d, float dmin, const uint8_t * sub_scales,
                                                                   const uint8_t * quants, const uint8_t * high_bits,
                                                                   const block_q8_1 * bq8_1, int iqs) {
    const int s = iqs / 2, c = s / 4, w = s % 4;
    const int wa = v3_word(quants, 8 * c + w);
    const int wb = v3_word(quants, 8 * c + w + 4);
    float sum_d = 0.0f, sum_m = 0.0f;
    for (int i = 0; i < 2; ++i) {
        int sc, m;
        v3_q4_scale_min(sub_scales, 2 * c + i, sc, m);
        const block_q8_1 & a = bq8_1[2 * c + i];
        const int ua = v3_word(a.qs, w);
        const int ub = v3_word(a.qs, w + 4);
        int na = (wa >> (4 * i)) & 0x0F0F0F0F;
        int nb = (wb >> (4 * i)) & 0x0F0F0F0F;
        if (has_fifth_bit) {
            na |= (int) ((((uint32_t) v3_word(high_bits, w) >> (2 * c + i)) << 4) & 0x10101010u);
            nb |= (int) ((((uint32_t) v3_word(high_bits, w + 4) >> (2 * c + i)) << 4) & 0x10101010u);
        }
        const int dot = v3_dp4a(nb, ub, v3_dp4a(na, ua, 0));
        const int sum_a = v3_dp4a(0x01010101, ub, v3_dp4a(0x01010101, ua, 0));
        const float d8 = h2f(a.d);
        sum_d += d8 * (float) (dot * sc);
        sum_m += d8 * (float) (sum_a * m);
    }
    return d * sum_d - dmin * sum_m;
}

static __host__ __device__ __forceinline__ float vec_dot_q4_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q4_K & b = *(const block_q4_K *) vbq;
    return v3_vec_dot_q45_K<false>(h2f(b.scale), h2f(b.min_scale), b.sub_scales, b.quants, nullptr, bq8_1, iqs);
}

static __host__ __device__ __forceinline__ float vec_dot_q5_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q5_K & b = *(const block_q5_K *) vbq;
    return v3_vec_dot_q45_K<true>(h2f(b.scale), h2f(b.min_scale), b.sub_scales, b.quants, b.high_bits, bq8_1, iqs);
}

// Q6_K: iqs = 16 n + u; low-code word u of half n holds planes k0 = u / 8 (low nibbles) and k0 + 2
// (high nibbles) of values 128 n + 32 k + 4 (u % 8) ..; their top bits are bits 2 k of high word
// 8 n + u % 8.
static __host__ __device__ __forceinline__ float vec_dot_q6_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q6_K & b = *(const block_q6_K *) vbq;
    const int n = iqs / 16, u = iqs % 16, w = u % 8, k0 = u / 8;
    const int vl = v3_word_u16(b.low_quants, iqs);
    const int vh = v3_word_u16(b.high_quants, 8 * n + w);
    float sum = 0.0f;
    for (int j = 0; j < 2; ++j) {
        const int k = k0 + 2 * j;
        const block_q8_1 & a = bq8_1[4 * n + k];
        const int q = v3_vsubss4(((vl >> (4 * j)) & 0x0F0F0F0F) | (((vh >> (2 * k)) & 0x03030303) << 4), 0x20202020);
        const int sc = b.sub_scales[8 * n + 2 * k + w / 4];
        sum += h2f(a.d) * (float) (v3_dp4a(q, v3_word(a.qs, w), 0) * sc);
    }
    return h2f(b.scale) * sum;
}

// ---- IQ2: unit iqs is the 32-value group, bq8_1 + iqs its activation block ----

// Eight grid bytes with their signs against activation words 2 l and 2 l + 1.
static __host__ __device__ __forceinline__ int v3_dot8_signed(uint64_t grid, uint64_t signs, const block_q8_1 & a, int l,
                                                              int sumi) {
    // signs holds +1 / -1 bytes: negate by xor with the all-ones bytes and adding one back.
    const int g0 = (int) (uint32_t) grid, g1 = (int) (uint32_t) (grid >> 32);
    const int s0 = (int) (uint32_t) signs, s1 = (int) (uint32_t) (signs >> 32);
    const int m0 = (int) ((((uint32_t) s0 >> 7) & 0x01010101u) * 0xFFu);
    const int m1 = (int) ((((uint32_t) s1 >> 7) & 0x01010101u) * 0xFFu);
    sumi = v3_dp4a(v3_vsubss4(g0 ^ m0, m0), v3_word(a.qs, 2 * l), sumi);
    return v3_dp4a(v3_vsubss4(g1 ^ m1, m1), v3_word(a.qs, 2 * l + 1), sumi);
}

static __host__ __device__ __forceinline__ float vec_dot_iq2_xxs_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq2_xxs & b = *(const block_iq2_xxs *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    const uint32_t A = b.codes[4 * iqs] | (uint32_t) b.codes[4 * iqs + 1] << 16;
    const uint32_t B = b.codes[4 * iqs + 2] | (uint32_t) b.codes[4 * iqs + 3] << 16;
    int sumi = 0;
    for (int l = 0; l < 4; ++l) {
        sumi = v3_dot8_signed(V3_IQ2_TAB(iq2xxs_grid, (A >> (8 * l)) & 255), V3_IQ2_TAB(iq2_sign_vectors, (B >> (7 * l)) & 127),
                              a, l, sumi);
    }
    const float db = ((float) (B >> 28) + 0.5f) * (0.25f * h2f(b.scale));
    return db * h2f(a.d) * (float) sumi;
}

static __host__ __device__ __forceinline__ float vec_dot_iq2_xs_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq2_xs & b = *(const block_iq2_xs *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    int sum_low = 0, sum_high = 0;
    for (int l = 0; l < 4; ++l) {
        const uint16_t code = b.codes[4 * iqs + l];
        int & sum = l < 2 ? sum_low : sum_high;
        sum = v3_dot8_signed(V3_IQ2_TAB(iq2xs_grid, code & 511), V3_IQ2_TAB(iq2_sign_vectors, code >> 9), a, l, sum);
    }
    const float d = 0.25f * h2f(b.scale);
    const float db_low = ((float) (b.sub_scales[iqs] & 15) + 0.5f) * d;
    const float db_high = ((float) (b.sub_scales[iqs] >> 4) + 0.5f) * d;
    return h2f(a.d) * (db_low * (float) sum_low + db_high * (float) sum_high);
}

// ---- per-type constants of the quantised kernels ----
template <ggml_v3_type type> struct q_type;
#define V3_Q_TYPE(TYPE, block_t, qk_, qi_, vdr_, dot_)  \
    template <> struct q_type<TYPE> {                   \
        typedef block_t block;                          \
        static constexpr int qk = qk_;                  \
        static constexpr int qi = qi_;                  \
        static constexpr int vdr = vdr_;                \
        static constexpr vec_dot_q_cuda_t vec_dot = dot_; \
    }
V3_Q_TYPE(GGML_V3_TYPE_Q4_0, block_q4_0, QK4_0, V3_QI4_0, V3_VDR_Q4_0, vec_dot_q4_0_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_Q4_1, block_q4_1, QK4_1, V3_QI4_1, V3_VDR_Q4_1, vec_dot_q4_1_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_Q5_0, block_q5_0, QK5_0, V3_QI5_0, V3_VDR_Q5_0, vec_dot_q5_0_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_Q5_1, block_q5_1, QK5_1, V3_QI5_1, V3_VDR_Q5_1, vec_dot_q5_1_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_Q8_0, block_q8_0, QK8_0, V3_QI8_0, V3_VDR_Q8_0, vec_dot_q8_0_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_Q2_K, block_q2_K, QK_K, V3_QI2_K, V3_VDR_Q2_K, vec_dot_q2_K_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_Q3_K, block_q3_K, QK_K, V3_QI3_K, V3_VDR_Q3_K, vec_dot_q3_K_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_Q4_K, block_q4_K, QK_K, V3_QI4_K, V3_VDR_Q4_K, vec_dot_q4_K_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_Q5_K, block_q5_K, QK_K, V3_QI5_K, V3_VDR_Q5_K, vec_dot_q5_K_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_Q6_K, block_q6_K, QK_K, V3_QI6_K, V3_VDR_Q6_K, vec_dot_q6_K_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_IQ2_XXS, block_iq2_xxs, QK_K, V3_QI2_XXS, V3_VDR_IQ2, vec_dot_iq2_xxs_q8_1);
V3_Q_TYPE(GGML_V3_TYPE_IQ2_XS, block_iq2_xs, QK_K, V3_QI2_XS, V3_VDR_IQ2, vec_dot_iq2_xs_q8_1);
#undef V3_Q_TYPE

// One thread's partial sum of a quantised weight row (ncols values, row `row` of vx) times the
// activations vy: the blocks and units lane `lane` of the row's warp takes (blocks lane / (qi / vdr),
// then every vdr * 32 / qi blocks). The warp's 32 partial sums add up to the row's dot product.
template <int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot>
static __host__ __device__ __forceinline__ float vec_dot_row_lane(const void * vx, const block_q8_1 * vy, int ncols, int row,
                                                                  int lane) {
    const int blocks_per_row = ncols / qk;
    const int blocks_per_warp = vdr * 32 / qi;
    const block_q_t * x = (const block_q_t *) vx + (int64_t) row * blocks_per_row;
    float sum = 0.0f;
    for (int i = lane / (qi / vdr); i < blocks_per_row; i += blocks_per_warp) {
        sum += vec_dot(&x[i], &vy[i * (qk / QK8_1)], vdr * (lane % (qi / vdr)));
    }
    return sum;
}

template <ggml_v3_type type>
static __host__ __device__ __forceinline__ float vec_dot_row_lane_of(const void * vx, const block_q8_1 * vy, int ncols, int row,
                                                                     int lane) {
    typedef q_type<type> T;
    return vec_dot_row_lane<T::qk, T::qi, typename T::block, T::vdr, T::vec_dot>(vx, vy, ncols, row, lane);
}

} // namespace v3_cuda
