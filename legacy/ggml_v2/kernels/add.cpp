// The v2 additions: ADD of one-shaped tensors (F32; F16 with F16 or F32; quantised rows through a
// per-thread F32 scratch row, re-quantised), ADD1 of a one-element tensor, and the view updates ACC
// (add src1 into a view of src0) and SET (write src1 into it). Rows are chunked among threads.
#include "v2-kernels.h"
#include "vec.h"

#include <cstring>
#include <type_traits>

namespace {

// Computes its results row by row. for_my_rows turns a thread's range of flat row numbers into
// byte addresses through row_at, using each tensor's own strides, and hands them to a lambda
// holding the arithmetic. ADD and ADD1 pick that lambda by src0's type; for quantised types,
// quantised_rows wraps it in a dequantise, change and quantise cycle. ACC and SET go through
// view_update, which loops over src1's rows and places them with strides taken from opt0. When
// these two do not work in place, their INIT pass must finish before COMPUTE starts.
template <typename T> T * row_at(T * base, const struct ggml_v2_tensor * t, int ir) {
    const ggml_v2_row_coords c = ggml_v2_unflatten_row(ir, static_cast<int>(t->ne[1]), static_cast<int>(t->ne[2]));
    using byte = typename std::conditional<std::is_const<T>::value, const char, char>::type;
    return reinterpret_cast<T *>(reinterpret_cast<byte *>(base) + static_cast<size_t>(c.i1) * t->nb[1] +
                                 static_cast<size_t>(c.i2) * t->nb[2] + static_cast<size_t>(c.i3) * t->nb[3]);
}

// The rows of the thread's chunk of src0's flattened rows: f(src0 row, src1 row, dst row).
template <typename F>
void for_my_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, F f) {
    // src0 alone decides the row count and the split, so src1 and dst are addressed with row
    // numbers counted on src0. Each thread gets the half-open range [ir0, ir1), and an empty range
    // runs no iteration.
    const ggml_v2_row_range r = ggml_v2_chunk_rows(ggml_v2_nrows(src0), params->ith, params->nth);
    for (int ir = r.ir0; ir < r.ir1; ++ir) {
        f(row_at(static_cast<const char *>(src0->data), src0, ir), row_at(static_cast<const char *>(src1->data), src1, ir),
          row_at(static_cast<char *>(dst->data), dst, ir));
    }
}

// The strides of a quantised row must be ordered for row addressing by blocks.
void check_quantised(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                     const struct ggml_v2_tensor * dst, bool check_nb10) {
    const enum ggml_v2_type type = src0->type;
    const size_t nb00 = src0->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    // For a quantised type nb[0] is the byte size of a whole block, not of one element, so this
    // demands blocks packed back to back within a row.
    GGML_V2_ASSERT(nb00 == GGML_V2_TYPE_SIZE[type]);
    // ADD reads src1 as a dense float row and needs this stride. ADD1 passes false because it
    // reads a single value, for which the stride has no meaning.
    if (check_nb10) {
        const size_t nb10 = src1->nb[0];
        GGML_V2_ASSERT(nb10 == sizeof(float));
    }
    // Equal strides pass, as a row made of a single block has nb0 == nb1. A dst whose dimensions
    // were permuted so that a later stride is smaller is refused.
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ggml_v2_is_quantized(src0->type));
    // The quantiser is chosen from src0's type but writes into dst, so the two types must agree.
    GGML_V2_ASSERT(dst->type == src0->type);
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
}

// Dequantise each row into this thread's scratch row, change it, quantise it into dst.
template <typename F>
void quantised_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                    const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, F change) {
    const int                  ne00       = static_cast<int>(src0->ne[0]);
    ggml_v2_dequantize_row_q_t dequantize = ggml_v2_dequantizer(src0->type);
    ggml_v2_quantize_row_q_t   quantize   = ggml_v2_quantizer(src0->type);
    // Each thread owns a slot of ne00 + 16 floats, so the work buffer must hold that many for
    // every thread. With ne00 = 32, thread 2 starts at float 96 and uses floats 96 to 127; the 16
    // spare floats keep neighbouring threads' rows apart.
    float * scratch = static_cast<float *>(params->wdata) + static_cast<size_t>(ne00 + 16) * static_cast<size_t>(params->ith);
    // The scratch row is reused for every row of the thread, so the three steps must stay in this
    // order. The whole row is re-encoded even where the change adds zero, and x is fully read
    // before z is written, which lets dst share src0's row.
    for_my_rows(params, src0, src1, dst, [&](const char * x, const char * y, char * z) {
        dequantize(x, scratch, ne00);
        change(scratch, reinterpret_cast<const float *>(y));
        quantize(scratch, z, ne00);
    });
}

// Every type other than F16 is read as a float, so the caller must first establish that the tensor
// is F16 or F32, as ADD1's F16 case does.
float first_value(const struct ggml_v2_tensor * t) {
    return t->type == GGML_V2_TYPE_F16 ? ggml_v2_lookup_fp16(*static_cast<const ggml_v2_fp16_t *>(t->data))
                                       : *static_cast<const float *>(t->data);
}

} // namespace

void ggml_v2_compute_forward_add(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    // There is no broadcasting here: all three shapes must match exactly. The check stands before
    // the phase test, so a mismatch already stops the program in INIT.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int    ne00 = static_cast<int>(src0->ne[0]);
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0], nb10 = src1->nb[0];
    switch (src0->type) {
        case GGML_V2_TYPE_F32:
            GGML_V2_ASSERT(nb0 == sizeof(float));
            GGML_V2_ASSERT(nb00 == sizeof(float));
            for_my_rows(params, src0, src1, dst, [&](const char * x, const char * y, char * z) {
                const float * xf = reinterpret_cast<const float *>(x);
                float *       zf = reinterpret_cast<float *>(z);
                // The fast vector routine expects floats packed together, so it is taken only when
                // src1's elements are adjacent.
                if (nb10 == sizeof(float)) {
                    ggml_v2_vec_add_f32(ne00, zf, xf, reinterpret_cast<const float *>(y));
                } else {
                    for (int i = 0; i < ne00; ++i) {
                        // nb10 counts bytes, hence the step on a char pointer. With nb10 = 16,
                        // element 3 is read from byte 48 of the row, as happens when src1 is a
                        // transposed view.
                        zf[i] = xf[i] + *reinterpret_cast<const float *>(y + static_cast<size_t>(i) * nb10);
                    }
                }
            });
            break;
        case GGML_V2_TYPE_F16: {
            GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
            // src1's type is fixed for the whole tensor, so it is settled once here and reused by
            // the stride check and the row loop.
            const bool y_f16 = src1->type == GGML_V2_TYPE_F16;
            if (y_f16) {
                GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F16);
            } else {
                GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
            }
            GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
            GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
            GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
            // Unlike the F32 case, the loop below indexes src1 as a packed array, so any gap
            // between its elements has to be refused.
            if (nb10 != (y_f16 ? sizeof(ggml_v2_fp16_t) : sizeof(float))) {
                GGML_V2_FAIL(); // strided src1
            }
            for_my_rows(params, src0, src1, dst, [&](const char * x, const char * y, char * z) {
                const auto * xh = reinterpret_cast<const ggml_v2_fp16_t *>(x);
                auto *       zh = reinterpret_cast<ggml_v2_fp16_t *>(z);
                for (int i = 0; i < ne00; ++i) {
                    const float yv = y_f16 ? ggml_v2_lookup_fp16(reinterpret_cast<const ggml_v2_fp16_t *>(y)[i])
                                           : reinterpret_cast<const float *>(y)[i];
                    // The sum is formed in single precision and narrowed once at the end. Half
                    // precision has 11 significant bits, so 2048 + 1 cannot be stored exactly.
                    zh[i] = ggml_v2_to_fp16(ggml_v2_lookup_fp16(xh[i]) + yv);
                }
            });
            break;
        }
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q4_2:
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
            check_quantised(src0, src1, dst, true);
            // The scratch row already holds src0's values, so accumulating src1 onto it gives the
            // sum without a second buffer.
            quantised_rows(params, src0, src1, dst, [&](float * row, const float * y) { ggml_v2_vec_acc_f32(ne00, row, y); });
            break;
        default: GGML_V2_FAIL();
    }
}

void ggml_v2_compute_forward_add1(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    // src1 must hold exactly one element, since only its first value is read and then applied to
    // every element of src0.
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int    ne00 = static_cast<int>(src0->ne[0]);
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    switch (src0->type) {
        case GGML_V2_TYPE_F32: {
            GGML_V2_ASSERT(nb0 == sizeof(float));
            GGML_V2_ASSERT(nb00 == sizeof(float));
            const float v = *static_cast<const float *>(src1->data);
            // for_my_rows still forms a src1 address for each row, but that address means nothing
            // for a one-element tensor. The lambda leaves the parameter unnamed and must not read
            // through it.
            for_my_rows(params, src0, src1, dst, [&](const char * x, const char *, char * z) {
                const float * xf = reinterpret_cast<const float *>(x);
                float *       zf = reinterpret_cast<float *>(z);
                for (int i = 0; i < ne00; ++i) {
                    zf[i] = xf[i] + v;
                }
            });
            break;
        }
        case GGML_V2_TYPE_F16: {
            GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
            if (src1->type == GGML_V2_TYPE_F16) {
                GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F16);
            } else if (src1->type == GGML_V2_TYPE_F32) {
                GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
            } else {
                GGML_V2_FAIL();
            }
            GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
            GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
            GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
            // Widened to float once, so the row loop is the same whether src1 is F16 or F32.
            const float v = first_value(src1);
            for_my_rows(params, src0, src1, dst, [&](const char * x, const char *, char * z) {
                const auto * xh = reinterpret_cast<const ggml_v2_fp16_t *>(x);
                auto *       zh = reinterpret_cast<ggml_v2_fp16_t *>(z);
                for (int i = 0; i < ne00; ++i) {
                    zh[i] = ggml_v2_to_fp16(ggml_v2_lookup_fp16(xh[i]) + v);
                }
            });
            break;
        }
        // This list differs from ADD's: Q8_1 is accepted here, while Q4_2 and Q4_3 fall through to
        // the failure below.
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
        case GGML_V2_TYPE_Q8_1: {
            check_quantised(src0, src1, dst, false);
            const float v = *static_cast<const float *>(src1->data);
            // The second parameter is ignored for the same reason as in the F32 case; v, captured
            // from outside, is added to each dequantised element.
            quantised_rows(params, src0, src1, dst, [&](float * row, const float *) {
                for (int i = 0; i < ne00; ++i) {
                    row[i] += v;
                }
            });
            break;
        }
        default: GGML_V2_FAIL();
    }
}

namespace {

// ACC and SET: the checks, the INIT copy of src0 when not in place, then row updates in COMPUTE.
template <typename F>
void view_update(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                 const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0, struct ggml_v2_tensor * dst,
                 bool is_acc, F update) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(opt0->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(opt0) == 5);
    // opt0 carries the view: p[0] to p[2] are its strides for dimensions 1 to 3 and p[3] its
    // start, all in bytes, and p[4] is the in-place flag. As 32-bit values they reach at most
    // 2147483647 bytes.
    const int32_t * p       = static_cast<const int32_t *>(opt0->data);
    const size_t    nb1     = static_cast<size_t>(p[0]);
    const size_t    nb2     = static_cast<size_t>(p[1]);
    const size_t    nb3     = static_cast<size_t>(p[2]);
    const size_t    offset  = static_cast<size_t>(p[3]);
    const bool      inplace = p[4] != 0;
    // The update touches only the view, so every other element of dst must get src0's value
    // beforehand. In place there is no copy, and dst's buffer must already hold those values.
    if (params->type == GGML_V2_TASK_INIT && !inplace) {
        memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // The view has no stride of its own for dimension 0: elements in a row are one src0 element
    // apart.
    const size_t  nb0 = ggml_v2_element_size(src0);
    const size_t  nb10 = src1->nb[0];
    if (is_acc) {
        const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
        // Bounds the start of the view's last element. For a 4 x 3 F32 dst of 48 bytes with nb1 =
        // 16, a 2 x 2 src1 at offset 20 ends at 20 + 4 + 16 = 40, which passes. An empty dimension
        // counts as index 0, as -1 would wrap around in unsigned arithmetic.
        GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_v2_nbytes(dst));
        GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_v2_nbytes(src0));
    } else {
        // The same last-index rule as for ACC, with zero standing in for an empty dimension. SET
        // needs only dst's bound because its update does not read src0.
        const int64_t im0 = ne10 == 0 ? 0 : ne10 - 1, im1 = ne11 == 0 ? 0 : ne11 - 1;
        const int64_t im2 = ne12 == 0 ? 0 : ne12 - 1, im3 = ne13 == 0 ? 0 : ne13 - 1;
        GGML_V2_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ggml_v2_nbytes(dst));
    }
    GGML_V2_ASSERT(nb10 == sizeof(float));
    // The rows shared out are src1's, not dst's. The strides in opt0 must keep the view's rows
    // from overlapping, since different threads may write neighbouring rows at the same time.
    const ggml_v2_row_range r = ggml_v2_chunk_rows(ggml_v2_nrows(src1), params->ith, params->nth);
    for (int ir = r.ir0; ir < r.ir1; ++ir) {
        const ggml_v2_row_coords c = ggml_v2_unflatten_row(ir, static_cast<int>(ne11), static_cast<int>(ne12));
        // One byte offset serves both dst and src0, so each target row is matched with the src0
        // row at the same place. src1 is walked separately with its own strides.
        const size_t v = offset + static_cast<size_t>(c.i1) * nb1 + static_cast<size_t>(c.i2) * nb2 +
                         static_cast<size_t>(c.i3) * nb3;
        const size_t s = static_cast<size_t>(c.i1) * src1->nb[1] + static_cast<size_t>(c.i2) * src1->nb[2] +
                         static_cast<size_t>(c.i3) * src1->nb[3];
        update(static_cast<int>(ne10), reinterpret_cast<float *>(static_cast<char *>(dst->data) + v),
               reinterpret_cast<const float *>(static_cast<const char *>(src0->data) + v),
               reinterpret_cast<const float *>(static_cast<const char *>(src1->data) + s));
    }
}

} // namespace

void ggml_v2_compute_forward_acc(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0,
                                 struct ggml_v2_tensor * dst) {
    // The sum reads src0 rather than dst, so out of place it does not depend on what dst's view
    // held before.
    view_update(params, src0, src1, opt0, dst, true, [](int n, float * z, const float * x, const float * y) {
        ggml_v2_vec_add_f32(n, z, x, y);
    });
}

void ggml_v2_compute_forward_set(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0,
                                 struct ggml_v2_tensor * dst) {
    // Tested ahead of the phase check, so another type fails before the INIT copy is made.
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_FAIL();
    }
    // The src0 row is ignored: src1 replaces the view's contents, and src0 shows only outside the
    // view, through the INIT copy or the shared buffer.
    view_update(params, src0, src1, opt0, dst, false, [](int n, float * z, const float *, const float * y) {
        ggml_v2_vec_cpy_f32(n, z, y);
    });
}
