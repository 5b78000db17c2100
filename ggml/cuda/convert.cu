// Conversion kernels and their launchers: float <-> half, the two-value kernel of Q5_0, Q5_1 and
// Q8_0, the nibble kernel of Q4_0, Q4_1 and IQ4_NL, one CUDA block per super-block for the 256-value
// formats, and the paired-half fast path of Q8_0.
#include "convert.cuh"
#include "dequantize.cuh"

#include "common.cuh"

static __device__ __forceinline__ float convert_load(float v) {
    return v;
}
static __device__ __forceinline__ float convert_load(half v) {
    return __half2float(v);
}

template <typename src_t, typename dst_t>
static __global__ void convert_unary(const void * __restrict__ vx, dst_t * __restrict__ y, const int64_t k) {
    const int64_t i = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    y[i] = qd_store<dst_t>(convert_load(((const src_t *) vx)[i]));
}

template <int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
static __global__ void dequantize_block(const void * __restrict__ vx, dst_t * __restrict__ y, const int64_t k) {
    dequantize_pair_thread<qr, dequantize_kernel>(vx, y, k, (int64_t) blockDim.x * blockIdx.x + threadIdx.x);
}

template <typename block_t, typename dst_t, void (*share)(const block_t *, int64_t, int, dst_t *)>
static __global__ void dequantize_block_nibbles(const void * __restrict__ vx, dst_t * __restrict__ y, const int nb32) {
    dequantize_nibbles_thread<block_t, dst_t, share>(vx, y, nb32, blockIdx.x, threadIdx.x);
}

// One CUDA block per super-block; the grid alone bounds the work.
template <ggml_type type, typename dst_t>
static __global__ void dequantize_block_256(const void * __restrict__ vx, dst_t * __restrict__ y) {
    dequantize_256_thread<type>(vx, y, blockIdx.x, threadIdx.x);
}

// Q8_0 to half on capability 600+ (dequantize.cuh): stage the tile, then convert it.
template <bool need_check>
static __global__ void dequantize_block_q8_0_f16(const void * __restrict__ vx, half * __restrict__ y, const int64_t k) {
    __shared__ int vals[Q8_0_TILE_WORDS];
    q8_0_f16_stage<need_check>(vx, vals, k, blockIdx.x, threadIdx.x);
    __syncthreads();
    q8_0_f16_convert<need_check>(vals, y, k, blockIdx.x, threadIdx.x);
}

// ---- launchers ----

template <typename src_t, typename dst_t>
static void convert_unary_cuda(const void * x, dst_t * y, const int64_t k, cudaStream_t stream) {
    const convert_shape s = convert_launch_shape(sizeof(src_t) == 4 ? GGML_TYPE_F32 : GGML_TYPE_F16, k, false);
    convert_unary<src_t, dst_t><<<(unsigned) s.blocks, s.threads, 0, stream>>>(x, y, k);
}

template <ggml_type type, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
static void dequantize_block_cuda(const void * x, dst_t * y, const int64_t k, cudaStream_t stream) {
    const convert_shape s = convert_launch_shape(type, k, false);
    dequantize_block<qr, dequantize_kernel><<<(unsigned) s.blocks, s.threads, 0, stream>>>(x, y, k);
}

template <ggml_type type, typename block_t, typename dst_t, void (*share)(const block_t *, int64_t, int, dst_t *)>
static void dequantize_nibbles_cuda(const void * x, dst_t * y, const int64_t k, cudaStream_t stream) {
    const convert_shape s = convert_launch_shape(type, k, false);
    dequantize_block_nibbles<block_t, dst_t, share><<<(unsigned) s.blocks, s.threads, 0, stream>>>(x, y, (int) (k / 32));
}

template <ggml_type type, typename dst_t>
static void dequantize_256_cuda(const void * x, dst_t * y, const int64_t k, cudaStream_t stream) {
    const convert_shape s = convert_launch_shape(type, k, false);
    dequantize_block_256<type, dst_t><<<(unsigned) s.blocks, s.threads, 0, stream>>>(x, y);
}

static void dequantize_q8_0_f16_cuda(const void * x, half * y, const int64_t k, cudaStream_t stream) {
    const convert_shape s = convert_launch_shape(GGML_TYPE_Q8_0, k, true);
    if (s.q8_0_checked) {
        dequantize_block_q8_0_f16<true><<<(unsigned) s.blocks, s.threads, 0, stream>>>(x, y, k);
    } else {
        dequantize_block_q8_0_f16<false><<<(unsigned) s.blocks, s.threads, 0, stream>>>(x, y, k);
    }
}

// The launcher of each quantised type for one output precision.
template <typename dst_t>
static void (*convert_quantised(ggml_type type))(const void *, dst_t *, int64_t, cudaStream_t) {
    switch (type) {
        case GGML_TYPE_Q4_0:
            return dequantize_nibbles_cuda<GGML_TYPE_Q4_0, block_q4_0, dst_t, dequantize_q4_0_share<dst_t>>;
        case GGML_TYPE_Q4_1:
            return dequantize_nibbles_cuda<GGML_TYPE_Q4_1, block_q4_1, dst_t, dequantize_q4_1_share<dst_t>>;
        case GGML_TYPE_IQ4_NL:
            return dequantize_nibbles_cuda<GGML_TYPE_IQ4_NL, block_iq4_nl, dst_t, dequantize_iq4_nl_share<dst_t>>;
        case GGML_TYPE_Q5_0:
            return dequantize_block_cuda<GGML_TYPE_Q5_0, 2, dequantize_q5_0, dst_t>;
        case GGML_TYPE_Q5_1:
            return dequantize_block_cuda<GGML_TYPE_Q5_1, 2, dequantize_q5_1, dst_t>;
        case GGML_TYPE_Q8_0:
            return dequantize_block_cuda<GGML_TYPE_Q8_0, 1, dequantize_q8_0, dst_t>;
        case GGML_TYPE_Q2_K:
            return dequantize_256_cuda<GGML_TYPE_Q2_K, dst_t>;
        case GGML_TYPE_Q3_K:
            return dequantize_256_cuda<GGML_TYPE_Q3_K, dst_t>;
        case GGML_TYPE_Q4_K:
            return dequantize_256_cuda<GGML_TYPE_Q4_K, dst_t>;
        case GGML_TYPE_Q5_K:
            return dequantize_256_cuda<GGML_TYPE_Q5_K, dst_t>;
        case GGML_TYPE_Q6_K:
            return dequantize_256_cuda<GGML_TYPE_Q6_K, dst_t>;
        case GGML_TYPE_IQ2_XXS:
            return dequantize_256_cuda<GGML_TYPE_IQ2_XXS, dst_t>;
        case GGML_TYPE_IQ2_XS:
            return dequantize_256_cuda<GGML_TYPE_IQ2_XS, dst_t>;
        case GGML_TYPE_IQ2_S:
            return dequantize_256_cuda<GGML_TYPE_IQ2_S, dst_t>;
        case GGML_TYPE_IQ3_XXS:
            return dequantize_256_cuda<GGML_TYPE_IQ3_XXS, dst_t>;
        case GGML_TYPE_IQ3_S:
            return dequantize_256_cuda<GGML_TYPE_IQ3_S, dst_t>;
        case GGML_TYPE_IQ1_S:
            return dequantize_256_cuda<GGML_TYPE_IQ1_S, dst_t>;
        case GGML_TYPE_IQ1_M:
            return dequantize_256_cuda<GGML_TYPE_IQ1_M, dst_t>;
        case GGML_TYPE_IQ4_XS:
            return dequantize_256_cuda<GGML_TYPE_IQ4_XS, dst_t>;
        default:
            return nullptr;
    }
}

to_fp16_cuda_t ggml_get_to_fp16_cuda(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:
            return convert_unary_cuda<float, half>;
        case GGML_TYPE_Q8_0:
            if (ggml_cuda_info().devices[ggml_cuda_get_device()].cc >= 600) {
                return dequantize_q8_0_f16_cuda;
            }
            return convert_quantised<half>(type);
        default:
            return convert_quantised<half>(type);
    }
}

to_fp32_cuda_t ggml_get_to_fp32_cuda(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16:
            return convert_unary_cuda<half, float>;
        default:
            return convert_quantised<float>(type);
    }
}
