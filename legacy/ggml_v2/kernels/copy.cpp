// The v2 copies DUP, CPY and CONT: a same-type contiguous copy split into blocks, and otherwise a
// copy from F32 or F16 rows with conversion into F32, F16 or (into a contiguous destination) the
// quantised block types. Every thread handles rows [ir0, ir1) of each (i02, i03) slab of src0 and
// works out its own destination positions, so threads never meet.
#include "v2-kernels.h"
#include "vec.h"

#include <cstring>

namespace {

// dst counters walking dst's extents in row-major order.
struct dst_walk {
    int64_t i10 = 0, i11 = 0, i12 = 0, i13 = 0;

    void advance(const struct ggml_v2_tensor * dst, int64_t n) {
        i10 += n;
        while (i10 >= dst->ne[0]) {
            i10 -= dst->ne[0];
            if (++i11 == dst->ne[1]) {
                i11 = 0;
                if (++i12 == dst->ne[2]) {
                    i12 = 0;
                    if (++i13 == dst->ne[3]) {
                        i13 = 0;
                    }
                }
            }
        }
    }

    char * at(struct ggml_v2_tensor * dst) const {
        return static_cast<char *>(dst->data) + static_cast<size_t>(i10) * dst->nb[0] +
               static_cast<size_t>(i11) * dst->nb[1] + static_cast<size_t>(i12) * dst->nb[2] +
               static_cast<size_t>(i13) * dst->nb[3];
    }
};

// One element of a plain type as float, and back.
float load_plain(const char * p, bool is_f16) {
    return is_f16 ? ggml_v2_lookup_fp16(*reinterpret_cast<const ggml_v2_fp16_t *>(p)) : *reinterpret_cast<const float *>(p);
}

void store_plain(char * p, bool is_f16, float v) {
    if (is_f16) {
        *reinterpret_cast<ggml_v2_fp16_t *>(p) = ggml_v2_to_fp16(v);
    } else {
        *reinterpret_cast<float *>(p) = v;
    }
}

} // namespace

void ggml_v2_compute_forward_dup_same_cont(const struct ggml_v2_compute_params * params,
                                           const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(src0->type == dst->type);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int nk = static_cast<int>(ggml_v2_nelements(dst) / GGML_V2_BLCK_SIZE[dst->type]);
    const ggml_v2_row_range r = ggml_v2_chunk_rows(nk, params->ith, params->nth);
    if (r.ir0 < r.ir1) {
        memcpy(static_cast<char *>(dst->data) + static_cast<size_t>(r.ir0) * dst->nb[0],
               static_cast<const char *>(src0->data) + static_cast<size_t>(r.ir0) * src0->nb[0],
               static_cast<size_t>(r.ir1 - r.ir0) * GGML_V2_TYPE_SIZE[dst->type]);
    }
}

void ggml_v2_compute_forward_dup(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    if (ggml_v2_is_contiguous(src0) && ggml_v2_is_contiguous(dst) && src0->type == dst->type) {
        ggml_v2_compute_forward_dup_same_cont(params, src0, dst);
        return;
    }
    const bool src_f16 = src0->type == GGML_V2_TYPE_F16;
    if (!src_f16 && src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_FAIL();
    }
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  src_elem = GGML_V2_TYPE_SIZE[src0->type];
    const ggml_v2_row_range r = ggml_v2_chunk_rows(static_cast<int>(ne01), params->ith, params->nth);
    if (r.ir0 >= r.ir1) {
        return; // more threads than rows
    }
    const int64_t ir0 = r.ir0, ir1 = r.ir1;
    const char *  src = static_cast<const char *>(src0->data);
    char *        out = static_cast<char *>(dst->data);
    auto src_row = [&](int64_t i01, int64_t i02, int64_t i03) {
        return src + static_cast<size_t>(i01) * nb01 + static_cast<size_t>(i02) * nb02 + static_cast<size_t>(i03) * nb03;
    };

    // Same type, dense rows, one shape: row by row with src0's indices and dst's strides. A dst of
    // other extents takes the packed or walked copy below, as src0's indices would miss its rows.
    if (src0->type == dst->type && ne00 == dst->ne[0] && ne01 == dst->ne[1] && ne02 == dst->ne[2] && ne03 == dst->ne[3] &&
        nb00 == src_elem && dst->nb[0] == src_elem) {
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                    memcpy(out + static_cast<size_t>(i01) * dst->nb[1] + static_cast<size_t>(i02) * dst->nb[2] +
                               static_cast<size_t>(i03) * dst->nb[3],
                           src_row(i01, i02, i03), static_cast<size_t>(ne00) * nb00);
                }
            }
        }
        return;
    }

    const enum ggml_v2_type dtype   = dst->type;
    const bool              dst_f16 = dtype == GGML_V2_TYPE_F16;
    const bool              dst_q   = ggml_v2_is_quantized(dtype);
    if (ggml_v2_is_contiguous(dst)) {
        if (!dst_f16 && dtype != GGML_V2_TYPE_F32 && !dst_q) {
            GGML_V2_FAIL();
        }
        // The packed position advances by a row's unit: ne00 elements, or rs bytes of blocks.
        const size_t unit = dst_q ? dst->nb[0] * static_cast<size_t>(ne00 / GGML_V2_BLCK_SIZE[dtype])
                                  : static_cast<size_t>(ne00) * GGML_V2_TYPE_SIZE[dtype];
        if (dst_q && nb00 != src_elem) {
            GGML_V2_FAIL(); // strided rows go into plain types only
        }
        ggml_v2_quantize_row_q_t quantize = dst_q ? ggml_v2_quantizer(dtype) : nullptr;
        float * scratch = dst_q && src_f16 ? static_cast<float *>(params->wdata) + (ne00 + 16) * params->ith : nullptr;
        size_t  id      = 0;
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                id += unit * static_cast<size_t>(ir0);
                for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                    const char * x = src_row(i01, i02, i03);
                    char *       y = out + id;
                    if (dst_q) {
                        if (src_f16) {
                            ggml_v2_fp16_to_fp32_row(reinterpret_cast<const ggml_v2_fp16_t *>(x), scratch,
                                                     static_cast<size_t>(ne00));
                            quantize(scratch, y, static_cast<int>(ne00));
                        } else {
                            quantize(reinterpret_cast<const float *>(x), y, static_cast<int>(ne00));
                        }
                    } else if (nb00 == src_elem && src0->type == dtype) {
                        memcpy(y, x, unit);
                    } else {
                        for (int64_t i00 = 0; i00 < ne00; ++i00) {
                            store_plain(y + static_cast<size_t>(i00) * GGML_V2_TYPE_SIZE[dtype], dst_f16,
                                        load_plain(x + static_cast<size_t>(i00) * nb00, src_f16));
                        }
                    }
                    id += unit;
                }
                id += unit * static_cast<size_t>(ne01 - ir1);
            }
        }
        return;
    }

    // A strided destination of a plain type: element k of src0 lands on element k of dst.
    if (!dst_f16 && dtype != GGML_V2_TYPE_F32) {
        GGML_V2_FAIL();
    }
    if (ne00 == 0) {
        return; // rows without elements place nothing, and an empty dst row would never carry the walk
    }
    dst_walk walk;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            walk.advance(dst, ne00 * ir0);
            for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                const char * x = src_row(i01, i02, i03);
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    const char * s = x + static_cast<size_t>(i00) * nb00;
                    char *       d = walk.at(dst);
                    if (src0->type == dtype) {
                        memcpy(d, s, src_elem);
                    } else {
                        store_plain(d, dst_f16, load_plain(s, src_f16));
                    }
                    walk.advance(dst, 1);
                }
            }
            walk.advance(dst, ne00 * (ne01 - ir1));
        }
    }
}
