// The denoising and decoding networks at full size: one 1.x UNet step at 512x512 (latent 64x64,
// batch 1 and 2) and one VAE decode of a 64x64 latent, with random F16 convolution kernels and F16
// matrices in memory, at 8 and all threads. Beside them in the same run (also at 1 thread): the
// 3x3 convolution of a 64x64x320 image to 320 channels (the UNet's most common one) as the tensor
// library computes it, as the networks' layer computes it and as an OpenBLAS SGEMM of the same
// product (and the layer by turns with that SGEMM); the FMA peak is clip_bench's BM_fma_peak, in
// the same program. Reports seconds, the compute buffer in MB and GFLOPS over the graph's counted
// matrix products (convolutions included).
#include "module/layers.h"
#include "networks/unet.h"
#include "networks/vae.h"

#include "bench-threads.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <memory>
#include <random>

namespace {

using bench::all_threads;

void threads_args(benchmark::internal::Benchmark * b) {
    b->Arg(8)->Arg(all_threads())->UseRealTime()->Unit(benchmark::kMillisecond);
}

void conv_args(benchmark::internal::Benchmark * b) {
    b->Arg(1);
    threads_args(b);
}

// Multiply-adds of every matrix product in the graph, twice.
double graph_flops(ggml_cgraph * gf) {
    double flops = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        const ggml_tensor * t = gf->nodes[i];
        if (t->op == GGML_OP_MUL_MAT) {
            flops += 2.0 * (double) t->src[0]->ne[0] * (double) ggml_nelements(t);
        }
    }
    return flops;
}

// Random values of the right scale; the time does not depend on them.
void fill_random(GGMLModule & module, const std::map<std::string, ggml_tensor *> & params) {
    module.alloc_params_buffer();
    std::mt19937                     rng(42);
    std::normal_distribution<float>  dist(0.0f, 0.02f);
    std::vector<float>               f32;
    std::vector<ggml_fp16_t>         f16;
    for (const auto & p : params) {
        ggml_tensor * t = p.second;
        const int64_t n = ggml_nelements(t);
        f32.resize((size_t) n);
        for (auto & v : f32) {
            v = dist(rng);
        }
        if (t->type == GGML_TYPE_F16) {
            f16.resize((size_t) n);
            ggml_fp32_to_fp16_row(f32.data(), f16.data(), n);
            ggml_backend_tensor_set(t, f16.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, f32.data(), 0, ggml_nbytes(t));
        }
    }
}

struct host {
    ggml_context * ctx;
    explicit host(size_t bytes) {
        ggml_init_params p = {bytes, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~host() { ggml_free(ctx); }
    ggml_tensor * filled(int64_t a, int64_t b, int64_t c, int64_t d) {
        ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            ((float *) t->data)[i] = 0.5f * std::sin(0.01f * (float) i);
        }
        return t;
    }
};

// A graph of the same forward in a scratch context, only to count its products.
template <class Build>
double count_flops(Build build) {
    ggml_init_params p   = {SD_MAX_MODULE_TENSORS * ggml_tensor_overhead() + ggml_graph_overhead_custom(10240, false), nullptr, true};
    ggml_context *   ctx = ggml_init(p);
    ggml_cgraph *    gf  = ggml_new_graph_custom(ctx, 10240, false);
    ggml_build_forward_expand(gf, build(ctx));
    const double flops = graph_flops(gf);
    ggml_free(ctx);
    return flops;
}

void report(benchmark::State & state, double flops, double buffer_mb, int threads) {
    state.counters["GFLOPS"]    = benchmark::Counter(flops * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    state.counters["buffer_MB"] = buffer_mb;
    state.counters["threads"]   = threads;
}

// ---- the 3x3 convolution 64x64x320 -> 320 ----

constexpr int64_t kSide = 64, kChannels = 320, kPatch = kChannels * 9;
constexpr double  kConvFlops = 2.0 * kSide * kSide * kChannels * kPatch;

void BM_conv3x3_openblas(benchmark::State & state) {
    openblas_set_num_threads((int) state.range(0));
    bench::aligned_vector<float> a((size_t) (kSide * kSide * kPatch), 0.01f), b((size_t) (kPatch * kChannels), 0.02f),
        c((size_t) (kSide * kSide * kChannels));
    for (auto _ : state) {
        // [pixels, patch] x [patch, channels]
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, (int) (kSide * kSide), (int) kChannels, (int) kPatch, 1.0f,
                    a.data(), (int) kPatch, b.data(), (int) kChannels, 0.0f, c.data(), (int) kChannels);
    }
    report(state, kConvFlops, 0, (int) state.range(0));
}
BENCHMARK(BM_conv3x3_openblas)->Apply(conv_args);

// The tensor library's own convolution (F16 columns, F16 x F16 row dot products).
void BM_conv3x3_library(benchmark::State & state) {
    host          h((size_t) 1 << 30);
    ggml_tensor * x = h.filled(kSide, kSide, kChannels, 1);
    ggml_tensor * w = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F16, 3, 3, kChannels, kChannels);
    for (int64_t i = 0; i < ggml_nelements(w); ++i) {
        ((ggml_fp16_t *) w->data)[i] = ggml_fp32_to_fp16(0.01f * (float) (i % 7));
    }
    ggml_cgraph * gf = ggml_new_graph(h.ctx);
    ggml_build_forward_expand(gf, ggml_conv_2d(h.ctx, w, x, 1, 1, 1, 1, 1, 1));
    for (auto _ : state) {
        ggml_graph_compute_with_ctx(h.ctx, gf, (int) state.range(0));
    }
    report(state, kConvFlops, 0, (int) state.range(0));
}
BENCHMARK(BM_conv3x3_library)->Apply(conv_args);

// The networks' Conv2d layer over the image, in h's context.
ggml_cgraph * conv_layer_graph(host & h) {
    Conv2d conv(kChannels, kChannels, {3, 3}, {1, 1}, {1, 1});
    conv.init(h.ctx, GGML_TYPE_F16);
    std::map<std::string, ggml_tensor *> params;
    conv.get_param_tensors(params);
    for (const auto & p : params) {
        for (int64_t i = 0; i < ggml_nelements(p.second); ++i) {
            ggml_set_f32_1d(p.second, (int) i, 0.01f * (float) (i % 7));
        }
    }
    ggml_cgraph * gf = ggml_new_graph(h.ctx);
    ggml_build_forward_expand(gf, conv.forward(h.ctx, h.filled(kSide, kSide, kChannels, 1)));
    return gf;
}

// The same convolution through the networks' layer.
void BM_conv3x3_layer(benchmark::State & state) {
    host          h((size_t) 1 << 30);
    ggml_cgraph * gf = conv_layer_graph(h);
    for (auto _ : state) {
        ggml_graph_compute_with_ctx(h.ctx, gf, (int) state.range(0));
    }
    report(state, kConvFlops, 0, (int) state.range(0));
}
BENCHMARK(BM_conv3x3_layer)->Apply(conv_args);

// The layer and OpenBLAS's product by turns within each iteration, one thread: on a shared
// machine the two benchmarks above run at different moments, here both rates come from the same
// seconds.
void BM_conv3x3_layer_by_turns(benchmark::State & state) {
    openblas_set_num_threads(1);
    bench::aligned_vector<float> a((size_t) (kSide * kSide * kPatch), 0.01f), b((size_t) (kPatch * kChannels), 0.02f),
        c((size_t) (kSide * kSide * kChannels));
    host          h((size_t) 1 << 30);
    ggml_cgraph * gf = conv_layer_graph(h);
    using clock = std::chrono::steady_clock;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        ggml_graph_compute_with_ctx(h.ctx, gf, 1);
        const auto t1 = clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, (int) (kSide * kSide), (int) kChannels, (int) kPatch, 1.0f,
                    a.data(), (int) kPatch, b.data(), (int) kChannels, 0.0f, c.data(), (int) kChannels);
        benchmark::ClobberMemory();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(clock::now() - t1).count();
    }
    const double flops = kConvFlops * (double) state.iterations();
    state.counters["GFLOPS_layer"]    = flops / ours * 1e-9;
    state.counters["GFLOPS_openblas"] = flops / theirs * 1e-9;
    state.counters["ratio"]           = theirs / ours;
    state.SetLabel(std::string("openblas ") + openblas_get_corename());
}
BENCHMARK(BM_conv3x3_layer_by_turns)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- networks ----

struct full_unet {
    ggml_backend_t             backend = ggml_backend_cpu_init();
    std::unique_ptr<UNetModel> unet    = std::make_unique<UNetModel>(backend, GGML_TYPE_F16, SD_VERSION_1X);
    full_unet() {
        std::map<std::string, ggml_tensor *> params;
        unet->get_param_tensors(params);
        fill_random(*unet, params);
    }
    ~full_unet() {
        unet.reset();
        ggml_backend_free(backend);
    }
};

void BM_unet_1x_step(benchmark::State & state, int batch) {
    static full_unet net;
    const int        threads = (int) state.range(0);
    host             h((size_t) 64 << 20);
    ggml_tensor *    x       = h.filled(64, 64, 4, batch);
    ggml_tensor *    t       = h.filled(batch, 1, 1, 1);
    ggml_tensor *    context = h.filled(768, 77, 1, 1);
    context                  = ggml_reshape_3d(h.ctx, context, 768, 77, 1);
    t                        = ggml_reshape_1d(h.ctx, t, batch);
    ggml_tensor * out        = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 64, 64, 4, batch);
    net.unet->release_compute_buffer();
    for (auto _ : state) {
        net.unet->compute(threads, x, t, context, nullptr, nullptr, -1, {}, 0.0f, &out);
    }
    const double flops = count_flops([&](ggml_context * ctx) {
        return net.unet->unet.forward(ctx, x, t, context, nullptr, nullptr, batch, {}, 0.0f);
    });
    report(state, flops, net.unet->compute_buffer_bytes() / 1048576.0, threads);
}
BENCHMARK_CAPTURE(BM_unet_1x_step, batch1, 1)->Apply(threads_args)->Iterations(3);
BENCHMARK_CAPTURE(BM_unet_1x_step, batch2, 2)->Apply(threads_args)->Iterations(2);

void BM_vae_decode(benchmark::State & state) {
    static ggml_backend_t                 backend = ggml_backend_cpu_init();
    static std::unique_ptr<AutoEncoderKL> vae     = [] {
        auto v = std::make_unique<AutoEncoderKL>(backend, GGML_TYPE_F16, true, false);
        std::map<std::string, ggml_tensor *> params;
        v->get_param_tensors(params);
        fill_random(*v, params);
        return v;
    }();
    const int     threads = (int) state.range(0);
    host          h((size_t) 16 << 20);
    ggml_tensor * z   = h.filled(64, 64, 4, 1);
    ggml_tensor * out = nullptr;
    host          result((size_t) 8 << 20);
    for (auto _ : state) {
        out = nullptr;
        vae->compute(threads, z, true, &out, result.ctx);
    }
    const double flops = count_flops([&](ggml_context * ctx) { return vae->ae.decode(ctx, z); });
    report(state, flops, vae->compute_buffer_bytes() / 1048576.0, threads);
}
BENCHMARK(BM_vae_decode)->Apply(threads_args)->Iterations(2);

} // namespace
