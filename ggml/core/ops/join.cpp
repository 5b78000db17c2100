// Constructors of the nodes that join or grow tensors: CONCAT along one dimension (slot 0), PAD
// with zeros, and WIN_PART / WIN_UNPART, which cut a channels x width x height image into w x w
// windows (zero-filled at the right and bottom edges) and put them back.
#include "ops/ops-impl.h"

struct ggml_tensor * ggml_concat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int dim) {
    GGML_ASSERT(dim >= 0 && dim < GGML_MAX_DIMS);

    int64_t ne[GGML_MAX_DIMS];
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (d == dim) {
            ne[d] = a->ne[d] + b->ne[d];
            continue;
        }
        GGML_ASSERT(a->ne[d] == b->ne[d]);
        ne[d] = a->ne[d];
    }

    const bool has_grad = ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_new(ctx, a->type, GGML_MAX_DIMS, ne);
    ggml_set_op_params_i32(result, 0, dim);
    return ggml_op_node(ctx, result, GGML_OP_CONCAT, has_grad, {a, b});
}

struct ggml_tensor * ggml_pad(struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1, int p2, int p3) {
    ggml_refuse_grad({a});

    struct ggml_tensor * result = ggml_op_checked(
        ggml_new_tensor_4d(ctx, a->type, a->ne[0] + p0, a->ne[1] + p1, a->ne[2] + p2, a->ne[3] + p3));
    return ggml_op_node(ctx, result, GGML_OP_PAD, false, {a});
}

// Slots: 0 windows across (npx), 1 windows down (npy), 2 the window size.
struct ggml_tensor * ggml_win_part(struct ggml_context * ctx, struct ggml_tensor * a, int w) {
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    ggml_refuse_grad({a});
    GGML_ASSERT(w > 0);

    // Columns and rows of zero fill that round width and height up to whole windows.
    const int px  = (w - a->ne[1] % w) % w;
    const int py  = (w - a->ne[2] % w) % w;
    const int npx = (px + a->ne[1]) / w;
    const int npy = (py + a->ne[2]) / w;
    const int np  = npx * npy;

    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[0], w, w, np));
    const int32_t params[] = {npx, npy, w};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_op_node(ctx, result, GGML_OP_WIN_PART, false, {a});
}

struct ggml_tensor * ggml_win_unpart(struct ggml_context * ctx, struct ggml_tensor * a, int w0, int h0, int w) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    ggml_refuse_grad({a});

    const int64_t ne[3] = {a->ne[0], w0, h0};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, 3, ne);
    ggml_set_op_params_i32(result, 0, w);
    return ggml_op_node(ctx, result, GGML_OP_WIN_UNPART, false, {a});
}
