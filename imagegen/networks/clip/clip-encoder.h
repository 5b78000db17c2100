// The transformer shared by the CLIP text and vision encoders: multi-head self-attention, the MLP,
// one pre-norm layer and the layer stack with clip skip. Tokens are [width, T, N].
#pragma once

#include "module/layers.h"

class MultiheadAttention : public GGMLBlock {
public:
    MultiheadAttention(int64_t embed_dim, int64_t n_head, bool bias = true);
    // x [embed_dim, T, N] -> [embed_dim, T * N]; with mask each token sees itself and earlier ones.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, bool mask);

private:
    int64_t embed_dim;
    int64_t n_head;
};

class CLIPMLP : public GGMLBlock {
public:
    CLIPMLP(int64_t d_model, int64_t intermediate_size, bool use_gelu);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);

private:
    bool use_gelu; // else the quick GELU of the 768-wide encoder
};

class CLIPLayer : public GGMLBlock {
public:
    CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool use_gelu);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, bool mask);
};

class CLIPEncoder : public GGMLBlock {
public:
    CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size, bool use_gelu);
    // clip_skip s >= 1 stops after layer n_layer - s (s is capped at n_layer, so layer 0 always
    // runs); below 1 runs every layer.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, int clip_skip, bool mask);

    int64_t layer_count() const { return n_layer; }

private:
    int64_t n_layer;
};
