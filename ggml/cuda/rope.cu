// ROPE: one thread per pair of a row, in blocks of 256 pairs (512 columns) of one row. Both
// pairings take the pair's angle p theta_scale^k with theta_scale = freq_base^(-2 / n_dims), as the
// CPU backend does; both rotate the first n_dims columns and copy the rest. Half-precision rows
// are computed in float and rounded back.
#include "rope.cuh"
#include "common.cuh"

// The flags make the null tests of the position and frequency-factor pointers compile-time ones.
template <typename T, bool has_pos>
static __global__ void rope(const T * x, T * dst, rope_params p) {
    const int col = 2 * (blockDim.y * blockIdx.y + threadIdx.y);
    if (col >= p.ncols) {
        return;
    }
    if (!has_pos) {
        p.pos = nullptr;
    }
    rope_normal_pair(x, dst, p, blockDim.x * blockIdx.x + threadIdx.x, col);
}

template <typename T, bool has_pos, bool has_freq_factors>
static __global__ void rope_neox(const T * x, T * dst, rope_params p) {
    const int col = 2 * (blockDim.y * blockIdx.y + threadIdx.y);
    if (col >= p.ncols) {
        return;
    }
    if (!has_pos) {
        p.pos = nullptr;
    }
    if (!has_freq_factors) {
        p.freq_factors = nullptr;
    }
    rope_neox_pair(x, dst, p, blockDim.x * blockIdx.x + threadIdx.x, col);
}

template <typename T>
static void rope_launch(bool is_neox, const T * x, T * dst, const rope_params & p, int nrows, cudaStream_t stream) {
    GGML_ASSERT(p.ncols % 2 == 0);
    const dim3 block(1, 256, 1);
    const dim3 grid(nrows, (p.ncols + 511) / 512, 1);
    const bool pos = p.pos != nullptr;
    const bool ff  = p.freq_factors != nullptr;
    if (!is_neox) {
        if (pos) {
            rope<T, true><<<grid, block, 0, stream>>>(x, dst, p);
        } else {
            rope<T, false><<<grid, block, 0, stream>>>(x, dst, p);
        }
    } else if (pos && ff) {
        rope_neox<T, true, true><<<grid, block, 0, stream>>>(x, dst, p);
    } else if (pos) {
        rope_neox<T, true, false><<<grid, block, 0, stream>>>(x, dst, p);
    } else if (ff) {
        rope_neox<T, false, true><<<grid, block, 0, stream>>>(x, dst, p);
    } else {
        rope_neox<T, false, false><<<grid, block, 0, stream>>>(x, dst, p);
    }
}

void ggml_cuda_op_rope(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src2 = dst->src[2];
    cudaStream_t stream = ctx.stream();

    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16);
    GGML_ASSERT(src0->type == dst->type);

    const int mode = dst->op_params[2];
    const bool is_neox = (mode & 2) != 0;
    if (!is_neox) {
        GGML_ASSERT(src2 == nullptr && "TODO: freq_factors not implemented for !is_neox");
    }
    GGML_ASSERT((mode & 4) == 0 && "the GLM rotation has no CUDA kernel");

    const rope_params a = rope_params_for(dst);
    const int nrows = (int) ggml_nrows(src0);
    if (src0->type == GGML_TYPE_F32) {
        rope_launch(is_neox, (const float *) src0->data, (float *) dst->data, a, nrows, stream);
    } else {
        rope_launch(is_neox, (const half *) src0->data, (half *) dst->data, a, nrows, stream);
    }
}
