// The CLIP transformer (see clip-encoder.h).
#include "networks/clip/clip-encoder.h"
#include "util/log.h"

#include <cmath>
#include <memory>

// The names used as keys here are the ones forward looks up, so both must change together.
// embed_dim has to be a multiple of n_head: 768 with 12 heads gives 64 per head, but a remainder
// would make the reshapes in forward fail.
MultiheadAttention::MultiheadAttention(int64_t embed_dim, int64_t n_head, bool bias) : embed_dim(embed_dim), n_head(n_head) {
    for (const char * name : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        blocks[name] = std::make_shared<Linear>(embed_dim, embed_dim, bias);
    }
}

ggml_tensor * MultiheadAttention::forward(ggml_context * ctx, ggml_tensor * x, bool mask) {
    const int64_t d_head = embed_dim / n_head;
    const int64_t T = x->ne[1], N = x->ne[2];
    // [d_head, T, n_head * N], one head per batch slice.
    auto heads = [&](const char * proj) {
        ggml_tensor * t = child<Linear>(proj)->forward(ctx, x);
        t               = ggml_reshape_4d(ctx, t, d_head, n_head, T, N);
        // Swaps the head and token axes. The permute only changes the view, and the reshape after
        // it needs contiguous data, hence the ggml_cont.
        t               = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
        return ggml_reshape_3d(ctx, t, d_head, T, n_head * N);
    };
    ggml_tensor * q = heads("q_proj");
    ggml_tensor * k = heads("k_proj");
    ggml_tensor * v = child<Linear>("v_proj")->forward(ctx, x);
    v               = ggml_reshape_4d(ctx, v, d_head, n_head, T, N);
    // Values are laid out with tokens first, unlike queries and keys, because ggml_mul_mat sums
    // over the first axis. The product with w below then sums over the keys without another
    // transpose.
    v               = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3)); // [T, d_head, n_head, N]
    v               = ggml_reshape_3d(ctx, v, T, d_head, n_head * N);

    ggml_tensor * w = ggml_mul_mat(ctx, k, q); // [T keys, T queries, n_head * N]
    w               = ggml_scale_inplace(ctx, w, 1.0f / std::sqrt((float) d_head));
    if (mask) {
        // The mask must come before the softmax: minus infinity turns into weight 0, so token 2
        // attends to tokens 0 to 2 only.
        w = ggml_diag_mask_inf_inplace(ctx, w, 0);
    }
    w = ggml_soft_max_inplace(ctx, w);

    ggml_tensor * o = ggml_mul_mat(ctx, v, w); // [d_head, T, n_head * N]
    o               = ggml_reshape_4d(ctx, o, d_head, T, n_head, N);
    o               = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    // Heads are joined back to embed_dim, but tokens and batch are folded into one axis. CLIPLayer
    // reshapes the result to its input's shape before adding it.
    o               = ggml_reshape_2d(ctx, o, d_head * n_head, T * N);
    return child<Linear>("out_proj")->forward(ctx, o);
}

CLIPMLP::CLIPMLP(int64_t d_model, int64_t intermediate_size, bool use_gelu) : use_gelu(use_gelu) {
    blocks["fc1"] = std::make_shared<Linear>(d_model, intermediate_size);
    blocks["fc2"] = std::make_shared<Linear>(intermediate_size, d_model);
}

ggml_tensor * CLIPMLP::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * h = child<Linear>("fc1")->forward(ctx, x);
    h               = use_gelu ? ggml_gelu_inplace(ctx, h) : ggml_gelu_quick_inplace(ctx, h);
    return child<Linear>("fc2")->forward(ctx, h);
}

CLIPLayer::CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool use_gelu) {
    blocks["self_attn"]   = std::make_shared<MultiheadAttention>(d_model, n_head, true);
    blocks["layer_norm1"] = std::make_shared<LayerNorm>(d_model);
    blocks["layer_norm2"] = std::make_shared<LayerNorm>(d_model);
    blocks["mlp"]         = std::make_shared<CLIPMLP>(d_model, intermediate_size, use_gelu);
}

ggml_tensor * CLIPLayer::forward(ggml_context * ctx, ggml_tensor * x, bool mask) {
    // The norm is applied to the branch input only; the residual adds to the unnormalised x.
    ggml_tensor * a = child<MultiheadAttention>("self_attn")->forward(ctx, child<LayerNorm>("layer_norm1")->forward(ctx, x), mask);
    x               = ggml_add(ctx, x, ggml_reshape(ctx, a, x));
    return ggml_add(ctx, x, child<CLIPMLP>("mlp")->forward(ctx, child<LayerNorm>("layer_norm2")->forward(ctx, x)));
}

CLIPEncoder::CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size, bool use_gelu)
    : n_layer(n_layer) {
    for (int64_t i = 0; i < n_layer; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<CLIPLayer>(d_model, n_head, intermediate_size, use_gelu);
    }
}

ggml_tensor * CLIPEncoder::forward(ggml_context * ctx, ggml_tensor * x, int clip_skip, bool mask) {
    log_message("clip_skip %d", clip_skip);
    // last is the index of the final layer run. With 12 layers, clip_skip 1 gives 11 (all layers),
    // 2 gives 10, and 12 or more gives 0, so layer 0 still runs. Zero or less acts like 1.
    const int64_t last = clip_skip >= 1 ? n_layer - std::min<int64_t>(clip_skip, n_layer) : n_layer - 1;
    for (int64_t i = 0; i <= last; ++i) {
        x = child<CLIPLayer>("layers." + std::to_string(i))->forward(ctx, x, mask);
    }
    return x;
}
