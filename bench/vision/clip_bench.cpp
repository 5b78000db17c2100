// The vision encoder at the size of the common LLaVA projector: a ViT-L/14 at 336 pixels (1024
// wide, 16 heads, 24 blocks, feed-forward 4096) with an MLP projector to 4096, random weights made
// here, in F16 and quantised to q4_0. Reported: images/s and GFLOPS of clip_image_encode, beside
// OpenBLAS SGEMM of the encoder's largest product shape (577 x 1024 x 4096) in the same run.
#include "clip-context.h"
#include "image/clip-image.h"
#include "tiny-projector.h"

#include "bench-threads.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr int64_t kImage = 336, kPatch = 14, kWidth = 1024, kHeads = 16, kBlocks = 24, kFf = 4096, kOut = 4096;

tiny_projector_config vit_l() {
    tiny_projector_config c;
    c.image_size  = kImage;
    c.patch_size  = kPatch;
    c.n_embd      = kWidth;
    c.n_head      = kHeads;
    c.n_ff        = kFf;
    c.n_layer     = kBlocks;
    c.n_mid       = kOut;
    c.n_out       = kOut;
    c.use_gelu    = false;
    c.matrix_type = GGML_TYPE_F16;
    return c;
}

// Multiply-adds of one image, counted twice: the patch convolution, the blocks that run (all but
// the last: projections, attention scores and values, feed-forward) and the projector.
double flops_per_image() {
    const double P = double(kImage / kPatch) * double(kImage / kPatch), T = P + 1, D = kWidth;
    const double conv      = 2 * P * D * 3 * kPatch * kPatch;
    const double block     = 2 * T * D * D * 4 + 2 * T * T * D * 2 + 2 * T * D * kFf * 2;
    const double projector = 2 * P * D * kOut + 2 * P * kOut * double(kOut);
    return conv + block * (kBlocks - 1) + projector;
}

// The two model files, written once per process (about 600 MB and 170 MB in memory-backed files).
struct models {
    tiny_gguf   f16;
    std::string f16_path;
    std::string q4_0;

    models() {
        tiny_projector(f16, vit_l());
        f16_path = f16.write();
        const std::string & path = f16_path;
        char                q4[] = "/tmp/qlfn-bench-clip-q4_0-XXXXXX";
        close(mkstemp(q4));
        q4_0 = q4;
        if (!clip_model_quantize(path.c_str(), q4_0.c_str(), GGML_TYPE_Q4_0)) {
            abort();
        }
    }
    ~models() { unlink(q4_0.c_str()); }
};

models & the_models() {
    static models m;
    return m;
}

void encode_args(benchmark::internal::Benchmark * b) {
    for (int quant : {0, 1}) {
        // One thread as well: on a shared machine it is the figure other work disturbs least.
        for (int nth : {1, 8, bench::all_threads()}) {
            b->Args({quant, nth});
        }
    }
    b->ArgNames({"q4_0", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

void BM_clip_image_encode(benchmark::State & state) {
    models &      m    = the_models();
    const bool    q4   = state.range(0) != 0;
    const int     nth  = int(state.range(1));
    clip_context * ctx = clip_model_load(q4 ? m.q4_0.c_str() : m.f16_path.c_str(), 0);
    if (ctx == nullptr) {
        state.SkipWithError("the model did not load");
        return;
    }
    clip_image_f32 img;
    img.width = img.height = int(kImage);
    img.values.resize(size_t(kImage * kImage * 3));
    std::mt19937                          rng(5);
    std::uniform_real_distribution<float> val(-2.0f, 2.0f);
    for (float & v : img.values) {
        v = val(rng);
    }
    std::vector<float> out(clip_embd_nbytes(ctx) / sizeof(float));
    clip_image_encode(ctx, nth, &img, out.data()); // warm the caches and the allocator
    for (auto _ : state) {
        if (!clip_image_encode(ctx, nth, &img, out.data())) {
            state.SkipWithError("encoding failed");
            break;
        }
    }
    state.counters["images/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOPS"]   = benchmark::Counter(flops_per_image() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    clip_free(ctx);
}
BENCHMARK(BM_clip_image_encode)->Apply(encode_args);

void sgemm_args(benchmark::internal::Benchmark * b) {
    b->Arg(1)->Arg(8)->Arg(bench::all_threads())->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
}

// C[4096 x 577] = W[4096 x 1024] x X[1024 x 577]: the feed-forward's first product of one image.
void BM_openblas_sgemm_577x1024x4096(benchmark::State & state) {
    const int m = 4096, n = 577, k = 1024;
    bench::aligned_vector<float> a(size_t(m) * k), b(size_t(k) * n), c(size_t(m) * n);
    std::mt19937                          rng(3);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    for (float & v : a) v = val(rng);
    for (float & v : b) v = val(rng);
    openblas_set_num_threads(int(state.range(0)));
    for (auto _ : state) {
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), m);
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * m * n * k / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_openblas_sgemm_577x1024x4096)->Apply(sgemm_args);

}  // namespace
