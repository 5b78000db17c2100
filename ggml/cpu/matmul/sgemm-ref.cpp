// Scalar reference of the tiled product: plain loops over the lanes the vector kernels keep.
// Relies on the half/bfloat16 conversions of the base layer and the Q8_0/Q4_0 block layouts.
#include "sgemm-ref.h"

#include <cmath>

#include "ggml-base.h"
#include "ggml-quants-blocks.h"

namespace qlfn::sgemm {
namespace {

float widen(float x) { return x; }
float widen(ggml_fp16_t x) { return GGML_FP16_TO_FP32(x); }
float widen(ggml_bf16_t x) { return GGML_BF16_TO_FP32(x); }

// Float addition is not associative, so the grouping is part of the result: the upper four lanes
// fold onto the lower four, then lanes 0 and 2 and lanes 1 and 3 pair up, giving ((0+4)+(2+6)) +
// ((1+5)+(3+7)).
float lanes_sum(const float (&lane)[8]) {
    float s[4];
    for (int q = 0; q < 4; ++q) {
        s[q] = lane[q] + lane[q + 4];
    }
    return (s[0] + s[2]) + (s[1] + s[3]);
}

// Lane q gathers the elements whose index l leaves remainder q modulo 8. Each step reads eight
// elements whole, so k must be a multiple of 8, which sgemm_ref checks first; k = 0 stores zeros.
template <class TA>
void float_ref(int64_t m, int64_t n, int64_t k, const TA * A, int64_t lda, const float * B, int64_t ldb,
               float * C, int64_t ldc) {
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < m; ++i) {
            float lane[8] = {};
            for (int64_t l = 0; l < k; l += 8) {
                for (int q = 0; q < 8; ++q) {
                    // The fused form rounds once; a separate multiply and add would round twice
                    // and could change the last bit.
                    lane[q] = std::fma(widen(A[i * lda + l + q]), B[j * ldb + l + q], lane[q]);
                }
            }
            C[j * ldc + i] = lanes_sum(lane);
        }
    }
}

int8_t value(const block_q8_0 & b, int e) { return b.qs[e]; }
// Byte 0x2F in qs[3] gives element 3 as 15 - 8 = 7 and element 19 as 2 - 8 = -6.
int8_t value(const block_q4_0 & b, int e) {
    return (int8_t) ((e < 16 ? b.qs[e] & 15 : b.qs[e - 16] >> 4) - 8);
}

// Here k, lda and ldb count blocks of 32 values, not elements.
template <class TA>
void q0_ref(int64_t m, int64_t n, int64_t k, const TA * A, int64_t lda, const block_q8_0 * B, int64_t ldb,
            float * C, int64_t ldc) {
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < m; ++i) {
            float lane[8] = {};
            for (int64_t l = 0; l < k; ++l) {
                const TA &         a     = A[i * lda + l];
                const block_q8_0 & b     = B[j * ldb + l];
                // The product of the two scales is rounded to float before it enters the
                // multiply-add, as in the tiles.
                const float        scale = GGML_FP16_TO_FP32(a.d) * GGML_FP16_TO_FP32(b.d);
                for (int q = 0; q < 8; ++q) {
                    int32_t w = 0;
                    for (int e = 4 * q; e < 4 * q + 4; ++e) {
                        w += value(a, e) * b.qs[e];
                    }
                    // The cast is exact: four products of at most 128 * 128 sum to 65536 at most,
                    // far below 2^24.
                    lane[q] = std::fma(scale, (float) w, lane[q]);
                }
            }
            C[j * ldc + i] = lanes_sum(lane);
        }
    }
}

} // namespace

// Returns false with C untouched for a combination it does not handle.
bool sgemm_ref(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb,
               float * C, int64_t ldc, int Atype, int Btype, int Ctype) {
    if (Ctype != GGML_TYPE_F32) {
        return false;
    }
    // The multiple-of-8 condition binds only float operands; quantised ones take any block count.
    const bool float_b = Btype == GGML_TYPE_F32 && k % 8 == 0;
    const auto * Bf    = static_cast<const float *>(B);
    const auto * Bq    = static_cast<const block_q8_0 *>(B);
    switch (Atype) {
    case GGML_TYPE_F32:
        if (!float_b) return false;
        float_ref(m, n, k, static_cast<const float *>(A), lda, Bf, ldb, C, ldc);
        return true;
    case GGML_TYPE_F16:
        if (!float_b) return false;
        float_ref(m, n, k, static_cast<const ggml_fp16_t *>(A), lda, Bf, ldb, C, ldc);
        return true;
    case GGML_TYPE_BF16:
        if (!float_b) return false;
        float_ref(m, n, k, static_cast<const ggml_bf16_t *>(A), lda, Bf, ldb, C, ldc);
        return true;
    case GGML_TYPE_Q8_0:
        if (Btype != GGML_TYPE_Q8_0) return false;
        q0_ref(m, n, k, static_cast<const block_q8_0 *>(A), lda, Bq, ldb, C, ldc);
        return true;
    case GGML_TYPE_Q4_0:
        if (Btype != GGML_TYPE_Q8_0) return false;
        q0_ref(m, n, k, static_cast<const block_q4_0 *>(A), lda, Bq, ldb, C, ldc);
        return true;
    default:
        return false;
    }
}

} // namespace qlfn::sgemm
