// Where one decoded token's time goes: the llama-shaped model of decode_bench.cpp decoded one token
// at a time at a 512-token (or longer) context, on one thread or more, with the plain or the fused
// attention, with the scheduler's evaluation callback asking for every node,
// so each node is computed as a graph of its own and timed alone. Prints, per weight matrix kind
// (products) or per op (everything else), the time per token, its share and the weight GB/s, beside
// the read of the model's own weight bytes measured in the same run. Splitting the graph per node
// adds a little host work per node (counted in the row "host", with building the graph, the
// inputs and reading back); the tokens/s of BM_generation is the figure without the split.
#include "bench-threads.h"
#include "decode-model.h"

#include "ggml.h"
#include "llama.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct node_time {
    double   seconds = 0.0;
    uint64_t bytes   = 0; // weight bytes read (products only)
    int64_t  count   = 0;
};

// "blk.7.ffn_up.weight" -> "ffn_up"; names without a layer keep their stem.
std::string weight_kind(const char * name) {
    std::string s(name);
    if (s.rfind("blk.", 0) == 0) {
        const size_t dot = s.find('.', 4);
        s = dot == std::string::npos ? s : s.substr(dot + 1);
    }
    const size_t suffix = s.rfind(".weight");
    return suffix == std::string::npos ? s : s.substr(0, suffix);
}

// "kq-7" -> "kq", "Vcur-3 (transposed)" -> "Vcur": nodes of every layer under one key.
std::string node_kind(const char * name) {
    std::string s(name);
    s = s.substr(0, s.find(" ("));
    const size_t dash = s.rfind('-');
    if (dash != std::string::npos && dash + 1 < s.size() && s.find_first_not_of("0123456789", dash + 1) == std::string::npos) {
        s.resize(dash);
    }
    return s;
}

// Each node's time runs from the scheduler's question about it (right before it is computed) to
// the call after it; the time between one node's end and the next question is host work.
struct node_timer {
    std::map<std::string, node_time> by_key;
    clock_type::time_point            last_end;
    clock_type::time_point            asked;
    double                            host_seconds = 0.0;
    bool                              is_on = false;

    static bool callback(ggml_tensor * t, bool ask, void * data) {
        node_timer & self = *static_cast<node_timer *>(data);
        if (!self.is_on) {
            return true;
        }
        const clock_type::time_point now = clock_type::now();
        if (ask) {
            self.asked = now;
            self.host_seconds += std::chrono::duration<double>(now - self.last_end).count();
            return true;
        }
        const ggml_tensor * w = t->src[0];
        const bool is_weight = (t->op == GGML_OP_MUL_MAT || t->op == GGML_OP_GET_ROWS) && w != nullptr &&
                               std::string(w->name).find(".weight") != std::string::npos;
        const std::string key = std::string(ggml_op_name(t->op)) + " " + (is_weight ? weight_kind(w->name) : node_kind(t->name));
        node_time & n = self.by_key[key];
        n.seconds += std::chrono::duration<double>(now - self.asked).count();
        n.bytes += is_weight && t->op == GGML_OP_MUL_MAT ? ggml_nbytes(w) : 0;
        n.count += 1;
        self.last_end = now;
        return true;
    }
};

// Arguments: weight type, thread choice, cached tokens, fused attention (0 or 1).
void BM_generation_nodes(benchmark::State & state) {
    const ggml_type type      = (ggml_type) state.range(0);
    const int       n_threads = decode_bench::threads_of_choice(state.range(1));
    const int       n_past    = (int) state.range(2);
    const bool      flash     = state.range(3) != 0;
    decode_bench::bench_model & m = decode_bench::shaped_model(type);
    if (!m.model) {
        state.SkipWithError("the benchmark model did not load");
        return;
    }
    node_timer timer;
    llama_context_params p = decode_bench::context_params((uint32_t) std::max(1024, n_past + 256), n_threads);
    p.eval_callback      = node_timer::callback;
    p.eval_callback_data = &timer;
    p.flash_attn         = flash;
    decode_bench::context_ptr ctx(llama_new_context_with_model(m.model.get(), p), llama_free);
    if (!decode_bench::fill_cache(ctx.get(), n_past, llama_n_vocab(m.model.get()))) {
        state.SkipWithError("prompt decode failed");
        return;
    }
    llama_token t = 1;
    double      total = 0.0;
    for (auto _ : state) {
        const clock_type::time_point t0 = clock_type::now();
        timer.last_end = t0;
        timer.is_on    = true;
        llama_decode(ctx.get(), llama_batch_get_one(&t, 1, n_past, 0));
        benchmark::DoNotOptimize(llama_get_logits(ctx.get()));
        timer.is_on = false;
        const clock_type::time_point t1 = clock_type::now();
        timer.host_seconds += std::chrono::duration<double>(t1 - timer.last_end).count();
        total += std::chrono::duration<double>(t1 - t0).count();
        llama_kv_cache_seq_rm(ctx.get(), 0, n_past, -1);
    }
    const double read = decode_bench::weight_read_bytes_per_s(m, n_threads);
    const double n_tokens = (double) state.iterations();
    double       in_nodes = 0.0;
    std::vector<std::pair<std::string, node_time>> rows(timer.by_key.begin(), timer.by_key.end());
    for (const auto & r : rows) {
        in_nodes += r.second.seconds;
    }
    std::sort(rows.begin(), rows.end(), [](const auto & a, const auto & b) { return a.second.seconds > b.second.seconds; });
    std::printf("\n%s, %d threads, %d cached, %s, %.0f tokens: %.2f ms per token (%.2f in nodes), "
                "read of the weights %.2f GB/s\n",
                ggml_type_name(type), n_threads, n_past, flash ? "fused attention" : "plain attention", n_tokens,
                1e3 * total / n_tokens, 1e3 * in_nodes / n_tokens, read / 1e9);
    std::printf("%-26s %8s %9s %7s %9s %8s\n", "node", "per_tok", "ms/token", "share", "GB/s", "of_read");
    for (const auto & r : rows) {
        const node_time & n = r.second;
        const double      gbs = n.bytes > 0 ? n.bytes / n.seconds / 1e9 : 0.0;
        std::printf("%-26s %8.1f %9.3f %6.1f%% %9.2f %8.2f\n", r.first.c_str(), n.count / n_tokens, 1e3 * n.seconds / n_tokens,
                    100.0 * n.seconds / total, gbs, gbs * 1e9 / read);
    }
    std::printf("%-26s %8s %9.3f %6.1f%%\n", "host (build, inputs, ...)", "", 1e3 * timer.host_seconds / n_tokens,
                100.0 * timer.host_seconds / total);
    state.counters["tokens/s"] = benchmark::Counter(n_tokens, benchmark::Counter::kIsRate);
    state.SetLabel(std::string(ggml_type_name(type)) + " threads=" + std::to_string(n_threads) + " cached=" +
                   std::to_string(n_past) + (flash ? " fused" : " plain") + ", every node alone");
}

// The first two rows are the one-thread figures of before; the rest name the attention's cases.
BENCHMARK(BM_generation_nodes)
    ->Args({ GGML_TYPE_Q4_0, 0, 512, 0 })
    ->Args({ GGML_TYPE_Q8_0, 0, 512, 0 })
    ->ArgsProduct({ { GGML_TYPE_Q4_0 }, { 0, 8, 14, 1 }, { 512, 4096 }, { 0, 1 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

} // namespace
