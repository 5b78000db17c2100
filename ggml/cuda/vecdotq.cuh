// The quantised dot routines of the matrix-vector and matrix-matrix kernels: one thread's share of
// one weight block times the q8_1 activation blocks it lines up with. A weight block is split into
// qi work items (one 32-bit word of weight data or its equivalent); a call handles vdr of them,
// starting at item iqs, so qi / vdr neighbouring threads together cover a block once. Integer sums
// are exact; the scales are applied in single precision. The q8_1 sum s8 is the activations' own
// sum as the device quantiser writes it, so offset terms come out of it instead of a second dot.
#pragma once

#include "quant-device.cuh"
#include "quant-tables.cuh"

#include "ggml.h"

typedef float (*vec_dot_q_cuda_t)(const void * vbq, const block_q8_1 * bq8_1, int iqs);

// Work items per block (qi) and items per call (vdr) of each format.
#define QI4_0 4
#define QI4_1 4
#define QI5_0 4
#define QI5_1 4
#define QI8_0 8
#define QI2_K 16
#define QI3_K 16
#define QI4_K 32
#define QI5_K 32
#define QI6_K 32
#define QI_IQ 8 // the lattice formats and IQ4_XS: one 32-value sub-block per item
#define QI4_NL 4

#define VDR_Q4_0_Q8_1 2
#define VDR_Q4_1_Q8_1 2
#define VDR_Q5_0_Q8_1 2
#define VDR_Q5_1_Q8_1 2
#define VDR_Q8_0_Q8_1 2
#define VDR_Q2_K_Q8_1 1
#define VDR_Q3_K_Q8_1 1
#define VDR_Q4_K_Q8_1 2
#define VDR_Q5_K_Q8_1 2
#define VDR_Q6_K_Q8_1 1
#define VDR_IQ_Q8_1 1
#define VDR_IQ4_NL_Q8_1 2

// Per-byte a - b without borrows between bytes.
static __host__ __device__ __forceinline__ int qd_vsub4(int a, int b) {
#if defined(__CUDA_ARCH__)
    return __vsub4(a, b);
#else
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k) {
        r |= (uint32_t) (uint8_t) ((uint8_t) (a >> (8 * k)) - (uint8_t) (b >> (8 * k))) << (8 * k);
    }
    return (int) r;
#endif
}

// The four bytes of g negated where the matching byte of s is -1 (s holds +1 / -1 bytes).
static __host__ __device__ __forceinline__ int qd_signed_bytes(int g, int s) {
    const int m = (int) ((((uint32_t) s >> 7) & 0x01010101u) * 0xFFu);
    return qd_vsub4(g ^ m, m);
}

// The same with the signs as bits 0..3 of a sign byte.
static __host__ __device__ __forceinline__ int qd_signed_bytes_bits(int g, int bits) {
    const int m = (int) (((uint32_t) (bits & 1) * 0xFFu) | ((uint32_t) ((bits >> 1) & 1) * 0xFF00u) |
                         ((uint32_t) ((bits >> 2) & 1) * 0xFF0000u) | ((uint32_t) ((bits >> 3) & 1) * 0xFF000000u));
    return qd_vsub4(g ^ m, m);
}

// The 5th bits of four values: bits 0..3 of qh moved to bit 4 of bytes 0..3.
static __host__ __device__ __forceinline__ int qd_fifth_bits(uint32_t qh) {
    return (int) (((qh << 4) & 0x00000010u) | ((qh << 11) & 0x00001000u) | ((qh << 18) & 0x00100000u) |
                  ((qh << 25) & 0x10000000u));
}

// Four 4-bit codes of a word (low or high nibbles) replaced by their IQ4 levels.
static __host__ __device__ __forceinline__ void qd_iq4_levels(int q, int & lo, int & hi) {
    uint32_t l = 0, h = 0;
    for (int k = 0; k < 4; ++k) {
        l |= (uint32_t) (uint8_t) QD_TAB(kvalues_iq4nl, (q >> (8 * k)) & 0xF) << (8 * k);
        h |= (uint32_t) (uint8_t) QD_TAB(kvalues_iq4nl, (q >> (8 * k + 4)) & 0xF) << (8 * k);
    }
    lo = (int) l;
    hi = (int) h;
}

// ---- the 32-value formats ----

// Bytes 4(iqs + k) of the quants hold values 4(iqs + k).. in their low nibbles and the values 16
// further in their high nibbles: activation words iqs + k and iqs + k + 4.
static __host__ __device__ __forceinline__ float vec_dot_q4_0_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q4_0 & b = *(const block_q4_0 *) vbq;
    int sumi = 0;
    for (int k = 0; k < VDR_Q4_0_Q8_1; ++k) {
        const int v = qd_word_u16(b.qs, iqs + k);
        sumi = ggml_cuda_dp4a(v & 0x0F0F0F0F, qd_word(bq8_1->qs, iqs + k), sumi);
        sumi = ggml_cuda_dp4a((v >> 4) & 0x0F0F0F0F, qd_word(bq8_1->qs, iqs + k + 4), sumi);
    }
    const qd_ds ds8 = qd_q8_1_ds(*bq8_1);
    // The codes are the values plus 8: each of the qi / vdr shares subtracts its part of 8 s8.
    return ggml_cuda_fp16_to_fp32(b.d) * (sumi * ds8.d - (8 * VDR_Q4_0_Q8_1 / QI4_0) * ds8.s);
}

static __host__ __device__ __forceinline__ float vec_dot_q4_1_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q4_1 & b = *(const block_q4_1 *) vbq;
    int sumi = 0;
    for (int k = 0; k < VDR_Q4_1_Q8_1; ++k) {
        const int v = qd_word(b.qs, iqs + k);
        sumi = ggml_cuda_dp4a(v & 0x0F0F0F0F, qd_word(bq8_1->qs, iqs + k), sumi);
        sumi = ggml_cuda_dp4a((v >> 4) & 0x0F0F0F0F, qd_word(bq8_1->qs, iqs + k + 4), sumi);
    }
    const qd_ds ds8 = qd_q8_1_ds(*bq8_1);
    return ggml_cuda_fp16_to_fp32(b.d) * ds8.d * sumi + ggml_cuda_fp16_to_fp32(b.m) * ds8.s / (QI4_1 / VDR_Q4_1_Q8_1);
}

static __host__ __device__ __forceinline__ int qd_q5_dot(int v, uint32_t qh, int iqs_k, const block_q8_1 * bq8_1, int sumi) {
    const int lo = (v & 0x0F0F0F0F) | qd_fifth_bits(qh >> (4 * iqs_k));
    const int hi = ((v >> 4) & 0x0F0F0F0F) | qd_fifth_bits(qh >> (4 * iqs_k + 16));
    sumi = ggml_cuda_dp4a(lo, qd_word(bq8_1->qs, iqs_k), sumi);
    return ggml_cuda_dp4a(hi, qd_word(bq8_1->qs, iqs_k + 4), sumi);
}

static __host__ __device__ __forceinline__ float vec_dot_q5_0_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q5_0 & b = *(const block_q5_0 *) vbq;
    const uint32_t qh = (uint32_t) qd_word_u16(b.qh, 0);
    int sumi = 0;
    for (int k = 0; k < VDR_Q5_0_Q8_1; ++k) {
        sumi = qd_q5_dot(qd_word_u16(b.qs, iqs + k), qh, iqs + k, bq8_1, sumi);
    }
    const qd_ds ds8 = qd_q8_1_ds(*bq8_1);
    return ggml_cuda_fp16_to_fp32(b.d) * (sumi * ds8.d - (16 * VDR_Q5_0_Q8_1 / QI5_0) * ds8.s);
}

static __host__ __device__ __forceinline__ float vec_dot_q5_1_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q5_1 & b = *(const block_q5_1 *) vbq;
    const uint32_t qh = (uint32_t) qd_word(b.qh, 0);
    int sumi = 0;
    for (int k = 0; k < VDR_Q5_1_Q8_1; ++k) {
        sumi = qd_q5_dot(qd_word(b.qs, iqs + k), qh, iqs + k, bq8_1, sumi);
    }
    const qd_ds ds8 = qd_q8_1_ds(*bq8_1);
    return ggml_cuda_fp16_to_fp32(b.d) * ds8.d * sumi + ggml_cuda_fp16_to_fp32(b.m) * ds8.s / (QI5_1 / VDR_Q5_1_Q8_1);
}

static __host__ __device__ __forceinline__ float vec_dot_q8_0_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q8_0 & b = *(const block_q8_0 *) vbq;
    int sumi = 0;
    for (int k = 0; k < VDR_Q8_0_Q8_1; ++k) {
        sumi = ggml_cuda_dp4a(qd_word_u16(b.qs, iqs + k), qd_word(bq8_1->qs, iqs + k), sumi);
    }
    return ggml_cuda_fp16_to_fp32(b.d) * ggml_cuda_fp16_to_fp32(bq8_1->d) * sumi;
}

static __host__ __device__ __forceinline__ float vec_dot_iq4_nl_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq4_nl & b = *(const block_iq4_nl *) vbq;
    int sumi = 0;
    for (int k = 0; k < VDR_IQ4_NL_Q8_1; ++k) {
        int lo, hi;
        qd_iq4_levels(qd_word_u16(b.qs, iqs + k), lo, hi);
        sumi = ggml_cuda_dp4a(lo, qd_word(bq8_1->qs, iqs + k), sumi);
        sumi = ggml_cuda_dp4a(hi, qd_word(bq8_1->qs, iqs + k + 4), sumi);
    }
    return ggml_cuda_fp16_to_fp32(b.d) * ggml_cuda_fp16_to_fp32(bq8_1->d) * sumi;
}

// ---- the K formats; bq8_1 points at the 8 activation blocks of the super-block ----

// Word iqs of qs holds bytes 32 h + c (h = iqs / 8, c = 4 (iqs % 8)..): plane p is values
// 128 h + 32 p + c.., word iqs % 8 of activation block 4 h + p, scale group 8 h + 2 p + (iqs % 8) / 4.
static __host__ __device__ __forceinline__ float vec_dot_q2_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q2_K & b = *(const block_q2_K *) vbq;
    const int v = qd_word(b.qs, iqs);
    const int h = iqs / 8, w = iqs % 8;
    float sumf_d = 0.0f, sumf_m = 0.0f;
    for (int p = 0; p < 4; ++p) {
        const block_q8_1 & a = bq8_1[4 * h + p];
        const int u = qd_word(a.qs, w);
        const int sc = b.scales[8 * h + 2 * p + w / 4];
        const float d8 = ggml_cuda_fp16_to_fp32(a.d);
        sumf_d += d8 * (float) (ggml_cuda_dp4a((v >> (2 * p)) & 0x03030303, u, 0) * (sc & 0xF));
        const int m = (sc >> 4) * 0x01010101;
        sumf_m += d8 * (float) ggml_cuda_dp4a(m, u, 0);
    }
    return ggml_cuda_fp16_to_fp32(b.d) * sumf_d - ggml_cuda_fp16_to_fp32(b.dmin) * sumf_m;
}

static __host__ __device__ __forceinline__ float vec_dot_q3_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q3_K & b = *(const block_q3_K *) vbq;
    const int v = qd_word_u16(b.qs, iqs);
    const int h = iqs / 8, w = iqs % 8;
    // A clear high-mask bit means the stored 2-bit code is 4 above the value.
    const uint32_t vh = ~(uint32_t) qd_word_u16(b.hmask, w) >> (4 * h);
    float sumf = 0.0f;
    for (int p = 0; p < 4; ++p) {
        const block_q8_1 & a = bq8_1[4 * h + p];
        const int q = qd_vsubss4((v >> (2 * p)) & 0x03030303, (int) (((vh >> p) << 2) & 0x04040404u));
        const int sc = qd_q3_K_scale(b.scales, 8 * h + 2 * p + w / 4);
        sumf += ggml_cuda_fp16_to_fp32(a.d) * (float) (ggml_cuda_dp4a(q, qd_word(a.qs, w), 0) * sc);
    }
    return ggml_cuda_fp16_to_fp32(b.d) * sumf;
}

// Scales and minimums of sub-blocks 2c and 2c + 1 (low and high byte) from the 12 scale bytes.
static __host__ __device__ __forceinline__ void qd_scales_K_pair(const uint8_t * scales, int c, int & sc, int & m) {
    const uint16_t * s = (const uint16_t *) scales;
    if (c < 2) {
        sc = s[c] & 0x3F3F;
        m = s[c + 2] & 0x3F3F;
    } else {
        sc = (s[c + 2] & 0x0F0F) | ((s[c - 2] & 0xC0C0) >> 2);
        m = ((s[c + 2] >> 4) & 0x0F0F) | ((s[c] & 0xC0C0) >> 2);
    }
}

// Q4_K and Q5_K: iqs = 2 s; chunk c = s / 4 of 64 values, words a (byte 32 c + 4 (s % 4)) and b
// (16 bytes further); low nibbles are sub-block 2c, high nibbles 2c + 1.
template <bool has_fifth_bit>
static __host__ __device__ __forceinline__ float qd_vec_dot_q45_K(const ggml_fp16_t * dm, const uint8_t * scales, const uint8_t * qs,
                                                             const uint8_t * qh, const block_q8_1 * bq8_1, int iqs) {
    const int s = iqs / 2, c = s / 4, w = s % 4;
    const int wa = qd_word(qs, 8 * c + w);
    const int wb = qd_word(qs, 8 * c + w + 4);
    int sc, m;
    qd_scales_K_pair(scales, c, sc, m);
    float sum_d = 0.0f, sum_m = 0.0f;
    for (int i = 0; i < 2; ++i) {
        const block_q8_1 & a = bq8_1[2 * c + i];
        const int ua = qd_word(a.qs, w);
        const int ub = qd_word(a.qs, w + 4);
        int na = (wa >> (4 * i)) & 0x0F0F0F0F;
        int nb = (wb >> (4 * i)) & 0x0F0F0F0F;
        if (has_fifth_bit) {
            na |= (int) ((((uint32_t) qd_word(qh, w) >> (2 * c + i)) << 4) & 0x10101010u);
            nb |= (int) ((((uint32_t) qd_word(qh, w + 4) >> (2 * c + i)) << 4) & 0x10101010u);
        }
        const int dot1 = ggml_cuda_dp4a(nb, ub, ggml_cuda_dp4a(na, ua, 0));
        const int dot2 = ggml_cuda_dp4a(0x01010101, ub, ggml_cuda_dp4a(0x01010101, ua, 0));
        const float d8 = ggml_cuda_fp16_to_fp32(a.d);
        sum_d += d8 * (float) (dot1 * ((sc >> (8 * i)) & 0xFF));
        sum_m += d8 * (float) (dot2 * ((m >> (8 * i)) & 0xFF));
    }
    return ggml_cuda_fp16_to_fp32(dm[0]) * sum_d - ggml_cuda_fp16_to_fp32(dm[1]) * sum_m;
}

static __host__ __device__ __forceinline__ float vec_dot_q4_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q4_K & b = *(const block_q4_K *) vbq;
    return qd_vec_dot_q45_K<false>(&b.d, b.scales, b.qs, nullptr, bq8_1, iqs);
}

static __host__ __device__ __forceinline__ float vec_dot_q5_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q5_K & b = *(const block_q5_K *) vbq;
    return qd_vec_dot_q45_K<true>(&b.d, b.scales, b.qs, b.qh, bq8_1, iqs);
}

// Q6_K: iqs = 16 h + w'; ql word w' of half h holds planes p0 = w' / 8 (low nibbles) and p0 + 2
// (high nibbles) of values 128 h + 32 p + 4 (w' % 8)..; the top bits are bits 2p of qh word 8h + w' % 8.
static __host__ __device__ __forceinline__ float vec_dot_q6_K_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_q6_K & b = *(const block_q6_K *) vbq;
    const int h = iqs / 16, wq = iqs % 16, w = wq % 8, p0 = wq / 8;
    const int vl = qd_word_u16(b.ql, iqs);
    const int vh = qd_word_u16(b.qh, 8 * h + w);
    float sumf = 0.0f;
    for (int k = 0; k < 2; ++k) {
        const int p = p0 + 2 * k;
        const block_q8_1 & a = bq8_1[4 * h + p];
        const int q = qd_vsubss4(((vl >> (4 * k)) & 0x0F0F0F0F) | (((vh >> (2 * p)) & 0x03030303) << 4), 0x20202020);
        const int sc = b.scales[8 * h + 2 * p + w / 4];
        sumf += ggml_cuda_fp16_to_fp32(a.d) * (float) (ggml_cuda_dp4a(q, qd_word(a.qs, w), 0) * sc);
    }
    return ggml_cuda_fp16_to_fp32(b.d) * sumf;
}

// ---- the lattice formats and IQ4_XS: iqs is the 32-value sub-block, bq8_1 its activation block ----

static __host__ __device__ __forceinline__ float vec_dot_iq2_xxs_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq2_xxs & b = *(const block_iq2_xxs *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    const uint32_t aux0 = (uint32_t) b.qs[4 * iqs] | ((uint32_t) b.qs[4 * iqs + 1] << 16);
    const uint32_t aux1 = (uint32_t) b.qs[4 * iqs + 2] | ((uint32_t) b.qs[4 * iqs + 3] << 16);
    int sumi = 0;
    for (int g = 0; g < 4; ++g) {
        const uint64_t row = QD_TAB(iq2xxs_grid, (aux0 >> (8 * g)) & 0xFF);
        const uint8_t signs = QD_TAB(ksigns_iq2xs, (aux1 >> (7 * g)) & 127);
        for (int j = 0; j < 8; ++j) {
            const int q = (int) (uint8_t) (row >> (8 * j));
            const int s = (signs & QD_TAB(kmask_iq2xs, j)) ? -1 : 1;
            sumi += a.qs[8 * g + j] * q * s;
        }
    }
    const float ls = (float) (aux1 >> 28);
    return ggml_cuda_fp16_to_fp32(b.d) * (0.5f + ls) * ggml_cuda_fp16_to_fp32(a.d) * 0.25f * (float) sumi;
}

// The 8 values of a grid row with a sign word per four, against activation words 2g and 2g + 1.
static __host__ __device__ __forceinline__ int qd_dot8_signed(uint64_t row, uint64_t signs, const block_q8_1 & a, int g, int sumi) {
    sumi = ggml_cuda_dp4a(qd_signed_bytes((int) (uint32_t) row, (int) (uint32_t) signs), qd_word(a.qs, 2 * g), sumi);
    return ggml_cuda_dp4a(qd_signed_bytes((int) (uint32_t) (row >> 32), (int) (uint32_t) (signs >> 32)), qd_word(a.qs, 2 * g + 1), sumi);
}

static __host__ __device__ __forceinline__ float vec_dot_iq2_xs_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq2_xs & b = *(const block_iq2_xs *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    int sum_lo = 0, sum_hi = 0;
    for (int g = 0; g < 4; ++g) {
        const uint16_t q = b.qs[4 * iqs + g];
        int & sum = g < 2 ? sum_lo : sum_hi;
        sum = qd_dot8_signed(QD_TAB(iq2xs_grid, q & 511), QD_TAB(ksigns_iq2xs_u64, q >> 9), a, g, sum);
    }
    const float ls_lo = (float) (b.scales[iqs] & 0xF);
    const float ls_hi = (float) (b.scales[iqs] >> 4);
    return ggml_cuda_fp16_to_fp32(b.d) * ggml_cuda_fp16_to_fp32(a.d) * 0.25f * ((0.5f + ls_lo) * (float) sum_lo + (0.5f + ls_hi) * (float) sum_hi);
}

static __host__ __device__ __forceinline__ float vec_dot_iq2_s_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq2_s & b = *(const block_iq2_s *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    int sum_lo = 0, sum_hi = 0;
    for (int g = 0; g < 4; ++g) {
        const int index = b.qs[4 * iqs + g] | (((b.qh[iqs] >> (2 * g)) & 3) << 8);
        const uint64_t row = QD_TAB(iq2s_grid, index);
        const int signs = b.qs[32 + 4 * iqs + g];
        int & sum = g < 2 ? sum_lo : sum_hi;
        sum = ggml_cuda_dp4a(qd_signed_bytes_bits((int) (uint32_t) row, signs), qd_word(a.qs, 2 * g), sum);
        sum = ggml_cuda_dp4a(qd_signed_bytes_bits((int) (uint32_t) (row >> 32), signs >> 4), qd_word(a.qs, 2 * g + 1), sum);
    }
    const float ls_lo = (float) (b.scales[iqs] & 0xF);
    const float ls_hi = (float) (b.scales[iqs] >> 4);
    return ggml_cuda_fp16_to_fp32(b.d) * ggml_cuda_fp16_to_fp32(a.d) * 0.25f * ((0.5f + ls_lo) * (float) sum_lo + (0.5f + ls_hi) * (float) sum_hi);
}

static __host__ __device__ __forceinline__ float vec_dot_iq3_xxs_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq3_xxs & b = *(const block_iq3_xxs *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    const uint32_t aux = (uint32_t) qd_word_u16(b.qs + 64, iqs);
    int sumi = 0;
    for (int g = 0; g < 4; ++g) {
        const uint64_t row = QD_TAB(iq3xxs_grid, b.qs[8 * iqs + 2 * g]) | ((uint64_t) QD_TAB(iq3xxs_grid, b.qs[8 * iqs + 2 * g + 1]) << 32);
        sumi = qd_dot8_signed(row, QD_TAB(ksigns_iq2xs_u64, (aux >> (7 * g)) & 127), a, g, sumi);
    }
    const float ls = (float) (aux >> 28);
    return ggml_cuda_fp16_to_fp32(b.d) * (0.5f + ls) * ggml_cuda_fp16_to_fp32(a.d) * 0.5f * (float) sumi;
}

static __host__ __device__ __forceinline__ float vec_dot_iq3_s_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq3_s & b = *(const block_iq3_s *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    int sumi = 0;
    for (int g = 0; g < 4; ++g) {
        const int ia = b.qs[8 * iqs + 2 * g] | (((b.qh[iqs] >> (2 * g)) & 1) << 8);
        const int ic = b.qs[8 * iqs + 2 * g + 1] | (((b.qh[iqs] >> (2 * g + 1)) & 1) << 8);
        const int signs = b.signs[4 * iqs + g];
        sumi = ggml_cuda_dp4a(qd_signed_bytes_bits((int) QD_TAB(iq3s_grid, ia), signs), qd_word(a.qs, 2 * g), sumi);
        sumi = ggml_cuda_dp4a(qd_signed_bytes_bits((int) QD_TAB(iq3s_grid, ic), signs >> 4), qd_word(a.qs, 2 * g + 1), sumi);
    }
    const int ls = (b.scales[iqs / 2] >> (4 * (iqs % 2))) & 0xF;
    return ggml_cuda_fp16_to_fp32(b.d) * (float) (1 + 2 * ls) * ggml_cuda_fp16_to_fp32(a.d) * (float) sumi;
}

// A ternary point (levels 0..2 as nibbles) against activation words 2g and 2g + 1.
static __host__ __device__ __forceinline__ int qd_dot8_ternary(uint32_t point, const block_q8_1 & a, int g, int sumi) {
    sumi = ggml_cuda_dp4a((int) (point & 0x0F0F0F0Fu), qd_word(a.qs, 2 * g), sumi);
    return ggml_cuda_dp4a((int) ((point >> 4) & 0x0F0F0F0Fu), qd_word(a.qs, 2 * g + 1), sumi);
}

// The levels are stored shifted by +1: the shift and the point's delta apply to the activation sum.
static __host__ __device__ __forceinline__ float vec_dot_iq1_s_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq1_s & b = *(const block_iq1_s *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    const uint16_t qh = b.qh[iqs];
    int sumi = 0;
    for (int g = 0; g < 4; ++g) {
        sumi = qd_dot8_ternary(QD_TAB(iq1s_grid_gpu, b.qs[4 * iqs + g] | (((qh >> (3 * g)) & 7) << 8)), a, g, sumi);
    }
    const float delta = -1.0f + (qh & 0x8000 ? -QD_IQ1_DELTA : QD_IQ1_DELTA);
    const float d1 = ggml_cuda_fp16_to_fp32(b.d) * (float) (2 * ((qh >> 12) & 7) + 1);
    const qd_ds ds8 = qd_q8_1_ds(a);
    return d1 * (ds8.d * (float) sumi + delta * ds8.s);
}

static __host__ __device__ __forceinline__ float vec_dot_iq1_m_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq1_m & b = *(const block_iq1_m *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    const uint16_t * sc = (const uint16_t *) b.scales;
    float sum[2] = {0.0f, 0.0f};
    for (int g = 0; g < 4; ++g) {
        const int i16 = 2 * iqs + g / 2, half = g % 2;
        const uint8_t qh = b.qh[i16];
        const int sumi = qd_dot8_ternary(QD_TAB(iq1s_grid_gpu, b.qs[4 * iqs + g] | (((qh >> (4 * half)) & 7) << 8)), a, g, 0);
        const int sumy = ggml_cuda_dp4a(0x01010101, qd_word(a.qs, 2 * g + 1), ggml_cuda_dp4a(0x01010101, qd_word(a.qs, 2 * g), 0));
        const float delta = -1.0f + ((qh >> (4 * half + 3)) & 1 ? -QD_IQ1_DELTA : QD_IQ1_DELTA);
        sum[g / 2] += (float) sumi + delta * (float) sumy;
    }
    const int s0 = 2 * ((sc[iqs / 2] >> (3 * ((2 * iqs) % 4))) & 7) + 1;
    const int s1 = 2 * ((sc[iqs / 2] >> (3 * ((2 * iqs + 1) % 4))) & 7) + 1;
    return qd_iq1_m_scale(sc) * ggml_cuda_fp16_to_fp32(a.d) * (sum[0] * (float) s0 + sum[1] * (float) s1);
}

static __host__ __device__ __forceinline__ float vec_dot_iq4_xs_q8_1(const void * vbq, const block_q8_1 * bq8_1, int iqs) {
    const block_iq4_xs & b = *(const block_iq4_xs *) vbq;
    const block_q8_1 & a = bq8_1[iqs];
    int sumi = 0;
    for (int j = 0; j < 4; ++j) {
        int lo, hi;
        qd_iq4_levels(qd_word(b.qs + 16 * iqs, j), lo, hi);
        sumi = ggml_cuda_dp4a(lo, qd_word(a.qs, j), sumi);
        sumi = ggml_cuda_dp4a(hi, qd_word(a.qs, j + 4), sumi);
    }
    const int ls = ((b.scales_l[iqs / 2] >> (4 * (iqs % 2))) & 0xF) | (((b.scales_h >> (2 * iqs)) & 3) << 4);
    return ggml_cuda_fp16_to_fp32(b.d) * (float) (ls - 32) * ggml_cuda_fp16_to_fp32(a.d) * (float) sumi;
}

// ---- per-type constants of the quantised kernels ----
template <ggml_type type> struct qd_type;
#define QD_TYPE(TYPE, block_t, qk_, qi_, vdr_, dot_)                                    \
    template <> struct qd_type<TYPE> {                                                  \
        typedef block_t block;                                                          \
        static constexpr int qk = qk_;                                                  \
        static constexpr int qi = qi_;                                                  \
        static constexpr int vdr = vdr_;                                                \
        static constexpr vec_dot_q_cuda_t vec_dot = dot_;                               \
    }
QD_TYPE(GGML_TYPE_Q4_0, block_q4_0, QK4_0, QI4_0, VDR_Q4_0_Q8_1, vec_dot_q4_0_q8_1);
QD_TYPE(GGML_TYPE_Q4_1, block_q4_1, QK4_1, QI4_1, VDR_Q4_1_Q8_1, vec_dot_q4_1_q8_1);
QD_TYPE(GGML_TYPE_Q5_0, block_q5_0, QK5_0, QI5_0, VDR_Q5_0_Q8_1, vec_dot_q5_0_q8_1);
QD_TYPE(GGML_TYPE_Q5_1, block_q5_1, QK5_1, QI5_1, VDR_Q5_1_Q8_1, vec_dot_q5_1_q8_1);
QD_TYPE(GGML_TYPE_Q8_0, block_q8_0, QK8_0, QI8_0, VDR_Q8_0_Q8_1, vec_dot_q8_0_q8_1);
QD_TYPE(GGML_TYPE_Q2_K, block_q2_K, QK_K, QI2_K, VDR_Q2_K_Q8_1, vec_dot_q2_K_q8_1);
QD_TYPE(GGML_TYPE_Q3_K, block_q3_K, QK_K, QI3_K, VDR_Q3_K_Q8_1, vec_dot_q3_K_q8_1);
QD_TYPE(GGML_TYPE_Q4_K, block_q4_K, QK_K, QI4_K, VDR_Q4_K_Q8_1, vec_dot_q4_K_q8_1);
QD_TYPE(GGML_TYPE_Q5_K, block_q5_K, QK_K, QI5_K, VDR_Q5_K_Q8_1, vec_dot_q5_K_q8_1);
QD_TYPE(GGML_TYPE_Q6_K, block_q6_K, QK_K, QI6_K, VDR_Q6_K_Q8_1, vec_dot_q6_K_q8_1);
QD_TYPE(GGML_TYPE_IQ2_XXS, block_iq2_xxs, QK_K, QI_IQ, VDR_IQ_Q8_1, vec_dot_iq2_xxs_q8_1);
QD_TYPE(GGML_TYPE_IQ2_XS, block_iq2_xs, QK_K, QI_IQ, VDR_IQ_Q8_1, vec_dot_iq2_xs_q8_1);
QD_TYPE(GGML_TYPE_IQ2_S, block_iq2_s, QK_K, QI_IQ, VDR_IQ_Q8_1, vec_dot_iq2_s_q8_1);
QD_TYPE(GGML_TYPE_IQ3_XXS, block_iq3_xxs, QK_K, QI_IQ, VDR_IQ_Q8_1, vec_dot_iq3_xxs_q8_1);
QD_TYPE(GGML_TYPE_IQ3_S, block_iq3_s, QK_K, QI_IQ, VDR_IQ_Q8_1, vec_dot_iq3_s_q8_1);
QD_TYPE(GGML_TYPE_IQ1_S, block_iq1_s, QK_K, QI_IQ, VDR_IQ_Q8_1, vec_dot_iq1_s_q8_1);
QD_TYPE(GGML_TYPE_IQ1_M, block_iq1_m, QK_K, QI_IQ, VDR_IQ_Q8_1, vec_dot_iq1_m_q8_1);
QD_TYPE(GGML_TYPE_IQ4_NL, block_iq4_nl, QK4_NL, QI4_NL, VDR_IQ4_NL_Q8_1, vec_dot_iq4_nl_q8_1);
QD_TYPE(GGML_TYPE_IQ4_XS, block_iq4_xs, QK_K, QI_IQ, VDR_IQ_Q8_1, vec_dot_iq4_xs_q8_1);
#undef QD_TYPE
