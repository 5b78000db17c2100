// Conditioning with the full-size 1.x and XL text encoders (weights of zero: time does not depend
// on their values), at one thread and at all threads, beside the same matrix products run alone
// and the machine's FMA peak measured in the same run. Reports ms per prompt and GFLOPS of the
// products; the encoder should take at most 1.5 times the products' time.
#include "networks/clip/clip-conditioner.h"

#include "bench-threads.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <memory>

namespace {

// Multiply-add FLOPs of one encoder pass over 77 tokens: projections, MLP and attention products.
double encoder_flops(const clip_text_config & c) {
    const double T = 77, d = (double) c.hidden_size, f = (double) c.intermediate_size;
    // Per token and layer there are four d x d projections, two d x f MLP products and two
    // attention products over T positions; the leading 2 counts a multiply and an add. With d 768,
    // f 3072 and 12 layers the bracket is 7196160 and the result about 13.3e9, beyond 32-bit
    // range, hence the doubles.
    return (double) c.n_layer * 2 * T * (4 * d * d + 2 * d * f + 2 * T * d);
}

// Owns the backend, the encoder built on it and a small context holding the token ids. The backend
// is created by its member initialiser, so it exists before the constructor body hands it to the
// encoder.
struct conditioner {
    ggml_backend_t                                     backend = ggml_backend_cpu_init();
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> clip;
    ggml_context *                                     ctx = nullptr;
    ggml_tensor *                                      ids = nullptr;

    explicit conditioner(SDVersion version) {
        clip = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(backend, GGML_TYPE_F16, version, 1);
        clip->alloc_params_buffer();
        // The context has 1 MiB of its own and allocates tensor data, so ids can be written
        // directly after it is created.
        ggml_init_params p = {1 << 20, nullptr, false};
        ctx                = ggml_init(p);
        ids                = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 77);
        // Fills all 77 positions: 49406 at position 0, 321 to 339 at positions 1 to 19, and 49407
        // in the remaining 57.
        for (int i = 0; i < 77; ++i) {
            ((int32_t *) ids->data)[i] = i == 0 ? 49406 : i < 20 ? 320 + i : 49407;
        }
    }
    ~conditioner() {
        // The encoder has to go before the backend it was built on. Left to the member destructor,
        // it would be released after this body, when the backend is already freed.
        clip.reset();
        ggml_free(ctx);
        ggml_backend_free(backend);
    }
};

void BM_conditioning(benchmark::State & state, SDVersion version) {
    // The library calls this function several times, for each thread count and while it settles
    // the iteration count. The static map builds the encoder once per version and reuses it, and
    // building is never inside the timed loop.
    static std::map<int, std::unique_ptr<conditioner>> cache;
    auto & c = cache[(int) version];
    if (!c) {
        c = std::make_unique<conditioner>(version);
    }
    // An argument of 0 stands for all threads; the other benchmarks here read it the same way.
    const int threads = state.range(0) == 0 ? bench::all_threads() : (int) state.range(0);
    ggml_tensor * out = nullptr;
    for (auto _ : state) {
        out = nullptr;
        c->clip->compute(threads, c->ids, c->ids, 0, false, &out, c->ctx);
    }
    double flops = encoder_flops(clip_text_config_of(version == SD_VERSION_2X ? OPEN_CLIP_VIT_H_14 : OPENAI_CLIP_VIT_L_14));
    // XL runs two text encoders on a prompt, so the work of both is added.
    if (version == SD_VERSION_XL) {
        flops += encoder_flops(clip_text_config_of(OPEN_CLIP_VIT_BIGG_14));
    }
    // Work per pass times passes, in units of 1e9, divided by elapsed time.
    state.counters["GFLOPS"] = benchmark::Counter(flops * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}

// The same weight products (F16 weights, F32 tokens), one graph of them alone.
void BM_products(benchmark::State & state, SDVersion version) {
    std::vector<clip_text_config> encoders = {clip_text_config_of(version == SD_VERSION_2X ? OPEN_CLIP_VIT_H_14 : OPENAI_CLIP_VIT_L_14)};
    if (version == SD_VERSION_XL) {
        encoders.push_back(clip_text_config_of(OPEN_CLIP_VIT_BIGG_14));
    }
    size_t bytes = 0;
    for (const auto & e : encoders) {
        bytes += (size_t) e.n_layer * (4 * e.hidden_size * e.hidden_size + 2 * e.hidden_size * e.intermediate_size) * 2 +
                 (size_t) 77 * (e.hidden_size + e.intermediate_size) * 4 * 4;
    }
    ggml_init_params p   = {bytes + (64 << 20), nullptr, false};
    ggml_context *   ctx = ggml_init(p);
    ggml_cgraph *    gf  = ggml_new_graph_custom(ctx, 8192, false);
    double           flops = 0;
    for (const auto & e : encoders) {
        // x has the encoder's hidden width and h its MLP width. All layers read these same two
        // inputs; no product feeds another.
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.hidden_size, 77);
        ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.intermediate_size, 77);
        ggml_set_zero(x);
        ggml_set_zero(h);
        for (int64_t l = 0; l < e.n_layer; ++l) {
            // Each of the four projections gets its own weight tensor in every layer, so the run
            // reads as much weight memory as full-size layers hold instead of reusing one cached
            // matrix.
            for (int k = 0; k < 4; ++k) {
                ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, e.hidden_size, e.hidden_size);
                ggml_set_zero(w);
                // Nothing consumes a product's result, so each one has to be added to the graph as
                // an output of its own or it would not be computed.
                ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
            }
            // ggml_mul_mat requires the first dimensions to match: w1 takes hidden width to MLP
            // width and so pairs with x, while w2 goes back and pairs with h.
            ggml_tensor * w1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, e.hidden_size, e.intermediate_size);
            ggml_tensor * w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, e.intermediate_size, e.hidden_size);
            ggml_set_zero(w1);
            ggml_set_zero(w2);
            ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w1, x));
            ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w2, h));
        }
        flops += encoder_flops(e);
    }
    const int threads = state.range(0) == 0 ? bench::all_threads() : (int) state.range(0);
    for (auto _ : state) {
        ggml_graph_compute_with_ctx(ctx, gf, threads);
    }
    state.counters["GFLOPS"] = benchmark::Counter(flops * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
    ggml_free(ctx);
}

// Single-precision FMA peak: eight independent chains per thread.
void BM_fma_peak(benchmark::State & state) {
    const int threads = state.range(0) == 0 ? bench::all_threads() : (int) state.range(0);
    const long iters  = 1 << 22;
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                __m256 a[8];
                for (int i = 0; i < 8; ++i) {
                    // Different starting values keep the eight chains from being identical
                    // computations that could be merged into one.
                    a[i] = _mm256_set1_ps(1.0f + i * 1e-3f);
                }
                // Repeated a * m + c settles near c / (1 - m), which is about 1, so the values
                // never drift into denormals or infinity, where the timing could change.
                const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-6f);
                for (long i = 0; i < iters; ++i) {
                    for (int k = 0; k < 8; ++k) {
                        a[k] = _mm256_fmadd_ps(a[k], m, c);
                    }
                }
                float sink[8];
                _mm256_storeu_ps(sink, _mm256_add_ps(a[0], a[7]));
                benchmark::DoNotOptimize(sink);
            });
        }
        for (auto & th : pool) {
            th.join();
        }
    }
    // The factors are 8 chains, 8 floats per vector and 2 operations per FMA. One thread does
    // 4194304 * 128, about 0.537e9 operations, per iteration.
    state.counters["GFLOPS"] =
        benchmark::Counter((double) threads * iters * 8 * 8 * 2 * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}

} // namespace

// Arg(1) is the single-thread run and Arg(0) the run on all threads. Real time is used because
// worker threads do much of the work, which the main thread's CPU time would leave out.
BENCHMARK_CAPTURE(BM_conditioning, sd1, SD_VERSION_1X)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_products, sd1, SD_VERSION_1X)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_conditioning, xl, SD_VERSION_XL)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_products, xl, SD_VERSION_XL)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Has the same thread arguments as the runs above, so each can be set against a peak at its own
// thread count, plus a point at eight threads.
BENCHMARK(BM_fma_peak)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
