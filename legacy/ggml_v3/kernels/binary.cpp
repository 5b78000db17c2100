// Binary arithmetic on the CPU: ADD (f32 with broadcasting, f16, and quantised rows through f32),
// ADD1 (a scalar added everywhere), ACC (adding into a strided view), SUB, MUL and DIV (with
// broadcasting). Dense src1 rows are combined segment by segment; strided ones element by element.
#include "kernels/kernels-impl.h"

using namespace ggml_v3;

namespace {

// src0 rows i01, i02, i03 of row ir.
struct row_index {
    // Indices in dimensions 1, 2 and 3; multiplied by the matching strides they give the byte
    // offset of a row.
    int64_t i1, i2, i3;
};
// Undoes ir = i3 * ne2 * ne1 + i2 * ne1 + i1. With ne1 = 4 and ne2 = 3, row 17 gives i3 = 1, i2 =
// 1 and i1 = 1. Both extents are divisors and must not be 0.
inline row_index row_of(int64_t ir, int64_t ne1, int64_t ne2) {
    const int64_t i3 = ir / (ne2 * ne1);
    const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
    return { ir - i3 * ne2 * ne1 - i2 * ne1, i2, i3 };
}

// dst = src0 op src1 with src1 repeated into src0, over the rows the split gives this task.
template <typename Op>
void broadcast_f32(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst, int64_t first,
                   int64_t end, int64_t step, Op op) {
    // The second argument picks the names used below: ne00 and nb00 for src0, ne10 and nb10 for
    // src1, and plain ne0 and nb0 for dst where it is empty.
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    // The three numbers allow two ways of sharing work: ADD passes a block of rows with step 1,
    // while MUL and DIV start at the task's index and step by the number of tasks. Either way the
    // rows of dst are disjoint between tasks.
    for (int64_t ir = first; ir < end; ir += step) {
        const row_index r = row_of(ir, ne01, ne02);
        // d and a are indexed as plain float arrays below, which relies on the callers having
        // asserted that nb0 and nb00 equal the size of a float.
        float * d = at<float>(dst->data, r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
        const float * a = at<float>(src0->data, r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03);
        // The remainder wraps src1 in each higher dimension: if ne11 is 1, each row of src0 meets
        // the same row of src1.
        const size_t src1_row = (r.i1 % ne11) * nb11 + (r.i2 % ne12) * nb12 + (r.i3 % ne13) * nb13;
        // Indexing b directly is valid just for adjacent floats. A src1 with another element
        // stride, such as a transposed view, needs the byte offset worked out per element in the
        // other branch.
        if (nb10 == sizeof(float)) {
            const float * b = at<float>(src1->data, src1_row);
            // With ne00 = 6 and ne10 = 2 there are three segments, and element 4 of a is combined
            // with b[0]. The division is exact because the callers require that src1 can be
            // repeated into src0.
            const int64_t segments = ne10 == 0 ? 0 : ne00 / ne10; // rows of no elements repeat nothing
            for (int64_t seg = 0; seg < segments; ++seg) {
                for (int64_t i = 0; i < ne10; ++i) {
                    d[seg * ne10 + i] = op(a[seg * ne10 + i], b[i]);
                }
            }
        } else {
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                d[i0] = op(a[i0], *at<float>(src1->data, src1_row + (i0 % ne10) * nb10));
            }
        }
    }
}

// Accepts f16 + f16 into f16, and f16 + f32 into f16 or f32. There is no broadcasting: all three
// shapes must match. The type checks come before the phase test, so a bad combination is caught in
// whichever phase runs first.
void add_f16(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
             ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, src1) && ggml_v3_are_same_shape(src0, dst));
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    const bool f32_src1 = src1->type == GGML_V3_TYPE_F32;
    const bool f32_dst = dst->type == GGML_V3_TYPE_F32;
    if (f32_src1) {
        GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
        if (f32_dst) {
            GGML_V3_ASSERT(nb0 == sizeof(float));
        } else {
            GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F16);
            GGML_V3_ASSERT(nb0 == sizeof(ggml_v3_fp16_t));
        }
    } else {
        GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F16);
        // Two half-precision inputs cannot write an f32 result, unlike the branch above.
        GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F16);
        GGML_V3_ASSERT(nb0 == sizeof(ggml_v3_fp16_t));
    }
    GGML_V3_ASSERT(nb00 == sizeof(ggml_v3_fp16_t));
    if (!is_compute(params)) {
        return;
    }
    // The loop indexes src1 as an array of its own type, so gaps between elements would make it
    // read the wrong values. This check is reached in the compute phase alone.
    if (nb10 != ggml_v3_type_size(src1->type)) {
        GGML_V3_ASSERT(false); // src1 rows must be dense
    }
    const row_range rows = block_rows(ggml_v3_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ++ir) {
        const row_index r = row_of(ir, ne01, ne02);
        const ggml_v3_fp16_t * a = at<ggml_v3_fp16_t>(src0->data, r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03);
        const size_t b_offs = r.i1 * nb11 + r.i2 * nb12 + r.i3 * nb13;
        const size_t d_offs = r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3;
        for (int64_t i = 0; i < ne0; ++i) {
            // The addition is done in single precision and rounded to half at most once, when the
            // result is stored.
            const float b = f32_src1 ? at<float>(src1->data, b_offs)[i] : fp16_to_fp32(at<ggml_v3_fp16_t>(src1->data, b_offs)[i]);
            const float sum = fp16_to_fp32(a[i]) + b;
            if (f32_dst) {
                at<float>(dst->data, d_offs)[i] = sum;
            } else {
                at<ggml_v3_fp16_t>(dst->data, d_offs)[i] = fp32_to_fp16(sum);
            }
        }
    }
}

// Quantised values cannot be added in place, so each row is expanded to floats in a scratch
// buffer, summed there and then encoded into dst. Shapes must match, without broadcasting.
void add_q_f32(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
               ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    const ggml_v3_type type = src0->type;
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, src1) && ggml_v3_are_same_shape(src0, dst));
    // For a quantised type this is the byte size of a block, so the blocks of a src0 row have to
    // be adjacent for to_float to decode it in one go.
    GGML_V3_ASSERT(nb00 == ggml_v3_type_size(type));
    GGML_V3_ASSERT(nb10 == sizeof(float));
    // Non-decreasing strides rule out a dst whose dimensions have been permuted.
    GGML_V3_ASSERT(nb0 <= nb1);
    GGML_V3_ASSERT(nb1 <= nb2);
    GGML_V3_ASSERT(nb2 <= nb3);
    GGML_V3_ASSERT(ggml_v3_is_quantized(src0->type));
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    if (!is_compute(params)) {
        return;
    }
    const ggml_v3_to_float_t to_float = ggml_v3_type_traits_table[type].to_float;
    // Looked up by dst's type, not src0's, so the result may be stored in a type other than the
    // input's.
    const ggml_v3_from_float_t from_float = ggml_v3_type_traits_table[dst->type].from_float;
    // Each task has its own stretch of ne00 + 16 floats, so tasks do not overwrite each other's
    // row. With ne00 = 4096, task 2 starts at float 8224. The work buffer must hold that many
    // floats for each of the nth tasks.
    float * scratch = static_cast<float *>(params->wdata) + (ne00 + 16) * params->ith;
    const row_range rows = block_rows(ggml_v3_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ++ir) {
        const row_index r = row_of(ir, ne01, ne02);
        // Overwrites the ne00 floats used below, so nothing carries over from the previous row.
        to_float(at<char>(src0->data, r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03), scratch, int(ne00));
        const float * b = at<float>(src1->data, r.i1 * nb11 + r.i2 * nb12 + r.i3 * nb13);
        for (int64_t i = 0; i < ne00; ++i) {
            scratch[i] += b[i];
        }
        void * d = at<char>(dst->data, r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
        if (from_float) {
            from_float(scratch, d, int(ne00));
        } else {
            // A dst type without an encoder receives the bytes of the float row as they are, which
            // fits when its elements are floats themselves.
            std::memcpy(d, scratch, size_t(ne0) * nb0);
        }
    }
}

// The flag decides about Q8_1 alone. ADD passes false, so that type ends in its final assertion;
// ADD1 passes true and tests for a converter itself. Float types fall to the default.
bool is_block_type(ggml_v3_type type, bool with_q8_1) {
    switch (type) {
    case GGML_V3_TYPE_Q4_0: case GGML_V3_TYPE_Q4_1: case GGML_V3_TYPE_Q5_0: case GGML_V3_TYPE_Q5_1:
    case GGML_V3_TYPE_Q8_0: case GGML_V3_TYPE_Q2_K: case GGML_V3_TYPE_Q3_K: case GGML_V3_TYPE_Q4_K:
    case GGML_V3_TYPE_Q5_K: case GGML_V3_TYPE_Q6_K: case GGML_V3_TYPE_IQ2_XXS: case GGML_V3_TYPE_IQ2_XS:
        return true;
    case GGML_V3_TYPE_Q8_1:
        return with_q8_1;
    default:
        return false;
    }
}

} // namespace

extern "C" {

// The type of src0 chooses the path. Broadcasting is available for f32 alone, since the f16 and
// quantised helpers require equal shapes. A type outside these three groups stops on the last
// assertion.
void ggml_v3_compute_forward_add(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (src0->type == GGML_V3_TYPE_F32) {
        GGML_V3_SHAPE(src0, 0);
        GGML_V3_SHAPE(dst, );
        // src1 may be smaller than src0 as long as it repeats a whole number of times in each
        // dimension; dst has exactly the shape of src0.
        GGML_V3_ASSERT(ggml_v3_can_repeat(src1, src0) && ggml_v3_are_same_shape(src0, dst));
        GGML_V3_ASSERT(nb0 == sizeof(float));
        GGML_V3_ASSERT(nb00 == sizeof(float));
        GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32); // the f32 rows read src1 as floats
        if (!is_compute(params)) {
            return;
        }
        // ADD gives each task one contiguous run of rows, hence the step of 1 in the call.
        const row_range rows = block_rows(ggml_v3_nrows(src0), params->ith, params->nth);
        broadcast_f32(src0, src1, dst, rows.begin, rows.end, 1, [](float a, float b) { return a + b; });
    } else if (src0->type == GGML_V3_TYPE_F16) {
        if (src1->type != GGML_V3_TYPE_F16 && src1->type != GGML_V3_TYPE_F32) {
            GGML_V3_ASSERT(false);
        }
        add_f16(params, src0, src1, dst);
    } else if (is_block_type(src0->type, false)) {
        add_q_f32(params, src0, src1, dst);
    } else {
        GGML_V3_ASSERT(false);
    }
}

// Checks come first, one set per type of src0, and then a single row loop serves all the types.
// The scalar is read once and converted to float, whatever the tensor holds.
void ggml_v3_compute_forward_add1(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                  const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    const ggml_v3_type type = src0->type;
    if (type == GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
        GGML_V3_ASSERT(ggml_v3_is_scalar(src1));
        GGML_V3_ASSERT(nb0 == sizeof(float));
        GGML_V3_ASSERT(nb00 == sizeof(float));
    } else if (type == GGML_V3_TYPE_F16) {
        GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
        GGML_V3_ASSERT(ggml_v3_is_scalar(src1));
        GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
        // An f16 tensor takes its scalar in either f16 or f32; the quantised branch below accepts
        // f32 alone.
        if (src1->type == GGML_V3_TYPE_F32) {
            GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
        } else if (src1->type == GGML_V3_TYPE_F16) {
            GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F16);
        } else {
            GGML_V3_ASSERT(false);
        }
        GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F16);
        GGML_V3_ASSERT(nb0 == sizeof(ggml_v3_fp16_t));
        GGML_V3_ASSERT(nb00 == sizeof(ggml_v3_fp16_t));
    } else if (is_block_type(type, true)) {
        GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
        GGML_V3_ASSERT(ggml_v3_is_scalar(src1));
        GGML_V3_ASSERT(nb00 == ggml_v3_type_size(type));
        GGML_V3_ASSERT(nb0 <= nb1);
        GGML_V3_ASSERT(nb1 <= nb2);
        GGML_V3_ASSERT(nb2 <= nb3);
        GGML_V3_ASSERT(ggml_v3_is_quantized(src0->type));
        // Needed because the encoder used below is the one for src0's type.
        GGML_V3_ASSERT(dst->type == src0->type);
        GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
        // Q8_1 has no rows to read: refused rather than read through a missing converter.
        GGML_V3_ASSERT(ggml_v3_type_traits_table[type].to_float != NULL);
    } else {
        GGML_V3_ASSERT(false);
    }
    if (!is_compute(params)) {
        return;
    }
    // Read after the phase test, so src1's data is touched in the compute phase alone.
    const float v = src1->type == GGML_V3_TYPE_F16 ? fp16_to_fp32(*static_cast<const ggml_v3_fp16_t *>(src1->data))
                                                   : *static_cast<const float *>(src1->data);
    const ggml_v3_to_float_t to_float = ggml_v3_type_traits_table[type].to_float;
    const ggml_v3_from_float_t from_float = ggml_v3_type_traits_table[type].from_float;
    // One stretch of ne0 + 16 floats per task. The f32 and f16 branches compute this address but
    // do not use the memory behind it.
    float * scratch = static_cast<float *>(params->wdata) + (ne0 + 16) * params->ith;
    const row_range rows = block_rows(ggml_v3_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ++ir) {
        const row_index r = row_of(ir, ne01, ne02);
        const char * a = at<char>(src0->data, r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03);
        char * d = at<char>(dst->data, r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
        if (type == GGML_V3_TYPE_F32) {
            for (int64_t i = 0; i < ne0; ++i) {
                reinterpret_cast<float *>(d)[i] = reinterpret_cast<const float *>(a)[i] + v;
            }
        } else if (type == GGML_V3_TYPE_F16) {
            for (int64_t i = 0; i < ne0; ++i) {
                reinterpret_cast<ggml_v3_fp16_t *>(d)[i] = fp32_to_fp16(v + fp16_to_fp32(reinterpret_cast<const ggml_v3_fp16_t *>(a)[i]));
            }
        } else {
            // Decode, add, encode. The sum is quantised afresh, so adding even 0 goes through the
            // encoder.
            to_float(a, scratch, int(ne0));
            for (int64_t i = 0; i < ne0; ++i) {
                scratch[i] += v;
            }
            from_float(scratch, d, int(ne0));
        }
    }
}

// Adds src1 into a window of dst described by strides and a byte offset kept in dst's parameters.
// INIT deals with the whole tensor and the compute phase with the window, so INIT must have
// finished before any task computes.
void ggml_v3_compute_forward_acc(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(dst) && ggml_v3_is_contiguous(src0));
    const view_params view = read_view_params(dst);
    // These strides describe the window and take the names that GGML_V3_SHAPE would give to dst's
    // own, which is why dst is not expanded with that macro here.
    const size_t nb1 = view.nb1, nb2 = view.nb2, nb3 = view.nb3, offset = view.offset;
    if (params->type == GGML_V3_TASK_INIT) {
        // The compute phase writes nothing outside the window, so the remaining elements of dst
        // have to be in place by the end of this step.
        copy_unless_inplace(view, src0, dst);
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    const size_t nb0 = ggml_v3_element_size(src0);
    // Start of the last element written must lie inside dst. One row of 3 floats at offset 8 ends
    // with an element at byte 16, so dst needs more than 16 bytes. The tests for 0 stop an empty
    // dimension from contributing a negative step.
    GGML_V3_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_v3_nbytes(dst));
    GGML_V3_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_v3_nbytes(src0));
    GGML_V3_ASSERT(nb10 == sizeof(float));
    // Rows are those of src1, since they alone are added; the split and row_of both use its
    // extents.
    const row_range rows = block_rows(ggml_v3_nrows(src1), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ++ir) {
        const row_index r = row_of(ir, ne11, ne12);
        const size_t offs = offset + r.i3 * nb3 + r.i2 * nb2 + r.i1 * nb1;
        float * d = at<float>(dst->data, offs);
        // The operand is read from src0 at the same offset, not from dst, so values already in dst
        // are replaced rather than accumulated.
        const float * a = at<float>(src0->data, offs);
        const float * b = at<float>(src1->data, r.i1 * nb11 + r.i2 * nb12 + r.i3 * nb13);
        for (int64_t i = 0; i < ne10; ++i) {
            d[i] = a[i] + b[i];
        }
    }
}

// No broadcasting: src1 is addressed with the row indices of src0 and must cover the same extents.
void ggml_v3_compute_forward_sub(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb00 == sizeof(float));
    if (!is_compute(params)) {
        return;
    }
    // ith and nth are not consulted; one call goes through all rows of src0.
    for (int64_t ir = 0; ir < ggml_v3_nrows(src0); ++ir) {
        const row_index r = row_of(ir, ne01, ne02);
        float * d = at<float>(dst->data, r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
        const float * a = at<float>(src0->data, r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03);
        const size_t b_offs = r.i1 * nb11 + r.i2 * nb12 + r.i3 * nb13;
        for (int64_t i = 0; i < ne0; ++i) {
            // src1 is reached through its own element stride, so its rows need not be dense,
            // unlike those of src0 and dst.
            d[i] = a[i] - *at<float>(src1->data, b_offs + i * nb10);
        }
    }
}

// Checks operands and phase, then leaves the work to broadcast_f32 with a product as the
// operation.
void ggml_v3_compute_forward_mul(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32 && "only f32 src1 supported for now");
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(ggml_v3_can_repeat(src1, src0) && ggml_v3_are_same_shape(src0, dst));
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb00 == sizeof(float));
    if (!is_compute(params)) {
        return;
    }
    // Rows are dealt out in turn: with 4 tasks, task 1 takes rows 1, 5, 9 and so on.
    broadcast_f32(src0, src1, dst, params->ith, ggml_v3_nrows(src0), params->nth, [](float a, float b) { return a * b; });
}

// Follows the same path as MUL. Divisors are not tested, so a zero in src1 gives infinity or NaN
// under the usual floating-point rules.
void ggml_v3_compute_forward_div(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(ggml_v3_can_repeat(src1, src0) && ggml_v3_are_same_shape(src0, dst));
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb00 == sizeof(float));
    if (!is_compute(params)) {
        return;
    }
    broadcast_f32(src0, src1, dst, params->ith, ggml_v3_nrows(src0), params->nth, [](float a, float b) { return a / b; });
}

} // extern "C"
