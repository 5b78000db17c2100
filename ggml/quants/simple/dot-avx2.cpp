// Dot products of the 32-value formats against their activation blocks (Q8_0 or Q8_1), AVX2/FMA.
// Per block: codes times activation codes into eight exact integer lanes, then one FMA by the
// product of the two scales; Q4_1 and Q5_1 add the offset term m * s in a scalar, block by block.
// Q4_0 and Q8_0 also have the several-row form of matrix-vector products (same blocks, same bits;
// Q4_0's has an AVX-512 form in dot-avx512.cpp).
#include "dot-avx2.h"
#include "ggml-quants-blocks.h"
#include "ggml-quants.h"

namespace {

inline float block_scale(ggml_fp16_t a, ggml_fp16_t b) {
    return GGML_FP16_TO_FP32(a) * GGML_FP16_TO_FP32(b);
}

// The scaled lanes of one block pair, shared by the one-row and several-row products.
// (nibble - 8) * y as nibble * y - 8 * y in the 16-bit pair sums: exact, and cheaper than moving
// the sign of the code onto the activation.
struct q4_0_block : quant_plain_block {
    quant_scaled_lanes operator()(const block_q4_0 & x, const block_q8_0 & y) const {
        const __m256i qy    = _mm256_loadu_si256((const __m256i *) y.qs);
        const __m256i pairs = _mm256_sub_epi16(_mm256_maddubs_epi16(quant_nibbles_32_fast(x.qs), qy),
                                               _mm256_maddubs_epi16(_mm256_set1_epi8(8), qy));
        return quant_scaled_lanes{block_scale(y.d, x.d), _mm256_madd_epi16(pairs, _mm256_set1_epi16(1))};
    }
};

struct q8_0_block : quant_plain_block {
    quant_scaled_lanes operator()(const block_q8_0 & x, const block_q8_0 & y) const {
        const __m256i qx = _mm256_loadu_si256((const __m256i *) x.qs);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y.qs);
        return quant_scaled_lanes{block_scale(y.d, x.d), simd::avx2::dot_i8(qx, qy)};
    }
};

// Codes 0..31 from the low nibbles and the fifth-bit word of a Q5 block.
inline __m256i q5_codes(const uint8_t * qs, const uint8_t * qh) {
    const __m256i hi = _mm256_and_si256(quant_bits_32(qh), _mm256_set1_epi8(16));
    return _mm256_or_si256(quant_nibbles_32(qs), hi);
}

} // namespace

void ggml_vec_dot_q4_0_q8_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = quant_dot_row<block_q4_0, block_q8_0>(n / QK8_0, vx, vy, q4_0_block{});
}

void ggml_vec_dot_q4_1_q8_1(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    float offsets = 0.0f;
    const auto block = [&](const block_q4_1 & x, const block_q8_1 & y) {
        offsets += GGML_FP16_TO_FP32(x.m) * GGML_FP16_TO_FP32(y.s);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y.qs);
        return quant_scaled_lanes{block_scale(y.d, x.d), simd::avx2::dot_u8_i8(quant_nibbles_32(x.qs), qy)};
    };
    const float sum = quant_dot_row<block_q4_1, block_q8_1>(n / QK8_1, vx, vy, block);
    *s = sum + offsets;
}

void ggml_vec_dot_q5_0_q8_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = quant_dot_row<block_q5_0, block_q8_0>(n / QK8_0, vx, vy, [](const block_q5_0 & x, const block_q8_0 & y) {
        const __m256i qx = _mm256_sub_epi8(q5_codes(x.qs, x.qh), _mm256_set1_epi8(16));
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y.qs);
        return quant_scaled_lanes{block_scale(y.d, x.d), simd::avx2::dot_i8(qx, qy)};
    });
}

void ggml_vec_dot_q5_1_q8_1(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    float offsets = 0.0f;
    const auto block = [&](const block_q5_1 & x, const block_q8_1 & y) {
        offsets += GGML_FP16_TO_FP32(y.s) * GGML_FP16_TO_FP32(x.m);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y.qs);
        return quant_scaled_lanes{block_scale(x.d, y.d), simd::avx2::dot_u8_i8(q5_codes(x.qs, x.qh), qy)};
    };
    const float sum = quant_dot_row<block_q5_1, block_q8_1>(n / QK8_1, vx, vy, block);
    *s = sum + offsets;
}

void ggml_vec_dot_q8_0_q8_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = quant_dot_row<block_q8_0, block_q8_0>(n / QK8_0, vx, vy, q8_0_block{});
}

namespace {

// Four Q4_0 rows bx bytes apart, block by block, with q4_0_block's lanes and the one-row fold.
// Each block's factor is the product of the two broadcast halves as a vector multiply: the same
// single rounding in every lane as the one-row form's scalar product, without its shuffle per row
// and block (at one thread the row loop, not memory, set the pace: about a tenth faster in cache).
// The activation's codes, their 8 y pair sums and its factor are read once per block.
void q4_0_rows4(int n, float * s, const void * vx, size_t bx, const void * vy) {
    const block_q8_0 * y  = static_cast<const block_q8_0 *>(vy);
    const block_q4_0 * x0 = quant_row<block_q4_0>(vx, bx, 0), * x1 = quant_row<block_q4_0>(vx, bx, 1);
    const block_q4_0 * x2 = quant_row<block_q4_0>(vx, bx, 2), * x3 = quant_row<block_q4_0>(vx, bx, 3);
    const __m256i      eight = _mm256_set1_epi8(8), ones = _mm256_set1_epi16(1);
    __m256             acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    const int          nb = n / QK8_0;
    const auto         block = [&](int i) {
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[i].qs);
        const __m256i y8 = _mm256_maddubs_epi16(eight, qy);
        const __m256  dy = quant_broadcast_half(y[i].d);
        const auto    row = [&](const block_q4_0 & x, __m256 acc) {
            const __m256i pairs = _mm256_sub_epi16(_mm256_maddubs_epi16(quant_nibbles_32_fast(x.qs), qy), y8);
            const __m256  scale = _mm256_mul_ps(dy, quant_broadcast_half(x.d));
            return _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(_mm256_madd_epi16(pairs, ones)), acc);
        };
        acc0 = row(x0[i], acc0);
        acc1 = row(x1[i], acc1);
        acc2 = row(x2[i], acc2);
        acc3 = row(x3[i], acc3);
    };
    // Three blocks (54 bytes) a step, each row asking for its line ahead once a step, as
    // quant_prefetch_rows_ahead does every third block: the test of the block index on every block
    // (a multiply, a compare and a branch) is gone. In cache 1.03x on a quiet core, 1.14x while
    // its other hardware thread was busy. The blocks left over go one by one, in order.
    int i = 0;
    for (; i + 3 <= nb; i += 3) {
        _mm_prefetch(reinterpret_cast<const char *>(x0 + i) + k_quant_rows_prefetch_bytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(x1 + i) + k_quant_rows_prefetch_bytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(x2 + i) + k_quant_rows_prefetch_bytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(x3 + i) + k_quant_rows_prefetch_bytes, _MM_HINT_T0);
        block(i);
        block(i + 1);
        block(i + 2);
    }
    for (; i < nb; ++i) {
        block(i);
    }
    s[0] = simd::avx2::hsum_fold(acc0);
    s[1] = simd::avx2::hsum_fold(acc1);
    s[2] = simd::avx2::hsum_fold(acc2);
    s[3] = simd::avx2::hsum_fold(acc3);
}

} // namespace

void ggml_vec_dot_rows_q4_0_q8_0_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    GGML_ASSERT(n_rows >= 0 && n_rows <= 4);
    if (n_rows == 4) {
        q4_0_rows4(n, s, vx, bx, vy);
        return;
    }
    quant_dot_upto4<block_q4_0, block_q8_0, QK8_0>(n, s, vx, bx, vy, n_rows, q4_0_block{});
}

// The entry of the several-row table: the AVX-512 form (dot-avx512.cpp) where the processor has it.
void ggml_vec_dot_rows_q4_0_q8_0(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    static const ggml_vec_dot_rows_t dot = quant_has_avx512_gfni_dots() ? ggml_vec_dot_rows_q4_0_q8_0_avx512
                                                                          : ggml_vec_dot_rows_q4_0_q8_0_avx2;
    dot(n, s, vx, bx, vy, n_rows);
}

void ggml_vec_dot_rows_q8_0_q8_0(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    quant_dot_upto4<block_q8_0, block_q8_0, QK8_0>(n, s, vx, bx, vy, n_rows, q8_0_block{});
}
