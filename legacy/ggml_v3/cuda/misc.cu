// IM2COL, PAD, UPSCALE, CONCAT, ACC and the empty operation on the main device: the checks, the
// parameters from the node's words and the launches.
#include "misc.cuh"

namespace v3_cuda {
namespace {

__global__ void im2col_f32_f16(const float * x, __half * dst, const im2col_dims d) {
    im2col_thread(x, dst, d, threadIdx.x + blockIdx.x * blockDim.x, blockIdx.y, blockIdx.z);
}

__global__ void pad_f32(const float * x, float * dst, const int ne0, const int ne00, const int ne01, const int ne02) {
    pad_thread(x, dst, ne0, ne00, ne01, ne02, threadIdx.x + blockIdx.x * blockDim.x, blockIdx.y, blockIdx.z,
               gridDim.y);
}

__global__ void upscale_f32(const float * x, float * dst, const int ne00, const int nb02, const int sf) {
    upscale_thread(x, dst, ne00, nb02, sf, threadIdx.x + blockIdx.x * blockDim.x, blockIdx.y, blockIdx.z, gridDim.y);
}

__global__ void concat_f32(const float * x, const float * y, float * dst, const int ne0, const int ne02) {
    concat_thread(x, y, dst, ne0, ne02, threadIdx.x + blockIdx.x * blockDim.x, blockIdx.y, blockIdx.z, gridDim.y);
}

__global__ void acc_f32(const float * x, const float * y, float * dst, const int ne, const int ne10, const int ne11,
                        const int ne12, const int nb1, const int nb2, const int offset) {
    acc_thread(x, y, dst, ne, ne10, ne11, ne12, nb1, nb2, offset, blockDim.x * blockIdx.x + threadIdx.x);
}

int blocks_for(int n) { return (n + MISC_BLOCK_SIZE - 1) / MISC_BLOCK_SIZE; }

void require_f32_f32_4d1(const ggml_v3_tensor * src0, const ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1);
}

} // namespace
} // namespace v3_cuda

using namespace v3_cuda;

// One launch per image: the kernel covers the output rows and channels of one image, and the
// batch is walked here (src1's last used dimension; the destination holds OH * OW rows per image).
void ggml_v3_cuda_op_im2col(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                            const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src0_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F16);

    const int s0 = ggml_v3_get_op_params_i32(dst, 0);
    const int s1 = ggml_v3_get_op_params_i32(dst, 1);
    const int p0 = ggml_v3_get_op_params_i32(dst, 2);
    const int p1 = ggml_v3_get_op_params_i32(dst, 3);
    const int d0 = ggml_v3_get_op_params_i32(dst, 4);
    const int d1 = ggml_v3_get_op_params_i32(dst, 5);
    const bool is_2D = ggml_v3_get_op_params_i32(dst, 6) == 1;

    const int IC = (int) src1->ne[is_2D ? 2 : 1];
    const int IH = is_2D ? (int) src1->ne[1] : 1;
    const int IW = (int) src1->ne[0];
    const int KH = is_2D ? (int) src0->ne[1] : 1;
    const int KW = (int) src0->ne[0];
    const int OH = is_2D ? (int) dst->ne[2] : 1;
    const int OW = (int) dst->ne[1];
    const int delta_offset = (int) (src1->nb[is_2D ? 2 : 1] / 4);
    const int64_t n_images   = src1->ne[is_2D ? 3 : 2];
    const size_t  image_x    = src1->nb[is_2D ? 3 : 2] / 4;
    const size_t  image_dst  = (size_t) OH * OW * IC * KH * KW;

    const im2col_dims d = {delta_offset, IW, IH, OW, KW, KH, OW * KW * KH, IC * KH * KW, s0, s1, p0, p1, d0, d1};
    const dim3 grid(blocks_for(d.pelements), OH, IC);
    for (int64_t n = 0; n < n_images; n++) {
        im2col_f32_f16<<<grid, MISC_BLOCK_SIZE, 0, main_stream>>>(src1_dd + n * image_x,
                                                                  (__half *) dst_dd + n * image_dst, d);
    }
}

void ggml_v3_cuda_op_pad(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    require_f32_f32_4d1(src0, dst);
    const dim3 grid(blocks_for((int) dst->ne[0]), (int) dst->ne[1], (int) dst->ne[2]);
    pad_f32<<<grid, MISC_BLOCK_SIZE, 0, main_stream>>>(src0_dd, dst_dd, (int) dst->ne[0], (int) src0->ne[0],
                                                       (int) src0->ne[1], (int) src0->ne[2]);
}

void ggml_v3_cuda_op_upscale(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    require_f32_f32_4d1(src0, dst);
    const int sf   = ggml_v3_get_op_params_i32(dst, 0);
    const int ne00 = (int) src0->ne[0];
    const int ne01 = (int) src0->ne[1];
    const int ne02 = (int) src0->ne[2];
    const dim3 grid(blocks_for(ne00 * sf), ne01 * sf, ne02);
    upscale_f32<<<grid, MISC_BLOCK_SIZE, 0, main_stream>>>(src0_dd, dst_dd, ne00, ne00 * ne01, sf);
}

void ggml_v3_cuda_op_concat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                            const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const dim3 grid(blocks_for((int) dst->ne[0]), (int) dst->ne[1], (int) dst->ne[2]);
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        concat_f32<<<grid, MISC_BLOCK_SIZE, 0, main_stream>>>(
            src0_dd + i3 * (src0->nb[3] / 4), src1_dd + i3 * (src1->nb[3] / 4), dst_dd + i3 * (dst->nb[3] / 4),
            (int) dst->ne[0], (int) src0->ne[2]);
    }
}

void ggml_v3_cuda_op_acc(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->ne[3] == 1);
    // The kernel has no window stride for dimension 3: a second sample of src1 would be dropped.
    GGML_V3_ASSERT(src1->ne[3] == 1);
    // The window's strides and start are byte counts in the node's words; word 2 (nb3) has no use
    // for three dimensions.
    const int nb1    = ggml_v3_get_op_params_i32(dst, 0) / 4;
    const int nb2    = ggml_v3_get_op_params_i32(dst, 1) / 4;
    const int offset = ggml_v3_get_op_params_i32(dst, 3) / 4;
    // A position is taken apart into plane, row and column by division: the window's rows must lie
    // inside their stride and its planes inside theirs.
    GGML_V3_ASSERT(nb1 >= src1->ne[0] && nb2 >= (src1->ne[1] - 1) * nb1 + src1->ne[0]);
    const int n = (int) ggml_v3_nelements(dst);
    acc_f32<<<blocks_for(n), MISC_BLOCK_SIZE, 0, main_stream>>>(src0_dd, src1_dd, dst_dd, n, (int) src1->ne[0],
                                                                (int) src1->ne[1], (int) src1->ne[2], nb1, nb2,
                                                                offset);
}

void ggml_v3_cuda_nop(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    (void) src0;
    (void) src1;
    (void) dst;
}
