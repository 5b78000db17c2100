// The v2 matrix product through graph execution: a weight of 2048 x 2048 in F16 and in the quantised
// types of both layouts against 1 (a generated token) and 32 (a prompt batch) input columns, on 1 and
// 4 threads. Reports multiply-adds as GFLOPS (two operations each) and weight bytes per second, which
// bounds the single-column product.
#include "ggml_v2-impl.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_V2MulMat(benchmark::State & state, ggml_v2_type type, bool is_newer) {
    const int k = 2048, rows = 2048, cols = int(state.range(0)), n_threads = int(state.range(1));
    SetQuantsUnshuffled(is_newer);
    ggml_v2_context * ctx = ggml_v2_init({size_t(64) << 20, nullptr, false});
    ggml_v2_tensor *  w   = ggml_v2_new_tensor_2d(ctx, type, k, rows);
    ggml_v2_tensor *  x   = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, k, cols);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> values(size_t(k) * rows);
    for (float & v : values) v = u(rng);
    if (type == GGML_V2_TYPE_F16) {
        ggml_v2_fp32_to_fp16_row(values.data(), static_cast<ggml_v2_fp16_t *>(w->data), values.size());
    } else {
        ggml_v2_get_quantize_fns(type).quantize_row_q_reference(values.data(), w->data, int(values.size()));
    }
    float * xd = static_cast<float *>(x->data);
    for (int i = 0; i < k * cols; ++i) xd[i] = u(rng);
    ggml_v2_tensor * y  = ggml_v2_mul_mat(ctx, w, x);
    ggml_v2_cgraph   gf = ggml_v2_build_forward(y);
    gf.n_threads        = n_threads;
    for (auto _ : state) {
        ggml_v2_graph_compute(ctx, &gf);
        benchmark::DoNotOptimize(y->data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ggml_v2_nbytes(w)));
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * k * rows * cols * double(state.iterations()) * 1e-9,
                                                  benchmark::Counter::kIsRate);
    ggml_v2_free(ctx);
    SetQuantsUnshuffled(false);
}

#define V2_MUL_MAT(name, type, newer) \
    BENCHMARK_CAPTURE(BM_V2MulMat, name, type, newer)->ArgsProduct({{1, 32}, {1, 4}})->UseRealTime()
V2_MUL_MAT(f16, GGML_V2_TYPE_F16, false);
V2_MUL_MAT(q4_0_newer, GGML_V2_TYPE_Q4_0, true);
V2_MUL_MAT(q4_0_legacy, GGML_V2_TYPE_Q4_0, false);
V2_MUL_MAT(q4_2_legacy, GGML_V2_TYPE_Q4_2, false);
V2_MUL_MAT(q5_1_newer, GGML_V2_TYPE_Q5_1, true);
V2_MUL_MAT(q8_0, GGML_V2_TYPE_Q8_0, true);

} // namespace
