// What the product kernels share: the shape and stride locals under the names their assertion
// texts use, and the 16 x 16 block step (16 src0 rows against one src1 row, results copied to the
// destination row at once). Relies on the type traits' vec_dot.
#pragma once

#include "ggml-cpu-impl.h"
#include "ggml-impl.h"

#include <algorithm>
#include <cstring>

// ne00..ne03 / nb00..nb03 of src0, ne10.. / nb10.. of src1, ne0.. / nb0.. of dst.
#define QLFN_MM_LOCALS(src0, src1, dst)                                                                   \
    const int64_t ne00 = (src0)->ne[0], ne01 = (src0)->ne[1], ne02 = (src0)->ne[2], ne03 = (src0)->ne[3];  \
    const size_t  nb00 = (src0)->nb[0], nb01 = (src0)->nb[1], nb02 = (src0)->nb[2], nb03 = (src0)->nb[3];  \
    const int64_t ne10 = (src1)->ne[0], ne11 = (src1)->ne[1], ne12 = (src1)->ne[2], ne13 = (src1)->ne[3];  \
    const size_t  nb10 = (src1)->nb[0], nb11 = (src1)->nb[1], nb12 = (src1)->nb[2], nb13 = (src1)->nb[3];  \
    const int64_t ne0 = (dst)->ne[0], ne1 = (dst)->ne[1], ne2 = (dst)->ne[2], ne3 = (dst)->ne[3];          \
    const size_t  nb0 = (dst)->nb[0], nb1 = (dst)->nb[1], nb2 = (dst)->nb[2], nb3 = (dst)->nb[3];          \
    GGML_UNUSED(ne00); GGML_UNUSED(ne01); GGML_UNUSED(ne02); GGML_UNUSED(ne03);                           \
    GGML_UNUSED(nb00); GGML_UNUSED(nb01); GGML_UNUSED(nb02); GGML_UNUSED(nb03);                           \
    GGML_UNUSED(ne10); GGML_UNUSED(ne11); GGML_UNUSED(ne12); GGML_UNUSED(ne13);                           \
    GGML_UNUSED(nb10); GGML_UNUSED(nb11); GGML_UNUSED(nb12); GGML_UNUSED(nb13);                           \
    GGML_UNUSED(ne0); GGML_UNUSED(ne1); GGML_UNUSED(ne2); GGML_UNUSED(ne3);                               \
    GGML_UNUSED(nb0); GGML_UNUSED(nb1); GGML_UNUSED(nb2); GGML_UNUSED(nb3)

namespace qlfn::matmul {

constexpr int64_t kBlock = 16; // src0 rows and result rows per block

// dst_row[ir0] = dot(src0 row ir0, src1_row) for ir0 in [ir0_begin, ir0_end), at most kBlock of
// them, through a local buffer so the destination sees one copy.
inline void dot_block(ggml_vec_dot_t vec_dot, int64_t n, const char * src0_rows, size_t nb01, int64_t ir0_begin,
                      int64_t ir0_end, const void * src1_row, float * dst_row) {
    float tmp[kBlock];
    for (int64_t ir0 = ir0_begin; ir0 < ir0_end; ++ir0) {
        vec_dot((int) n, &tmp[ir0 - ir0_begin], 0, src0_rows + ir0 * nb01, 0, src1_row, 0, 1);
    }
    std::memcpy(dst_row + ir0_begin, tmp, (size_t) (ir0_end - ir0_begin) * sizeof(float));
}

// A grouped product's rows as one sequence: the m rows of call 0, then of call 1, and so on, cut
// into units of kGroupedRowUnit rows (a call's last unit may be shorter). Task ith of nth takes
// units [first, last), an even share of all of them: with a thread count that is not a multiple
// of the calls, dealing whole threads to the calls left some calls a thread short, and those held
// up the others (four key heads on 13 threads: three threads for three heads, four for one). A
// task's units may end one call and start the next.
constexpr int64_t kGroupedRowUnit = 2;

struct grouped_rows {
    int64_t units_per_call;
    int64_t first;
    int64_t last;

    grouped_rows(int64_t n_calls, int64_t m, int ith, int nth)
        : units_per_call((m + kGroupedRowUnit - 1) / kGroupedRowUnit),
          first(n_calls * units_per_call * ith / nth), last(n_calls * units_per_call * (ith + 1) / nth) {}

    // The call of unit u and the rows [r0, r1) of it that units [u, end) cover, end cut at the call.
    struct span {
        int64_t call, r0, r1, next;
    };
    span from(int64_t u, int64_t m) const {
        const int64_t call = u / units_per_call;
        const int64_t end  = std::min(last, (call + 1) * units_per_call);
        const int64_t r1   = std::min(m, (end - call * units_per_call) * kGroupedRowUnit);
        return {call, u % units_per_call * kGroupedRowUnit, r1, end};
    }
};

} // namespace qlfn::matmul

// One chunk of MUL_MAT: src0 rows [ir0_start, ir0_end) against result rows [ir1_start, ir1_end),
// nrc rows per dot-product call. src1 is read from wdata when it was converted.
extern "C" void ggml_compute_forward_mul_mat_one_chunk(const ggml_compute_params * params, ggml_tensor * dst,
                                                       int64_t nrc, int64_t ir0_start, int64_t ir0_end,
                                                       int64_t ir1_start, int64_t ir1_end);
