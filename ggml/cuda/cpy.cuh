// Copy with type conversion between any two strided tensors of equal element count (CPY, DUP,
// CONT): F32 <-> F16 element by element, F32 into Q8_0, Q4_0, Q4_1, Q5_0, Q5_1 and IQ4_NL one thread
// per destination block. Element i of the source in its row-major order goes to element i of the
// destination in its own order. The converters and the index arithmetic are host-callable.
#pragma once

#include "quant-device.cuh"
#include "quant-tables.cuh"

#include "ggml.h"

#include <float.h>

// Extents and byte strides of both sides; dimension 3 is whatever remains of the element index.
struct cpy_args {
    int ne;
    int ne00, ne01, ne02;
    int nb00, nb01, nb02, nb03;
    int ne10, ne11, ne12;
    int nb10, nb11, nb12, nb13;
};

// Byte offsets of element i in the source and in the destination.
static __host__ __device__ __forceinline__ void cpy_offsets(int64_t i, const cpy_args & a, int64_t & src_off, int64_t & dst_off) {
    const int64_t i03 = i / ((int64_t) a.ne00 * a.ne01 * a.ne02);
    const int64_t i02 = (i - i03 * a.ne00 * a.ne01 * a.ne02) / ((int64_t) a.ne00 * a.ne01);
    const int64_t i01 = (i - i03 * a.ne00 * a.ne01 * a.ne02 - i02 * a.ne00 * a.ne01) / a.ne00;
    const int64_t i00 = i - i03 * a.ne00 * a.ne01 * a.ne02 - i02 * a.ne00 * a.ne01 - i01 * a.ne00;
    src_off = i00 * a.nb00 + i01 * a.nb01 + i02 * a.nb02 + i03 * a.nb03;

    const int64_t i13 = i / ((int64_t) a.ne10 * a.ne11 * a.ne12);
    const int64_t i12 = (i - i13 * a.ne10 * a.ne11 * a.ne12) / ((int64_t) a.ne10 * a.ne11);
    const int64_t i11 = (i - i13 * a.ne10 * a.ne11 * a.ne12 - i12 * a.ne10 * a.ne11) / a.ne10;
    const int64_t i10 = i - i13 * a.ne10 * a.ne11 * a.ne12 - i12 * a.ne10 * a.ne11 - i11 * a.ne10;
    dst_off = i10 * a.nb10 + i11 * a.nb11 + i12 * a.nb12 + i13 * a.nb13;
}

// The block of 32 elements starting at element i (a multiple of 32): source offset of its first
// value, destination offset of its block (nb10 is the size of one block). 32-bit arithmetic.
static __host__ __device__ __forceinline__ void cpy_block_offsets(int i, const cpy_args & a, int & src_off, int & dst_off) {
    const int i03 = i / (a.ne00 * a.ne01 * a.ne02);
    const int i02 = (i - i03 * a.ne00 * a.ne01 * a.ne02) / (a.ne00 * a.ne01);
    const int i01 = (i - i03 * a.ne00 * a.ne01 * a.ne02 - i02 * a.ne01 * a.ne00) / a.ne00;
    const int i00 = i - i03 * a.ne00 * a.ne01 * a.ne02 - i02 * a.ne01 * a.ne00 - i01 * a.ne00;
    src_off = i00 * a.nb00 + i01 * a.nb01 + i02 * a.nb02 + i03 * a.nb03;

    const int i13 = i / (a.ne10 * a.ne11 * a.ne12);
    const int i12 = (i - i13 * a.ne10 * a.ne11 * a.ne12) / (a.ne10 * a.ne11);
    const int i11 = (i - i13 * a.ne10 * a.ne11 * a.ne12 - i12 * a.ne10 * a.ne11) / a.ne10;
    const int i10 = i - i13 * a.ne10 * a.ne11 * a.ne12 - i12 * a.ne10 * a.ne11 - i11 * a.ne10;
    dst_off = (i10 / 32) * a.nb10 + i11 * a.nb11 + i12 * a.nb12 + i13 * a.nb13;
}

// ---- element converters ----

static __host__ __device__ __forceinline__ void cpy_1_f32_f32(const char * src, char * dst) {
    *(float *) dst = *(const float *) src;
}
static __host__ __device__ __forceinline__ void cpy_1_f32_f16(const char * src, char * dst) {
    *(ggml_fp16_t *) dst = ggml_cuda_fp32_to_fp16(*(const float *) src);
}
static __host__ __device__ __forceinline__ void cpy_1_f16_f16(const char * src, char * dst) {
    *(ggml_fp16_t *) dst = *(const ggml_fp16_t *) src;
}
static __host__ __device__ __forceinline__ void cpy_1_f16_f32(const char * src, char * dst) {
    *(float *) dst = ggml_cuda_fp16_to_fp32(*(const ggml_fp16_t *) src);
}

// ---- block quantisers of 32 consecutive floats ----

static __host__ __device__ __forceinline__ int cpy_min(int a, int b) {
    return a < b ? a : b;
}

// 1 / d, or 0 for a zero scale.
static __host__ __device__ __forceinline__ float cpy_inverse(float d) {
#if defined(__CUDA_ARCH__)
    return d ? __frcp_rn(d) : 0.0f;
#else
    return d ? 1.0f / d : 0.0f;
#endif
}

// The value of largest magnitude, the first of equal magnitudes winning (0 for a block of zeros).
static __host__ __device__ __forceinline__ float cpy_first_max_magnitude(const float * x) {
    float amax = 0.0f, vmax = 0.0f;
    for (int j = 0; j < 32; ++j) {
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            vmax = x[j];
        }
    }
    return vmax;
}

static __host__ __device__ __forceinline__ void cpy_min_max(const float * x, float & vmin, float & vmax) {
    vmin = FLT_MAX;
    vmax = -FLT_MAX;
    for (int j = 0; j < 32; ++j) {
        vmin = fminf(vmin, x[j]);
        vmax = fmaxf(vmax, x[j]);
    }
}

static __host__ __device__ __forceinline__ void cpy_blck_f32_q8_0(const char * cxi, char * cdsti) {
    const float * x = (const float *) cxi;
    block_q8_0 & y = *(block_q8_0 *) cdsti;
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    const float d = amax / 127.0f;
    const float id = cpy_inverse(d);
    y.d = ggml_cuda_fp32_to_fp16(d);
    for (int j = 0; j < 32; ++j) {
        y.qs[j] = (int8_t) roundf(x[j] * id);
    }
}

static __host__ __device__ __forceinline__ void cpy_blck_f32_q4_0(const char * cxi, char * cdsti) {
    const float * x = (const float *) cxi;
    block_q4_0 & y = *(block_q4_0 *) cdsti;
    const float d = cpy_first_max_magnitude(x) / -8.0f;
    const float id = cpy_inverse(d);
    y.d = ggml_cuda_fp32_to_fp16(d);
    for (int j = 0; j < 16; ++j) {
        const int q0 = cpy_min(15, (int) (int8_t) (int) fmaf(x[j], id, 8.5f));
        const int q1 = cpy_min(15, (int) (int8_t) (int) fmaf(x[16 + j], id, 8.5f));
        y.qs[j] = (uint8_t) (q0 | (q1 << 4));
    }
}

static __host__ __device__ __forceinline__ void cpy_blck_f32_q4_1(const char * cxi, char * cdsti) {
    const float * x = (const float *) cxi;
    block_q4_1 & y = *(block_q4_1 *) cdsti;
    float vmin, vmax;
    cpy_min_max(x, vmin, vmax);
    const float d = (vmax - vmin) / 15.0f;
    const float id = cpy_inverse(d);
    y.d = ggml_cuda_fp32_to_fp16(d);
    y.m = ggml_cuda_fp32_to_fp16(vmin);
    for (int j = 0; j < 16; ++j) {
        const int q0 = cpy_min(15, (int) (int8_t) (int) fmaf(x[j] - vmin, id, 0.5f));
        const int q1 = cpy_min(15, (int) (int8_t) (int) fmaf(x[16 + j] - vmin, id, 0.5f));
        y.qs[j] = (uint8_t) (q0 | (q1 << 4));
    }
}

// The 5-bit codes of a block: low nibbles into qs, fifth bits into qh (bit j and bit j + 16).
static __host__ __device__ __forceinline__ void cpy_store_q5(const int (&q)[32], uint8_t * qs, uint8_t * qh_bytes) {
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
        qs[j] = (uint8_t) ((q[j] & 0x0F) | ((q[16 + j] & 0x0F) << 4));
        qh |= (uint32_t) ((q[j] & 0x10) >> 4) << j;
        qh |= (uint32_t) ((q[16 + j] & 0x10) >> 4) << (j + 16);
    }
    for (int k = 0; k < 4; ++k) {
        qh_bytes[k] = (uint8_t) (qh >> (8 * k));
    }
}

static __host__ __device__ __forceinline__ void cpy_blck_f32_q5_0(const char * cxi, char * cdsti) {
    const float * x = (const float *) cxi;
    block_q5_0 & y = *(block_q5_0 *) cdsti;
    const float d = cpy_first_max_magnitude(x) / -16.0f;
    const float id = cpy_inverse(d);
    y.d = ggml_cuda_fp32_to_fp16(d);
    int q[32];
    for (int j = 0; j < 32; ++j) {
        q[j] = cpy_min(31, (int) (int8_t) (int) fmaf(x[j], id, 16.5f));
    }
    cpy_store_q5(q, y.qs, y.qh);
}

static __host__ __device__ __forceinline__ void cpy_blck_f32_q5_1(const char * cxi, char * cdsti) {
    const float * x = (const float *) cxi;
    block_q5_1 & y = *(block_q5_1 *) cdsti;
    float vmin, vmax;
    cpy_min_max(x, vmin, vmax);
    const float d = (vmax - vmin) / 31.0f;
    const float id = cpy_inverse(d);
    y.d = ggml_cuda_fp32_to_fp16(d);
    y.m = ggml_cuda_fp32_to_fp16(vmin);
    int q[32];
    for (int j = 0; j < 32; ++j) {
        q[j] = (uint8_t) (int) fmaf(x[j] - vmin, id, 0.5f);
    }
    cpy_store_q5(q, y.qs, y.qh);
}

// Index of the IQ4 level nearest to x by bisection over the ascending levels; a tie takes the upper.
static __host__ __device__ __forceinline__ int cpy_best_index_iq4nl(float x) {
    if (x <= QD_TAB(kvalues_iq4nl, 0)) {
        return 0;
    }
    if (x >= QD_TAB(kvalues_iq4nl, 15)) {
        return 15;
    }
    int lo = 0, hi = 15;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x < QD_TAB(kvalues_iq4nl, mid)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return x - QD_TAB(kvalues_iq4nl, hi - 1) < QD_TAB(kvalues_iq4nl, hi) - x ? hi - 1 : hi;
}

// Indices from the first scale, then the scale refitted by least squares weighted by x^2.
static __host__ __device__ __forceinline__ void cpy_blck_f32_iq4_nl(const char * cxi, char * cdsti) {
    const float * x = (const float *) cxi;
    block_iq4_nl & y = *(block_iq4_nl *) cdsti;
    float d = cpy_first_max_magnitude(x) / -127.0f; // the first level: that value gets index 0
    const float id = cpy_inverse(d);
    float sumqx = 0.0f, sumq2 = 0.0f;
    for (int j = 0; j < 16; ++j) {
        const int i0 = cpy_best_index_iq4nl(x[j] * id);
        const int i1 = cpy_best_index_iq4nl(x[16 + j] * id);
        y.qs[j] = (uint8_t) (i0 | (i1 << 4));
        const float v0 = QD_TAB(kvalues_iq4nl, i0), v1 = QD_TAB(kvalues_iq4nl, i1);
        const float w0 = x[j] * x[j], w1 = x[16 + j] * x[16 + j];
        sumqx += w0 * v0 * x[j] + w1 * v1 * x[16 + j];
        sumq2 += w0 * v0 * v0 + w1 * v1 * v1;
    }
    y.d = ggml_cuda_fp32_to_fp16(sumq2 > 0.0f ? sumqx / sumq2 : d);
}

typedef void (*cpy_kernel_t)(const char * cx, char * cdst);

struct ggml_backend_cuda_context;
// src0 into the storage of src1, converting the type.
void ggml_cuda_cpy(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, ggml_tensor * src1);
// DUP and CONT: the node's source into the node.
void ggml_cuda_dup(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
// CPY: the node's source 0 into its source 1, whose storage the node views.
void ggml_cuda_op_cpy(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
