// The inference context record: derived parameters, backends, the KV cache, the host output
// buffer, the scheduler with its worst-case reservation, the graph inputs of the last build,
// the control vectors, the random generator and the timing counters. Samplers and grammar
// functions read its random generator and add their time and draw count to its counters; the
// runtime owns everything else in it. One thread uses a context at a time.
#pragma once

#include "llama.h"
#include "llama-control-vector.h"
#include "llama-cparams.h"
#include "llama-kv-cache.h"

#include <cstdint>
#include <map>
#include <random>
#include <vector>

struct llama_context {
    llama_context() = default;
    llama_context(const llama_context &) = delete;
    llama_context & operator=(const llama_context &) = delete;
    ~llama_context(); // releases whatever was made, also for a half-built context

    llama_cparams cparams = {};

    std::vector<ggml_backend_t> backends;             // GPU backends first, the CPU one last
    ggml_backend_t              backend_cpu = nullptr; // also in backends

    const llama_model * model = nullptr; // not owned

    llama_kv_cache kv_self;

    std::mt19937 rng; // seeded with the context's resolved seed

    bool    first_eval_done  = false;
    int64_t t_start_us       = 0;
    int64_t t_load_us        = 0;
    int64_t t_sample_us      = 0; // every sampler given this context adds its time here
    int64_t t_p_eval_us      = 0;
    int64_t t_eval_us        = 0;
    int64_t t_queue_start_us = 0;
    int64_t queued_tokens    = 0;
    int32_t n_sample         = 0; // tokens drawn
    int32_t n_p_eval         = 0;
    int32_t n_eval           = 0;

    // Outputs of the last batch: logits_size floats of logits, then embd_size of embeddings.
    ggml_backend_buffer_t output_buf  = nullptr;
    size_t                logits_size = 0;
    float *               logits      = nullptr;
    std::vector<int32_t>  output_ids;      // batch position -> output row, -1 for none
    size_t                output_size = 0; // reserved rows
    int32_t               n_outputs   = 0; // rows of the last batch (while decoding: the micro-batch's)
    bool                  logits_all  = false;
    size_t                embd_size   = 0;
    float *               embd        = nullptr;
    std::map<llama_seq_id, std::vector<float>> embd_by_seq; // pooled, n_embd each

    std::vector<uint8_t> graph_meta_buf; // records of every graph build; data lives in the scheduler

    ggml_backend_sched_t sched = nullptr;

    ggml_abort_callback abort_callback      = nullptr;
    void *              abort_callback_data = nullptr;

    // Graph inputs, created by each build and filled before its computation; null when the
    // last build did not create them.
    ggml_tensor * inp_tokens  = nullptr; // I32 [n_batch]
    ggml_tensor * inp_embd    = nullptr; // F32 [n_embd, n_batch]
    ggml_tensor * inp_pos     = nullptr; // I32 [n_batch]
    ggml_tensor * inp_out_ids = nullptr; // I32 [n_outputs]
    ggml_tensor * inp_KQ_mask = nullptr; // F32 [n_kv, n_batch padded]
    ggml_tensor * inp_K_shift = nullptr; // I32 [kv_size]
    ggml_tensor * inp_mean    = nullptr; // F32 [n_batch, n_batch]
    ggml_tensor * inp_cls     = nullptr; // I32 [n_batch]
    ggml_tensor * inp_s_copy  = nullptr; // I32 [kv_size]
    ggml_tensor * inp_s_mask  = nullptr; // F32 [1, n_kv]
    ggml_tensor * inp_s_seq   = nullptr; // I32 [n_kv, n_batch]
    ggml_tensor * inp_K_rows  = nullptr; // I32 [kv_size]: 0, 1, ...; gathers a quantised K as F32 for the shift

    llama_control_vector cvec;

    // A cache update whose graph failed or was aborted leaves the cache's tensors out of step
    // with its cells: every later decode is refused until the cache is cleared.
    bool is_kv_inconsistent = false;
    // The worst-case reservation after an update failed: the next update tries again.
    bool needs_reserve = false;
};

// Computes a graph on the context's scheduler with n_threads CPU threads and the context's
// abort callback; the device work may still run when it returns.
enum ggml_status llama_run_graph(llama_context & lctx, ggml_cgraph * graph, int n_threads);

// Builds the worst-case graph (a full micro-batch at the end of a full cache) and reserves the
// scheduler's buffers for it; returns that graph, or null when the buffers cannot be allocated.
// Throws what the graph builder throws (a model the builder refuses).
ggml_cgraph * llama_reserve_worst_case(llama_context & lctx);
