// Constructors of the rotary position embedding nodes (ROPE and ROPE_BACK) and the YaRN correction
// range their kernels share. Every form fills the same thirteen slots:
//   0 n_past (0), 1 n_dims, 2 mode, 3 n_ctx, 4 n_ctx_orig, 5 freq_base, 6 freq_scale, 7 ext_factor,
//   8 attn_factor, 9 beta_fast, 10 beta_slow, 11 xpos_base, 12 xpos_down (first byte).
// Sources: a, the I32 positions b (one per entry of a's dimension 2), optional F32 frequency factors c.
#include "ops/ops-impl.h"

#include <math.h>

namespace {

// Holds one node's rotation settings between a constructor and rope_set_params(), which alone
// decides the slot each value lands in. rope_plain() and rope_yarn() fill the members by position,
// so a member added in the middle needs both initialiser lists changed with it.
struct rope_params {
    int   n_dims;
    int   mode;
    int   n_ctx;
    int   n_ctx_orig;
    float freq_base;
    float freq_scale;
    float ext_factor;
    float attn_factor;
    float beta_fast;
    float beta_slow;
    float xpos_base;
    bool  xpos_down;
};

// The plain rotation: no YaRN context, base 10000, no scaling, no xPos.
rope_params rope_plain(int n_dims, int mode, int n_ctx) {
    // attn_factor is a multiplier, so its neutral value is 1; the YaRN and xPos members that are
    // off hold 0.
    return {n_dims, mode, n_ctx, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false};
}

// Leaves xPos off. ggml_rope_back(), which takes both YaRN and xPos settings, overwrites the last
// two members after this call.
rope_params rope_yarn(int n_dims, int mode, int n_ctx, int n_ctx_orig, float freq_base, float freq_scale,
                      float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return {n_dims,     mode,       n_ctx,       n_ctx_orig, freq_base, freq_scale,
            ext_factor, attn_factor, beta_fast, beta_slow,  0.0f,      false};
}

// Packs integers and floats into one array of 32-bit slots. The floats are copied as raw bits, not
// converted: freq_base 10000.0f sits in slot 5 as its bit pattern, not as the integer 10000, so a
// reader has to copy the bits back out in the same way.
void rope_set_params(struct ggml_tensor * result, const rope_params & p) {
    // The slots without an initialiser start as 0. Slot 12 depends on this, since only the bytes
    // of a bool are written there later.
    int32_t params[13] = {0, p.n_dims, p.mode, p.n_ctx, p.n_ctx_orig};
    const float floats[] = {p.freq_base, p.freq_scale, p.ext_factor, p.attn_factor, p.beta_fast, p.beta_slow,
                            p.xpos_base};
    // Seven floats fill slots 5 to 11 exactly. The order in the array above is the slot order, and
    // an eighth value would run into the xpos_down slot.
    memcpy(params + 5, floats, sizeof(floats));
    memcpy(params + 12, &p.xpos_down, sizeof(bool));
    ggml_set_op_params(result, params, sizeof(params));
}

// Common path of every ROPE constructor here: check the sources, create the result, store the
// settings, then link the sources. c may be NULL, which skips its checks, and is still handed on
// as the third source.
struct ggml_tensor * rope_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                               struct ggml_tensor * c, const rope_params & p, bool inplace) {
    const int mode = p.mode;
    // Only bit 0 is refused here. Modes 0, 2 and 4 pass, while 3 aborts because its lowest bit is
    // set.
    GGML_ASSERT((mode & 1) == 0 && "mode & 1 == 1 is no longer supported");
    GGML_ASSERT(ggml_is_vector(b));
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    // One position serves a whole slice of dimension 2: an a of {64, 8, 10} needs exactly 10
    // positions.
    GGML_ASSERT(a->ne[2] == b->ne[0]);
    if (c) {
        const int n_dims = p.n_dims;
        GGML_ASSERT(c->type == GGML_TYPE_F32);
        // Dimensions rotate in pairs and each pair takes one factor, so n_dims of 128 needs at
        // least 64 entries. A longer c is accepted.
        GGML_ASSERT(c->ne[0] >= n_dims / 2);
    }

    // Only a decides whether the node takes part in the backward pass; the positions and the
    // frequency factors are not consulted.
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    rope_set_params(result, p);
    return ggml_op_node(ctx, result, GGML_OP_ROPE, has_grad, {a, b, c});
}

} // namespace

struct ggml_tensor * ggml_rope(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int n_dims,
                               int mode, int n_ctx) {
    return rope_impl(ctx, a, b, NULL, rope_plain(n_dims, mode, n_ctx), false);
}

struct ggml_tensor * ggml_rope_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                       int n_dims, int mode, int n_ctx) {
    return rope_impl(ctx, a, b, NULL, rope_plain(n_dims, mode, n_ctx), true);
}

// With c NULL this builds the same node as ggml_rope_custom(), since both take the rope_yarn()
// settings.
struct ggml_tensor * ggml_rope_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                   struct ggml_tensor * c, int n_dims, int mode, int n_ctx, int n_ctx_orig,
                                   float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                   float beta_fast, float beta_slow) {
    const rope_params p = rope_yarn(n_dims, mode, n_ctx, n_ctx_orig, freq_base, freq_scale, ext_factor,
                                    attn_factor, beta_fast, beta_slow);
    return rope_impl(ctx, a, b, c, p, false);
}

struct ggml_tensor * ggml_rope_ext_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                           struct ggml_tensor * c, int n_dims, int mode, int n_ctx, int n_ctx_orig,
                                           float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                           float beta_fast, float beta_slow) {
    const rope_params p = rope_yarn(n_dims, mode, n_ctx, n_ctx_orig, freq_base, freq_scale, ext_factor,
                                    attn_factor, beta_fast, beta_slow);
    return rope_impl(ctx, a, b, c, p, true);
}

// Has no parameter for frequency factors; a caller that has them needs ggml_rope_ext().
struct ggml_tensor * ggml_rope_custom(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      int n_dims, int mode, int n_ctx, int n_ctx_orig, float freq_base,
                                      float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                      float beta_slow) {
    const rope_params p = rope_yarn(n_dims, mode, n_ctx, n_ctx_orig, freq_base, freq_scale, ext_factor,
                                    attn_factor, beta_fast, beta_slow);
    return rope_impl(ctx, a, b, NULL, p, false);
}

struct ggml_tensor * ggml_rope_custom_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                              int n_dims, int mode, int n_ctx, int n_ctx_orig, float freq_base,
                                              float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                              float beta_slow) {
    const rope_params p = rope_yarn(n_dims, mode, n_ctx, n_ctx_orig, freq_base, freq_scale, ext_factor,
                                    attn_factor, beta_fast, beta_slow);
    return rope_impl(ctx, a, b, NULL, p, true);
}

// Starts from the plain settings with mode and n_ctx 0 and then switches xPos on through the two
// members that rope_plain() leaves off. The changes have to come before rope_impl(), which copies
// the settings into the node.
struct ggml_tensor * ggml_rope_xpos_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            int n_dims, float base, bool down) {
    rope_params p = rope_plain(n_dims, 0, 0);
    p.xpos_base   = base;
    p.xpos_down   = down;
    return rope_impl(ctx, a, b, NULL, p, true);
}

// Rotates a gradient back; frequency factors and the ChatGLM form have no backward kernel.
struct ggml_tensor * ggml_rope_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                    struct ggml_tensor * c, int n_dims, int mode, int n_ctx, int n_ctx_orig,
                                    float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                    float beta_fast, float beta_slow, float xpos_base, bool xpos_down) {
    // The source checks are repeated because this constructor does not pass through rope_impl().
    GGML_ASSERT(ggml_is_vector(b));
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    GGML_ASSERT(a->ne[2] == b->ne[0]);
    // c must be NULL, which is why the node below links only a and b.
    GGML_ASSERT(c == NULL && "freq factors not implemented yet");
    GGML_ASSERT((mode & 4) == 0 && "ggml_rope_back() for ChatGLM not implemented yet");

    struct ggml_tensor * result = ggml_op_checked(ggml_dup_tensor(ctx, a));
    // The settings should be those of the forward rotation, because the kernel derives the angles
    // to undo from them.
    rope_params p = rope_yarn(n_dims, mode, n_ctx, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor,
                              beta_fast, beta_slow);
    p.xpos_base = xpos_base;
    p.xpos_down = xpos_down;
    rope_set_params(result, p);
    // The gradient flag is fixed to false, so this node is not differentiated further even when a
    // carries a gradient.
    return ggml_op_node(ctx, result, GGML_OP_ROPE_BACK, false, {a, b});
}

// The dimension index at which the rotation completes r turns over n_ctx_orig positions;
// 0.15915494 is 1/(2*pi). Single precision, as the kernels expect.
static float ggml_rope_yarn_corr_dim(int n_dims, int n_ctx_orig, float r, float freq_base) {
    // Solves n_ctx_orig * freq_base^(-2i/n_dims) = 2*pi*r for i. A larger r gives a smaller index,
    // because the low pairs turn fastest. freq_base must not be 1, whose logarithm of 0 is the
    // divisor.
    return ((float) n_dims * 0.5f) * logf((float) n_ctx_orig * 0.15915494f / r) / logf(freq_base);
}

// Writes the first and last index of the correction range to dims, rounded outwards to whole
// numbers. With n_dims 128, n_ctx_orig 4096, freq_base 10000, beta_fast 32 and beta_slow 1 the raw
// indices are about 20.9 and 45.03, so dims becomes {20, 46}.
void ggml_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]) {
    const float start = floorf(ggml_rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_fast, freq_base));
    const float end   = ceilf(ggml_rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_slow, freq_base));
    // The start is clamped only from below and the end only from above, at the last valid index
    // n_dims - 1.
    dims[0] = MAX(0.0f, start);
    dims[1] = MIN((float) (n_dims - 1), end);
}
