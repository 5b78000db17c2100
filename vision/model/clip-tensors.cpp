// Binding the weight tensors of a projector file by name, and checking each against the
// hyper-parameters: the graph builder's operations assert on operands that do not fit, so every
// shape and element type the graph relies on is checked here, where a bad file can be refused.
#include "model/clip-model.h"

#include <cinttypes>
#include <stdexcept>

namespace {

const char * k_fn = "clip_model_load";

// How the graph uses a tensor, which decides the element types it may have.
enum class use {
    vector,    // added or multiplied element-wise: F32
    matrix,    // left operand of a matrix product: any type with a dot product
    rows,      // read by row lookup: any type that converts to F32
    kernel,    // convolution kernel: F16, or F32 converted in the graph
};

bool type_fits(ggml_type type, use u) {
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);
    switch (u) {
        case use::vector:    return type == GGML_TYPE_F32;
        case use::matrix: {
            if (traits.vec_dot == nullptr) {
                return false;
            }
            return traits.vec_dot_type == GGML_TYPE_F32 ||
                   ggml_internal_get_type_traits(traits.vec_dot_type).from_float != nullptr;
        }
        case use::rows:      return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || traits.to_float != nullptr;
        case use::kernel:    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
    }
    return false;
}

const char * use_text(use u) {
    switch (u) {
        case use::vector: return "f32";
        case use::matrix: return "a type with a dot product";
        case use::rows:   return "a type that converts to f32";
        case use::kernel: return "f16 or f32";
    }
    return "";
}

std::string shape_text(const int64_t * ne, int n) {
    std::string s = "[";
    for (int i = 0; i < n; i++) {
        s += clip_format(i == 0 ? "%" PRId64 : ", %" PRId64, ne[i]);
    }
    return s + "]";
}

// The tensor must have exactly these extents (missing trailing extents are 1).
void expect(const ggml_tensor * t, use u, std::initializer_list<int64_t> ne) {
    int64_t want[GGML_MAX_DIMS] = {1, 1, 1, 1};
    int     n                   = 0;
    for (int64_t v : ne) {
        want[n++] = v;
    }
    bool fits = type_fits(t->type, u);
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        fits = fits && t->ne[i] == want[i];
    }
    if (!fits) {
        throw std::runtime_error(clip_format("%s: tensor %s is %s of %s, expected %s of %s\n", k_fn, t->name,
                                             shape_text(t->ne, ggml_n_dims(t)).c_str(), ggml_type_name(t->type),
                                             shape_text(want, n).c_str(), use_text(u)));
    }
}

// A 3 x 3 depthwise kernel over c channels, stored [3, 3, 1, c] or [3, 3, c, 1]: padding 1 keeps
// the grid's size at stride 1 and halves it at stride 2, which the projectors' shapes rely on.
void expect_depthwise(const ggml_tensor * t, int64_t c) {
    if (t->ne[2] == 1) {
        expect(t, use::kernel, {3, 3, 1, c});
    } else {
        expect(t, use::kernel, {3, 3, c, 1});
    }
}

ggml_tensor * find(const clip_weight_index & w, const std::string & name) {
    const auto it = w.find(name);
    return it == w.end() ? nullptr : it->second;
}

void bind_encoder(clip_context & ctx, const clip_weight_index & w) {

    ctx.class_embedding = find(w, "v.class_embd");
    ctx.has_class_embd  = ctx.class_embedding != nullptr;

    ctx.pre_ln_w   = find(w, "v.pre_ln.weight");
    ctx.pre_ln_b   = find(w, "v.pre_ln.bias");
    ctx.has_pre_ln = ctx.pre_ln_w != nullptr && ctx.pre_ln_b != nullptr;

    ctx.post_ln_w   = find(w, "v.post_ln.weight");
    ctx.post_ln_b   = find(w, "v.post_ln.bias");
    ctx.has_post_ln = ctx.post_ln_w != nullptr && ctx.post_ln_b != nullptr;

    ctx.patch_bias     = find(w, "v.patch_embd.bias");
    ctx.has_patch_bias = ctx.patch_bias != nullptr;

    try {
        ctx.patch_embeddings    = get_tensor(w, "v.patch_embd.weight");
        ctx.position_embeddings = get_tensor(w, "v.position_embd.weight");
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: failed to load vision model tensors\n", k_fn);
        throw;
    }

    const clip_vision_hparams & hp = ctx.hparams;
    const int64_t n_embd      = hp.hidden_size;
    const int64_t per_side    = hp.image_size / hp.patch_size;
    const int64_t n_positions = per_side * per_side + (ctx.has_class_embd ? 1 : 0);

    if (ctx.has_class_embd) {
        expect(ctx.class_embedding, use::vector, {n_embd});
    }
    if (ctx.has_pre_ln) {
        expect(ctx.pre_ln_w, use::vector, {n_embd});
        expect(ctx.pre_ln_b, use::vector, {n_embd});
    }
    if (ctx.has_post_ln) {
        expect(ctx.post_ln_w, use::vector, {n_embd});
        expect(ctx.post_ln_b, use::vector, {n_embd});
    }
    if (ctx.has_patch_bias) {
        expect(ctx.patch_bias, use::vector, {n_embd});
    }
    expect(ctx.patch_embeddings, use::kernel, {hp.patch_size, hp.patch_size, 3, n_embd});
    // Rows past the last position are never read; fewer would be read out of bounds.
    const ggml_tensor * pos = ctx.position_embeddings;
    expect(pos, use::rows, {n_embd, pos->ne[1] >= n_positions ? pos->ne[1] : n_positions});
}

void bind_mlp(clip_context & ctx, const clip_weight_index & w) {
    ctx.mm_0_w = get_tensor(w, "mm.0.weight");
    ctx.mm_0_b = get_tensor(w, "mm.0.bias");
    // Each further pair is optional in the file; the kind's graph decides which it needs.
    ctx.mm_1_w        = find(w, "mm.1.weight");
    ctx.mm_1_b        = find(w, "mm.1.bias");
    ctx.mm_2_w        = find(w, "mm.2.weight");
    ctx.mm_2_b        = find(w, "mm.2.bias");
    ctx.mm_3_w        = find(w, "mm.3.weight");
    ctx.mm_3_b        = find(w, "mm.3.bias");
    ctx.mm_4_w        = find(w, "mm.4.weight");
    ctx.mm_4_b        = find(w, "mm.4.bias");
    ctx.image_newline = find(w, "model.image_newline");

    const int64_t n_embd = ctx.hparams.hidden_size;
    const int64_t n_mid  = ctx.mm_0_w->ne[1];
    expect(ctx.mm_0_w, use::matrix, {n_embd, n_mid});
    expect(ctx.mm_0_b, use::vector, {n_mid});

    if (ctx.projector == PROJECTOR_MLP) {
        ctx.mm_2_w = get_tensor(w, "mm.2.weight");
        ctx.mm_2_b = get_tensor(w, "mm.2.bias");
        const int64_t n_out = ctx.mm_2_w->ne[1];
        expect(ctx.mm_2_w, use::matrix, {n_mid, n_out});
        expect(ctx.mm_2_b, use::vector, {n_out});
        return;
    }
    ctx.mm_1_w = get_tensor(w, "mm.1.weight");
    ctx.mm_1_b = get_tensor(w, "mm.1.bias");
    ctx.mm_3_w = get_tensor(w, "mm.3.weight");
    ctx.mm_3_b = get_tensor(w, "mm.3.bias");
    ctx.mm_4_w = get_tensor(w, "mm.4.weight");
    ctx.mm_4_b = get_tensor(w, "mm.4.bias");
    const int64_t n_out = ctx.mm_3_w->ne[1];
    expect(ctx.mm_1_w, use::vector, {n_mid});
    expect(ctx.mm_1_b, use::vector, {n_mid});
    expect(ctx.mm_3_w, use::matrix, {n_mid, n_out});
    expect(ctx.mm_3_b, use::vector, {n_out});
    expect(ctx.mm_4_w, use::vector, {n_out});
    expect(ctx.mm_4_b, use::vector, {n_out});
}

// Block b of the downsample projector over c channels; the pointwise kernel keeps c channels
// (block 1 adds its input back; block 2's width is the projector's).
void bind_ldp_block(const clip_weight_index & w, int b, int64_t c, clip_ldp_block & blk) {
    const auto name = [b](const char * part) { return clip_format("mm.model.mb_block.%d.block.%s", b, part); };
    blk.dw_w      = get_tensor(w, name("0.0.weight"));
    blk.dw_norm_w = get_tensor(w, name("0.1.weight"));
    blk.dw_norm_b = get_tensor(w, name("0.1.bias"));
    blk.fc1_w     = get_tensor(w, name("1.fc1.weight"));
    blk.fc1_b     = get_tensor(w, name("1.fc1.bias"));
    blk.fc2_w     = get_tensor(w, name("1.fc2.weight"));
    blk.fc2_b     = get_tensor(w, name("1.fc2.bias"));
    blk.pw_w      = get_tensor(w, name("2.0.weight"));
    blk.pw_norm_w = get_tensor(w, name("2.1.weight"));
    blk.pw_norm_b = get_tensor(w, name("2.1.bias"));

    const int64_t n_gate = blk.fc1_w->ne[1];
    expect_depthwise(blk.dw_w, c);
    expect(blk.dw_norm_w, use::vector, {c});
    expect(blk.dw_norm_b, use::vector, {c});
    expect(blk.fc1_w, use::matrix, {c, n_gate});
    expect(blk.fc1_b, use::vector, {n_gate});
    expect(blk.fc2_w, use::matrix, {n_gate, c});
    expect(blk.fc2_b, use::vector, {c});
    expect(blk.pw_w, use::matrix, {c, c});
    expect(blk.pw_norm_w, use::vector, {c});
    expect(blk.pw_norm_b, use::vector, {c});
}

// The MLP in front of the convolutional projectors: "mm.model.mlp.<a>" from the encoder's width
// to c channels, then "mm.model.mlp.<b>" from c to c. Returns c.
int64_t bind_model_mlp(clip_context & ctx, const clip_weight_index & w, int a, int b, ggml_tensor *& w_a,
                       ggml_tensor *& b_a, ggml_tensor *& w_b, ggml_tensor *& b_b) {
    w_a = get_tensor(w, clip_format("mm.model.mlp.%d.weight", a));
    b_a = get_tensor(w, clip_format("mm.model.mlp.%d.bias", a));
    w_b = get_tensor(w, clip_format("mm.model.mlp.%d.weight", b));
    b_b = get_tensor(w, clip_format("mm.model.mlp.%d.bias", b));

    const int64_t c = w_a->ne[1];
    expect(w_a, use::matrix, {ctx.hparams.hidden_size, c});
    expect(b_a, use::vector, {c});
    expect(w_b, use::matrix, {c, c});
    expect(b_b, use::vector, {c});
    return c;
}

void bind_ldp(clip_context & ctx, const clip_weight_index & w) {
    const int64_t c = bind_model_mlp(ctx, w, 1, 3, ctx.mm_model_mlp_1_w, ctx.mm_model_mlp_1_b, ctx.mm_model_mlp_3_w,
                                     ctx.mm_model_mlp_3_b);
    bind_ldp_block(w, 1, c, ctx.mm_model_block_1);
    bind_ldp_block(w, 2, c, ctx.mm_model_block_2);
}

void bind_ldpv2(clip_context & ctx, const clip_weight_index & w) {
    const int64_t c = bind_model_mlp(ctx, w, 0, 2, ctx.mm_model_mlp_0_w, ctx.mm_model_mlp_0_b, ctx.mm_model_mlp_2_w,
                                     ctx.mm_model_mlp_2_b);
    ctx.mm_model_peg_0_w = get_tensor(w, "mm.model.peg.0.weight");
    ctx.mm_model_peg_0_b = get_tensor(w, "mm.model.peg.0.bias");
    expect_depthwise(ctx.mm_model_peg_0_w, c);
    expect(ctx.mm_model_peg_0_b, use::vector, {c});
}

void bind_layers(clip_context & ctx, const clip_weight_index & w) {
    const clip_vision_hparams & hp = ctx.hparams;
    // Every block has 16 tensors: a larger count cannot be in the file, and must not size the list.
    const int n_tensors = gguf_get_n_tensors(ctx.gguf_meta.get());
    if (int64_t(hp.n_layer) * 16 > n_tensors) {
        throw std::runtime_error(clip_format("%s: block count %d needs %" PRId64 " tensors, the file has %d\n", k_fn,
                                             hp.n_layer, int64_t(hp.n_layer) * 16, n_tensors));
    }
    ctx.layers.resize(size_t(hp.n_layer));

    const int64_t n_embd = hp.hidden_size;
    const int64_t n_ff   = hp.n_intermediate;
    for (int il = 0; il < hp.n_layer; il++) {
        clip_layer & l    = ctx.layers[size_t(il)];
        const auto   name = [il](const char * part, const char * kind) {
            return clip_format("v.blk.%d.%s.%s", il, part, kind);
        };
        l.k_w       = get_tensor(w, name("attn_k", "weight"));
        l.q_w       = get_tensor(w, name("attn_q", "weight"));
        l.v_w       = get_tensor(w, name("attn_v", "weight"));
        l.o_w       = get_tensor(w, name("attn_out", "weight"));
        l.ln_1_w    = get_tensor(w, name("ln1", "weight"));
        l.ln_2_w    = get_tensor(w, name("ln2", "weight"));
        l.ff_down_w = get_tensor(w, name("ffn_down", "weight"));
        l.ff_up_w   = get_tensor(w, name("ffn_up", "weight"));
        l.k_b       = get_tensor(w, name("attn_k", "bias"));
        l.q_b       = get_tensor(w, name("attn_q", "bias"));
        l.v_b       = get_tensor(w, name("attn_v", "bias"));
        l.o_b       = get_tensor(w, name("attn_out", "bias"));
        l.ln_1_b    = get_tensor(w, name("ln1", "bias"));
        l.ln_2_b    = get_tensor(w, name("ln2", "bias"));
        l.ff_down_b = get_tensor(w, name("ffn_down", "bias"));
        l.ff_up_b   = get_tensor(w, name("ffn_up", "bias"));

        for (ggml_tensor * m : {l.k_w, l.q_w, l.v_w, l.o_w}) {
            expect(m, use::matrix, {n_embd, n_embd});
        }
        for (ggml_tensor * v : {l.k_b, l.q_b, l.v_b, l.o_b, l.ln_1_w, l.ln_1_b, l.ln_2_w, l.ln_2_b, l.ff_up_b}) {
            expect(v, use::vector, {n_embd});
        }
        expect(l.ff_down_w, use::matrix, {n_embd, n_ff});
        expect(l.ff_down_b, use::vector, {n_ff});
        expect(l.ff_up_w, use::matrix, {n_ff, n_embd});
    }
}

}  // namespace

clip_weight_index clip_index_weights(ggml_context * ctx) {
    clip_weight_index index;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        index.emplace(ggml_get_name(t), t); // the first of a name, as a search of the context finds
    }
    return index;
}

ggml_tensor * get_tensor(const clip_weight_index & w, const std::string & name) {
    ggml_tensor * t = find(w, name);
    if (t == nullptr) {
        throw std::runtime_error(clip_format("%s: unable to find tensor %s\n", "get_tensor", name.c_str()));
    }
    return t;
}

void clip_bind_tensors(clip_context & ctx) {
    const clip_weight_index w = clip_index_weights(ctx.weights_ctx.get());
    bind_encoder(ctx, w);
    switch (ctx.projector) {
        case PROJECTOR_MLP:
        case PROJECTOR_MLP_NORM: bind_mlp(ctx, w); break;
        case PROJECTOR_LDP:      bind_ldp(ctx, w); break;
        case PROJECTOR_LDPV2:    bind_ldpv2(ctx, w); break;
        default:
            throw std::runtime_error(clip_format("%s: don't support projector with: %s currently\n", k_fn,
                                                 clip_projector_name(ctx.projector)));
    }
    bind_layers(ctx, w);
}
