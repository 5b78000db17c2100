// The v2 reductions SUM, SUM_ROWS and MEAN (double-precision row sums) and the layout kernels
// REPEAT (tiling) and DIAG (a vector onto a diagonal), all on one thread, rows by coordinates.
#include "v2-kernels.h"
#include "vec.h"

#include <cstring>

namespace {

// Collapses rows to a sum or mean, and spreads a small tensor over a larger one by tiling or along
// a diagonal. SUM and MEAN go through row_sum, which copes with elements that lie apart, while
// SUM_ROWS and REPEAT insist on packed floats and use the row pointers directly. Those pointers
// come from byte strides, so gaps between rows or planes do no harm; DIAG works out its own
// offsets. Each kernel leaves dst untouched unless the task is the compute one, though some
// assertions run before that test.
const float * row_at(const struct ggml_v2_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<const float *>(static_cast<const char *>(t->data) + static_cast<size_t>(i1) * t->nb[1] +
                                           static_cast<size_t>(i2) * t->nb[2] + static_cast<size_t>(i3) * t->nb[3]);
}

// Shares the const overload's arithmetic; the cast only gives back the write access that t came in
// with.
float * row_at(struct ggml_v2_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return const_cast<float *>(row_at(static_cast<const struct ggml_v2_tensor *>(t), i1, i2, i3));
}

// The sum of row (i1, i2, i3) in double, its elements at the row's element stride: a transposed
// source's elements are not adjacent.
double row_sum(const struct ggml_v2_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    const float * x = row_at(t, i1, i2, i3);
    // Packed rows take the vector helper, others are walked nb[0] bytes at a time: with nb[0] =
    // 32, element 3 is read 96 bytes after the row start.
    if (t->nb[0] == sizeof(float)) {
        return ggml_v2_vec_sum_ggf(static_cast<int>(t->ne[0]), x);
    }
    double sum = 0.0;
    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
        sum += static_cast<double>(*reinterpret_cast<const float *>(reinterpret_cast<const char *>(x) +
                                                                    static_cast<size_t>(i0) * t->nb[0]));
    }
    return sum;
}

} // namespace

void ggml_v2_compute_forward_sum(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    // The running total stays in double across all rows and is rounded to float once at the end,
    // so small rows are less easily lost against a large total. A tensor without rows gives 0.
    double sum = 0.0;
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                sum += row_sum(src0, i1, i2, i3);
            }
        }
    }
    *static_cast<float *>(dst->data) = static_cast<float>(sum);
}

void ggml_v2_compute_forward_sum_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                      struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(params->ith == 0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    // The summing helper gets only a count and a pointer, so the elements have to be adjacent;
    // there is no strided path here as in row_sum.
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // Each source row becomes one value and the other three extents carry over, so the same (i1,
    // i2, i3) addresses both tensors. A source of 4 values by 3 rows gives 1 by 3.
    GGML_V2_ASSERT(ne0 == 1);
    GGML_V2_ASSERT(ne1 == ne01);
    GGML_V2_ASSERT(ne2 == ne02);
    GGML_V2_ASSERT(ne3 == ne03);
    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        for (int64_t i2 = 0; i2 < ne02; ++i2) {
            for (int64_t i1 = 0; i1 < ne01; ++i1) {
                row_at(dst, i1, i2, i3)[0] =
                    static_cast<float>(ggml_v2_vec_sum_ggf(static_cast<int>(ne00), row_at(src0, i1, i2, i3)));
            }
        }
    }
}

void ggml_v2_compute_forward_mean(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int   ne00 = static_cast<int>(src0->ne[0]);
    // One reciprocal serves all rows, as they share a length. Row (1, 2, 3, 6) sums to 12, and 12
    // * 0.25 gives 3.
    const float inv  = 1.0f / static_cast<float>(ne00);
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                // The sum is rounded to float before the multiplication, so the last bit can
                // differ from a division done in double.
                const float sum            = static_cast<float>(row_sum(src0, i1, i2, i3));
                row_at(dst, i1, i2, i3)[0] = sum * inv;
            }
        }
    }
}

void ggml_v2_compute_forward_repeat(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                    struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_can_repeat(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    // The tile counts below divide by src0's extents, so an empty source has to leave before them
    // to avoid a division by zero.
    if (ggml_v2_nelements(src0) == 0) {
        return; // only an empty dst repeats an empty src0
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Tiles per dimension; the repeat check above is what makes these divisions exact. A 2 by 3
    // source in a 6 by 3 dst gives nr0 = 3 and nr1 = 1.
    const int64_t nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01, nr2 = dst->ne[2] / ne02, nr3 = dst->ne[3] / ne03;
    // Each i loop counts tiles and the k loop inside it runs over the source extent, so dst rows
    // are filled in ascending order.
    for (int64_t i3 = 0; i3 < nr3; ++i3) {
        for (int64_t k3 = 0; k3 < ne03; ++k3) {
            for (int64_t i2 = 0; i2 < nr2; ++i2) {
                for (int64_t k2 = 0; k2 < ne02; ++k2) {
                    for (int64_t i1 = 0; i1 < nr1; ++i1) {
                        for (int64_t k1 = 0; k1 < ne01; ++k1) {
                            const float * x = row_at(src0, k1, k2, k3);
                            // Tile number times source extent plus the position inside the tile:
                            // with ne01 = 3, i1 = 1 and k1 = 2, this is dst row 5.
                            float *       y = row_at(dst, i1 * ne01 + k1, i2 * ne02 + k2, i3 * ne03 + k3);
                            for (int64_t i0 = 0; i0 < nr0; ++i0) {
                                // Copies of the row are laid side by side: with ne00 = 2 and nr0 =
                                // 3 they start at values 0, 2 and 4.
                                ggml_v2_vec_cpy_f32(static_cast<int>(ne00), y + i0 * ne00, x);
                            }
                        }
                    }
                }
            }
        }
    }
}

void ggml_v2_compute_forward_diag(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(params->ith == 0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    // 32-bit extents and strides, as the library always kept them here.
    const int ne00 = static_cast<int>(src0->ne[0]), ne01 = static_cast<int>(src0->ne[1]);
    const int ne02 = static_cast<int>(src0->ne[2]), ne03 = static_cast<int>(src0->ne[3]);
    const int ne0 = static_cast<int>(dst->ne[0]), ne1 = static_cast<int>(dst->ne[1]);
    const int ne2 = static_cast<int>(dst->ne[2]), ne3 = static_cast<int>(dst->ne[3]);
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    const int    nb02 = static_cast<int>(src0->nb[2]), nb03 = static_cast<int>(src0->nb[3]);
    const int    nb1  = static_cast<int>(dst->nb[1]);
    const int nb2 = static_cast<int>(dst->nb[2]), nb3 = static_cast<int>(dst->nb[3]);
    // The source holds a single row per plane, and each dst plane is a square whose side is that
    // row's length.
    GGML_V2_ASSERT(ne00 == ne0);
    GGML_V2_ASSERT(ne00 == ne1);
    GGML_V2_ASSERT(ne01 == 1);
    GGML_V2_ASSERT(ne02 == ne2);
    GGML_V2_ASSERT(ne03 == ne3);
    GGML_V2_ASSERT(nb00 == sizeof(float));
    // Needed because a dst row is cleared as one block of ne0 floats and then indexed by d[i1].
    GGML_V2_ASSERT(nb0 == sizeof(float));
    for (int i3 = 0; i3 < ne3; ++i3) {
        for (int i2 = 0; i2 < ne2; ++i2) {
            const float * x = reinterpret_cast<const float *>(static_cast<const char *>(src0->data) + i3 * nb03 + i2 * nb02);
            for (int i1 = 0; i1 < ne1; ++i1) {
                float * d = reinterpret_cast<float *>(static_cast<char *>(dst->data) + i3 * nb3 + i2 * nb2 + i1 * nb1);
                // Clearing comes first, or it would wipe the diagonal value. x = (5, 7) gives the
                // rows (5, 0) and (0, 7). x is still being read while rows are cleared, so dst
                // must not overlap src0.
                memset(d, 0, sizeof(float) * static_cast<size_t>(ne0));
                d[i1] = x[i1];
            }
        }
    }
}
