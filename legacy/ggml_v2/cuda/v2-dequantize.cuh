// The GPU decoders of the v2 block records, as __host__ __device__ functions so that the host tests
// run them against the CPU dequantisers. The newer path decodes two values per call (a nibble pair:
// value j and value j + 16 of a block, or two neighbours for Q8_0 and halves), which its conversion
// and vector-product kernels spread over threads; the legacy path decodes one whole block per thread.
// Compiles under nvcc and under the host compiler with the CUDA headers on the include path.
#pragma once

#include "quants/blocks-layout.h"

#include <cuda_fp16.h>
#include <stdint.h>

#ifdef __CUDACC__
#define GGML_V2_HD __host__ __device__
#else
#define GGML_V2_HD
#endif

GGML_V2_HD inline float ggml_v2_cuda_half(ggml_v2_fp16_t h) {
    __half_raw raw;
    raw.x = h;
    return __half2float(__half(raw));
}

GGML_V2_HD inline uint32_t ggml_v2_cuda_qh(const uint8_t * qh) {
    return uint32_t(qh[0]) | uint32_t(qh[1]) << 8 | uint32_t(qh[2]) << 16 | uint32_t(qh[3]) << 24;
}

// ---- newer layout: (blocks, block index ib, position iqs, two values out) ----
// For the nibble types iqs is the byte (0..15) and the values are iqs and iqs + 16 of the block; for
// Q8_0 and halves iqs is even and the values are iqs and iqs + 1.

GGML_V2_HD inline void ggml_v2_cuda_dequantize_q4_0(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const auto & b = static_cast<const ggml_v2_block_q4_0 *>(vx)[ib];
    v0 = float((b.qs[iqs] & 15) - 8) * b.d;
    v1 = float((b.qs[iqs] >> 4) - 8) * b.d;
}

GGML_V2_HD inline void ggml_v2_cuda_dequantize_q4_1(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const auto & b = static_cast<const ggml_v2_block_q4_1 *>(vx)[ib];
    v0 = fmaf(float(b.qs[iqs] & 15), b.d, b.m);
    v1 = fmaf(float(b.qs[iqs] >> 4), b.d, b.m);
}

GGML_V2_HD inline void ggml_v2_cuda_dequantize_q5_0(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const auto &   b  = static_cast<const ggml_v2_block_q5_0 *>(vx)[ib];
    const uint32_t qh = ggml_v2_cuda_qh(b.qh);
    const float    d  = ggml_v2_cuda_half(b.d);
    v0 = float(int((b.qs[iqs] & 15) | ((qh >> iqs) & 1) << 4) - 16) * d;
    v1 = float(int((b.qs[iqs] >> 4) | ((qh >> (iqs + 16)) & 1) << 4) - 16) * d;
}

GGML_V2_HD inline void ggml_v2_cuda_dequantize_q5_1(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const auto &   b  = static_cast<const ggml_v2_block_q5_1 *>(vx)[ib];
    const uint32_t qh = ggml_v2_cuda_qh(b.qh);
    const float    d  = ggml_v2_cuda_half(b.d);
    const float    m  = ggml_v2_cuda_half(b.m);
    v0 = fmaf(float((b.qs[iqs] & 15) | ((qh >> iqs) & 1) << 4), d, m);
    v1 = fmaf(float((b.qs[iqs] >> 4) | ((qh >> (iqs + 16)) & 1) << 4), d, m);
}

GGML_V2_HD inline void ggml_v2_cuda_dequantize_q8_0(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const auto & b = static_cast<const ggml_v2_block_q8_0 *>(vx)[ib];
    v0 = float(b.qs[iqs]) * b.d;
    v1 = float(b.qs[iqs + 1]) * b.d;
}

GGML_V2_HD inline void ggml_v2_cuda_convert_f16(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const auto * x = static_cast<const ggml_v2_fp16_t *>(vx);
    v0 = ggml_v2_cuda_half(x[ib * 32 + iqs]);
    v1 = ggml_v2_cuda_half(x[ib * 32 + iqs + 1]);
}

typedef void (*ggml_v2_cuda_pair_fn)(const void * vx, int ib, int iqs, float & v0, float & v1);

// Where value pair p (0 .. k/2 - 1) of a row of qk-value blocks lies: its block, the position the
// decoder takes, and the output indices of its two values. qr is 2 for nibble pairs, 1 otherwise.
struct ggml_v2_cuda_pair_place {
    int ib, iqs, y0, y1;
};

GGML_V2_HD inline ggml_v2_cuda_pair_place ggml_v2_cuda_pair_of(int p, int qk, int qr) {
    const int i    = 2 * p;       // first value of the pair in a qr = 1 row
    const int ib   = i / qk;
    const int iqid = i % qk;
    const int iqs  = iqid / qr;   // qr = 2: the byte; qr = 1: the even position
    const int y0   = ib * qk + iqs;
    return {ib, iqs, y0, y0 + (qr == 2 ? qk / 2 : 1)};
}

// Thread tid's share of row `row` in the vector product: value pairs 2 * block_size columns apart,
// each value times its entry of y. The kernel adds the shares of its block_size threads by a butterfly.
template <int qr, ggml_v2_cuda_pair_fn dequantize>
GGML_V2_HD inline float ggml_v2_cuda_dmmv_share(const void * vx, const float * y, int row, int ncols, int tid,
                                                int block_size) {
    float sum = 0.0f;
    for (int c = 2 * tid; c < ncols; c += 2 * block_size) {
        const ggml_v2_cuda_pair_place at = ggml_v2_cuda_pair_of((row * ncols + c) / 2, 32, qr);
        float v0, v1;
        dequantize(vx, at.ib, at.iqs, v0, v1);
        sum += v0 * y[at.y0 - row * ncols] + v1 * y[at.y1 - row * ncols];
    }
    return sum;
}

// ---- legacy layout: one thread decodes block ib of the row into y[ib * QK ...] ----

GGML_V2_HD inline void ggml_v2_cuda_legacy_nibbles(const uint8_t * qs, int n_bytes, int * q) {
    for (int j = 0; j < n_bytes; ++j) {
        q[2 * j]     = qs[j] & 15;
        q[2 * j + 1] = qs[j] >> 4;
    }
}

GGML_V2_HD inline void ggml_v2_cuda_legacy_q4_0(const void * vx, int ib, float * y) {
    const auto & b = static_cast<const ggml_v2_block_q4_0 *>(vx)[ib];
    int q[32];
    ggml_v2_cuda_legacy_nibbles(b.qs, 16, q);
    for (int j = 0; j < 32; ++j) {
        y[ib * 32 + j] = float(q[j] - 8) * b.d;
    }
}

GGML_V2_HD inline void ggml_v2_cuda_legacy_q4_1(const void * vx, int ib, float * y) {
    const auto & b = static_cast<const ggml_v2_block_q4_1 *>(vx)[ib];
    int q[32];
    ggml_v2_cuda_legacy_nibbles(b.qs, 16, q);
    for (int j = 0; j < 32; ++j) {
        y[ib * 32 + j] = fmaf(float(q[j]), b.d, b.m);
    }
}

GGML_V2_HD inline void ggml_v2_cuda_legacy_q4_2(const void * vx, int ib, float * y) {
    const auto & b = static_cast<const ggml_v2_block_q4_2 *>(vx)[ib];
    const float  d = ggml_v2_cuda_half(b.d);
    int q[16];
    ggml_v2_cuda_legacy_nibbles(b.qs, 8, q);
    for (int j = 0; j < 16; ++j) {
        y[ib * 16 + j] = float(q[j] - 8) * d;
    }
}

GGML_V2_HD inline void ggml_v2_cuda_legacy_q4_3(const void * vx, int ib, float * y) {
    const auto & b = static_cast<const ggml_v2_block_q4_3 *>(vx)[ib];
    const float  d = ggml_v2_cuda_half(b.d);
    const float  m = ggml_v2_cuda_half(b.m);
    int q[16];
    ggml_v2_cuda_legacy_nibbles(b.qs, 8, q);
    for (int j = 0; j < 16; ++j) {
        y[ib * 16 + j] = fmaf(float(q[j]), d, m);
    }
}

GGML_V2_HD inline void ggml_v2_cuda_legacy_q5_0(const void * vx, int ib, float * y) {
    const auto &   b  = static_cast<const ggml_v2_block_q5_0 *>(vx)[ib];
    const uint32_t qh = ggml_v2_cuda_qh(b.qh);
    const float    d  = ggml_v2_cuda_half(b.d);
    int q[32];
    ggml_v2_cuda_legacy_nibbles(b.qs, 16, q);
    for (int j = 0; j < 32; ++j) {
        y[ib * 32 + j] = float(int(q[j] | ((qh >> j) & 1) << 4) - 16) * d;
    }
}

GGML_V2_HD inline void ggml_v2_cuda_legacy_q5_1(const void * vx, int ib, float * y) {
    const auto &   b  = static_cast<const ggml_v2_block_q5_1 *>(vx)[ib];
    const uint32_t qh = ggml_v2_cuda_qh(b.qh);
    const float    d  = ggml_v2_cuda_half(b.d);
    const float    m  = ggml_v2_cuda_half(b.m);
    int q[32];
    ggml_v2_cuda_legacy_nibbles(b.qs, 16, q);
    for (int j = 0; j < 32; ++j) {
        y[ib * 32 + j] = fmaf(float(q[j] | ((qh >> j) & 1) << 4), d, m);
    }
}

GGML_V2_HD inline void ggml_v2_cuda_legacy_q8_0(const void * vx, int ib, float * y) {
    const auto & b = static_cast<const ggml_v2_block_q8_0 *>(vx)[ib];
    for (int j = 0; j < 32; ++j) {
        y[ib * 32 + j] = float(b.qs[j]) * b.d;
    }
}
