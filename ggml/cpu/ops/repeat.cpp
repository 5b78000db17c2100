// REPEAT tiles src0 into dst bit for bit (32-bit or 16-bit words); REPEAT_BACK sums the tiles of
// src0 into dst in a fixed loop order, so its result is reproducible. Both run on one thread.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "vec.h"

#include <cstring>

namespace {

// W fixes only the width of an element. Values are moved with memcpy and never converted, so one
// instance serves every type of that width, and NaN bits or integers arrive unchanged.
template <class W>
void repeat_words(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_can_repeat(src0, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    // Both strides must equal the element size, since whole rows are copied as single runs. The
    // higher dimensions may have any stride: they are addressed through nb.
    if constexpr (sizeof(W) == 4) {
        const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
        GGML_ASSERT(nb0 == sizeof(float));
        GGML_ASSERT(nb00 == sizeof(float));
    } else {
        const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    }
    // Tiles per dimension. The ggml_can_repeat check makes these divisions exact: a 3x2 source and
    // a 6x4 result give nr0 = 2 and nr1 = 2.
    const int ne00 = (int) src0->ne[0], ne01 = (int) src0->ne[1], ne02 = (int) src0->ne[2], ne03 = (int) src0->ne[3];
    const int nr0 = (int) (dst->ne[0] / ne00), nr1 = (int) (dst->ne[1] / ne01);
    const int nr2 = (int) (dst->ne[2] / ne02), nr3 = (int) (dst->ne[3] / ne03);
    // In each dimension the tile index (i) runs outside the source index (k), so result rows are
    // written in ascending order, each exactly once.
    for (int i3 = 0; i3 < nr3; ++i3) {
        for (int k3 = 0; k3 < ne03; ++k3) {
            for (int i2 = 0; i2 < nr2; ++i2) {
                for (int k2 = 0; k2 < ne02; ++k2) {
                    for (int i1 = 0; i1 < nr1; ++i1) {
                        for (int k1 = 0; k1 < ne01; ++k1) {
                            const char * x = (const char *) src0->data + k1 * src0->nb[1] + k2 * src0->nb[2] + k3 * src0->nb[3];
                            for (int i0 = 0; i0 < nr0; ++i0) {
                                // Tile i0 starts at element i0 * ne00 of the result row: with ne00
                                // = 3, tile 1 fills elements 3 to 5. The source row x stays the
                                // same for all nr0 copies.
                                char * y = (char *) dst->data + (size_t) (i0 * ne00) * dst->nb[0] +
                                           (size_t) (i1 * ne01 + k1) * dst->nb[1] +
                                           (size_t) (i2 * ne02 + k2) * dst->nb[2] +
                                           (size_t) (i3 * ne03 + k3) * dst->nb[3];
                                memcpy(y, x, ne00 * sizeof(W));
                            }
                        }
                    }
                }
            }
        }
    }
}

} // namespace

// Dispatch is by element width alone. A type not listed is refused instead of being copied at a
// wrong width.
void ggml_compute_forward_repeat(const ggml_compute_params * params, ggml_tensor * dst) {
    switch (dst->src[0]->type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_I32:  repeat_words<uint32_t>(params, dst); break;
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_I16:  repeat_words<uint16_t>(params, dst); break;
        default:             GGML_REFUSE(dst);
    }
}

void ggml_compute_forward_repeat_back(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(params->ith == 0);
    // The arguments are swapped compared with REPEAT: here dst is the small tensor, and src0 must
    // be a whole number of its tiles in every dimension.
    GGML_ASSERT(ggml_can_repeat(dst, src0));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const int ne0 = (int) dst->ne[0], ne1 = (int) dst->ne[1], ne2 = (int) dst->ne[2], ne3 = (int) dst->ne[3];
    const int nr0 = (int) (src0->ne[0] / ne0), nr1 = (int) (src0->ne[1] / ne1);
    const int nr2 = (int) (src0->ne[2] / ne2), nr3 = (int) (src0->ne[3] / ne3);
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    // The loops below add into dst, so it must start at zero. A contiguous result is cleared in
    // one go, and n > 0 keeps memset away from an empty tensor's data pointer. Otherwise only the
    // rows themselves are cleared, as the bytes between the rows of a view may belong to other
    // elements of its parent.
    if (ggml_is_contiguous(dst)) {
        const int n = ne0 * ne1 * ne2 * ne3;
        if (n > 0) {
            memset(dst->data, 0, (size_t) n * sizeof(float));
        }
    } else {
        for (int k3 = 0; k3 < ne3; ++k3) {
            for (int k2 = 0; k2 < ne2; ++k2) {
                for (int k1 = 0; k1 < ne1; ++k1) {
                    memset(ggml_row(dst, k1, k2, k3), 0, ne0 * sizeof(float));
                }
            }
        }
    }
    // With ne0 = 2, a source row 1 2 3 4 5 6 has nr0 = 3 tiles and gives 1+3+5 = 9 and 2+4+6 = 12.
    // Reordering these loops can change the rounding of the float sums.
    for (int i3 = 0; i3 < nr3; ++i3) {
        for (int k3 = 0; k3 < ne3; ++k3) {
            for (int i2 = 0; i2 < nr2; ++i2) {
                for (int k2 = 0; k2 < ne2; ++k2) {
                    for (int i1 = 0; i1 < nr1; ++i1) {
                        for (int k1 = 0; k1 < ne1; ++k1) {
                            // The target row depends on the k indices only, so every tile adds
                            // into the same row. Threads splitting the tiles between them would
                            // race on it.
                            float * y = ggml_row(dst, k1, k2, k3);
                            for (int i0 = 0; i0 < nr0; ++i0) {
                                const float * x = (const float *) ((const char *) src0->data +
                                                                   (size_t) (i0 * ne0) * src0->nb[0] +
                                                                   (size_t) (i1 * ne1 + k1) * src0->nb[1] +
                                                                   (size_t) (i2 * ne2 + k2) * src0->nb[2] +
                                                                   (size_t) (i3 * ne3 + k3) * src0->nb[3]);
                                vec::add(ne0, y, y, x);
                            }
                        }
                    }
                }
            }
        }
    }
}
