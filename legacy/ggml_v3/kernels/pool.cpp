// Spatial kernels on the CPU: POOL_1D and POOL_2D (maximum or average), UPSCALE (nearest
// neighbour), PAD (zeros at the end of each dimension), WIN_PART and WIN_UNPART (square windows of
// a feature map and back) and the relative-position terms of windowed attention. No older engine
// builds these nodes; they complete the library's operation set.
#include "kernels/kernels-impl.h"

#include <algorithm>

using namespace ggml_v3;

namespace {

// Stops at the assertion when the condition is false; used here for element types and pooling
// kinds.
void require(bool ok) {
    if (!ok) {
        GGML_V3_ASSERT(false);
    }
}

// The start value of a maximum, the lowest finite float. A value replaces it only by comparing
// greater, so NaNs are passed over.
constexpr float lowest_float = -3.4028235e38f;

} // namespace

extern "C" {

// Windows lie side by side and each yields one value: with k0 = 2 the row 1, 3, 2, 6 pools to 3, 6
// by maximum and to 2, 4 by average. The task index is not used, so one call fills the whole of
// dst.
void ggml_v3_compute_forward_pool_1d(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                     ggml_v3_tensor * dst) {
    const int op = ggml_v3_get_op_params_i32(dst, 0);
    const int k0 = ggml_v3_get_op_params_i32(dst, 1);
    const int s0 = ggml_v3_get_op_params_i32(dst, 2);
    const int p0 = ggml_v3_get_op_params_i32(dst, 3);
    // Without padding, and with the stride equal to the window, window i starts at i * k0; that is
    // why the loop below checks only the end of the row.
    GGML_V3_ASSERT(p0 == 0);
    GGML_V3_ASSERT(k0 == s0);
    if (!is_compute(params)) {
        return;
    }
    require(src0->type == GGML_V3_TYPE_F32);
    require(op != GGML_V3_OP_POOL_COUNT);
    require(op == GGML_V3_OP_POOL_MAX || op == GGML_V3_OP_POOL_AVG); // no outputs left unset by an unknown kind
    float * out = static_cast<float *>(dst->data);
    // dst is written as packed rows of ne0 values, one for each source row, whatever strides the
    // source has.
    const int64_t ne0 = dst->ne[0];
    // Row by row through the source's strides: a byte walk at the row stride would also visit the
    // gaps between the planes of a view, writing more rows than dst has.
    for (int64_t ir = 0; ir < ggml_v3_nrows(src0); ++ir, out += ne0) {
        const char * row = at<char>(src0->data, row_offset(src0, ir));
        for (int64_t i = 0; i < ne0; ++i) {
            float v = op == GGML_V3_OP_POOL_AVG ? 0.0f : lowest_float;
            // The count of windows is taken in single precision, which rounds up for rows past 2^24
            // values: the last window then stops at the row's end.
            const int64_t k_end = std::min<int64_t>(i * k0 + k0, src0->ne[0]);
            for (int64_t k = i * k0; k < k_end; ++k) {
                // Elements at the source's element stride: a transposed row has them a row apart.
                const float e = *reinterpret_cast<const float *>(row + k * src0->nb[0]);
                if (op == GGML_V3_OP_POOL_AVG) {
                    v += e;
                } else if (op == GGML_V3_OP_POOL_MAX && e > v) {
                    v = e;
                }
            }
            out[i] = op == GGML_V3_OP_POOL_AVG ? v * (1.0f / float(k0)) : v;
        }
    }
}

// Output (ox, oy) covers k0 by k1 source positions starting at (ox * s0 - p0, oy * s1 - p1),
// clipped to the plane. Like POOL_1D it ignores the task index and fills dst in one call, plane
// after plane.
void ggml_v3_compute_forward_pool_2d(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                     ggml_v3_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    require(src0->type == GGML_V3_TYPE_F32);
    const int op = ggml_v3_get_op_params_i32(dst, 0);
    require(op != GGML_V3_OP_POOL_COUNT);
    require(op == GGML_V3_OP_POOL_MAX || op == GGML_V3_OP_POOL_AVG);
    const int k0 = ggml_v3_get_op_params_i32(dst, 1), k1 = ggml_v3_get_op_params_i32(dst, 2);
    const int s0 = ggml_v3_get_op_params_i32(dst, 3), s1 = ggml_v3_get_op_params_i32(dst, 4);
    const int p0 = ggml_v3_get_op_params_i32(dst, 5), p1 = ggml_v3_get_op_params_i32(dst, 6);
    const int64_t iw = src0->ne[0], ih = src0->ne[1];
    const int64_t px = dst->ne[0], py = dst->ne[1];
    float * out = static_cast<float *>(dst->data);
    // Plane by plane through the source's strides, as POOL_1D goes row by row.
    const int64_t n_planes = src0->ne[2] * src0->ne[3];
    for (int64_t ip = 0; ip < n_planes; ++ip, out += px * py) {
        // Splits the plane number into indices of dimensions 2 and 3: with ne[2] = 3, plane 5 is
        // index 2 of the second group.
        const char * plane = at<char>(src0->data, size_t(ip % src0->ne[2]) * src0->nb[2] + size_t(ip / src0->ne[2]) * src0->nb[3]);
        for (int64_t oy = 0; oy < py; ++oy) {
            for (int64_t ox = 0; ox < px; ++ox) {
                float v = op == GGML_V3_OP_POOL_AVG ? 0.0f : lowest_float;
                // These can be negative: with s0 = 2 and p0 = 1 the windows start at -1, 1, 3, so
                // both ends need the checks below.
                const int64_t ix = ox * s0 - p0, iy = oy * s1 - p1;
                for (int64_t ky = 0; ky < k1; ++ky) {
                    // For a maximum, skipped positions simply do not take part; a window wholly in
                    // the padding keeps lowest_float.
                    if (iy + ky < 0 || iy + ky >= ih) {
                        continue;
                    }
                    const char * row = plane + (iy + ky) * src0->nb[1];
                    for (int64_t kx = 0; kx < k0; ++kx) {
                        if (ix + kx < 0 || ix + kx >= iw) {
                            continue;
                        }
                        const float e = *reinterpret_cast<const float *>(row + (ix + kx) * src0->nb[0]);
                        if (op == GGML_V3_OP_POOL_AVG) {
                            v += e;
                        } else if (op == GGML_V3_OP_POOL_MAX && e > v) {
                            v = e;
                        }
                    }
                }
                // Positions in the padding count as zeros of the average.
                out[oy * px + ox] = op == GGML_V3_OP_POOL_AVG ? v * (1.0f / float(k0 * k1)) : v;
            }
        }
    }
}

// Dimensions 0 and 1 grow by the factor f, while dimensions 2 and 3 keep their indices. The
// integer division picks the source: with f = 2, outputs 0, 1, 2, 3 read elements 0, 0, 1, 1.
void ggml_v3_compute_forward_upscale(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                     ggml_v3_tensor * dst) {
    require(src0->type == GGML_V3_TYPE_F32);
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    const int f = ggml_v3_get_op_params_i32(dst, 0);
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        // Tasks take interleaved planes of dimension 2, so their writes never meet.
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    *at<float>(dst->data, i0 * nb0 + i1 * nb1 + i2 * nb2 + i3 * nb3) =
                        *at<float>(src0->data, (i0 / f) * nb00 + (i1 / f) * nb01 + i2 * nb02 + i3 * nb03);
                }
            }
        }
    }
}

void ggml_v3_compute_forward_pad(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 ggml_v3_tensor * dst) {
    require(src0->type == GGML_V3_TYPE_F32);
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    // dst is addressed below as one packed array of floats, by element index and not by byte
    // stride.
    GGML_V3_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    float * out = static_cast<float *>(dst->data);
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        // The split is by row within every plane: with nth = 2, task 0 fills rows 0, 2, 4, padding
        // rows included.
        for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth) {
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                for (int64_t i3 = 0; i3 < ne3; ++i3) {
                    // All four indices must fall within the source; the test comes before the
                    // read, so no address past the source is formed. The row 1, 2 padded to four
                    // values becomes 1, 2, 0, 0.
                    const bool inside = i0 < ne00 && i1 < ne01 && i2 < ne02 && i3 < ne03;
                    out[((i3 * ne2 + i2) * ne1 + i1) * ne0 + i0] =
                        inside ? *at<float>(src0->data, i0 * nb00 + i1 * nb01 + i2 * nb02 + i3 * nb03) : 0.0f;
                }
            }
        }
    }
}

// Dimension 0 holds the channels, dimension 1 the column and dimension 2 the row of the map. dst
// stacks the windows along dimension 3, and index 0 of the source's dimension 3 is the one read.
void ggml_v3_compute_forward_win_part(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                      ggml_v3_tensor * dst) {
    require(src0->type == GGML_V3_TYPE_F32);
    if (!is_compute(params)) {
        return;
    }
    const int npx = ggml_v3_get_op_params_i32(dst, 0);
    const int npy = ggml_v3_get_op_params_i32(dst, 1);
    const int w = ggml_v3_get_op_params_i32(dst, 2);
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    float * y = static_cast<float *>(dst->data);
    // The map is read through its strides (a permuted or cropped view is not dense); dst is new.
    for (int64_t py = 0; py < npy; ++py) {
        for (int64_t px = 0; px < npx; ++px) {
            // Windows are numbered row by row: with npx = 3, the window at px = 1, py = 2 is
            // number 7. WIN_UNPART relies on this same numbering.
            const int64_t i3 = py * npx + px;
            for (int64_t i2 = 0; i2 < ne2; ++i2) {
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    for (int64_t i0 = 0; i0 < ne0; ++i0) {
                        const int64_t sy = py * w + i2, sx = px * w + i1;
                        const int64_t d = ((i3 * ne2 + i2) * ne1 + i1) * ne0 + i0;
                        // Cells beyond the map's edge become zeros. A map 5 wide cut with w = 2
                        // has three windows across, and the second column of the last one is such
                        // filler.
                        y[d] = sy >= ne02 || sx >= ne01 ? 0.0f : *at<float>(src0->data, i0 * nb00 + sx * nb01 + sy * nb02);
                    }
                }
            }
        }
    }
}

// Walks the map rather than the windows, so the filler cells that WIN_PART added are never read
// and drop out.
void ggml_v3_compute_forward_win_unpart(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                        ggml_v3_tensor * dst) {
    require(src0->type == GGML_V3_TYPE_F32);
    if (!is_compute(params)) {
        return;
    }
    const int w = ggml_v3_get_op_params_i32(dst, 0);
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    // The filler that brings the width to a multiple of w. Width 5 with w = 2 gives 1, hence 3
    // windows across; the outer remainder makes it 0, not w, when the width already divides.
    const int64_t px = (w - ne1 % w) % w;
    const int64_t npx = (px + ne1) / w;
    float * y = static_cast<float *>(dst->data);
    // The windows are read through their strides, as WIN_PART reads the map.
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                // With w = 2 and npx = 3, the map cell at row 3, column 4 comes from window 1 * 3
                // + 2 = 5, at row 1, column 0 inside it.
                const int64_t window = (i2 / w) * npx + i1 / w;
                y[(i2 * ne1 + i1) * ne0 + i0] = *at<float>(src0->data, i0 * nb00 + (i1 % w) * nb01 + (i2 % w) * nb02 + window * nb03);
            }
        }
    }
}

// Spreads a table with one row per relative offset into a row for each pair (i2, i1). The
// half-precision values are copied as they are, with no conversion.
void ggml_v3_compute_forward_get_rel_pos(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                         ggml_v3_tensor * dst) {
    require(src0->type == GGML_V3_TYPE_F16);
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    const int64_t w = ne1;
    ggml_v3_fp16_t * y = static_cast<ggml_v3_fp16_t *>(dst->data);
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            // The shift by w - 1 keeps the index from going negative. For w = 3, i2 = 0 reads
            // table rows 2, 1, 0 and i2 = 2 reads 4, 3, 2, so the table needs w + ne2 - 1 rows.
            const int64_t pos = (w - i1 - 1) + i2;
            // Row pos of the table through its strides (a view's rows need not be dense).
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                y[(i2 * ne1 + i1) * ne0 + i0] = *at<ggml_v3_fp16_t>(src0->data, i0 * nb00 + pos * nb01);
            }
        }
    }
}

// Adds to each square block of ne10 by ne10 scores one term per row, from src2, and one per
// column, from src1.
void ggml_v3_compute_forward_add_rel_pos(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                         const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    require(src0->type == GGML_V3_TYPE_F32);
    const ggml_v3_tensor * src2 = dst->src[2];
    const bool inplace = ggml_v3_get_op_params_i32(dst, 0) != 0;
    // The compute pass only adds to dst, so src0 must be in place before it starts; in place, it
    // already is.
    if (params->type == GGML_V3_TASK_INIT) {
        copy_unless_inplace(inplace, src0, dst);
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    GGML_V3_SHAPE(src1, 1);
    const float * width = static_cast<const float *>(src1->data);
    // Read with the same flat index as width, so both tensors must be packed and laid out alike.
    const float * height = static_cast<const float *>(src2->data);
    float * y = static_cast<float *>(dst->data);
    // Blocks under different i13 do not overlap in dst, so tasks can add to them without locking.
    const row_range patches = block_rows(ne13, params->ith, params->nth);
    for (int64_t i13 = patches.begin; i13 < patches.end; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                for (int64_t i10 = 0; i10 < ne10; ++i10) {
                    const int64_t jp0 = ((i13 * ne12 + i12) * ne11 + i11) * ne10 + i10;
                    const float wv = width[jp0], hv = height[jp0];
                    const int64_t jdh = jp0 * ne10;
                    // Moves from the start of row i10 of the block to the head of column i10. With
                    // ne10 = 2 and i10 = 1 in the first block, jdh is 2 and jdw is 1: hv goes to
                    // elements 2 and 3, wv to elements 1 and 3.
                    const int64_t jdw = jdh - (ne10 - 1) * i10;
                    for (int64_t j = 0; j < ne10; ++j) {
                        y[jdh + j] += hv;
                        y[jdw + j * ne10] += wv;
                    }
                }
            }
        }
    }
}

} // extern "C"
