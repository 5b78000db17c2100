// The 13 activations of GGML_OP_UNARY, one row of a table each: the row function and whether the
// node's rows are split among threads (GELU, quick GELU and SiLU) or all run on one thread. GELU
// and quick GELU look their results up in half-precision tables; SiLU takes the eight-lane
// polynomial exponential.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "vec.h"

#include <cmath>

namespace {

// The single-precision constant nearest 1/6: multiplying by it is what the kernels do.
constexpr float k_one_sixth = 1.0f / 6.0f;

template <float (*F)(float)>
void map_row(int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) {
        y[i] = F(x[i]);
    }
}

float abs_f32(float x) { return fabsf(x); }
float sgn_f32(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
float neg_f32(float x) { return -x; }
float step_f32(float x) { return x > 0.0f ? 1.0f : 0.0f; }
float tanh_f32(float x) { return tanhf(x); }
float elu_f32(float x) { return x > 0.0f ? x : expf(x) - 1.0f; }
float relu_f32(float x) { return x > 0.0f ? x : 0.0f; }
float sigmoid_f32(float x) { return 1.0f / (1.0f + expf(-x)); }
float hardswish_f32(float x) { return x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) * k_one_sixth)); }
float hardsigmoid_f32(float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) * k_one_sixth)); }

// Half-precision rounding of x picks the table entry.
float table_lookup(const ggml_fp16_t * table, float x) {
    return GGML_FP16_TO_FP32(table[GGML_FP32_TO_FP16(x)]);
}

// Outside (-10, 10) GELU is 0 or x to well below half precision; NaN fails both tests and is looked up.
float gelu_f32(float x) {
    if (x <= -10.0f) {
        return 0.0f;
    }
    if (x >= 10.0f) {
        return x;
    }
    return table_lookup(ggml_table_gelu_f16, x);
}

float gelu_quick_f32(float x) { return table_lookup(ggml_table_gelu_quick_f16, x); }

void silu_row(int n, float * y, const float * x) { vec::silu(n, y, x); }

struct unary_kernel {
    void (*row)(int n, float * y, const float * x);
    bool is_parallel; // rows split in blocks among the node's threads (contiguous rows required)
};

constexpr unary_kernel k_unary[GGML_UNARY_OP_COUNT] = {
    /* ABS         */ {map_row<abs_f32>, false},
    /* SGN         */ {map_row<sgn_f32>, false},
    /* NEG         */ {map_row<neg_f32>, false},
    /* STEP        */ {map_row<step_f32>, false},
    /* TANH        */ {map_row<tanh_f32>, false},
    /* ELU         */ {map_row<elu_f32>, false},
    /* RELU        */ {map_row<relu_f32>, false},
    /* SIGMOID     */ {map_row<sigmoid_f32>, false},
    /* GELU        */ {map_row<gelu_f32>, true},
    /* GELU_QUICK  */ {map_row<gelu_quick_f32>, true},
    /* SILU        */ {silu_row, true},
    /* HARDSWISH   */ {map_row<hardswish_f32>, false},
    /* HARDSIGMOID */ {map_row<hardsigmoid_f32>, false},
};

} // namespace

void ggml_compute_forward_unary(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const int op = ggml_get_unary_op(dst);
    if (op < 0 || op >= GGML_UNARY_OP_COUNT || src0->type != GGML_TYPE_F32) {
        GGML_REFUSE();
    }
    const unary_kernel & k = k_unary[op];
    if (k.is_parallel) {
        GGML_ASSERT(ggml_is_contiguous_1(src0));
        GGML_ASSERT(ggml_is_contiguous_1(dst));
        GGML_ASSERT(ggml_are_same_shape(src0, dst));
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const int64_t nr = ggml_nrows(src0);
    const ggml_row_range rows = k.is_parallel ? ggml_block_rows(params, nr) : ggml_row_range{0, nr};
    for (int64_t i = rows.r0; i < rows.r1; ++i) {
        k.row((int) src0->ne[0], (float *) ((char *) dst->data + i * dst->nb[1]),
              (const float *) ((const char *) src0->data + i * src0->nb[1]));
    }
}
