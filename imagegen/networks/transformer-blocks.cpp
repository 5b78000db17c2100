// The attention blocks (see transformer-blocks.h). Soft-max, scaling and the activations after a
// normalisation work in place to keep the compute buffer small.
#include "networks/transformer-blocks.h"

#include <cmath>
#include <memory>
#include <string>

// Provides the transformer layers that let image features attend to themselves and to a context.
// SpatialTransformer flattens an image into one token per pixel, sends the tokens through its
// BasicTransformerBlocks and folds them back; each block adds self-attention, attention to the
// context and a feed-forward step to its input in turn. Tensors are ordered as ggml has them, with
// the feature size first, and ggml_mul_mat sums over that first dimension, which explains most of
// the permuting. Child names are shared by constructors, forward methods and weight files.
CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head)
    : query_dim(query_dim), context_dim(context_dim), n_head(n_head), d_head(d_head) {
    const int64_t inner = n_head * d_head;
    blocks["to_q"]      = std::make_shared<Linear>(query_dim, inner, false);
    blocks["to_k"]      = std::make_shared<Linear>(context_dim, inner, false);
    blocks["to_v"]      = std::make_shared<Linear>(context_dim, inner, false);
    blocks["to_out.0"]  = std::make_shared<Linear>(inner, query_dim);
}

ggml_tensor * CrossAttention::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context) {
    // N is taken from x and used to reshape the context too, so both must have the same batch
    // size.
    const int64_t n_tokens = x->ne[1], n_context = context->ne[1], N = x->ne[2];
    // [d_head, n, n_head * N]: one head of one batch element per slice.
    auto heads = [&](ggml_tensor * t, int64_t n) {
        t = ggml_reshape_4d(ctx, t, d_head, n_head, n, N);
        // A permuted tensor is only a view with changed strides; ggml_cont lays it out in memory
        // so that the reshape can merge heads and batch.
        t = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
        return ggml_reshape_3d(ctx, t, d_head, n, n_head * N);
    };
    ggml_tensor * q = heads(child<Linear>("to_q")->forward(ctx, x), n_tokens);
    ggml_tensor * k = heads(child<Linear>("to_k")->forward(ctx, context), n_context);
    ggml_tensor * v = child<Linear>("to_v")->forward(ctx, context);
    v               = ggml_reshape_4d(ctx, v, d_head, n_head, n_context, N);
    // Unlike q and k, the values are turned so that n_context comes first, because the product
    // with w below sums over the context tokens.
    v               = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3)); // [n_context, d_head, n_head, N]
    v               = ggml_reshape_3d(ctx, v, n_context, d_head, n_head * N);

    // For 8 heads of 40, 4096 tokens, 77 context tokens and batch 2, q is [40, 4096, 16], k is
    // [40, 77, 16] and w is [77, 4096, 16].
    ggml_tensor * w = ggml_mul_mat(ctx, k, q); // [n_context, n_tokens, n_head * N]
    // q->ne[0] is the size of one head, not the full width: heads of 64 give a factor of 1/8.
    w               = ggml_scale_inplace(ctx, w, 1.0f / std::sqrt((float) q->ne[0]));
    // Normalises along the first dimension, so each token's weights over the context sum to 1.
    w               = ggml_soft_max_inplace(ctx, w);

    ggml_tensor * o = ggml_mul_mat(ctx, v, w); // [d_head, n_tokens, n_head * N]
    o               = ggml_reshape_4d(ctx, o, d_head, n_tokens, n_head, N);
    // Brings n_head next to d_head again, so that the reshape joins the heads of one token into a
    // single row.
    o               = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    o               = ggml_reshape_3d(ctx, o, d_head * n_head, n_tokens, N);
    return child<Linear>("to_out.0")->forward(ctx, o);
}

void GEGLU::init_params(ggml_context * ctx, ggml_type wtype) {
    // One matrix holds two projections of dim_out rows each, which FeedForward::forward takes
    // apart. The bias stays F32 whatever type the weights have.
    params["proj.weight"] = ggml_new_tensor_2d(ctx, wtype, dim_in, 2 * dim_out);
    params["proj.bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2 * dim_out);
}

FeedForward::FeedForward(int64_t dim, int64_t dim_out, int64_t mult) {
    blocks["net.0"] = std::make_shared<GEGLU>(dim, dim * mult);
    blocks["net.2"] = std::make_shared<Linear>(dim * mult, dim_out);
}

ggml_tensor * FeedForward::forward(ggml_context * ctx, ggml_tensor * x) {
    const GEGLU * gate  = child<GEGLU>("net.0");
    ggml_tensor * w     = gate->weight();
    ggml_tensor * b     = gate->bias();
    // Splits the weights instead of the projected result, using views that copy nothing. For dim
    // 320 and mult 4 the matrix has 2560 rows, inner is 1280, and the second view starts at row
    // 1280.
    const int64_t inner = w->ne[1] / 2;
    ggml_tensor * w_a   = ggml_view_2d(ctx, w, w->ne[0], inner, w->nb[1], 0);
    ggml_tensor * w_g   = ggml_view_2d(ctx, w, w->ne[0], inner, w->nb[1], w->nb[1] * inner);
    ggml_tensor * b_a   = ggml_view_1d(ctx, b, inner, 0);
    ggml_tensor * b_g   = ggml_view_1d(ctx, b, inner, b->nb[0] * inner);
    ggml_tensor * a     = ggml_add(ctx, ggml_mul_mat(ctx, w_a, x), b_a);
    // The second half is the gate and the only one to pass through GELU; swapping the halves would
    // no longer fit the loaded weights.
    ggml_tensor * g     = ggml_gelu_inplace(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w_g, x), b_g));
    return child<Linear>("net.2")->forward(ctx, ggml_mul(ctx, a, g));
}

BasicTransformerBlock::BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim, bool ff_in)
    : n_head(n_head), d_head(d_head), ff_in(ff_in) {
    // Self-attention: the context is the block's own input, so both widths are dim.
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, n_head, d_head);
    blocks["attn2"] = std::make_shared<CrossAttention>(dim, context_dim, n_head, d_head);
    blocks["ff"]    = std::make_shared<FeedForward>(dim, dim);
    blocks["norm1"] = std::make_shared<LayerNorm>(dim);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim);
    blocks["norm3"] = std::make_shared<LayerNorm>(dim);
    if (ff_in) {
        blocks["norm_in"] = std::make_shared<LayerNorm>(dim);
        blocks["ff_in"]   = std::make_shared<FeedForward>(dim, dim);
    }
}

ggml_tensor * BasicTransformerBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context) {
    auto norm = [&](const char * name, ggml_tensor * t) { return child<LayerNorm>(name)->forward(ctx, t); };
    if (ff_in) {
        // The optional extra step has its own norm and residual and keeps the width, so the rest
        // of the block is unaffected by it.
        x = ggml_add(ctx, child<FeedForward>("ff_in")->forward(ctx, norm("norm_in", x)), x);
    }
    // Held in a variable because attn1 takes it as both query and context, and the norm should
    // enter the graph once.
    ggml_tensor * u = norm("norm1", x);
    x               = ggml_add(ctx, child<CrossAttention>("attn1")->forward(ctx, u, u), x);
    // Each step reads x with the earlier additions included, and normalises only the copy it works
    // on; the context goes in as given.
    x               = ggml_add(ctx, child<CrossAttention>("attn2")->forward(ctx, norm("norm2", x), context), x);
    return ggml_add(ctx, child<FeedForward>("ff")->forward(ctx, norm("norm3", x)), x);
}

SpatialTransformer::SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                       int64_t context_dim)
    : in_channels(in_channels), n_head(n_head), d_head(d_head), depth(depth), context_dim(context_dim) {
    const int64_t inner = n_head * d_head;
    blocks["norm"]      = std::make_shared<GroupNorm32>(in_channels);
    blocks["proj_in"]   = std::make_shared<Conv2d>(in_channels, inner, std::pair<int, int>{1, 1});
    for (int64_t i = 0; i < depth; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(inner, n_head, d_head, context_dim);
    }
    blocks["proj_out"] = std::make_shared<Conv2d>(inner, in_channels, std::pair<int, int>{1, 1});
}

ggml_tensor * SpatialTransformer::project_in(ggml_context * ctx, ggml_tensor * x) {
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    ggml_tensor * h = child<Conv2d>("proj_in")->forward(ctx, child<GroupNorm>("norm")->forward(ctx, x));
    const int64_t inner = h->ne[2];
    // Channels move to the front, so pixel (w, h) becomes token w + W * h. project_out relies on
    // this order.
    h                   = ggml_cont(ctx, ggml_permute(ctx, h, 1, 2, 0, 3)); // [inner, W, H, N]
    return ggml_reshape_3d(ctx, h, inner, W * H, N);
}

ggml_tensor * SpatialTransformer::project_out(ggml_context * ctx, ggml_tensor * h, ggml_tensor * x) {
    // The tokens no longer tell width from height, so both are read from x, the input of the whole
    // transformer.
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3], inner = h->ne[0];
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3)); // [W*H, inner, N]
    h = ggml_reshape_4d(ctx, h, W, H, inner, N);
    // proj_out returns to in_channels, which the addition of the untouched input requires.
    return ggml_add(ctx, child<Conv2d>("proj_out")->forward(ctx, h), x);
}

ggml_tensor * SpatialTransformer::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context) {
    ggml_tensor * h = project_in(ctx, x);
    for (int64_t i = 0; i < depth; ++i) {
        h = child<BasicTransformerBlock>("transformer_blocks." + std::to_string(i))->forward(ctx, h, context);
    }
    return project_out(ctx, h, x);
}
