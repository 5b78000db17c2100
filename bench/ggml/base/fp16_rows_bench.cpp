// Throughput of the row conversions between float, half and bfloat16 (bytes read plus written).
#include "ggml-base.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Times one row converter, passed as a template argument, over a source row filled before the
// loop, so only conversion is measured.
template <typename Src, typename Dst, void (*convert)(const Src *, Dst *, int64_t)>
void BM_Row(benchmark::State & state) {
    const int64_t n = state.range(0);
    std::vector<Src> src(n);
    std::vector<Dst> dst(n);
    for (int64_t i = 0; i < n; ++i) {
        // Copies the low bytes of the index on a little-endian machine, so 16-bit sources step
        // through bit patterns and wrap: index 65537 gives pattern 1.
        std::memcpy(&src[i], &i, sizeof(Src) < sizeof(i) ? sizeof(Src) : sizeof(i));
    }
    for (auto _ : state) {
        convert(src.data(), dst.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Counts both sides of the conversion: 4096 floats to halves is 4096 * (4 + 2) = 24576 bytes
    // per iteration.
    state.counters["GB/s"] = benchmark::Counter((double) n * (sizeof(Src) + sizeof(Dst)) * state.iterations(),
                                                benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

BENCHMARK(BM_Row<float, ggml_fp16_t, ggml_fp32_to_fp16_row>)->Name("fp32_to_fp16_row")->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Row<ggml_fp16_t, float, ggml_fp16_to_fp32_row>)->Name("fp16_to_fp32_row")->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Row<float, ggml_bf16_t, ggml_fp32_to_bf16_row>)->Name("fp32_to_bf16_row")->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Row<ggml_bf16_t, float, ggml_bf16_to_fp32_row>)->Name("bf16_to_fp32_row")->Arg(4096)->Arg(1 << 20);

} // namespace
