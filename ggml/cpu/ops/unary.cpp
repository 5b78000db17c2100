// The 13 activations of GGML_OP_UNARY, one row of a table each: the row function and whether the
// node's rows are split among threads (GELU, quick GELU and SiLU) or all run on one thread. GELU
// and quick GELU look their results up in half-precision tables; SiLU takes the polynomial
// exponential (on sixteen lanes where AVX-512 runs, with the same results). Also SILU_BACK, the gradient of SiLU.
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
// At -inf the factor is 0 and -inf * 0 would be NaN; the function is -0 from -3 down.
float hardswish_f32(float x) {
    return x == -INFINITY ? -0.0f : x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) * k_one_sixth));
}
float hardsigmoid_f32(float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) * k_one_sixth)); }

// GELU through a table of half-precision results: x rounded to half picks the entry, which widens
// exactly. Whole registers round and widen with vector conversions (the lookups stay scalar);
// with cut-offs, x <= -10 gives 0 and x >= 10 gives x (NaN fails both and is looked up).
template <class S, bool has_cutoffs>
void gelu_table_row(int n, float * y, const float * x, const ggml_fp16_t * table) {
    using vf = typename S::vf;
    int i = 0;
    for (; i + S::width <= n; i += S::width) {
        const vf v = S::load(x + i);
        uint16_t h[S::width];
        S::store_f16(h, v);
        for (int j = 0; j < S::width; ++j) {
            h[j] = table[h[j]];
        }
        vf r = S::load_f16(h);
        if (has_cutoffs) {
            r = S::select(S::le(v, S::set1(-10.0f)), S::zero(), r);
            r = S::select(S::ge(v, S::set1(10.0f)), v, r);
        }
        S::store(y + i, r);
    }
    if constexpr (S::width > 1) {
        gelu_table_row<simd::scalar, has_cutoffs>(n - i, y + i, x + i, table);
    }
}

template <class S = simd::native>
void gelu_row(int n, float * y, const float * x) { gelu_table_row<S, true>(n, y, x, ggml_table_gelu_f16); }

template <class S = simd::native>
void gelu_quick_row(int n, float * y, const float * x) { gelu_table_row<S, false>(n, y, x, ggml_table_gelu_quick_f16); }

void silu_row(int n, float * y, const float * x) {
    if (vec_has_avx512()) {
        vec_silu_avx512(n, y, x);
    } else {
        vec::silu(n, y, x);
    }
}

// Row number i of t at its own indices: the single-threaded activations also take views whose
// planes do not follow their rows (a permuted or padded source).
float * row_of(const ggml_tensor * t, int64_t i) {
    const int64_t ne1 = t->ne[1], ne2 = t->ne[2];
    return ggml_row(t, i % ne1, i / ne1 % ne2, i / (ne1 * ne2));
}

struct unary_kernel {
    void (*row)(int n, float * y, const float * x);
    bool is_parallel; // rows split in blocks among the node's threads (contiguous rows required)
    float (*elem)(float) = nullptr; // the single-threaded ones per element, for rows of strided elements
};

constexpr unary_kernel k_unary[GGML_UNARY_OP_COUNT] = {
    /* ABS         */ {map_row<abs_f32>, false, abs_f32},
    /* SGN         */ {map_row<sgn_f32>, false, sgn_f32},
    /* NEG         */ {map_row<neg_f32>, false, neg_f32},
    /* STEP        */ {map_row<step_f32>, false, step_f32},
    /* TANH        */ {map_row<tanh_f32>, false, tanh_f32},
    /* ELU         */ {map_row<elu_f32>, false, elu_f32},
    /* RELU        */ {map_row<relu_f32>, false, relu_f32},
    /* SIGMOID     */ {map_row<sigmoid_f32>, false, sigmoid_f32},
    /* GELU        */ {gelu_row<>, true},
    /* GELU_QUICK  */ {gelu_quick_row<>, true},
    /* SILU        */ {silu_row, true},
    /* HARDSWISH   */ {map_row<hardswish_f32>, false, hardswish_f32},
    /* HARDSIGMOID */ {map_row<hardsigmoid_f32>, false, hardsigmoid_f32},
};

} // namespace

void ggml_compute_forward_unary(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const int op = ggml_get_unary_op(dst);
    if (op < 0 || op >= GGML_UNARY_OP_COUNT) {
        GGML_REFUSE(dst);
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
    const int64_t ne0 = src0->ne[0];
    const bool is_strided = src0->nb[0] != sizeof(float) || dst->nb[0] != sizeof(float);
    for (int64_t i = rows.r0; i < rows.r1; ++i) {
        if (is_strided) {
            // A transposed view: only the single-threaded ones get here (the others need dense rows).
            const char * x = (const char *) row_of(src0, i);
            char * y = (char *) row_of(dst, i);
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                *(float *) (y + i0 * dst->nb[0]) = k.elem(*(const float *) (x + i0 * src0->nb[0]));
            }
        } else {
            k.row((int) ne0, row_of(dst, i), row_of(src0, i));
        }
    }
}

void ggml_compute_forward_unary_span(const ggml_tensor * dst, int64_t e0, int64_t e1) {
    const unary_kernel & k = k_unary[ggml_get_unary_op(dst)];
    k.row((int) (e1 - e0), static_cast<float *>(dst->data) + e0, static_cast<const float *>(dst->src[0]->data) + e0);
}

void ggml_compute_forward_silu_back(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // x
    const ggml_tensor * grad = dst->src[1]; // dy
    GGML_ASSERT(ggml_is_contiguous_1(grad));
    GGML_ASSERT(ggml_is_contiguous_1(src0));
    GGML_ASSERT(ggml_is_contiguous_1(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src0, grad));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const ggml_row_range rr = ggml_block_rows(params, ggml_nrows(src0));
    for (int64_t i1 = rr.r0; i1 < rr.r1; i1++) {
        const float * x = ggml_row(src0, i1);
        const float * dy = ggml_row(grad, i1);
        float * dx = ggml_row(dst, i1);
        for (int64_t i = 0; i < nc; i++) {
            // d/dx [x·s(x)] = s·(1 + x·(1 - s)), s the logistic function. At ±inf the formula
            // multiplies an infinity by 0; the derivative tends to 1 at +inf and to -0 at -inf.
            if (std::isinf(x[i])) {
                dx[i] = x[i] > 0.0f ? dy[i] : -0.0f * dy[i];
                continue;
            }
            const float s = 1.0f / (1.0f + expf(-x[i]));
            dx[i] = (s * dy[i]) * fmaf(x[i], 1.0f - s, 1.0f);
        }
    }
}
