// The attention blocks of the denoising networks: multi-head attention over a context (self-
// attention when the context is the input), the GELU-gated feed-forward, the pre-norm transformer
// layer, and the spatial transformer that runs layers over the pixels of an image. Tokens are
// [dim, n, N]; the attention keeps the whole score matrix of every head (no fused attention).
#pragma once

#include "module/layers.h"

class CrossAttention : public GGMLBlock {
public:
    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head);
    // x [query_dim, n_tokens, N], context [context_dim, n_context, N] -> [query_dim, n_tokens, N]
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context);

protected:
    int64_t query_dim;
    int64_t context_dim;
    int64_t n_head;
    int64_t d_head;
};

// Holds the fused projection of the gated unit: rows [0, dim_out) give the value, rows
// [dim_out, 2 dim_out) the gate.
class GEGLU : public GGMLBlock {
public:
    GEGLU(int64_t dim_in, int64_t dim_out) : dim_in(dim_in), dim_out(dim_out) {}
    ggml_tensor * weight() const { return param("proj.weight"); } // [dim_in, 2 dim_out]
    ggml_tensor * bias() const { return param("proj.bias"); }     // F32 [2 dim_out]

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

    int64_t dim_in;
    int64_t dim_out;
};

class FeedForward : public GGMLBlock {
public:
    FeedForward(int64_t dim, int64_t dim_out, int64_t mult = 4);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x); // [dim, n, N] -> [dim_out, n, N]
};

class BasicTransformerBlock : public GGMLBlock {
public:
    // ff_in adds a feed-forward step ("norm_in", "ff_in") in front of the attention.
    BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim, bool ff_in = false);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context); // shape of x

protected:
    int64_t n_head;
    int64_t d_head;
    bool    ff_in;
};

class SpatialTransformer : public GGMLBlock {
public:
    SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim);
    // x [W, H, in_channels, N], context [context_dim, n_context, N] -> shape of x
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context);

protected:
    ggml_tensor * project_in(ggml_context * ctx, ggml_tensor * x);                 // -> [inner, W*H, N]
    ggml_tensor * project_out(ggml_context * ctx, ggml_tensor * h, ggml_tensor * x); // h [inner, W*H, N]

    int64_t in_channels;
    int64_t n_head;
    int64_t d_head;
    int64_t depth;
    int64_t context_dim;
};
