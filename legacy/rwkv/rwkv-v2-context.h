// The RWKV v2 engine's records and file constants: the model (weights in one v2 tensor context),
// the context with its fixed one-token graph, and the checks' reporting. The v3 engine (rwkv.h) is
// a separate implementation: its file reader counts in u32, keeps error flags and a print switch
// and names other source lines; none of that applies to these older files, so nothing is shared.
// Loading is in rwkv-v2-load.cpp, the graph in rwkv-v2-graph.cpp, evaluation in rwkv-v2-eval.cpp.
#pragma once

#include "rwkv-v2.h"

#include <cstdint>
#include <memory>
#include <vector>

#define RWKV_V2_FILE_MAGIC   0x67676d66 // "fmgg" on disk
#define RWKV_V2_FILE_VERSION 100

// The file's data type codes index this table; the two removed formats (4 Q4_1_O, 6 Q4_3) have no
// v2 type.
#define RWKV_V2_FORMAT_TYPE_COUNT 10
constexpr enum ggml_v2_type GGML_V2_TYPE_UNKNOWN = GGML_V2_TYPE_COUNT;
extern const enum ggml_v2_type rwkv_v2_format_type_to_ggml[RWKV_V2_FORMAT_TYPE_COUNT];

// Every check of the engine: on failure the message (printf-style, no newline of its own) and the
// location line "\n<source>:<line>: <condition>\n" go to standard error, and the function returns
// `ret`. The condition text is the stringified check unless given (RWKV_V2_ENSURE_AS).
void rwkv_v2_report_failure(int line, const char * condition, const char * format, ...)
    __attribute__((format(printf, 3, 4)));

#define RWKV_V2_ENSURE_AS(ret, cond, text, ...)                     \
    do {                                                            \
        if (!(cond)) {                                              \
            rwkv_v2_report_failure(__LINE__, (text), __VA_ARGS__);  \
            return ret;                                             \
        }                                                           \
    } while (0)
#define RWKV_V2_ENSURE_OR(ret, cond, ...) RWKV_V2_ENSURE_AS(ret, cond, #cond, __VA_ARGS__)
#define RWKV_V2_ENSURE(cond, ...)         RWKV_V2_ENSURE_AS(false, cond, #cond, __VA_ARGS__)

struct rwkv_v2_layer {
    struct ggml_v2_tensor * ln1_weight;
    struct ggml_v2_tensor * ln1_bias;

    struct ggml_v2_tensor * att_time_mix_k;
    struct ggml_v2_tensor * att_time_mix_v;
    struct ggml_v2_tensor * att_time_mix_r;
    struct ggml_v2_tensor * att_time_first; // stored in log space: added to the key
    struct ggml_v2_tensor * att_time_decay; // stored in log space: added to the running maximum
    struct ggml_v2_tensor * att_key;
    struct ggml_v2_tensor * att_value;
    struct ggml_v2_tensor * att_receptance;
    struct ggml_v2_tensor * att_output;

    struct ggml_v2_tensor * ln2_weight;
    struct ggml_v2_tensor * ln2_bias;

    struct ggml_v2_tensor * ffn_time_mix_k;
    struct ggml_v2_tensor * ffn_time_mix_r;
    struct ggml_v2_tensor * ffn_key;   // [n_embed, F]
    struct ggml_v2_tensor * ffn_value; // [F, n_embed]
    struct ggml_v2_tensor * ffn_receptance;
};

// The header's sizes (in this order, not the file's) and the weights, which live in the context's
// tensor arena.
struct rwkv_v2_model {
    int32_t n_vocab   = 0;
    int32_t n_layer   = 0;
    int32_t n_embed   = 0;
    int32_t data_type = 0;

    struct ggml_v2_tensor *    emb        = nullptr; // [n_embed, n_vocab]
    struct ggml_v2_tensor *    ln0_weight = nullptr;
    struct ggml_v2_tensor *    ln0_bias   = nullptr;
    std::vector<rwkv_v2_layer> layers;
    struct ggml_v2_tensor *    ln_out_weight = nullptr;
    struct ggml_v2_tensor *    ln_out_bias   = nullptr;
    struct ggml_v2_tensor *    head          = nullptr; // [n_embed, n_vocab]
};

struct rwkv_v2_ggml_deleter {
    void operator()(struct ggml_v2_context * ctx) const { ggml_v2_free(ctx); }
};
using rwkv_v2_ggml_ptr = std::unique_ptr<struct ggml_v2_context, rwkv_v2_ggml_deleter>;

// The five state parts of a block, in buffer order.
enum rwkv_v2_state_part : int { FFN_PREV_X = 0, ATT_PREV_X = 1, ATT_NUM = 2, ATT_DEN = 3, ATT_MAX = 4 };
constexpr int   k_rwkv_v2_state_parts = 5;
constexpr float k_rwkv_v2_fresh_max   = -1e30f; // e^(this - anything real) is 0

// The graph's inputs and outputs; the graph is built once and never changes.
struct rwkv_v2_graph {
    struct ggml_v2_tensor *                token_index = nullptr; // I32 [1]
    struct ggml_v2_tensor *                state       = nullptr; // F32 [n_layer * 5 * n_embed]
    std::vector<struct ggml_v2_tensor *>   state_parts;           // 5 * n_layer vectors of n_embed, state order
    struct ggml_v2_tensor *                logits      = nullptr; // F32 [n_vocab]
    std::unique_ptr<struct ggml_v2_cgraph> cgraph;
};

struct rwkv_v2_context {
    std::unique_ptr<rwkv_v2_model> model;
    rwkv_v2_graph                  graph;
    rwkv_v2_ggml_ptr               ctx;

    // The caller's buffers, kept here for it; the engine never touches them.
    float * state_in   = nullptr;
    float * state_out  = nullptr;
    float * logits_out = nullptr;
};

// Nodes and leaves of the one-token graph: a fixed part plus so many per block. A model with more
// blocks than the v2 graph record holds is refused at load.
constexpr int k_rwkv_v2_graph_nodes_fixed     = 8;
constexpr int k_rwkv_v2_graph_nodes_per_block = 69;
constexpr int k_rwkv_v2_graph_leafs_fixed     = 8;
constexpr int k_rwkv_v2_graph_leafs_per_block = 31;
int rwkv_v2_max_layers();

// Builds the one-token graph over the bound weights in `ctx` (whose arena the load sized for it),
// with `n_threads` threads.
void rwkv_v2_build_graph(struct ggml_v2_context * ctx, const rwkv_v2_model & model, int n_threads,
                         rwkv_v2_graph & graph);
