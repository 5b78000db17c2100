// FLASH_ATTN_EXT: fused attention softmax(q·kᵀ·scale + slope·mask)·v with an online soft-max
// (running maximum and sum, the accumulator rescaled only when the maximum grows), so the
// attention matrix is never formed. Query rows that share a key/value slice are processed as one
// group over tiles of keys: each key and value row is read once for the whole group, and F16 and
// Q8_0 keys are scored a few at a time so that their dot products overlap (other types with a
// several-row dot four neighbours at a time). Keys are dotted in their own type after the query
// is converted to the key type's dot-product partner; values are accumulated in F32, F16 and Q8_0
// values decoded in registers for the whole group. Where the processor has AVX-512 VNNI, the F16 and
// Q8_0 key dots and the F16 and Q8_0 value rows take the sixteen-lane forms of flash-attn-avx512.cpp,
// which give the same bits.
// Relies on the type traits (to_float, from_float, vec_dot), the several-row dots and the vector
// kernels.
#include "ops/alibi.h"
#include "ops/flash-attn-avx512.h"
#include "ops/flash-attn-rows.h"

#include "dot-avx512.h"

#include "ggml-base.h"
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "ggml-quants-blocks.h"
#include "vec.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Query conversion and key dot product for one key type. F32 keys have no conversion routine in
// the traits and F16 keys are dotted with the F32 query by the group routines: for both the query
// row is used as it is.
struct key_ops {
    ggml_from_float_t   q_from_float;
    enum ggml_type      q_type;
    ggml_vec_dot_t      vec_dot;
    ggml_vec_dot_rows_t dot_rows; // four keys at once, each with the bits of vec_dot; may be null
};

key_ops key_ops_for(enum ggml_type k_type) {
    const ggml_type_traits_t kt = ggml_internal_get_type_traits(k_type);
    key_ops ops = { nullptr, kt.vec_dot_type, kt.vec_dot, nullptr };
    if (k_type != GGML_TYPE_F32 && k_type != GGML_TYPE_F16) {
        ops.dot_rows = ggml_get_vec_dot_rows(k_type);
        ops.q_from_float = ggml_internal_get_type_traits(kt.vec_dot_type).from_float;
        GGML_ASSERT(ops.q_from_float != nullptr && "key type without a query conversion");
    }
    GGML_ASSERT(ops.vec_dot != nullptr && "key type without a dot product");
    return ops;
}

// y += x·v over F32 rows.
template <class S>
void mad_f32(int64_t n, float * y, const float * x, float v) {
    const typename S::vf vv = S::set1(v);
    int64_t i = 0;
    for (; i + S::width <= n; i += S::width) {
        S::store(y + i, S::fma(S::load(x + i), vv, S::load(y + i)));
    }
    for (; i < n; i++) {
        y[i] = fmaf(x[i], v, y[i]);
    }
}

// Rows of one group and the tile of keys scored at a time: the group's accumulators, converted
// queries and weights stay in L1 while each key and value row is used for every row of the group.
constexpr int kMaxGroup = 8;
constexpr int kTile = kFlashAttnTile;
constexpr int64_t kGroupFloats = 2048;
constexpr size_t kGroupQBytes = 8192;

// F16 keys and values, R query rows of a group at once: each 8-value chunk of a key or value row
// is widened once (exactly) and used for all R rows. The query stays in F32. sc[r][t]: the score
// of key t for row r.
template <class S, int R>
void dot_f16_rows(int64_t D, const ggml_fp16_t * k, const float * const * q, float (*sc)[kTile], int t) {
    typename S::vf acc[R];
    for (int r = 0; r < R; r++) {
        acc[r] = S::zero();
    }
    int64_t i = 0;
    for (; i + S::width <= D; i += S::width) {
        const typename S::vf kv = S::load_f16(k + i);
        for (int r = 0; r < R; r++) {
            acc[r] = S::fma(kv, S::load(q[r] + i), acc[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        float s = S::hsum(acc[r]);
        for (int64_t j = i; j < D; j++) {
            s = fmaf(simd::scalar::load_f16(k + j), q[r][j], s);
        }
        sc[r][t] = s;
    }
}

// s[B + c] = hsum(acc[B + c]) for the chains B .. B + 7 that exist, all at once. The chains are
// copied by value, so the accumulators stay in registers through the dot's loop.
template <class S, int N, int B>
__attribute__((always_inline)) inline void hsum_eight(const typename S::vf * acc, float * s) {
    const typename S::vf z = S::zero();
    const typename S::vf h[8] = {B + 0 < N ? acc[(B + 0) % N] : z, B + 1 < N ? acc[(B + 1) % N] : z,
                                 B + 2 < N ? acc[(B + 2) % N] : z, B + 3 < N ? acc[(B + 3) % N] : z,
                                 B + 4 < N ? acc[(B + 4) % N] : z, B + 5 < N ? acc[(B + 5) % N] : z,
                                 B + 6 < N ? acc[(B + 6) % N] : z, B + 7 < N ? acc[(B + 7) % N] : z};
    alignas(32) float lanes[8];
    S::store(lanes, S::hsum_each(h));
    for (int c = 0; c < 8 && B + c < N; c++) {
        s[B + c] = lanes[c];
    }
}

// dot_f16_rows for K keys at once (K·R accumulators, up to twelve): each key's chains are
// independent, so the keys' multiply-adds overlap instead of waiting on one chain's latency; each
// query chunk is loaded once for the K keys. The chains' lanes are added together for all of them
// (the additions of one hsum each). Key u goes to column t[u] of sc.
template <class S, int R, int K>
void dot_f16_keys(int64_t D, const ggml_fp16_t * const * k, const float * const * q, float (*sc)[kTile], const int * t) {
    constexpr int n = K * R;
    static_assert(n <= 16, "sixteen chains at most");
    if (D < S::width) {
        for (int u = 0; u < K; u++) {
            dot_f16_rows<S, R>(D, k[u], q, sc, t[u]);
        }
        return;
    }
    // The first chunk starts every chain from zero (written out, so that no zeroed copy of the
    // chains is kept in memory beside the registers).
    typename S::vf acc[n];
    for (int u = 0; u < K; u++) {
        const typename S::vf kv = S::load_f16(k[u]);
        for (int r = 0; r < R; r++) {
            acc[u * R + r] = S::fma(kv, S::load(q[r]), S::zero());
        }
    }
    int64_t i = S::width;
    for (; i + S::width <= D; i += S::width) {
        typename S::vf kv[K];
        for (int u = 0; u < K; u++) {
            kv[u] = S::load_f16(k[u] + i);
        }
        for (int r = 0; r < R; r++) {
            const typename S::vf qv = S::load(q[r] + i);
            for (int u = 0; u < K; u++) {
                acc[u * R + r] = S::fma(kv[u], qv, acc[u * R + r]);
            }
        }
    }
    alignas(32) float s[16];
    if constexpr (S::width == 8) {
        hsum_eight<S, n, 0>(acc, s);
        if constexpr (n > 8) {
            hsum_eight<S, n, 8>(acc, s);
        }
    } else {
        for (int c = 0; c < n; c++) {
            s[c] = S::hsum(acc[c]);
        }
    }
    for (int u = 0; u < K; u++) {
        for (int r = 0; r < R; r++) {
            float x = s[u * R + r];
            for (int64_t j = i; j < D; j++) {
                x = fmaf(simd::scalar::load_f16(k[u] + j), q[r][j], x);
            }
            sc[r][t[u]] = x;
        }
    }
}

// The one-row Q8_0 dot (each block's eight exact integer lanes, codes 4l..4l+3 in lane l, scaled
// by the two blocks' scales and FMA'd into one accumulator in block order; the accumulator folded
// at the end) for K keys against R query rows at once: each key block is loaded once for the rows
// and each query block once for the keys, and the K·R chains overlap. The lanes by the sign trick
// (the key's sign moved onto the query's codes), exact while no query code is -128, which the
// caller checks. qd[r·nb + i]: the scale of block i of row r as a float (nb blocks a row), read
// once per group rather than once per key. Key u goes to column t[u] of sc.
template <int R, int K>
void dot_q8_0_keys(int64_t D, const block_q8_0 * const * k, const block_q8_0 * const * q, const float * qd,
                   float (*sc)[kTile], const int * t) {
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
    constexpr int n = K * R;
    static_assert(n <= 8, "the chains and their operands must fit in registers");
    const int64_t nb = D / QK8_0; // at least one: the head holds whole blocks
    __m256 acc[n];
    const __m256i ones = _mm256_set1_epi16(1);
    // The chains' step over block i, from acc or (first) from zero: the first block is written out
    // apart, as a zeroed copy of the chains in memory cost a fifth of the call. The scale of each
    // pair of blocks is their scales' product (query first), broadcast.
    const auto step = [&](int64_t i, bool first) __attribute__((always_inline)) {
        for (int u = 0; u < K; u++) {
            const __m256i kv = _mm256_loadu_si256((const __m256i *) k[u][i].qs);
            const __m256i ka = _mm256_sign_epi8(kv, kv);
            const __m256 dk = _mm256_set1_ps(GGML_FP16_TO_FP32(k[u][i].d));
            for (int r = 0; r < R; r++) {
                const __m256i qv = _mm256_loadu_si256((const __m256i *) q[r][i].qs);
                const __m256i lanes = _mm256_madd_epi16(_mm256_maddubs_epi16(ka, _mm256_sign_epi8(qv, kv)), ones);
                const __m256 scale = _mm256_mul_ps(_mm256_broadcast_ss(qd + r * nb + i), dk);
                acc[u * R + r] = _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(lanes), first ? _mm256_setzero_ps() : acc[u * R + r]);
            }
        }
    };
    step(0, true);
    for (int64_t i = 1; i < nb; i++) {
        step(i, false);
    }
    if constexpr (n == 1) {
        sc[0][t[0]] = simd::avx2::hsum_fold(acc[0]);
    } else {
        // The chains' folds all at once (absent chains as zeros, their lanes unused).
        const __m256 z = _mm256_setzero_ps();
        const __m256 h[8] = {acc[0], acc[1], 2 < n ? acc[2 % n] : z, 3 < n ? acc[3 % n] : z,
                             4 < n ? acc[4 % n] : z, 5 < n ? acc[5 % n] : z, 6 < n ? acc[6 % n] : z,
                             7 < n ? acc[7 % n] : z};
        alignas(32) float s[8];
        _mm256_store_ps(s, simd::avx2::hsum_fold_each(h));
        for (int u = 0; u < K; u++) {
            for (int r = 0; r < R; r++) {
                sc[r][t[u]] = s[u * R + r];
            }
        }
    }
#else
    GGML_UNUSED(D), GGML_UNUSED(k), GGML_UNUSED(q), GGML_UNUSED(qd), GGML_UNUSED(sc), GGML_UNUSED(t);
    GGML_ABORT("the grouped Q8_0 dot needs AVX2");
#endif
}

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
constexpr bool kHasGroupedQ8_0 = true;
#else
constexpr bool kHasGroupedQ8_0 = false;
#endif

// Keys scored at once for a group of R rows: as many as fill twelve accumulators, so that their
// chains (one multiply-add per eight values of a head) hide the latency of the multiply-adds.
constexpr int keys_at_once(int R) { return R <= 6 ? 12 / R : 1; }
constexpr int kMaxKeysAtOnce = 16; // and the sixteen-lane F16 form's
// Q8_0 keys: each chain's block takes several integer steps, so eight chains keep the core busy.
constexpr int q8_0_keys_at_once(int R) { return R <= 4 ? 8 / R : 1; }

// The F16 routines for a run-time group size: one key's scores, keys_at_once(R) keys' scores, the
// weighted values.
struct f16_group_ops {
    void (*dot)(int64_t, const ggml_fp16_t *, const float * const *, float (*)[kTile], int);
    void (*dot_keys)(int64_t, const ggml_fp16_t * const *, const float * const *, float (*)[kTile], const int *);
    int  n_keys;
    void (*mad)(int64_t, float * const *, const ggml_fp16_t * const *, const int *, int, const float (*)[kTile],
                uint64_t);
    void (*mad_q8_0)(int64_t, float * const *, const block_q8_0 * const *, const int *, int, const float (*)[kTile],
                     uint64_t);
    void (*dot_q8_0)(int64_t, const block_q8_0 * const *, const block_q8_0 * const *, const float *, float (*)[kTile],
                     const int *);
    int  n_q8_0_keys;
    void (*dot_q8_0_one)(int64_t, const block_q8_0 * const *, const block_q8_0 * const *, const float *,
                         float (*)[kTile], const int *);
};

template <int... Rs>
constexpr std::array<f16_group_ops, sizeof...(Rs)> make_f16_group_ops(std::integer_sequence<int, Rs...>) {
    return {{{dot_f16_rows<simd::native, Rs + 1>, dot_f16_keys<simd::native, Rs + 1, keys_at_once(Rs + 1)>,
              keys_at_once(Rs + 1), mad_f16_rows<simd::native, Rs + 1>, mad_q8_0_rows<simd::native, Rs + 1>,
              dot_q8_0_keys<Rs + 1, q8_0_keys_at_once(Rs + 1)>, q8_0_keys_at_once(Rs + 1), dot_q8_0_keys<Rs + 1, 1>}...}};
}

constexpr std::array<f16_group_ops, kMaxGroup> kF16GroupOps = make_f16_group_ops(std::make_integer_sequence<int, kMaxGroup>{});

// The set bits of a tile's key mask, lowest first; returns how many.
int bit_list(uint64_t bits, int * list) {
    int n = 0;
    for (; bits != 0; bits &= bits - 1) {
        list[n++] = __builtin_ctzll(bits);
    }
    return n;
}

// Bytes of the key and of the value rows requested ahead of the key being scored.
constexpr size_t kFetchAheadBytes = 2048;

// One query row of a group: accumulator, converted query, mask row, slope, running maximum and
// sum, and where its result goes.
struct group_row {
    float * acc;
    const void * q;
    const ggml_fp16_t * mask;
    float slope;
    float M, S;
    float * out;
};

// A group and what its tiles need: its rows, their converted queries and accumulators, the forms
// of its Q8_0 key dot and where its key and value slices start.
struct walk_group {
    group_row rows[kMaxGroup];
    int R;
    const float * q_rows[kMaxGroup];
    float * acc_rows[kMaxGroup];
    bool q8_0_keys, q8_0_keys_avx512;
    flash_attn_q8_0_keys q8_0_avx512;
    const float * q_scales;
    const uint8_t * q_codes;
    const char * k_base;
    const char * v_base;
};

// Groups walked together at most, and the accumulator floats they share: eight groups of four
// rows of 128 values and room to start one more group of any size.
constexpr int kMaxWalk = 8;
constexpr int64_t kWalkFloats = 4096 + kGroupFloats;

// The mask terms of a tile, row by row: mv[r][t] = slope·mask (0 without a mask, -inf where the
// mask is -inf whatever the slope: ggml_alibi_mask_term). Returns the keys that some row does not
// mask out, one bit per key (all: the tile's keys).
template <class S>
uint64_t mask_terms(const group_row * rows, int R, int64_t j0, int nt, float (*mv)[kTile], uint64_t all) {
    if (rows[0].mask == nullptr) {
        for (int r = 0; r < R; r++) {
            std::fill_n(mv[r], nt, 0.0f);
        }
        return all;
    }
    uint64_t live = 0;
    for (int r = 0; r < R; r++) {
        const ggml_fp16_t * m = rows[r].mask + j0;
        const typename S::vf slope = S::set1(rows[r].slope), masked = S::set1(-INFINITY);
        int t = 0;
        for (; t + S::width <= nt; t += S::width) {
            const typename S::vf mk = S::load_f16(m + t);
            const typename S::vf x = S::select(S::ne(mk, masked), S::mul(slope, mk), masked);
            S::store(mv[r] + t, x);
            live |= (uint64_t) S::lane_bits(S::ne(x, masked)) << t;
        }
        for (; t < nt; t++) {
            mv[r][t] = ggml_alibi_mask_term(rows[r].slope, GGML_FP16_TO_FP32(m[t]));
            live |= (uint64_t) (mv[r][t] != -INFINITY) << t;
        }
    }
    return live;
}

// Largest of the scores of one row of a tile. NaN scores are passed over, as max keeps its second
// operand for them; the maximum is then the same in any order, up to the sign of a zero, which
// never reaches a weight (exp(±0 - ±0) is 1 either way).
template <class S>
float largest(int nt, const float * p) {
    typename S::vf vmax = S::set1(-INFINITY);
    int t = 0;
    for (; t + S::width <= nt; t += S::width) {
        vmax = S::max(S::load(p + t), vmax);
    }
    float m = S::hmax_fold(vmax);
    for (; t < nt; t++) {
        m = std::max(m, p[t]);
    }
    return m;
}

// One row's scores of a tile, p = fmaf(dot, scale, mask term), -inf where the mask term is -inf;
// returns the largest of them.
template <class S>
float masked_scores(int nt, float * p, const float * sc, const float * mv, float scale) {
    const typename S::vf vscale = S::set1(scale), masked = S::set1(-INFINITY);
    typename S::vf vmax = masked;
    int t = 0;
    for (; t + S::width <= nt; t += S::width) {
        const typename S::vf m = S::load(mv + t);
        const typename S::vf x = S::select(S::ne(m, masked), S::fma(S::load(sc + t), vscale, m), masked);
        S::store(p + t, x);
        vmax = S::max(x, vmax);
    }
    float mx = S::hmax_fold(vmax);
    for (; t < nt; t++) {
        p[t] = mv[t] == -INFINITY ? -INFINITY : fmaf(sc[t], scale, mv[t]);
        mx = std::max(mx, p[t]);
    }
    return mx;
}

// The keys of a tile whose weight in this row is not exactly zero, one bit per key.
template <class S>
uint64_t nonzero_bits(int nt, const float * w) {
    uint64_t bits = 0;
    int t = 0;
    for (; t + S::width <= nt; t += S::width) {
        bits |= (uint64_t) S::lane_bits(S::ne(S::load(w + t), S::zero())) << t;
    }
    for (; t < nt; t++) {
        bits |= (uint64_t) (w[t] != 0.0f) << t;
    }
    return bits;
}

int64_t gcd(int64_t a, int64_t b) {
    while (b != 0) {
        a = std::exchange(b, a % b);
    }
    return a;
}

// Rows in a group at most, for heads of D values and query rows of q_row_bytes once converted.
int max_group_rows(int64_t D, size_t q_row_bytes) {
    int max_group = (int) std::min<int64_t>(kMaxGroup, kGroupFloats / D);
    if (q_row_bytes > 0) {
        max_group = (int) std::min<int64_t>(max_group, kGroupQBytes / q_row_bytes);
    }
    return max_group;
}

size_t converted_query_bytes(const key_ops & kops, int64_t D) {
    return kops.q_from_float ? ggml_row_size(kops.q_type, D) : 0;
}

// The rows of this task: whole runs of ggml_flash_attn_ext_row_run rows when there are at least
// as many runs as tasks, so no task reads a key and value slice that another task reads too for
// the same run; with fewer runs and a multiple of their count in tasks, a part of one run each
// (a decoding step's four key heads on 12 threads: the rows of a head group on three cores, none
// straddling two groups). Each row is computed the same way in any group: the split changes no bit.
ggml_row_range task_rows(const ggml_compute_params * params, const ggml_tensor * dst, int64_t nr) {
    const int64_t run = ggml_flash_attn_ext_row_run(dst);
    const int64_t n_runs = nr / run;
    if (run > 1 && n_runs < params->nth && params->nth % n_runs == 0) {
        const int64_t parts    = params->nth / n_runs;
        const int64_t per_part = (run + parts - 1) / parts;
        const int64_t first    = params->ith / parts * run;
        const int64_t r0       = std::min(run, params->ith % parts * per_part);
        return {first + r0, first + std::min(run, r0 + per_part)};
    }
    if (run == 1 || n_runs < params->nth) {
        return ggml_block_rows(params, nr);
    }
    const int64_t runs_per_task = (n_runs + params->nth - 1) / params->nth;
    const int64_t r0 = std::min(nr, params->ith * runs_per_task * run);
    return {r0, std::min(nr, r0 + runs_per_task * run)};
}

} // namespace

int64_t ggml_flash_attn_ext_row_run(const ggml_tensor * dst) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    if (q->ne[2] % k->ne[2] != 0 || q->ne[2] % v->ne[2] != 0) {
        return 1; // refused by the kernel
    }
    // Rows run over the queries of a head, then the heads: the heads of one key and one value slice
    // are runs of gcd(rk2, rv2) heads.
    const int64_t run = q->ne[1] * gcd(q->ne[2] / k->ne[2], q->ne[2] / v->ne[2]);
    const int64_t max_group = max_group_rows(q->ne[0], converted_query_bytes(key_ops_for(k->type), q->ne[0]));
    return run <= max_group && ggml_nrows(q) % run == 0 ? run : 1;
}

void ggml_compute_forward_flash_attn_ext_f16(const ggml_compute_params * params, const ggml_tensor * q,
                                             const ggml_tensor * k, const ggml_tensor * v,
                                             const ggml_tensor * mask, ggml_tensor * dst) {
    const int64_t D = q->ne[0], N = q->ne[1];
    const int64_t neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t n_kv = k->ne[1];

    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int64_t ne0 = dst->ne[0], ne2 = dst->ne[2], nek0 = k->ne[0], nev0 = v->ne[0];
    GGML_ASSERT(ne0 == D);
    GGML_ASSERT(ne2 == N);
    GGML_ASSERT(nbq0 == ggml_type_size(q->type));
    GGML_ASSERT(nbk0 == ggml_type_size(k->type));
    GGML_ASSERT(nbv0 == ggml_type_size(v->type));
    GGML_ASSERT(nek0 == D);
    GGML_ASSERT(nev0 == D);
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    // The mask is read as one half-precision value per key (the query's type: the operand table).
    if (mask) {
        GGML_ASSERT(mask->type == GGML_TYPE_F16);
        GGML_ASSERT(mask->ne[0] >= n_kv);
        GGML_ASSERT(mask->ne[1] >= N);
    }

    // Every query head and batch entry maps onto a key and a value slice (the constructor checks
    // the keys only), and there is a value for every key.
    GGML_ASSERT(neq2 % k->ne[2] == 0 && neq3 % k->ne[3] == 0);
    GGML_ASSERT(neq2 % v->ne[2] == 0 && neq3 % v->ne[3] == 0);
    GGML_ASSERT(v->ne[1] >= n_kv);
    const int64_t rk2 = neq2 / k->ne[2], rk3 = neq3 / k->ne[3];
    const int64_t rv2 = neq2 / v->ne[2], rv3 = neq3 / v->ne[3];

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const float scale    = ggml_get_op_params_f32(dst, 0);
    const float max_bias = ggml_get_op_params_f32(dst, 1);
    const ggml_alibi alibi = ggml_alibi_init((uint32_t) neq2, max_bias);

    const key_ops kops = key_ops_for(k->type);
    static const bool has_avx512 = quant_has_avx512_dots();
    // The sixteen-lane F16 key dot covers heads of whole eight-value chunks (no scalar tail).
    const bool f16_keys_avx512 = has_avx512 && D >= 8 && D % 8 == 0;
    const ggml_to_float_t v_to_float = ggml_internal_get_type_traits(v->type).to_float;
    GGML_ASSERT((v->type == GGML_TYPE_F16 || v->type == GGML_TYPE_F32 || v_to_float != nullptr) &&
                "value type without a conversion to float");

    const int ith = params->ith;
    const int64_t nr = N * neq2 * neq3;
    const ggml_row_range rr = task_rows(params, dst, nr);
    const int64_t ir0 = rr.r0, ir1 = rr.r1;

    // Per thread, in the work buffer: a fallback accumulator, one converted value row, a fallback
    // converted query (the group buffers below serve heads of up to kGroupFloats values).
    float * work = (float *) params->wdata + ith * (3 * D + 16);
    float * v32 = work + D;

    const size_t q_row_bytes = converted_query_bytes(kops, D);
    alignas(32) float acc_buf[kWalkFloats];
    alignas(32) uint8_t q_buf[kGroupQBytes];
    alignas(32) float p[kMaxGroup][kTile]; // scores, then soft-max weights of one tile
    // The query blocks' scales as floats, row after row, for the grouped Q8_0 dot; for its AVX-512
    // form also their codes plus 128.
    float q_scales[kGroupQBytes / sizeof(block_q8_0)];
    alignas(64) uint8_t q_codes[kGroupQBytes / sizeof(block_q8_0) * QK8_0];
    int max_group = max_group_rows(D, q_row_bytes);
    const bool use_stack = max_group >= 1;
    max_group = std::max(max_group, 1);

    const size_t k_row_bytes = ggml_row_size(k->type, D);
    const size_t v_row_bytes = ggml_row_size(v->type, D);
    // Each live key's key and value rows `ahead` keys further on are requested when it is scored
    // (about kFetchAheadBytes of each stream), so that enough lines are in flight behind the
    // arithmetic; the first ones before the first tile. Waiting on memory row by row, one thread
    // read K/V at a quarter of its bandwidth.
    const int64_t ahead = std::clamp<int64_t>(kFetchAheadBytes / std::max(k_row_bytes, v_row_bytes), 4, kTile / 2);
    // Where the heads of a cell lie side by side (a head's rows a whole cell apart, as in a KV
    // cache), the groups of this thread's neighbouring heads take each tile in turn: the lines of
    // a cell that one head leaves are used by the next while still in cache, and the cells are read
    // in order. Alone, a head used a quarter of each line pair it fetched and ran at half the rate
    // of contiguous heads. Every group keeps its own order of tiles and keys: the same bits.
    const bool walk_heads = use_stack && k->nb[2] < k->nb[1] && v->nb[2] < v->nb[1];

    // The tile of keys j0 .. j0 + 63 for one group.
    const auto tile = [&](walk_group & g, int64_t j0) {
        const f16_group_ops f16_ops = kF16GroupOps[g.R - 1];
        const flash_attn_q8_0_keys q8_0_avx512 = g.q8_0_avx512;
        const int nt = (int) std::min<int64_t>(kTile, n_kv - j0);

        const auto fetch_ahead = [&](int t) {
            if (j0 + t + ahead < n_kv) {
                vec::prefetch_row(g.k_base + (j0 + t + ahead) * k->nb[1], k_row_bytes);
                vec::prefetch_row(g.v_base + (j0 + t + ahead) * v->nb[1], v_row_bytes);
            }
        };
        // Scores of the tile, with their tile maxima, for F16 keys and those with a several-row
        // dot; masked keys cost no dot product. The mask terms of the tile first, row by row,
        // then the live keys' dot products several at a time, then the scores of every row in
        // whole registers.
        const bool scored = k->type == GGML_TYPE_F16 || kops.dot_rows != nullptr;
        float tile_max[kMaxGroup];
        if (scored) {
            alignas(32) float mv[kMaxGroup][kTile];
            alignas(32) float sc[kMaxGroup][kTile];
            const uint64_t all = nt == 64 ? ~(uint64_t) 0 : ((uint64_t) 1 << nt) - 1;
            const uint64_t live_bits = mask_terms<simd::native>(g.rows, g.R, j0, nt, mv, all);
            int live[kTile];
            const int n_live = bit_list(live_bits, live);
            if (live_bits != all) {
                // Fully masked keys keep a defined score that the mask then replaces.
                for (int r = 0; r < g.R; r++) {
                    memset(sc[r], 0, sizeof(float) * nt);
                }
            }
            int n = 0;
            if (k->type == GGML_TYPE_F16) {
                // Live key u's row, fetched ahead as it is taken.
                auto f16_key = [&](int u) {
                    fetch_ahead(live[u]);
                    return (const ggml_fp16_t *) (g.k_base + (j0 + live[u]) * k->nb[1]);
                };
                // Runs of n_keys live keys through dot.
                auto runs = [&](int n_keys, auto && dot) {
                    for (; n + n_keys <= n_live; n += n_keys) {
                        const ggml_fp16_t * keys[kMaxKeysAtOnce];
                        for (int u = 0; u < n_keys; u++) {
                            keys[u] = f16_key(n + u);
                        }
                        dot(keys);
                    }
                };
                if (f16_keys_avx512) {
                    // Runs of many keys, then pairs, two keys a sixteen-lane register.
                    for (const flash_attn_f16_keys form :
                         {flash_attn_f16_keys_avx512(g.R, false), flash_attn_f16_keys_avx512(g.R, true)}) {
                        runs(form.n_keys, [&](const ggml_fp16_t * const * keys) {
                            form.dot(D, keys, g.q_rows, sc, live + n);
                        });
                    }
                } else {
                    runs(f16_ops.n_keys, [&](const ggml_fp16_t * const * keys) {
                        f16_ops.dot_keys(D, keys, g.q_rows, sc, live + n);
                    });
                }
                // The rest one by one.
                for (; n < n_live; n++) {
                    f16_ops.dot(D, f16_key(n), g.q_rows, sc, live[n]);
                }
            } else if (g.q8_0_keys) {
                // Runs of f16_ops.n_q8_0_keys live keys through the grouped dot, the rest one by one.
                const block_q8_0 * q_blocks[kMaxGroup];
                for (int r = 0; r < g.R; r++) {
                    q_blocks[r] = (const block_q8_0 *) g.rows[r].q;
                }
                const int n_at_once = g.q8_0_keys_avx512 ? q8_0_avx512.n_keys : f16_ops.n_q8_0_keys;
                for (; n < n_live;) {
                    const int m = n + n_at_once <= n_live ? n_at_once : 1;
                    const block_q8_0 * keys[kMaxKeysAtOnce];
                    for (int u = 0; u < m; u++) {
                        keys[u] = (const block_q8_0 *) (g.k_base + (j0 + live[n + u]) * k->nb[1]);
                        fetch_ahead(live[n + u]);
                    }
                    if (m > 1 && g.q8_0_keys_avx512) {
                        q8_0_avx512.dot(D, keys, g.q_codes, g.q_scales, sc, live + n);
                    } else {
                        (m > 1 ? f16_ops.dot_q8_0 : f16_ops.dot_q8_0_one)(D, keys, q_blocks, g.q_scales, sc, live + n);
                    }
                    n += m;
                }
            } else {
                // Runs of four live neighbours through the several-row dot (each score the bits
                // of the one-row dot), the rest one by one.
                while (n < n_live) {
                    const int t = live[n];
                    const int run = n + 4 <= n_live && live[n + 3] == t + 3 ? 4 : 1;
                    for (int u = 0; u < run; u++) {
                        fetch_ahead(t + u);
                    }
                    const char * k_row = g.k_base + (j0 + t) * k->nb[1];
                    for (int r = 0; r < g.R; r++) {
                        if (run == 4) {
                            float s4[4];
                            kops.dot_rows((int) D, s4, k_row, k->nb[1], g.rows[r].q, 4);
                            for (int u = 0; u < 4; u++) {
                                sc[r][t + u] = s4[u];
                            }
                        } else {
                            kops.vec_dot((int) D, &sc[r][t], 0, k_row, 0, g.rows[r].q, 0, 1);
                        }
                    }
                    n += run;
                }
            }
            for (int r = 0; r < g.R; r++) {
                tile_max[r] = masked_scores<simd::native>(nt, p[r], sc[r], mv[r], scale);
            }
        }
        // Other key types: key by key, each score with its mask term.
        for (int t = 0; t < nt && !scored; t++) {
            const char * k_row = g.k_base + (j0 + t) * k->nb[1];
            fetch_ahead(t);
            for (int r = 0; r < g.R; r++) {
                const float mv =
                    g.rows[r].mask ? ggml_alibi_mask_term(g.rows[r].slope, GGML_FP16_TO_FP32(g.rows[r].mask[j0 + t])) : 0.0f;
                if (mv == -INFINITY) {
                    p[r][t] = -INFINITY;
                    continue;
                }
                float s;
                kops.vec_dot((int) D, &s, 0, k_row, 0, g.rows[r].q, 0, 1);
                p[r][t] = fmaf(s, scale, mv);
            }
        }

        // Online soft-max, a tile at a time: rescale what was accumulated only when the
        // running maximum grows, then turn the scores into weights exp(s - M).
        uint64_t weighted = 0;   // keys with a nonzero weight in some row
        uint64_t every_row = ~(uint64_t) 0; // and in every row
        for (int r = 0; r < g.R; r++) {
            group_row & row = g.rows[r];
            if (!scored) {
                tile_max[r] = largest<simd::native>(nt, p[r]);
            }
            if (tile_max[r] == -INFINITY) {
                // No key of the tile counts for this row; a NaN score (which the maximum passes
                // over) still makes the row's sum NaN, as it does beside other keys.
                if (vec::has_nan(nt, p[r])) {
                    row.S = NAN;
                }
                for (int t = 0; t < nt; t++) {
                    p[r][t] = 0.0f;
                }
                every_row = 0;
                continue;
            }
            if (tile_max[r] > row.M) {
                if (row.S != 0.0f) {
                    const float ms = expf(row.M - tile_max[r]);
                    ggml_vec_scale_f32((int) D, row.acc, ms);
                    row.S *= ms;
                }
                row.M = tile_max[r];
            }
            row.S += (float) ggml_vec_soft_max_f32(nt, p[r], p[r], row.M);
            const uint64_t nonzero = nonzero_bits<simd::native>(nt, p[r]);
            weighted |= nonzero;
            every_row &= nonzero;
        }

        // Weighted values; keys whose weights are all exactly zero (masked) are skipped.
        if (v->type == GGML_TYPE_F16) {
            const ggml_fp16_t * v_rows[kTile];
            for (int t = 0; t < nt; t++) {
                v_rows[t] = (const ggml_fp16_t *) (g.v_base + (j0 + t) * v->nb[1]);
            }
            int live[kTile];
            const int n_live = bit_list(weighted, live);
            (has_avx512 ? flash_attn_mad_f16_avx512(g.R) : f16_ops.mad)(D, g.acc_rows, v_rows, live, n_live, p, every_row);
            return;
        }
        if (v->type == GGML_TYPE_Q8_0) {
            const block_q8_0 * v_rows[kTile];
            for (int t = 0; t < nt; t++) {
                v_rows[t] = (const block_q8_0 *) (g.v_base + (j0 + t) * v->nb[1]);
            }
            int live[kTile];
            const int n_live = bit_list(weighted, live);
            (has_avx512 ? flash_attn_mad_q8_0_avx512(g.R) : f16_ops.mad_q8_0)(D, g.acc_rows, v_rows, live, n_live, p, every_row);
            return;
        }
        for (int t = 0; t < nt; t++) {
            const void * v_row = g.v_base + (j0 + t) * v->nb[1];
            bool converted = false;
            for (int r = 0; r < g.R; r++) {
                const float w = p[r][t];
                if (w == 0.0f) {
                    continue;
                }
                const float * vf = (const float *) v_row;
                if (v->type != GGML_TYPE_F32) {
                    if (!converted) {
                        v_to_float(v_row, v32, D);
                        converted = true;
                    }
                    vf = v32;
                }
                mad_f32<simd::native>(D, g.rows[r].acc, vf, w);
            }
        }
    };

    walk_group groups[kMaxWalk];
    for (int64_t ir = ir0; ir < ir1;) {
        int n_groups = 0;
        int64_t acc_used = 0, blocks_used = 0;
        size_t q_used = 0;
        do {
            // The group: consecutive rows of this thread that read the same key and value slice
            // (the heads sharing a key head, or the queries of one head), so each key and value
            // row is loaded once for all of them.
            walk_group & wg = groups[n_groups++];
            group_row * rows = wg.rows;
            int R = 0;
            int64_t ik2 = 0, ik3 = 0, iv2 = 0, iv3 = 0;
            for (; ir < ir1 && R < max_group; ir++) {
                const int64_t iq3 = ir / (neq2 * N);
                const int64_t iq2 = (ir - iq3 * neq2 * N) / N;
                const int64_t iq1 = ir - iq3 * neq2 * N - iq2 * N;
                if (R > 0 && (iq2 / rk2 != ik2 || iq3 / rk3 != ik3 || iq2 / rv2 != iv2 || iq3 / rv3 != iv3)) {
                    break;
                }
                ik2 = iq2 / rk2, ik3 = iq3 / rk3, iv2 = iq2 / rv2, iv3 = iq3 / rv3;

                group_row & g = rows[R];
                g.acc = use_stack ? acc_buf + acc_used + R * D : work;
                memset(g.acc, 0, sizeof(float) * D);
                const float * q_row = ggml_row(q, iq1, iq2, iq3);
                g.q = q_row;
                if (kops.q_from_float) {
                    void * q_conv = use_stack ? (void *) (q_buf + q_used + R * q_row_bytes) : (void *) (work + 2 * D);
                    kops.q_from_float(q_row, q_conv, D);
                    g.q = q_conv;
                }
                g.mask = mask ? ggml_row<ggml_fp16_t>(mask, iq1) : nullptr;
                g.slope = ggml_alibi_slope(&alibi, (uint32_t) iq2);
                g.M = -INFINITY;
                g.S = 0.0f;
                g.out = (float *) ((char *) dst->data + (iq3 * dst->ne[2] * dst->ne[1] + iq2 + iq1 * dst->ne[1]) * dst->nb[1]);
                R++;
            }
            wg.R = R;
            acc_used += R * D;
            q_used += R * q_row_bytes;

            // Q8_0 keys go through the grouped dot unless a query code is -128 (see dot_q8_0_keys).
            bool q8_0_keys = kHasGroupedQ8_0 && k->type == GGML_TYPE_Q8_0 && D >= QK8_0;
            for (int r = 0; r < R && q8_0_keys; r++) {
                const block_q8_0 * qb = (const block_q8_0 *) rows[r].q;
                for (int64_t i = 0; i < D / QK8_0 && q8_0_keys; i++) {
                    for (int j = 0; j < QK8_0; j++) {
                        q8_0_keys = q8_0_keys && qb[i].qs[j] != -128;
                    }
                }
            }
            const int64_t nb = D / QK8_0;
            q8_0_keys = q8_0_keys && blocks_used + R * nb <= (int64_t) (sizeof(q_scales) / sizeof(float));
            const bool q8_0_keys_avx512 = q8_0_keys && has_avx512;
            float * scales = q_scales + (q8_0_keys ? blocks_used : 0);
            uint8_t * codes = q_codes + (q8_0_keys ? blocks_used * QK8_0 : 0);
            for (int r = 0; r < R && q8_0_keys; r++) {
                const block_q8_0 * qb = (const block_q8_0 *) rows[r].q;
                for (int64_t i = 0; i < nb; i++) {
                    scales[r * nb + i] = GGML_FP16_TO_FP32(qb[i].d);
                    for (int j = 0; j < QK8_0 && q8_0_keys_avx512; j++) {
                        codes[(r * nb + i) * QK8_0 + j] = (uint8_t) (qb[i].qs[j] ^ 0x80);
                    }
                }
            }
            blocks_used += q8_0_keys ? R * nb : 0;
            wg.q8_0_keys = q8_0_keys;
            wg.q8_0_keys_avx512 = q8_0_keys_avx512;
            wg.q8_0_avx512 = q8_0_keys_avx512 ? flash_attn_q8_0_keys_avx512(R) : flash_attn_q8_0_keys{};
            wg.q_scales = scales;
            wg.q_codes = codes;
            for (int r = 0; r < R; r++) {
                wg.q_rows[r] = (const float *) rows[r].q;
                wg.acc_rows[r] = rows[r].acc;
            }
            wg.k_base = (const char *) k->data + ik2 * k->nb[2] + ik3 * k->nb[3];
            wg.v_base = (const char *) v->data + iv2 * v->nb[2] + iv3 * v->nb[3];
            for (int64_t j = 0; j < std::min(ahead, n_kv); j++) {
                vec::prefetch_row(wg.k_base + j * k->nb[1], k_row_bytes);
                vec::prefetch_row(wg.v_base + j * v->nb[1], v_row_bytes);
            }
        } while (walk_heads && ir < ir1 && n_groups < kMaxWalk && acc_used + max_group * D <= kWalkFloats &&
                 q_used + max_group * q_row_bytes <= kGroupQBytes);

        for (int64_t j0 = 0; j0 < n_kv; j0 += kTile) {
            for (int i = 0; i < n_groups; i++) {
                tile(groups[i], j0);
            }
        }

        for (int i = 0; i < n_groups; i++) {
            for (int r = 0; r < groups[i].R; r++) {
                const group_row & g = groups[i].rows[r];
                if (g.S == 0.0f) {
                    // Every key masked: the row attends to nothing.
                    memset(g.out, 0, sizeof(float) * D);
                    continue;
                }
                const float inv_S = 1.0f / g.S;
                for (int64_t i = 0; i < D; i++) {
                    g.out[i] = g.acc[i] * inv_S;
                }
            }
        }
    }
}
