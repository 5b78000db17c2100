// The RWKV v3 engine's records: the loaded model (an instance, shared by its contexts), the
// evaluation context with its state tensors and prepared graphs, and the shape-only estimate every
// tensor context is sized from before anything is built in it. Loading and context creation are in
// rwkv-instance.cpp, the graphs in rwkv-graph.cpp, evaluation in rwkv-eval.cpp.
#pragma once

#include "rwkv-file.h"
#include "rwkv.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// What a v3 tensor context will need, counted by replaying a construction on descriptions.
struct rwkv_future_tensor;

struct rwkv_future_ctx {
    size_t objects = 0;
    size_t memory  = 0;
    size_t scratch = 0;

    // A tensor that already exists (a weight): described, not counted.
    rwkv_future_tensor declare(enum ggml_v3_type type, size_t width, size_t height = 1);
    // One new tensor record; its data goes to the scratch area or, without it, to the arena.
    rwkv_future_tensor alloc(enum ggml_v3_type type, size_t width, size_t height = 1, bool use_scratch = true);
};

struct rwkv_future_tensor {
    enum ggml_v3_type type   = GGML_V3_TYPE_COUNT;
    size_t            width  = 0;
    size_t            height = 0;

    static size_t size(enum ggml_v3_type type, size_t width, size_t height);

    // The operation classes of the graph builders, with the v3 library's result shapes.
    rwkv_future_tensor dup(rwkv_future_ctx & ctx) const;                                    // a new tensor like this one
    rwkv_future_tensor view(rwkv_future_ctx & ctx) const;                                   // a 1-D view with an offset
    rwkv_future_tensor subview(rwkv_future_ctx & ctx, size_t width, size_t height = 1) const; // the same, another shape
    rwkv_future_tensor inplace(rwkv_future_ctx & ctx) const;                                // in place, or a copy into this
    rwkv_future_tensor set_inplace(rwkv_future_ctx & ctx, const rwkv_future_tensor & other) const;
    rwkv_future_tensor consume(rwkv_future_ctx & ctx, const rwkv_future_tensor & other) const; // a same-shape binary op
    rwkv_future_tensor combine(rwkv_future_ctx & ctx, const rwkv_future_tensor & other) const; // matrix product
    rwkv_future_tensor fn(rwkv_future_ctx & ctx) const;                                     // a mapped operation
};

// One v3 tensor context, its arena and its scratch area; frees the context before the memory behind it.
struct rwkv_ggml_v3_context {
    std::unique_ptr<uint8_t[]> scratch;
    std::unique_ptr<uint8_t[]> arena;
    ggml_v3_context *          ctx = nullptr;

    rwkv_ggml_v3_context() = default;
    // Sized from the estimate plus fixed margins; `ctx` stays null when either allocation fails.
    explicit rwkv_ggml_v3_context(const rwkv_future_ctx & future);
    ~rwkv_ggml_v3_context();

    rwkv_ggml_v3_context(rwkv_ggml_v3_context && other) noexcept;
    rwkv_ggml_v3_context & operator=(rwkv_ggml_v3_context && other) noexcept;
    rwkv_ggml_v3_context(const rwkv_ggml_v3_context &)             = delete;
    rwkv_ggml_v3_context & operator=(const rwkv_ggml_v3_context &) = delete;
};

// The weights of one block (not owned: they live in the instance's tensor context).
struct rwkv_layer {
    ggml_v3_tensor * ln1_weight;
    ggml_v3_tensor * ln1_bias;

    ggml_v3_tensor * att_time_mix_k;
    ggml_v3_tensor * att_time_mix_v;
    ggml_v3_tensor * att_time_mix_r;
    ggml_v3_tensor * att_time_first;
    ggml_v3_tensor * att_time_decay;
    ggml_v3_tensor * att_key;
    ggml_v3_tensor * att_value;
    ggml_v3_tensor * att_receptance;
    ggml_v3_tensor * att_output;

    ggml_v3_tensor * ln2_weight;
    ggml_v3_tensor * ln2_bias;

    ggml_v3_tensor * ffn_time_mix_k;
    ggml_v3_tensor * ffn_time_mix_r;
    ggml_v3_tensor * ffn_key;
    ggml_v3_tensor * ffn_value;
    ggml_v3_tensor * ffn_receptance;
};

struct rwkv_model {
    rwkv_file_header header;

    ggml_v3_tensor * emb;
    ggml_v3_tensor * ln0_weight;
    ggml_v3_tensor * ln0_bias;

    std::unique_ptr<rwkv_layer[]> layers;

    ggml_v3_tensor * ln_out_weight;
    ggml_v3_tensor * ln_out_bias;
    ggml_v3_tensor * head;
};

struct rwkv_instance {
    rwkv_ggml_v3_context ctx;
    rwkv_model           model;
    // Height of blocks.0.ffn.key.weight: the width of the channel-mixing hidden layer.
    size_t ffn_key_size = 0;
};

// One block's recurrent state: five F32 vectors of n_embed, in the state buffer's order.
struct rwkv_layer_state {
    ggml_v3_tensor * ffn_prev_x;
    ggml_v3_tensor * att_prev_x;
    ggml_v3_tensor * att_num;
    ggml_v3_tensor * att_den;
    ggml_v3_tensor * att_max;
};

// Room of a graph of one token; the sequence graph grows it by the token count (rwkv-graph.h).
#define RWKV_MAX_NODES 8192

// A prepared graph: its intermediate tensors, the token input, and where it can stop.
struct rwkv_graph {
    rwkv_ggml_v3_context ctx;
    ggml_v3_tensor *     tokens = nullptr;
    ggml_v3_cgraph *     cgraph = nullptr;

    // Node and leaf counts once the new state is complete, and with the logits.
    size_t pre_logits_nodes  = 0;
    size_t pre_logits_leafs  = 0;
    size_t post_logits_nodes = 0;
    size_t post_logits_leafs = 0;
};

struct rwkv_context {
    std::shared_ptr<rwkv_instance> instance;

    // Holds the state and logits tensors.
    rwkv_ggml_v3_context ctx;

    ggml_v3_tensor *                    input_state = nullptr; // F32 [n_layer * 5 * n_embed]
    std::unique_ptr<rwkv_layer_state[]> input_layers;          // views of input_state
    ggml_v3_tensor *                    output_state = nullptr;
    std::unique_ptr<rwkv_layer_state[]> output_layers;
    ggml_v3_tensor *                    logits = nullptr;      // F32 [n_vocab]

    uint32_t n_threads = 0;

    rwkv_graph serial_graph;
    size_t     sequence_len = 0; // 0: no sequence graph yet
    rwkv_graph sequence_graph;

    uint32_t last_error   = RWKV_ERR_NONE;
    bool     print_errors = true;

    // The caller's buffers, kept here for it; never read or freed by the engine.
    float * state_in   = nullptr;
    float * state_out  = nullptr;
    float * logits_out = nullptr;

    size_t gpu_layers = 0;
};

bool rwkv_instance_from_file(const char * file_path, rwkv_instance & instance);
struct rwkv_context * rwkv_new_context_impl(std::shared_ptr<rwkv_instance> instance, uint32_t n_threads);

// A failed check of an evaluation: reports into the context's flags under its print switch.
#define RWKV_CTX_ENSURE(ctx, flags, cond, ...)                                                       \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            rwkv_report_failure((ctx)->last_error, (ctx)->print_errors, (flags), __LINE__,           \
                                #cond __VA_OPT__(, ) __VA_ARGS__);                                   \
            return false;                                                                            \
        }                                                                                            \
    } while (0)
