// Copies between two tensors on the main device (CPY, and DUP and CONT through the DUP entry),
// converting the element type on the way and reading and writing through both sides' strides:
// F32 into F32, F16, Q8_0, Q4_0 and Q4_1, and F16 into F16. One kernel launch, nothing through
// the host; every other pair is refused.
#include "cpy.cuh"
#include "v3-cuda-ops.cuh"

#include <climits>
#include <cstdio>

template <void (*cpy_1)(const char *, char *)>
static __global__ void cpy_f32_f16(const char * cx, char * cdst, const int ne, const v3_cuda::cpy_geometry g) {
    v3_cuda::cpy_element<cpy_1>(cx, cdst, ne, g, blockDim.x * blockIdx.x + threadIdx.x);
}

template <void (*cpy_blck)(const float *, char *), int qk>
static __global__ void cpy_f32_q(const char * cx, char * cdst, const v3_cuda::cpy_geometry g) {
    v3_cuda::cpy_block<cpy_blck, qk>(cx, cdst, g, blockIdx.x);
}

void ggml_v3_cuda_cpy(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_UNUSED(dst);
    const int64_t ne = ggml_v3_nelements(src0);
    GGML_V3_ASSERT(ne == ggml_v3_nelements(src1));

    GGML_V3_ASSERT(src0->backend == GGML_V3_BACKEND_GPU);
    GGML_V3_ASSERT(src1->backend == GGML_V3_BACKEND_GPU);

    GGML_V3_ASSERT(ggml_v3_nbytes(src0) <= INT_MAX);
    GGML_V3_ASSERT(ggml_v3_nbytes(src1) <= INT_MAX);

    GGML_V3_ASSERT(src0->ne[3] == 1);
    GGML_V3_ASSERT(src1->ne[3] == 1);

    // Within INT_MAX bytes every size, count and stride fits the kernels' 32-bit ints.
    const v3_cuda::cpy_geometry g = {
        (int) src0->ne[0], (int) src0->ne[1], (int) src0->nb[0], (int) src0->nb[1], (int) src0->nb[2],
        (int) src1->ne[0], (int) src1->ne[1], (int) src1->nb[0], (int) src1->nb[1], (int) src1->nb[2],
    };

    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];

    const char * src0_ddc = (const char *) ggml_v3_cuda_data_on(src0, g_main_device_v3);
    char *       src1_ddc = (char *) ggml_v3_cuda_data_on(src1, g_main_device_v3);

    const v3_cuda::cpy_launch launch = v3_cuda::cpy_launch_of(src0->type, src1->type, (int) ne);
    switch (launch.kernel) {
        case v3_cuda::cpy_kernel::f32_f32:
            cpy_f32_f16<v3_cuda::cpy_1_f32_f32><<<launch.blocks, launch.threads, 0, main_stream>>>(src0_ddc, src1_ddc, (int) ne, g);
            break;
        case v3_cuda::cpy_kernel::f32_f16:
            cpy_f32_f16<v3_cuda::cpy_1_f32_f16><<<launch.blocks, launch.threads, 0, main_stream>>>(src0_ddc, src1_ddc, (int) ne, g);
            break;
        case v3_cuda::cpy_kernel::f16_f16:
            cpy_f32_f16<v3_cuda::cpy_1_f16_f16><<<launch.blocks, launch.threads, 0, main_stream>>>(src0_ddc, src1_ddc, (int) ne, g);
            break;
        case v3_cuda::cpy_kernel::f32_q8_0:
            GGML_V3_ASSERT(ne % QK8_0 == 0);
            cpy_f32_q<v3_cuda::cpy_blck_f32_q8_0, QK8_0><<<launch.blocks, launch.threads, 0, main_stream>>>(src0_ddc, src1_ddc, g);
            break;
        case v3_cuda::cpy_kernel::f32_q4_0:
            GGML_V3_ASSERT(ne % QK4_0 == 0);
            cpy_f32_q<v3_cuda::cpy_blck_f32_q4_0, QK4_0><<<launch.blocks, launch.threads, 0, main_stream>>>(src0_ddc, src1_ddc, g);
            break;
        case v3_cuda::cpy_kernel::f32_q4_1:
            GGML_V3_ASSERT(ne % QK4_1 == 0);
            cpy_f32_q<v3_cuda::cpy_blck_f32_q4_1, QK4_1><<<launch.blocks, launch.threads, 0, main_stream>>>(src0_ddc, src1_ddc, g);
            break;
        case v3_cuda::cpy_kernel::none:
            fprintf(stderr, "%s: unsupported type combination (%s to %s)\n", __func__, ggml_v3_type_name(src0->type),
                    ggml_v3_type_name(src1->type));
            GGML_V3_FAIL();
    }
}

void ggml_v3_cuda_dup(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_UNUSED(src1);
    ggml_v3_cuda_cpy(src0, dst, nullptr);
}
