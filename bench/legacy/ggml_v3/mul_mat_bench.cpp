// MUL_MAT of the v3 library on one thread through its kernel (INIT converts the activations, then
// COMPUTE walks the 16 x 16 tiles): one column (a decoding step) and a batch of 32 (a prompt),
// reported in floating-point operations per second (2 per weight and column).
#include "ggml_v3-impl.h"
#include "kernels/kernels.h"
#include "quants/quants.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Builds every tensor in one context outside the timed loop: float weights, their encoded copy, N
// activation columns and the result. Each iteration then runs INIT and COMPUTE on the same
// parameter block, so the conversion of the activations is part of the measured time.
void BM_V3MulMat(benchmark::State & state, ggml_v3_type type) {
    const int64_t K = 4096, M = 4096, N = state.range(0);
    // Six bytes per weight hold the 4-byte source float and an encoded copy of up to 2 bytes
    // (f16). As M equals K, 8 bytes per K x N element cover both the float activations and dst; a
    // different M needs this sum redone.
    ggml_v3_context * ctx = ggml_v3_init({ size_t(K) * M * 6 + size_t(K) * N * 8 + (64 << 20), nullptr, false });
    ggml_v3_tensor * wf = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, K, M);
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, K, N);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int64_t i = 0; i < K * M; ++i) static_cast<float *>(wf->data)[i] = u(rng);
    for (int64_t i = 0; i < K * N; ++i) static_cast<float *>(a->data)[i] = u(rng);
    ggml_v3_tensor * w = wf;
    if (type != GGML_V3_TYPE_F32) {
        w = ggml_v3_new_tensor_2d(ctx, type, K, M);
        int64_t hist[16] = {};
        ggml_v3_quantize_chunk(type, static_cast<float *>(wf->data), w->data, 0, int(K * M), hist);
    }
    ggml_v3_tensor * dst = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, M, N);
    const ggml_v3_type vdt = ggml_v3_internal_get_type_traits(type).vec_dot_type;
    // Room for all N columns in the weights' dot-product partner type. INIT fills it and COMPUTE
    // reads it, so the two calls can't be swapped.
    std::vector<uint8_t> work(ggml_v3_row_size(vdt, K * N) + 64);
    ggml_v3_compute_params p = { GGML_V3_TASK_INIT, 0, 1, work.size(), work.data() };
    for (auto _ : state) {
        p.type = GGML_V3_TASK_INIT;
        ggml_v3_compute_forward_mul_mat(&p, w, a, dst);
        p.type = GGML_V3_TASK_COMPUTE;
        ggml_v3_compute_forward_mul_mat(&p, w, a, dst);
        benchmark::DoNotOptimize(dst->data);
    }
    // With N = 1 an iteration counts 2 x 4096 x 4096 = 33,554,432 operations. The byte figure
    // below counts the weights once per iteration, at N = 32 too.
    state.counters["FLOPS"] = benchmark::Counter(2.0 * double(K) * M * N * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ggml_v3_nbytes(w)));
    ggml_v3_free(ctx);
}

#define V3_MUL_MAT(name, type) BENCHMARK_CAPTURE(BM_V3MulMat, name, type)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)
V3_MUL_MAT(f16, GGML_V3_TYPE_F16);
V3_MUL_MAT(q4_0, GGML_V3_TYPE_Q4_0);
V3_MUL_MAT(q8_0, GGML_V3_TYPE_Q8_0);
V3_MUL_MAT(q4_K, GGML_V3_TYPE_Q4_K);
V3_MUL_MAT(q6_K, GGML_V3_TYPE_Q6_K);

} // namespace
