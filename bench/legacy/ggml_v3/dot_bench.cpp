// Dot products of the v3 block formats: one weight row after another against one activation row,
// as a single-column product reads them. Reports weight bytes per second (the product is bound by
// memory bandwidth for rows that leave the caches) and the elements multiplied.
#include "ggml_v3-impl.h"
#include "quants/quants.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

void fill_tables() {
    static const bool filled = [] {
        ggml_v3_free(ggml_v3_init({ 1024, nullptr, false }));
        return true;
    }();
    (void) filled;
}

// rows x k weights of `type` against one activation row quantised to its partner.
void BM_V3VecDot(benchmark::State & state, ggml_v3_type type) {
    fill_tables();
    const int k = 4096, rows = int(state.range(0));
    const ggml_v3_type_traits_t w = ggml_v3_internal_get_type_traits(type);
    const ggml_v3_type_traits_t p = ggml_v3_internal_get_type_traits(w.vec_dot_type);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> x(size_t(k) * rows), a(k);
    for (float & v : x) v = u(rng);
    for (float & v : a) v = u(rng);
    const size_t row_bytes = ggml_v3_row_size(type, k);
    std::vector<uint8_t> qx(row_bytes * rows), qa(ggml_v3_row_size(w.vec_dot_type, k));
    int64_t hist[16] = {};
    if (w.is_quantized) {
        ggml_v3_quantize_chunk(type, x.data(), qx.data(), 0, k * rows, hist);
    } else if (type == GGML_V3_TYPE_F16) {
        ggml_v3_fp32_to_fp16_row(x.data(), reinterpret_cast<ggml_v3_fp16_t *>(qx.data()), k * rows);
    } else {
        std::memcpy(qx.data(), x.data(), qx.size());
    }
    if (p.from_float) {
        p.from_float(a.data(), qa.data(), k);
    } else {
        std::memcpy(qa.data(), a.data(), qa.size());
    }
    float s = 0;
    for (auto _ : state) {
        for (int r = 0; r < rows; ++r) {
            w.vec_dot(k, &s, qx.data() + r * row_bytes, qa.data());
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(qx.size()));
    state.counters["elements/s"] = benchmark::Counter(double(state.iterations()) * k * rows, benchmark::Counter::kIsRate);
}

// Rows within the caches (64) and beyond them (4096: 9 to 64 MiB of weights).
#define V3_DOT(name, type) BENCHMARK_CAPTURE(BM_V3VecDot, name, type)->Arg(64)->Arg(4096)
V3_DOT(f32, GGML_V3_TYPE_F32);
V3_DOT(f16, GGML_V3_TYPE_F16);
V3_DOT(q4_0, GGML_V3_TYPE_Q4_0);
V3_DOT(q4_1, GGML_V3_TYPE_Q4_1);
V3_DOT(q5_0, GGML_V3_TYPE_Q5_0);
V3_DOT(q5_1, GGML_V3_TYPE_Q5_1);
V3_DOT(q8_0, GGML_V3_TYPE_Q8_0);
V3_DOT(q2_K, GGML_V3_TYPE_Q2_K);
V3_DOT(q3_K, GGML_V3_TYPE_Q3_K);
V3_DOT(q4_K, GGML_V3_TYPE_Q4_K);
V3_DOT(q5_K, GGML_V3_TYPE_Q5_K);
V3_DOT(q6_K, GGML_V3_TYPE_Q6_K);

} // namespace
