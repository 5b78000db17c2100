// Constructors of the attention machinery (causal masks, soft-max, rotary encoding, ALiBi, fused
// attention), windowed attention with relative positions, convolution and pooling.
#include "ops-common.h"

#include <cmath>

// Each argument is evaluated twice, so pass plain values without side effects. The one use here
// hands it two int parameters.
#define MAX(a, b) ((a) > (b) ? (a) : (b))

// ---- masks and soft-max

static struct ggml_v3_tensor * diag_mask_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past,
                                              enum ggml_v3_op op, bool inplace) {
    // Only a decides whether the node takes part in differentiation, because n_past is a plain
    // number stored in the op params and not a source tensor.
    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    const int32_t           params[] = { n_past };
    // The array has one element, so sizeof(params) is 4 bytes. Taking the size from the array
    // keeps the copied length right if another parameter is added.
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, op, is_node, { a });
}

// Meant for scores that still go through a soft-max: an entry of minus infinity becomes exp(-inf)
// = 0 there and so carries no weight.
struct ggml_v3_tensor * ggml_v3_diag_mask_inf(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, GGML_V3_OP_DIAG_MASK_INF, false);
}

// The in-place form asks for a view of a instead of a new tensor, so the masked values land in a's
// own buffer. Use it only when nothing later in the graph needs the unmasked values.
struct ggml_v3_tensor * ggml_v3_diag_mask_inf_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                      int n_past) {
    return diag_mask_impl(ctx, a, n_past, GGML_V3_OP_DIAG_MASK_INF, true);
}

// Zero suits values that are already weights or gradients. Applied before a soft-max it would not
// hide anything, since exp(0) = 1 still adds to the sum.
struct ggml_v3_tensor * ggml_v3_diag_mask_zero(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, GGML_V3_OP_DIAG_MASK_ZERO, false);
}

struct ggml_v3_tensor * ggml_v3_diag_mask_zero_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       int n_past) {
    return diag_mask_impl(ctx, a, n_past, GGML_V3_OP_DIAG_MASK_ZERO, true);
}

// Common builder behind the three public soft-max constructors. The mask may be NULL; its shape
// checks are then skipped and the NULL is still handed on as the second source, so whoever reads
// the node's sources has to expect it there.
static struct ggml_v3_tensor * soft_max_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                             struct ggml_v3_tensor * mask, float scale, bool inplace) {
    GGML_V3_ASSERT(ggml_v3_is_contiguous(a));
    if (mask) {
        GGML_V3_ASSERT(ggml_v3_is_contiguous(mask));
        // One 2-D mask serves every plane of a: its rows must be as long as a's and its row count
        // must repeat evenly into a's. For a of 32 x 32 x 8, a 32 x 32 mask fits and is reused for
        // all 8 planes.
        GGML_V3_ASSERT(mask->ne[2] == 1);
        GGML_V3_ASSERT(mask->ne[3] == 1);
        GGML_V3_ASSERT(ggml_v3_can_repeat_rows(mask, a));
    }
    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    // The scale is written even when no scaling is wanted (the plain variants pass 1.0), so the op
    // finds a meaningful factor in its params whichever constructor built it.
    ggml_v3_set_op_params(result, &scale, sizeof(scale));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_SOFT_MAX, is_node, { a, mask });
}

struct ggml_v3_tensor * ggml_v3_soft_max(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return soft_max_impl(ctx, a, NULL, 1.0f, false);
}

struct ggml_v3_tensor * ggml_v3_soft_max_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return soft_max_impl(ctx, a, NULL, 1.0f, true);
}

// Takes the mask and the factor in one node, so no separate scale and add nodes are needed before
// the soft-max. There is no in-place variant of this form.
struct ggml_v3_tensor * ggml_v3_soft_max_ext(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                             struct ggml_v3_tensor * mask, float scale) {
    return soft_max_impl(ctx, a, mask, scale, false);
}

// Builds the backward node with a result shaped like a. Unlike the forward builder it looks at
// both sources for gradients, so the backward step can itself be differentiated through either
// one.
static struct ggml_v3_tensor * soft_max_back_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                  struct ggml_v3_tensor * b, bool inplace) {
    const bool              is_node = ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_SOFT_MAX_BACK, is_node, { a, b });
}

struct ggml_v3_tensor * ggml_v3_soft_max_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                              struct ggml_v3_tensor * b) {
    return soft_max_back_impl(ctx, a, b, false);
}

struct ggml_v3_tensor * ggml_v3_soft_max_back_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                      struct ggml_v3_tensor * b) {
    return soft_max_back_impl(ctx, a, b, true);
}

// ---- rotary position encoding

struct rope_params {
    // The constructors fill this struct by position, so the field order must match their brace
    // lists. Swapping two neighbouring floats would still compile and would silently exchange
    // their values.
    int   n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool  xpos_down;
};

static void set_rope_params(struct ggml_v3_tensor * result, const rope_params & p) {
    // Thirteen 32-bit slots: slot 0 is fixed at 0, slots 1 to 4 hold the integers, 5 to 11 the
    // floats and 12 the flag. Forward and backward nodes share this layout, so moving a slot means
    // changing every reader of these params.
    int32_t params[13] = { 0, p.n_dims, p.mode, p.n_ctx, p.n_orig_ctx };
    // Floats are copied bit by bit into the int slots, not converted. 10000.0f is stored as
    // 0x461C4000; an assignment would store the integer 10000 and lose any fraction, and a reader
    // taking the slot as a float would get a wrong value.
    memcpy(params + 5, &p.freq_base, sizeof(float));
    memcpy(params + 6, &p.freq_scale, sizeof(float));
    memcpy(params + 7, &p.ext_factor, sizeof(float));
    memcpy(params + 8, &p.attn_factor, sizeof(float));
    memcpy(params + 9, &p.beta_fast, sizeof(float));
    memcpy(params + 10, &p.beta_slow, sizeof(float));
    memcpy(params + 11, &p.xpos_base, sizeof(float));
    params[12] = p.xpos_down ? 1 : 0;
    ggml_v3_set_op_params(result, params, sizeof(params));
}

// Positions are a 32-bit integer vector with one entry for each index of a's dimension 2. For a of
// 64 x 32 x 10, b must hold exactly 10 entries.
static void check_positions(const struct ggml_v3_tensor * a, const struct ggml_v3_tensor * b) {
    GGML_V3_ASSERT(ggml_v3_is_vector(b));
    GGML_V3_ASSERT(b->type == GGML_V3_TYPE_I32);
    GGML_V3_ASSERT(a->ne[2] == b->ne[0]);
}

// The forward rope constructors all end here, so the position check and the parameter layout are
// the same for each of them. Gradients are looked for in a alone, as b holds integer positions,
// which cannot be differentiated.
static struct ggml_v3_tensor * rope_node(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                         struct ggml_v3_tensor * b, const rope_params & p, bool inplace) {
    check_positions(a, b);
    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    set_rope_params(result, p);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_ROPE, is_node, { a, b });
}

// The full form, exposing each parameter including the xPos pair and the in-place choice. The
// other forward constructors fix some of these values and go straight to rope_node.
struct ggml_v3_tensor * ggml_v3_rope_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                          struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx, int n_orig_ctx,
                                          float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                          float beta_fast, float beta_slow, float xpos_base, bool xpos_down,
                                          bool inplace) {
    const rope_params p = { n_dims,     mode,        n_ctx,     n_orig_ctx, freq_base, freq_scale,
                            ext_factor, attn_factor, beta_fast, beta_slow,  xpos_base, xpos_down };
    return rope_node(ctx, a, b, p, inplace);
}

// Plain rotation: base 10000, no scaling, no YaRN, no xPos.
static rope_params plain_rope(int n_dims, int mode, int n_ctx) {
    // The factors that multiply are set to 1 and the ones that switch an extension on are set to
    // 0. The frequency base is written here once, so the plain and the xPos constructors cannot
    // drift apart.
    return { n_dims, mode, n_ctx, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false };
}

struct ggml_v3_tensor * ggml_v3_rope(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                     int n_dims, int mode, int n_ctx) {
    return rope_node(ctx, a, b, plain_rope(n_dims, mode, n_ctx), false);
}

struct ggml_v3_tensor * ggml_v3_rope_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                             struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx) {
    return rope_node(ctx, a, b, plain_rope(n_dims, mode, n_ctx), true);
}

// Lets the caller set the frequency and YaRN values but holds xPos off through the last two
// fields, 0.0f and false. Its in-place twin repeats the same list, so the two must be changed
// together.
struct ggml_v3_tensor * ggml_v3_rope_custom(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx,
                                            int n_orig_ctx, float freq_base, float freq_scale, float ext_factor,
                                            float attn_factor, float beta_fast, float beta_slow) {
    const rope_params p = { n_dims,      mode,      n_ctx,     n_orig_ctx, freq_base, freq_scale,
                            ext_factor,  attn_factor, beta_fast, beta_slow, 0.0f,      false };
    return rope_node(ctx, a, b, p, false);
}

struct ggml_v3_tensor * ggml_v3_rope_custom_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx,
                                                    int n_orig_ctx, float freq_base, float freq_scale,
                                                    float ext_factor, float attn_factor, float beta_fast,
                                                    float beta_slow) {
    const rope_params p = { n_dims,      mode,      n_ctx,     n_orig_ctx, freq_base, freq_scale,
                            ext_factor,  attn_factor, beta_fast, beta_slow, 0.0f,      false };
    return rope_node(ctx, a, b, p, true);
}

struct ggml_v3_tensor * ggml_v3_rope_xpos_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                  struct ggml_v3_tensor * b, int n_dims, float base, bool down) {
    // Starts from the plain rotation with mode 0 and context 0 and then overwrites just the two
    // xPos fields, leaving base 10000 for the rotation itself. The base argument goes to xPos, not
    // to the rotation frequency.
    rope_params p = plain_rope(n_dims, 0, 0);
    p.xpos_base   = base;
    p.xpos_down   = down;
    return rope_node(ctx, a, b, p, true);
}

struct ggml_v3_tensor * ggml_v3_rope_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                          struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx, int n_orig_ctx,
                                          float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                          float beta_fast, float beta_slow, float xpos_base, bool xpos_down) {
    check_positions(a, b);
    // The string literal is a non-null pointer and so counts as true; it is there to show up in
    // the assertion text. The condition that matters is that bit 4 of mode is clear: modes 0 to 3
    // pass, 4 to 7 stop here.
    GGML_V3_ASSERT((mode & 4) == 0 && "ggml_v3_rope_back() for ChatGLM not implemented yet");
    struct ggml_v3_tensor * result = ggml_v3_dup_tensor(ctx, a);
    const rope_params p = { n_dims,     mode,        n_ctx,     n_orig_ctx, freq_base, freq_scale,
                            ext_factor, attn_factor, beta_fast, beta_slow,  xpos_base, xpos_down };
    set_rope_params(result, p);
    // Must be given the same parameters as the forward rotation it undoes, since they go through
    // the same layout. The false marks the node as not differentiable, so no second derivative can
    // be taken through it.
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_ROPE_BACK, false, { a, b });
}

// The first and last rotated dimension pair between which YaRN blends interpolated and
// extrapolated angles.
void ggml_v3_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                                 float dims[2]) {
    // For n_dims 128, n_orig_ctx 4096, freq_base 10000, beta_fast 32 and beta_slow 1, t is about
    // 651.9. The start is 64 * ln(20.37) / 9.21 = 20.9, floored to 20; the end is 64 * ln(651.9) /
    // 9.21 = 45.03, raised to 46.
    const float t     = n_orig_ctx * 0.15915494f; // 1 / (2 pi)
    const float h     = n_dims * 0.5f;
    const float L     = logf(freq_base);
    // Rounding the start down and the end up widens the range, so a pair lying partly inside the
    // blend is counted in it.
    const float start = floorf(h * logf(t / beta_fast) / L);
    const float end   = ceilf(h * logf(t / beta_slow) / L);
    // A context so short that t falls below beta_fast makes the logarithm negative, and the start
    // is then held at 0. The end is likewise capped at n_dims - 1. Both stay floats although they
    // hold whole numbers.
    dims[0]           = start < 0 ? 0 : start;
    dims[1]           = (float) (n_dims - 1) < end ? (float) (n_dims - 1) : end;
}

// ---- ALiBi and fused attention

struct ggml_v3_tensor * ggml_v3_alibi(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past, int n_head,
                                      float bias_max) {
    GGML_V3_ASSERT(n_past >= 0);
    ggml_v3_refuse_grad({ a });
    // The result is a view, so the bias is put into a's own data and the unbiased scores are gone
    // afterwards. There is no copying variant; duplicate a first if its old values are still
    // needed.
    struct ggml_v3_tensor * result = ggml_v3_view_tensor(ctx, a);
    // The initialiser fills two slots and the third takes the bit pattern of bias_max, the same
    // way the rope parameters carry their floats.
    int32_t                 params[3] = { n_past, n_head };
    memcpy(params + 2, &bias_max, sizeof(float));
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_ALIBI, false, { a });
}

struct ggml_v3_tensor * ggml_v3_flash_attn(struct ggml_v3_context * ctx, struct ggml_v3_tensor * q,
                                           struct ggml_v3_tensor * k, struct ggml_v3_tensor * v, bool masked) {
    GGML_V3_ASSERT(ggml_v3_can_mul_mat(k, q));
    const bool              is_node = ggml_v3_has_grad({ q, k, v });
    // The output takes q's shape and is F32 whatever type the inputs have. A gradient on any one
    // of q, k or v is enough to make this a differentiable node.
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F32, GGML_V3_MAX_DIMS, q->ne);
    const int32_t           t       = masked ? 1 : 0;
    ggml_v3_set_op_params(result, &t, sizeof(t));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_FLASH_ATTN, is_node, { q, k, v });
}

struct ggml_v3_tensor * ggml_v3_flash_ff(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                         struct ggml_v3_tensor * b0, struct ggml_v3_tensor * b1,
                                         struct ggml_v3_tensor * c0, struct ggml_v3_tensor * c1) {
    GGML_V3_ASSERT(ggml_v3_can_mul_mat(b0, a));
    const bool              is_node = ggml_v3_has_grad({ a, b0, b1, c0, c1 });
    // Keeps a's four extents, so the fused layer can be added straight back to its input. The only
    // shape relation checked here is the first product, b0 with a.
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F32, GGML_V3_MAX_DIMS, a->ne);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_FLASH_FF, is_node, { a, b0, b1, c0, c1 });
}

// The gradients of q, k and v one after another, each from a 16-byte boundary.
struct ggml_v3_tensor * ggml_v3_flash_attn_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * q,
                                                struct ggml_v3_tensor * k, struct ggml_v3_tensor * v,
                                                struct ggml_v3_tensor * d, bool masked) {
    GGML_V3_ASSERT(ggml_v3_can_mul_mat(k, q));
    const int64_t D     = q->ne[0];
    const int64_t N     = q->ne[1];
    const int64_t M     = k->ne[1];
    const int64_t ne2   = q->ne[2];
    const int64_t ne3   = q->ne[3];
    const int64_t kvne2 = k->ne[2];
    // With q as D x N and k as D x M, v is expected transposed, M x D, and d has q's shape.
    // Dimension 2 is compared in two groups, k with v and d with q, because k and v may have fewer
    // planes than q; dimension 3 must agree for all four.
    GGML_V3_ASSERT(v->ne[0] == M);
    GGML_V3_ASSERT(v->ne[1] == D);
    GGML_V3_ASSERT(d->ne[0] == D);
    GGML_V3_ASSERT(d->ne[1] == N);
    GGML_V3_ASSERT(k->ne[3] == ne3);
    GGML_V3_ASSERT(v->ne[2] == kvne2);
    GGML_V3_ASSERT(v->ne[3] == ne3);
    GGML_V3_ASSERT(d->ne[2] == ne2);
    GGML_V3_ASSERT(d->ne[3] == ne3);

    const enum ggml_v3_type result_type = GGML_V3_TYPE_F32;
    GGML_V3_ASSERT(ggml_v3_blck_size(result_type) == 1);
    const size_t tsize = ggml_v3_type_size(result_type);

    // With D = 5, N = 2 and M = 1, q has 10 elements (40 bytes, padded to 48) and k and v have 5
    // each (20 bytes, padded to 32). The parts begin at bytes 0, 48 and 80 and end at 112, giving
    // 28 floats instead of the 20 that carry data.
    const size_t offs_q = 0;
    const size_t offs_k = offs_q + GGML_V3_PAD(ggml_v3_nelements(q) * tsize, GGML_V3_MEM_ALIGN);
    const size_t offs_v = offs_k + GGML_V3_PAD(ggml_v3_nelements(k) * tsize, GGML_V3_MEM_ALIGN);
    const size_t end    = offs_v + GGML_V3_PAD(ggml_v3_nelements(v) * tsize, GGML_V3_MEM_ALIGN);
    const int64_t nelements = (int64_t) ((end + tsize - 1) / tsize);

    // A flat F32 tensor holds all three gradients. The offsets are not stored in the op params, so
    // code that slices the result has to recompute them with the same order and padding.
    struct ggml_v3_tensor * result = ggml_v3_new_tensor_1d(ctx, result_type, nelements);
    const int32_t           t      = masked ? 1 : 0;
    ggml_v3_set_op_params(result, &t, sizeof(t));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_FLASH_ATTN_BACK, false, { q, k, v, d });
}

// ---- windows and relative positions

struct ggml_v3_tensor * ggml_v3_win_part(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int w) {
    GGML_V3_ASSERT(a->ne[3] == 1);
    GGML_V3_ASSERT(a->type == GGML_V3_TYPE_F32);
    ggml_v3_refuse_grad({ a });

    // width and height are padded up to whole windows
    const int px  = (w - a->ne[1] % w) % w;
    // The outer modulo turns a full window of padding into none. With w = 14, a side of 64 gives
    // (14 - 8) % 14 = 6 and 70 / 14 = 5 windows, while a side of 28 gives 14 % 14 = 0 and 2
    // windows.
    const int py  = (w - a->ne[2] % w) % w;
    const int npx = (px + a->ne[1]) / w;
    const int npy = (py + a->ne[2]) / w;

    // Windows are stacked along dimension 3, which is why a itself must have only one entry there.
    // A 64 x 64 map with w = 14 yields 5 * 5 = 25 windows of 14 x 14.
    struct ggml_v3_tensor * result   = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, a->ne[0], w, w, npx * npy);
    const int32_t           params[] = { npx, npy, w };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_WIN_PART, false, { a });
}

struct ggml_v3_tensor * ggml_v3_win_unpart(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int w0, int h0,
                                           int w) {
    GGML_V3_ASSERT(a->type == GGML_V3_TYPE_F32);
    ggml_v3_refuse_grad({ a });
    // The caller supplies the size before padding, w0 by h0, because the windows alone no longer
    // tell it: sides of 57 and of 70 both make 5 windows of 14.
    struct ggml_v3_tensor * result   = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, a->ne[0], w0, h0);
    const int32_t           params[] = { w };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_WIN_UNPART, false, { a });
}

struct ggml_v3_tensor * ggml_v3_get_rel_pos(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int qh, int kh) {
    GGML_V3_ASSERT(qh == kh);
    // Two positions on an axis of length n differ by -(n-1) to n-1, which is 2n - 1 distinct
    // offsets. For qh = kh = 14 the table a needs 27 rows, and the result holds one row for each
    // of the 14 x 14 pairs.
    GGML_V3_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);
    ggml_v3_refuse_grad({ a });
    struct ggml_v3_tensor * result = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F16, a->ne[0], kh, qh);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_GET_REL_POS, false, { a });
}

static struct ggml_v3_tensor * add_rel_pos_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * pw, struct ggml_v3_tensor * ph,
                                                bool inplace) {
    GGML_V3_ASSERT(ggml_v3_are_same_shape(pw, ph));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(a));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(pw));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(ph));
    GGML_V3_ASSERT(ph->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(pw->type == GGML_V3_TYPE_F32);
    // Ties the tables to the score matrix: with pw of 14 x 14 x 14 x B, a must be 196 x 196 x B,
    // since both of its sides are flattened windows (14 * 14 = 196).
    GGML_V3_ASSERT(pw->ne[3] == a->ne[2]);
    GGML_V3_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    GGML_V3_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);

    // The in-place form never becomes a differentiable node, even when an input carries a
    // gradient, so use the copying form when training. The flag is also stored in the params so
    // the op can tell the two forms apart.
    const bool              is_node = !inplace && ggml_v3_has_grad({ a, pw, ph });
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    const int32_t           params[] = { inplace ? 1 : 0 };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_ADD_REL_POS, is_node, { a, pw, ph });
}

struct ggml_v3_tensor * ggml_v3_add_rel_pos(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * pw, struct ggml_v3_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, false);
}

struct ggml_v3_tensor * ggml_v3_add_rel_pos_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    struct ggml_v3_tensor * pw, struct ggml_v3_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, true);
}

// ---- convolution

// Output length of a convolution; signed division truncating toward zero.
static int64_t conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    // An input of 224 with kernel 3, stride 2, padding 1 and dilation 1 gives (224 + 2 - 2 - 1) /
    // 2 + 1 = 111 + 1 = 112. The term d * (ks - 1) + 1 is the span the dilated kernel covers. The
    // stride must not be 0.
    return (ins + 2 * p - d * (ks - 1) - 1) / s + 1;
}

struct ggml_v3_tensor * ggml_v3_im2col(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                       struct ggml_v3_tensor * b, int s0, int s1, int p0, int p1, int d0, int d1,
                                       bool is_2D) {
    // a is the kernel and b the data. The channel count sits in dimension 2 for 2-D and in
    // dimension 1 for 1-D, and kernel and data must agree on it.
    if (is_2D) {
        GGML_V3_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        GGML_V3_ASSERT(a->ne[1] == b->ne[1]);
    }
    ggml_v3_refuse_grad({ a, b });

    // The height is worked out for 2-D only. ggml_v3_conv_1d passes s1 = 0, so evaluating this for
    // a 1-D call would divide by zero.
    const int64_t OH = is_2D ? conv_output_size(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    // Each output position gets one row holding the whole input patch under the kernel, flattened,
    // so that a convolution becomes a matrix product. In 1-D the batch moves to dimension 2 and
    // dimension 3 is 1.
    const int64_t ne[4] = {
        is_2D ? (a->ne[2] * a->ne[1] * a->ne[0]) : a->ne[1] * a->ne[0],
        OW,
        is_2D ? OH : b->ne[2],
        is_2D ? b->ne[3] : 1,
    };
    struct ggml_v3_tensor * result   = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F16, 4, ne);
    const int32_t           params[] = { s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0 };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_IM2COL, false, { a, b });
}

struct ggml_v3_tensor * ggml_v3_conv_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        struct ggml_v3_tensor * b, int s0, int p0, int d0) {
    struct ggml_v3_tensor * im2col = ggml_v3_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false); // [N, OL, IC * K]
    // With a kernel of 3 x 80 x 384 and data of 100 x 80 x 2, padding 1, im2col is 240 x 100 x 2.
    // It is flattened to 240 x 200 and multiplied with the kernel as 240 x 384, giving 200 x 384.
    struct ggml_v3_tensor * result =
        ggml_v3_mul_mat(ctx, ggml_v3_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]),
                        ggml_v3_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2])); // [OC, N, OL]
    // With a batch of one there is nothing to reorder, so a reshape is enough and the copy below
    // is saved.
    if (im2col->ne[2] == 1) {
        return ggml_v3_reshape_3d(ctx, result, im2col->ne[1], a->ne[2], 1); // [OC, OL]
    }
    // the product's rows run over the batch inside each output channel: bring the batch outermost
    result = ggml_v3_reshape_3d(ctx, result, im2col->ne[1], im2col->ne[2], a->ne[2]);
    // Permuting only changes the strides; the copy into contiguous memory lets callers reshape the
    // result. In the example above 100 x 2 x 384 becomes 100 x 384 x 2.
    return ggml_v3_cont(ctx, ggml_v3_permute(ctx, result, 0, 2, 1, 3)); // [N, OC, OL]
}

// Padding is half the kernel, so with stride 1 and dilation 1 an odd kernel keeps the length. The
// padding does not grow with d: kernel 3 with d = 2 turns a length of 10 into 8.
struct ggml_v3_tensor * ggml_v3_conv_1d_ph(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                           struct ggml_v3_tensor * b, int s, int d) {
    return ggml_v3_conv_1d(ctx, a, b, s, a->ne[0] / 2, d);
}

struct ggml_v3_tensor * ggml_v3_conv_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        struct ggml_v3_tensor * b, int s0, int s1, int p0, int p1, int d0, int d1) {
    struct ggml_v3_tensor * im2col = ggml_v3_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true); // [N, OH, OW, IC*KH*KW]
    // The same scheme as in 1-D with one more axis: patches from all positions and all batch
    // entries form one long matrix, and each output channel's kernel is flattened to a single row
    // of equal length.
    struct ggml_v3_tensor * result = ggml_v3_mul_mat(
        ctx, ggml_v3_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]),
        ggml_v3_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3])); // [OC, N, OH, OW]
    if (im2col->ne[3] == 1) {
        return ggml_v3_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], a->ne[3], 1); // [OC, OH, OW]
    }
    // the product's rows run over the batch inside each output channel: bring the batch outermost
    result = ggml_v3_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], im2col->ne[3], a->ne[3]);
    return ggml_v3_cont(ctx, ggml_v3_permute(ctx, result, 0, 1, 3, 2)); // [N, OC, OH, OW]
}

struct ggml_v3_tensor * ggml_v3_conv_2d_sk_p0(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                              struct ggml_v3_tensor * b) {
    // The stride equals the kernel, so patches neither overlap nor leave gaps. A 224-pixel side
    // with a 16-pixel kernel gives 14 patches; a remainder smaller than the kernel is dropped.
    return ggml_v3_conv_2d(ctx, a, b, a->ne[0], a->ne[1], 0, 0, 1, 1);
}

struct ggml_v3_tensor * ggml_v3_conv_2d_s1_ph(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                              struct ggml_v3_tensor * b) {
    // Odd kernels keep width and height: kernel 3 is padded by 1 on each side. An even kernel adds
    // one, as 4 with padding 2 turns n into n + 1.
    return ggml_v3_conv_2d(ctx, a, b, 1, 1, a->ne[0] / 2, a->ne[1] / 2, 1, 1);
}

struct ggml_v3_tensor * ggml_v3_conv_transpose_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                  struct ggml_v3_tensor * b, int s0, int p0, int d0) {
    GGML_V3_ASSERT(ggml_v3_is_matrix(b));
    GGML_V3_ASSERT(a->ne[2] == b->ne[1]);
    GGML_V3_ASSERT(a->ne[3] == 1);
    // The length formula below has no term for padding or dilation, so only the neutral values 0
    // and 1 are accepted. Both are still stored in the params.
    GGML_V3_ASSERT(p0 == 0);
    GGML_V3_ASSERT(d0 == 1);
    ggml_v3_refuse_grad({ a, b });
    // Neighbouring inputs start s0 apart and the last one still spans the whole kernel: 10 inputs
    // with stride 2 and kernel 4 give 9 * 2 + 4 = 22. Output channels come from a's dimension 1
    // and input channels from its dimension 2.
    struct ggml_v3_tensor * result =
        ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, (b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], b->ne[2], 1);
    const int32_t params[] = { s0, p0, d0 };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_CONV_TRANSPOSE_1D, false, { a, b });
}

struct ggml_v3_tensor * ggml_v3_conv_transpose_2d_p0(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                     struct ggml_v3_tensor * b, int stride) {
    GGML_V3_ASSERT(a->ne[3] == b->ne[2]);
    ggml_v3_refuse_grad({ a, b });
    // Here the kernel keeps output channels in dimension 2 and input channels in dimension 3, the
    // reverse of what ggml_v3_conv_2d expects. One stride serves both axes, and no padding is
    // subtracted from the size.
    struct ggml_v3_tensor * result = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, (b->ne[0] - 1) * stride + a->ne[0],
                                                           (b->ne[1] - 1) * stride + a->ne[1], a->ne[2], b->ne[3]);
    ggml_v3_set_op_params(result, &stride, sizeof(stride));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_CONV_TRANSPOSE_2D, false, { a, b });
}

// ---- pooling

// Output length in single precision, truncated toward zero.
static int64_t pool_output_size(int64_t ins, int ks, int s, float p) {
    // The float p makes the whole expression floating point, so the fraction is dropped once,
    // after the + 1. An input of 5 with kernel 2, stride 2 and no padding gives 3 / 2 + 1 = 2.5,
    // which becomes 2.
    return (int64_t) ((ins + 2 * p - ks) / s + 1);
}

struct ggml_v3_tensor * ggml_v3_pool_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        enum ggml_v3_op_pool op, int k0, int s0, int p0) {
    ggml_v3_refuse_grad({ a });
    // The kernel pools every row of a, so the result keeps a's outer extents (a 2-D result for a
    // 2-D a); dropping them left the rows of the later planes written past the result's end.
    struct ggml_v3_tensor * result = ggml_v3_new_tensor_4d(
        ctx, GGML_V3_TYPE_F32, pool_output_size(a->ne[0], k0, s0, (float) p0), a->ne[1], a->ne[2], a->ne[3]);
    // The pooling kind goes first, followed by kernel, stride and padding. The 2-D form keeps this
    // order but stores two values for each, so its slots from the third on do not line up with
    // these.
    const int32_t params[] = { op, k0, s0, p0 };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_POOL_1D, false, { a });
}

struct ggml_v3_tensor * ggml_v3_pool_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        enum ggml_v3_op_pool op, int k0, int k1, int s0, int s1, float p0, float p1) {
    ggml_v3_refuse_grad({ a });
    // Every plane of a is pooled, those of dimension 3 too (see ggml_v3_pool_1d).
    struct ggml_v3_tensor * result =
        ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, pool_output_size(a->ne[0], k0, s0, p0),
                              pool_output_size(a->ne[1], k1, s1, p1), a->ne[2], a->ne[3]);
    const int32_t params[] = { op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1 };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_POOL_2D, false, { a });
}
