// The encoder's graph: patches by a strided convolution, an optional class position in front,
// learned position embeddings, pre-norm CLIP blocks (every block but the file's last), an optional
// post-norm, the class row dropped, and the projector. Shapes are written first extent first:
// D hidden width, P patches, T positions (P, or P + 1 with a class embedding), H heads, d head width.
#include "graph/clip-graph.h"

#include <cmath>

namespace {

// Nodes and leaves one encoder block adds, with room to spare; the rest of the graph is smaller
// than the base.
constexpr size_t k_nodes_per_block = 64;
constexpr size_t k_nodes_base      = 512;

ggml_tensor * input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Multi-head self-attention over T positions of a batch of B sequences: x [D, T, B].
ggml_tensor * attention(ggml_context * ctx0, const clip_context & ctx, const clip_layer & l, ggml_tensor * x) {
    const clip_vision_hparams & hp = ctx.hparams;
    const int64_t n_head = hp.n_head;
    const int64_t d_head = hp.hidden_size / hp.n_head;
    const int64_t T      = x->ne[1];
    const int64_t B      = x->ne[2];

    // [d, T, H * B] per head, for Q and K.
    const auto heads = [&](ggml_tensor * y) {
        y = ggml_reshape_4d(ctx0, y, d_head, n_head, T, B);
        y = ggml_cont(ctx0, ggml_permute(ctx0, y, 0, 2, 1, 3));
        return ggml_reshape_3d(ctx0, y, d_head, T, n_head * B);
    };
    ggml_tensor * Q = ggml_add(ctx0, ggml_mul_mat(ctx0, l.q_w, x), l.q_b);
    Q = heads(ggml_scale_inplace(ctx0, Q, 1.0f / std::sqrt(float(d_head))));
    ggml_tensor * K = heads(ggml_add(ctx0, ggml_mul_mat(ctx0, l.k_w, x), l.k_b));

    // V transposed per head, [T, d, H * B], so that V x A contracts over the keys.
    ggml_tensor * V = ggml_add(ctx0, ggml_mul_mat(ctx0, l.v_w, x), l.v_b);
    V = ggml_reshape_4d(ctx0, V, d_head, n_head, T, B);
    V = ggml_cont(ctx0, ggml_permute(ctx0, V, 1, 2, 0, 3));
    V = ggml_reshape_3d(ctx0, V, T, d_head, n_head * B);

    ggml_tensor * A = ggml_soft_max_inplace(ctx0, ggml_mul_mat(ctx0, K, Q)); // [T keys, T queries, H * B]
    ggml_tensor * O = ggml_mul_mat(ctx0, V, A);                              // [d, T, H * B]
    O = ggml_reshape_4d(ctx0, O, d_head, T, n_head, B);
    O = ggml_permute(ctx0, O, 0, 2, 1, 3);
    O = ggml_cont_3d(ctx0, O, hp.hidden_size, T, B);
    return ggml_add(ctx0, ggml_mul_mat(ctx0, l.o_w, O), l.o_b);
}

ggml_tensor * block(ggml_context * ctx0, const clip_context & ctx, const clip_layer & l, ggml_tensor * x) {
    ggml_tensor * x2 = ggml_add(ctx0, attention(ctx0, ctx, l, clip_norm(ctx0, ctx, x, l.ln_1_w, l.ln_1_b)), x);

    ggml_tensor * f = clip_norm(ctx0, ctx, x2, l.ln_2_w, l.ln_2_b);
    f = ggml_add(ctx0, ggml_mul_mat(ctx0, l.ff_down_w, f), l.ff_down_b);
    f = ctx.use_gelu ? ggml_gelu_inplace(ctx0, f) : ggml_gelu_quick_inplace(ctx0, f);
    f = ggml_add(ctx0, ggml_mul_mat(ctx0, l.ff_up_w, f), l.ff_up_b);
    return ggml_add(ctx0, x2, f);
}

// The two MLP projectors over x [D, P].
ggml_tensor * mlp(ggml_context * ctx0, const clip_context & ctx, ggml_tensor * x) {
    ggml_tensor * y = ggml_add(ctx0, ggml_mul_mat(ctx0, ctx.mm_0_w, x), ctx.mm_0_b);
    if (ctx.projector == PROJECTOR_MLP) {
        y = ggml_gelu(ctx0, y);
        return ggml_add(ctx0, ggml_mul_mat(ctx0, ctx.mm_2_w, y), ctx.mm_2_b);
    }
    y = ggml_gelu(ctx0, clip_norm(ctx0, ctx, y, ctx.mm_1_w, ctx.mm_1_b));
    y = ggml_add(ctx0, ggml_mul_mat(ctx0, ctx.mm_3_w, y), ctx.mm_3_b);
    return clip_norm(ctx0, ctx, y, ctx.mm_4_w, ctx.mm_4_b);
}

}  // namespace

ggml_tensor * clip_norm(ggml_context * ctx0, const clip_context & ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return ggml_add(ctx0, ggml_mul(ctx0, ggml_norm(ctx0, x, ctx.hparams.eps), w), b);
}

ggml_tensor * clip_kernel_f16(ggml_context * ctx0, ggml_tensor * kernel) {
    return kernel->type == GGML_TYPE_F16 ? kernel : ggml_cast(ctx0, kernel, GGML_TYPE_F16);
}

size_t clip_graph_size(const clip_context & ctx) {
    const size_t n = k_nodes_base + k_nodes_per_block * size_t(ctx.hparams.n_layer);
    return n > GGML_DEFAULT_GRAPH_SIZE ? n : GGML_DEFAULT_GRAPH_SIZE;
}

ggml_cgraph * clip_build_graph(clip_context & ctx, int n_images) {
    const clip_vision_hparams & hp = ctx.hparams;
    const int64_t image_size = hp.image_size;
    const int64_t per_side   = hp.image_size / hp.patch_size;
    const int64_t P          = per_side * per_side;
    const int64_t T          = P + (ctx.has_class_embd ? 1 : 0);
    const int64_t D          = hp.hidden_size;
    const int64_t B          = n_images;

    const ggml_init_params params = {ctx.compute_meta.size(), ctx.compute_meta.data(), /*no_alloc =*/ true};
    ggml_context * ctx0 = ggml_init(params);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx0, ctx.graph_size, false);

    ggml_tensor * inp_raw = input(ggml_new_tensor_4d(ctx0, GGML_TYPE_F32, image_size, image_size, 3, B), "inp_raw");

    // [per_side, per_side, D, B] -> [D, P, B]
    ggml_tensor * inp = ggml_conv_2d(ctx0, clip_kernel_f16(ctx0, ctx.patch_embeddings), inp_raw, hp.patch_size, hp.patch_size, 0, 0, 1, 1);
    inp = ggml_reshape_3d(ctx0, inp, P, D, B);
    inp = ggml_cont(ctx0, ggml_permute(ctx0, inp, 1, 0, 2, 3));
    if (ctx.has_patch_bias) {
        inp = ggml_add(ctx0, inp, ctx.patch_bias);
    }

    ggml_tensor * embeddings = inp;
    if (ctx.has_class_embd) {
        // The class vector at position 0, the patches at positions 1 .. P.
        embeddings = input(ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, D, T, B), "embeddings");
        embeddings = ggml_acc(ctx0, embeddings, ctx.class_embedding, embeddings->nb[1], embeddings->nb[2],
                              embeddings->nb[3], 0);
        embeddings = ggml_acc(ctx0, embeddings, inp, embeddings->nb[1], embeddings->nb[2], embeddings->nb[3],
                              ctx.class_embedding->nb[1]);
    }

    ggml_tensor * positions = input(ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, T), "positions");
    embeddings = ggml_add(ctx0, embeddings, ggml_get_rows(ctx0, ctx.position_embeddings, positions));

    ggml_tensor * cur = embeddings;
    if (ctx.has_pre_ln) {
        cur = ggml_norm(ctx0, cur, hp.eps);
        ggml_set_name(cur, "pre_ln");
        cur = ggml_add(ctx0, ggml_mul(ctx0, cur, ctx.pre_ln_w), ctx.pre_ln_b);
    }

    // The file's last block is never used.
    for (int il = 0; il + 1 < hp.n_layer; il++) {
        cur = block(ctx0, ctx, ctx.layers[size_t(il)], cur);
    }

    if (ctx.has_post_ln) {
        cur = ggml_norm(ctx0, cur, hp.eps);
        ggml_set_name(cur, "post_ln");
        cur = ggml_add(ctx0, ggml_mul(ctx0, cur, ctx.post_ln_w), ctx.post_ln_b);
    }

    // The patch rows only: [D, P].
    cur = ggml_reshape_2d(ctx0, cur, D, T * B);
    ggml_tensor * patches = input(ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, P), "patches");
    cur = ggml_get_rows(ctx0, cur, patches);

    switch (ctx.projector) {
        case PROJECTOR_MLP:
        case PROJECTOR_MLP_NORM: cur = mlp(ctx0, ctx, cur); break;
        case PROJECTOR_LDP:      cur = clip_build_ldp(ctx0, ctx, cur); break;
        case PROJECTOR_LDPV2:    cur = clip_build_ldpv2(ctx0, ctx, cur); break;
        default:                 GGML_ASSERT(false && "the loader accepts no other projector");
    }

    ggml_build_forward_expand(gf, cur);
    ggml_free(ctx0);
    return gf;
}
