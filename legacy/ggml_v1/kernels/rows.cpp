// The v1 row kernels of the transformer engines: GET_ROWS (embedding lookup), DIAG_MASK_INF (causal
// mask), SOFT_MAX, ROPE and the fused feed-forward FLASH_FF. DIAG_MASK_INF, SOFT_MAX and ROPE
// nodes are views of their input and change it in place. The exponential and GELU are looked up
// in the half-precision tables, so those results carry half precision.
#include "ggml_v1-impl.h"

#include <cmath>
#include <cstring>

namespace {

using params_t = struct ggml_v1_compute_params;
using tensor_t = struct ggml_v1_tensor;

// The offset is in bytes, like the strides it is built from. The pointer returned is writable even
// for a const tensor.
char * at(const tensor_t * t, size_t offset) { return static_cast<char *>(t->data) + offset; }

} // namespace

// The thread index is not consulted: a call in the COMPUTE phase looks up all rows. The result is
// float for every accepted table type.
void ggml_v1_compute_forward_get_rows(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    switch (src0->type) {
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_F16:
        case GGML_V1_TYPE_F32: break;
        case GGML_V1_TYPE_I8:
        case GGML_V1_TYPE_I16:
        case GGML_V1_TYPE_I32:
        case GGML_V1_TYPE_COUNT: GGML_V1_ASSERT(false);
        default: return;
    }
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int       nc   = src0->ne[0];
    // The indices are taken as one flat run of 32-bit integers whatever the shape of src1. An
    // index may occur more than once, and each occurrence gets an output row of its own.
    const int       nr   = ggml_v1_nelements(src1);
    const int32_t * rows = static_cast<const int32_t *>(src1->data);
    for (int i = 0; i < nr; ++i) {
        // Outside-range indices would read outside the table.
        GGML_V1_ASSERT(rows[i] >= 0 && rows[i] < src0->ne[1]);
        const char * src = at(src0, static_cast<size_t>(rows[i]) * src0->nb[1]);
        float *      out = reinterpret_cast<float *>(at(dst, static_cast<size_t>(i) * dst->nb[1]));
        switch (src0->type) {
            // The quantized decoders get a row start and a length, with no element stride, so such
            // a table must have its rows packed.
            case GGML_V1_TYPE_Q4_0: ggml_v1_dequantize_row_q4_0(src, out, nc); break;
            case GGML_V1_TYPE_Q4_1: ggml_v1_dequantize_row_q4_1(src, out, nc); break;
            // A transposed table's elements lie a row stride apart.
            case GGML_V1_TYPE_F16:
                for (int k = 0; k < nc; ++k) {
                    out[k] = ggml_v1_lookup_fp16(*reinterpret_cast<const ggml_v1_fp16_t *>(src + static_cast<size_t>(k) * src0->nb[0]));
                }
                break;
            default:
                // Packed floats are copied as one block; any other element stride, as in a
                // transposed table, needs the loop below.
                if (src0->nb[0] == sizeof(float)) {
                    memcpy(out, src, static_cast<size_t>(nc) * sizeof(float));
                } else {
                    for (int k = 0; k < nc; ++k) {
                        out[k] = *reinterpret_cast<const float *>(src + static_cast<size_t>(k) * src0->nb[0]);
                    }
                }
                break;
        }
    }
}

void ggml_v1_compute_forward_diag_mask_inf(const struct ggml_v1_compute_params * params,
                                           const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                           struct ggml_v1_tensor * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // The number of earlier positions comes from src1's data at compute time, so it may change
    // between runs of the same graph.
    const int n_past = *static_cast<const int32_t *>(src1->data);
    const int nc     = src0->ne[0];
    const int nr     = src0->ne[1];
    if (nr <= 0) {
        return; // no rows to mask (and no planes to count)
    }
    // Rows of all planes divided by the rows per plane gives the plane count. The return above
    // keeps this division from meeting a zero.
    const int nz     = ggml_v1_nrows(src0) / nr;
    // The node shares src0's data but has packed strides of its own: an element is masked where
    // src0's strides place it, so a permuted src0 is masked at its own rows and columns.
    for (int k = 0; k < nz; ++k) {
        // Splits the plane number into dimensions 2 and 3. With ne[2] = 4, plane 6 lies at index 2
        // of dimension 2 and index 1 of dimension 3.
        const size_t matrix = static_cast<size_t>(k % src0->ne[2]) * src0->nb[2] + static_cast<size_t>(k / src0->ne[2]) * src0->nb[3];
        for (int j = 0; j < nr; ++j) {
            for (int i = n_past; i < nc; ++i) {
                // Row j keeps columns up to n_past + j. With n_past = 2, three rows and five
                // columns, row 0 loses columns 3 and 4, row 1 loses column 4, and row 2 keeps all.
                // Elements not masked are not written, so dst must already show the input's
                // values.
                if (i > n_past + j) {
                    *reinterpret_cast<float *>(at(dst, matrix + j * src0->nb[1] + i * src0->nb[0])) = -INFINITY;
                }
            }
        }
    }
}

// Rows are read from dst, not from src0, which works because the node shares its input's data.
// Given a dst with storage of its own, this would normalize whatever that held.
void ggml_v1_compute_forward_soft_max(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc = src0->ne[0];
    const int nr = ggml_v1_nrows(src0);
    // Rows are dealt out in rounded-up blocks: 7 rows on 3 threads give 3, 3 and 1. Since a row is
    // normalized on its own, the threads need no joint step afterwards.
    const int dr = (nr + params->nth - 1) / params->nth;
    const int r0 = dr * params->ith;
    const int r1 = r0 + dr < nr ? r0 + dr : nr;
    for (int i1 = r0; i1 < r1; ++i1) {
        float * p   = reinterpret_cast<float *>(at(dst, static_cast<size_t>(i1) * dst->nb[1]));
        double  max = -INFINITY;
        for (int i = 0; i < nc; ++i) {
            max = p[i] > max ? p[i] : max;
        }
        // The row's maximum is subtracted before the exponential, so the largest entry becomes
        // exp(0) = 1. That prevents overflow and keeps the sum at 1 or more, as long as the row
        // has a finite score.
        const float max_f = static_cast<float>(max);
        double      sum   = 0.0;
        for (int i = 0; i < nc; ++i) {
            // Masked entries get an exact zero and stay out of the sum, so the weights of the
            // remaining entries still add up to about 1.
            if (p[i] == -INFINITY) {
                p[i] = 0.0f;
            } else {
                // The difference is rounded to half, and the bits of that half serve as the index
                // into the table of exponentials.
                p[i] = ggml_v1_lookup_fp16(ggml_v1_table_exp_f16[ggml_v1_fp32_to_fp16(p[i] - max_f)]);
                sum += p[i];
            }
        }
        const float scale = static_cast<float>(1.0 / sum);
        for (int i = 0; i < nc; ++i) {
            p[i] *= scale;
        }
    }
}

namespace {

// Together with store_float this lets one rotation loop serve both element types: values are
// widened on reading and narrowed on writing.
float as_float(const char * p, bool is_f16) {
    return is_f16 ? ggml_v1_lookup_fp16(*reinterpret_cast<const ggml_v1_fp16_t *>(p)) : *reinterpret_cast<const float *>(p);
}

void store_float(char * p, float v, bool is_f16) {
    if (is_f16) {
        *reinterpret_cast<ggml_v1_fp16_t *>(p) = ggml_v1_fp32_to_fp16(v);
    } else {
        *reinterpret_cast<float *>(p) = v;
    }
}

} // namespace

// Rotates pairs of neighbouring elements by an angle that grows with the position, taken from
// dimension 2. The thread index is not used, so a single COMPUTE call must do the whole tensor; a
// second one would rotate the shared data again.
void ggml_v1_compute_forward_rope(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                  const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    if (src0->type != GGML_V1_TYPE_F16 && src0->type != GGML_V1_TYPE_F32) {
        // Types that the enumeration lists stop at the assert, while values beyond it return
        // without doing anything.
        if (src0->type <= GGML_V1_TYPE_COUNT) {
            GGML_V1_ASSERT(false);
        }
        return;
    }
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const bool      is_f16 = src0->type == GGML_V1_TYPE_F16;
    const int32_t * args   = static_cast<const int32_t *>(src1->data);
    const int       n_past = args[0];
    const int       n_dims = args[1];
    const int       mode   = args[2];
    for (int i3 = 0; i3 < src0->ne[3]; ++i3) {
        // In mode 0 every plane is new and plane 0 has position n_past. In other modes the planes
        // already carry their absolute positions, and those before n_past are left as they are.
        // With n_past = 4, position 4 is plane 0 in mode 0 and plane 4 otherwise.
        for (int i2 = mode == 0 ? 0 : n_past; i2 < src0->ne[2]; ++i2) {
            const int p = mode == 0 ? n_past + i2 : i2;
            for (int i1 = 0; i1 < src0->ne[1]; ++i1) {
                // Elements from n_dims on are left unrotated. The step uses i0 and i0 + 1, so
                // n_dims should be even.
                for (int i0 = 0; i0 < n_dims; i0 += 2) {
                    // The rate falls along the row: for n_dims = 4 the first pair has theta = 1
                    // and the second 10000^(-0.5) = 0.01, so position 3 turns them by 3 and 0.03
                    // radians.
                    const double theta = std::pow(10000.0, static_cast<double>(-i0) / n_dims);
                    const double c     = std::cos(p * theta);
                    const double s     = std::sin(p * theta);
                    const size_t row   = i3 * src0->nb[3] + i2 * src0->nb[2] + i1 * src0->nb[1];
                    const size_t e0    = row + i0 * src0->nb[0];
                    const size_t e1    = row + (i0 + 1) * src0->nb[0];
                    // Both elements of the pair are read before either is written. dst shares
                    // src0's storage, so storing the first result earlier would spoil the input of
                    // the second.
                    const double x0    = as_float(at(src0, e0), is_f16);
                    const double x1    = as_float(at(src0, e1), is_f16);
                    // Results go to the offsets computed from src0's strides, which is right for a
                    // view of the same data.
                    store_float(at(dst, e0), static_cast<float>(x0 * c - x1 * s), is_f16);
                    store_float(at(dst, e1), static_cast<float>(x0 * s + x1 * c), is_f16);
                }
            }
        }
    }
}

// Computes two matrix products with bias, with GELU in between, one row of a at a time, so the
// intermediate result takes one scratch row per thread. Weights and input are halves; biases and
// output are floats.
void ggml_v1_compute_forward_flash_ff(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * a,
                                      const struct ggml_v1_tensor * b0, const struct ggml_v1_tensor * b1,
                                      const struct ggml_v1_tensor * c0, const struct ggml_v1_tensor * c1,
                                      struct ggml_v1_tensor * dst) {
    if (b0->type != GGML_V1_TYPE_F16) {
        if (b0->type <= GGML_V1_TYPE_COUNT) {
            GGML_V1_ASSERT(false);
        }
        return;
    }
    const int    nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const size_t nba0 = a->nb[0], nba1 = a->nb[1], nba2 = a->nb[2], nba3 = a->nb[3];
    const int    neb00 = b0->ne[0], neb01 = b0->ne[1];
    const size_t nbb00 = b0->nb[0], nbb01 = b0->nb[1], nbb02 = b0->nb[2], nbb03 = b0->nb[3];
    const int    neb10 = b1->ne[0], neb11 = b1->ne[1];
    const size_t nbb10 = b1->nb[0];
    const int    nec00 = c0->ne[0], nec01 = c0->ne[1];
    const size_t nbc00 = c0->nb[0], nbc01 = c0->nb[1], nbc02 = c0->nb[2], nbc03 = c0->nb[3];
    const int    nec10 = c1->ne[0], nec11 = c1->ne[1];
    const size_t nbc10 = c1->nb[0];
    const int    ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int    D = nea0;
    const int    M = neb01;
    // These checks hold the chain together: b0 maps D inputs to M values, b1 has M biases, c0 maps
    // the M values back to D, and c1 has D biases. The stride checks are what allows the rows to
    // be handed over as packed arrays.
    GGML_V1_ASSERT(ne0 == nea0);
    GGML_V1_ASSERT(ne1 == nea1);
    GGML_V1_ASSERT(ne2 == nea2);
    GGML_V1_ASSERT(nba0 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb10 == sizeof(float));
    GGML_V1_ASSERT(nbc00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbc10 == sizeof(float));
    GGML_V1_ASSERT(neb00 == D);
    GGML_V1_ASSERT(neb10 == M);
    GGML_V1_ASSERT(neb11 == 1);
    GGML_V1_ASSERT(nec00 == M);
    GGML_V1_ASSERT(nec01 == D);
    GGML_V1_ASSERT(nec10 == D);
    GGML_V1_ASSERT(nec11 == 1);
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nr  = nea1 * nea2 * nea3;
    const int dr  = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    // Each thread has 2 * M + 16 floats: M for the sums of the first product, then space for the M
    // halves that follow at S + M, and a remainder that separates it from the next thread.
    float *          S   = static_cast<float *>(params->wdata) + static_cast<size_t>(params->ith) * (2 * M + 16);
    ggml_v1_fp16_t * S16 = reinterpret_cast<ggml_v1_fp16_t *>(S + M);
    for (int ir = ir0; ir < ir1; ++ir) {
        // Turns the running row number into plane and row indices. With nea1 = 3 and nea2 = 2, ir
        // = 10 gives ia3 = 1, ia2 = 1 and ia1 = 1.
        const int ia3 = ir / (nea2 * nea1);
        const int ia2 = (ir - ia3 * nea2 * nea1) / nea1;
        const int ia1 = ir - ia3 * nea2 * nea1 - ia2 * nea1;
        const auto * arow = reinterpret_cast<const ggml_v1_fp16_t *>(at(a, ia1 * nba1 + ia2 * nba2 + ia3 * nba3));
        for (int ic = 0; ic < M; ++ic) {
            // One element of the hidden row is the dot product of the input row with row ic of b0,
            // taken from the plane with the same indices as a's.
            ggml_v1_vec_dot_f16(D, &S[ic], reinterpret_cast<const ggml_v1_fp16_t *>(at(b0, ic * nbb01 + ia2 * nbb02 + ia3 * nbb03)),
                                arow);
        }
        const float * bias1 = static_cast<const float *>(b1->data);
        for (int ic = 0; ic < M; ++ic) {
            // The bias has to be in before the lookup, because GELU is not linear. The table
            // returns halves, which go straight into S16, the form the second product needs.
            S[ic] += bias1[ic];
            S16[ic] = ggml_v1_table_gelu_f16[ggml_v1_fp32_to_fp16(S[ic])];
        }
        float *       out   = reinterpret_cast<float *>(at(dst, ia1 * nb1 + ia2 * nb2 + ia3 * nb3));
        const float * bias2 = static_cast<const float *>(c1->data);
        // c0 may hold fewer planes than a (nothing stops it): a plane of a takes c0's plane by remainder.
        const size_t c0_plane = size_t(ia2 % c0->ne[2]) * nbc02 + size_t(ia3 % c0->ne[3]) * nbc03;
        for (int ic = 0; ic < nec01; ++ic) {
            // The second product uses the activated halves; its bias is added directly to the
            // float output, so these results are not rounded to half again.
            ggml_v1_vec_dot_f16(M, &out[ic], reinterpret_cast<const ggml_v1_fp16_t *>(at(c0, c0_plane + ic * nbc01)),
                                S16);
            out[ic] += bias2[ic];
        }
    }
}
