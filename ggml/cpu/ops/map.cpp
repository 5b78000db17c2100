// Nodes that run the caller's own functions. The mapped forms (MAP_UNARY, MAP_BINARY and
// MAP_CUSTOMk_F32) run once on one thread; the custom forms (MAP_CUSTOMk) run on every thread of
// the node, and the function divides the work by ith/nth itself. Function and user pointers are
// stored in op_params, 64 bits over two slots (fun in 0-1; user data of the custom forms in 4-5).
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"

#include <cstring>

namespace {

template <class P>
P pointer_at(const ggml_tensor * dst, int slot) {
    P p;
    static_assert(sizeof(P) == 2 * sizeof(int32_t), "pointers take two slots");
    memcpy(&p, &dst->op_params[slot], sizeof(p));
    return p;
}

bool is_compute(const ggml_compute_params * params) {
    return params->type == GGML_TASK_TYPE_COMPUTE;
}

// Row number i of t at its own indices: a permuted or padded view's planes do not follow its rows.
float * row(const ggml_tensor * t, int64_t i) {
    const int64_t ne1 = t->ne[1], ne2 = t->ne[2];
    return (float *) ((char *) t->data + i % ne1 * t->nb[1] + i / ne1 % ne2 * t->nb[2] + i / (ne1 * ne2) * t->nb[3]);
}

} // namespace

void ggml_compute_forward_map_unary(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    const auto fun = pointer_at<ggml_unary_op_f32_t>(dst, 0);
    const int64_t n = ggml_nrows(src0);
    for (int64_t i = 0; i < n; ++i) {
        fun((int) src0->ne[0], row(dst, i), row(src0, i));
    }
}

void ggml_compute_forward_map_binary(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const auto fun = pointer_at<ggml_binary_op_f32_t>(dst, 0);
    const int64_t n = ggml_nrows(src0);
    for (int64_t i = 0; i < n; ++i) {
        fun((int) src0->ne[0], row(dst, i), row(src0, i), row(src1, i));
    }
}

void ggml_compute_forward_map_custom1_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    if (is_compute(params)) {
        pointer_at<ggml_custom1_op_f32_t>(dst, 0)(dst, dst->src[0]);
    }
}

void ggml_compute_forward_map_custom2_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    if (is_compute(params)) {
        pointer_at<ggml_custom2_op_f32_t>(dst, 0)(dst, dst->src[0], dst->src[1]);
    }
}

void ggml_compute_forward_map_custom3_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    if (is_compute(params)) {
        pointer_at<ggml_custom3_op_f32_t>(dst, 0)(dst, dst->src[0], dst->src[1], dst->src[2]);
    }
}

void ggml_compute_forward_map_custom1(const ggml_compute_params * params, ggml_tensor * dst) {
    if (is_compute(params)) {
        pointer_at<ggml_custom1_op_t>(dst, 0)(dst, dst->src[0], params->ith, params->nth, pointer_at<void *>(dst, 4));
    }
}

void ggml_compute_forward_map_custom2(const ggml_compute_params * params, ggml_tensor * dst) {
    if (is_compute(params)) {
        pointer_at<ggml_custom2_op_t>(dst, 0)(dst, dst->src[0], dst->src[1], params->ith, params->nth,
                                              pointer_at<void *>(dst, 4));
    }
}

void ggml_compute_forward_map_custom3(const ggml_compute_params * params, ggml_tensor * dst) {
    if (is_compute(params)) {
        pointer_at<ggml_custom3_op_t>(dst, 0)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth,
                                              pointer_at<void *>(dst, 4));
    }
}
