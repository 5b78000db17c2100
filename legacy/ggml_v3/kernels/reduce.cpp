// Reductions, repetition, concatenation and sorting on the CPU: SUM, SUM_ROWS, MEAN, ARGMAX,
// ARGSORT, REPEAT, REPEAT_BACK and CONCAT (along dimension 2). Row sums run in double precision.
#include "kernels/kernels-impl.h"

#include <limits>

using namespace ggml_v3;

namespace {

// Element i of a row at its tensor's element stride: a transposed source's elements are not adjacent.
template <typename T>
const T & element(const char * row, size_t nb0, int64_t i) {
    // The stride is in bytes, so the offset is applied to a char pointer before the cast.
    return *reinterpret_cast<const T *>(row + size_t(i) * nb0);
}

// The running sum is a double, so small values are not lost beside a large float total; callers
// round once per result. An empty row sums to 0.
double row_sum(const char * row, size_t nb0, int64_t n) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        s += double(element<float>(row, nb0, i));
    }
    return s;
}

// Calls f with the first byte of each row and the row's indices, dimension 1 running fastest. It
// walks the whole tensor with no split among tasks, and the strides make views and permuted
// tensors work.
template <typename F>
void for_each_row(const ggml_v3_tensor * t, F f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                f(at<char>(t->data, i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]), i1, i2, i3);
            }
        }
    }
}

// REPEAT of `unit`-byte elements: every src0 row copied to each of its places in dst.
template <typename T>
void repeat_rows(const ggml_v3_tensor * src0, ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    // This has to come before the divisions below, which would otherwise divide by a zero extent.
    if (ggml_v3_nelements(src0) == 0) {
        return; // only an empty dst repeats an empty src0
    }
    // Copies per dimension, exact because the caller has checked ggml_v3_can_repeat: a row of 3
    // going into 6 gives nr0 = 2.
    const int64_t nr0 = ne0 / ne00, nr1 = ne1 / ne01, nr2 = ne2 / ne02, nr3 = ne3 / ne03;
    for (int64_t i3 = 0; i3 < nr3; ++i3) {
        for (int64_t k3 = 0; k3 < ne03; ++k3) {
            for (int64_t i2 = 0; i2 < nr2; ++i2) {
                for (int64_t k2 = 0; k2 < ne02; ++k2) {
                    for (int64_t i1 = 0; i1 < nr1; ++i1) {
                        for (int64_t k1 = 0; k1 < ne01; ++k1) {
                            const T * x = at<T>(src0->data, k1 * nb01 + k2 * nb02 + k3 * nb03);
                            for (int64_t i0 = 0; i0 < nr0; ++i0) {
                                // Each index is copy number times source extent plus source index:
                                // row 2 of a 3-row source lands in row 5 for copy 1.
                                T * y = at<T>(dst->data, (i3 * ne03 + k3) * nb3 + (i2 * ne02 + k2) * nb2 +
                                                             (i1 * ne01 + k1) * nb1 + (i0 * ne00) * nb0);
                                // Copies a whole row at a time, which needs adjacent elements on
                                // both sides; the caller asserts those strides first.
                                std::memcpy(y, x, sizeof(T) * size_t(ne00));
                            }
                        }
                    }
                }
            }
        }
    }
}

} // namespace

extern "C" {

// Reduces the whole tensor to the single value at the start of dst. The task index is not
// consulted, so one call does all the work.
void ggml_v3_compute_forward_sum(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 ggml_v3_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    if (src0->type == GGML_V3_TYPE_F32) {
        double total = 0.0;
        for_each_row(src0, [&](const char * row, int64_t, int64_t, int64_t) {
            total += row_sum(row, src0->nb[0], src0->ne[0]);
        });
        *static_cast<float *>(dst->data) = float(total);
    } else if (src0->type == GGML_V3_TYPE_F16) {
        // The half-precision branch adds in single precision and rounds to half only at the end.
        // In half precision, adding 1 to 2048 would already be lost. A total beyond the half
        // range, whose largest finite value is 65504, does not stay finite.
        float total = 0.0f;
        for_each_row(src0, [&](const char * row, int64_t, int64_t, int64_t) {
            float s = 0.0f;
            for (int64_t i = 0; i < src0->ne[0]; ++i) {
                s += fp16_to_fp32(element<ggml_v3_fp16_t>(row, src0->nb[0], i));
            }
            total += s;
        });
        *static_cast<ggml_v3_fp16_t *>(dst->data) = fp32_to_fp16(total);
    } else {
        GGML_V3_ASSERT(false);
    }
}

// Collapses dimension 0 to a single value and keeps the other three, so each source row has its
// own element in dst.
void ggml_v3_compute_forward_sum_rows(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                      ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    // The walk below is not split, so only task 0 may enter; this holds on the planning passes
    // too, as the check precedes the is_compute test.
    GGML_V3_ASSERT(params->ith == 0);
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V3_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V3_ASSERT(ne0 == 1);
    GGML_V3_ASSERT(ne1 == ne01);
    GGML_V3_ASSERT(ne2 == ne02);
    GGML_V3_ASSERT(ne3 == ne03);
    for_each_row(src0, [&](const char * row, int64_t i1, int64_t i2, int64_t i3) {
        *at<float>(dst->data, i1 * nb1 + i2 * nb2 + i3 * nb3) = float(row_sum(row, nb00, ne00));
    });
}

void ggml_v3_compute_forward_mean(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                  ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    if (!is_compute(params)) {
        return;
    }
    // The sum is rounded to float and then multiplied by this reciprocal, which is computed once
    // for all rows. The row 1, 2, 6 gives 9 * (1/3) = 3.
    const float inv_n = 1.0f / float(src0->ne[0]);
    for_each_row(src0, [&](const char * row, int64_t i1, int64_t i2, int64_t i3) {
        *at<float>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]) =
            float(row_sum(row, src0->nb[0], src0->ne[0])) * inv_n;
    });
}

// Writes one int32 index per row, stepping through dst by its dimension 0. Rows are taken along
// dimension 1 only, so the first plane is what gets searched.
void ggml_v3_compute_forward_argmax(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                    ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    if (!is_compute(params)) {
        return;
    }
    for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
        const char * row = at<char>(src0->data, i1 * src0->nb[1]);
        // Starting from negative infinity with a >= test lets a row of negative infinities still
        // pick a position. A row that is empty or all NaN leaves idx at 0. The row 2, 5, 5, 1
        // gives 2.
        float max = -std::numeric_limits<float>::infinity();
        int32_t idx = 0;
        // Ties go to the last position. A NaN is passed over: taken as the running maximum, it let
        // whatever came next win against it.
        for (int64_t i = 0; i < src0->ne[0]; ++i) {
            const float x = element<float>(row, src0->nb[0], i);
            if (x >= max) {
                max = x;
                idx = int32_t(i);
            }
        }
        *at<int32_t>(dst->data, i1 * dst->nb[0]) = idx;
    }
}

// Fills each dst row with the positions of the source values in sorted order; the source itself is
// not moved.
void ggml_v3_compute_forward_argsort(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                     ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    if (!is_compute(params)) {
        return;
    }
    const size_t nb0 = dst->nb[0];
    GGML_V3_ASSERT(nb0 == sizeof(float));
    const int order = ggml_v3_get_op_params_i32(dst, 0);
    const int64_t n = src0->ne[0];
    const int64_t nr = ggml_v3_nrows(src0);
    // Rows are numbered across all planes and dealt out in turn, so each task writes its own rows
    // of dst.
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        const char * row = at<char>(src0->data, row_offset(src0, i));
        auto x = [&](int32_t k) { return element<float>(row, src0->nb[0], k); };
        int32_t * idx = at<int32_t>(dst->data, row_offset(dst, i));
        // Starts from the identity order, which the swaps below then permute; every position
        // therefore appears exactly once in the result.
        for (int64_t j = 0; j < n; ++j) {
            idx[j] = int32_t(j);
        }
        // The exchange sort of the definition: quadratic, and stable in the swaps it makes.
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t k = j + 1; k < n; ++k) {
                // After round j, idx[j] holds the position of the next value in order. Ascending,
                // the row 3, 1, 2 goes from 0, 1, 2 to 1, 0, 2 and then to 1, 2, 0. Equal values
                // do not trigger a swap, and an order that is neither ASC nor DESC leaves the
                // identity.
                const bool swap = order == GGML_V3_SORT_ASC    ? x(idx[j]) > x(idx[k])
                                  : order == GGML_V3_SORT_DESC ? x(idx[j]) < x(idx[k])
                                                               : false;
                if (swap) {
                    std::swap(idx[j], idx[k]);
                }
            }
        }
    }
}

void ggml_v3_compute_forward_repeat(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                    ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(params->ith == 0);
    GGML_V3_ASSERT(ggml_v3_can_repeat(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    switch (src0->type) {
    // Values are only copied, never computed with, so types of equal width share one instantiation
    // over an unsigned integer, and bit patterns such as NaNs are kept.
    case GGML_V3_TYPE_F32:
    case GGML_V3_TYPE_I32:
        GGML_V3_ASSERT(nb0 == sizeof(float));
        GGML_V3_ASSERT(nb00 == sizeof(float));
        repeat_rows<uint32_t>(src0, dst);
        break;
    case GGML_V3_TYPE_F16:
    case GGML_V3_TYPE_I16:
        GGML_V3_ASSERT(nb0 == sizeof(ggml_v3_fp16_t));
        GGML_V3_ASSERT(nb00 == sizeof(ggml_v3_fp16_t));
        repeat_rows<uint16_t>(src0, dst);
        break;
    default:
        GGML_V3_ASSERT(false);
    }
}

// The reverse of REPEAT for gradients: every place in src0 that one dst element would be repeated
// to is summed into that element. With dst two wide, the row 1, 2, 3, 4 becomes 4, 6.
void ggml_v3_compute_forward_repeat_back(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                         ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_ASSERT(params->ith == 0);
    // The arguments are swapped compared with REPEAT, because here dst is the small tensor; this
    // makes the divisions below exact.
    GGML_V3_ASSERT(ggml_v3_can_repeat(dst, src0));
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb00 == sizeof(float));
    if (ggml_v3_nelements(dst) == 0) {
        return; // an empty dst gathers only from an empty src0 (and may have no data at all)
    }
    // The loop below accumulates, so dst must start at zero. A packed dst is cleared in one go;
    // otherwise only the rows are cleared, since the gaps between a view's rows may hold another
    // tensor's data.
    if (ggml_v3_is_contiguous(dst)) {
        std::memset(dst->data, 0, ggml_v3_nbytes(dst));
    } else {
        for_each_row(dst, [&](char * row, int64_t, int64_t, int64_t) {
            std::memset(row, 0, sizeof(float) * size_t(ne0));
        });
    }
    const int64_t nr0 = ne00 / ne0, nr1 = ne01 / ne1, nr2 = ne02 / ne2, nr3 = ne03 / ne3;
    for (int64_t i3 = 0; i3 < nr3; ++i3) {
        for (int64_t k3 = 0; k3 < ne3; ++k3) {
            for (int64_t i2 = 0; i2 < nr2; ++i2) {
                for (int64_t k2 = 0; k2 < ne2; ++k2) {
                    for (int64_t i1 = 0; i1 < nr1; ++i1) {
                        for (int64_t k1 = 0; k1 < ne1; ++k1) {
                            // The same y is visited once for every combination of i1, i2 and i3,
                            // which is why tasks could not divide those loops without racing on
                            // the sums.
                            float * y = at<float>(dst->data, k1 * nb1 + k2 * nb2 + k3 * nb3);
                            for (int64_t i0 = 0; i0 < nr0; ++i0) {
                                const float * x = at<float>(src0->data, (i3 * ne3 + k3) * nb03 + (i2 * ne2 + k2) * nb02 +
                                                                            (i1 * ne1 + k1) * nb01 + (i0 * ne0) * nb00);
                                for (int64_t j = 0; j < ne0; ++j) {
                                    y[j] += x[j];
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

void ggml_v3_compute_forward_concat(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                    const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    // Both accepted types are four bytes wide and are moved as uint32_t, so one loop serves both
    // without changing a bit.
    if (src0->type != GGML_V3_TYPE_F32 && src0->type != GGML_V3_TYPE_I32) {
        GGML_V3_ASSERT(false);
    }
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb10 == sizeof(float));
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        // Tasks take interleaved planes of dst, counted across the join, so one task may read from
        // both sources.
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    // Planes below ne02 come from src0, the rest from src1 with the index shifted
                    // back: with ne02 = 3, plane 4 of dst is plane 1 of src1.
                    const uint32_t * x = i2 < ne02
                        ? at<uint32_t>(src0->data, i0 * nb00 + i1 * nb01 + i2 * nb02 + i3 * nb03)
                        : at<uint32_t>(src1->data, i0 * nb10 + i1 * nb11 + (i2 - ne02) * nb12 + i3 * nb13);
                    *at<uint32_t>(dst->data, i0 * nb0 + i1 * nb1 + i2 * nb2 + i3 * nb3) = *x;
                }
            }
        }
    }
}

} // extern "C"
