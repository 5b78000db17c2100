// ADD, MUL, DIV and REPEAT: a 3-D grid in which each thread walks dimension 0 of one row with a
// grid-wide stride (about two elements), or, when the grid would pass the device limit, a flat grid
// with one element per thread. src1 is F32 and repeats periodically over dst; src0 and dst are F32
// or F16, the arithmetic is single precision.
#include "binbcast.cuh"
#include "common.cuh"

template <typename op, typename src0_t, typename src1_t, typename dst_t>
static __global__ void k_bin_bcast(const src0_t * src0, const src1_t * src1, dst_t * dst, bin_bcast_args a) {
    bin_bcast_thread<op>(src0, src1, dst, a, cuda_flat_index(blockIdx.x, blockDim.x, threadIdx.x),
                         (int64_t) blockDim.x * gridDim.x, cuda_flat_index(blockIdx.y, blockDim.y, threadIdx.y),
                         blockDim.z * blockIdx.z + threadIdx.z);
}

template <typename op, typename src0_t, typename src1_t, typename dst_t>
static __global__ void k_bin_bcast_unravel(const src0_t * src0, const src1_t * src1, dst_t * dst,
                                           bin_bcast_args a) {
    bin_bcast_unravel_thread<op>(src0, src1, dst, a, cuda_flat_index(blockIdx.x, blockDim.x, threadIdx.x));
}

template <typename op, typename src0_t, typename src1_t, typename dst_t>
static void launch_bin_bcast(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst,
                             const src0_t * src0_dd, const src1_t * src1_dd, dst_t * dst_dd, cudaStream_t stream) {
    const bin_bcast_shape s = bin_bcast_shape_of(src0, src1, dst);

    for (int k = 0; k < 4; k++) {
        GGML_ASSERT(s.nb[k] % sizeof(dst_t) == 0);
    }
    for (int k = 0; k < 4; k++) {
        GGML_ASSERT(s.nb0[k] % sizeof(src0_t) == 0);
    }
    for (int k = 0; k < 4; k++) {
        GGML_ASSERT(s.nb1[k] % sizeof(src1_t) == 0);
    }
    GGML_ASSERT(s.nb[0] == sizeof(dst_t) && "dimension 0 of dst must be unit-stride");
    GGML_ASSERT(s.nb0[0] == sizeof(src0_t) && "dimension 0 of src0 must be unit-stride");
    GGML_ASSERT(s.nb1[0] == sizeof(src1_t) && "dimension 0 of src1 must be unit-stride");
    const bin_bcast_args a = bin_bcast_args_for(s, sizeof(dst_t), sizeof(src0_t), sizeof(src1_t));

    const bin_bcast_geometry g = bin_bcast_geometry_for(s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
    if (g.use_unravel) {
        const int64_t n = s.ne[0] * s.ne[1] * s.ne[2] * s.ne[3];
        k_bin_bcast_unravel<op><<<(unsigned) cuda_flat_block_count(n, 128), 128, 0, stream>>>(src0_dd, src1_dd,
                                                                                              dst_dd, a);
    } else {
        const dim3 block(g.block[0], g.block[1], g.block[2]);
        const dim3 grid((unsigned) g.grid[0], (unsigned) g.grid[1], (unsigned) g.grid[2]);
        k_bin_bcast<op><<<grid, block, 0, stream>>>(src0_dd, src1_dd, dst_dd, a);
    }
}

// Chooses the (src0, dst) element types; src1 is always F32. src0_dd null (REPEAT) reads a = 0.
template <typename op>
static void ggml_cuda_op_bin_bcast(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst,
                                   const void * src0_dd, const void * src1_dd, void * dst_dd, cudaStream_t stream) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    const float * y = (const float *) src1_dd;
    if (src0->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32) {
        launch_bin_bcast<op>(src0, src1, dst, (const float *) src0_dd, y, (float *) dst_dd, stream);
    } else if (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F16) {
        launch_bin_bcast<op>(src0, src1, dst, (const half *) src0_dd, y, (half *) dst_dd, stream);
    } else if (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F32) {
        launch_bin_bcast<op>(src0, src1, dst, (const half *) src0_dd, y, (float *) dst_dd, stream);
    } else {
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "ggml_cuda_op_bin_bcast",
                ggml_type_name(dst->type), ggml_type_name(src0->type), ggml_type_name(src1->type));
        GGML_ASSERT(false);
    }
}

template <typename op>
static void bin_bcast_node(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    ggml_cuda_op_bin_bcast<op>(dst->src[0], dst->src[1], dst, dst->src[0]->data, dst->src[1]->data, dst->data,
                               ctx.stream());
}

void ggml_cuda_op_add(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { bin_bcast_node<op_add>(ctx, dst); }
void ggml_cuda_op_mul(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { bin_bcast_node<op_mul>(ctx, dst); }
void ggml_cuda_op_div(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { bin_bcast_node<op_div>(ctx, dst); }

// The node is src0 (its own type, never read) and its source the repeated src1.
void ggml_cuda_op_repeat(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    ggml_cuda_op_bin_bcast<op_repeat>(dst, dst->src[0], dst, nullptr, dst->src[0]->data, dst->data, ctx.stream());
}
