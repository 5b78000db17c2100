// The activations' quantiser: grid ((kx_padded + 255) / 256, ky), 256 threads; the padded row
// length is a multiple of 32, so every warp is whole and all its lanes take part in the shuffles.
#include "quantize.cuh"
#include "v3-cuda-products.cuh"

using namespace v3_cuda;

namespace {

__global__ void quantize_q8_1(const float * __restrict__ x, void * __restrict__ vy, const int kx, const int kx_padded) {
    const int ix = blockDim.x * blockIdx.x + threadIdx.x;
    if (ix >= kx_padded) {
        return;
    }
    const int iy = blockIdx.y;
    const int64_t i_padded = (int64_t) iy * kx_padded + ix;
    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t ib = i_padded / QK8_1;
    const int iqs = (int) (i_padded % QK8_1);

    const float xi = ix < kx ? x[(int64_t) iy * kx + ix] : 0.0f;
    const float amax = warp_max(fabsf(xi));
    const int8_t q = q8_1_code(xi, q8_1_up(amax), q8_1_inverse(amax));
    const int sum = warp_sum((int) q);

    y[ib].qs[iqs] = q;
    if (iqs > 0) {
        return;
    }
    const float d = q8_1_scale(amax);
    y[ib].d = f2h(d);
    y[ib].s = f2h(d * (float) sum);
}

} // namespace

void ggml_v3_quantize_row_q8_1_cuda(const float * x, void * vy, const int kx, const int ky, const int kx_padded,
                                    cudaStream_t stream) {
    const dim3 num_blocks((kx_padded + 255) / 256, ky, 1);
    quantize_q8_1<<<num_blocks, 256, 0, stream>>>(x, vy, kx, kx_padded);
}
