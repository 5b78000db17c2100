// Matrix products on the CPU: MUL_MAT (weights times activation columns, the bulk of every older
// engine's evaluation), MUL_MAT_ID (each column picks one of several expert matrices) and
// OUT_PROD (the outer-product accumulation of gradients). They reach a weight type only through
// its traits: the activations are converted once per node, in INIT, into the type the weight
// type's dot product reads, and the tasks then walk their rectangle of the result in 16 x 16 tiles.
#include "kernels/kernels-impl.h"

#include <climits>
#include <sched.h>

using namespace ggml_v3;

namespace {

// Every src1 row converted by from_float into wdata, rows in order i13, i12, i11.
void convert_columns(const ggml_v3_tensor * src1, ggml_v3_from_float_t from_float, size_t row_size, void * wdata) {
    GGML_V3_SHAPE(src1, 1);
    char * out = static_cast<char *>(wdata);
    for (int64_t i13 = 0; i13 < ne13; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                from_float(at<float>(src1->data, i11 * nb11 + i12 * nb12 + i13 * nb13), out, int(ne10));
                out += row_size;
            }
        }
    }
}

// One task's share of a product: rows [r0, r1) of src0 against columns [c0, c1), column ir1
// standing for src1 row and dst column (i11, i12, i13), ir1 decomposed with ncols columns per matrix
// and i11 mapped through `row_of` (the identity for MUL_MAT, an expert's row list for MUL_MAT_ID).
template <typename RowOf>
void product_tiles(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                   const void * columns, bool columns_packed, size_t row_size, ggml_v3_vec_dot_t vec_dot, int64_t ncols,
                   int64_t r0, int64_t r1, int64_t c0, int64_t c1, RowOf row_of) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    const int64_t ne1_cols = ncols;
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;
    constexpr int64_t blck = 16;
    float tmp[blck];
    for (int64_t iir1 = c0; iir1 < c1; iir1 += blck) {
        for (int64_t iir0 = r0; iir0 < r1; iir0 += blck) {
            const int64_t end0 = std::min(iir0 + blck, r1);
            for (int64_t ir1 = iir1; ir1 < std::min(iir1 + blck, c1); ++ir1) {
                const int64_t i13 = ir1 / (ne12 * ne1_cols);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1_cols) / ne1_cols;
                const int64_t i11 = row_of(ir1 - i13 * ne12 * ne1_cols - i12 * ne1_cols);
                const char * src0_matrix = static_cast<const char *>(src0->data) + (i12 / r2) * nb02 + (i13 / r3) * nb03;
                const char * column = columns_packed
                    ? static_cast<const char *>(columns) + (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size
                    : static_cast<const char *>(columns) + i11 * nb11 + i12 * nb12 + i13 * nb13;
                float * dst_col = at<float>(dst->data, i11 * nb1 + i12 * nb2 + i13 * nb3);
                for (int64_t ir0 = iir0; ir0 < end0; ++ir0) {
                    vec_dot(int(ne00), &tmp[ir0 - iir0], src0_matrix + ir0 * nb01, column);
                }
                std::memcpy(&dst_col[iir0], tmp, sizeof(float) * size_t(end0 - iir0));
            }
        }
    }
}

// Splits nr0 weight rows by nr1 columns among the tasks along the larger of the two (columns on a
// tie); false when this task's share is empty.
bool task_rectangle(int64_t nr0, int64_t nr1, int ith, int nth, int64_t & r0, int64_t & r1, int64_t & c0,
                    int64_t & c1) {
    const int nth0 = nr0 > nr1 ? nth : 1;
    const int nth1 = nr0 > nr1 ? 1 : nth;
    const row_range rows = block_rows(nr0, ith % nth0, nth0);
    const row_range cols = block_rows(nr1, ith / nth0, nth1);
    r0 = rows.begin;
    r1 = rows.end;
    c0 = cols.begin;
    c1 = cols.end;
    return r0 < r1 && c0 < c1;
}

// The checks both products make, in their order; returns the weight type's traits. src0 and src1
// rows are dense, dst is neither transposed nor permuted; src0 may have any row stride.
const ggml_v3_type_traits_t & checked_product(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                              const ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    const ggml_v3_type type = src0->type;
    GGML_V3_ASSERT(ne0 == ne01);
    GGML_V3_ASSERT(ne1 == ne11);
    GGML_V3_ASSERT(ne2 == ne12);
    GGML_V3_ASSERT(ne3 == ne13);
    GGML_V3_ASSERT(nb00 == ggml_v3_type_size(type));
    GGML_V3_ASSERT(nb10 == ggml_v3_type_size(src1->type));
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb0 <= nb1);
    GGML_V3_ASSERT(nb1 <= nb2);
    GGML_V3_ASSERT(nb2 <= nb3);
    // Outside the domain: a weight type without a dot product (Q8_1, Q8_K, the integer types).
    GGML_V3_ASSERT(ggml_v3_type_traits_table[type].vec_dot != NULL);
    return ggml_v3_type_traits_table[type];
}

} // namespace

extern "C" {

void ggml_v3_compute_forward_mul_mat(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                     const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (params->ith == 1 && g_imatrix_collect_v3) {
        g_imatrix_collect_v3(src0, src1);
    }
    const ggml_v3_type_traits_t & traits = checked_product(src0, src1, dst);
    const ggml_v3_type vec_dot_type = traits.vec_dot_type;
    const ggml_v3_from_float_t from_float = ggml_v3_type_traits_table[vec_dot_type].from_float;
    const int64_t ne01 = src0->ne[1], ne10 = src1->ne[0], ne1 = dst->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];

    const size_t row_size = ggml_v3_row_size(vec_dot_type, ne10);
    if (params->type == GGML_V3_TASK_INIT) {
        if (src1->type != vec_dot_type) {
            GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
            convert_columns(src1, from_float, row_size, params->wdata);
        }
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    const bool converted = src1->type != vec_dot_type;
    const void * columns = converted ? params->wdata : src1->data;
    const bool packed = converted || ggml_v3_is_contiguous(src1);

    int64_t r0, r1, c0, c1;
    if (!task_rectangle(ne01, ne1 * ne12 * ne13, params->ith, params->nth, r0, r1, c0, c1)) {
        sched_yield();
        return;
    }
    product_tiles(src0, src1, dst, columns, packed, row_size, traits.vec_dot, ne1, r0, r1, c0, c1,
                  [](int64_t i11) { return i11; });
}

void ggml_v3_compute_forward_mul_mat_id(const ggml_v3_compute_params * params, const ggml_v3_tensor * ids,
                                        const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    const int id = ggml_v3_get_op_params_i32(dst, 0);
    const int n_as = ggml_v3_get_op_params_i32(dst, 1);
    const ggml_v3_tensor * src0 = dst->src[2]; // the first expert: every expert has its shape and type
    const ggml_v3_type_traits_t & traits = checked_product(src0, src1, dst);
    const ggml_v3_type vec_dot_type = traits.vec_dot_type;
    const ggml_v3_from_float_t from_float = ggml_v3_type_traits_table[vec_dot_type].from_float;
    const int64_t ne01 = src0->ne[1], ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];

    const bool converted = src1->type != vec_dot_type;
    const size_t row_size = ggml_v3_row_size(vec_dot_type, ne10);
    // The grouping follows the converted rows, 8-aligned: counts per expert, then their row lists.
    const size_t grouping_offs = converted ? GGML_V3_PAD(row_size * size_t(ne11 * ne12 * ne13), 8) : 0;
    int64_t * matrix_row_counts = at<int64_t>(params->wdata, grouping_offs);
    int64_t * matrix_rows = matrix_row_counts + n_as;

    if (params->type == GGML_V3_TASK_INIT) {
        // Every expert is read with the first one's dot product and converted activations; the
        // constructor compares only their shapes.
        for (int a = 1; a < n_as; ++a) {
            GGML_V3_ASSERT(dst->src[2 + a]->type == src0->type);
        }
        if (converted) {
            // As for MUL_MAT: the conversion reads src1's rows as floats.
            GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
            convert_columns(src1, from_float, row_size, params->wdata);
        }
        std::memset(matrix_row_counts, 0, sizeof(int64_t) * size_t(n_as));
        for (int64_t i01 = 0; i01 < ids->ne[1]; ++i01) {
            const int32_t row_id = *at<int32_t>(ids->data, i01 * ids->nb[1] + id * ids->nb[0]);
            GGML_V3_ASSERT(row_id >= 0 && row_id < n_as);
            matrix_rows[row_id * ne11 + matrix_row_counts[row_id]] = i01;
            matrix_row_counts[row_id] += 1;
        }
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE || n_as < 1) {
        return;
    }
    const void * columns = converted ? params->wdata : src1->data;
    const bool packed = converted || ggml_v3_is_contiguous(src1);
    for (int a = 0; a < n_as; ++a) {
        const int64_t cne1 = matrix_row_counts[a];
        if (cne1 == 0) {
            continue;
        }
        const ggml_v3_tensor * expert = dst->src[2 + a];
        if (params->ith == 1 && g_imatrix_collect_v3) {
            g_imatrix_collect_v3(expert, src1);
        }
        int64_t r0, r1, c0, c1;
        if (!task_rectangle(ne01, cne1 * ne12 * ne13, params->ith, params->nth, r0, r1, c0, c1)) {
            sched_yield();
            continue;
        }
        const int64_t * rows_of_a = matrix_rows + a * ne11;
        product_tiles(expert, src1, dst, columns, packed, row_size, traits.vec_dot, cne1, r0, r1, c0, c1,
                      [rows_of_a](int64_t i) { return rows_of_a[i]; });
    }
}

void ggml_v3_vec_mad32_f32(int n, int xs, int vs, float * y, const float * xv, const float * vv) {
    const float * x[32];
    float v[32];
    for (int u = 0; u < 32; ++u) {
        x[u] = at<float>(xv, size_t(u) * size_t(xs));
        v[u] = *at<float>(vv, size_t(u) * size_t(vs));
    }
    const int n32 = n & ~31;
    for (int i = 0; i < n32; i += 32) {
        for (int g = 0; g < 4; ++g) {
            __m256 acc = _mm256_loadu_ps(y + i + 8 * g);
            for (int u = 0; u < 32; ++u) {
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(x[u] + i + 8 * g), _mm256_set1_ps(v[u]), acc);
            }
            _mm256_storeu_ps(y + i + 8 * g, acc);
        }
    }
    for (int i = n32; i < n; ++i) {
        for (int u = 0; u < 32; ++u) {
            y[i] += x[u][i] * v[u];
        }
    }
}

} // extern "C"

namespace {

// dst row ir of OUT_PROD as its indices (i1, i2, i3).
struct out_row {
    int64_t i1, i2, i3;
};
out_row out_prod_row(const ggml_v3_tensor * dst, int64_t ir) {
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t i3 = ir / (ne2 * ne1);
    const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
    return { ir - i3 * ne2 * ne1 - i2 * ne1, i2, i3 };
}

void ggml_v3_compute_forward_out_prod_f32(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                          const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(ne0 == ne00);
    GGML_V3_ASSERT(ne1 == ne10);
    GGML_V3_ASSERT(ne2 == ne02);
    GGML_V3_ASSERT(ne02 == ne12);
    GGML_V3_ASSERT(ne3 == ne13);
    GGML_V3_ASSERT(ne03 == ne13);
    GGML_V3_ASSERT(nb00 == sizeof(float));
    GGML_V3_ASSERT(nb0 == sizeof(float));
    if (params->type == GGML_V3_TASK_INIT) {
        std::memset(dst->data, 0, sizeof(float) * size_t(ne0 * ne1 * ne2 * ne3));
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    const row_range rows = block_rows(ne1 * ne2 * ne3, params->ith, params->nth);
    // 16 dst rows at a time, the shared dimension in blocks of 32 per pass over a row. The 32-row
    // step takes its strides as ints: rows further apart (views spanning gigabytes) are added one
    // at a time.
    const bool strides_fit = nb01 <= size_t(INT_MAX) && nb11 <= size_t(INT_MAX);
    for (int64_t bir = rows.begin; bir < rows.end; bir += 16) {
        const int64_t bir1 = std::min(bir + 16, rows.end);
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += 32) {
            const int64_t bi011 = std::min(bi01 + 32, ne01);
            for (int64_t ir = bir; ir < bir1; ++ir) {
                const out_row r = out_prod_row(dst, ir);
                float * d = at<float>(dst->data, r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
                auto s0 = [&](int64_t i01) { return at<float>(src0->data, i01 * nb01 + r.i2 * nb02 + r.i3 * nb03); };
                auto s1 = [&](int64_t i01) {
                    return at<float>(src1->data, r.i1 * nb10 + i01 * nb11 + r.i2 * nb12 + r.i3 * nb13);
                };
                if (bi011 - bi01 == 32 && strides_fit) {
                    ggml_v3_vec_mad32_f32(int(ne0), int(nb01), int(nb11), d, s0(bi01), s1(bi01));
                    continue;
                }
                for (int64_t i01 = bi01; i01 < bi011; ++i01) {
                    const float * x = s0(i01);
                    const float v = *s1(i01);
                    for (int64_t k = 0; k < ne0; ++k) {
                        d[k] += x[k] * v;
                    }
                }
            }
        }
    }
}

void ggml_v3_compute_forward_out_prod_q_f32(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                            const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    const ggml_v3_type type = src0->type;
    GGML_V3_ASSERT(ne02 == ne12);
    GGML_V3_ASSERT(ne03 == ne13);
    GGML_V3_ASSERT(ne2 == ne12);
    GGML_V3_ASSERT(ne3 == ne13);
    GGML_V3_ASSERT(nb00 == ggml_v3_type_size(type));
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(ne0 == ne00);
    GGML_V3_ASSERT(ne1 == ne10);
    if (params->type == GGML_V3_TASK_INIT) {
        std::memset(dst->data, 0, sizeof(float) * size_t(ne0 * ne1 * ne2 * ne3));
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    const row_range rows = block_rows(ne1 * ne2 * ne3, params->ith, params->nth);
    const ggml_v3_to_float_t to_float = ggml_v3_type_traits_table[type].to_float;
    float * scratch = static_cast<float *>(params->wdata) + (ne0 + 16) * params->ith;
    for (int64_t ir = rows.begin; ir < rows.end; ++ir) {
        const out_row r = out_prod_row(dst, ir);
        float * d = at<float>(dst->data, r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
        for (int64_t i01 = 0; i01 < ne01; ++i01) {
            to_float(at<char>(src0->data, i01 * nb01 + r.i2 * nb02 + r.i3 * nb03), scratch, int(ne0));
            const float v = *at<float>(src1->data, r.i1 * nb10 + i01 * nb11 + r.i2 * nb12 + r.i3 * nb13);
            for (int64_t k = 0; k < ne0; ++k) {
                d[k] += scratch[k] * v;
            }
        }
    }
}

} // namespace

extern "C" {

void ggml_v3_compute_forward_out_prod(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                      const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    switch (src0->type) {
    case GGML_V3_TYPE_F32:
        ggml_v3_compute_forward_out_prod_f32(params, src0, src1, dst);
        break;
    case GGML_V3_TYPE_Q4_0: case GGML_V3_TYPE_Q4_1: case GGML_V3_TYPE_Q5_0: case GGML_V3_TYPE_Q5_1:
    case GGML_V3_TYPE_Q8_0: case GGML_V3_TYPE_Q2_K: case GGML_V3_TYPE_Q3_K: case GGML_V3_TYPE_Q4_K:
    case GGML_V3_TYPE_Q5_K: case GGML_V3_TYPE_Q6_K: case GGML_V3_TYPE_IQ2_XXS: case GGML_V3_TYPE_IQ2_XS:
        ggml_v3_compute_forward_out_prod_q_f32(params, src0, src1, dst);
        break;
    default: // F16 and the types without rows to read
        GGML_V3_ASSERT(false);
    }
}

} // extern "C"
