// The copy kernels of the v3 GPU path (cpy.cu) as host-checkable pieces: which kernel a type pair
// gets and its launch geometry, where element i lies on each side (dimension 0 fastest, through the
// byte strides), the element converters, and the block quantisers, which round exactly as the CPU
// library's reference quantisers do (the CPU copy's results are the oracle).
#pragma once

#include "v3-cuda-quants.cuh"

#include <math.h>
#include <stdint.h>

namespace v3_cuda {

enum class cpy_kernel { none, f32_f32, f32_f16, f16_f16, f32_q8_0, f32_q4_0, f32_q4_1 };

struct cpy_launch {
    cpy_kernel kernel;
    int        blocks;  // grid x
    int        threads; // per block
};

// Element kernels run one element per thread in blocks of 32; quantising kernels one destination
// block per thread block of one thread.
inline cpy_launch cpy_launch_of(ggml_v3_type src, ggml_v3_type dst, int ne) {
    const int elems = (ne + 31) / 32;
    if (src == GGML_V3_TYPE_F32 && dst == GGML_V3_TYPE_F32) return { cpy_kernel::f32_f32, elems, 32 };
    if (src == GGML_V3_TYPE_F32 && dst == GGML_V3_TYPE_F16) return { cpy_kernel::f32_f16, elems, 32 };
    if (src == GGML_V3_TYPE_F16 && dst == GGML_V3_TYPE_F16) return { cpy_kernel::f16_f16, elems, 32 };
    if (src == GGML_V3_TYPE_F32 && dst == GGML_V3_TYPE_Q8_0) return { cpy_kernel::f32_q8_0, ne / QK8_0, 1 };
    if (src == GGML_V3_TYPE_F32 && dst == GGML_V3_TYPE_Q4_0) return { cpy_kernel::f32_q4_0, ne / QK4_0, 1 };
    if (src == GGML_V3_TYPE_F32 && dst == GGML_V3_TYPE_Q4_1) return { cpy_kernel::f32_q4_1, ne / QK4_1, 1 };
    return { cpy_kernel::none, 0, 0 };
}

// The shapes and byte strides of both sides, as the kernels take them.
struct cpy_geometry {
    int ne00, ne01, nb00, nb01, nb02; // source
    int ne10, ne11, nb10, nb11, nb12; // destination
};

// Byte offset of element i of a three-dimensional side.
__host__ __device__ inline int cpy_offset(int i, int ne0, int ne1, int nb0, int nb1, int nb2) {
    const int i2 = i / (ne0 * ne1);
    const int i1 = (i - i2 * ne0 * ne1) / ne0;
    const int i0 = i - i2 * ne0 * ne1 - i1 * ne0;
    return i0 * nb0 + i1 * nb1 + i2 * nb2;
}
__host__ __device__ inline int cpy_src_offset(const cpy_geometry & g, int i) {
    return cpy_offset(i, g.ne00, g.ne01, g.nb00, g.nb01, g.nb02);
}
// A quantised destination counts its row in blocks: nb10 is the block's size.
__host__ __device__ inline int cpy_dst_block_offset(const cpy_geometry & g, int i, int qk) {
    const int i2 = i / (g.ne10 * g.ne11);
    const int i1 = (i - i2 * g.ne10 * g.ne11) / g.ne10;
    const int i0 = i - i2 * g.ne10 * g.ne11 - i1 * g.ne10;
    return (i0 / qk) * g.nb10 + i1 * g.nb11 + i2 * g.nb12;
}

__host__ __device__ inline void cpy_1_f32_f32(const char * src, char * dst) { *(float *) dst = *(const float *) src; }
__host__ __device__ inline void cpy_1_f32_f16(const char * src, char * dst) { *(uint16_t *) dst = f2h(*(const float *) src); }
__host__ __device__ inline void cpy_1_f16_f16(const char * src, char * dst) { *(uint16_t *) dst = *(const uint16_t *) src; }

// A block of subnormal size has a reciprocal scale past the float range, and codes formed with an
// infinite factor are undefined: such a block is scaled up by an exact 2^64 first, as on the CPU.
__host__ __device__ inline float cpy_scale_up(float id) { return isinf(id) ? 18446744073709551616.0f : 1.0f; }

// Nearest-away rounding of the scaled values, as the reference quantiser.
__host__ __device__ inline void cpy_blck_f32_q8_0(const float * x /* [32] */, char * dst) {
    block_q8_0 * y    = (block_q8_0 *) dst;
    float        amax = 0.0f;
    for (int j = 0; j < QK8_0; ++j) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    const float d  = amax * 0.007874016f;
    const float up = cpy_scale_up(d != 0.0f ? 127.0f / amax : 0.0f);
    const float id = d != 0.0f ? 127.0f / (amax * up) : 0.0f;
    y->scale       = f2h(d);
    for (int j = 0; j < QK8_0; ++j) {
        y->quants[j] = (int8_t) roundf(x[j] * up * id);
    }
}

// The scale from the signed value of largest magnitude (first of equals); codes offset by 8.
__host__ __device__ inline void cpy_blck_f32_q4_0(const float * x /* [32] */, char * dst) {
    block_q4_0 * y    = (block_q4_0 *) dst;
    float        amax = 0.0f;
    float        max  = 0.0f;
    for (int j = 0; j < QK4_0; ++j) {
        const float a = x[j] < 0 ? -x[j] : x[j];
        if (a > amax) {
            amax = a;
            max  = x[j];
        }
    }
    const float d  = max * (-1.0f / 8);
    const float up = cpy_scale_up(d != 0.0f ? -8.0f / max : 0.0f);
    const float id = d != 0.0f ? -8.0f / (max * up) : 0.0f;
    y->scale       = f2h(d);
    int q[QK4_0];
    for (int j = 0; j < QK4_0; ++j) {
        const int v = (int) fmaf(x[j] * up, id, 8.5f);
        q[j]        = v < 15 ? v : 15;
    }
    for (int j = 0; j < QK4_0 / 2; ++j) {
        y->quants[j] = (uint8_t) ((q[j] & 15) | (q[j + QK4_0 / 2] & 15) << 4);
    }
}

// Scale and minimum from the range; codes 0..15 above the minimum.
__host__ __device__ inline void cpy_blck_f32_q4_1(const float * x /* [32] */, char * dst) {
    block_q4_1 * y   = (block_q4_1 *) dst;
    float        min = 3.4028235e38f;
    float        max = -3.4028235e38f;
    for (int j = 0; j < QK4_1; ++j) {
        min = x[j] < min ? x[j] : min;
        max = x[j] > max ? x[j] : max;
    }
    const float d  = v3_sub(max, min) * 0.06666667f;
    const float up = cpy_scale_up(d != 0.0f ? 14.999999f / v3_sub(max, min) : 0.0f);
    const float id = d != 0.0f ? 14.999999f / (v3_sub(max, min) * up) : 0.0f;
    y->scale       = f2h(d);
    y->min         = f2h(min);
    int q[QK4_1];
    for (int j = 0; j < QK4_1; ++j) {
        const int v = (int) fmaf(v3_sub(x[j], min) * up, id, 0.5f);
        q[j]        = v < 15 ? v : 15;
    }
    for (int j = 0; j < QK4_1 / 2; ++j) {
        y->quants[j] = (uint8_t) ((q[j] & 15) | (q[j + QK4_1 / 2] & 15) << 4);
    }
}

// What one thread of an element kernel does: element i, if it is one.
template <void (*cpy_1)(const char *, char *)>
__host__ __device__ inline void cpy_element(const char * cx, char * cdst, int ne, const cpy_geometry & g, int i) {
    if (i >= ne) {
        return;
    }
    cpy_1(cx + cpy_src_offset(g, i), cdst + cpy_offset(i, g.ne10, g.ne11, g.nb10, g.nb11, g.nb12));
}

// What one thread block of a quantising kernel does: the qk source elements from element i on,
// gathered through the source strides, into one destination block.
template <void (*cpy_blck)(const float *, char *), int qk>
__host__ __device__ inline void cpy_block(const char * cx, char * cdst, const cpy_geometry & g, int block) {
    const int i = block * qk;
    float     x[qk];
    for (int j = 0; j < qk; ++j) {
        x[j] = *(const float *) (cx + cpy_src_offset(g, i + j));
    }
    cpy_blck(x, cdst + cpy_dst_block_offset(g, i, qk));
}

} // namespace v3_cuda

// CPY: src0 into src1, both on the main device (the third tensor is not used). Enqueued, not waited for.
void ggml_v3_cuda_cpy(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);
// DUP and CONT: the node's first source into the node.
void ggml_v3_cuda_dup(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);
