// What the runtime tests share: tiny llama models loaded through the exported loader, contexts
// with quiet logs, batches built from token lists, and a double-precision forward pass of the
// llama decoder written from the model's dequantised weights, as the oracle for the logits.
#pragma once

#include "../graph/arch_reference.h"
#include "../tiny_model.h"

#include "llama.h"

#include <memory>
#include <string>
#include <vector>

namespace runtime_test {

using model_ptr   = std::unique_ptr<llama_model, decltype(&llama_free_model)>;
using context_ptr = std::unique_ptr<llama_context, decltype(&llama_free)>;

// The reference model: 128-wide embeddings, 4 heads of 32 over 2 KV heads, 2 layers, 64
// tokens; RoPE base 50000 with linear scaling 2 and an RMS epsilon of 1e-2, so that a key the
// engine ignored changes the logits. Weights are scaled so that attention spreads over many
// positions instead of picking one.
tiny_llama_config reference_config(ggml_type matrix_type = GGML_TYPE_F32);
void write_reference_llama(tiny_gguf & g, const tiny_llama_config & cfg);
// The RoPE, epsilon and weight-scale part of it, for files that add tensors of their own first.
void set_reference_values(tiny_gguf & g, const std::string & arch);

model_ptr load_model(const std::string & path);
context_ptr new_context(llama_model * model, llama_context_params params);

// Default parameters with a small cache and a fixed seed.
llama_context_params small_params(uint32_t n_ctx = 256);

// A batch of tokens in one or more sequences: positions, sequence sets and output flags per
// token. Owns its arrays; view() hands them to llama_decode.
class token_batch {
public:
    void add(llama_token token, llama_pos pos, std::vector<llama_seq_id> seq_ids, bool output);
    llama_batch view();
    size_t size() const { return tokens_.size(); }

private:
    std::vector<llama_token>               tokens_;
    std::vector<llama_pos>                 pos_;
    std::vector<std::vector<llama_seq_id>> seq_ids_;
    std::vector<llama_seq_id *>            seq_ptrs_;
    std::vector<int32_t>                   n_seq_;
    std::vector<int8_t>                    logits_;
};

// One sequence of tokens at consecutive positions from pos0; every token an output when
// all_outputs, else only the last.
token_batch sequence_batch(const std::vector<llama_token> & tokens, llama_pos pos0, llama_seq_id seq,
                           bool all_outputs);

// The logits row of batch position i after a decode.
std::vector<float> logits_row(llama_context * ctx, int32_t i);

// Largest |a - b| over two rows, and the largest finite |b| (for tolerances relative to the scale).
double max_abs_diff(const std::vector<float> & a, const std::vector<float> & b);
double max_abs(const std::vector<float> & a);

// What a LLaMA-style architecture changes in the llama forward pass.
struct reference_options {
    bool   neox           = false; // rotate the two halves of each head instead of adjacent pairs
    bool   alibi          = false; // no rotation: each head's scores fall with the distance (max bias 8)
    bool   layer_norm     = false; // mean-subtracted norms with biases, epsilon "attention.layer_norm_epsilon"
    bool   gelu           = false; // GELU instead of SiLU in the gated feed-forward
    double input_scale    = 1.0;   // multiplies the embeddings
    double residual_scale = 1.0;   // multiplies both branches before their residual sums
    double head_scale     = 1.0;   // multiplies the final norm's output
    // added to a layer's output (the control vectors), by layer
    std::vector<std::pair<int, std::vector<double>>> layer_add;
};

// The double-precision llama forward pass over one sequence: token t attends every earlier
// token (and itself) whose position is not after its own. Biases are added where the model has
// them; a model without an output matrix uses its token embeddings.
class reference_llama {
public:
    explicit reference_llama(llama_model * model, const std::string & arch = "llama", reference_options opt = {});
    // One logits row per token.
    std::vector<std::vector<double>> forward(const std::vector<llama_token> & tokens,
                                             const std::vector<llama_pos> & positions) const;
    // One row per token of the final norm's output, which the logits are made from.
    std::vector<std::vector<double>> final_norm_rows(const std::vector<llama_token> & tokens,
                                                     const std::vector<llama_pos> & positions) const;

private:
    using matrix = arch_ref::mat; // empty when the model has no such tensor
    matrix get(llama_model * model, const std::string & name) const;

    reference_options opt;
    uint32_t n_embd, n_head, n_head_kv, n_layer, n_ff, n_vocab, n_rot;
    float    norm_eps, freq_base, freq_scale;

    uint32_t n_expert_used = 0;

    matrix tok_embd, output_norm, output_norm_b, output;
    struct layer {
        matrix attn_norm, attn_norm_b, wq, bq, wk, bk, wv, bv, wo, bo;
        matrix ffn_norm, ffn_norm_b, w_gate, b_gate, w_up, b_up, w_down, b_down;
        matrix router, gate_exps, up_exps, down_exps; // experts stacked along the rows
    };
    std::vector<layer> layers;
};

// The largest |logit - reference| over every row of the last decode (batch positions 0 to
// expected.size() - 1), and in *scale the largest |reference|.
double worst_logit_error(llama_context * ctx, const std::vector<std::vector<double>> & expected, double * scale);

std::vector<llama_token> prompt_tokens(size_t n, uint32_t n_vocab, uint32_t seed = 7);

} // namespace runtime_test
