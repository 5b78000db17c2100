// A 3x3 convolution (stride 1, padding 1) of a 64 x 64 feature map with 320 channels into 320
// channels, as the image-generation UNet computes it: IM2COL into F16 patch rows, then MUL_MAT
// with the F16 kernel. Reported: GFLOPS of the product (2 · 3·3·320 · 320 · 64·64) for the whole
// convolution, and the bytes IM2COL writes per second on its own, into F16 rows and into the F32
// rows the image networks' layer takes.
#include "ggml.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int64_t kW = 64, kH = 64, kC = 320, kK = 3;
constexpr int kThreads = 6;

struct ConvGraph {
    ggml_context * ctx;
    ggml_tensor * kernel;
    ggml_tensor * image;

    ConvGraph() {
        ggml_init_params p = {512ull * 1024 * 1024, nullptr, false};
        ctx = ggml_init(p);
        kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kK, kK, kC, kC);
        image = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kW, kH, kC, 1);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (int64_t i = 0; i < ggml_nelements(kernel); i++) ((ggml_fp16_t *) kernel->data)[i] = ggml_fp32_to_fp16(d(rng));
        for (int64_t i = 0; i < ggml_nelements(image); i++) ((float *) image->data)[i] = d(rng);
    }
    ~ConvGraph() { ggml_free(ctx); }

    void run(benchmark::State & state, ggml_tensor * out, int n_threads) {
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
        ggml_cplan plan = ggml_graph_plan(g, n_threads);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        for (auto _ : state) {
            ggml_graph_compute(g, &plan);
            benchmark::ClobberMemory();
        }
    }
};

void BM_Im2col3x3(benchmark::State & state, ggml_type type) {
    ConvGraph c;
    ggml_tensor * cols = ggml_im2col(c.ctx, c.kernel, c.image, 1, 1, 1, 1, 1, 1, true, type);
    c.run(state, cols, (int) state.range(0));
    state.counters["GB/s"] = benchmark::Counter((double) ggml_nbytes(cols) * state.iterations(),
                                                benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void BM_Conv2d3x3(benchmark::State & state) {
    ConvGraph c;
    ggml_tensor * out = ggml_conv_2d(c.ctx, c.kernel, c.image, 1, 1, 1, 1, 1, 1);
    c.run(state, out, (int) state.range(0));
    const double flops = 2.0 * kK * kK * kC * kC * kW * kH;
    state.counters["GFLOPS"] = benchmark::Counter(flops * state.iterations(), benchmark::Counter::kIsRate,
                                                  benchmark::Counter::kIs1000);
}

BENCHMARK_CAPTURE(BM_Im2col3x3, f16, GGML_TYPE_F16)->Arg(1)->Arg(kThreads)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Im2col3x3, f32, GGML_TYPE_F32)->Arg(1)->Arg(kThreads)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv2d3x3)->Arg(1)->Arg(kThreads)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
