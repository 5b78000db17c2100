// Rows that many architectures' weight tables share: the token embedding, the final norm, the
// output projection with its fall-backs to the embedding, the four attention projections, and a
// per-layer view of the builder whose calls read like the tables' rows (kind, shape, flags; the
// context follows from the kind of tensor: matrices to the layer matrix context, the rest to the
// layer context).
#pragma once

#include "weights/weight-tables.h"

#include <cstdint>
#include <vector>

// Where an architecture's output projection comes from.
enum class llama_output_source {
    own,                   // "output.weight", required
    own_or_embd,           // "output.weight" if present, else the embedding duplicated in the output context
    own_or_embd_in_matrix, // the same, the duplicate in the output matrix context
    embd,                  // always the embedding, duplicated in the output context
};

// token_embd.weight {n_embd, n_vocab} in the input context.
void llama_create_token_embd(llama_weight_builder & b);
// output_norm.weight {n_embd} in the output context, then its required bias when has_bias.
void llama_create_output_norm(llama_weight_builder & b, bool has_bias);
// output.weight {n_embd, n_vocab} in the output matrix context, or the embedding as the source says.
void llama_create_output(llama_weight_builder & b, llama_output_source source);
// The three above in that order: the whole-model rows of most architectures.
void llama_create_model_ends(llama_weight_builder & b, llama_output_source source, bool has_norm_bias = false);

// a × b for shapes given by metadata: untrusted sizes whose product overflows are refused.
int64_t llama_dim_mul(int64_t a, int64_t b);

// The creation calls of block i.
struct llama_layer_rows {
    llama_layer_rows(llama_weight_builder & b, int i);

    llama_model_loader & ml;
    const LLM_TN &       tn;
    ggml_context *       ctx;       // norms, biases, vectors, routers
    ggml_context *       ctx_split; // matrices
    llama_layer &        layer;
    const int            i;

    // blk.i.<kind>.weight in the layer matrix context
    ggml_tensor * matrix(llm_tensor kind, const std::vector<int64_t> & ne, int flags = 0) const;
    // blk.i.<kind>.weight in the layer context
    ggml_tensor * weight(llm_tensor kind, const std::vector<int64_t> & ne, int flags = 0) const;
    // blk.i.<kind>.bias in the layer context
    ggml_tensor * bias(llm_tensor kind, const std::vector<int64_t> & ne, int flags = 0) const;

    // attn_q {n_embd, n_q}, attn_k {n_embd, n_k}, attn_v {n_embd, n_v}, attn_output {n_q, n_embd}
    void attention(int64_t n_embd, int64_t n_q, int64_t n_k, int64_t n_v) const;
};
