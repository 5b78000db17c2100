// Copies on the CPU: one kernel for DUP, CPY and CONT (copy with type conversion and re-layout,
// the engines' KV-cache writes and f32 to f16 or block conversions), SET (a tensor written into a
// strided view of another), GET_ROWS (rows gathered by index: token embeddings) and its gradient.
// Equal-type contiguous copies are single memory copies per task; dense rows are copied or
// converted whole; only strided layouts go unit by unit.
#include "kernels/kernels-impl.h"

#include <climits>

using namespace ggml_v3;

namespace {

// Position in dst's shape, in units (elements, or blocks of a block type), row-major.
struct dst_counter {
    const ggml_v3_tensor * dst;
    int64_t ne0_units;
    int64_t i0 = 0, i1 = 0, i2 = 0, i3 = 0;

    explicit dst_counter(const ggml_v3_tensor * t) : dst(t), ne0_units(t->ne[0] / ggml_v3_blck_size(t->type)) {}

    char * ptr() const {
        return static_cast<char *>(dst->data) + i0 * dst->nb[0] + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
    }
    void advance(int64_t units) {
        i0 += units;
        while (i0 >= ne0_units) {
            i0 -= ne0_units;
            if (++i1 == dst->ne[1]) {
                i1 = 0;
                if (++i2 == dst->ne[2]) {
                    i2 = 0;
                    if (++i3 == dst->ne[3]) {
                        i3 = 0;
                    }
                }
            }
        }
    }
};

// For each (i03, i02), rows [ir0, ir1) of src0 handed to f(src_row, i01, i02, i03).
template <typename F>
void for_owned_rows(const ggml_v3_tensor * src0, int64_t ir0, int64_t ir1, F f) {
    for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                f(at<char>(src0->data, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]), i01, i02, i03);
            }
        }
    }
}

// dst filled densely in src0's row order: each owned row written by write_row at its place.
template <typename F>
void to_contiguous(const ggml_v3_tensor * src0, ggml_v3_tensor * dst, int64_t ir0, int64_t ir1, F write_row) {
    const size_t rs = ggml_v3_row_size(dst->type, src0->ne[0]);
    const int64_t ne01 = src0->ne[1];
    for_owned_rows(src0, ir0, ir1, [&](const char * row, int64_t i01, int64_t i02, int64_t i03) {
        write_row(row, static_cast<char *>(dst->data) + rs * size_t(i01 + ne01 * (i02 + src0->ne[2] * i03)));
    });
}

// Unit by unit into dst's flat row-major order, whatever its strides.
template <typename F>
void through_counter(const ggml_v3_tensor * src0, ggml_v3_tensor * dst, int64_t ir0, int64_t ir1, int64_t units_per_row,
                     size_t src_unit_stride, F copy_unit) {
    if (ggml_v3_nelements(dst) == 0) {
        return; // rows of no units: the counter would never get past its first carry
    }
    dst_counter pos(dst);
    for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02) {
            pos.advance(units_per_row * ir0);
            for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                const char * row = at<char>(src0->data, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                for (int64_t u = 0; u < units_per_row; ++u) {
                    copy_unit(row + u * src_unit_stride, pos.ptr());
                    pos.advance(1);
                }
            }
            pos.advance(units_per_row * (src0->ne[1] - ir1));
        }
    }
}

void ggml_v3_compute_forward_dup_same_cont(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                           ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(ggml_v3_nelements(dst) == ggml_v3_nelements(src0));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(dst) && ggml_v3_is_contiguous(src0));
    GGML_V3_ASSERT(src0->type == dst->type);
    const size_t unit = ggml_v3_type_size(src0->type);
    const row_range units = block_rows(ggml_v3_nelements(src0) / ggml_v3_blck_size(src0->type), params->ith, params->nth);
    if (units.begin < units.end) {
        std::memcpy(static_cast<char *>(dst->data) + unit * size_t(units.begin),
                    static_cast<const char *>(src0->data) + unit * size_t(units.begin),
                    unit * size_t(units.end - units.begin));
    }
}

void ggml_v3_compute_forward_dup_bytes(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                       ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(ggml_v3_nelements(dst) == ggml_v3_nelements(src0));
    GGML_V3_ASSERT(src0->type == dst->type);
    if (!is_compute(params) || ggml_v3_nelements(dst) == 0) {
        return; // nothing to move, and an empty tensor may have no data at all
    }
    if (ggml_v3_is_contiguous(src0) && ggml_v3_is_contiguous(dst)) {
        ggml_v3_compute_forward_dup_same_cont(params, src0, dst);
        return;
    }
    const size_t unit = ggml_v3_type_size(src0->type);
    const int64_t units_per_row = src0->ne[0] / ggml_v3_blck_size(src0->type);
    const row_range rows = block_rows(src0->ne[1], params->ith, params->nth);
    // Row by row only between equal shapes: a row of src0 lands at the same indices of dst, which
    // a differently shaped dst (CPY asks only for equal counts) would not have.
    if (ggml_v3_are_same_shape(src0, dst) && src0->nb[0] == unit && dst->nb[0] == unit) {
        for_owned_rows(src0, rows.begin, rows.end, [&](const char * row, int64_t i01, int64_t i02, int64_t i03) {
            std::memcpy(at<char>(dst->data, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]), row,
                        unit * size_t(units_per_row));
        });
    } else if (ggml_v3_is_contiguous(dst)) {
        const size_t stride = src0->nb[0];
        to_contiguous(src0, dst, rows.begin, rows.end, [&](const char * row, char * out) {
            if (stride == unit) {
                std::memcpy(out, row, unit * size_t(units_per_row));
            } else {
                for (int64_t u = 0; u < units_per_row; ++u) {
                    std::memcpy(out + u * unit, row + u * stride, unit);
                }
            }
        });
    } else {
        through_counter(src0, dst, rows.begin, rows.end, units_per_row, src0->nb[0],
                        [unit](const char * from, char * to) { std::memcpy(to, from, unit); });
    }
}

// A converting copy from a float-like source type S (f16 or f32) into dst's type.
template <typename S>
float read_value(const char * p) {
    if constexpr (std::is_same<S, ggml_v3_fp16_t>::value) {
        return fp16_to_fp32(*reinterpret_cast<const ggml_v3_fp16_t *>(p));
    } else {
        return *reinterpret_cast<const float *>(p);
    }
}

// Element-wise writes into the one target of the strided paths: F32 for an f16 source, F16 for an
// f32 source.
template <typename S>
void write_value(char * p, float v) {
    if constexpr (std::is_same<S, ggml_v3_fp16_t>::value) {
        *reinterpret_cast<float *>(p) = v;
    } else {
        *reinterpret_cast<ggml_v3_fp16_t *>(p) = fp32_to_fp16(v);
    }
}

// The row converters count in int: a row past 2^31 elements (a 1-D tensor of gigabytes) goes to
// them in pieces of whole blocks, f(first, n); a row that fits is one piece.
template <typename F> void in_int_pieces(int64_t ne, int64_t blck, F f) {
    const int64_t most = INT_MAX / blck * blck;
    int64_t first = 0;
    do {
        const int64_t n = std::min(most, ne - first);
        f(first, int(n));
        first += n;
    } while (first < ne);
}

template <typename S>
void dup_convert(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0, ggml_v3_tensor * dst) {
    constexpr bool from_f16 = std::is_same<S, ggml_v3_fp16_t>::value;
    GGML_V3_ASSERT(ggml_v3_nelements(dst) == ggml_v3_nelements(src0));
    if (!is_compute(params)) {
        return;
    }
    const ggml_v3_type elementwise_target = from_f16 ? GGML_V3_TYPE_F32 : GGML_V3_TYPE_F16;
    const int64_t ne00 = src0->ne[0];
    const size_t nb00 = src0->nb[0];
    const row_range rows = block_rows(src0->ne[1], params->ith, params->nth);
    if (!ggml_v3_is_contiguous(dst)) {
        if (dst->type != elementwise_target) {
            GGML_V3_ASSERT(false);
        }
        through_counter(src0, dst, rows.begin, rows.end, ne00, nb00,
                        [](const char * from, char * to) { write_value<S>(to, read_value<S>(from)); });
        return;
    }
    if (nb00 != sizeof(S)) {
        if (dst->type != elementwise_target) {
            GGML_V3_ASSERT(false);
        }
        to_contiguous(src0, dst, rows.begin, rows.end, [&](const char * row, char * out) {
            for (int64_t i = 0; i < ne00; ++i) {
                write_value<S>(out + i * ggml_v3_type_size(dst->type), read_value<S>(row + i * nb00));
            }
        });
        return;
    }
    if (from_f16 && dst->type == GGML_V3_TYPE_F32) {
        to_contiguous(src0, dst, rows.begin, rows.end, [&](const char * row, char * out) {
            in_int_pieces(ne00, 1, [&](int64_t first, int n) {
                ggml_v3_fp16_to_fp32_row(reinterpret_cast<const ggml_v3_fp16_t *>(row) + first,
                                         reinterpret_cast<float *>(out) + first, n);
            });
        });
        return;
    }
    const ggml_v3_from_float_t from_float = ggml_v3_type_traits_table[dst->type].from_float;
    if (from_float == NULL) {
        GGML_V3_ASSERT(false);
    }
    float * scratch = static_cast<float *>(params->wdata) + (ne00 + 16) * params->ith;
    to_contiguous(src0, dst, rows.begin, rows.end, [&](const char * row, char * out) {
        in_int_pieces(ne00, ggml_v3_blck_size(dst->type), [&](int64_t first, int n) {
            char * to = out + ggml_v3_row_size(dst->type, first);
            if constexpr (from_f16) {
                ggml_v3_fp16_to_fp32_row(reinterpret_cast<const ggml_v3_fp16_t *>(row) + first, scratch, n);
                from_float(scratch, to, n);
            } else {
                from_float(reinterpret_cast<const float *>(row) + first, to, n);
            }
        });
    });
}

void ggml_v3_compute_forward_dup_f16(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                     ggml_v3_tensor * dst) {
    dup_convert<ggml_v3_fp16_t>(params, src0, dst);
}

void ggml_v3_compute_forward_dup_f32(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                     ggml_v3_tensor * dst) {
    dup_convert<float>(params, src0, dst);
}

} // namespace

extern "C" {

void ggml_v3_compute_forward_dup(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 ggml_v3_tensor * dst) {
    if (src0->type == dst->type) {
        ggml_v3_compute_forward_dup_bytes(params, src0, dst);
    } else if (src0->type == GGML_V3_TYPE_F16) {
        ggml_v3_compute_forward_dup_f16(params, src0, dst);
    } else if (src0->type == GGML_V3_TYPE_F32) {
        ggml_v3_compute_forward_dup_f32(params, src0, dst);
    } else {
        GGML_V3_ASSERT(false);
    }
}

void ggml_v3_compute_forward_set(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                 const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(dst) && ggml_v3_is_contiguous(src0));
    const view_params view = read_view_params(dst);
    const size_t nb1 = view.nb1, nb2 = view.nb2, nb3 = view.nb3, offset = view.offset;
    if (params->type == GGML_V3_TASK_INIT) {
        copy_unless_inplace(view, src0, dst);
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    GGML_V3_SHAPE(src1, 1);
    const size_t nb0 = ggml_v3_element_size(src0);
    const int64_t im0 = ne10 == 0 ? 0 : ne10 - 1, im1 = ne11 == 0 ? 0 : ne11 - 1;
    const int64_t im2 = ne12 == 0 ? 0 : ne12 - 1, im3 = ne13 == 0 ? 0 : ne13 - 1;
    GGML_V3_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 + nb0 <= ggml_v3_nbytes(dst));
    GGML_V3_ASSERT(nb10 == sizeof(float));
    const row_range rows = block_rows(ggml_v3_nrows(src1), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ++ir) {
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        std::memcpy(at<char>(dst->data, offset + i3 * nb3 + i2 * nb2 + i1 * nb1),
                    at<char>(src1->data, i1 * nb11 + i2 * nb12 + i3 * nb13), sizeof(float) * size_t(ne10));
    }
}

void ggml_v3_compute_forward_get_rows(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                      const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    const ggml_v3_type type = src0->type;
    const bool is_float_row = type == GGML_V3_TYPE_F32 || type == GGML_V3_TYPE_I32 || type == GGML_V3_TYPE_F16;
    const ggml_v3_to_float_t to_float = ggml_v3_type_traits_table[type].to_float;
    if (!is_float_row && (!ggml_v3_is_quantized(type) || to_float == NULL)) {
        GGML_V3_ASSERT(false); // Q8_1 and Q8_K have no rows to read
    }
    for (int64_t i12 = 0; i12 < ne12; ++i12) {
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                const int64_t i01 = *at<int32_t>(src1->data, i10 * nb10 + i11 * nb11 + i12 * nb12);
                // Indices come from the caller's data: one outside the matrix stops instead of reading
                // beyond it.
                GGML_V3_ASSERT(i01 >= 0 && i01 < ne01);
                const char * row = at<char>(src0->data, i01 * nb01 + i11 * nb02 + i12 * nb03);
                char * out = at<char>(dst->data, i10 * nb1 + i11 * nb2 + i12 * nb3);
                if (is_float_row && nb00 != ggml_v3_type_size(type)) {
                    // A transposed table: its elements lie a row stride apart.
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        const char * e = row + size_t(i00) * nb00;
                        if (type == GGML_V3_TYPE_F16) {
                            reinterpret_cast<float *>(out)[i00] = fp16_to_fp32(*reinterpret_cast<const ggml_v3_fp16_t *>(e));
                        } else {
                            std::memcpy(out + 4 * size_t(i00), e, 4);
                        }
                    }
                } else if (type == GGML_V3_TYPE_F16) {
                    ggml_v3_fp16_to_fp32_row(reinterpret_cast<const ggml_v3_fp16_t *>(row), reinterpret_cast<float *>(out), int(ne00));
                } else if (is_float_row) {
                    std::memcpy(out, row, 4 * size_t(ne00));
                } else {
                    to_float(row, reinterpret_cast<float *>(out), int(ne00));
                }
            }
        }
    }
}

void ggml_v3_compute_forward_get_rows_back(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                           const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F16 && src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_ASSERT(params->ith == 0);
    GGML_V3_ASSERT(ggml_v3_is_contiguous(dst));
    if (params->type == GGML_V3_TASK_INIT) {
        std::memset(dst->data, 0, ggml_v3_nbytes(dst));
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_v3_nelements(src1);
    GGML_V3_ASSERT(dst->ne[0] == nc);
    const bool is_f16 = src0->type == GGML_V3_TYPE_F16;
    if (is_f16) {
        GGML_V3_ASSERT(src0->nb[0] == sizeof(ggml_v3_fp16_t));
    } else {
        GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    }
    const int64_t n_dst_rows = ggml_v3_nrows(dst);
    for (int64_t i = 0; i < nr; ++i) {
        // the indices at their own stride, as for the rows they gather
        const int64_t r = *at<int32_t>(src1->data, size_t(i) * src1->nb[0]);
        GGML_V3_ASSERT(r >= 0 && r < n_dst_rows);
        float * d = at<float>(dst->data, r * dst->nb[1]);
        for (int64_t j = 0; j < nc; ++j) {
            d[j] += is_f16 ? fp16_to_fp32(at<ggml_v3_fp16_t>(src0->data, i * src0->nb[1])[j])
                           : at<float>(src0->data, i * src0->nb[1])[j];
        }
    }
}

} // extern "C"
