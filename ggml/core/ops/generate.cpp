// Constructors of the nodes that generate values rather than transform an operand: ARANGE (start,
// stop, step in slots 0-2), TIMESTEP_EMBEDDING (sinusoidal embeddings of diffusion time steps),
// ARGSORT (row-wise sort indices) and TOP_K built on it.
#include "ops/ops-impl.h"

struct ggml_tensor * ggml_arange(struct ggml_context * ctx, float start, float stop, float step) {
    GGML_ASSERT(stop > start);
    // A zero, negative or NaN step gives no finite positive count.
    GGML_ASSERT(step > 0);

    // An infinite range, or one that a tiny step divides past 2^63, gives no count either.
    const int64_t steps = ggml_arange_steps(start, stop, step);
    GGML_ASSERT(steps >= 0);
    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, steps));
    const float params[] = {start, stop, step};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_op_node(ctx, result, GGML_OP_ARANGE, false, {});
}

// Rows hold dim values, rounded up to even (the kernel writes cos/sin pairs); slot 0 keeps dim as given.
struct ggml_tensor * ggml_timestep_embedding(struct ggml_context * ctx, struct ggml_tensor * timesteps, int dim,
                                             int max_period) {
    ggml_refuse_grad({timesteps});

    const int actual_dim = (dim % 2 != 0) ? dim + 1 : dim;
    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, actual_dim, timesteps->ne[0]));
    const int32_t params[] = {dim, max_period};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_op_node(ctx, result, GGML_OP_TIMESTEP_EMBEDDING, false, {timesteps});
}

struct ggml_tensor * ggml_argsort(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_sort_order order) {
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_I32, GGML_MAX_DIMS, a->ne);
    ggml_set_op_params_i32(result, 0, (int32_t) order);
    return ggml_op_node(ctx, result, GGML_OP_ARGSORT, false, {a});
}

// The first k indices of the descending sort of each row.
struct ggml_tensor * ggml_top_k(struct ggml_context * ctx, struct ggml_tensor * a, int k) {
    GGML_ASSERT(a->ne[0] >= k);

    struct ggml_tensor * sorted = ggml_argsort(ctx, a, GGML_SORT_ORDER_DESC);
    return ggml_view_4d(ctx, sorted, k, sorted->ne[1], sorted->ne[2], sorted->ne[3], sorted->nb[1], sorted->nb[2],
                        sorted->nb[3], 0);
}
