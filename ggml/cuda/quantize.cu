// The q8_1 activation quantiser: one thread per value of the padded rows, one warp per block.
#include "quantize.cuh"

// Threads past the padded row end are whole warps (kx_padded is a multiple of 32), so the lanes
// left all take part in the shuffles.
static __global__ void quantize_q8_1(const float * __restrict__ x, void * __restrict__ vy, const int64_t kx, const int64_t kx_padded) {
    const int64_t ix = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    if (ix >= kx_padded) {
        return;
    }
    const int64_t iy = blockIdx.y;
    const int64_t i_padded = iy * kx_padded + ix;
    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t ib = i_padded / QK8_1;
    const int iqs = (int) (i_padded % QK8_1);

    const float xi = ix < kx ? x[iy * kx + ix] : 0.0f;
    const float amax = warp_reduce_max(fabsf(xi));
    const float sum = warp_reduce_sum(xi);

    y[ib].qs[iqs] = quantize_q8_1_code(xi, amax);
    if (iqs > 0) {
        return;
    }
    y[ib].d = ggml_cuda_fp32_to_fp16(amax / 127.0f);
    y[ib].s = ggml_cuda_fp32_to_fp16(sum);
}

void quantize_row_q8_1_cuda(const float * x, void * vy, const int64_t kx, const int64_t ky, const int64_t kx_padded, cudaStream_t stream) {
    const int64_t block_num_x = (kx_padded + 255) / 256;
    const dim3 block_size(256, 1, 1);
    const size_t row_bytes = (size_t) (kx_padded / QK8_1) * sizeof(block_q8_1);
    for (int64_t row0 = 0; row0 < ky;) {
        const int64_t rows = quantize_q8_1_launch_rows(ky, row0);
        const dim3 num_blocks((unsigned) block_num_x, (unsigned) rows, 1);
        quantize_q8_1<<<num_blocks, block_size, 0, stream>>>(x + row0 * kx, (char *) vy + row0 * row_bytes, kx,
                                                             kx_padded);
        row0 += rows;
    }
}
