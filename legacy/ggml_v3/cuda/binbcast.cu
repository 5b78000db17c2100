// ADD, MUL, DIV and REPEAT on the main device through one broadcasting launcher: the type dispatch,
// the launch by the host plan (binbcast.cuh) and the two kernels. Nothing is checked after the
// launch here; the single-device path reads the last error.
#include "binbcast.cuh"

#include <cstdio>

namespace v3_cuda {
namespace {

template <bin_op_t bin_op, typename src0_t, typename dst_t>
__global__ void k_bin_bcast(const src0_t * src0, const float * src1, dst_t * dst, const bin_bcast_dims d) {
    bin_bcast_thread<bin_op>(src0, src1, dst, d, blockDim.x * blockIdx.x + threadIdx.x, blockDim.x * gridDim.x,
                             blockDim.y * blockIdx.y + threadIdx.y, blockDim.z * blockIdx.z + threadIdx.z);
}

template <bin_op_t bin_op, typename src0_t, typename dst_t>
__global__ void k_bin_bcast_unravel(const src0_t * src0, const float * src1, dst_t * dst, const bin_bcast_dims d) {
    bin_bcast_unravel_thread<bin_op>(src0, src1, dst, d, blockDim.x * blockIdx.x + threadIdx.x);
}

template <bin_op_t bin_op, typename src0_t, typename dst_t>
void ggml_v3_cuda_bin_bcast_launch(const ggml_v3_tensor * src1, const ggml_v3_tensor * dst, const src0_t * src0_dd,
                                   const float * src1_dd, dst_t * dst_dd, cudaStream_t stream) {
    const bin_bcast_plan p = bin_bcast_plan_for(dst->ne, dst->nb, sizeof(dst_t), src1->ne, src1->nb);
    GGML_V3_ASSERT(p.s0 == 1);
    GGML_V3_ASSERT(p.s10 == 1);
    if (p.use_unravel) {
        k_bin_bcast_unravel<bin_op><<<p.unravel_grid, BIN_BCAST_BLOCK_SIZE, 0, stream>>>(src0_dd, src1_dd, dst_dd,
                                                                                         p.dims);
        return;
    }
    const dim3 grid(p.grid[0], p.grid[1], p.grid[2]);
    const dim3 block(p.block[0], p.block[1], p.block[2]);
    k_bin_bcast<bin_op><<<grid, block, 0, stream>>>(src0_dd, src1_dd, dst_dd, p.dims);
}

template <bin_op_t bin_op>
void ggml_v3_cuda_op_bin_bcast(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                               const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t stream) {
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    if (src0->type == GGML_V3_TYPE_F32 && dst->type == GGML_V3_TYPE_F32) {
        ggml_v3_cuda_bin_bcast_launch<bin_op>(src1, dst, src0_dd, src1_dd, dst_dd, stream);
    } else if (src0->type == GGML_V3_TYPE_F16 && dst->type == GGML_V3_TYPE_F16) {
        ggml_v3_cuda_bin_bcast_launch<bin_op>(src1, dst, (const __half *) src0_dd, src1_dd, (__half *) dst_dd, stream);
    } else if (src0->type == GGML_V3_TYPE_F16 && dst->type == GGML_V3_TYPE_F32) {
        ggml_v3_cuda_bin_bcast_launch<bin_op>(src1, dst, (const __half *) src0_dd, src1_dd, dst_dd, stream);
    } else {
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "ggml_v3_cuda_op_bin_bcast",
                ggml_v3_type_name(dst->type), ggml_v3_type_name(src0->type), ggml_v3_type_name(src1->type));
        GGML_V3_ASSERT(false);
    }
}

} // namespace
} // namespace v3_cuda

void ggml_v3_cuda_op_add(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    v3_cuda::ggml_v3_cuda_op_bin_bcast<v3_cuda::op_add>(src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

void ggml_v3_cuda_op_mul(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    v3_cuda::ggml_v3_cuda_op_bin_bcast<v3_cuda::op_mul>(src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

void ggml_v3_cuda_op_div(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    v3_cuda::ggml_v3_cuda_op_bin_bcast<v3_cuda::op_div>(src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

// The destination stands in for source 0 (so only F32 or F16 destinations pass the type test) and
// the repeated tensor for source 1; no source-0 element is read.
void ggml_v3_cuda_op_repeat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                            const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    v3_cuda::ggml_v3_cuda_op_bin_bcast<v3_cuda::op_repeat>(dst, src0, dst, nullptr, src0_dd, dst_dd, main_stream);
}
