// Flash attention's grouped F16 and Q8_0 key dots and weighted value rows for processors with
// AVX-512 VNNI. An F16 key dot holds the eight-lane chains of two keys against one query row in
// a register: each half takes the widened values, the multiply-adds from zero in chunk order and
// the lane sums of the AVX2 form (dot_f16_keys in flash-attn.cpp) for its key, in half the
// multiply-adds. The value rows are the templates of flash-attn-rows.h on sixteen lanes. For Q8_0
// keys too a 512-bit register holds the eight-lane chains of two keys against one query row. Each
// block's lanes are exact integers for every byte value without the sign trick: the query's codes
// offset by 128 are unsigned, so vpdpbusd forms sum (q + 128) k in each lane, started from
// -128 sum k (the same instruction on the key's codes alone), the very lanes of the AVX2 form.
// The scale (the two blocks' scales' product), the conversion, one FMA per block in block order
// and the final fold are the AVX2 form's (dot_q8_0_keys in flash-attn.cpp), so every score has
// its bits.
//
// Built with AVX-512 flags and called only where quant_has_avx512_dots() holds: everything here
// has internal linkage except the lookup, so no AVX-512 copy of a helper can serve the AVX2 code.

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "ops/flash-attn-avx512.h"
#include "ops/flash-attn-rows.h"

#include "simd-avx512.h"

#include <immintrin.h>

#include <array>
#include <utility>

namespace {

// Key pairs scored at once for R rows: up to eight registers of chains (sixteen chains), enough
// independent FMAs to hide their latency behind the integer work.
constexpr int pairs_for(int R) { return R <= 2 ? 4 : R <= 4 ? 2 : 1; }

// The scales of blocks a and b as floats, a's in the lower eight lanes and b's in the upper.
inline __m512 scale_pair(const block_q8_0 & a, const block_q8_0 & b) {
    const __m256i h = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16((short) a.d)),
                                              _mm_set1_epi16((short) b.d), 1);
    return _mm512_cvtph_ps(h);
}

// The eight-lane fold ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)) of the sixteen chains of
// v[0..7] at once, every addition with the operands of the AVX2 fold. Lane 4j + e of the result is
// the fold of: the lower chain of v[e] (j = 0), its upper chain (j = 1), the lower chain of
// v[e + 4] (j = 2), its upper chain (j = 3).
inline __m512 fold_each(const __m512 * v) {
    __m512 h[4]; // 128-bit lane j: the halves of one chain added
    for (int q = 0; q < 4; q++) {
        h[q] = _mm512_add_ps(_mm512_shuffle_f32x4(v[q], v[q + 4], 0x88), _mm512_shuffle_f32x4(v[q], v[q + 4], 0xdd));
    }
    // Elements 2, 3 onto 0, 1 (of two registers at once), then element 1 onto 0.
    const __m512 a = _mm512_add_ps(_mm512_shuffle_ps(h[0], h[1], 0x44), _mm512_shuffle_ps(h[0], h[1], 0xee));
    const __m512 b = _mm512_add_ps(_mm512_shuffle_ps(h[2], h[3], 0x44), _mm512_shuffle_ps(h[2], h[3], 0xee));
    return _mm512_add_ps(_mm512_shuffle_ps(a, b, 0x88), _mm512_shuffle_ps(a, b, 0xdd));
}

// 2·pairs_for(R) keys against R rows. Register c = r·P + p holds row r against keys 2p (lower
// half) and 2p + 1 (upper half).
template <int R>
void dot_keys(int64_t D, const block_q8_0 * const * k, const uint8_t * q_codes, const float * qd,
              float (*sc)[kFlashAttnTile], const int * t) {
    constexpr int P = pairs_for(R), n = R * P;
    static_assert(n <= 8, "sixteen chains at most");
    const int64_t nb = D / QK8_0; // at least one: the head holds whole blocks
    const __m512i offset = _mm512_set1_epi8((char) 0x80);
    __m512 acc[n];
    // The chains' step over block i, from acc or (first) from zero, written out apart so that no
    // zeroed copy of the chains sits in memory beside the registers.
    const auto step = [&](int64_t i, bool first) __attribute__((always_inline)) {
        __m512i kv[P], start[P];
        __m512 dk[P];
        for (int p = 0; p < P; p++) {
            const block_q8_0 & a = k[2 * p][i];
            const block_q8_0 & b = k[2 * p + 1][i];
            kv[p] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) a.qs)),
                                       _mm256_loadu_si256((const __m256i *) b.qs), 1);
            start[p] = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_dpbusd_epi32(_mm512_setzero_si512(), offset, kv[p]));
            dk[p] = scale_pair(a, b);
        }
        for (int r = 0; r < R; r++) {
            const __m512i qv = _mm512_broadcast_i64x4(_mm256_loadu_si256((const __m256i *) (q_codes + (r * nb + i) * QK8_0)));
            const __m512 dq = _mm512_set1_ps(qd[r * nb + i]);
            for (int p = 0; p < P; p++) {
                const __m512i lanes = _mm512_dpbusd_epi32(start[p], qv, kv[p]);
                const __m512 scale = _mm512_mul_ps(dq, dk[p]);
                acc[r * P + p] = _mm512_fmadd_ps(scale, _mm512_cvtepi32_ps(lanes), first ? _mm512_setzero_ps() : acc[r * P + p]);
            }
        }
    };
    step(0, true);
    for (int64_t i = 1; i < nb; i++) {
        step(i, false);
    }
    const __m512 z = _mm512_setzero_ps();
    const __m512 v[8] = {acc[0], 1 < n ? acc[1 % n] : z, 2 < n ? acc[2 % n] : z, 3 < n ? acc[3 % n] : z,
                         4 < n ? acc[4 % n] : z, 5 < n ? acc[5 % n] : z, 6 < n ? acc[6 % n] : z,
                         7 < n ? acc[7 % n] : z};
    alignas(64) float s[16];
    _mm512_store_ps(s, fold_each(v));
    for (int r = 0; r < R; r++) {
        for (int p = 0; p < P; p++) {
            const int c = r * P + p;
            const int lane = (c < 4 ? 0 : 8) + c % 4;
            sc[r][t[2 * p]] = s[lane];
            sc[r][t[2 * p + 1]] = s[lane + 4];
        }
    }
}

// Eight half values of keys a and b at element i, widened: a in lanes 0-7, b in 8-15.
inline __m512 load_key_pair(const ggml_fp16_t * a, const ggml_fp16_t * b, int64_t i) {
    const __m128i lo = _mm_loadu_si128((const __m128i *) (a + i));
    const __m128i hi = _mm_loadu_si128((const __m128i *) (b + i));
    return _mm512_cvtph_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
}

// Eight floats in both halves.
inline __m512 load_twice(const float * p) {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_loadu_pd((const double *) p)));
}

// The AVX2 lane sum's first step for both halves: [lo.lo + lo.hi, hi.lo + hi.hi].
inline __m256 join_halves(__m512 v) {
    const __m512 lo = _mm512_shuffle_f32x4(v, v, 0x08); // 128-bit quarters 0 and 2 first
    const __m512 hi = _mm512_shuffle_f32x4(v, v, 0x0d); // quarters 1 and 3
    return _mm256_add_ps(_mm512_castps512_ps256(lo), _mm512_castps512_ps256(hi));
}

// Key pairs scored at once for R rows: up to sixteen chains, sixteen keys.
constexpr int f16_pairs_for(int R) { return R <= 2 ? 8 : 16 / R; }

// 2·P keys against R rows. Register c = r·P + p holds row r against keys 2p (lower half) and
// 2p + 1 (upper half).
template <int R, int P>
void dot_f16_keys(int64_t D, const ggml_fp16_t * const * k, const float * const * q, float (*sc)[kFlashAttnTile],
                  const int * t) {
    constexpr int n = R * P;
    static_assert(n <= 16 && 2 * P <= 16, "sixteen chains and keys at most");
    __m512 acc[n];
    // The first chunk starts every chain from zero, written out as in the AVX2 form.
    {
        __m512 kv[P];
        for (int p = 0; p < P; p++) {
            kv[p] = load_key_pair(k[2 * p], k[2 * p + 1], 0);
        }
        for (int r = 0; r < R; r++) {
            const __m512 qv = load_twice(q[r]);
            for (int p = 0; p < P; p++) {
                acc[r * P + p] = _mm512_fmadd_ps(kv[p], qv, _mm512_setzero_ps());
            }
        }
    }
    for (int64_t i = 8; i < D; i += 8) {
        __m512 kv[P];
        for (int p = 0; p < P; p++) {
            kv[p] = load_key_pair(k[2 * p], k[2 * p + 1], i);
        }
        for (int r = 0; r < R; r++) {
            const __m512 qv = load_twice(q[r] + i);
            for (int p = 0; p < P; p++) {
                acc[r * P + p] = _mm512_fmadd_ps(kv[p], qv, acc[r * P + p]);
            }
        }
    }
    // Four registers' eight chains at a time: lane j < 4 the sum of the lower chain of register
    // 4g + j, lane j + 4 of its upper one, each by the additions of the AVX2 hsum in its order.
    constexpr int G = (n + 3) / 4;
    alignas(32) float s[8 * G];
    const __m512 z = _mm512_setzero_ps();
    for (int g = 0; g < G; g++) {
        __m256 h[4];
        for (int j = 0; j < 4; j++) {
            h[j] = join_halves(4 * g + j < n ? acc[(4 * g + j) % n] : z);
        }
        _mm256_store_ps(s + 8 * g, _mm256_hadd_ps(_mm256_hadd_ps(h[0], h[1]), _mm256_hadd_ps(h[2], h[3])));
    }
    for (int r = 0; r < R; r++) {
        for (int p = 0; p < P; p++) {
            const int c = r * P + p;
            sc[r][t[2 * p]] = s[8 * (c / 4) + c % 4];
            sc[r][t[2 * p + 1]] = s[8 * (c / 4) + c % 4 + 4];
        }
    }
}

// The forms for R = 1 .. 8 rows: as many pairs as fit, or one.
template <int... Rs>
constexpr std::array<flash_attn_f16_keys, sizeof...(Rs)> f16_forms(std::integer_sequence<int, Rs...>, bool pair) {
    return {{(pair ? flash_attn_f16_keys{dot_f16_keys<Rs + 1, 1>, 2}
                   : flash_attn_f16_keys{dot_f16_keys<Rs + 1, f16_pairs_for(Rs + 1)>, 2 * f16_pairs_for(Rs + 1)})...}};
}

} // namespace

flash_attn_f16_keys flash_attn_f16_keys_avx512(int R, bool pair) {
    static constexpr std::array<flash_attn_f16_keys, 8> forms = f16_forms(std::make_integer_sequence<int, 8>{}, false);
    static constexpr std::array<flash_attn_f16_keys, 8> pairs = f16_forms(std::make_integer_sequence<int, 8>{}, true);
    return (pair ? pairs : forms)[R - 1];
}

flash_attn_q8_0_keys flash_attn_q8_0_keys_avx512(int R) {
    static constexpr flash_attn_q8_0_keys forms[8] = {
        {dot_keys<1>, 2 * pairs_for(1)}, {dot_keys<2>, 2 * pairs_for(2)}, {dot_keys<3>, 2 * pairs_for(3)},
        {dot_keys<4>, 2 * pairs_for(4)}, {dot_keys<5>, 2 * pairs_for(5)}, {dot_keys<6>, 2 * pairs_for(6)},
        {dot_keys<7>, 2 * pairs_for(7)}, {dot_keys<8>, 2 * pairs_for(8)}};
    return forms[R - 1];
}

flash_attn_mad_f16_fn flash_attn_mad_f16_avx512(int R) {
    using S = simd::avx512;
    static constexpr flash_attn_mad_f16_fn forms[8] = {mad_f16_rows<S, 1>, mad_f16_rows<S, 2>, mad_f16_rows<S, 3>,
                                                       mad_f16_rows<S, 4>, mad_f16_rows<S, 5>, mad_f16_rows<S, 6>,
                                                       mad_f16_rows<S, 7>, mad_f16_rows<S, 8>};
    return forms[R - 1];
}

flash_attn_mad_q8_0_fn flash_attn_mad_q8_0_avx512(int R) {
    using S = simd::avx512;
    static constexpr flash_attn_mad_q8_0_fn forms[8] = {mad_q8_0_rows<S, 1>, mad_q8_0_rows<S, 2>, mad_q8_0_rows<S, 3>,
                                                        mad_q8_0_rows<S, 4>, mad_q8_0_rows<S, 5>, mad_q8_0_rows<S, 6>,
                                                        mad_q8_0_rows<S, 7>, mad_q8_0_rows<S, 8>};
    return forms[R - 1];
}
