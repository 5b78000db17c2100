// The v1 matrix product (src0 weights F32, F16, Q4_0 or Q4_1 times F32 activations) and the DUP and
// CPY copies between F16 and F32. src0 laid out by rows (nb01 >= nb00) is multiplied as one dot
// product per result element, after INIT has converted src1 to src0's type in the work buffer;
// src0 as a transposed view (nb01 < nb00) is multiplied as a sum of scaled columns, each thread
// into its own copy of the result, summed in FINALIZE.
#include "ggml_v1-impl.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

using params_t = struct ggml_v1_compute_params;
using tensor_t = struct ggml_v1_tensor;

// The row primitives of one src0 type, and its element type in the by-columns copies.
struct mul_mat_traits {
    void (*to_wdata)(const float * x, void * y, int n); // null: src1 is read in place
    // Takes a src0 row and a src1 row already in the form that to_wdata produces, and stores the
    // result in s.
    void (*dot)(int n, float * s, const void * x, const void * y);
    // Adds v times a src0 column to y. The elements of y have the size given by copy_element_size,
    // not always that of src0's type.
    void (*mad)(int n, void * y, const void * x, float v);
    // Sizes the per-thread copies and also tells FINALIZE whether to read them as floats or as
    // halves, so it must match what mad writes.
    size_t copy_element_size;
};

void f32_to_f16_row(const float * x, void * y, int n) {
    auto * h = static_cast<ggml_v1_fp16_t *>(y);
    for (int i = 0; i < n; ++i) {
        h[i] = ggml_v1_fp32_to_fp16(x[i]);
    }
}

// Any type without a table of its own gets the F32 one, so the caller has to turn away unsupported
// types first, as the switch in the mul_mat entry point does.
const mul_mat_traits & traits_of(enum ggml_v1_type type) {
    static const mul_mat_traits f32 = {
        nullptr,
        [](int n, float * s, const void * x, const void * y) {
            ggml_v1_vec_dot_f32(n, s, static_cast<const float *>(x), static_cast<const float *>(y));
        },
        [](int n, void * y, const void * x, float v) {
            ggml_v1_vec_mad_f32(n, static_cast<float *>(y), static_cast<const float *>(x), v);
        },
        sizeof(float),
    };
    // The by-columns partial sums of this type are kept in halves, and FINALIZE widens them before
    // it adds the threads' copies together.
    static const mul_mat_traits f16 = {
        f32_to_f16_row,
        [](int n, float * s, const void * x, const void * y) {
            ggml_v1_vec_dot_f16(n, s, static_cast<const ggml_v1_fp16_t *>(x), static_cast<const ggml_v1_fp16_t *>(y));
        },
        [](int n, void * y, const void * x, float v) {
            ggml_v1_vec_mad_f16(n, static_cast<ggml_v1_fp16_t *>(y), static_cast<const ggml_v1_fp16_t *>(x), v);
        },
        sizeof(ggml_v1_fp16_t),
    };
    // Quantized columns are accumulated as floats, so the copies use the element size of a float
    // although src0 is stored in blocks.
    static const mul_mat_traits q4_0 = {
        ggml_v1_quantize_row_q4_0, ggml_v1_vec_dot_q4_0,
        [](int n, void * y, const void * x, float v) { ggml_v1_vec_mad_q4_0(n, static_cast<float *>(y), x, v); },
        sizeof(float),
    };
    static const mul_mat_traits q4_1 = {
        ggml_v1_quantize_row_q4_1, ggml_v1_vec_dot_q4_1,
        [](int n, void * y, const void * x, float v) { ggml_v1_vec_mad_q4_1(n, static_cast<float *>(y), x, v); },
        sizeof(float),
    };
    switch (type) {
        case GGML_V1_TYPE_F16: return f16;
        case GGML_V1_TYPE_Q4_0: return q4_0;
        case GGML_V1_TYPE_Q4_1: return q4_1;
        default: return f32;
    }
}

char * at(const tensor_t * t, size_t offset) { return static_cast<char *>(t->data) + offset; }

// Gives thread ith the range [i0, i1) in blocks rounded up. For n = 10 on 4 threads the ranges are
// 0-3, 3-6, 6-9 and 9-10. For n = 5 the last thread gets i0 = 6 and i1 = 5, so callers must loop
// with i < i1 and not subtract the bounds to get a count.
void even_chunk(const params_t * params, int n, int & i0, int & i1) {
    const int dr = (n + params->nth - 1) / params->nth;
    i0           = dr * params->ith;
    i1           = i0 + dr < n ? i0 + dr : n;
}

// Applied to F16 and quantized weights; F32 does not pass through here, because its loops below
// also handle strides that are not packed.
void check_layout(const tensor_t * src0, const tensor_t * src1, const tensor_t * dst) {
    const int    ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int    ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int    ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int    ne01 = src0->ne[1], ne11 = src1->ne[1];
    const int    nb00 = static_cast<int>(src0->nb[0]), nb01 = static_cast<int>(src0->nb[1]);
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    GGML_V1_ASSERT(ne02 == ne12);
    GGML_V1_ASSERT(ne03 == ne13);
    GGML_V1_ASSERT(ne2 == ne12);
    GGML_V1_ASSERT(ne3 == ne13);
    switch (src0->type) {
        case GGML_V1_TYPE_F16:
            // One of the two strides must equal the element size: nb00 when rows are packed, nb01
            // when src0 is a transposed view with packed columns. The quantized cases ask the same
            // with the size of a block.
            GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t));
            break;
        case GGML_V1_TYPE_Q4_0:
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]);
            break;
        default:
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1]);
            break;
    }
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
    // The result has one element per src0 row in dimension 0 and one row per src1 row in dimension
    // 1.
    GGML_V1_ASSERT(ne0 == ne01);
    GGML_V1_ASSERT(ne1 == ne11);
}

// Works in two phases: INIT converts src1 for the types that need it, and COMPUTE splits the src0
// rows of all planes between threads. Different src0 rows go to different dst elements, so the
// threads need no copies and FINALIZE has no work.
void mul_mat_by_rows(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst,
                     const mul_mat_traits & tr) {
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // A missing converter marks the F32 case, in which COMPUTE reads src1 where it lies and INIT
    // leaves the work buffer alone.
    const bool is_f32 = tr.to_wdata == nullptr;
    // Bytes of one converted src1 row in the work buffer.
    const size_t row_bytes = static_cast<size_t>(ne10 / GGML_V1_BLCK_SIZE[src0->type]) * GGML_V1_TYPE_SIZE[src0->type];
    if (params->type == GGML_V1_TASK_INIT) {
        if (is_f32) {
            return;
        }
        char * w = static_cast<char *>(params->wdata);
        if (src0->type == GGML_V1_TYPE_F16) {
            // Halves honour src1's element stride.
            auto * h  = reinterpret_cast<ggml_v1_fp16_t *>(w);
            size_t id = 0;
            for (int i13 = 0; i13 < ne13; ++i13) {
                for (int i12 = 0; i12 < ne12; ++i12) {
                    for (int i11 = 0; i11 < ne11; ++i11) {
                        for (int i10 = 0; i10 < ne10; ++i10) {
                            h[id++] = ggml_v1_fp32_to_fp16(*reinterpret_cast<const float *>(
                                at(src1, i13 * src1->nb[3] + i12 * src1->nb[2] + i11 * src1->nb[1] + i10 * src1->nb[0])));
                        }
                    }
                }
            }
            if (ne13 >= 1) {
                GGML_V1_ASSERT(id*sizeof(ggml_v1_fp16_t) <= params->wsize);
            }
            return;
        }
        // Rows are written back to back with i11 fastest, then i12, then i13. COMPUTE finds them
        // again by that order, so the loops and its row index must change together. The converter
        // takes plain floats, hence src1 rows must be packed here.
        for (int i13 = 0; i13 < ne13; ++i13) {
            for (int i12 = 0; i12 < ne12; ++i12) {
                for (int i11 = 0; i11 < ne11; ++i11) {
                    tr.to_wdata(reinterpret_cast<const float *>(at(src1, i13 * src1->nb[3] + i12 * src1->nb[2] + i11 * src1->nb[1])),
                                w, ne10);
                    w += row_bytes;
                }
            }
        }
        return;
    }
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    int ir0 = 0;
    int ir1 = 0;
    // With no src0 rows the range is empty, so the divisions by ne01 and ne02 below are not
    // reached with a zero divisor.
    even_chunk(params, ne01 * ne02 * ne03, ir0, ir1);
    for (int ir = ir0; ir < ir1; ++ir) {
        // Recovers the plane and row from the running number. With ne01 = 4 and ne02 = 2, ir = 13
        // gives i03 = 1, i02 = 1 and i01 = 1.
        const int    i03  = ir / (ne02 * ne01);
        const int    i02  = (ir - i03 * ne02 * ne01) / ne01;
        const int    i01  = ir - i03 * ne02 * ne01 - i02 * ne01;
        const char * row0 = at(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
        for (int ic = 0; ic < ne11; ++ic) {
            if (is_f32) {
                float *      d    = reinterpret_cast<float *>(at(dst, i01 * dst->nb[0] + ic * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]));
                // Both F32 branches step through this row as packed floats; only src0's element
                // stride may differ from that.
                const char * row1 = at(src1, ic * src1->nb[1] + i02 * src1->nb[2] + i03 * src1->nb[3]);
                const size_t nb00 = src0->nb[0];
                if (nb00 != sizeof(float)) {
                    // A permuted view whose rows are not packed: each weight is read at its stride.
                    double sum = 0.0;
                    for (int i00 = 0; i00 < ne00; ++i00) {
                        sum += static_cast<double>(*reinterpret_cast<const float *>(row0 + i00 * nb00)) *
                               reinterpret_cast<const float *>(row1)[i00];
                    }
                    *d = static_cast<float>(sum);
                    continue;
                }
                tr.dot(ne00, d, row0, row1);
            } else {
                // The position of the converted row in INIT's order. With ne12 = 2 and ne11 = 3,
                // i03 = 1, i02 = 1 and ic = 2 give (1 * 2 + 1) * 3 + 2 = 11.
                const size_t row = (static_cast<size_t>(i03) * ne12 + i02) * ne11 + ic;
                // The step from one ic to the next is ne[0] floats instead of dst's row stride,
                // which relies on dst rows following each other without gaps.
                float * d = reinterpret_cast<float *>(at(dst, i01 * 4 + i02 * dst->nb[2] + i03 * dst->nb[3])) + ic * dst->ne[0];
                tr.dot(ne00, d, row0, static_cast<const char *>(params->wdata) + row * row_bytes);
            }
        }
    }
}

// Needs all three phases in order: INIT clears the copies, COMPUTE adds scaled src0 columns into
// them, and FINALIZE sums them into dst. The thread count must be the same in COMPUTE and
// FINALIZE, since it decides how many copies exist and how many are read.
void mul_mat_by_columns(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst,
                        const mul_mat_traits & tr) {
    const int ne01 = src0->ne[1];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int ne   = dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3];
    const size_t es = tr.copy_element_size;
    char * const w  = static_cast<char *>(params->wdata);
    if (params->type == GGML_V1_TASK_INIT) {
        // COMPUTE adds to the copies without setting them first, so they must start at zero. This
        // also covers threads whose share of columns is empty: their copies are still summed.
        memset(w, 0, params->wsize);
        return;
    }
    if (params->type == GGML_V1_TASK_COMPUTE) {
        int ic0 = 0;
        int ic1 = 0;
        // The split runs over the inner dimension, the columns of src0. Every thread therefore
        // contributes to the same result elements, which is why each one adds into a copy of its
        // own.
        even_chunk(params, ne10, ic0, ic1);
        // Copies lie ne + 16 elements apart. FINALIZE repeats this spacing, so the two expressions
        // have to stay equal.
        char * const copy = w + static_cast<size_t>(ne + 16) * params->ith * es;
        for (int i13 = 0; i13 < ne13; ++i13) {
            for (int i12 = 0; i12 < ne12; ++i12) {
                for (int i11 = 0; i11 < ne11; ++i11) {
                    char * out = copy + ((static_cast<size_t>(i13) * ne12 + i12) * ne11 + i11) * dst->ne[0] * es;
                    for (int ic = ic0; ic < ic1; ++ic) {
                        // One src1 element is the weight of one whole src0 column in the output
                        // row i11. It is read through all four strides, so src1 may be a permuted
                        // view.
                        const float v = *reinterpret_cast<const float *>(
                            at(src1, ic * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3]));
                        // In the transposed view nb[0] is the larger stride: it leads from one
                        // column to the next, while the elements within a column normally lie
                        // packed.
                        const char * column = at(src0, ic * src0->nb[0] + i12 * src0->nb[2] + i13 * src0->nb[3]);
                        if (src0->type == GGML_V1_TYPE_F32 && src0->nb[1] != sizeof(float)) {
                            // A permuted F32 view whose columns are not packed: read at their stride,
                            // with the fused multiply-add the packed columns get.
                            float * y = reinterpret_cast<float *>(out);
                            for (int i01 = 0; i01 < ne01; ++i01) {
                                y[i01] = std::fmaf(*reinterpret_cast<const float *>(column + i01 * src0->nb[1]), v, y[i01]);
                            }
                            continue;
                        }
                        tr.mad(ne01, out, column, v);
                    }
                }
            }
        }
        return;
    }
    // What remains after the two returns above is FINALIZE. It splits the result elements, not the
    // columns, so each thread sums a separate range over all copies.
    int i0 = 0;
    int i1 = 0;
    even_chunk(params, ne, i0, i1);
    // dst is filled by a flat index in the order of the copies, so it must be packed in all
    // dimensions.
    float * const d = static_cast<float *>(dst->data);
    for (int i = i0; i < i1; ++i) {
        float sum = 0.0f;
        for (int t = 0; t < params->nth; ++t) {
            const size_t k = static_cast<size_t>(ne + 16) * t + i;
            const float  c = es == sizeof(float) ? reinterpret_cast<const float *>(w)[k]
                                                 : ggml_v1_lookup_fp16(reinterpret_cast<const ggml_v1_fp16_t *>(w)[k]);
            // The sum begins with thread 0's value itself; adding that value to 0.0f would turn a
            // negative zero into a positive one.
            sum = t == 0 ? c : sum + c;
        }
        d[i] = sum;
    }
}

} // namespace

void ggml_v1_compute_forward_mul_mat(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    switch (src0->type) {
        case GGML_V1_TYPE_F32: break;
        case GGML_V1_TYPE_F16:
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1: check_layout(src0, src1, dst); break;
        case GGML_V1_TYPE_I8:
        case GGML_V1_TYPE_I16:
        case GGML_V1_TYPE_I32:
        case GGML_V1_TYPE_COUNT: GGML_V1_ASSERT(false);
        default: return;
    }
    const mul_mat_traits & tr = traits_of(src0->type);
    // The strides decide the route. A packed F32 matrix of 4 by 3 has strides 4 and 16 and goes by
    // rows; its transposed view has 16 and 4 and goes by columns. Equal strides also go by rows.
    if (src0->nb[1] < src0->nb[0]) {
        mul_mat_by_columns(params, src0, src1, dst, tr);
    } else {
        mul_mat_by_rows(params, src0, src1, dst, tr);
    }
}

namespace {

// The choice is made at compile time, so an instance holds just the one conversion its types call
// for. With F16 and F32 as the two types, the last branch is left with float to half.
template <typename S, typename D> D convert(S x) {
    if constexpr (std::is_same_v<S, D>) {
        return x;
    } else if constexpr (std::is_same_v<D, float>) {
        return ggml_v1_lookup_fp16(x);
    } else {
        return ggml_v1_fp32_to_fp16(x);
    }
}

// dst is written densely in src0's index order (i00 fastest).
template <typename S, typename D> void dup_into(const tensor_t * src0, tensor_t * dst) {
    D * out = static_cast<D *>(dst->data);
    const int ne00 = src0->ne[0];
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                const char * row = at(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                // A packed row of unchanged type is copied in one piece. The output pointer has to
                // advance by the row length here, because the element loop that normally moves it
                // is skipped.
                if (src0->nb[0] == sizeof(S) && std::is_same_v<S, D>) {
                    memcpy(out, row, static_cast<size_t>(ne00) * sizeof(S));
                    out += ne00;
                    continue;
                }
                for (int i00 = 0; i00 < ne00; ++i00) {
                    *out++ = convert<S, D>(*reinterpret_cast<const S *>(row + i00 * src0->nb[0]));
                }
            }
        }
    }
}

// S is the source's element type, fixed by the caller; the destination type is looked up at run
// time. The work is not split, so the assert admits thread 0 and no other, in every phase.
template <typename S> void forward_dup(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    GGML_V1_ASSERT(params->ith == 0);
    // Output goes through a single advancing pointer, so dst may not have gaps.
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    // Only the totals have to agree, so source and destination may differ in shape; elements are
    // then matched by their running order.
    GGML_V1_ASSERT(ggml_v1_nelements(dst) == ggml_v1_nelements(src0));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // With both sides packed and of one type, the bytes are already in the right order and the
    // strides need not be followed.
    if (ggml_v1_is_contiguous(src0) && src0->type == dst->type) {
        memcpy(dst->data, src0->data, static_cast<size_t>(ggml_v1_nelements(dst)) * GGML_V1_TYPE_SIZE[src0->type]);
        return;
    }
    switch (dst->type) {
        case GGML_V1_TYPE_F16: dup_into<S, ggml_v1_fp16_t>(src0, dst); break;
        case GGML_V1_TYPE_F32: dup_into<S, float>(src0, dst); break;
        default: GGML_V1_ASSERT(false);
    }
}

} // namespace

void ggml_v1_compute_forward_dup_f16(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst) {
    forward_dup<ggml_v1_fp16_t>(params, src0, dst);
}

void ggml_v1_compute_forward_dup_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst) {
    forward_dup<float>(params, src0, dst);
}
