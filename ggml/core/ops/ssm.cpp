// Constructors of the state-space nodes of Mamba-style layers: SSM_CONV (causal convolution over the
// previous inputs kept per sequence) and SSM_SCAN (the selective scan). Each result is one F32
// vector: the outputs of all tokens followed by the updated states.
#include "ops/ops-impl.h"

// s {d_conv-1, d_inner, n_kv}: previous inputs per channel and sequence; x {d_inner, n_tokens}: new
// inputs; c {d_conv, d_inner}: weights; sq {n_kv, n_tokens} I32: the sequences of each token.
struct ggml_tensor * ggml_ssm_conv(struct ggml_context * ctx, struct ggml_tensor * s, struct ggml_tensor * x,
                                   struct ggml_tensor * c, struct ggml_tensor * sq) {
    GGML_ASSERT(ggml_is_3d(s));
    GGML_ASSERT(ggml_is_matrix(x));
    GGML_ASSERT(ggml_is_matrix(c));
    GGML_ASSERT(ggml_is_matrix(sq));
    GGML_ASSERT(sq->type == GGML_TYPE_I32);

    const int64_t d_conv   = c->ne[0];
    const int64_t d_inner  = c->ne[1];
    const int64_t n_tokens = x->ne[1];
    const int64_t n_kv     = s->ne[2];

    GGML_ASSERT(s->ne[0] == d_conv - 1);
    GGML_ASSERT(s->ne[1] == d_inner);
    GGML_ASSERT(x->ne[0] == d_inner);
    GGML_ASSERT(sq->ne[0] == n_kv);
    GGML_ASSERT(sq->ne[1] == n_tokens);
    ggml_refuse_grad({s, x, c, sq});

    struct ggml_tensor * result =
        ggml_op_checked(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d_inner * n_tokens + d_conv * d_inner * n_kv));
    return ggml_op_node(ctx, result, GGML_OP_SSM_CONV, false, {s, x, c, sq});
}

// s {d_state, d_inner, n_kv}; x and dt {d_inner, n_tokens}; A {d_state, d_inner};
// B and C {d_state, n_tokens}; sq I32 as for SSM_CONV.
struct ggml_tensor * ggml_ssm_scan(struct ggml_context * ctx, struct ggml_tensor * s, struct ggml_tensor * x,
                                   struct ggml_tensor * dt, struct ggml_tensor * A, struct ggml_tensor * B,
                                   struct ggml_tensor * C, struct ggml_tensor * sq) {
    GGML_ASSERT(ggml_is_contiguous(s));
    GGML_ASSERT(ggml_is_contiguous(x));
    GGML_ASSERT(ggml_is_contiguous(dt));
    GGML_ASSERT(ggml_is_contiguous(A));
    GGML_ASSERT(sq->type == GGML_TYPE_I32);
    GGML_ASSERT(B->nb[0] == ggml_type_size(B->type));
    GGML_ASSERT(C->nb[0] == ggml_type_size(C->type));
    GGML_ASSERT(ggml_are_same_shape(x, dt));

    const int64_t d_state  = s->ne[0];
    const int64_t d_inner  = s->ne[1];
    const int64_t n_tokens = x->ne[1];

    GGML_ASSERT(x->ne[0] == d_inner);
    GGML_ASSERT(A->ne[0] == d_state);
    GGML_ASSERT(A->ne[1] == d_inner);
    GGML_ASSERT(B->ne[0] == d_state);
    GGML_ASSERT(B->ne[1] == n_tokens);
    GGML_ASSERT(C->ne[0] == d_state);
    GGML_ASSERT(C->ne[1] == n_tokens);
    ggml_refuse_grad({s, x, dt, A, B, C, sq});

    struct ggml_tensor * result =
        ggml_op_checked(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ggml_nelements(x) + ggml_nelements(s)));
    return ggml_op_node(ctx, result, GGML_OP_SSM_SCAN, false, {s, x, dt, A, B, C, sq});
}
