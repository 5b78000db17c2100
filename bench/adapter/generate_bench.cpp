// Generation through the exported text API beside a bare loop on the same loaded model in the same
// run: llama_decode of one token, then the highest logit (greedy), with nothing else per token.
// The gap is what the adapter costs per token: the sampling pipeline, the end-id and ban floors,
// streaming and the stop checks. Two models: the 32000-token tiny model written here, and the
// project's default model when it is present. Both paths use 4 threads and generate 64 tokens
// after a short prompt (and at 1 thread); tokens/s counts generated tokens over the whole request.
//
// Also here: the stop-text check of one token step at 100 and at 8192 bytes of output, which must
// cost the same (only the text a token appended is searched).
#include "adapter-state.h"
#include "generate/token-step.h"
#include "tiny-text-models.h"

#include "qlfn-text.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int     k_threads = 4;
constexpr int32_t k_tokens  = 64;
const char * const k_prompt = "hello world";

void quiet(ggml_log_level, const char *, void *) {}

// The models, written or found once.
const std::string & vocab_32k_model() {
    static tiny_gguf g;
    static const std::string path = [] {
        tiny_text_model_config cfg;
        cfg.n_vocab     = 32000;
        cfg.n_embd      = 256;
        cfg.n_layer     = 4;
        cfg.n_ff        = 512;
        cfg.matrix_type = GGML_TYPE_Q8_0;
        tiny_text_model(g, cfg);
        return g.write();
    }();
    return path;
}

std::string default_model() {
    const std::string path = std::string(QLFN_MODELS_DIR) + "/tiny-english-q8_0.gguf";
    FILE * f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return std::string();
    }
    fclose(f);
    return path;
}

std::string model_of(int64_t which) {
    return which == 0 ? vocab_32k_model() : default_model();
}

const char * name_of(int64_t which) {
    return which == 0 ? "32k-vocabulary tiny model" : "default model";
}

// The loaded engine of the bare loop: the same file, the same context size and thread counts.
struct bare_engine {
    std::unique_ptr<llama_model, decltype(&llama_free_model)> model{ nullptr, llama_free_model };
    std::unique_ptr<llama_context, decltype(&llama_free)>     ctx{ nullptr, llama_free };
    std::vector<llama_token>                                  prompt;

    bare_engine(const std::string & path, int threads) {
        model.reset(llama_load_model_from_file(path.c_str(), llama_model_default_params()));
        if (!model) {
            return;
        }
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 512;
        cp.n_batch = 512;
        cp.n_threads = cp.n_threads_batch = (uint32_t) threads;
        ctx.reset(llama_new_context_with_model(model.get(), cp));
        prompt.resize(64);
        prompt.resize((size_t) llama_tokenize(model.get(), k_prompt, (int32_t) strlen(k_prompt), prompt.data(),
                                              (int32_t) prompt.size(), true, true));
    }

    // The prompt, then k_tokens greedy tokens: decode one, take the highest logit.
    void generate() {
        const int32_t n_vocab = llama_n_vocab(model.get());
        llama_kv_cache_clear(ctx.get());
        llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), (int32_t) prompt.size(), 0, 0));
        llama_pos pos = (llama_pos) prompt.size();
        for (int32_t i = 0; i < k_tokens; ++i) {
            const float * logits = llama_get_logits(ctx.get());
            llama_token best = 0;
            for (llama_token t = 1; t < n_vocab; ++t) {
                best = logits[t] > logits[best] ? t : best;
            }
            if (i + 1 < k_tokens) {
                llama_decode(ctx.get(), llama_batch_get_one(&best, 1, pos++, 0));
            }
        }
    }
};

// A front end's usual settings: penalties, top-k 40, top-p, min-p, temperature, a stop text,
// streaming.
generation_inputs usual_request() {
    generation_inputs in = {};
    in.seed = 42;
    in.prompt = k_prompt;
    in.context_length = 512;
    in.token_budget = k_tokens;
    in.temperature = 0.8f;
    in.top_k = 40;
    in.top_p = 0.95f;
    in.min_p = 0.05f;
    in.typical_p = 1.0f;
    in.tail_free_z = 1.0f;
    in.repeat_penalty = 1.1f;
    in.repeat_window = 64;
    in.repeat_slope = 1.0f;
    in.eos_ignored = true;
    in.stream_tokens = true;
    in.stop_texts[0] = "\n\nUser:";
    in.quiet = true;
    return in;
}

double seconds_of(const std::function<void()> & run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration runs the bare loop and one request through the API back to back, so both see the
// same load on the machine; the counters give both rates and their ratio.
void BM_GenerateBesideBareLoop(benchmark::State & state) {
    const std::string path = model_of(state.range(0));
    const int threads = (int) state.range(1);
    if (path.empty()) {
        state.SkipWithError("tools/models/tiny-english-q8_0.gguf is not there");
        return;
    }
    llama_log_set(quiet, nullptr);
    bare_engine bare(path, threads);
    load_model_inputs load = {};
    load.threads = load.batch_threads = threads;
    load.requested_context = 512;
    load.model_file = path.c_str();
    load.use_mmap = true;
    load.eval_batch_size = 512;
    load.debug_level = -1;
    if (!bare.ctx || !load_model(load)) {
        state.SkipWithError("the model did not load");
        return;
    }
    const generation_inputs in = usual_request();

    // The timing line of every request goes to standard output: keep it out of the report.
    fflush(stdout);
    const int saved_fd = dup(1);
    const int null_fd  = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    double bare_s = 0.0, api_s = 0.0;
    for (auto _ : state) {
        const double b = seconds_of([&] { bare.generate(); });
        const double a = seconds_of([&] { benchmark::DoNotOptimize(generate(in).text); });
        bare_s += b;
        api_s += a;
        state.SetIterationTime(a + b);
    }
    fflush(stdout);
    dup2(saved_fd, 1);
    close(null_fd);
    close(saved_fd);

    const double tokens = (double) k_tokens * (double) state.iterations();
    state.counters["bare_tok/s"] = tokens / bare_s;
    state.counters["api_tok/s"]  = tokens / api_s;
    state.counters["api/bare"]   = bare_s / api_s;
    state.SetLabel(std::string(name_of(state.range(0))) + ", " + std::to_string(threads) + " threads");
}

// The stop check of one token step: 16 stop texts of 8 bytes, none present, after the last token
// appended 4 bytes to an output of the given length.
void BM_StopCheckPerToken(benchmark::State & state) {
    std::mt19937 rng(7);
    std::string output((size_t) state.range(0), 'a');
    for (char & c : output) {
        c = char('a' + rng() % 26);
    }
    const std::vector<std::string> saved = stop_texts;
    stop_texts.clear();
    for (int i = 0; i < 16; ++i) {
        stop_texts.push_back("STOP" + std::to_string(1000 + i));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_stop_text(output, output.size() - 4));
    }
    stop_texts = saved;
    state.SetLabel(std::to_string(state.range(0)) + " bytes of output");
}

} // namespace

BENCHMARK(BM_GenerateBesideBareLoop)
    ->ArgsProduct({ { 0, 1 }, { 1, k_threads } })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_StopCheckPerToken)->Arg(100)->Arg(8192);
