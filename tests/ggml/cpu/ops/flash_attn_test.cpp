// FLASH_ATTN_EXT against softmax(q·kᵀ·scale + slope·mask)·v computed in double (F16, F32 and
// quantised keys and values, grouped-query heads, batch broadcasting, ALiBi, masked and fully
// masked rows, groups and tiles of every size).
#include "../graph_helpers.h"
#include "ggml-quants-blocks.h"
#include "nnops_helpers.h"
#include "ops/alibi.h"
#include "simd-expf.h"
#include "simd.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

using namespace nntest;

namespace {

// Rows of padding the attention constructor demands of masks.
constexpr int64_t kMaskPad = 32;

struct FaCase {
    const char * name;
    int64_t D, n_kv, N, n_head, n_head_kv, batch, batch_kv;
    ggml_type kv_type;
    bool with_mask;
    float max_bias;
    int nth;
};

TEST_ROW_NAME(FaCase, name)

double slope_ref(int h, int n_head, double max_bias) {
    if (max_bias <= 0) return 1.0;
    const int n_log2 = 1 << (int) std::floor(std::log2(n_head));
    return h < n_log2 ? std::pow(2.0, -max_bias / n_log2 * (h + 1))
                      : std::pow(2.0, -max_bias / 2 / n_log2 * (2 * (h - n_log2) + 1));
}

// Result (D, n_head, N, batch) in index order.
std::vector<double> attention_ref(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v,
                                  const ggml_tensor * mask, double scale, double max_bias) {
    const int64_t D = q->ne[0], N = q->ne[1], H = q->ne[2], B = q->ne[3], n_kv = k->ne[1];
    std::vector<double> out(D * H * N * B);
    for (int64_t b = 0; b < B; b++)
        for (int64_t h = 0; h < H; h++)
            for (int64_t iq = 0; iq < N; iq++) {
                const int64_t hk = h / (H / k->ne[2]), bk = b / (B / k->ne[3]);
                const int64_t hv = h / (H / v->ne[2]), bv = b / (B / v->ne[3]);
                std::vector<double> s(n_kv);
                double mx = -INFINITY;
                for (int64_t j = 0; j < n_kv; j++) {
                    double d = 0;
                    for (int64_t c = 0; c < D; c++) d += get(q, c, iq, h, b) * get(k, c, j, hk, bk);
                    s[j] = d * scale + (mask ? slope_ref((int) h, (int) H, max_bias) * get(mask, j, iq) : 0.0);
                    mx = std::max(mx, s[j]);
                }
                double sum = 0;
                for (double & x : s) sum += x = mx == -INFINITY ? 0.0 : std::exp(x - mx);
                double * o = &out[((b * N + iq) * H + h) * D];
                for (int64_t j = 0; j < n_kv; j++)
                    for (int64_t c = 0; c < D; c++) o[c] += sum > 0 ? s[j] / sum * get(v, c, j, hv, bv) : 0.0;
            }
    return out;
}

// Fills t (a quantised type) with the quantisation of seeded floats and returns an F32 tensor of
// the values t decodes to.
ggml_tensor * quantise_decoded(ggml_context * ctx, ggml_tensor * t, unsigned seed) {
    const ggml_type_traits_t tt = ggml_internal_get_type_traits(t->type);
    ggml_tensor * f = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, t->ne);
    fill_uniform(f, seed);
    const int64_t nr = ggml_nrows(t), nc = t->ne[0];
    for (int64_t r = 0; r < nr; r++) {
        tt.from_float((const float *) f->data + r * nc, (char *) t->data + r * t->nb[1], nc);
        tt.to_float((const char *) t->data + r * t->nb[1], (float *) f->data + r * nc, nc);
    }
    return f;
}

ggml_tensor * fa_node(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                      float scale, float max_bias) {
    ggml_tensor * n = new_node(ctx, GGML_OP_FLASH_ATTN_EXT, GGML_TYPE_F32, {q->ne[0], q->ne[2], q->ne[1], q->ne[3]},
                               {q, k, v, mask});
    set_param_f32(n, 0, scale);
    set_param_f32(n, 1, max_bias);
    return n;
}

// The kernel's arithmetic for one query row, step by step in scalars, so any change of order shows
// in the bits: a key's dot in eight lane chains of fused multiply-adds, the lanes added as
// ((0+4)+(1+5))+((2+6)+(3+7)), the tail after them; the score fmaf(dot, scale, slope·mask), -inf
// where masked; tiles of 64 keys, each raising the running maximum first (accumulator and sum
// scaled by expf of the step) and then adding its weights (the lane exponential, summed in double
// eight at a time, lanes folded ((0+4)+(2+6))+((1+5)+(3+7)), the tail through expf); each live
// value row accumulated key by key with a fused multiply-add; the result acc·(1/sum).
struct lane_model {
    const ggml_tensor *q, *k, *v, *mask;
    float scale, max_bias;

    static float widen(ggml_fp16_t h) { return ggml_fp16_to_fp32(h); }

    float dot(const char * k_row, const float * q_row, const std::vector<uint8_t> & q_conv) const {
        const int64_t D = q->ne[0];
        if (k->type != GGML_TYPE_F16) {
            const ggml_type_traits_t kt = ggml_internal_get_type_traits(k->type);
            float s = 0.0f;
            kt.vec_dot((int) D, &s, 0, k_row, 0, k->type == GGML_TYPE_F32 ? (const void *) q_row : q_conv.data(), 0, 1);
            return s;
        }
        const ggml_fp16_t * kh = (const ggml_fp16_t *) k_row;
        float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int64_t i = 0;
        for (; i + 8 <= D; i += 8)
            for (int l = 0; l < 8; l++) a[l] = std::fma(widen(kh[i + l]), q_row[i + l], a[l]);
        float t = ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
        for (; i < D; i++) t = std::fma(widen(kh[i]), q_row[i], t);
        return t;
    }

    static double soft_max(int n, float * p, float M) {
        double sum = 0.0;
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            float e[8];
            for (int l = 0; l < 8; l++) e[l] = p[i + l] = simd::expf<simd::scalar>(p[i + l] - M);
            sum += (double) (((e[0] + e[4]) + (e[2] + e[6])) + ((e[1] + e[5]) + (e[3] + e[7])));
        }
        for (; i < n; i++) sum += (double) (p[i] = expf(p[i] - M));
        return sum;
    }

    void row(int64_t iq1, int64_t iq2, int64_t iq3, float * out) const {
        const int64_t D = q->ne[0], n_kv = k->ne[1], H = q->ne[2];
        const int64_t ik2 = iq2 / (H / k->ne[2]), ik3 = iq3 / (q->ne[3] / k->ne[3]);
        const int64_t iv2 = iq2 / (H / v->ne[2]), iv3 = iq3 / (q->ne[3] / v->ne[3]);
        const float * q_row = (const float *) ((const char *) q->data + iq1 * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3]);
        std::vector<uint8_t> q_conv;
        if (k->type != GGML_TYPE_F16 && k->type != GGML_TYPE_F32) {
            const ggml_type qt = ggml_internal_get_type_traits(k->type).vec_dot_type;
            q_conv.resize(ggml_row_size(qt, D));
            ggml_internal_get_type_traits(qt).from_float(q_row, q_conv.data(), D);
        }
        const ggml_alibi alibi = ggml_alibi_init((uint32_t) H, max_bias);
        const float slope = ggml_alibi_slope(&alibi, (uint32_t) iq2);
        std::vector<float> acc(D, 0.0f), vrow(D);
        float M = -INFINITY, S = 0.0f;
        for (int64_t j0 = 0; j0 < n_kv; j0 += 64) {
            const int nt = (int) std::min<int64_t>(64, n_kv - j0);
            float p[64];
            float tile_max = -INFINITY;
            for (int t = 0; t < nt; t++) {
                const int64_t j = j0 + t;
                const float mv = mask ? slope * widen(((const ggml_fp16_t *) ((const char *) mask->data + iq1 * mask->nb[1]))[j]) : 0.0f;
                p[t] = mv == -INFINITY ? -INFINITY
                                       : std::fma(dot((const char *) k->data + j * k->nb[1] + ik2 * k->nb[2] + ik3 * k->nb[3], q_row, q_conv),
                                                  scale, mv);
                tile_max = std::max(tile_max, p[t]);
            }
            if (tile_max == -INFINITY) {
                // No key counts; a NaN score, which std::max passes over, makes the sum NaN.
                if (std::any_of(p, p + nt, [](float x) { return std::isnan(x); })) S = NAN;
                continue;
            }
            if (tile_max > M) {
                if (S != 0.0f) {
                    const float ms = expf(M - tile_max);
                    for (float & a : acc) a *= ms;
                    S *= ms;
                }
                M = tile_max;
            }
            S += (float) soft_max(nt, p, M);
            for (int t = 0; t < nt; t++) {
                if (p[t] == 0.0f) continue;
                const char * v_row = (const char *) v->data + (j0 + t) * v->nb[1] + iv2 * v->nb[2] + iv3 * v->nb[3];
                for (int64_t i = 0; i < D; i++) {
                    vrow[i] = v->type == GGML_TYPE_F16 ? widen(((const ggml_fp16_t *) v_row)[i])
                            : v->type == GGML_TYPE_F32 ? ((const float *) v_row)[i]
                                                       : 0.0f;
                }
                if (v->type != GGML_TYPE_F16 && v->type != GGML_TYPE_F32) {
                    ggml_internal_get_type_traits(v->type).to_float(v_row, vrow.data(), D);
                }
                for (int64_t i = 0; i < D; i++) acc[i] = std::fma(vrow[i], p[t], acc[i]);
            }
        }
        const float inv_S = S == 0.0f ? 0.0f : 1.0f / S;
        for (int64_t i = 0; i < D; i++) out[i] = S == 0.0f ? 0.0f : acc[i] * inv_S;
    }
};

struct LaneCase {
    const char * name;
    int64_t D, n_kv, N, n_head, n_head_kv;
    ggml_type kv_type;
    int mask_kind; // 0 none, 1 scattered -inf, 2 whole tiles and a fully masked query too
    float scale, max_bias;
    int nth;
    ggml_type v_type = GGML_TYPE_COUNT; // the keys' type unless given
    bool cache_view = false; // keys and values as views of a cache whose cells hold every head side by side
};

TEST_ROW_NAME(LaneCase, name)

class FlashAttnLanes : public ::testing::TestWithParam<LaneCase> {};

// Every output value has the bits of the model, whatever the group (GQA ratio, queries), the head
// size (tails of the eight-lane chunks), the mask and the number of tiles.
TEST_P(FlashAttnLanes, EveryValueHasTheBitsOfTheScalarSteps) {
    const LaneCase c = GetParam();
    Context ctx;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {c.D, c.N, c.n_head, 1});
    const ggml_type v_type = c.v_type == GGML_TYPE_COUNT ? c.kv_type : c.v_type;
    ggml_tensor * k = new_tensor(ctx, c.kv_type, {c.D, c.n_kv, c.n_head_kv, 1});
    ggml_tensor * v = new_tensor(ctx, v_type, {c.D, c.n_kv, c.n_head_kv, 1});
    if (c.cache_view) {
        k = new_tensor(ctx, c.kv_type, {c.D * c.n_head_kv, c.n_kv});
        v = new_tensor(ctx, v_type, {c.D * c.n_head_kv, c.n_kv});
    }
    fill_uniform(q, 61, -3.0f, 3.0f);
    for (ggml_tensor * t : {k, v}) {
        if (ggml_is_quantized(t->type)) {
            quantise_decoded(ctx, t, t == k ? 62 : 63);
        } else {
            fill_uniform(t, t == k ? 62 : 63);
        }
    }
    if (c.cache_view) {
        // Head h of cell j at j·nb1 + h·(row of D): the rows of one head are a whole cell apart.
        k = ggml_view_3d(ctx, k, c.D, c.n_kv, c.n_head_kv, k->nb[1], ggml_row_size(k->type, c.D), 0);
        v = ggml_view_3d(ctx, v, c.D, c.n_kv, c.n_head_kv, v->nb[1], ggml_row_size(v->type, c.D), 0);
    }
    if (k->type == GGML_TYPE_Q8_0) {
        // Codes of -128, which the quantiser never writes but a cache may hold: the integer lanes
        // of their products must stay exact.
        block_q8_0 * b = (block_q8_0 *) k->data;
        for (int64_t i = 0; i < ggml_nelements(k) / QK8_0; i += 5) {
            b[i].qs[(i / 5) % QK8_0] = -128;
        }
    }
    ggml_tensor * mask = nullptr;
    if (c.mask_kind != 0) {
        mask = new_tensor(ctx, GGML_TYPE_F16, {c.n_kv, GGML_PAD(c.N, kMaskPad)});
        fill_uniform(mask, 64, -2.0f, 0.0f);
        std::mt19937 rng(65);
        for (int64_t iq = 0; iq < c.N; iq++) {
            for (int64_t j = 0; j < c.n_kv; j++) {
                const bool whole = c.mask_kind == 2 && (j < 64 || (j >= 192 && j < 256) || iq == 2);
                if (rng() % 4 == 0 || whole) set(mask, -INFINITY, j, iq);
            }
        }
    }
    ggml_tensor * o = fa_node(ctx, q, k, v, mask, c.scale, c.max_bias);
    compute(o, c.nth);
    const lane_model m{q, k, v, mask, c.scale, c.max_bias};
    std::vector<float> want(c.D);
    for (int64_t h = 0; h < c.n_head; h++) {
        for (int64_t iq = 0; iq < c.N; iq++) {
            m.row(iq, h, 0, want.data());
            const float * got = (const float *) ((const char *) o->data + (iq * c.n_head + h) * o->nb[1]);
            for (int64_t i = 0; i < c.D; i++) {
                ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
                    << "head " << h << ", query " << iq << ", value " << i << ": " << got[i] << " vs " << want[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlashAttnLanes, ::testing::Values(
    LaneCase{"D64Gqa8Decode", 64, 512, 1, 32, 4, GGML_TYPE_F16, 1, 0.125f, 0.0f, 1},
    LaneCase{"D80Gqa4", 80, 300, 1, 8, 2, GGML_TYPE_F16, 1, 0.11f, 0.0f, 2},
    LaneCase{"D96Gqa3", 96, 200, 1, 6, 2, GGML_TYPE_F16, 2, 0.1f, 0.0f, 1},
    LaneCase{"D128Gqa4Decode", 128, 1000, 1, 8, 2, GGML_TYPE_F16, 1, 0.088f, 0.0f, 3},
    LaneCase{"D128Gqa1", 128, 129, 1, 3, 3, GGML_TYPE_F16, 0, 0.088f, 0.0f, 1},
    LaneCase{"D128Gqa2", 128, 77, 1, 4, 2, GGML_TYPE_F16, 1, 0.088f, 0.0f, 1},
    LaneCase{"D128Gqa5Alibi", 128, 90, 1, 5, 1, GGML_TYPE_F16, 1, 0.088f, 8.0f, 1},
    LaneCase{"D128Gqa7", 128, 65, 1, 7, 1, GGML_TYPE_F16, 2, 0.088f, 0.0f, 1},
    LaneCase{"D256Gqa8", 256, 130, 1, 8, 1, GGML_TYPE_F16, 1, 0.0625f, 0.0f, 1},
    LaneCase{"D40Tail", 40, 100, 1, 4, 1, GGML_TYPE_F16, 1, 0.2f, 0.0f, 1},
    LaneCase{"D20ShortHead", 20, 70, 2, 2, 1, GGML_TYPE_F16, 2, 0.3f, 0.0f, 1},
    LaneCase{"D6BelowOneRegister", 6, 90, 1, 4, 2, GGML_TYPE_F16, 1, 0.4f, 0.0f, 1},
    LaneCase{"OneCell", 64, 1, 1, 4, 1, GGML_TYPE_F16, 0, 0.125f, 0.0f, 1},
    LaneCase{"SevenCells", 64, 7, 1, 4, 1, GGML_TYPE_F16, 1, 0.125f, 0.0f, 1},
    LaneCase{"WideScoresSlowExp", 64, 256, 1, 4, 2, GGML_TYPE_F16, 1, 4.0f, 0.0f, 1},
    LaneCase{"FourQueries", 64, 260, 4, 4, 2, GGML_TYPE_F16, 2, 0.125f, 0.0f, 2},
    LaneCase{"D128Cells4096", 128, 4096, 1, 8, 1, GGML_TYPE_F16, 1, 0.088f, 0.0f, 2},
    LaneCase{"F32KeysAndValues", 64, 150, 1, 8, 2, GGML_TYPE_F32, 1, 0.125f, 0.0f, 1},
    LaneCase{"Q8_0KeysAndValues", 128, 150, 1, 8, 2, GGML_TYPE_Q8_0, 2, 0.088f, 0.0f, 1},
    // Quantised keys go through the several-key dot in runs of four live neighbours, one by one
    // otherwise; Q8_0 values are decoded in registers for the whole group.
    LaneCase{"Q8_0D64Gqa8Decode", 64, 512, 1, 32, 4, GGML_TYPE_Q8_0, 1, 0.125f, 0.0f, 1},
    LaneCase{"Q8_0D96Gqa3", 96, 200, 1, 6, 2, GGML_TYPE_Q8_0, 2, 0.1f, 0.0f, 1},
    LaneCase{"Q8_0D128Gqa4Decode", 128, 1000, 1, 8, 2, GGML_TYPE_Q8_0, 1, 0.088f, 0.0f, 3},
    LaneCase{"Q8_0D128Gqa1", 128, 129, 1, 3, 3, GGML_TYPE_Q8_0, 0, 0.088f, 0.0f, 1},
    LaneCase{"Q8_0D128Gqa2", 128, 140, 1, 4, 2, GGML_TYPE_Q8_0, 1, 0.088f, 0.0f, 1},
    LaneCase{"Q8_0D64Gqa6", 64, 100, 1, 12, 2, GGML_TYPE_Q8_0, 2, 0.125f, 0.0f, 2},
    LaneCase{"Q8_0D128Gqa5Alibi", 128, 90, 1, 5, 1, GGML_TYPE_Q8_0, 1, 0.088f, 8.0f, 1},
    LaneCase{"Q8_0D128Gqa7", 128, 65, 1, 7, 1, GGML_TYPE_Q8_0, 2, 0.088f, 0.0f, 1},
    LaneCase{"Q8_0D256Gqa8", 256, 130, 1, 8, 1, GGML_TYPE_Q8_0, 1, 0.0625f, 0.0f, 1},
    LaneCase{"Q8_0OneCell", 64, 1, 1, 4, 1, GGML_TYPE_Q8_0, 0, 0.125f, 0.0f, 1},
    LaneCase{"Q8_0SevenCells", 64, 7, 1, 4, 1, GGML_TYPE_Q8_0, 1, 0.125f, 0.0f, 1},
    LaneCase{"Q8_0FourQueries", 64, 260, 4, 4, 2, GGML_TYPE_Q8_0, 2, 0.125f, 0.0f, 2},
    LaneCase{"Q8_0D128Cells4096", 128, 4096, 1, 8, 1, GGML_TYPE_Q8_0, 1, 0.088f, 0.0f, 2},
    LaneCase{"Q8_0KeysF16Values", 128, 300, 1, 8, 2, GGML_TYPE_Q8_0, 1, 0.088f, 0.0f, 1, GGML_TYPE_F16},
    LaneCase{"F16KeysQ8_0Values", 128, 300, 1, 8, 2, GGML_TYPE_F16, 2, 0.088f, 0.0f, 1, GGML_TYPE_Q8_0},
    LaneCase{"Q4_0KeysQ8_0Values", 64, 200, 1, 4, 1, GGML_TYPE_Q4_0, 1, 0.125f, 0.0f, 1, GGML_TYPE_Q8_0},
    // A decoding step's views of the cache (rows requested ahead by their strides, up to the last
    // cell and not past it), on as many threads as the machine has and on fewer than its heads.
    LaneCase{"CacheViewDecode", 128, 1003, 1, 32, 8, GGML_TYPE_F16, 1, 0.088f, 0.0f, 15, GGML_TYPE_COUNT, true},
    LaneCase{"CacheViewSixThreads", 128, 300, 1, 32, 8, GGML_TYPE_F16, 2, 0.088f, 0.0f, 6, GGML_TYPE_COUNT, true},
    // One thread walks the groups of all its heads tile by tile; each keeps its own order.
    LaneCase{"CacheViewOneThread", 128, 300, 1, 32, 8, GGML_TYPE_F16, 2, 0.088f, 0.0f, 1, GGML_TYPE_COUNT, true},
    LaneCase{"CacheViewOneThreadD64", 64, 200, 1, 32, 4, GGML_TYPE_F16, 1, 0.125f, 0.0f, 1, GGML_TYPE_COUNT, true},
    LaneCase{"Q8_0CacheViewOneThread", 128, 300, 1, 32, 8, GGML_TYPE_Q8_0, 2, 0.088f, 0.0f, 1, GGML_TYPE_COUNT, true},
    LaneCase{"Q8_0CacheViewDecode", 128, 1003, 1, 32, 8, GGML_TYPE_Q8_0, 1, 0.088f, 0.0f, 15, GGML_TYPE_COUNT, true},
    LaneCase{"Q8_0CacheViewD64", 64, 333, 1, 12, 2, GGML_TYPE_Q8_0, 2, 0.125f, 0.0f, 5, GGML_TYPE_COUNT, true},
    LaneCase{"Q8_0KeysF16ValuesCacheView", 128, 200, 1, 8, 2, GGML_TYPE_Q8_0, 1, 0.088f, 0.0f, 3, GGML_TYPE_F16, true},
    // F16 keys two to a sixteen-lane register where the processor has AVX-512: groups of six and
    // of one to eight rows on a thread, heads of one chunk and of an odd count of chunks, the
    // live keys of a tile in runs of many, then pairs, then one alone.
    LaneCase{"D64Gqa6", 64, 333, 1, 12, 2, GGML_TYPE_F16, 2, 0.125f, 0.0f, 1},
    LaneCase{"D72Gqa6TwoThreads", 72, 201, 1, 12, 2, GGML_TYPE_F16, 1, 0.11f, 0.0f, 2},
    LaneCase{"D8OneChunk", 8, 150, 1, 8, 1, GGML_TYPE_F16, 1, 0.3f, 0.0f, 1},
    LaneCase{"D64Gqa8Cells4099FourteenThreads", 64, 4099, 1, 32, 4, GGML_TYPE_F16, 1, 0.125f, 0.0f, 14,
             GGML_TYPE_COUNT, true},
    LaneCase{"D64Gqa8Cells4096EightThreads", 64, 4096, 1, 32, 4, GGML_TYPE_F16, 2, 0.125f, 0.0f, 8,
             GGML_TYPE_COUNT, true},
    LaneCase{"D64OddHeadsFiveThreads", 64, 517, 1, 15, 5, GGML_TYPE_F16, 1, 0.125f, 0.0f, 5, GGML_TYPE_COUNT, true}),
    test_names::param_name);

class FlashAttn : public ::testing::TestWithParam<FaCase> {};

TEST_P(FlashAttn, MatchesReference) {
    const FaCase c = GetParam();
    Context ctx;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {c.D, c.N, c.n_head, c.batch});
    ggml_tensor * k = new_tensor(ctx, c.kv_type, {c.D, c.n_kv, c.n_head_kv, c.batch_kv});
    ggml_tensor * v = new_tensor(ctx, c.kv_type, {c.D, c.n_kv, c.n_head_kv, c.batch_kv});
    fill_uniform(q, 31);
    const bool quantised = ggml_is_quantized(c.kv_type);
    ggml_tensor * k_ref = k;
    ggml_tensor * v_ref = v;
    if (quantised) {
        // Quantised keys and values; the reference sees their decoded values.
        k_ref = quantise_decoded(ctx, k, 32);
        v_ref = quantise_decoded(ctx, v, 33);
    } else {
        fill_uniform(k, 32);
        fill_uniform(v, 33);
    }
    ggml_tensor * mask = nullptr;
    if (c.with_mask) {
        mask = new_tensor(ctx, GGML_TYPE_F16, {c.n_kv, GGML_PAD(c.N, kMaskPad)});
        fill_uniform(mask, 34, -1.0f, 0.0f);
        set(mask, -INFINITY, 2, 0); // one masked key for the first query
    }
    const float scale = 1.0f / std::sqrt((float) c.D);
    ggml_tensor * o = fa_node(ctx, q, k, v, mask, scale, c.max_bias);
    compute(o, c.nth);
    // Quantised and BF16 keys also round the query (to 8 bits), hence the wider tolerance.
    const bool coarse = quantised || c.kv_type == GGML_TYPE_BF16;
    EXPECT_LT(max_rel_diff(values(o), attention_ref(q, k_ref, v_ref, mask, scale, c.max_bias)), coarse ? 2e-2 : 1e-3);

    if (c.with_mask && !quantised) {
        // The masked key contributes nothing: huge values there leave the first query unchanged.
        const std::vector<double> before = values(o);
        for (int64_t h = 0; h < c.n_head_kv; h++)
            for (int64_t i = 0; i < c.D; i++) set(v, 1000.0, i, 2, h, 0);
        compute(o, c.nth);
        for (int64_t h = 0; h < c.n_head; h++)
            for (int64_t i = 0; i < c.D; i++) ASSERT_EQ(get(o, i, h, 0, 0), before[h * c.D + i]) << h << "," << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlashAttn, ::testing::Values(
    FaCase{"F16GroupedHeadsMasked", 64, 37, 2, 32, 8, 1, 1, GGML_TYPE_F16, true, 0.0f, 4},
    FaCase{"F16DecodeOddHead", 40, 129, 1, 6, 2, 1, 1, GGML_TYPE_F16, false, 0.0f, 3},
    FaCase{"F32BatchBroadcastAlibi", 16, 11, 3, 12, 12, 2, 1, GGML_TYPE_F32, true, 8.0f, 5},
    FaCase{"F16OneThread", 128, 70, 4, 4, 1, 1, 1, GGML_TYPE_F16, true, 0.0f, 1},
    FaCase{"HeadBeyondTheGroupBuffers", 2304, 5, 2, 2, 1, 1, 1, GGML_TYPE_F16, true, 0.0f, 2},
    FaCase{"BF16KeysAndValues", 48, 21, 2, 4, 4, 1, 1, GGML_TYPE_BF16, true, 0.0f, 3},
    FaCase{"Q8_0KeysAndValues", 64, 33, 2, 4, 2, 1, 1, GGML_TYPE_Q8_0, true, 0.0f, 3},
    FaCase{"Q4_KKeysAndValues", 256, 9, 1, 2, 1, 1, 1, GGML_TYPE_Q4_K, false, 0.0f, 2},
    // Some slopes 0 in single precision (maximum bias past 149): the masked key stays masked.
    FaCase{"F16AlibiSlopesBelowFloatRange", 32, 70, 2, 6, 6, 1, 1, GGML_TYPE_F16, true, 200.0f, 3},
    FaCase{"F32AlibiBias1000", 16, 11, 3, 6, 3, 1, 1, GGML_TYPE_F32, true, 1000.0f, 2},
    FaCase{"Q8_0AlibiBias1000", 64, 33, 2, 4, 2, 1, 1, GGML_TYPE_Q8_0, true, 1000.0f, 3}),
    test_names::param_name);

// Rows are split among the tasks whole, in runs that share a key and value slice when there are
// enough and in parts of runs when there are fewer runs than threads: every thread count gives
// one thread's bits, and a row left out stays NaN. Decoding shapes (one query, grouped heads,
// key and value heads in different numbers) and a few queries per head.
TEST(FlashAttn, EveryThreadCountGivesTheBitsOfOneThread) {
    struct Shape {
        int64_t N, n_head, n_head_kv, n_head_v;
    };
    for (const Shape sh : {Shape{1, 32, 8, 8}, Shape{1, 32, 4, 4}, Shape{1, 40, 5, 5}, Shape{1, 12, 4, 2},
                           Shape{1, 6, 6, 6}, Shape{1, 15, 5, 5}, Shape{2, 8, 2, 2}}) {
        Context ctx;
        ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {64, sh.N, sh.n_head, 1});
        ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F16, {64, 150, sh.n_head_kv, 1});
        ggml_tensor * v = new_tensor(ctx, GGML_TYPE_F16, {64, 150, sh.n_head_v, 1});
        ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F16, {150, kMaskPad});
        fill_uniform(q, 41);
        fill_uniform(k, 42);
        fill_uniform(v, 43);
        fill_uniform(mask, 44, -1.0f, 0.0f);
        ggml_tensor * o = fa_node(ctx, q, k, v, mask, 0.125f, 0.0f);
        compute(o, 1);
        const std::vector<float> one((const float *) o->data, (const float *) o->data + ggml_nelements(o));
        for (int nth : {2, 3, 4, 5, 7, 8, 9, 12, 14, 15, 16, 33}) {
            std::fill_n((float *) o->data, ggml_nelements(o), NAN);
            compute(o, nth);
            ASSERT_EQ(std::memcmp(o->data, one.data(), one.size() * sizeof(float)), 0)
                << "heads " << sh.n_head << "/" << sh.n_head_kv << "/" << sh.n_head_v << ", " << sh.N
                << " queries, " << nth << " threads";
            // The executor runs the node on the tasks it cuts the plan to (parts of runs).
            std::fill_n((float *) o->data, ggml_nelements(o), NAN);
            ASSERT_EQ(cpu_test::compute(o, nth), GGML_STATUS_SUCCESS);
            ASSERT_EQ(std::memcmp(o->data, one.data(), one.size() * sizeof(float)), 0)
                << "executor, heads " << sh.n_head << "/" << sh.n_head_kv << "/" << sh.n_head_v << ", " << sh.N
                << " queries, " << nth << " threads";
        }
    }
}

// Keys masked here and there (a third of them at random, and whole runs), for groups of one to
// eight query rows on a key head: the live keys are scored several at a time, and each score must
// still reach its own key and row.
TEST(FlashAttn, ScatteredMaskedKeysKeepEveryScoreInItsPlace) {
    struct Shape {
        int64_t N, n_head, n_head_kv;
    };
    for (const Shape sh : {Shape{1, 6, 6}, Shape{2, 4, 4}, Shape{1, 12, 4}, Shape{1, 32, 8}, Shape{1, 5, 1}, Shape{1, 32, 4}}) {
        Context ctx;
        const int64_t D = 64, n_kv = 150;
        ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {D, sh.N, sh.n_head, 1});
        ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F16, {D, n_kv, sh.n_head_kv, 1});
        ggml_tensor * v = new_tensor(ctx, GGML_TYPE_F16, {D, n_kv, sh.n_head_kv, 1});
        ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F16, {n_kv, kMaskPad});
        fill_uniform(q, 51, -3.0f, 3.0f);
        fill_uniform(k, 52);
        fill_uniform(v, 53);
        fill_uniform(mask, 54, -1.0f, 0.0f);
        for (int64_t iq = 0; iq < sh.N; iq++) {
            for (int64_t j = 0; j < n_kv; j++) {
                if ((j * 7 + iq * 3) % 3 == 0 || (j >= 64 && j < 80) || j == n_kv - 1) {
                    set(mask, -INFINITY, j, iq);
                }
            }
        }
        const float scale = 0.125f;
        ggml_tensor * o = fa_node(ctx, q, k, v, mask, scale, 0.0f);
        compute(o, 3);
        EXPECT_LT(max_rel_diff(values(o), attention_ref(q, k, v, mask, scale, 0.0)), 1e-3)
            << "heads " << sh.n_head << "/" << sh.n_head_kv << ", " << sh.N << " queries";
    }
}

TEST(FlashAttn, FullyMaskedQueryGivesZeros) {
    Context ctx;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {8, 2, 2});
    ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F16, {8, 5, 2});
    ggml_tensor * v = new_tensor(ctx, GGML_TYPE_F16, {8, 5, 2});
    ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F16, {5, kMaskPad});
    fill_uniform(q, 1);
    fill_uniform(k, 2);
    fill_uniform(v, 3);
    ggml_set_zero(mask);
    for (int j = 0; j < 5; j++) set(mask, -INFINITY, j, 1);
    ggml_tensor * o = fa_node(ctx, q, k, v, mask, 0.3f, 0.0f);
    compute(o, 2);
    for (int h = 0; h < 2; h++)
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(get(o, i, h, 1), 0.0);
            EXPECT_TRUE(std::isfinite(get(o, i, h, 0)));
        }
}

struct MaskedValueCase {
    const char * name;
    ggml_type v_type;
    float value; // what the masked cells' values hold
};

TEST_ROW_NAME(MaskedValueCase, name)

class FlashAttnMaskedValues : public ::testing::TestWithParam<MaskedValueCase> {};

// A causal mask over the queries of one head, and a cell that holds an infinity (a half-precision
// overflow in the cache) or a NaN: the queries that may not see it take none of it. Each of their
// rows has the bits of the scalar steps, which skip a key of weight zero.
TEST_P(FlashAttnMaskedValues, CellsMaskedForARowLeaveItFinite) {
    const MaskedValueCase c = GetParam();
    const int64_t D = 20, N = 4, n_kv = 6;
    Context ctx;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {D, N, 1});
    ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F16, {D, n_kv, 1});
    ggml_tensor * v = new_tensor(ctx, c.v_type, {D, n_kv, 1});
    ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F16, {n_kv, kMaskPad});
    fill_uniform(q, 71);
    fill_uniform(k, 72);
    fill_uniform(v, 73);
    ggml_set_zero(mask);
    // Query iq sees the cells 0 .. iq + 2; the last cell, which only the last query sees, holds
    // the value under test.
    for (int64_t iq = 0; iq < N; iq++)
        for (int64_t j = iq + 3; j < n_kv; j++) set(mask, -INFINITY, j, iq);
    for (int64_t i = 0; i < D; i++) set(v, c.value, i, n_kv - 1);
    ggml_tensor * o = fa_node(ctx, q, k, v, mask, 0.25f, 0.0f);
    compute(o, 1);
    const lane_model m{q, k, v, mask, 0.25f, 0.0f};
    std::vector<float> want(D);
    for (int64_t iq = 0; iq + 1 < N; iq++) { // the last query sees every cell
        m.row(iq, 0, 0, want.data());
        const float * got = (const float *) ((const char *) o->data + iq * o->nb[1]);
        for (int64_t i = 0; i < D; i++) {
            EXPECT_TRUE(std::isfinite(got[i])) << "query " << iq << ", value " << i << ": " << got[i];
            EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
                << "query " << iq << ", value " << i << ": " << got[i] << " vs " << want[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, FlashAttnMaskedValues, ::testing::Values(
    MaskedValueCase{"F16Infinity", GGML_TYPE_F16, INFINITY},
    MaskedValueCase{"F16NaN", GGML_TYPE_F16, NAN},
    MaskedValueCase{"BF16Infinity", GGML_TYPE_BF16, INFINITY},
    MaskedValueCase{"F32NaN", GGML_TYPE_F32, NAN}),
    test_names::param_name);

struct NanScoreCase {
    const char * name;
    int64_t n_kv;
    int64_t nan_key;      // the key whose row holds a NaN
    int64_t masked_from;  // keys masked_from .. n_kv - 1, the NaN one excepted, are masked
};

TEST_ROW_NAME(NanScoreCase, name)

class FlashAttnNanScore : public ::testing::TestWithParam<NanScoreCase> {};

// A NaN score makes its query's result NaN, as the key-by-key soft-max gives it, even where every
// other key of its tile is masked and the tile's maximum (which passes NaN over) is -inf.
TEST_P(FlashAttnNanScore, NaNWhereverTheKeyLies) {
    const NanScoreCase c = GetParam();
    Context ctx;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {8, 2, 1});
    ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F16, {8, c.n_kv, 1});
    ggml_tensor * v = new_tensor(ctx, GGML_TYPE_F16, {8, c.n_kv, 1});
    ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F16, {c.n_kv, kMaskPad});
    fill_uniform(q, 81);
    fill_uniform(k, 82);
    fill_uniform(v, 83);
    ggml_set_zero(mask);
    for (int64_t j = c.masked_from; j < c.n_kv; j++)
        for (int64_t iq = 0; iq < 2; iq++)
            if (j != c.nan_key) set(mask, -INFINITY, j, iq);
    set(k, NAN, 3, c.nan_key);
    ggml_tensor * o = fa_node(ctx, q, k, v, mask, 0.3f, 0.0f);
    compute(o, 1);
    for (int64_t iq = 0; iq < 2; iq++)
        for (int64_t i = 0; i < 8; i++) EXPECT_TRUE(std::isnan(get(o, i, 0, iq))) << "query " << iq << ", value " << i;
}

INSTANTIATE_TEST_SUITE_P(Keys, FlashAttnNanScore, ::testing::Values(
    NanScoreCase{"OnlyKey", 1, 0, 1},
    NanScoreCase{"OnlyUnmaskedKey", 5, 4, 0},
    NanScoreCase{"OnlyUnmaskedKeyOfTheLastTile", 70, 69, 64},
    NanScoreCase{"BesideUnmaskedKeys", 70, 20, 70}),
    test_names::param_name);

TEST(FlashAttnDeathTest, MaskOfAnotherTypeRefused) {
    Context ctx;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {8, 1, 1});
    ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F16, {8, 4, 1});
    ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_BF16, {4, kMaskPad});
    EXPECT_DEATH(compute(fa_node(ctx, q, k, k, mask, 1.0f, 0.0f)), "mask->type == GGML_TYPE_F16");
}

TEST(FlashAttnDeathTest, ValuesThatDoNotCoverTheKeysRefused) {
    Context ctx;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {8, 1, 2});
    ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F16, {8, 4, 2});
    ggml_tensor * v_heads = new_tensor(ctx, GGML_TYPE_F16, {8, 4, 4});
    ggml_tensor * v_short = new_tensor(ctx, GGML_TYPE_F16, {8, 3, 2});
    EXPECT_DEATH(compute(fa_node(ctx, q, k, v_heads, nullptr, 1.0f, 0.0f)), "neq2 % v->ne\\[2\\] == 0");
    EXPECT_DEATH(compute(fa_node(ctx, q, k, v_short, nullptr, 1.0f, 0.0f)), "v->ne\\[1\\] >= n_kv");
}

} // namespace
