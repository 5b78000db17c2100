// RoPE and ALiBi on the main device: the checks, the parameters from the node's words, the YaRN
// correction range and one launch each.
#include "rope.cuh"

namespace v3_cuda {
namespace {

template <typename T, bool has_pos>
__global__ void rope(const T * x, T * dst, const int ncols, const int n_dims, const int32_t * pos,
                     const float freq_scale, const int p_delta_rows, const int n_pos, const float freq_base,
                     const float ext_factor, const float attn_factor, const rope_corr_dims corr) {
    rope_thread<T, has_pos>(x, dst, ncols, n_dims, pos, freq_scale, p_delta_rows, n_pos, freq_base, ext_factor,
                            attn_factor, corr, blockDim.x * blockIdx.x + threadIdx.x,
                            2 * (blockDim.y * blockIdx.y + threadIdx.y));
}

template <typename T, bool has_pos>
__global__ void rope_neox(const T * x, T * dst, const int ncols, const int n_dims, const int32_t * pos,
                          const float freq_scale, const int p_delta_rows, const int n_pos, const float ext_factor,
                          const float attn_factor, const rope_corr_dims corr, const float theta_scale) {
    rope_neox_thread<T, has_pos>(x, dst, ncols, n_dims, pos, freq_scale, p_delta_rows, n_pos, ext_factor, attn_factor,
                                 corr, theta_scale, blockDim.x * blockIdx.x + threadIdx.x,
                                 2 * (blockDim.y * blockIdx.y + threadIdx.y));
}

__global__ void alibi_f32(const float * x, float * dst, const int ncols, const int k_rows, const int n_head,
                          const int n_heads_log2_floor, const float m0, const float m1) {
    alibi_thread(x, dst, ncols, k_rows, n_head, n_heads_log2_floor, m0, m1, blockIdx.y,
                 blockDim.x * blockIdx.x + threadIdx.x);
}

template <typename T>
void rope_launch(const T * x, T * dst, int ncols, int n_dims, int nrows, const int32_t * pos, float freq_scale,
                 int p_delta_rows, int n_pos, float freq_base, float ext_factor, float attn_factor, rope_corr_dims corr,
                 bool is_neox, cudaStream_t stream) {
    GGML_V3_ASSERT(ncols % 2 == 0);
    const dim3 block(1, ROPE_BLOCK_SIZE, 1);
    const dim3 grid(nrows, (ncols + 2 * ROPE_BLOCK_SIZE - 1) / (2 * ROPE_BLOCK_SIZE), 1);
    if (is_neox) {
        const float theta_scale = powf(freq_base, -2.0f / n_dims);
        if (pos != nullptr) {
            rope_neox<T, true><<<grid, block, 0, stream>>>(x, dst, ncols, n_dims, pos, freq_scale, p_delta_rows, n_pos,
                                                           ext_factor, attn_factor, corr, theta_scale);
        } else {
            rope_neox<T, false><<<grid, block, 0, stream>>>(x, dst, ncols, n_dims, pos, freq_scale, p_delta_rows, n_pos,
                                                            ext_factor, attn_factor, corr, theta_scale);
        }
    } else if (pos != nullptr) {
        rope<T, true><<<grid, block, 0, stream>>>(x, dst, ncols, n_dims, pos, freq_scale, p_delta_rows, n_pos,
                                                  freq_base, ext_factor, attn_factor, corr);
    } else {
        rope<T, false><<<grid, block, 0, stream>>>(x, dst, ncols, n_dims, pos, freq_scale, p_delta_rows, n_pos,
                                                   freq_base, ext_factor, attn_factor, corr);
    }
}

} // namespace
} // namespace v3_cuda

using namespace v3_cuda;

void ggml_v3_cuda_op_rope(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32 || dst->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src0->type == dst->type);

    const int ne00  = (int) src0->ne[0];
    const int ne01  = (int) src0->ne[1];
    const int ne2   = (int) dst->ne[2];
    const int nrows = (int) ggml_v3_nrows(src0);

    const int   n_dims      = ggml_v3_get_op_params_i32(dst, 1);
    const int   mode        = ggml_v3_get_op_params_i32(dst, 2);
    const int   n_orig_ctx  = ggml_v3_get_op_params_i32(dst, 4);
    const float freq_base   = ggml_v3_get_op_params_f32(dst, 5);
    const float freq_scale  = ggml_v3_get_op_params_f32(dst, 6);
    const float ext_factor  = ggml_v3_get_op_params_f32(dst, 7);
    const float attn_factor = ggml_v3_get_op_params_f32(dst, 8);
    const float beta_fast   = ggml_v3_get_op_params_f32(dst, 9);
    const float beta_slow   = ggml_v3_get_op_params_f32(dst, 10);

    const int32_t * pos = nullptr;
    if ((mode & 1) == 0) {
        GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_I32);
        GGML_V3_ASSERT(src1->ne[0] == ne2);
        pos = (const int32_t *) src1_dd;
    }

    rope_corr_dims corr;
    ggml_v3_rope_yarn_corr_dims(n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, corr.v);

    const bool is_neox = (mode & 2) != 0;
    const bool is_glm  = (mode & 4) != 0;
    if (is_glm) {
        GGML_V3_ASSERT(false); // the GLM variant has no GPU kernel
    }
    if (src0->type == GGML_V3_TYPE_F32) {
        rope_launch(src0_dd, dst_dd, ne00, n_dims, nrows, pos, freq_scale, ne01, ne2, freq_base, ext_factor,
                    attn_factor, corr, is_neox, main_stream);
    } else {
        rope_launch((const __half *) src0_dd, (__half *) dst_dd, ne00, n_dims, nrows, pos, freq_scale, ne01, ne2,
                    freq_base, ext_factor, attn_factor, corr, is_neox, main_stream);
    }
}

void ggml_v3_cuda_op_alibi(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);

    const int   ne00     = (int) src0->ne[0];
    const int   ne01     = (int) src0->ne[1];
    const int   ne02     = (int) src0->ne[2];
    const int   nrows    = (int) ggml_v3_nrows(src0);
    const int   n_head   = ggml_v3_get_op_params_i32(dst, 1);
    const float max_bias = ggml_v3_get_op_params_f32(dst, 2);
    GGML_V3_ASSERT(n_head == ne02);

    const alibi_bases b = alibi_bases_for(n_head, max_bias);
    const dim3 block(WARP_SIZE, 1, 1);
    const dim3 grid((ne00 + WARP_SIZE - 1) / WARP_SIZE, nrows, 1);
    alibi_f32<<<grid, block, 0, main_stream>>>(src0_dd, dst_dd, ne00, ne01, n_head, b.n_heads_log2_floor, b.m0, b.m1);
}
