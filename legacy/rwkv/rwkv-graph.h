// The RWKV v3 forward pass as v3 graphs: one token (serial) or a run of tokens (sequence), from the
// context's input state views to its output state views, the logits of the last token last so an
// evaluation can stop before the head. Each builder has an estimate twin that counts what it
// creates (rwkv_future_ctx), so a graph's context is sized before the graph is built.
#pragma once

#include "rwkv-instance.h"

// Descriptions of the weights the estimate works from; block 0 stands for every block.
struct rwkv_future_layer {
    rwkv_future_tensor ln1_weight, ln1_bias;
    rwkv_future_tensor att_time_mix_k, att_time_mix_v, att_time_mix_r, att_time_first, att_time_decay;
    rwkv_future_tensor att_key, att_value, att_receptance, att_output;
    rwkv_future_tensor ln2_weight, ln2_bias;
    rwkv_future_tensor ffn_time_mix_k, ffn_time_mix_r, ffn_key, ffn_value, ffn_receptance;
};

struct rwkv_future_model {
    rwkv_future_tensor emb, ln0_weight, ln0_bias;
    rwkv_future_layer  layer;
    rwkv_future_tensor ln_out_weight, ln_out_bias, head;
    size_t             ffn_key_size;
};

struct rwkv_future_state {
    rwkv_future_tensor ffn_prev_x, att_prev_x, att_num, att_den, att_max;
};

rwkv_future_model rwkv_future_declare_model(rwkv_future_ctx & ctx, const rwkv_instance & instance);
rwkv_future_state rwkv_future_declare_state(rwkv_future_ctx & ctx, const rwkv_layer_state & state);

// The four element-wise functions the graphs run as mapped operations.
void rwkv_exp_impl(int n, float * dst, const float * src);
void rwkv_1_minus_x_impl(int n, float * dst, const float * src);
void rwkv_sigmoid_impl(int n, float * dst, const float * src);
void rwkv_max_impl(int n, float * dst, const float * a, const float * b);

// Both builders return true; the tensor counts are where the graph can stop (rwkv_graph).
bool rwkv_build_serial_graph(ggml_v3_context * ctx, const rwkv_model & model, ggml_v3_tensor * tokens,
                             const rwkv_layer_state * inputs, const rwkv_layer_state * outputs,
                             ggml_v3_tensor * logits, ggml_v3_cgraph * cgraph, size_t * pre_logits_nodes,
                             size_t * pre_logits_leafs, size_t * post_logits_nodes, size_t * post_logits_leafs);
bool rwkv_build_sequence_graph(ggml_v3_context * ctx, const rwkv_model & model, ggml_v3_tensor * tokens,
                               const rwkv_layer_state * inputs, const rwkv_layer_state * outputs,
                               ggml_v3_tensor * logits, ggml_v3_cgraph * cgraph, size_t * pre_logits_nodes,
                               size_t * pre_logits_leafs, size_t * post_logits_nodes, size_t * post_logits_leafs);

// The twins take the token tensor's description (counted by the caller) and the thread count the
// work-area estimate assumes.
void rwkv_future_serial_graph(rwkv_future_ctx & ctx, const rwkv_future_tensor & tokens, size_t n_threads,
                              size_t n_layer, const rwkv_future_model & model, const rwkv_future_state & state);
void rwkv_future_sequence_graph(rwkv_future_ctx & ctx, const rwkv_future_tensor & tokens, size_t n_threads,
                                size_t n_layer, const rwkv_future_model & model, const rwkv_future_state & state);
void rwkv_future_graph_work(rwkv_future_ctx & ctx, enum ggml_v3_type ffn_key_type, size_t ffn_key_size,
                            size_t n_threads, size_t sequence_len);

// Node room of a graph over `sequence_len` tokens: the fixed 8192, or more when the run needs it
// (the WKV step is built per token and block); 0 when that is more than a graph can count.
size_t rwkv_graph_room(size_t n_layer, size_t sequence_len);
