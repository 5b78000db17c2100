// The v2 row kernels an evaluation step spends its non-product time in (RMS norm, soft-max over the
// attention scores, RoPE, the F32 to F16 copy into the cache, GELU), each as a one-node graph run
// through the executor on 1 and 4 threads. Reports bytes read and written per second; these rows fit
// the caches, so the figures compare with the core's load/store rate rather than memory bandwidth.
#include "ggml_v2.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <random>

namespace {

using node_fn = std::function<ggml_v2_tensor *(ggml_v2_context *, ggml_v2_tensor *)>;

// Runs node(x) for x of ne0 x ne1 x ne2 floats; bytes_per_elem counts what one element costs.
void BM_V2Rows(benchmark::State & state, node_fn node, int64_t ne0, int64_t ne1, int64_t ne2, double bytes_per_elem) {
    ggml_v2_context * ctx = ggml_v2_init({ size_t(64) << 20, nullptr, false });
    ggml_v2_tensor *  x   = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, ne0, ne1, ne2);
    std::mt19937      rng(1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (int64_t i = 0; i < ggml_v2_nelements(x); ++i) {
        static_cast<float *>(x->data)[i] = dist(rng);
    }
    ggml_v2_cgraph gf = ggml_v2_build_forward(node(ctx, x));
    gf.n_threads      = int(state.range(0));
    for (auto _ : state) {
        ggml_v2_graph_compute(ctx, &gf);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * double(ggml_v2_nelements(x)) * bytes_per_elem));
    ggml_v2_free(ctx);
}

ggml_v2_tensor * rms_norm(ggml_v2_context * c, ggml_v2_tensor * x) { return ggml_v2_rms_norm(c, x); }
ggml_v2_tensor * soft_max(ggml_v2_context * c, ggml_v2_tensor * x) { return ggml_v2_soft_max_inplace(c, x); }
ggml_v2_tensor * rope(ggml_v2_context * c, ggml_v2_tensor * x) { return ggml_v2_rope_inplace(c, x, 100, int(x->ne[0]), 0); }
ggml_v2_tensor * gelu(ggml_v2_context * c, ggml_v2_tensor * x) { return ggml_v2_gelu(c, x); }
ggml_v2_tensor * to_cache(ggml_v2_context * c, ggml_v2_tensor * x) {
    return ggml_v2_cpy(c, x, ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F16, ggml_v2_nelements(x)));
}

} // namespace

// A 4096-wide hidden state of 8 tokens; scores of 32 heads x 8 queries over 512 keys; 8 tokens of
// 32 heads of 128.
BENCHMARK_CAPTURE(BM_V2Rows, rms_norm_4096x8, rms_norm, 4096, 8, 1, 8.0)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_V2Rows, soft_max_512x8x32, soft_max, 512, 8, 32, 8.0)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_V2Rows, rope_128x32x8, rope, 128, 32, 8, 8.0)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_V2Rows, gelu_11008x8, gelu, 11008, 8, 1, 8.0)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_V2Rows, cpy_f32_f16_4096x8, to_cache, 4096, 8, 1, 6.0)->Arg(1)->Arg(4)->UseRealTime();
