// A whole transcription of 30 s at the real tiny size (random F16 weights) with a script fixing
// 100 tokens per window, greedy and best-of 5: the real-time factor. Beside it one step's logits
// filter and token choice (without and with a suppression pattern) for comparison with a decoder
// step of the graph benchmarks.
#include "bench-threads.h"
#include "decode/whisper-decode.h"
#include "tiny-whisper.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

void quiet(enum ggml_log_level, const char *, void *) {}

struct context_deleter {
    void operator()(whisper_context * ctx) const { whisper_free(ctx); }
};

whisper_context * tiny_model() {
    static std::unique_ptr<whisper_context, context_deleter> ctx = [] {
        whisper_log_set(quiet, nullptr);
        tiny_whisper_config c;
        c.n_audio_state = c.n_text_state = 384;
        c.n_audio_head = c.n_text_head = 6;
        c.n_audio_layer = c.n_text_layer = 4;
        c.ftype = 1;
        tiny_whisper_file file = tiny_whisper(c);
        whisper_context_params p = whisper_context_default_params();
        p.use_gpu = false;
        return std::unique_ptr<whisper_context, context_deleter>(
            whisper_init_from_buffer_with_params(file.bytes.data(), file.bytes.size(), p));
    }();
    return ctx.get();
}

// 99 text tokens, the 30 s timestamp, the end.
void script_100(whisper_context * ctx, whisper_state *, const whisper_token_data * tokens, int n_tokens, float * logits,
                void *) {
    const int n_vocab = whisper_n_vocab(ctx);
    std::fill(logits, logits + n_vocab, -INFINITY);
    const whisper_token beg = whisper_token_beg(ctx);
    whisper_token next = 300 + n_tokens % 50;
    if (n_tokens == 0) {
        next = beg;
    } else if (n_tokens >= 99) {
        next = tokens[n_tokens - 1].id > beg ? whisper_token_eot(ctx) : beg + 1500;
    }
    logits[next] = 0.0f;
}

void full_args(benchmark::internal::Benchmark * b) {
    for (int best_of : { 1, 5 }) {
        for (int nth : { 4, 8, bench::all_threads() }) {
            b->Args({ best_of, nth });
        }
    }
    b->ArgNames({ "best_of", "threads" })->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

void BM_whisper_full_30s(benchmark::State & state) {
    whisper_context * ctx = tiny_model();
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language = "en";
    p.n_threads = (int) state.range(1);
    // best_of counts from the first temperature when that is above 0.
    p.temperature = state.range(0) > 1 ? 0.2f : 0.0f;
    p.temperature_increment = 0.0f;
    p.greedy.best_of = (int) state.range(0);
    p.logits_filter_callback = script_100;
    std::vector<float> audio(30 * 16000, 0.0f);
    for (auto _ : state) {
        if (whisper_full(ctx, p, audio.data(), (int) audio.size()) != 0) {
            state.SkipWithError("transcription failed");
            break;
        }
    }
    state.counters["real_time_factor"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_whisper_full_30s)->Apply(full_args);

// One decoder's filter and greedy choice over a row of the vocabulary.
void BM_whisper_filter_and_choice(benchmark::State & state) {
    whisper_context * ctx = tiny_model();
    whisper_state & s = *ctx->state;
    const int n_vocab = whisper_n_vocab(ctx);
    s.logits.assign(n_vocab, 0.0f);
    for (int i = 0; i < n_vocab; ++i) {
        s.logits[i] = std::sin(0.1f * i);
    }
    whisper_decoder d;
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.suppress_regex = state.range(0) != 0 ? "[0-9]+" : nullptr;
    whisper_filter_setup setup;
    whisper_filter_setup_init(setup, p, ctx->vocab);
    std::vector<whisper_beam_candidate> none;
    for (auto _ : state) {
        d.sequence.tokens.clear();
        whisper_filter_logits(*ctx, s, d, p, setup, 0.0f);
        whisper_sample_decoder(*ctx, d, 0, p, 0.0f, none);
        benchmark::DoNotOptimize(d.sequence.tokens.back().id);
    }
}
BENCHMARK(BM_whisper_filter_and_choice)->Arg(0)->Arg(1)->ArgName("regex")->Unit(benchmark::kMicrosecond);

} // namespace
