// The host work of one decoded token, phase by phase, at a 512-token context: one token taken
// through the decoding step's own calls in its order, without the graph computation
// (decode_bench.cpp times whole tokens, decode_nodes_bench.cpp the nodes). The model has the graph
// of decode-model.h's llama shape (16 blocks, 32 heads over 4 KV heads, 32,000 tokens: the same
// 518 nodes, inputs and logits) with narrow matrices, which host work does not see but which
// keep the model quick to write:
//   place     the cache update check, the cell search and the attended window
//   build     the graph build (with the naming and pinning callback)
//   alloc     the scheduler's split and the graph allocator's placement
//   inputs    tokens, positions, the attention mask
//   read      the logits row back into the context's output buffer
//   reset     the scheduler reset that ends the step
// plus, outside the sum, "expand": the finished graph expanded once more into a fresh graph of
// the same capacity (the expansion and hash-set part of the build). Counters in us per token.
// Argument 1 runs every token from cold caches, as in decoding, where the token's weights have
// just streamed through them: 64 MiB are read off the clock before each token.
#include "decode-model.h"

#include "ggml-backend.h"
#include "graph/llm-build-context.h"
#include "runtime/llama-context.h"
#include "runtime/llama-decode-inputs.h"
#include "runtime/llama-kv-cache-update.h"
#include "runtime/llama-kv-cache.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct phase_clock {
    clock_type::time_point last = clock_type::now();
    double lap() {
        const clock_type::time_point now = clock_type::now();
        const double s = std::chrono::duration<double>(now - last).count();
        last = now;
        return s;
    }
};

enum phase { PLACE, BUILD, ALLOC, INPUTS, READ, RESET, EXPAND, N_PHASES };
const char * const k_phase_names[N_PHASES] = { "place_us", "build_us", "alloc_us", "inputs_us",
                                               "read_us",  "reset_us", "expand_us" };

decode_bench::bench_model & host_model() {
    static decode_bench::bench_model m([] {
        tiny_llama_config cfg = decode_bench::llama_shape(GGML_TYPE_Q4_0);
        cfg.n_embd = 256;
        cfg.n_ff   = 512;
        return cfg;
    }());
    return m;
}

void BM_decode_host(benchmark::State & state) {
    decode_bench::bench_model & m = host_model();
    if (!m.model) {
        state.SkipWithError("the benchmark model did not load");
        return;
    }
    // all threads for the prompt; the host phases do not depend on the count
    decode_bench::context_ptr ctx = decode_bench::make_context(m.model.get(), 1024, bench::all_threads());
    std::vector<llama_token> prompt = decode_bench::tokens(512, llama_n_vocab(m.model.get()));
    if (!ctx || llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), 512, 0, 0)) != 0) {
        state.SkipWithError("prompt decode failed");
        return;
    }
    llama_synchronize(ctx.get());
    llama_context & lctx = *ctx;
    llama_kv_cache & kv = lctx.kv_self;

    // one token at position 512 of sequence 0, as the decoding step fills a batch given by rule
    llama_token  token = 1;
    llama_pos    pos = 512;
    int32_t      n_seq_id = 1;
    llama_seq_id seq = 0;
    llama_seq_id * seq_ids = &seq;
    llama_batch u = llama_batch_get_one(&token, 1, pos, 0);
    u.pos = &pos;
    u.n_seq_id = &n_seq_id;
    u.seq_id = &seq_ids;
    const int64_t n_vocab = llama_n_vocab(m.model.get());

    // a second graph arena of the same capacity for the expansion alone
    std::vector<uint8_t> expand_buf(ggml_graph_overhead_custom(LLAMA_MAX_NODES, false));

    const bool is_cold = state.range(0) == 1;
    std::vector<uint64_t> evict(is_cold ? (64u << 20) / sizeof(uint64_t) : 0, 1);

    double seconds[N_PHASES] = {};
    int    n_nodes = 0;
    for (auto _ : state) {
        phase_clock clock;
        if (llama_kv_cache_update_internal(lctx) != 0) {
            state.SkipWithError("cache update failed");
            return;
        }
        if (kv.head > kv.used + 2) {
            kv.head = 0;
        }
        if (!llama_kv_cache_find_slot(kv, u)) {
            state.SkipWithError("no cache slot");
            return;
        }
        kv.n_kv = std::min(kv.size, std::max(32u, GGML_PAD(llama_kv_cache_used_extent(kv), 32u)));
        lctx.n_outputs = 1;
        seconds[PLACE] += clock.lap();

        ggml_backend_sched_reset(lctx.sched);
        ggml_backend_sched_set_eval_callback(lctx.sched, lctx.cparams.eval_callback, lctx.cparams.eval_callback_data);
        ggml_cgraph * graph = llama_build_graph(lctx, u, false);
        seconds[BUILD] += clock.lap();

        if (!ggml_backend_sched_alloc_graph(lctx.sched, graph)) {
            state.SkipWithError("allocation failed");
            return;
        }
        seconds[ALLOC] += clock.lap();

        llama_fill_inputs(lctx, u);
        seconds[INPUTS] += clock.lap();

        ggml_tensor * logits = graph->nodes[graph->n_nodes - 1];
        ggml_backend_tensor_get(logits, lctx.logits, 0, (size_t) n_vocab * sizeof(float));
        seconds[READ] += clock.lap();

        kv.head += 1;
        ggml_backend_sched_reset(lctx.sched);
        seconds[RESET] += clock.lap();

        ggml_init_params params = { expand_buf.size(), expand_buf.data(), true };
        ggml_context * ectx = ggml_init(params);
        ggml_cgraph * again = ggml_new_graph_custom(ectx, LLAMA_MAX_NODES, false);
        for (int i = 0; i < graph->n_nodes; ++i) {
            ggml_build_forward_expand(again, graph->nodes[i]); // the cache writes are roots too
        }
        benchmark::DoNotOptimize(again->n_nodes);
        ggml_free(ectx);
        seconds[EXPAND] += clock.lap();
        n_nodes = graph->n_nodes;

        state.PauseTiming();
        llama_kv_cache_seq_rm(ctx.get(), 0, 512, -1); // stay at a 512-token context
        uint64_t sum = 0;
        for (uint64_t v : evict) {
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
        state.ResumeTiming();
    }
    const double n = (double) state.iterations();
    double host = 0.0;
    for (int p = 0; p < N_PHASES; ++p) {
        state.counters[k_phase_names[p]] = 1e6 * seconds[p] / n;
        host += p == EXPAND ? 0.0 : seconds[p];
    }
    state.counters["host_us"] = 1e6 * host / n;
    state.counters["nodes"] = n_nodes;
    state.SetLabel(is_cold ? "cold caches" : "warm caches");
}

// the cold runs pay ~4 ms of reading per token off the clock: a fixed count keeps them short
BENCHMARK(BM_decode_host)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_decode_host)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

} // namespace
