// Per-element functions on the CPU: SCALE, SQR, SQRT, LOG, LEAKY_RELU, CLAMP, the ten functions of
// UNARY (GELU, quick GELU and SiLU by one half-precision lookup each), the SiLU gradient, and the
// operations that run caller-supplied functions. All read and write f32 rows.
#include "kernels/kernels-impl.h"

#include <cmath>

using namespace ggml_v3;

namespace {

// y = f(x) over every row of src0 into the same row of dst, rows and elements through each tensor's
// strides (a permuted src0 has no single row stride, a transposed one no adjacent elements); one task.
template <typename F>
void map_rows(const ggml_v3_tensor * src0, ggml_v3_tensor * dst, F f) {
    // Both the row length and the row count come from src0, so dst must be at least as large in
    // each dimension. Callers that need the shapes checked do it themselves.
    const int64_t n = src0->ne[0];
    const size_t nbx = src0->nb[0], nby = dst->nb[0];
    for (int64_t i = 0; i < ggml_v3_nrows(src0); ++i) {
        const char * x = at<char>(src0->data, row_offset(src0, i));
        char * y = at<char>(dst->data, row_offset(dst, i));
        for (int64_t k = 0; k < n; ++k) {
            *reinterpret_cast<float *>(y + k * nby) = f(*reinterpret_cast<const float *>(x + k * nbx));
        }
    }
}

void require_f32(const ggml_v3_tensor * src0) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
}

// The table functions: rows of src0 in blocks, each value rounded to half precision and looked up.
void table_rows(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0, ggml_v3_tensor * dst,
                const ggml_v3_fp16_t * table) {
    // Elements must be adjacent and only the step from row to row may hold padding. That is what
    // allows the loop to reach row i of the whole tensor at i * nb[1], whatever its matrix.
    GGML_V3_ASSERT(ggml_v3_is_contiguous_except_dim_1(src0));
    GGML_V3_ASSERT(ggml_v3_is_contiguous_except_dim_1(dst));
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    const int64_t nc = src0->ne[0];
    const row_range rows = block_rows(ggml_v3_nrows(src0), params->ith, params->nth);
    for (int64_t i = rows.begin; i < rows.end; ++i) {
        const float * x = at<float>(src0->data, i * src0->nb[1]);
        float * y = at<float>(dst->data, i * dst->nb[1]);
        for (int64_t k = 0; k < nc; ++k) {
            // The 16 bits of the half-precision value are the table index: 1.0 has the bits 0x3C00
            // and reads entry 15360. Inputs too large for half precision become an infinity and
            // read that entry. The result carries half precision too, although dst is f32.
            y[k] = fp16_to_fp32(table[fp32_to_fp16(x[k])]);
        }
    }
}

// Reads back the function pointer that the node's constructor stored at the start of op_params.
// The bytes are copied without any type check, so Fn must be the type that belongs to the node's
// operation.
template <typename Fn>
Fn op_function(const ggml_v3_tensor * dst) {
    Fn fn;
    std::memcpy(&fn, dst->op_params, sizeof(fn));
    return fn;
}

// The custom families' words: 0-1 the function, 2 the task count, 4-5 the user data.
template <typename Fn>
void custom_op(const ggml_v3_tensor * dst, Fn & fn, void *& userdata) {
    std::memcpy(&fn, dst->op_params, sizeof(fn));
    // The offset counts 32-bit words, so the pointer is read 16 bytes into the parameters. The
    // layout must match what map_custom_node writes.
    std::memcpy(&userdata, dst->op_params + 4, sizeof(userdata));
}

} // namespace

extern "C" {

// Scales in place. SCALE calls it for each row, and soft-max uses it to divide a row by its sum; n
// = 0 leaves y unchanged.
void ggml_v3_vec_scale_f32(int n, float * y, float v) {
    for (int i = 0; i < n; ++i) {
        y[i] *= v;
    }
}

void ggml_v3_compute_forward_scale(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                   ggml_v3_tensor * dst) {
    require_f32(src0);
    // Full contiguity lets the loop below find a row of any matrix from nb[1] alone and copy it as
    // one run of bytes.
    GGML_V3_ASSERT(ggml_v3_is_contiguous(src0));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(dst));
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    const float v = ggml_v3_get_op_params_f32(dst, 0);
    const int nc = int(src0->ne[0]);
    const row_range rows = block_rows(ggml_v3_nrows(src0), params->ith, params->nth);
    for (int64_t i = rows.begin; i < rows.end; ++i) {
        float * y = at<float>(dst->data, i * dst->nb[1]);
        // For an in-place node the values are already there, and memcpy must not be given
        // overlapping ranges. Otherwise the row is copied first and then scaled in dst, so src0 is
        // not modified.
        if (dst->data != src0->data) {
            std::memcpy(y, at<float>(src0->data, i * src0->nb[1]), sizeof(float) * size_t(nc));
        }
        ggml_v3_vec_scale_f32(nc, y, v);
    }
}

// map_rows goes through all rows and ignores ith and nth, so this kernel is meant for a single
// task; further tasks would only repeat the same writes.
void ggml_v3_compute_forward_sqr(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 ggml_v3_tensor * dst) {
    require_f32(src0);
    if (is_compute(params)) {
        map_rows(src0, dst, [](float x) { return x * x; });
    }
}

// A negative element gives NaN, as std::sqrt does; nothing is clamped.
void ggml_v3_compute_forward_sqrt(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                  ggml_v3_tensor * dst) {
    require_f32(src0);
    if (is_compute(params)) {
        map_rows(src0, dst, [](float x) { return std::sqrt(x); });
    }
}

void ggml_v3_compute_forward_log(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 ggml_v3_tensor * dst) {
    require_f32(src0);
    // The rows are not divided among tasks, so only task 0 may come here.
    GGML_V3_ASSERT(params->ith == 0);
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    // An element of 0 gives -inf and a negative one gives NaN.
    map_rows(src0, dst, [](float x) { return std::log(x); });
}

void ggml_v3_compute_forward_leaky_relu(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                        ggml_v3_tensor * dst) {
    require_f32(src0);
    if (!is_compute(params)) {
        return;
    }
    const float slope = ggml_v3_get_op_params_f32(dst, 0);
    // Without a slope the negative side is 0 all the way down; 0 * -inf would make -inf NaN.
    map_rows(src0, dst, [slope](float x) {
        // One of the two terms is always 0, so a single expression serves both signs: with slope
        // 0.1, x = -2 gives 0.1 * -2 + 0 = -0.2 and x = 3 gives 0.1 * 0 + 3 = 3. A NaN input fails
        // both comparisons and comes out as 0 for a finite slope.
        return x < 0 && slope == 0 ? 0.0f : __builtin_fmaf(slope, x < 0 ? x : 0.0f, x > 0 ? x : 0.0f);
    });
}

void ggml_v3_compute_forward_clamp(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                   ggml_v3_tensor * dst) {
    if (src0->type == 4 || src0->type == 5) { // the two retired type numbers
        return;
    }
    require_f32(src0);
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb00 == sizeof(float));
    if (!is_compute(params)) {
        return;
    }
    const float min = ggml_v3_get_op_params_f32(dst, 0);
    const float max = ggml_v3_get_op_params_f32(dst, 1);
    // Rows are dealt out in turn: with nth = 4, task 1 takes rows 1, 5, 9 and so on, and no row is
    // written by two tasks.
    for (int64_t i = params->ith; i < ggml_v3_nrows(src0); i += params->nth) {
        const float * x = at<float>(src0->data, row_offset(src0, i));
        float * y = at<float>(dst->data, row_offset(dst, i));
        for (int64_t k = 0; k < ne00; ++k) {
            const float lo = x[k] < max ? x[k] : max; // a NaN input gives max
            // The lower bound is applied last and so wins when the bounds cross: with min = 5 and
            // max = 2, x = 3 first becomes 2 and then 5.
            y[k] = lo > min ? lo : min;
        }
    }
}

void ggml_v3_compute_forward_unary(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                   ggml_v3_tensor * dst) {
    const int32_t op = ggml_v3_get_op_params_i32(dst, 0);
    // The operation number is checked before the switch because the second switch ignores numbers
    // it does not handle and would leave dst unwritten.
    if (op < 0 || op >= GGML_V3_UNARY_OP_COUNT) {
        GGML_V3_ASSERT(false);
    }
    require_f32(src0);
    // The three table functions come before the phase test because table_rows makes that test
    // itself, after its layout checks. They split the rows among tasks; the functions further down
    // go through map_rows and do all rows in one task.
    switch (op) {
    case GGML_V3_UNARY_OP_GELU:
        table_rows(params, src0, dst, ggml_v3_table_gelu_f16);
        return;
    case GGML_V3_UNARY_OP_GELU_QUICK:
        table_rows(params, src0, dst, ggml_v3_table_gelu_quick_f16);
        return;
    case GGML_V3_UNARY_OP_SILU:
        table_rows(params, src0, dst, ggml_v3_table_silu_f16);
        return;
    default:
        break;
    }
    if (!is_compute(params)) {
        return;
    }
    switch (op) {
    case GGML_V3_UNARY_OP_ABS: map_rows(src0, dst, [](float x) { return std::fabs(x); }); break;
    // Both zeros and NaN fail the two comparisons and give 0.
    case GGML_V3_UNARY_OP_SGN: map_rows(src0, dst, [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }); break;
    case GGML_V3_UNARY_OP_NEG: map_rows(src0, dst, [](float x) { return -x; }); break;
    case GGML_V3_UNARY_OP_STEP: map_rows(src0, dst, [](float x) { return x > 0 ? 1.0f : 0.0f; }); break;
    case GGML_V3_UNARY_OP_TANH: map_rows(src0, dst, [](float x) { return std::tanh(x); }); break;
    // The exponential branch tends to -1 for very negative x and meets the identity at 0, where
    // exp(0) - 1 is 0.
    case GGML_V3_UNARY_OP_ELU: map_rows(src0, dst, [](float x) { return x > 0 ? x : std::exp(x) - 1.0f; }); break;
    case GGML_V3_UNARY_OP_RELU: map_rows(src0, dst, [](float x) { return x > 0 ? x : 0.0f; }); break;
    default: break;
    }
}

void ggml_v3_compute_forward_silu_back(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                       const ggml_v3_tensor * grad, ggml_v3_tensor * dst) {
    require_f32(src0);
    GGML_V3_ASSERT(ggml_v3_is_contiguous_except_dim_1(grad));
    GGML_V3_ASSERT(ggml_v3_is_contiguous_except_dim_1(src0));
    GGML_V3_ASSERT(ggml_v3_is_contiguous_except_dim_1(dst));
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, grad));
    if (!is_compute(params)) {
        return;
    }
    const int64_t nc = src0->ne[0];
    const row_range rows = block_rows(ggml_v3_nrows(src0), params->ith, params->nth);
    for (int64_t i = rows.begin; i < rows.end; ++i) {
        const float * x = at<float>(src0->data, i * src0->nb[1]);
        const float * dy = at<float>(grad->data, i * grad->nb[1]);
        float * dx = at<float>(dst->data, i * dst->nb[1]);
        for (int64_t k = 0; k < nc; ++k) {
            // The forward SiLU saw x at half precision. Beyond the half range that is an infinity,
            // where the formula multiplies it by 0; the derivative tends to 1 at +inf, -0 at -inf.
            const float xh = fp16_to_fp32(fp32_to_fp16(x[k]));
            if (std::isinf(xh)) {
                // Multiplying by dy, instead of storing a plain 0, lets a NaN gradient pass
                // through.
                dx[k] = xh > 0 ? dy[k] : -0.0f * dy[k];
                continue;
            }
            // s is the logistic function, and the derivative of x * s(x) is s * (1 + x * (1 - s)).
            // For xh = 0, s is 0.5 and the factor is 0.5, so dy = 2 gives dx = 1. If exp overflows
            // for a very negative xh, s is 0 and the still finite xh gives a zero derivative.
            const float s = 1.0f / (1.0f + std::exp(-xh));
            dx[k] = dy[k] * s * (1.0f + xh * (1.0f - s));
        }
    }
}

void ggml_v3_compute_forward_map_unary(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                       ggml_v3_tensor * dst) {
    require_f32(src0);
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    const auto fn = op_function<ggml_v3_unary_op_f32_t>(dst);
    for (int64_t i = 0; i < ggml_v3_nrows(src0); ++i) {
        // The callback gets a length, the output row and the input row, but no element stride, so
        // it sees each row as packed floats. It runs once per row, and all rows belong to this one
        // call.
        fn(int(src0->ne[0]), at<float>(dst->data, row_offset(dst, i)), at<float>(src0->data, row_offset(src0, i)));
    }
}

void ggml_v3_compute_forward_map_binary(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                        const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    require_f32(src0);
    if (!is_compute(params)) {
        return;
    }
    const auto fn = op_function<ggml_v3_binary_op_f32_t>(dst);
    for (int64_t i = 0; i < ggml_v3_nrows(src0); ++i) {
        // The row count and length come from src0 alone, so src1 must match it; the constructors
        // of this operation assert equal shapes.
        fn(int(src0->ne[0]), at<float>(dst->data, row_offset(dst, i)), at<float>(src0->data, row_offset(src0, i)),
           at<float>(src1->data, row_offset(src1, i)));
    }
}

void ggml_v3_compute_forward_map_custom1_f32(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    if (is_compute(params)) {
        // The callback gets whole tensors and neither a task index nor a count, so it does all the
        // work in one call and must respect types and strides itself.
        op_function<ggml_v3_custom1_op_f32_t>(dst)(dst, dst->src[0]);
    }
}

void ggml_v3_compute_forward_map_custom2_f32(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    if (is_compute(params)) {
        op_function<ggml_v3_custom2_op_f32_t>(dst)(dst, dst->src[0], dst->src[1]);
    }
}

void ggml_v3_compute_forward_map_custom3_f32(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    if (is_compute(params)) {
        op_function<ggml_v3_custom3_op_f32_t>(dst)(dst, dst->src[0], dst->src[1], dst->src[2]);
    }
}

void ggml_v3_compute_forward_map_custom1(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    if (is_compute(params)) {
        ggml_v3_custom1_op_t fn;
        void * userdata;
        custom_op(dst, fn, userdata);
        // Every task calls the function with its own ith and the common nth, and the function must
        // divide the work so that tasks do not write the same elements. The userdata pointer is
        // the same for all tasks, so changes made through it need synchronisation.
        fn(dst, dst->src[0], params->ith, params->nth, userdata);
    }
}

void ggml_v3_compute_forward_map_custom2(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    if (is_compute(params)) {
        ggml_v3_custom2_op_t fn;
        void * userdata;
        custom_op(dst, fn, userdata);
        fn(dst, dst->src[0], dst->src[1], params->ith, params->nth, userdata);
    }
}

void ggml_v3_compute_forward_map_custom3(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    if (is_compute(params)) {
        ggml_v3_custom3_op_t fn;
        void * userdata;
        custom_op(dst, fn, userdata);
        // The sources come from the node in the order the constructor was given them: a, b, c.
        fn(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, userdata);
    }
}

} // extern "C"
