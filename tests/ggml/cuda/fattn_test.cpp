// Flash attention on the host: the kernel choice over devices, head sizes, cache types, query
// counts and precisions (with the fatal report of a K/V pair without an instance); the online
// soft-max over parallel KV ranges and their combination, laid out as the kernels write them,
// against the CPU backend; Q quantisation and the q4_0 / q8_0 dot products against float dots.
#include "fattn-common.cuh"
#include "fattn.cuh"

#include "cpu-reference.h"
#include "test-names.h"

#include "ggml-quants-blocks.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <string>

using namespace cpu_reference;

namespace {

struct choice_case {
    std::string name;
    int cc, D;
    ggml_type K, V;
    int n_queries;
    bool prec_default;
    // expected
    fattn_family family;
    int cols_per_block, parallel_blocks;
    bool kq_acc_f16;
    fattn_missing missing;
};
TEST_ROW_NAME(choice_case, name)

class FattnChoice : public ::testing::TestWithParam<choice_case> {};

TEST_P(FattnChoice, PicksFamilyAndInstance) {
    const choice_case & t = GetParam();
    fattn_problem p = {t.cc, 80, t.D, t.K, t.V, t.n_queries, 32, 1, t.prec_default};
    const fattn_choice c = fattn_choose(p);
    EXPECT_EQ(c.family, t.family);
    EXPECT_EQ(c.cols_per_block, t.cols_per_block);
    EXPECT_EQ(c.parallel_blocks, t.parallel_blocks);
    EXPECT_EQ(c.missing, t.missing);
    if (c.family == FATTN_WMMA_F16) {
        EXPECT_EQ(c.kq_acc_f16, t.kq_acc_f16);
    }
}

constexpr ggml_type F16 = GGML_TYPE_F16, Q4 = GGML_TYPE_Q4_0, Q8 = GGML_TYPE_Q8_0;
constexpr fattn_missing OK = FATTN_OK;

// Parallel blocks of the tensor-core rows: 32 heads of 80 multiprocessors; n / cols column
// groups x 32 heads (one group: 32 blocks, 4 x 32 < 160 -> 4; two: 64 < 80 -> 2; more -> 1).
INSTANTIATE_TEST_SUITE_P(
    Table, FattnChoice,
    ::testing::Values(
        choice_case{"cc610_single_vec", 610, 128, F16, F16, 8, true, FATTN_VEC_F32, 8, 4, false, OK},
        choice_case{"cc610_single_tile", 610, 128, F16, F16, 9, true, FATTN_TILE_F32, 16, 4, false, OK},
        choice_case{"cc600_half_vec", 600, 128, F16, F16, 1, true, FATTN_VEC_F16, 1, 4, false, OK},
        choice_case{"cc620_half_tile", 620, 64, F16, F16, 17, true, FATTN_TILE_F16, 32, 4, false, OK},
        choice_case{"cc520_tile_many_queries", 520, 64, F16, F16, 33, true, FATTN_TILE_F32, 32, 1, false, OK},
        choice_case{"cc610_vec_three_queries", 610, 128, Q8, Q8, 3, true, FATTN_VEC_F32, 4, 4, false, OK},
        choice_case{"cc600_f32_request_single_kernels", 600, 128, F16, F16, 2, false, FATTN_VEC_F32, 2, 4, false, OK},
        choice_case{"cc700_one_query_vec_half", 700, 128, F16, F16, 1, true, FATTN_VEC_F16, 1, 4, false, OK},
        choice_case{"cc700_one_query_f32_vec", 700, 128, Q4, Q4, 1, false, FATTN_VEC_F32, 1, 4, false, OK},
        choice_case{"cc700_one_query_d80_wmma16", 700, 80, F16, F16, 1, true, FATTN_WMMA_F16, 16, 4, true, OK},
        choice_case{"cc700_one_query_d256_f32_wmma16", 700, 256, F16, F16, 1, false, FATTN_WMMA_F16, 16, 4, false, OK},
        choice_case{"cc700_two_queries_wmma8", 700, 128, F16, F16, 2, true, FATTN_WMMA_F16, 8, 4, true, OK},
        choice_case{"cc700_f32_33_queries_d128_cols32", 700, 128, F16, F16, 33, false, FATTN_WMMA_F16, 32, 2, false, OK},
        choice_case{"cc700_f32_33_queries_d256_cols16", 700, 256, F16, F16, 33, false, FATTN_WMMA_F16, 16, 1, false, OK},
        choice_case{"cc700_32_queries_cols16", 700, 64, F16, F16, 32, true, FATTN_WMMA_F16, 16, 2, true, OK},
        choice_case{"cc700_33_queries_cols32", 700, 64, F16, F16, 33, true, FATTN_WMMA_F16, 32, 2, true, OK},
        choice_case{"cc860_many_queries_one_parallel_block", 860, 112, F16, F16, 512, true, FATTN_WMMA_F16, 32, 1, true, OK},
        choice_case{"cc610_q8_f16_vec_missing", 610, 128, Q8, F16, 8, true, FATTN_VEC_F32, 8, 4, false,
                    FATTN_MISSING_VEC_TYPES},
        choice_case{"cc610_q8_f16_nine_queries_tile", 610, 128, Q8, F16, 9, true, FATTN_TILE_F32, 16, 4, false, OK},
        choice_case{"cc610_d256_q8_vec_missing", 610, 256, Q8, Q8, 1, true, FATTN_VEC_F32, 1, 4, false,
                    FATTN_MISSING_VEC_TYPES},
        choice_case{"cc610_d96_tile_missing", 610, 96, F16, F16, 20, true, FATTN_TILE_F32, 32, 4, false,
                    FATTN_MISSING_TILE_HEAD},
        choice_case{"cc700_d192_wmma_missing", 700, 192, F16, F16, 4, true, FATTN_WMMA_F16, 8, 4, true,
                    FATTN_MISSING_WMMA_HEAD},
        choice_case{"cc700_d256_f32_vec_step_skipped", 700, 256, F16, F16, 40, false, FATTN_WMMA_F16, 16, 1, false, OK}),
    test_names::param_name);

TEST(FattnChoice, VectorLaunchParameters) {
    fattn_problem p = {610, 80, 128, Q8, Q8, 1, 32, 1, true};
    fattn_choice c = fattn_choose(p);
    EXPECT_EQ(c.nwarps, 4);
    EXPECT_FALSE(c.need_f16_K);  // quantised K is read directly at D 128
    EXPECT_FALSE(c.need_f16_V);
    p.D = 256;
    p.type_K = p.type_V = F16;
    c = fattn_choose(p);
    EXPECT_EQ(c.nwarps, 8);
    EXPECT_TRUE(c.need_f16_K);
    EXPECT_TRUE(c.need_f16_V);
}

TEST(FattnChoice, TensorCoreParallelBlocksFillMultiprocessors) {
    EXPECT_EQ(fattn_wmma_parallel_blocks(39, 80), 4);  // 156 < 160
    EXPECT_EQ(fattn_wmma_parallel_blocks(40, 80), 2);
    EXPECT_EQ(fattn_wmma_parallel_blocks(79, 80), 2);
    EXPECT_EQ(fattn_wmma_parallel_blocks(80, 80), 1);
}

using FattnReportDeathTest = ::testing::Test;

TEST_F(FattnReportDeathTest, UnsupportedCacheTypesStopWithTheSupportedList) {
    const fattn_choice c = fattn_choose({610, 80, 128, Q8, F16, 8, 32, 1, true});
    EXPECT_DEATH(fattn_report_missing(c), "Unsupported KV type combination for head_size 128\\.\n"
                                          "Supported combinations:\n"
                                          "  - K == q4_0, V == q4_0,  4.50 BPV\n");
    EXPECT_DEATH(ggml_cuda_fattn_vec_case_missing(64), "head_size 64\\.\nBy default only f16 KV cache");
    EXPECT_DEATH(ggml_cuda_fattn_vec_case_missing(96), "head_size 256\\.\nOnly f16 is supported");
    EXPECT_DEATH(fattn_report_missing(fattn_choose({610, 80, 96, F16, F16, 20, 32, 1, true})),
                 "only supports head sizes 64 and 128");
    fattn_report_missing(fattn_choose({610, 80, 128, Q8, Q8, 8, 32, 1, true}));  // returns: has an instance
}

TEST(FattnChoice, NodesWithoutAnInstanceAreDeclined) {
    Context ctx;
    auto fa = [&](int64_t d, ggml_type k, ggml_type v, int64_t n_q) {
        return ggml_flash_attn_ext(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, n_q, 8),
                                   ggml_new_tensor_3d(ctx, k, d, 256, 8), ggml_new_tensor_3d(ctx, v, d, 256, 8),
                                   ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 256, 32), 0.125f, 0.0f);
    };
    EXPECT_FALSE(ggml_cuda_fattn_has_instance(610, fa(128, Q8, F16, 4)));
    EXPECT_TRUE(ggml_cuda_fattn_has_instance(610, fa(128, Q8, F16, 9)));  // the tile kernel converts K
    EXPECT_TRUE(ggml_cuda_fattn_has_instance(610, fa(128, Q4, Q4, 1)));
    EXPECT_FALSE(ggml_cuda_fattn_has_instance(700, fa(192, F16, F16, 2)));
    EXPECT_TRUE(ggml_cuda_fattn_has_instance(700, fa(80, F16, F16, 2)));
}

// Mask rows the kernels read: every query row of every block with the smallest mask the launcher
// accepts (query count rounded up to 16 rows); the padding rows of the last block read none.
struct mask_rows_case {
    std::string name;
    int n_queries, cols_per_block;
};
TEST_ROW_NAME(mask_rows_case, name)

class FattnMaskRows : public ::testing::TestWithParam<mask_rows_case> {};

TEST_P(FattnMaskRows, StayWithinTheSmallestAcceptedMask) {
    const mask_rows_case & t = GetParam();
    const int mask_rows = GGML_PAD(t.n_queries, 16);
    const char mask = 0;
    for (int ic0 = 0; ic0 < t.n_queries; ic0 += t.cols_per_block) {
        for (int j = 0; j < t.cols_per_block; j++) {
            const bool reads = fattn_row_reads_mask(&mask, ic0, j, t.n_queries);
            EXPECT_EQ(reads, ic0 + j < t.n_queries) << "row " << ic0 + j;
            EXPECT_TRUE(!reads || ic0 + j < mask_rows) << "row " << ic0 + j << " of " << mask_rows;
            EXPECT_FALSE(fattn_row_reads_mask(nullptr, ic0, j, t.n_queries));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FattnMaskRows,
    ::testing::Values(mask_rows_case{"cols32_33_queries", 33, 32}, mask_rows_case{"cols32_40_queries", 40, 32},
                      mask_rows_case{"cols32_64_queries", 64, 32}, mask_rows_case{"cols16_17_queries", 17, 16},
                      mask_rows_case{"cols8_9_queries", 9, 8}),
    test_names::param_name);

// One (query, head) over KV positions split into parallel blocks of tiles of T positions, each
// with the kernels' online soft-max, written to the partial layouts and combined as the
// combination kernel does.
struct split_run {
    std::vector<float> dst_tmp;
    std::vector<float2> meta;
};

std::vector<float> attend_split(const std::vector<float> & q, const std::vector<float> & k, const std::vector<float> & v,
                                const std::vector<float> & mask, int D, int n_kv, int n_head, int h, int j, int n_q,
                                float scale, float slope, int T, int parallel_blocks) {
    std::vector<float> dst_tmp((size_t) parallel_blocks * n_q * n_head * D, 0.0f);
    std::vector<float2> meta((size_t) parallel_blocks * n_q * n_head);
    for (int ip = 0; ip < parallel_blocks; ip++) {
        float kqmax = FATTN_KQMAX_INIT_F32, kqsum = 0.0f;
        std::vector<float> vkq(D, 0.0f);
        for (int k0 = ip * T; k0 < n_kv; k0 += parallel_blocks * T) {
            std::vector<float> s(T);
            float m = kqmax;
            for (int i = 0; i < T; i++) {
                float dot = 0.0f;
                for (int d = 0; d < D; d++) {
                    dot += q[d] * scale * k[(size_t) (k0 + i) * D + d];
                }
                s[i] = dot + slope * mask[k0 + i];
                m = std::fmax(m, s[i]);
            }
            const float factor = fattn_rescale(kqmax, m, false);
            kqmax = m;
            kqsum *= factor;
            for (float & x : vkq) {
                x *= factor;
            }
            for (int i = 0; i < T; i++) {
                const float p = cuda_expf(s[i] - m);
                kqsum += p;
                for (int d = 0; d < D; d++) {
                    vkq[d] += p * v[(size_t) (k0 + i) * D + d];
                }
            }
        }
        std::copy(vkq.begin(), vkq.end(), dst_tmp.begin() + fattn_dst_offset(j, h, ip, parallel_blocks, n_head, D));
        meta[fattn_meta_index(j, h, ip, parallel_blocks, n_head)] = make_float2(kqmax, kqsum);
    }
    std::vector<float> out(D);
    for (int d = 0; d < D; d++) {
        out[d] = fattn_combine(&meta[fattn_meta_index(j, h, 0, parallel_blocks, n_head)],
                               &dst_tmp[fattn_dst_offset(j, h, 0, parallel_blocks, n_head, D) + d],
                               (int64_t) n_head * D, parallel_blocks);
    }
    return out;
}

// The split online soft-max of every (query, head) of one node, over the tiles of both kernel
// families and every parallel-block count, against the CPU backend's FLASH_ATTN_EXT. The mask is
// mask_of(query row, KV position), rounded to half; K holds uniform values in [-k_range, k_range).
void expect_split_matches_cpu(const std::function<float(int, int)> & mask_of, float scale, float max_bias,
                              float k_range = 1.0f, float tol = 2e-5f) {
    const int D = 64, n_kv = 512, n_head = 4, n_q = 3;
    Context ctx;
    ggml_tensor * q = ctx.uniform({D, n_q, n_head}, 31);
    ggml_tensor * k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, D, n_kv, n_head);
    ggml_tensor * v = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, D, n_kv, n_head);
    ggml_tensor * kf = ctx.uniform({D, n_kv, n_head}, 32, -k_range, k_range);
    ggml_tensor * vf = ctx.uniform({D, n_kv, n_head}, 33);
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, GGML_PAD(n_q, GGML_KQ_MASK_PAD));
    std::vector<float> kr(ggml_nelements(k)), vr(ggml_nelements(v));
    for (int64_t i = 0; i < ggml_nelements(k); i++) {
        ((ggml_fp16_t *) k->data)[i] = ggml_fp32_to_fp16(f32(kf)[i]);
        ((ggml_fp16_t *) v->data)[i] = ggml_fp32_to_fp16(f32(vf)[i]);
        kr[i] = ggml_fp16_to_fp32(((ggml_fp16_t *) k->data)[i]);
        vr[i] = ggml_fp16_to_fp32(((ggml_fp16_t *) v->data)[i]);
    }
    // The CPU dots Q in half with half K rows: with large K, Q holds half values so that both see
    // the same logits.
    if (k_range > 1.0f) {
        for (int64_t i = 0; i < ggml_nelements(q); i++) {
            ((float *) q->data)[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(f32(q)[i]));
        }
    }
    std::vector<float> maskr(ggml_nelements(mask), 0.0f);
    for (int64_t i = 0; i < ggml_nelements(mask); i++) {
        ((ggml_fp16_t *) mask->data)[i] = ggml_fp32_to_fp16(mask_of((int) (i / n_kv), (int) (i % n_kv)));
        maskr[i] = ggml_fp16_to_fp32(((ggml_fp16_t *) mask->data)[i]);
    }
    const std::vector<float> want = ctx.compute(ggml_flash_attn_ext(ctx, q, k, v, mask, scale, max_bias));
    const alibi_bases ab = alibi_bases_for(n_head, max_bias);

    for (int T : {32, 64, 128}) {           // the tile and vector families' KV tiles
        for (int pb : {1, 2, 4}) {
            for (int h = 0; h < n_head; h++) {
                const float slope = alibi_slope(max_bias, h, ab.n_head_log2, ab.m0, ab.m1);
                for (int j = 0; j < n_q; j++) {
                    std::vector<float> qr(f32(q) + ((size_t) h * n_q + j) * D, f32(q) + ((size_t) h * n_q + j + 1) * D);
                    const std::vector<float> kh(kr.begin() + (size_t) h * n_kv * D, kr.begin() + (size_t) (h + 1) * n_kv * D);
                    const std::vector<float> vh(vr.begin() + (size_t) h * n_kv * D, vr.begin() + (size_t) (h + 1) * n_kv * D);
                    const std::vector<float> mr(maskr.begin() + (size_t) j * n_kv, maskr.begin() + (size_t) (j + 1) * n_kv);
                    const std::vector<float> got = attend_split(qr, kh, vh, mr, D, n_kv, n_head, h, j, n_q, scale, slope, T, pb);
                    for (int d = 0; d < D; d++) {
                        // dst is [D, n_head, n_q]: row (j, h) at (j n_head + h) D.
                        ASSERT_NEAR(got[d], want[((size_t) j * n_head + h) * D + d], tol)
                            << "T " << T << " pb " << pb << " h " << h << " j " << j << " d " << d;
                    }
                }
            }
        }
    }
}

TEST(FattnCombine, ParallelBlocksMatchCpu) {
    // Query row 1 sees only the first 200 positions: later parallel blocks have nothing but
    // masked positions, and their factor in the combination is exactly 0.
    expect_split_matches_cpu(
        [](int row, int col) { return row == 1 && col >= 200 ? -INFINITY : (row == 2 ? -0.01f * (col % 7) : 0.0f); },
        0.125f, 4.0f);
}

// Rows at the ends of the range: queries that see no key at all, a single key, or only keys of
// the last parallel block, and logits far apart.
struct fattn_extreme_case {
    std::string name;
    std::function<float(int, int)> mask_of;  // (query row, KV position)
    float scale, max_bias, k_range;
    // Logits in the tens of thousands carry float rounding of about 1e-3 from the order of the
    // dot's terms, which the weights exp(s - max) inherit.
    float tol = 2e-5f;
};
TEST_ROW_NAME(fattn_extreme_case, name)

class FattnExtreme : public ::testing::TestWithParam<fattn_extreme_case> {};

TEST_P(FattnExtreme, MatchesCpu) {
    const fattn_extreme_case & c = GetParam();
    expect_split_matches_cpu(c.mask_of, c.scale, c.max_bias, c.k_range, c.tol);
}

float open_mask(int, int) { return 0.0f; }
float row1_masked(int row, int) { return row == 1 ? -INFINITY : 0.0f; }
float every_row_masked(int, int) { return -INFINITY; }
float row1_one_key(int row, int col) { return row == 1 && col != 300 ? -INFINITY : 0.0f; }
float row0_last_tile_only(int row, int col) { return row == 0 && col < 384 ? -INFINITY : 0.0f; }
float largest_half_mask(int row, int col) { return row == 2 && col % 3 != 0 ? -65504.0f : 0.0f; }

INSTANTIATE_TEST_SUITE_P(
    Rows, FattnExtreme,
    ::testing::Values(fattn_extreme_case{"whole_row_masked", row1_masked, 0.125f, 0.0f, 1.0f},
                      fattn_extreme_case{"whole_row_masked_alibi", row1_masked, 0.125f, 8.0f, 1.0f},
                      fattn_extreme_case{"every_row_masked", every_row_masked, 0.125f, 0.0f, 1.0f},
                      fattn_extreme_case{"one_key_open", row1_one_key, 0.125f, 4.0f, 1.0f},
                      fattn_extreme_case{"last_tile_only", row0_last_tile_only, 0.125f, 0.0f, 1.0f},
                      fattn_extreme_case{"largest_half_mask", largest_half_mask, 1.0f, 0.0f, 1.0f},
                      fattn_extreme_case{"large_logits", open_mask, 1.0f, 0.0f, 1000.0f, 2e-3f}),
    test_names::param_name);

TEST(FattnCombine, MaskedPartGetsWeightZero) {
    // A part that saw only masked positions keeps its initial maximum; its factor is exactly 0.
    const float2 meta[2] = {make_float2(3.0f, 2.0f), make_float2(FATTN_KQMAX_INIT_F32, 0.0f)};
    const float vals[2] = {5.0f, 1e30f};
    EXPECT_FLOAT_EQ(fattn_combine(meta, vals, 1, 2), 2.5f);
    const float2 close[2] = {make_float2(3.0f, 2.0f), make_float2(3.0f - 20.0f, 1.0f)};
    EXPECT_FLOAT_EQ(fattn_combine(close, vals, 1, 2), 2.5f);  // exactly -20 apart: flushed
}

// Q quantised per 32-value block, dotted with quantised K rows, against the float dot of the
// dequantised K row and the unquantised Q: the error is Q's quantisation error.
TEST(FattnQuantisedDot, Q8AndQ4RowsMatchFloatDot) {
    const int D = 128;
    Context ctx;
    ggml_tensor * qv = ctx.uniform({D}, 41);
    ggml_tensor * kv = ctx.uniform({D}, 42);
    std::vector<block_q8_0> k8(D / 32);
    std::vector<block_q4_0> k4(D / 32);
    quantize_row_q8_0_reference(f32(kv), k8.data(), D);
    quantize_row_q4_0_reference(f32(kv), k4.data(), D);
    std::vector<float> deq8(D), deq4(D);
    dequantize_row_q8_0(k8.data(), deq8.data(), D);
    dequantize_row_q4_0(k4.data(), deq4.data(), D);

    float want8 = 0.0f, want4 = 0.0f;
    for (int i = 0; i < D; i++) {
        want8 += f32(qv)[i] * deq8[i];
        want4 += f32(qv)[i] * deq4[i];
    }
    float got8 = 0.0f, got4 = 0.0f;
    for (int lane = 0; lane < 32; lane++) {
        // Lanes of one block reduce max |x| and sum over their group of eight.
        const int g = lane / 8;
        float amax = 0.0f, sum = 0.0f;
        for (int e = 32 * g; e < 32 * g + 32; e++) {
            amax = std::fmax(amax, std::fabs(f32(qv)[e]));
            sum += f32(qv)[e];
        }
        const float d = amax / 127.0f;
        const int packed = fattn_quantize_q4(f32(qv) + 4 * lane, d);
        got8 += fattn_vec_dot_q8_0(k8.data(), 0, lane, packed, make_float2(d, sum));
        got4 += fattn_vec_dot_q4_0(k4.data(), 0, lane, packed, make_float2(d, sum));
    }
    EXPECT_NEAR(got8, want8, 0.02f);
    EXPECT_NEAR(got4, want4, 0.03f);
    // V reads give the dequantised values.
    for (int t = 0; t < D; t++) {
        EXPECT_EQ(fattn_v_value_q8_0((const char *) k8.data(), t), deq8[t]) << t;
        EXPECT_EQ(fattn_v_value_q4_0((const char *) k4.data(), t), deq4[t]) << t;
    }
}

// Q values at the ends of the range: a NaN, and an infinity against its block's infinite scale,
// give NaN quotients, which code as 0 as on the device; the largest value codes as 127.
TEST(FattnQuantisedDot, NonFiniteQuotientsQuantiseToZero) {
    const float with_nan[4] = {NAN, 1.0f, -1.0f, 0.5f};
    const int p = fattn_quantize_q4(with_nan, 1.0f / 127.0f);
    EXPECT_EQ((int8_t) (p & 0xFF), 0);
    EXPECT_EQ((int8_t) ((p >> 8) & 0xFF), 127);
    EXPECT_EQ((int8_t) ((p >> 16) & 0xFF), -127);
    EXPECT_EQ((int8_t) ((p >> 24) & 0xFF), 64);
    const float with_inf[4] = {INFINITY, 1.0f, -INFINITY, FLT_MAX};
    EXPECT_EQ(fattn_quantize_q4(with_inf, INFINITY), 0);
    const float largest[4] = {FLT_MAX, -FLT_MAX, 0.0f, -FLT_MAX};
    const int l = fattn_quantize_q4(largest, FLT_MAX / 127.0f);
    EXPECT_EQ((int8_t) (l & 0xFF), 127);
    EXPECT_EQ((int8_t) ((l >> 8) & 0xFF), -127);
    EXPECT_EQ((int8_t) ((l >> 16) & 0xFF), 0);
    EXPECT_EQ((int8_t) ((l >> 24) & 0xFF), -127);
}

TEST(FattnQuantisedDot, ZeroBlockQuantisesToZero) {
    const float zeros[4] = {0, 0, 0, 0};
    EXPECT_EQ(fattn_quantize_q4(zeros, 0.0f), 0);
    const float x[4] = {-1.0f, 0.5f, 1.0f, -0.25f};
    const int p = fattn_quantize_q4(x, 1.0f / 127.0f);
    EXPECT_EQ((int8_t) (p & 0xFF), -127);
    EXPECT_EQ((int8_t) ((p >> 8) & 0xFF), 64);  // 63.5 rounds away from zero
    EXPECT_EQ((int8_t) ((p >> 16) & 0xFF), 127);
}

} // namespace
