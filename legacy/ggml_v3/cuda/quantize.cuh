// The activations' quantiser into the device Q8_1 form, one thread per value of the padded rows and
// one warp per block: the same codes and scale as the CPU library's reference Q8_1 quantiser
// (largest magnitude over 127, codes rounded half away from zero), with both scales in half
// precision. The block arithmetic is host-callable; the kernel runs it with a warp's lanes.
#pragma once

#include "v3-cuda-quants.cuh"

#include <math.h>

namespace v3_cuda {

// The scale and the reciprocal the codes are multiplied by, from the block's largest magnitude.
static __host__ __device__ __forceinline__ float q8_1_scale(float amax) { return amax * 0.007874016f; }
// A block of subnormal size has a reciprocal past the float range, and codes formed with an
// infinite factor are undefined: such a block is scaled up by an exact 2^64 first, as on the CPU.
static __host__ __device__ __forceinline__ float q8_1_up(float amax) {
    return q8_1_scale(amax) != 0.0f && isinf(127.0f / amax) ? 18446744073709551616.0f : 1.0f;
}
static __host__ __device__ __forceinline__ float q8_1_inverse(float amax) {
    return q8_1_scale(amax) != 0.0f ? 127.0f / (amax * q8_1_up(amax)) : 0.0f;
}

static __host__ __device__ __forceinline__ int8_t q8_1_code(float x, float up, float inverse) {
    return (int8_t) roundf(x * up * inverse);
}

// The whole block as the warp writes it (a maximum and an integer sum do not depend on the
// order of the butterfly).
static inline void quantize_q8_1_block_host(const float * x, block_q8_1 & y) {
    float amax = 0.0f;
    for (int j = 0; j < QK8_1; ++j) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    const float up = q8_1_up(amax);
    const float inverse = q8_1_inverse(amax);
    int sum = 0;
    for (int j = 0; j < QK8_1; ++j) {
        y.qs[j] = q8_1_code(x[j], up, inverse);
        sum += y.qs[j];
    }
    const float d = q8_1_scale(amax);
    y.d = f2h(d);
    y.s = f2h(d * (float) sum);
}

} // namespace v3_cuda
