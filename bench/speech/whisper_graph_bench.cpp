// The encoder per 30 s window and the decoder per step, at the real tiny and base sizes with random
// F16 and Q8_0 weights, beside OpenBLAS's single-precision product of the encoder's first MLP
// matrix (1500 x 384 x 1536) in the same run.
#include "bench-threads.h"
#include "graph/whisper-graph.h"
#include "state/whisper-kv-cache.h"
#include "tiny-whisper.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <map>
#include <memory>
#include <random>

namespace {

struct model_size {
    const char * name;
    int          width, heads, layers;
};
const model_size k_sizes[] = { { "tiny", 384, 6, 4 }, { "base", 512, 8, 6 } };

void quiet(enum ggml_log_level, const char *, void *) {}

struct context_deleter {
    void operator()(whisper_context * ctx) const { whisper_free(ctx); }
};
using context_ptr = std::unique_ptr<whisper_context, context_deleter>;

// A context with its default state, written once per size and file type.
whisper_context * model(int size, int ftype) {
    static std::map<std::pair<int, int>, context_ptr> models;
    auto it = models.find({ size, ftype });
    if (it != models.end()) {
        return it->second.get();
    }
    whisper_log_set(quiet, nullptr);
    const model_size & s = k_sizes[size];
    tiny_whisper_config c;
    c.n_audio_state = c.n_text_state = s.width;
    c.n_audio_head = c.n_text_head = s.heads;
    c.n_audio_layer = c.n_text_layer = s.layers;
    c.ftype = ftype;
    tiny_whisper_file file = tiny_whisper(c);
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    whisper_context * ctx = whisper_init_from_buffer_with_params(file.bytes.data(), file.bytes.size(), p);
    models[{ size, ftype }].reset(ctx);
    if (ctx != nullptr) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 0.5f);
        std::vector<float> mel((size_t) 80 * 3000);
        for (float & v : mel) {
            v = u(rng);
        }
        whisper_set_mel(ctx, mel.data(), 3000, 80);
    }
    return ctx;
}

// Multiply-adds of one window: the two convolutions, every layer's projections, attention and MLP,
// and the cross projection of every decoder layer.
double encoder_flops(const model_size & s) {
    const double A = s.width, n = 1500, frames = 3000;
    const double conv = 2 * 3 * 80 * A * frames + 2 * 3 * A * A * n;
    const double layer = 2 * 4 * A * A * n + 2 * 2 * A * 4 * A * n + 2 * 2 * n * n * A;
    const double cross = 2 * 2 * A * A * n;
    return conv + s.layers * (layer + cross);
}

void graph_args(benchmark::internal::Benchmark * b) {
    for (int size : { 0, 1 }) {
        for (int ftype : { 1, 7 }) {
            for (int nth : { 4, 8, bench::all_threads() }) {
                b->Args({ size, ftype, nth });
            }
        }
    }
    b->ArgNames({ "base", "ftype", "threads" })->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_whisper_encode(benchmark::State & state) {
    const int size = (int) state.range(0);
    whisper_context * ctx = model(size, (int) state.range(1));
    const int nth = (int) state.range(2);
    if (ctx == nullptr || whisper_encode(ctx, 0, nth) != 0) {
        state.SkipWithError("the model did not load or encode");
        return;
    }
    for (auto _ : state) {
        whisper_encode(ctx, 0, nth);
    }
    state.counters["GFLOPS"] =
        benchmark::Counter(encoder_flops(k_sizes[size]) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_whisper_encode)->Apply(graph_args)->Iterations(3);

void decode_args(benchmark::internal::Benchmark * b) {
    for (int size : { 0, 1 }) {
        for (int ftype : { 1, 7 }) {
            for (int nth : { 4, 8, bench::all_threads() }) {
                for (int n_decoders : { 1, 5 }) {
                    b->Args({ size, ftype, nth, n_decoders });
                }
            }
        }
    }
    b->ArgNames({ "base", "ftype", "threads", "decoders" })->UseRealTime()->Unit(benchmark::kMillisecond);
}

// One step of n decoders after a 16-token prompt that they share: one token each at position 16,
// dropped again after the step so every iteration decodes the same shape.
void BM_whisper_decode_step(benchmark::State & state) {
    whisper_context * ctx = model((int) state.range(0), (int) state.range(1));
    const int nth = (int) state.range(2);
    const int n_decoders = (int) state.range(3);
    if (ctx == nullptr || whisper_encode(ctx, 0, nth) != 0) {
        state.SkipWithError("the model did not load or encode");
        return;
    }
    whisper_state & s = *ctx->state;
    std::vector<whisper_token> prompt(16, 300);
    prompt[0] = whisper_token_sot(ctx);
    if (whisper_decode(ctx, prompt.data(), 16, 0, nth) != 0) {
        state.SkipWithError("the prompt did not decode");
        return;
    }
    for (int d = 1; d < n_decoders; ++d) {
        whisper_kv_cache_copy_sequence(s.kv_self, 0, d);
    }
    for (auto _ : state) {
        whisper_batch & batch = s.batch;
        batch.n_tokens = n_decoders;
        for (int d = 0; d < n_decoders; ++d) {
            batch.token[d] = 400 + d;
            batch.pos[d] = 16;
            batch.n_seq_id[d] = 1;
            batch.seq_id[d][0] = d;
            batch.logits[d] = 1;
        }
        if (!whisper_run_decoder(*ctx, s, batch, nth, false, nullptr, nullptr)) {
            state.SkipWithError("decoding failed");
            break;
        }
        for (int d = 0; d < n_decoders; ++d) {
            whisper_kv_cache_remove_sequence(s.kv_self, d, 16);
        }
    }
    state.counters["steps/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_whisper_decode_step)->Apply(decode_args);

void sgemm_args(benchmark::internal::Benchmark * b) {
    b->Arg(4)->Arg(8)->Arg(bench::all_threads())->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
}

// C[1536 x 1500] = W[1536 x 384] x X[384 x 1500]: the tiny encoder's first MLP product of a window.
void BM_openblas_sgemm_1500x384x1536(benchmark::State & state) {
    const int m = 1536, n = 1500, k = 384;
    bench::aligned_vector<float> a((size_t) m * k), b((size_t) k * n), c((size_t) m * n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    for (float & v : a) v = val(rng);
    for (float & v : b) v = val(rng);
    openblas_set_num_threads((int) state.range(0));
    for (auto _ : state) {
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), m);
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * m * n * k / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_openblas_sgemm_1500x384x1536)->Apply(sgemm_args);

} // namespace
