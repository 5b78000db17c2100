// Throughput of the noise generators (values per second, the latent of a 512 by 512 image per call)
// and of Canny preprocessing (pixels per second) at control-image sizes.
#include "imagegen.h"
#include "pipeline/rng.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

template <typename Rng> static void BM_randn(benchmark::State & state) {
    Rng rng;
    // Seeded once outside the loop, so each call continues the same stream and seeding is not
    // timed.
    rng.manual_seed(42);
    const uint32_t n = (uint32_t) state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rng.randn(n));
    }
    state.counters["values/s"] = benchmark::Counter((double) n * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_randn, STDDefaultRNG)->Arg(64 * 64 * 4);
BENCHMARK_TEMPLATE(BM_randn, PhiloxRNG)->Arg(64 * 64 * 4);

static void BM_canny(benchmark::State & state) {
    const int    side  = (int) state.range(0);
    const size_t bytes = (size_t) side * side * 3;
    for (auto _ : state) {
        // Filling the input stays off the clock.
        state.PauseTiming();
        uint8_t * img = (uint8_t *) malloc(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            // i / 3 is the pixel and its remainder by side the column: the left half is 40, the
            // right 220, which leaves one vertical edge. At side 256, byte 384 is pixel 128,
            // column 128, so 220.
            img[i] = (uint8_t) ((i / 3) % side < (size_t) side / 2 ? 40 : 220);
        }
        state.ResumeTiming();
        uint8_t * out = preprocess_canny(img, side, side, false, 0.08f, 0.08f, 0.8f, 1.0f);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.counters["pixels/s"] =
        benchmark::Counter((double) side * side * state.iterations(), benchmark::Counter::kIsRate);
    // Counts the RGB bytes twice per call; at side 512 that is 2 * 786432 = 1572864 bytes.
    state.counters["GB/s"] = benchmark::Counter((double) bytes * 2 * state.iterations(), benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
}
BENCHMARK(BM_canny)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
