// The v3 block formats as the GPU kernels read them, and their decoders: the two-value decoders of
// the 32-value formats (conversion and the dequantising mat-vec) and each thread's share of a
// 256-value super-block. The weights are uploaded as the files hold them, so the kernels read the
// CPU library's records; the device form of Q8_1 is the exception: two half-precision scales, 36
// bytes, not the 40-byte host block.
// Everything is __host__ __device__ and rounds as written (sums through v3_add / v3_sub, which the
// device compiler never fuses with a product), so the host tests hold the decoders to the CPU
// dequantisers bit for bit.
#pragma once

#include "quants/block-layouts.h"
#include "quants/iq2-tables.h"
#include "v3-cuda-common.cuh"
#include "v3-cuda-warp.cuh"

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <stdint.h>

// The shapes of the kernels' launches, as the launchers compute them and the host tests read them.
struct ggml_v3_cuda_launch_1d {
    int grid_x;
    int block_x;
};

struct ggml_v3_cuda_launch {
    dim3 grid;
    dim3 block;
};

namespace v3_cuda {

// The weights' records are the CPU library's; the activations have a device form of their own.
using ggml_v3::block_q4_0;
using ggml_v3::block_q4_1;
using ggml_v3::block_q5_0;
using ggml_v3::block_q5_1;
using ggml_v3::block_q8_0;
using ggml_v3::block_q2_K;
using ggml_v3::block_q3_K;
using ggml_v3::block_q4_K;
using ggml_v3::block_q5_K;
using ggml_v3::block_q6_K;
using ggml_v3::block_iq2_xxs;
using ggml_v3::block_iq2_xs;

// The activations' device form: scale d and d times the sum of the 32 codes, both in half precision.
struct block_q8_1 {
    uint16_t d;
    uint16_t s;
    int8_t   qs[QK8_1];
};
static_assert(sizeof(block_q8_1) == 36, "the device Q8_1 block");

// ---- arithmetic that rounds as written ----

static __host__ __device__ __forceinline__ float h2f(uint16_t h) {
    __half_raw raw;
    raw.x = h;
    return __half2float(__half(raw));
}

static __host__ __device__ __forceinline__ uint16_t f2h(float f) {
    return __half_raw(__float2half_rn(f)).x;
}

static __host__ __device__ __forceinline__ float v3_add(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fadd_rn(a, b);
#else
    return a + b;
#endif
}

static __host__ __device__ __forceinline__ float v3_sub(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fsub_rn(a, b);
#else
    return a - b;
#endif
}

// The output element of the conversion kernels.
template <typename T> static __host__ __device__ __forceinline__ T v3_store(float v);
template <> __host__ __device__ __forceinline__ float v3_store<float>(float v) { return v; }
template <> __host__ __device__ __forceinline__ __half v3_store<__half>(float v) { return __float2half_rn(v); }

// ---- the IQ2 tables: the CPU library's arrays on the host, a per-file device copy on the GPU ----
// Device code reads the copy that upload_iq2_tables filled on the current device.
#if defined(__CUDACC__)
static __device__ uint64_t iq2xxs_grid_dev[256];
static __device__ uint64_t iq2xs_grid_dev[512];
static __device__ uint8_t  ksigns_iq2xs_dev[128];
static __device__ uint64_t iq2_sign_vectors_dev[128];
#endif

#if defined(__CUDA_ARCH__)
#define V3_IQ2_TAB(name, i) (v3_cuda::name##_dev[i])
#else
#define V3_IQ2_TAB(name, i) (ggml_v3::name[i])
#endif

// ---- two values of a 32-value block: block ib, position iqs ----
// Four- and five-bit codes (qr 2) give positions iqs and iqs + 16; Q8_0 and F16 (qr 1) positions
// iqs and iqs + 1. F16 has no blocks: ib counts values.

typedef void (*dequantize_kernel_t)(const void * vx, int ib, int iqs, float2 & v);

static __host__ __device__ __forceinline__ void dequantize_q4_0(const void * vx, int ib, int iqs, float2 & v) {
    const block_q4_0 & b = ((const block_q4_0 *) vx)[ib];
    const float d = h2f(b.scale);
    const int q = b.quants[iqs];
    v.x = (float) ((q & 0xF) - 8) * d;
    v.y = (float) ((q >> 4) - 8) * d;
}

static __host__ __device__ __forceinline__ void dequantize_q4_1(const void * vx, int ib, int iqs, float2 & v) {
    const block_q4_1 & b = ((const block_q4_1 *) vx)[ib];
    const float d = h2f(b.scale);
    const float m = h2f(b.min);
    const int q = b.quants[iqs];
    v.x = fmaf((float) (q & 0xF), d, m);
    v.y = fmaf((float) (q >> 4), d, m);
}

static __host__ __device__ __forceinline__ uint32_t v3_high_word(const uint8_t * h) {
    return (uint32_t) h[0] | ((uint32_t) h[1] << 8) | ((uint32_t) h[2] << 16) | ((uint32_t) h[3] << 24);
}

static __host__ __device__ __forceinline__ void v3_q5_codes(const uint8_t * quants, const uint8_t * high, int iqs,
                                                            int & lo, int & hi) {
    const uint32_t h = v3_high_word(high);
    const int q = quants[iqs];
    lo = (q & 0xF) | (int) (((h >> iqs) & 1) << 4);
    hi = (q >> 4) | (int) (((h >> (iqs + 16)) & 1) << 4);
}

static __host__ __device__ __forceinline__ void dequantize_q5_0(const void * vx, int ib, int iqs, float2 & v) {
    const block_q5_0 & b = ((const block_q5_0 *) vx)[ib];
    const float d = h2f(b.scale);
    int lo, hi;
    v3_q5_codes(b.quants, b.high_bits, iqs, lo, hi);
    v.x = (float) (lo - 16) * d;
    v.y = (float) (hi - 16) * d;
}

static __host__ __device__ __forceinline__ void dequantize_q5_1(const void * vx, int ib, int iqs, float2 & v) {
    const block_q5_1 & b = ((const block_q5_1 *) vx)[ib];
    const float d = h2f(b.scale);
    const float m = h2f(b.min);
    int lo, hi;
    v3_q5_codes(b.quants, b.high_bits, iqs, lo, hi);
    v.x = fmaf((float) lo, d, m);
    v.y = fmaf((float) hi, d, m);
}

static __host__ __device__ __forceinline__ void dequantize_q8_0(const void * vx, int ib, int iqs, float2 & v) {
    const block_q8_0 & b = ((const block_q8_0 *) vx)[ib];
    const float d = h2f(b.scale);
    v.x = (float) b.quants[iqs] * d;
    v.y = (float) b.quants[iqs + 1] * d;
}

static __host__ __device__ __forceinline__ void convert_f16(const void * vx, int ib, int iqs, float2 & v) {
    const uint16_t * x = (const uint16_t *) vx;
    v.x = h2f(x[ib + iqs]);
    v.y = h2f(x[ib + iqs + 1]);
}

// ---- thread t's share of a 256-value super-block, each value handed to put(position, value) ----
// Q2_K, Q3_K, Q5_K, Q6_K: 64 threads of 4 values; Q4_K: 32 threads of 8; IQ2: 32 threads of 8.
// Value v = 128 n + 32 k + l of the 2-bit planes: bits 2k of byte 32 n + l, sub-block v / 16.

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q2_K_share(const block_q2_K & b, int t, Sink && put) {
    const int v0 = 4 * t;
    const int n = v0 / 128, k = (v0 % 128) / 32, l0 = v0 % 32;
    const int sc = b.sub_scales[v0 / 16];
    const float dl = h2f(b.scale) * (float) (sc & 15);
    const float ml = h2f(b.min_scale) * (float) (sc >> 4);
    for (int j = 0; j < 4; ++j) {
        const int q = (b.quants[32 * n + l0 + j] >> (2 * k)) & 3;
        put(v0 + j, v3_sub(dl * (float) q, ml));
    }
}

static __host__ __device__ __forceinline__ int v3_q3_K_scale(const uint8_t * b, int s) {
    const int low = s < 8 ? b[s] & 15 : b[s - 8] >> 4;
    const int high = (b[8 + s % 4] >> (2 * (s / 4))) & 3;
    return (low | high << 4) - 32;
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q3_K_share(const block_q3_K & b, int t, Sink && put) {
    const int v0 = 4 * t;
    const int n = v0 / 128, k = (v0 % 128) / 32, l0 = v0 % 32;
    const float dl = h2f(b.scale) * (float) v3_q3_K_scale(b.sub_scales, v0 / 16);
    for (int j = 0; j < 4; ++j) {
        const int v = v0 + j;
        const int q = ((b.quants[32 * n + l0 + j] >> (2 * k)) & 3) - (((b.high_bits[v % 32] >> (v / 32)) & 1) ? 0 : 4);
        put(v, dl * (float) q);
    }
}

// Scale and minimum of the 32-value sub-block t of Q4_K / Q5_K (six bits each in 12 bytes).
static __host__ __device__ __forceinline__ void v3_q4_scale_min(const uint8_t * b, int t, int & sc, int & m) {
    if (t < 4) {
        sc = b[t] & 63;
        m = b[t + 4] & 63;
    } else {
        sc = (b[t + 4] & 15) | (b[t - 4] >> 6) << 4;
        m = (b[t + 4] >> 4) | (b[t] >> 6) << 4;
    }
}

// Value v = 64 c + 32 h + l of Q4_K / Q5_K: nibble h of byte 32 c + l, sub-block v / 32.
template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q4_K_share(const block_q4_K & b, int t, Sink && put) {
    const int v0 = 8 * t;
    const int c = v0 / 64, h = (v0 % 64) / 32, l0 = v0 % 32;
    int sc, m;
    v3_q4_scale_min(b.sub_scales, v0 / 32, sc, m);
    const float dl = h2f(b.scale) * (float) sc;
    const float ml = h2f(b.min_scale) * (float) m;
    for (int j = 0; j < 8; ++j) {
        const int q = (b.quants[32 * c + l0 + j] >> (4 * h)) & 15;
        put(v0 + j, v3_sub(dl * (float) q, ml));
    }
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q5_K_share(const block_q5_K & b, int t, Sink && put) {
    const int v0 = 4 * t;
    const int c = v0 / 64, h = (v0 % 64) / 32, l0 = v0 % 32;
    int sc, m;
    v3_q4_scale_min(b.sub_scales, v0 / 32, sc, m);
    const float dl = h2f(b.scale) * (float) sc;
    const float ml = h2f(b.min_scale) * (float) m;
    for (int j = 0; j < 4; ++j) {
        const int v = v0 + j;
        const int q = ((b.quants[32 * c + l0 + j] >> (4 * h)) & 15) | ((b.high_bits[v % 32] >> (v / 32)) & 1) << 4;
        put(v, v3_sub(dl * (float) q, ml));
    }
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_q6_K_share(const block_q6_K & b, int t, Sink && put) {
    const int v0 = 4 * t;
    const int n = v0 / 128, k = (v0 % 128) / 32, l0 = v0 % 32;
    const float dl = h2f(b.scale) * (float) b.sub_scales[v0 / 16];
    for (int j = 0; j < 4; ++j) {
        const int l = l0 + j;
        const int byte = b.low_quants[64 * n + l + 32 * (k % 2)];
        const int low = k < 2 ? byte & 15 : byte >> 4;
        const int high = (b.high_quants[32 * n + l] >> (2 * k)) & 3;
        put(v0 + j, dl * (float) ((low | high << 4) - 32));
    }
}

// Eight values db times a grid row's bytes, negated where the sign byte says.
template <typename Sink>
static __host__ __device__ __forceinline__ void v3_signed8(uint64_t grid, uint8_t sign, float db, int i0, Sink && put) {
    for (int j = 0; j < 8; ++j) {
        const float v = db * (float) ((grid >> (8 * j)) & 0xFF);
        put(i0 + j, (sign >> j) & 1 ? -v : v);
    }
}

// IQ2: thread t decodes code l = t % 4 of 32-value group g = t / 4.
template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq2_xxs_share(const block_iq2_xxs & b, int t, Sink && put) {
    const int g = t / 4, l = t % 4;
    const uint32_t A = b.codes[4 * g] | (uint32_t) b.codes[4 * g + 1] << 16;
    const uint32_t B = b.codes[4 * g + 2] | (uint32_t) b.codes[4 * g + 3] << 16;
    const float db = ((float) (B >> 28) + 0.5f) * (0.25f * h2f(b.scale));
    v3_signed8(V3_IQ2_TAB(iq2xxs_grid, (A >> (8 * l)) & 255), V3_IQ2_TAB(ksigns_iq2xs, (B >> (7 * l)) & 127), db,
               32 * g + 8 * l, put);
}

template <typename Sink>
static __host__ __device__ __forceinline__ void dequantize_iq2_xs_share(const block_iq2_xs & b, int t, Sink && put) {
    const int g = t / 4, l = t % 4;
    const int nibble = l < 2 ? b.sub_scales[g] & 15 : b.sub_scales[g] >> 4;
    const float db = ((float) nibble + 0.5f) * (0.25f * h2f(b.scale));
    const uint16_t code = b.codes[4 * g + l];
    v3_signed8(V3_IQ2_TAB(iq2xs_grid, code & 511), V3_IQ2_TAB(ksigns_iq2xs, code >> 9), db, 32 * g + 8 * l, put);
}

// The decoder of a 256-value format and the number of threads that share a super-block.
template <ggml_v3_type type> struct k_decoder;
#define V3_K_DECODER(TYPE, block_t, share, threads_)                                                         \
    template <> struct k_decoder<TYPE> {                                                                     \
        typedef block_t block;                                                                               \
        static constexpr int threads = threads_;                                                             \
        template <typename Sink>                                                                             \
        static __host__ __device__ __forceinline__ void decode(const block_t & b, int t, Sink && put) {     \
            share(b, t, put);                                                                                \
        }                                                                                                    \
    }
V3_K_DECODER(GGML_V3_TYPE_Q2_K, block_q2_K, dequantize_q2_K_share, 64);
V3_K_DECODER(GGML_V3_TYPE_Q3_K, block_q3_K, dequantize_q3_K_share, 64);
V3_K_DECODER(GGML_V3_TYPE_Q4_K, block_q4_K, dequantize_q4_K_share, 32);
V3_K_DECODER(GGML_V3_TYPE_Q5_K, block_q5_K, dequantize_q5_K_share, 64);
V3_K_DECODER(GGML_V3_TYPE_Q6_K, block_q6_K, dequantize_q6_K_share, 64);
V3_K_DECODER(GGML_V3_TYPE_IQ2_XXS, block_iq2_xxs, dequantize_iq2_xxs_share, 32);
V3_K_DECODER(GGML_V3_TYPE_IQ2_XS, block_iq2_xs, dequantize_iq2_xs_share, 32);
#undef V3_K_DECODER

} // namespace v3_cuda

#if defined(__CUDACC__)
namespace v3_cuda {
// Fills this file's device copy of the IQ2 tables on the current device, once per device; the GPU
// path runs its nodes from one host thread, so the flags need no lock.
static void upload_iq2_tables() {
    static bool uploaded[GGML_V3_CUDA_MAX_DEVICES] = {};
    int device = 0;
    CUDA_CHECK_V3(cudaGetDevice(&device));
    if (uploaded[device]) {
        return;
    }
    CUDA_CHECK_V3(cudaMemcpyToSymbol(iq2xxs_grid_dev, ggml_v3::iq2xxs_grid.data(), sizeof(iq2xxs_grid_dev)));
    CUDA_CHECK_V3(cudaMemcpyToSymbol(iq2xs_grid_dev, ggml_v3::iq2xs_grid.data(), sizeof(iq2xs_grid_dev)));
    CUDA_CHECK_V3(cudaMemcpyToSymbol(ksigns_iq2xs_dev, ggml_v3::ksigns_iq2xs.data(), sizeof(ksigns_iq2xs_dev)));
    CUDA_CHECK_V3(cudaMemcpyToSymbol(iq2_sign_vectors_dev, ggml_v3::iq2_sign_vectors.data(), sizeof(iq2_sign_vectors_dev)));
    uploaded[device] = true;
}
} // namespace v3_cuda
#endif
