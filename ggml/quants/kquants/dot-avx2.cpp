// Dot products of Q2_K .. Q6_K against Q8_K activations, AVX2/FMA. Per 32-value group the codes
// times the activation codes go into 16-bit pair sums (maddubs), which madd scales by the sub-block
// multiplier into the eight 32-bit lanes; once per super-block the lanes are converted and FMA'd.
// Minimums use the activation group sums (bsums) instead of per-value work.
#include "dot-avx2.h"
#include "kquants-common.h"

namespace {

// The sixteen 16-value multipliers of a block, handed out in pairs: for 32-value group k the
// multiplier of its first 16 values in lanes 0..3 and of its last 16 in lanes 4..7. One byte
// shuffle per group instead of rebuilding the vector from two scalars.
struct pair_multipliers {
    __m256i first8, last8; // multipliers 0..7 / 8..15 as int16, in both 128-bit halves

    explicit pair_multipliers(__m256i m16)
        : first8(_mm256_permute2x128_si256(m16, m16, 0x00)), last8(_mm256_permute2x128_si256(m16, m16, 0x11)) {}

    __m256i get(int k) const {
        const int j = 4 * (k % 4);
        const __m256i pick = _mm256_setr_epi8(
            j, j + 1, j, j + 1, j, j + 1, j, j + 1, j, j + 1, j, j + 1, j, j + 1, j, j + 1,
            j + 2, j + 3, j + 2, j + 3, j + 2, j + 3, j + 2, j + 3, j + 2, j + 3, j + 2, j + 3, j + 2, j + 3, j + 2, j + 3);
        return _mm256_shuffle_epi8(k < 4 ? first8 : last8, pick);
    }
};

inline __m256i load32(const void * p) {
    return _mm256_loadu_si256((const __m256i *) p);
}

// The eight 6-bit scales and minimums of a Q4_K / Q5_K scales array as 16-bit words: scales in
// words 0..7, minimums in words 8..15, unpacked with word operations instead of one group at a time.
inline __m256i unpack_scales_mins(const uint8_t * scales) {
    uint32_t w[3];
    memcpy(w, scales, 12);
    const uint32_t six = 0x3f3f3f3f, low4 = 0x0f0f0f0f, two = 0x03030303;
    const __m128i  u   = _mm_setr_epi32((int) (w[0] & six), (int) ((w[2] & low4) | (((w[0] >> 6) & two) << 4)),
                                        (int) (w[1] & six), (int) (((w[2] >> 4) & low4) | (((w[1] >> 6) & two) << 4)));
    return _mm256_cvtepu8_epi16(u);
}

// The eight group sums b_j = bsums[2j] + bsums[2j+1] of a Q8_K block as 16-bit lanes.
inline __m128i paired_bsums(const block_q8_K & y) {
    const __m256i b32 = _mm256_madd_epi16(load32(y.bsums), _mm256_set1_epi16(1));
    return _mm_packs_epi32(_mm256_castsi256_si128(b32), _mm256_extracti128_si256(b32, 1));
}

// The 32-bit lanes of sum_j scale_j (codes of group j . activations of group j) of a Q4_K or
// (with fifth bits qh) Q5_K super-block: four 64-value steps of two nibble groups each. sm16: the
// scales in words 0..7 (unpack_scales_mins).
template <bool has_fifth_bit>
inline __m256i scaled_code_lanes(const uint8_t * qs, const uint8_t * qh, const int8_t * yqs, __m256i sm16) {
    const __m256i low4 = _mm256_set1_epi8(0xF);
    const __m256i sixteen = _mm256_set1_epi8(16);
    const __m256i first8 = _mm256_permute2x128_si256(sm16, sm16, 0x00);
    __m256i lanes = _mm256_setzero_si256();
    for (int c = 0; c < 4; ++c) {
        const __m256i q = quant_load_once(qs + 32 * c);
        __m256i lo = _mm256_and_si256(q, low4);
        __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
        if constexpr (has_fifth_bit) {
            const __m256i hbits = load32(qh);
            const __m256i blo = _mm256_set1_epi8((char) (1 << (2 * c)));
            const __m256i bhi = _mm256_set1_epi8((char) (1 << (2 * c + 1)));
            lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(hbits, blo), blo), sixteen));
            hi = _mm256_or_si256(hi, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(hbits, bhi), bhi), sixteen));
        }
        const __m256i plo = _mm256_maddubs_epi16(lo, load32(yqs + 64 * c));
        const __m256i phi = _mm256_maddubs_epi16(hi, load32(yqs + 64 * c + 32));
        lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(plo, quant_spread_word(first8, 2 * c)));
        lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(phi, quant_spread_word(first8, 2 * c + 1)));
    }
    return lanes;
}

} // namespace

namespace {

// The sixteen signed 6-bit scales of a Q3_K block as int16, unpacked with word operations: low
// nibbles from bytes 0..7, the two high bits from bytes 8..11.
inline __m256i q3_scales(const uint8_t * scales) {
    uint32_t w[3];
    memcpy(w, scales, 12);
    const uint32_t low4 = 0x0f0f0f0f, two = 0x03030303;
    const uint32_t u[4] = {
        (w[0] & low4) | (((w[2] >> 0) & two) << 4),
        (w[1] & low4) | (((w[2] >> 2) & two) << 4),
        ((w[0] >> 4) & low4) | (((w[2] >> 4) & two) << 4),
        ((w[1] >> 4) & low4) | (((w[2] >> 6) & two) << 4),
    };
    const __m128i s = _mm_sub_epi8(_mm_loadu_si128((const __m128i *) u), _mm_set1_epi8(32));
    return _mm256_cvtepi8_epi16(s);
}

} // namespace

void ggml_vec_dot_q2_K_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i three = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float S = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float Smin = -y[i].d * GGML_FP16_TO_FP32(x[i].dmin);

        const __m128i sc8 = _mm_loadu_si128((const __m128i *) x[i].scales);
        const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc8, 4), _mm_set1_epi8(0xF)));
        const __m256i min_lanes = _mm256_madd_epi16(mins, load32(y[i].bsums));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(Smin), _mm256_cvtepi32_ps(min_lanes), acc);

        const pair_multipliers mult(_mm256_cvtepu8_epi16(_mm_and_si128(sc8, _mm_set1_epi8(0xF))));
        __m256i lanes = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q = load32(x[i].qs + 32 * h);
            for (int p = 0; p < 4; ++p) {
                const __m256i q2 = _mm256_and_si256(_mm256_srli_epi16(q, 2 * p), three);
                const __m256i pairs = _mm256_maddubs_epi16(q2, load32(y[i].qs + 128 * h + 32 * p));
                lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(pairs, mult.get(4 * h + p)));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(S), _mm256_cvtepi32_ps(lanes), acc);
    }
    *s = simd::avx2::hsum_fold(acc);
}

namespace {

// The block steps of Q3_K .. Q6_K. A several-row form (quant_dot_upto4) gives the same bits but
// did not pay: 0-10 % on one thread, and at 15 threads on a loaded machine Q6_K ran at half the
// speed of rows one at a time (four streams per thread from memory), so they go row by row.
struct q3_K_block : quant_plain_block {
    quant_scaled_lanes operator()(const block_q3_K & x, const block_q8_K & y) const {
        const __m256i three = _mm256_set1_epi8(3);
        const __m256i four = _mm256_set1_epi8(4);
        const pair_multipliers mult(q3_scales(x.scales));
        const __m256i hbits = load32(x.hmask);
        __m256i lanes = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q = load32(x.qs + 32 * h);
            for (int p = 0; p < 4; ++p) {
                const __m256i bit = _mm256_set1_epi8((char) (1 << (4 * h + p)));
                const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(hbits, bit), _mm256_setzero_si256());
                const __m256i q2 = _mm256_and_si256(_mm256_srli_epi16(q, 2 * p), three);
                const __m256i qy = load32(y.qs + 128 * h + 32 * p);
                const __m256i pairs = _mm256_sub_epi16(_mm256_maddubs_epi16(q2, qy),
                                                       _mm256_maddubs_epi16(_mm256_and_si256(clear, four), qy));
                lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(pairs, mult.get(4 * h + p)));
            }
        }
        return quant_scaled_lanes{GGML_FP16_TO_FP32(x.d) * y.d, lanes};
    }
};

// The minimums go to a four-lane accumulator of their own, added to the row's sum at the end.
struct q4_K_block {
    __m128 acc_m = _mm_setzero_ps();

    quant_scaled_lanes operator()(const block_q4_K & x, const block_q8_K & y) {
        const float   Smin = -y.d * GGML_FP16_TO_FP32(x.dmin);
        const __m256i sm16 = unpack_scales_mins(x.scales);

        // b_j = bsums[2j] + bsums[2j+1]; lane k = m_2k b_2k + m_2k+1 b_2k+1.
        const __m128i m16 = _mm256_extracti128_si256(sm16, 1);
        acc_m = _mm_fmadd_ps(_mm_set1_ps(Smin), _mm_cvtepi32_ps(_mm_madd_epi16(paired_bsums(y), m16)), acc_m);

        return quant_scaled_lanes{y.d * GGML_FP16_TO_FP32(x.d), scaled_code_lanes<false>(x.qs, nullptr, y.qs, sm16)};
    }
    float finish(float sum) const { return simd::avx2::hsum_fold4(acc_m) + sum; }
};

// The minimums' term in a scalar, block by block.
struct q5_K_block {
    float C = 0.0f;

    quant_scaled_lanes operator()(const block_q5_K & x, const block_q8_K & y) {
        const float   Smin = -y.d * GGML_FP16_TO_FP32(x.dmin);
        const __m256i sm16 = unpack_scales_mins(x.scales);
        // T = sum of m_j (bsums[2j] + bsums[2j+1]), an exact integer.
        __m128i t = _mm_madd_epi16(paired_bsums(y), _mm256_extracti128_si256(sm16, 1));
        t = _mm_add_epi32(t, _mm_unpackhi_epi64(t, t));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 1));
        C += (float) _mm_cvtsi128_si32(t) * Smin;

        return quant_scaled_lanes{y.d * GGML_FP16_TO_FP32(x.d), scaled_code_lanes<true>(x.qs, x.qh, y.qs, sm16)};
    }
    float finish(float sum) const { return sum + C; }
};

struct q6_K_block : quant_plain_block {
    quant_scaled_lanes operator()(const block_q6_K & x, const block_q8_K & y) const {
        const __m256i low4 = _mm256_set1_epi8(0xF);
        const __m256i three = _mm256_set1_epi8(3);
        const __m256i offset = _mm256_set1_epi8(32);
        const pair_multipliers mult(_mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x.scales)));
        __m256i lanes = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i ql0 = load32(x.ql + 64 * h);
            const __m256i ql1 = load32(x.ql + 64 * h + 32);
            const __m256i qh = load32(x.qh + 32 * h);
            const __m256i low[4] = {
                _mm256_and_si256(ql0, low4), _mm256_and_si256(ql1, low4),
                _mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4), _mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4)};
            for (int p = 0; p < 4; ++p) {
                const __m256i top = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * p), three);
                const __m256i q6 = _mm256_or_si256(low[p], _mm256_slli_epi16(top, 4));
                const __m256i qy = load32(y.qs + 128 * h + 32 * p);
                const __m256i pairs = _mm256_sub_epi16(_mm256_maddubs_epi16(q6, qy), _mm256_maddubs_epi16(offset, qy));
                lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(pairs, mult.get(4 * h + p)));
            }
        }
        return quant_scaled_lanes{GGML_FP16_TO_FP32(x.d) * y.d, lanes};
    }
};

} // namespace

void ggml_vec_dot_q3_K_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = quant_dot_one<block_q3_K, block_q8_K, QK_K>(n, vx, vy, q3_K_block{});
}

void ggml_vec_dot_q4_K_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = quant_dot_one<block_q4_K, block_q8_K, QK_K>(n, vx, vy, q4_K_block{});
}

void ggml_vec_dot_q5_K_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = quant_dot_one<block_q5_K, block_q8_K, QK_K>(n, vx, vy, q5_K_block{});
}

void ggml_vec_dot_q6_K_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = quant_dot_one<block_q6_K, block_q8_K, QK_K>(n, vx, vy, q6_K_block{});
}

namespace {

// Four Q4_K rows bx bytes apart with q4_K_block's lanes and terms, the minimums of a pair of rows
// side by side in one 256-bit accumulator (row 2p in the lower half, 2p + 1 in the upper): each
// half takes its row's four-lane FMAs in block order and is folded as q4_K_block's accumulator is.
// Four 128-bit chains beside four 256-bit ones did not fit the registers (the loop spilled), and a
// pair's minimum factors are one vector product; about a twentieth faster in cache.
void q4_K_rows4(int n, float * s, const void * vx, size_t bx, const void * vy) {
    const block_q8_K * y  = static_cast<const block_q8_K *>(vy);
    const block_q4_K * x0 = quant_row<block_q4_K>(vx, bx, 0), * x1 = quant_row<block_q4_K>(vx, bx, 1);
    const block_q4_K * x2 = quant_row<block_q4_K>(vx, bx, 2), * x3 = quant_row<block_q4_K>(vx, bx, 3);
    // Named accumulators: held in an array, they went to memory every block.
    __m256    acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0, acc_m01 = acc0, acc_m23 = acc0;
    const int nb = n / QK_K;
    for (int i = 0; i < nb; ++i) {
        quant_prefetch_rows_ahead(x0, i);
        quant_prefetch_rows_ahead(x1, i);
        quant_prefetch_rows_ahead(x2, i);
        quant_prefetch_rows_ahead(x3, i);
        const __m128i b16   = paired_bsums(y[i]);
        const __m256i b16x2 = _mm256_set_m128i(b16, b16);
        const __m256  neg_d = _mm256_set1_ps(-y[i].d);
        const auto    pair  = [&](const block_q4_K & a, const block_q4_K & b, __m256 & acc_a, __m256 & acc_b,
                                  __m256 & acc_m) {
            const __m256i sm_a = unpack_scales_mins(a.scales), sm_b = unpack_scales_mins(b.scales);
            // -d_y * dmin of each row, as q4_K_block's Smin; minimums in words 8..15 of sm_a, sm_b.
            const __m256  smin = _mm256_mul_ps(neg_d, _mm256_set_m128(_mm256_castps256_ps128(quant_broadcast_half(b.dmin)),
                                                                      _mm256_castps256_ps128(quant_broadcast_half(a.dmin))));
            const __m256i mins = _mm256_permute2x128_si256(sm_a, sm_b, 0x31);
            acc_m = _mm256_fmadd_ps(smin, _mm256_cvtepi32_ps(_mm256_madd_epi16(b16x2, mins)), acc_m);
            const __m256i lanes_a = scaled_code_lanes<false>(a.qs, nullptr, y[i].qs, sm_a);
            acc_a = _mm256_fmadd_ps(_mm256_set1_ps(y[i].d * GGML_FP16_TO_FP32(a.d)), _mm256_cvtepi32_ps(lanes_a), acc_a);
            const __m256i lanes_b = scaled_code_lanes<false>(b.qs, nullptr, y[i].qs, sm_b);
            acc_b = _mm256_fmadd_ps(_mm256_set1_ps(y[i].d * GGML_FP16_TO_FP32(b.d)), _mm256_cvtepi32_ps(lanes_b), acc_b);
        };
        pair(x0[i], x1[i], acc0, acc1, acc_m01);
        pair(x2[i], x3[i], acc2, acc3, acc_m23);
    }
    s[0] = simd::avx2::hsum_fold4(_mm256_castps256_ps128(acc_m01)) + simd::avx2::hsum_fold(acc0);
    s[1] = simd::avx2::hsum_fold4(_mm256_extractf128_ps(acc_m01, 1)) + simd::avx2::hsum_fold(acc1);
    s[2] = simd::avx2::hsum_fold4(_mm256_castps256_ps128(acc_m23)) + simd::avx2::hsum_fold(acc2);
    s[3] = simd::avx2::hsum_fold4(_mm256_extractf128_ps(acc_m23, 1)) + simd::avx2::hsum_fold(acc3);
}

} // namespace

void ggml_vec_dot_rows_q4_K_q8_K_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    GGML_ASSERT(n_rows >= 0 && n_rows <= 4);
    if (n_rows == 4) {
        q4_K_rows4(n, s, vx, bx, vy);
        return;
    }
    quant_dot_upto4<block_q4_K, block_q8_K, QK_K>(n, s, vx, bx, vy, n_rows, q4_K_block{});
}

void ggml_vec_dot_rows_q5_K_q8_K_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    quant_dot_upto4<block_q5_K, block_q8_K, QK_K>(n, s, vx, bx, vy, n_rows, q5_K_block{});
}

void ggml_vec_dot_rows_q6_K_q8_K_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    quant_dot_upto4<block_q6_K, block_q8_K, QK_K>(n, s, vx, bx, vy, n_rows, q6_K_block{});
}

// The entries of the traits: the AVX-512 forms (dot-avx512.cpp) where the processor has them.
void ggml_vec_dot_q2_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    static const quant_vec_dot_fn dot = quant_dot_form(ggml_vec_dot_q2_K_q8_K_avx2, ggml_vec_dot_q2_K_q8_K_avx512);
    dot(n, s, bs, vx, bx, vy, by, nrc);
}

void ggml_vec_dot_q3_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    static const quant_vec_dot_fn dot = quant_dot_form(ggml_vec_dot_q3_K_q8_K_avx2, ggml_vec_dot_q3_K_q8_K_avx512);
    dot(n, s, bs, vx, bx, vy, by, nrc);
}

void ggml_vec_dot_q4_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    static const quant_vec_dot_fn dot = quant_dot_form(ggml_vec_dot_q4_K_q8_K_avx2, ggml_vec_dot_q4_K_q8_K_avx512);
    dot(n, s, bs, vx, bx, vy, by, nrc);
}

void ggml_vec_dot_q5_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    static const quant_vec_dot_fn dot = quant_dot_form(ggml_vec_dot_q5_K_q8_K_avx2, ggml_vec_dot_q5_K_q8_K_avx512);
    dot(n, s, bs, vx, bx, vy, by, nrc);
}

void ggml_vec_dot_q6_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    static const quant_vec_dot_fn dot = quant_dot_form(ggml_vec_dot_q6_K_q8_K_avx2, ggml_vec_dot_q6_K_q8_K_avx512);
    dot(n, s, bs, vx, bx, vy, by, nrc);
}
