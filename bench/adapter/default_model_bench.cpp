// The default model (tools/models/tiny-english-q8_0.gguf) through the exported text API beside the
// generator's torch model running the same weights, at 1 thread and at every core: prompt tokens/s
// (one batch; for the library a one-token request, set-up and first draw included) and generation
// tokens/s (greedy, one token per step; the library's from get_last_eval_time). Torch's figures come
// from tools/train/torch_bench.py, run by this program before the iterations. Where Debian's
// python3 has no torch, the torch figures are left out and the label says so. Both sides report
// their best run.
#include "llama.h"
#include "qlfn-text.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int32_t k_gen_tokens = 128;
// About sixty ids, so the prompt rate measures a real batch.
const char * const k_prompt =
    "And it came to pass, when the men of the city saw that the LORD had given them rest from all their "
    "enemies round about, that they went up unto the house of God, and said";

const std::string k_model = std::string(QLFN_MODELS_DIR) + "/tiny-english-q8_0.gguf";
const std::string k_torch_bench = std::string(QLFN_MODELS_DIR) + "/../train/torch_bench.py";

void quiet(ggml_log_level, const char *, void *) {}

struct rates {
    bool   measured = false;
    double prompt_per_s = 0.0;
    double gen_per_s = 0.0;
};

// One torch measurement per thread count (a fresh interpreter each), kept for the run.
rates torch_rates(int threads) {
    static std::map<int, rates> cache;
    const auto found = cache.find(threads);
    if (found != cache.end()) {
        return found->second;
    }
    rates r;
    const std::string cmd = "/usr/bin/python3 '" + k_torch_bench + "' --threads " + std::to_string(threads) +
                            " --n-predict " + std::to_string(k_gen_tokens) + " --prompt '" + k_prompt +
                            "' 2>/dev/null";
    if (FILE * pipe = popen(cmd.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof(line), pipe) != nullptr) {
            int t = 0, p = 0, n = 0;
            double pr = 0.0, gr = 0.0;
            if (sscanf(line, "torch threads=%d prompt_tokens=%d prompt_tokens_per_s=%lf gen_tokens=%d "
                             "gen_tokens_per_s=%lf", &t, &p, &pr, &n, &gr) == 5) {
                r = { true, pr, gr };
            }
        }
        r.measured = pclose(pipe) == 0 && r.measured;
    }
    cache[threads] = r;
    return r;
}

generation_inputs greedy_request() {
    generation_inputs in = {};
    in.seed           = 42;
    in.prompt         = k_prompt;
    in.token_budget   = k_gen_tokens;
    in.top_k          = 1;
    in.temperature    = 1.0f;
    in.repeat_penalty = 1.0f;
    in.eos_ignored    = true;
    in.quiet          = true;
    return in;
}

void BM_DefaultModelBesideTorch(benchmark::State & state) {
    const int threads = (int) state.range(0);
    const rates torch = torch_rates(threads);
    llama_log_set(quiet, nullptr);

    load_model_inputs load = {};
    load.threads = load.batch_threads = threads;
    load.model_file = k_model.c_str();
    load.use_mmap = true;
    load.eval_batch_size = 512;
    load.debug_level = -1;

    // The library's load messages and per-request timing line go to standard output: not into the report.
    fflush(stdout);
    const int saved_fd = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    const bool loaded = load_model(load);
    const generation_inputs in = greedy_request();
    // The best iteration's rates, as torch_bench.py reports its best run: on a shared machine the
    // best is the figure least disturbed by the others.
    double prompt_rate = 0.0, gen_rate = 0.0;
    if (loaded) {
        const int32_t n_prompt = token_count(k_prompt).count;
        generation_inputs other = in;
        other.prompt = "Then";
        other.token_budget = 1;
        generation_inputs prompt_only = in;
        prompt_only.token_budget = 1;
        for (auto _ : state) {
            // After a request on another prompt the context shares only the BOS with this one, so
            // the rest of the prompt is evaluated. A one-token request times it on the clock here:
            // the API's own prompt figure counts whole milliseconds.
            generate(other);
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(generate(prompt_only).text);
            const double p = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Then the whole request, its prompt reused: generation as the API times it.
            benchmark::DoNotOptimize(generate(in).text);
            const double g = get_last_eval_time() * 1e-3 * get_last_token_count();
            prompt_rate = std::max(prompt_rate, (n_prompt - 1) / p);
            gen_rate = std::max(gen_rate, get_last_token_count() / g);
            state.SetIterationTime(p + g);
        }
    }
    fflush(stdout);
    dup2(saved_fd, 1);
    close(null_fd);
    close(saved_fd);
    if (!loaded) {
        state.SkipWithError("the default model did not load");
        return;
    }

    state.counters["prompt_tok/s"] = prompt_rate;
    state.counters["gen_tok/s"] = gen_rate;
    std::string label = "default model, " + std::to_string(threads) + " threads";
    if (torch.measured) {
        state.counters["torch_prompt_tok/s"] = torch.prompt_per_s;
        state.counters["torch_gen_tok/s"] = torch.gen_per_s;
        state.counters["prompt_x_torch"] = prompt_rate / torch.prompt_per_s;
        state.counters["gen_x_torch"] = gen_rate / torch.gen_per_s;
    } else {
        label += "; torch figures skipped (no torch for /usr/bin/python3: tools/train/install-deps)";
    }
    state.SetLabel(label);
}

} // namespace

BENCHMARK(BM_DefaultModelBesideTorch)
    ->Arg(1)
    ->Arg((int) std::thread::hardware_concurrency())
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
