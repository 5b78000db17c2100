// Element-wise ADD, ADD1, ACC, SUB, MUL and DIV. F32 operands broadcast src1 over src0 (each
// extent of src0 a multiple of src1's); half and bfloat16 sums need equal shapes; a quantised src0
// is summed through a float row per thread in the work buffer. The types each operand may have
// are the dispatcher's table (forward.cpp); the pairs it cannot say are refused here.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "src0-copy.h"
#include "vec.h"

#include <algorithm>
#include <cstring>

namespace {

bool is_compute(const ggml_compute_params * params) {
    return params->type == GGML_TASK_TYPE_COMPUTE;
}

char * row_at(const ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Row number ir of t split into (i1, i2, i3).
struct row_index {
    int64_t i1, i2, i3;
};

row_index split_row(const ggml_tensor * t, int64_t ir) {
    const int64_t i3 = ir / (t->ne[1] * t->ne[2]);
    const int64_t i2 = (ir - i3 * t->ne[1] * t->ne[2]) / t->ne[1];
    return {ir - i3 * t->ne[1] * t->ne[2] - i2 * t->ne[1], i2, i3};
}

// How a kernel's rows are divided among threads.
enum class split { block, interleaved, single };

template <class F>
void for_rows(const ggml_compute_params * params, int64_t nr, split how, F f) {
    if (how == split::block) {
        const ggml_row_range rows = ggml_block_rows(params, nr);
        for (int64_t ir = rows.r0; ir < rows.r1; ++ir) f(ir);
    } else if (how == split::interleaved) {
        for (int64_t ir = params->ith; ir < nr; ir += params->nth) f(ir);
    } else {
        for (int64_t ir = 0; ir < nr; ++ir) f(ir);
    }
}

// src1 rows shorter than this are repeated into a run of whole copies before the sum.
constexpr int64_t k_short_row = 64;

// The rows of binary_f32 whose dense src1 row of ne10 < k_short_row elements repeats: the row is
// copied into a run of whole copies (at least k_short_row elements, fewer than twice that, no
// more than the src0 row takes), so each row goes through a few long vector calls instead of one
// per copy (a per-channel bias is one element). Apart from the common path, whose frame stays small.
template <class Op>
void binary_f32_short_rows(const ggml_compute_params * params, ggml_tensor * dst, split how) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const int64_t ne0 = dst->ne[0], ne10 = src1->ne[0];
    const int64_t run = std::min((k_short_row + ne10 - 1) / ne10 * ne10, ne0);
    float run_row[2 * k_short_row];
    const char * run_of = nullptr; // the src1 row run_row repeats
    for_rows(params, ggml_nrows(src0), how, [&](int64_t ir) {
        const row_index r = split_row(src0, ir);
        float * y = (float *) row_at(dst, r.i1, r.i2, r.i3);
        const float * x0 = (const float *) row_at(src0, r.i1, r.i2, r.i3);
        const char * x1 = row_at(src1, r.i1 % src1->ne[1], r.i2 % src1->ne[2], r.i3 % src1->ne[3]);
        if (x1 != run_of) {
            run_of = x1;
            for (int64_t i = 0; i < run; ++i) {
                run_row[i] = ((const float *) x1)[i % ne10];
            }
        }
        for (int64_t i0 = 0; i0 < ne0; i0 += run) {
            vec::map2<simd::native>((int) std::min(run, ne0 - i0), y + i0, x0 + i0, run_row, Op{});
        }
    });
}

// dst = op(src0, src1) over F32 rows with src1 broadcast. A dense src1 row serves ne00/ne10 slices
// of each src0 row (a short one that repeats through binary_f32_short_rows); otherwise every
// element takes its src1 element by modulus.
template <class Op>
void binary_f32(const ggml_compute_params * params, ggml_tensor * dst, split how) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));
    const int64_t ne0 = dst->ne[0], ne10 = src1->ne[0];
    // Not where dst writes over src1: each element then takes src1's value as it is at its turn.
    if (src1->nb[0] == sizeof(float) && ne10 > 0 && ne10 < k_short_row && ne0 > ne10 &&
        !ggml_tensors_overlap(dst, src1)) {
        binary_f32_short_rows<Op>(params, dst, how);
        return;
    }
    for_rows(params, ggml_nrows(src0), how, [&](int64_t ir) {
        const row_index r = split_row(src0, ir);
        float * y = (float *) row_at(dst, r.i1, r.i2, r.i3);
        const float * x0 = (const float *) row_at(src0, r.i1, r.i2, r.i3);
        const char * x1 = row_at(src1, r.i1 % src1->ne[1], r.i2 % src1->ne[2], r.i3 % src1->ne[3]);
        if (src1->nb[0] == sizeof(float)) {
            for (int64_t s = 0; s < ne0 / ne10; ++s) {
                vec::map2<simd::native>((int) ne10, y + s * ne10, x0 + s * ne10, (const float *) x1, Op{});
            }
        } else {
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                const float b = *(const float *) (x1 + (i0 % ne10) * src1->nb[0]);
                y[i0] = vec::apply<simd::scalar>(Op{}, x0[i0], b);
            }
        }
    });
}

// Half-precision helpers by type: widening and narrowing of F16 and BF16.
template <class T> struct half_traits;
template <> struct half_traits<ggml_fp16_t> {
    static float widen(ggml_fp16_t h) { return GGML_FP16_TO_FP32(h); }
    static ggml_fp16_t narrow(float f) { return GGML_FP32_TO_FP16(f); }
};
template <> struct half_traits<ggml_bf16_t> {
    static float widen(ggml_bf16_t h) { return GGML_BF16_TO_FP32(h); }
    static ggml_bf16_t narrow(float f) { return GGML_FP32_TO_BF16(f); }
};

// ADD of a half or bfloat16 src0 with src1 of type B (the same half type, or F32) into dst of
// type D (the half type, or F32 when B is F32). Equal shapes; dense rows.
template <class H, class B, class D>
void add_half(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    if (src1->nb[0] != sizeof(B)) {
        GGML_REFUSE(dst);
    }
    const int64_t ne0 = src0->ne[0];
    for_rows(params, ggml_nrows(src0), split::block, [&](int64_t ir) {
        const row_index r = split_row(src0, ir);
        const H * x0 = (const H *) row_at(src0, r.i1, r.i2, r.i3);
        const B * x1 = (const B *) row_at(src1, r.i1, r.i2, r.i3);
        D * y = (D *) row_at(dst, r.i1, r.i2, r.i3);
        for (int64_t i = 0; i < ne0; ++i) {
            float b;
            if constexpr (std::is_same_v<B, float>) {
                b = x1[i];
            } else {
                b = half_traits<B>::widen(x1[i]);
            }
            const float s = half_traits<H>::widen(x0[i]) + b;
            if constexpr (std::is_same_v<D, float>) {
                y[i] = s;
            } else {
                y[i] = half_traits<D>::narrow(s);
            }
        }
    });
}

// ADD over a half-precision src0 (H, of type code HT): an addend of the same type into that type,
// or an F32 addend into F32 or H.
template <class H, ggml_type HT>
void add_half_src0(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const bool is_same = src1->type == HT && dst->type == HT;
    const bool is_widened = src1->type == GGML_TYPE_F32 && (dst->type == GGML_TYPE_F32 || dst->type == HT);
    if (!is_same && !is_widened) {
        GGML_REFUSE(dst);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(nb00 == sizeof(H));
    if (is_same) {
        const size_t nb0 = dst->nb[0];
        GGML_ASSERT(nb0 == sizeof(H));
        add_half<H, H, H>(params, dst);
    } else if (dst->type == GGML_TYPE_F32) {
        const size_t nb0 = dst->nb[0];
        GGML_ASSERT(nb0 == sizeof(float));
        add_half<H, float, float>(params, dst);
    } else {
        const size_t nb0 = dst->nb[0];
        GGML_ASSERT(nb0 == sizeof(H));
        add_half<H, float, H>(params, dst);
    }
}

// The thread's float row of n elements in the work buffer, checked against the buffer's size.
float * thread_row(const ggml_compute_params * params, int64_t n) {
    const size_t need = ((n + GGML_CACHE_LINE_SIZE_F32) * params->ith + n) * sizeof(float);
    GGML_ASSERT(params->wdata != nullptr && params->wsize >= need);
    return (float *) params->wdata + (n + GGML_CACHE_LINE_SIZE_F32) * params->ith;
}

// Dequantise, add (a src1 row, or a scalar when src1 is one), convert back.
void add_q_f32(const ggml_compute_params * params, ggml_tensor * dst, bool is_add1) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_type type = src0->type;
    const ggml_to_float_t to_float = ggml_get_type_traits(type)->to_float;
    const ggml_from_float_t from_float = ggml_get_type_traits(dst->type)->from_float;
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(nb00 == ggml_type_size(type));
    if (!is_add1) {
        const size_t nb10 = src1->nb[0];
        GGML_ASSERT(nb10 == sizeof(float));
    }
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    GGML_ASSERT(ggml_is_quantized(src0->type));
    if (is_add1) {
        GGML_ASSERT(dst->type == src0->type);
    }
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    // Without from_float the float row is copied as it is, which only an F32 row can hold.
    if (from_float == nullptr && dst->type != GGML_TYPE_F32) {
        GGML_REFUSE(dst);
    }
    const int64_t ne00 = src0->ne[0];
    const float v = is_add1 ? *(const float *) src1->data : 0.0f;
    float * wrow = thread_row(params, ne00);
    for_rows(params, ggml_nrows(src0), split::block, [&](int64_t ir) {
        const row_index r = split_row(src0, ir);
        to_float(row_at(src0, r.i1, r.i2, r.i3), wrow, ne00);
        if (is_add1) {
            vec::add_scalar((int) ne00, wrow, wrow, v);
        } else {
            vec::add((int) ne00, wrow, wrow, (const float *) row_at(src1, r.i1, r.i2, r.i3));
        }
        char * y = row_at(dst, r.i1, r.i2, r.i3);
        if (from_float != nullptr) {
            from_float(wrow, y, ne00);
        } else {
            memcpy(y, wrow, dst->ne[0] * dst->nb[0]);
        }
    });
}

// ADD1 of a half or bfloat16 src0 and a scalar of type B.
template <class H, class B>
void add1_half(const ggml_compute_params * params, ggml_tensor * dst, float v) {
    const ggml_tensor * src0 = dst->src[0];
    for_rows(params, ggml_nrows(src0), split::block, [&](int64_t ir) {
        const row_index r = split_row(src0, ir);
        const H * x = (const H *) row_at(src0, r.i1, r.i2, r.i3);
        H * y = (H *) row_at(dst, r.i1, r.i2, r.i3);
        for (int64_t i = 0; i < src0->ne[0]; ++i) {
            y[i] = half_traits<H>::narrow(half_traits<H>::widen(x[i]) + v);
        }
    });
}

float scalar_value(const ggml_tensor * t) {
    switch (t->type) {
        case GGML_TYPE_F16:  return GGML_FP16_TO_FP32(*(const ggml_fp16_t *) t->data);
        case GGML_TYPE_BF16: return GGML_BF16_TO_FP32(*(const ggml_bf16_t *) t->data);
        default:             return *(const float *) t->data;
    }
}

} // namespace

void ggml_compute_forward_add(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    switch (src0->type) {
        case GGML_TYPE_F32:
            if (src1->type != GGML_TYPE_F32) {
                GGML_REFUSE(dst);
            }
            binary_f32<vec::op_add>(params, dst, split::block);
            break;
        case GGML_TYPE_F16:  add_half_src0<ggml_fp16_t, GGML_TYPE_F16>(params, dst); break;
        case GGML_TYPE_BF16: add_half_src0<ggml_bf16_t, GGML_TYPE_BF16>(params, dst); break;
        default: // a weight format (the operand-type table)
            GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
            if (is_compute(params)) {
                add_q_f32(params, dst, false);
            }
            break;
    }
}

void ggml_compute_forward_add1(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_type t0 = src0->type;
    const ggml_type t1 = src1->type;
    // src0 is F32, a half type or a quantised format (the operand-type table); the value's type
    // must suit it.
    const bool is_half = t0 == GGML_TYPE_F16 || t0 == GGML_TYPE_BF16;
    if ((t0 == GGML_TYPE_F32 && t1 != GGML_TYPE_F32) || (is_half && t1 != t0 && t1 != GGML_TYPE_F32)) {
        GGML_REFUSE(dst);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_scalar(src1));
    if (!is_compute(params)) {
        return;
    }
    const float v = scalar_value(src1);
    if (t0 == GGML_TYPE_F32) {
        const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
        GGML_ASSERT(nb0 == sizeof(float));
        GGML_ASSERT(nb00 == sizeof(float));
        for_rows(params, ggml_nrows(src0), split::block, [&](int64_t ir) {
            const row_index r = split_row(src0, ir);
            vec::add_scalar((int) src0->ne[0], (float *) row_at(dst, r.i1, r.i2, r.i3),
                            (const float *) row_at(src0, r.i1, r.i2, r.i3), v);
        });
    } else if (t0 == GGML_TYPE_F16) {
        GGML_ASSERT(src0->type == GGML_TYPE_F16);
        if (t1 == GGML_TYPE_F16) {
            GGML_ASSERT(src1->type == GGML_TYPE_F16);
        } else {
            GGML_ASSERT(src1->type == GGML_TYPE_F32);
        }
        GGML_ASSERT(dst->type == GGML_TYPE_F16);
        const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
        add1_half<ggml_fp16_t, ggml_fp16_t>(params, dst, v);
    } else if (t0 == GGML_TYPE_BF16) {
        GGML_ASSERT(src0->type == GGML_TYPE_BF16);
        if (t1 == GGML_TYPE_BF16) {
            GGML_ASSERT(src1->type == GGML_TYPE_BF16);
        } else {
            GGML_ASSERT(src1->type == GGML_TYPE_F32);
        }
        GGML_ASSERT(dst->type == GGML_TYPE_BF16);
        const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
        GGML_ASSERT(nb0 == sizeof(ggml_bf16_t));
        GGML_ASSERT(nb00 == sizeof(ggml_bf16_t));
        add1_half<ggml_bf16_t, ggml_bf16_t>(params, dst, v);
    } else {
        add_q_f32(params, dst, true);
    }
}

void ggml_compute_forward_acc(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));

    const ggml_dst_window w = ggml_dst_window::of(dst);
    // An empty src1 adds nothing, wherever its window lies: its data is null, and nothing bounds how
    // many rows it claims.
    if (!ggml_copy_src0_then_compute(params, dst, w.inplace) || ggml_is_empty(src1)) {
        return;
    }
    // The window checks under the slots' names, as the assertion texts have them.
    const size_t nb0 = ggml_element_size(src0), nb1 = w.nb1, nb2 = w.nb2, nb3 = w.nb3, offset = w.offset;
    const size_t nb00 = nb0, nb01 = nb1, nb02 = nb2, nb03 = nb3;
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    GGML_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_nbytes(dst));
    GGML_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_nbytes(src0));
    const size_t nb10 = src1->nb[0];
    GGML_ASSERT(nb10 == sizeof(float));

    for_rows(params, ggml_nrows(src1), split::block, [&](int64_t ir) {
        const row_index r = split_row(src1, ir);
        const size_t at = w.at(r.i1, r.i2, r.i3);
        vec::add((int) src1->ne[0], (float *) ((char *) dst->data + at), (const float *) ((const char *) src0->data + at),
                 (const float *) row_at(src1, r.i1, r.i2, r.i3));
    });
}

void ggml_compute_forward_sub(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    if (!is_compute(params)) {
        return;
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));
    const int64_t ne0 = dst->ne[0];
    for_rows(params, ggml_nrows(src0), split::single, [&](int64_t ir) {
        const row_index r = split_row(dst, ir);
        float * y = (float *) row_at(dst, r.i1, r.i2, r.i3);
        const float * x0 = (const float *) row_at(src0, r.i1, r.i2, r.i3);
        const char * x1 = row_at(src1, r.i1, r.i2, r.i3);
        if (src1->nb[0] == sizeof(float)) {
            vec::sub((int) ne0, y, x0, (const float *) x1);
        } else {
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                y[i0] = x0[i0] - *(const float *) (x1 + i0 * src1->nb[0]);
            }
        }
    });
}

void ggml_compute_forward_mul(const ggml_compute_params * params, ggml_tensor * dst) {
    binary_f32<vec::op_mul>(params, dst, split::interleaved);
}

void ggml_compute_forward_div(const ggml_compute_params * params, ggml_tensor * dst) {
    binary_f32<vec::op_div>(params, dst, split::interleaved);
}

void ggml_compute_forward_binary_span(const ggml_tensor * dst, int64_t e0, int64_t e1) {
    float *       y  = static_cast<float *>(dst->data) + e0;
    const float * x0 = static_cast<const float *>(dst->src[0]->data) + e0;
    const float * x1 = static_cast<const float *>(dst->src[1]->data) + e0;
    const int     n  = (int) (e1 - e0);
    switch (dst->op) {
        case GGML_OP_ADD: vec::map2<simd::native>(n, y, x0, x1, vec::op_add{}); break;
        case GGML_OP_MUL: vec::map2<simd::native>(n, y, x0, x1, vec::op_mul{}); break;
        case GGML_OP_DIV: vec::map2<simd::native>(n, y, x0, x1, vec::op_div{}); break;
        default: GGML_REFUSE(dst);
    }
}
