// Dot products of the v2 block formats in both layouts: one weight row after another against one
// activation row, as a single-column product reads them, and the activation quantisers that convert
// the product's f32 operand. Reports weight bytes per second (rows beyond the caches are bound by
// memory bandwidth) and values multiplied per second.
#include "quants/v2-quants.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// The half table the dots read is filled by the first context.
void fill_tables() {
    static const bool filled = [] {
        ggml_v2_free(ggml_v2_init({1024, nullptr, false}));
        return true;
    }();
    (void) filled;
}

std::vector<float> uniform_row(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> x(n);
    for (float & v : x) v = u(rng);
    return x;
}

// rows x k weights of `type` (under the layout `is_newer` names) against one activation row.
void BM_V2VecDot(benchmark::State & state, ggml_v2_type type, bool is_newer) {
    fill_tables();
    SetQuantsUnshuffled(is_newer);
    const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(type);
    const int k = 4096, rows = int(state.range(0));
    const size_t row_bytes = size_t(k) * GGML_V2_TYPE_SIZE[type] / GGML_V2_BLCK_SIZE[type];
    const size_t act_bytes = size_t(k) * GGML_V2_TYPE_SIZE[fns.vec_dot_type] / GGML_V2_BLCK_SIZE[fns.vec_dot_type];
    const std::vector<float> x = uniform_row(size_t(k) * rows, 1), a = uniform_row(k, 2);
    std::vector<uint8_t> qx(row_bytes * rows), qa(act_bytes);
    fns.quantize_row_q_reference(x.data(), qx.data(), k * rows);
    fns.quantize_row_q_dot(a.data(), qa.data(), k);
    float s = 0;
    for (auto _ : state) {
        for (int r = 0; r < rows; ++r) {
            fns.vec_dot_q(k, &s, qx.data() + r * row_bytes, qa.data());
            benchmark::DoNotOptimize(s);
        }
    }
    SetQuantsUnshuffled(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(qx.size()));
    state.counters["values/s"] = benchmark::Counter(double(state.iterations()) * k * rows, benchmark::Counter::kIsRate);
}

// Rows within the caches (64) and beyond them (4096: 10 to 18 MiB of weights).
#define V2_DOT(name, type, newer) BENCHMARK_CAPTURE(BM_V2VecDot, name, type, newer)->Arg(64)->Arg(4096)
V2_DOT(q4_0_newer, GGML_V2_TYPE_Q4_0, true);
V2_DOT(q4_1_newer, GGML_V2_TYPE_Q4_1, true);
V2_DOT(q5_0_newer, GGML_V2_TYPE_Q5_0, true);
V2_DOT(q5_1_newer, GGML_V2_TYPE_Q5_1, true);
V2_DOT(q8_0, GGML_V2_TYPE_Q8_0, true);
V2_DOT(q4_0_legacy, GGML_V2_TYPE_Q4_0, false);
V2_DOT(q4_1_legacy, GGML_V2_TYPE_Q4_1, false);
V2_DOT(q4_2_legacy, GGML_V2_TYPE_Q4_2, false);
V2_DOT(q4_3_legacy, GGML_V2_TYPE_Q4_3, false);
V2_DOT(q5_0_legacy, GGML_V2_TYPE_Q5_0, false);
V2_DOT(q5_1_legacy, GGML_V2_TYPE_Q5_1, false);

// The activation side: f32 values per second into 8-bit blocks.
void BM_V2QuantizeActivations(benchmark::State & state, ggml_v2_quantize_row_q_t quantize, size_t block_bytes) {
    const int k = 4096;
    const std::vector<float> a = uniform_row(k, 3);
    std::vector<uint8_t> q(k / 32 * block_bytes);
    for (auto _ : state) {
        quantize(a.data(), q.data(), k);
        benchmark::DoNotOptimize(q.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k * int64_t(sizeof(float)));
}
BENCHMARK_CAPTURE(BM_V2QuantizeActivations, q8_0, ggml_v2_quantize_row_q8_0, 36);
BENCHMARK_CAPTURE(BM_V2QuantizeActivations, q8_1, ggml_v2_quantize_row_q8_1, 40);
BENCHMARK_CAPTURE(BM_V2QuantizeActivations, q8_1b, ggml_v2_quantize_row_q8_1b_v2, 44);

} // namespace
