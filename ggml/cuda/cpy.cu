// The copy kernels: one thread per element for F32/F16 pairs, one thread (and one CUDA block) per
// destination block when quantising, so no two threads share a block.
#include "cpy.cuh"

#include "common.cuh"

#include <climits>

template <cpy_kernel_t cpy_1>
static __global__ void cpy_f32_f16(const char * cx, char * cdst, const cpy_args a) {
    const int64_t i = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= a.ne) {
        return;
    }
    int64_t src_off, dst_off;
    cpy_offsets(i, a, src_off, dst_off);
    cpy_1(cx + src_off, cdst + dst_off);
}

template <cpy_kernel_t cpy_blck, int qk>
static __global__ void cpy_f32_q(const char * cx, char * cdst, const cpy_args a) {
    const int i = (blockDim.x * blockIdx.x + threadIdx.x) * qk;
    if (i >= a.ne) {
        return;
    }
    int src_off, dst_off;
    cpy_block_offsets(i, a, src_off, dst_off);
    cpy_blck(cx + src_off, cdst + dst_off);
}

#define CPY_BLOCK_SIZE 32

template <cpy_kernel_t cpy_1>
static void cpy_elements_cuda(const char * cx, char * cdst, const cpy_args & a, cudaStream_t stream) {
    const int num_blocks = (a.ne + CPY_BLOCK_SIZE - 1) / CPY_BLOCK_SIZE;
    cpy_f32_f16<cpy_1><<<num_blocks, CPY_BLOCK_SIZE, 0, stream>>>(cx, cdst, a);
}

// One thread and one CUDA block per destination block of 32 values.
template <cpy_kernel_t cpy_blck>
static void cpy_blocks_cuda(const char * cx, char * cdst, const cpy_args & a, cudaStream_t stream) {
    const int ne = a.ne;
    GGML_ASSERT(ne % QK8_0 == 0); // every format of the copy has 32-value blocks
    cpy_f32_q<cpy_blck, 32><<<ne / 32, 1, 0, stream>>>(cx, cdst, a);
}

typedef void (*cpy_launcher_t)(const char *, char *, const cpy_args &, cudaStream_t);

// The launcher and the kernel entry of a type pair; false for a pair the copy does not convert.
static bool cpy_choose(ggml_type from, ggml_type to, cpy_launcher_t & launcher, void *& kernel) {
    if (from == GGML_TYPE_F32) {
        switch (to) {
            case GGML_TYPE_F32:    launcher = cpy_elements_cuda<cpy_1_f32_f32>;    kernel = (void *) cpy_f32_f16<cpy_1_f32_f32>;           return true;
            case GGML_TYPE_F16:    launcher = cpy_elements_cuda<cpy_1_f32_f16>;    kernel = (void *) cpy_f32_f16<cpy_1_f32_f16>;           return true;
            case GGML_TYPE_Q8_0:   launcher = cpy_blocks_cuda<cpy_blck_f32_q8_0>;   kernel = (void *) cpy_f32_q<cpy_blck_f32_q8_0, QK8_0>;   return true;
            case GGML_TYPE_Q4_0:   launcher = cpy_blocks_cuda<cpy_blck_f32_q4_0>;   kernel = (void *) cpy_f32_q<cpy_blck_f32_q4_0, QK4_0>;   return true;
            case GGML_TYPE_Q4_1:   launcher = cpy_blocks_cuda<cpy_blck_f32_q4_1>;   kernel = (void *) cpy_f32_q<cpy_blck_f32_q4_1, QK4_1>;   return true;
            case GGML_TYPE_Q5_0:   launcher = cpy_blocks_cuda<cpy_blck_f32_q5_0>;   kernel = (void *) cpy_f32_q<cpy_blck_f32_q5_0, QK5_0>;   return true;
            case GGML_TYPE_IQ4_NL: launcher = cpy_blocks_cuda<cpy_blck_f32_iq4_nl>; kernel = (void *) cpy_f32_q<cpy_blck_f32_iq4_nl, QK4_NL>; return true;
            case GGML_TYPE_Q5_1:   launcher = cpy_blocks_cuda<cpy_blck_f32_q5_1>;   kernel = (void *) cpy_f32_q<cpy_blck_f32_q5_1, QK5_1>;   return true;
            default:               return false;
        }
    }
    if (from == GGML_TYPE_F16) {
        switch (to) {
            case GGML_TYPE_F16: launcher = cpy_elements_cuda<cpy_1_f16_f16>; kernel = (void *) cpy_f32_f16<cpy_1_f16_f16>; return true;
            case GGML_TYPE_F32: launcher = cpy_elements_cuda<cpy_1_f16_f32>; kernel = (void *) cpy_f32_f16<cpy_1_f16_f32>; return true;
            default:            return false;
        }
    }
    return false;
}

void ggml_cuda_cpy(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, ggml_tensor * src1) {
    const int64_t ne = ggml_nelements(src0);
    GGML_ASSERT(ne == ggml_nelements(src1));
    GGML_ASSERT(ggml_nbytes(src0) <= INT_MAX);
    GGML_ASSERT(ggml_nbytes(src1) <= INT_MAX);

    const cpy_args a = {
        (int) ne,
        (int) src0->ne[0], (int) src0->ne[1], (int) src0->ne[2],
        (int) src0->nb[0], (int) src0->nb[1], (int) src0->nb[2], (int) src0->nb[3],
        (int) src1->ne[0], (int) src1->ne[1], (int) src1->ne[2],
        (int) src1->nb[0], (int) src1->nb[1], (int) src1->nb[2], (int) src1->nb[3],
    };
    cpy_launcher_t launcher;
    void * kernel;
    if (!cpy_choose(src0->type, src1->type, launcher, kernel)) {
        fprintf(stderr, "%s: unsupported type combination (%s to %s)\n", "ggml_cuda_cpy", ggml_type_name(src0->type), ggml_type_name(src1->type));
        GGML_ASSERT(false);
    }
    launcher((const char *) src0->data, (char *) src1->data, a, ctx.stream());
}

void ggml_cuda_dup(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    ggml_cuda_cpy(ctx, dst->src[0], dst);
}

void ggml_cuda_op_cpy(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    ggml_cuda_cpy(ctx, dst->src[0], dst->src[1]);
}

void * ggml_cuda_cpy_fn(const ggml_tensor * src0, ggml_tensor * src1) {
    cpy_launcher_t launcher;
    void * kernel;
    if (!cpy_choose(src0->type, src1->type, launcher, kernel)) {
        fprintf(stderr, "%s: unsupported type combination (%s to %s)\n", "ggml_cuda_cpy_fn", ggml_type_name(src0->type), ggml_type_name(src1->type));
        GGML_ASSERT(false);
    }
    return kernel;
}
