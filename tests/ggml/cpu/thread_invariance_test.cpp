// Results that must not depend on the thread count or on what the computation finds left over:
// each row of the table builds one node over random inputs and is computed at 1, 2, 3, 7 and 15
// threads with a work buffer full of a pattern, twice on the same graph, and its bytes compared.
// Then: every row in a shuffled order of graphs and thread counts (one round sharing one work
// buffer), decoder layers through the graph allocator (grouped projections, spans, activation and
// result buffers of the pool), a compute after an aborted one, and two callers at once.
#include "graph_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

using namespace cpu_test;

namespace {

// Draws uniform values from a generator seeded by the caller, so the same seed, shape and range
// give the same numbers in another context. The layer tests depend on this: they build a graph a
// second time and expect the bytes of the first. Quantised types need ne[0] to be a whole number
// of blocks, which is why the quantised rows of the table use lengths such as 64 (two Q8_0 blocks
// of 32) or 256 (one K-quant block), and never 67.
ggml_tensor * rnd(Context & c, ggml_type type, std::vector<int64_t> ne, uint32_t seed, float lo = -1.0f,
                  float hi = 1.0f) {
    ggml_tensor * t = c.tensor(type, ne);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    // The values are drawn as floats in memory order whatever the type is, so an F16 and an F32
    // tensor with one seed differ only by rounding.
    std::vector<float> v(ggml_nelements(t));
    for (float & x : v) {
        x = d(gen);
    }
    if (type == GGML_TYPE_F32) {
        std::memcpy(t->data, v.data(), v.size() * 4);
    } else if (type == GGML_TYPE_F16) {
        ggml_fp16_t * p = (ggml_fp16_t *) t->data;
        for (size_t i = 0; i < v.size(); ++i) p[i] = ggml_fp32_to_fp16(v[i]);
    } else {
        // ggml_nrows counts the rows of all the higher dimensions too, so a single call fills a
        // 3-D tensor. No importance matrix is passed, so a type that can't be quantised without
        // one can't be used here.
        ggml_quantize_chunk(type, v.data(), t->data, 0, ggml_nrows(t), t->ne[0], nullptr);
    }
    return t;
}

// Gives indices in the range 0 to mod - 1, with repeats allowed, for use as row numbers, positions
// or expert choices. A mod of 1 gives all zeros, which the ssm rows use to put each token in
// sequence 0.
ggml_tensor * ids(Context & c, std::vector<int64_t> ne, int mod, uint32_t seed) {
    ggml_tensor * t = c.tensor(GGML_TYPE_I32, ne);
    std::mt19937 gen(seed);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) ((int32_t *) t->data)[i] = (int32_t) (gen() % mod);
    return t;
}

ggml_tensor * r32(Context & c, std::vector<int64_t> ne, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    return rnd(c, GGML_TYPE_F32, std::move(ne), seed, lo, hi);
}

ggml_tensor * r16(Context & c, std::vector<int64_t> ne, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    return rnd(c, GGML_TYPE_F16, std::move(ne), seed, lo, hi);
}

// One row of the table. build creates the operands in the context it is given and returns the node
// to compute. It is called anew in several tests, so it must keep no state and draw its inputs
// from fixed seeds.
struct inv_case {
    const char * name;
    std::function<ggml_tensor *(Context &)> build;
};
TEST_ROW_NAME(inv_case, name)

ggml_tensor * mm(Context & c, ggml_type wt, int64_t k, int64_t m, int64_t n) {
    // k is the length the two operands share, m the number of weight rows and n the number of
    // input columns. With k 256, m 67 and n 33 the result is 67 x 33. The seeds differ so that the
    // operands are not the same numbers.
    return ggml_mul_mat(c, rnd(c, wt, {k, m}, 1), r32(c, {k, n}, 2));
}

// Attention of nq queries over nkv cells, with as many key heads as query heads. The optional mask
// holds random finite biases instead of zeros and infinities, so each cell contributes to the
// result and a skipped one would change its bits.
ggml_tensor * fa(Context & c, ggml_type kv, int64_t d, int64_t nkv, int64_t nq, int64_t h, bool mask) {
    ggml_tensor * q = r32(c, {d, nq, h}, 3);
    ggml_tensor * k = rnd(c, kv, {d, nkv, h}, 4);
    ggml_tensor * v = rnd(c, kv, {d, nkv, h}, 5);
    // The flash attention builder wants the mask's row count padded, so there can be more mask
    // rows than queries.
    ggml_tensor * m = mask ? r16(c, {nkv, GGML_PAD(nq, GGML_KQ_MASK_PAD)}, 6) : nullptr;
    return ggml_flash_attn_ext(c, q, k, v, m, 0.125f, 0.0f);
}

// F16 keys and values of hkv heads for hq query heads, head size 64, with a mask.
ggml_tensor * fa_heads(Context & c, int64_t nkv, int64_t nq, int64_t hq, int64_t hkv, float max_bias) {
    // hq has to be a multiple of hkv, as each key head serves hq / hkv query heads: 8 query heads
    // over 2 key heads make groups of four.
    ggml_tensor * q = r32(c, {64, nq, hq}, 3);
    ggml_tensor * k = r16(c, {64, nkv, hkv}, 4);
    ggml_tensor * v = r16(c, {64, nkv, hkv}, 5);
    // A max_bias above zero makes the kernel scale the mask by a slope that differs per head
    // (ALiBi); zero adds the mask as it is.
    return ggml_flash_attn_ext(c, q, k, v, r16(c, {nkv, GGML_PAD(nq, GGML_KQ_MASK_PAD)}, 6), 0.125f, max_bias);
}

// Three tests read this table: each row alone, all rows mixed, and the check that every operation
// has a row. The common length 67 leaves a remainder at 2, 3, 7 and 15 threads, so the shares are
// uneven. The long and deep rows have few rows or many summands, where splitting a float sum
// differently would change the rounding. The name becomes the test's name, so it must be unique
// and made of characters gtest accepts.
const inv_case k_cases[] = {
    {"add", [](Context & c) { return ggml_add(c, r32(c, {67, 33}, 1), r32(c, {67, 1}, 2)); }},
    {"mul", [](Context & c) { return ggml_mul(c, r32(c, {67, 33}, 1), r32(c, {67, 33}, 2)); }},
    {"sum", [](Context & c) { return ggml_sum(c, r32(c, {67, 33}, 1)); }},
    {"sum_rows", [](Context & c) { return ggml_sum_rows(c, r32(c, {67, 33}, 1)); }},
    {"argmax", [](Context & c) { return ggml_argmax(c, r32(c, {67, 33}, 1)); }},
    {"norm", [](Context & c) { return ggml_norm(c, r32(c, {67, 33}, 1), 1e-5f); }},
    {"rms_norm", [](Context & c) { return ggml_rms_norm(c, r32(c, {67, 33}, 1), 1e-5f); }},
    {"group_norm", [](Context & c) { return ggml_group_norm(c, r32(c, {9, 7, 12}, 1), 4); }},
    {"softmax", [](Context & c) { return ggml_soft_max_ext(c, r32(c, {67, 33}, 1), r16(c, {67, 33}, 2), 0.5f, 0.0f); }},
    {"softmax_alibi", [](Context & c) {
         // The third dimension is the head here: one 67 x 5 mask serves all 8 heads, each with its
         // own slope from the max bias of 8.
         return ggml_soft_max_ext(c, r32(c, {67, 5, 8}, 1), r32(c, {67, 5}, 2), 0.5f, 8.0f); }},
    {"rope", [](Context & c) {
         // One position for each of the 9 entries of the third dimension. Mode 0 rotates
         // neighbouring pairs of values; the next row's mode 2 pairs the first half of the
         // dimensions with the second.
         return ggml_rope_ext(c, r32(c, {64, 4, 9}, 1), ids(c, {9}, 100, 2), nullptr, 64, 0, 0, 4096, 10000.f, 1.f,
             0.f, 1.f, 32.f, 1.f); }},
    {"rope_neox", [](Context & c) {
         return ggml_rope_ext(c, r32(c, {64, 4, 9}, 1), ids(c, {9}, 100, 2), nullptr, 64, 2, 0, 4096, 10000.f, 1.f,
             0.f, 1.f, 32.f, 1.f); }},
    {"get_rows_q8", [](Context & c) {
         return ggml_get_rows(c, rnd(c, GGML_TYPE_Q8_0, {64, 20}, 1), ids(c, {13}, 20, 2)); }},
    {"cpy_f16", [](Context & c) { return ggml_cpy(c, r32(c, {67, 33}, 1), c.tensor(GGML_TYPE_F16, {67, 33})); }},
    {"cpy_q8", [](Context & c) { return ggml_cpy(c, r32(c, {64, 33}, 1), c.tensor(GGML_TYPE_Q8_0, {64, 33})); }},
    {"cont_transpose", [](Context & c) { return ggml_cont(c, ggml_transpose(c, r32(c, {67, 33}, 1))); }},
    {"silu", [](Context & c) { return ggml_silu(c, r32(c, {67, 33}, 1)); }},
    {"gelu", [](Context & c) { return ggml_gelu(c, r32(c, {67, 33}, 1)); }},
    {"argsort", [](Context & c) { return ggml_argsort(c, r32(c, {67, 33}, 1), GGML_SORT_ORDER_DESC); }},
    {"im2col", [](Context & c) {
         return ggml_im2col(c, r16(c, {3, 3, 4, 5}, 1), r32(c, {11, 9, 4, 2}, 2), 1, 1, 1, 1, 1, 1, true,
             GGML_TYPE_F16); }},
    {"conv_t1d", [](Context & c) {
         // Kernel width 3, 5 output and 4 input channels, at stride 2: (17 - 1) * 2 + 3 = 35
         // positions come out. The stride is shorter than the kernel, so neighbouring inputs add
         // into the same output cells.
         return ggml_conv_transpose_1d(c, r16(c, {3, 5, 4}, 1), r32(c, {17, 4}, 2), 2, 0, 1); }},
    {"conv_t2d", [](Context & c) {
         // Stride 2 turns 9 x 7 into (9 - 1) * 2 + 3 = 19 by (7 - 1) * 2 + 3 = 15, with 5 output
         // channels.
         return ggml_conv_transpose_2d_p0(c, r16(c, {3, 3, 5, 4}, 1), r32(c, {9, 7, 4}, 2), 2); }},
    {"pool2d", [](Context & c) { return ggml_pool_2d(c, r32(c, {16, 12, 5}, 1), GGML_OP_POOL_AVG, 3, 3, 2, 2, 1, 1); }},
    {"upscale", [](Context & c) { return ggml_upscale(c, r32(c, {9, 7, 5}, 1), 2); }},
    {"pad", [](Context & c) { return ggml_pad(c, r32(c, {9, 7, 5}, 1), 3, 2, 1, 0); }},
    {"timestep", [](Context & c) { return ggml_timestep_embedding(c, r32(c, {7}, 1, 0, 100), 33, 10000); }},
    {"out_prod", [](Context & c) { return ggml_out_prod(c, r32(c, {31, 19}, 1), r32(c, {23, 19}, 2)); }},
    {"mm_f32_vec", [](Context & c) { return mm(c, GGML_TYPE_F32, 256, 67, 1); }},
    {"mm_f32", [](Context & c) { return mm(c, GGML_TYPE_F32, 256, 67, 33); }},
    {"mm_f16", [](Context & c) { return mm(c, GGML_TYPE_F16, 256, 67, 33); }},
    {"mm_f16_vec", [](Context & c) { return mm(c, GGML_TYPE_F16, 256, 67, 1); }},
    {"mm_q8_vec", [](Context & c) { return mm(c, GGML_TYPE_Q8_0, 256, 67, 1); }},
    {"mm_q8", [](Context & c) { return mm(c, GGML_TYPE_Q8_0, 256, 67, 33); }},
    {"mm_q4", [](Context & c) { return mm(c, GGML_TYPE_Q4_0, 256, 67, 33); }},
    {"mm_q4k", [](Context & c) { return mm(c, GGML_TYPE_Q4_K, 256, 67, 33); }},
    {"mm_q4k_vec", [](Context & c) { return mm(c, GGML_TYPE_Q4_K, 256, 67, 1); }},
    {"mm_q6k_4", [](Context & c) { return mm(c, GGML_TYPE_Q6_K, 256, 67, 4); }},
    {"mm_q8_big", [](Context & c) { return mm(c, GGML_TYPE_Q8_0, 512, 300, 70); }},
    {"mm_f32_big", [](Context & c) { return mm(c, GGML_TYPE_F32, 512, 300, 70); }},
    {"mm_f32_odd", [](Context & c) { return mm(c, GGML_TYPE_F32, 100, 37, 29); }},
    {"mm_f32_wide", [](Context & c) { return mm(c, GGML_TYPE_F32, 384, 129, 257); }},
    {"mm_f16_odd", [](Context & c) { return mm(c, GGML_TYPE_F16, 100, 37, 29); }},
    {"mm_f32_bcast", [](Context & c) { return ggml_mul_mat(c, r32(c, {64, 33, 2}, 1), r32(c, {64, 9, 4}, 2)); }},
    {"mm_q8_bcast", [](Context & c) {
         // The 2 weight matrices are repeated over the 4 input matrices, so the third index of the
         // weights wraps.
         return ggml_mul_mat(c, rnd(c, GGML_TYPE_Q8_0, {64, 33, 2}, 1), r32(c, {64, 9, 4}, 2)); }},
    {"mm_f16_perm", [](Context & c) {
         // The permute turns {64, 4, 7} into {64, 7, 4} without moving data, so consecutive src1
         // rows are not adjacent in memory and the product has to step by the strides.
         return ggml_mul_mat(c, r16(c, {64, 40, 4}, 1), ggml_permute(c, r32(c, {64, 4, 7}, 2), 0, 2, 1, 3)); }},
    {"mm_q8_perm", [](Context & c) {
         return ggml_mul_mat(c, rnd(c, GGML_TYPE_Q8_0, {64, 40, 4}, 1), ggml_permute(c, r32(c, {64, 4, 7}, 2), 0, 2,
             1, 3)); }},
    {"mm_q5k", [](Context & c) { return mm(c, GGML_TYPE_Q5_K, 512, 45, 17); }},
    {"mm_q2k_vec", [](Context & c) { return mm(c, GGML_TYPE_Q2_K, 512, 45, 1); }},
    {"mm_iq4nl", [](Context & c) { return mm(c, GGML_TYPE_IQ4_NL, 256, 45, 5); }},
    {"mm_q4_1", [](Context & c) { return mm(c, GGML_TYPE_Q4_1, 256, 45, 19); }},
    {"mm_q5_0", [](Context & c) { return mm(c, GGML_TYPE_Q5_0, 256, 45, 19); }},
    {"mm_id_many", [](Context & c) {
         // Three experts out of 8 for each of the 40 tokens, and one input row per token that all
         // three choices share. An expert may be drawn twice for one token.
         return ggml_mul_mat_id(c, rnd(c, GGML_TYPE_Q4_K, {256, 45, 8}, 1), r32(c, {256, 1, 40}, 2), ids(c, {3, 40},
             8, 3)); }},
    {"mm_id_f32", [](Context & c) {
         // Here each of the three choices has an input row of its own, and float weights need no
         // conversion of the input.
         return ggml_mul_mat_id(c, r32(c, {64, 45, 8}, 1), r32(c, {64, 3, 20}, 2), ids(c, {3, 20}, 8, 3)); }},
    {"fa_causal", [](Context & c) {
        // Starts from the random mask of fa and overwrites it before anything is computed. src[3]
        // is where the flash attention node keeps its mask.
        ggml_tensor * t = fa(c, GGML_TYPE_F16, 64, 40, 17, 4, true);
        ggml_tensor * m = t->src[3];
        ggml_fp16_t * p = (ggml_fp16_t *) m->data;
        // ne[1] is the padded row count, so the rows past the 17 queries are filled as well.
        for (int64_t r = 0; r < m->ne[1]; ++r) {
            for (int64_t j = 0; j < m->ne[0]; ++j) { // causal, 20 cells of the past
                // Query r sees the cells 0 to r + 20. Of the 40 cells, query 0 sees 21 and the
                // last query, 16, sees 37. The infinities survive the conversion to F16, so those
                // cells must drop out of the softmax.
                p[r * m->ne[0] + j] = ggml_fp32_to_fp16(j > r + 20 ? -INFINITY : 0.0f);
            }
        }
        return t; }},
    {"fa_f32_kv", [](Context & c) { return fa(c, GGML_TYPE_F32, 64, 50, 5, 2, true); }},
    {"fa_q4_kv", [](Context & c) { return fa(c, GGML_TYPE_Q4_0, 64, 70, 2, 2, true); }},
    {"fa_gqa", [](Context & c) { return fa_heads(c, 100, 3, 8, 2, 0.0f); }},
    {"fa_alibi", [](Context & c) { return fa_heads(c, 100, 3, 8, 8, 8.0f); }},
    {"softmax_back", [](Context & c) { return ggml_soft_max_back(c, r32(c, {67, 33}, 1), r32(c, {67, 33}, 2, 0, 1)); }},
    {"rms_norm_back", [](Context & c) {
         return ggml_rms_norm_back(c, r32(c, {67, 33}, 1), r32(c, {67, 33}, 2), 1e-5f); }},
    {"cross_entropy_back", [](Context & c) {
         return ggml_cross_entropy_loss_back(c, r32(c, {67, 33}, 1), r32(c, {67, 33}, 2, 0, 1), r32(c, {1}, 3)); }},
    {"get_rows_back", [](Context & c) {
         return ggml_get_rows_back(c, r32(c, {64, 13}, 1), ids(c, {13}, 20, 2), c.tensor(GGML_TYPE_F32, {64, 20})); }},
    {"repeat_back", [](Context & c) {
         // Twelve rows fold back into three, so each result row is a sum of four source rows.
         return ggml_repeat_back(c, r32(c, {64, 12}, 1), c.tensor(GGML_TYPE_F32, {64, 3})); }},
    {"mean", [](Context & c) { return ggml_mean(c, r32(c, {67, 33}, 1)); }},
    {"sum_f16", [](Context & c) { return ggml_sum(c, r16(c, {67, 33}, 1)); }},
    {"concat", [](Context & c) { return ggml_concat(c, r32(c, {7, 9, 3}, 1), r32(c, {7, 9, 4}, 2), 2); }},
    {"acc", [](Context & c) {
         // The three strides and the offset are in bytes. Rows are 67 * 4 bytes apart and the
         // offset of 8 bytes skips two floats, so the 20 x 10 patch is added to columns 2 to 21 of
         // the first ten rows. The rest of the result is a plain copy.
         return ggml_acc(c, r32(c, {67, 33}, 1), r32(c, {20, 10}, 2), 67 * 4, 67 * 33 * 4, 67 * 33 * 4, 8); }},
    {"diag_mask", [](Context & c) { return ggml_diag_mask_inf(c, r32(c, {33, 33, 3}, 1), 4); }},
    {"pool1d", [](Context & c) { return ggml_pool_1d(c, r32(c, {67, 33}, 1), GGML_OP_POOL_MAX, 3, 3, 0); }},
    {"leaky_relu", [](Context & c) { return ggml_leaky_relu(c, r32(c, {67, 33}, 1), 0.1f, false); }},
    {"clamp", [](Context & c) { return ggml_clamp(c, r32(c, {67, 33}, 1), -0.5f, 0.5f); }},
    {"add_f16", [](Context & c) { return ggml_add(c, r16(c, {67, 33}, 1), r32(c, {67, 33}, 2)); }},
    {"add_q8", [](Context & c) { return ggml_add(c, rnd(c, GGML_TYPE_Q8_0, {64, 33}, 1), r32(c, {64, 33}, 2)); }},
    {"dup_perm_f16", [](Context & c) {
         // Each argument of the permute names the new place of a source axis: 9 goes to axis 2, 7
         // to axis 0 and 5 to axis 1, which gives the {7, 5, 9} of the destination. The copy has
         // to gather scattered values and convert them at once.
         return ggml_cpy(c, ggml_permute(c, r32(c, {9, 7, 5}, 1), 2, 0, 1, 3), c.tensor(GGML_TYPE_F16, {7, 5, 9})); }},
    {"win_unpart", [](Context & c) {
         // Windows of 4 pad 13 to 16 and 11 to 12, which makes 4 * 3 = 12 windows; the second step
         // joins them and drops the padding again.
         return ggml_win_unpart(c, ggml_win_part(c, r32(c, {8, 13, 11}, 1), 4), 13, 11, 4); }},
    {"add_rel_pos", [](Context & c) {
         // The attention map is 49 x 49 because each side is a flattened 7 x 7 window, the size
         // the two position tensors have.
         return ggml_add_rel_pos(c, r32(c, {49, 49, 2}, 1), r32(c, {7, 7, 7, 2}, 2), r32(c, {7, 7, 7, 2}, 3)); }},
    {"arange", [](Context & c) { return ggml_arange(c, 0.5f, 97.0f, 0.75f); }},
    {"dup", [](Context & c) { return ggml_dup(c, r32(c, {67, 33}, 1)); }},
    {"add1", [](Context & c) { return ggml_add1(c, r32(c, {67, 33}, 1), r32(c, {1}, 2)); }},
    {"sub", [](Context & c) { return ggml_sub(c, r32(c, {67, 33}, 1), r32(c, {67, 33}, 2)); }},
    {"div", [](Context & c) { return ggml_div(c, r32(c, {67, 33}, 1), r32(c, {67, 33}, 2, 1, 2)); }},
    {"sqr", [](Context & c) { return ggml_sqr(c, r32(c, {67, 33}, 1)); }},
    {"sqrt", [](Context & c) { return ggml_sqrt(c, r32(c, {67, 33}, 1, 0, 4)); }},
    {"log", [](Context & c) { return ggml_log(c, r32(c, {67, 33}, 1, 0.1f, 4)); }},
    {"repeat", [](Context & c) { return ggml_repeat(c, r32(c, {7, 3}, 1), c.tensor(GGML_TYPE_F32, {21, 9, 2})); }},
    {"silu_back", [](Context & c) { return ggml_silu_back(c, r32(c, {67, 33}, 1), r32(c, {67, 33}, 2)); }},
    {"scale", [](Context & c) { return ggml_scale(c, r32(c, {67, 33}, 1), 0.3f); }},
    {"set", [](Context & c) {
         // Same patch geometry as the acc row, but the patch replaces the values instead of being
         // added to them.
         return ggml_set(c, r32(c, {67, 33}, 1), r32(c, {20, 10}, 2), 67 * 4, 67 * 33 * 4, 67 * 33 * 4, 8); }},
    {"diag", [](Context & c) { return ggml_diag(c, r32(c, {33, 1, 3}, 1)); }},
    {"diag_mask_zero", [](Context & c) { return ggml_diag_mask_zero(c, r32(c, {33, 33, 3}, 1), 4); }},
    {"rope_back", [](Context & c) {
         return ggml_rope_back(c, r32(c, {64, 4, 9}, 1), ids(c, {9}, 100, 2), nullptr, 64, 0, 0, 4096, 10000.f, 1.f,
             0.f, 1.f, 32.f, 1.f, 0.f, false); }},
    {"flash_attn_back", [](Context & c) {
        // Head size, queries, cached cells, query heads and key heads. All are small and H is
        // twice HK, so two query heads add their gradients into each key head.
        const int64_t D = 12, N = 5, M = 9, H = 4, HK = 2;
        // The result is one flat tensor with the gradients of q, k and v one after the other, each
        // start padded to the memory alignment and counted in floats. q takes 12 * 5 * 4 = 240
        // floats, k 12 * 9 * 2 = 216, so with 16-byte alignment k starts at 240, v at 456, and the
        // total is 672.
        const int64_t offs_k = GGML_PAD(D * N * H * 4, GGML_MEM_ALIGN) / 4;
        const int64_t offs_v = offs_k + GGML_PAD(D * M * HK * 4, GGML_MEM_ALIGN) / 4;
        // The node is assembled by hand. v is laid out with the cells first, {M, D, HK}, unlike k,
        // and the last operand is the incoming gradient, which has the shape of q.
        ggml_tensor * t = c.node(GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {offs_v + M * D * HK},
                                 {r32(c, {D, N, H}, 1), r32(c, {D, M, HK}, 2),
                                  r32(c, {M, D, HK}, 3), r32(c, {D, N, H}, 4)});
        // Parameter 0 is the flag that asks for the causal mask.
        set_param_i32(t, 0, 1);
        return t; }},
    {"mm_q8_deep_vec", [](Context & c) { return mm(c, GGML_TYPE_Q8_0, 16384, 6, 1); }},
    {"mm_f32_deep", [](Context & c) { return mm(c, GGML_TYPE_F32, 8192, 3, 2); }},
    {"mm_f16_deep", [](Context & c) { return mm(c, GGML_TYPE_F16, 8192, 2, 3); }},
    {"out_prod_deep", [](Context & c) { return ggml_out_prod(c, r32(c, {9, 6000}, 1), r32(c, {5, 6000}, 2)); }},
    {"out_prod_q8", [](Context & c) {
         return ggml_out_prod(c, rnd(c, GGML_TYPE_Q8_0, {64, 300}, 1), r32(c, {5, 300}, 2)); }},
    {"sum_long", [](Context & c) { return ggml_sum(c, r32(c, {300000}, 1)); }},
    {"sum_rows_long", [](Context & c) { return ggml_sum_rows(c, r32(c, {300000, 2}, 1)); }},
    {"softmax_long", [](Context & c) { return ggml_soft_max(c, r32(c, {200000}, 1)); }},
    {"norm_long", [](Context & c) { return ggml_norm(c, r32(c, {200000}, 1), 1e-5f); }},
    {"argmax_long", [](Context & c) { return ggml_argmax(c, r32(c, {200000, 2}, 1)); }},
    {"cross_entropy_1row", [](Context & c) {
         // A single row can't be shared out by rows. Any split has to cut inside it, and the order
         // in which the partial sums are added must then stay the same at each thread count.
         return ggml_cross_entropy_loss(c, r32(c, {50000}, 1), r32(c, {50000}, 2, 0, 1)); }},
    {"cross_entropy_many", [](Context & c) {
         // The opposite shape: 3000 short rows that all end in one scalar.
         return ggml_cross_entropy_loss(c, r32(c, {7, 3000}, 1), r32(c, {7, 3000}, 2, 0, 1)); }},
    {"fa_one_row_long", [](Context & c) { return fa(c, GGML_TYPE_F16, 64, 8192, 1, 1, true); }},
    {"fa_q8_one_row_long", [](Context & c) { return fa(c, GGML_TYPE_Q8_0, 128, 8192, 1, 1, false); }},
    {"group_norm_big", [](Context & c) { return ggml_group_norm(c, r32(c, {64, 64, 32}, 1), 2); }},
    {"ssm_scan_long", [](Context & c) {
         // The ids are all zero, so the 40 tokens belong to one sequence and each step needs the
         // state the step before it left. Only the 64 inner rows are independent.
         return ggml_ssm_scan(c, r32(c, {16, 64, 1}, 1), r32(c, {64, 40}, 2), r32(c, {64, 40}, 3, 0, 1), r32(c, {16,
             64}, 4), r32(c, {16, 40}, 5), r32(c, {16, 40}, 6), ids(c, {1, 40}, 1, 7)); }},
    {"get_rows_back_dup", [](Context & c) {
         // 300 source rows land on just 3 destination rows, so threads that split the sources
         // would add into the same row; both a lost addition and a changed order would show in the
         // bytes.
         return ggml_get_rows_back(c, r32(c, {64, 300}, 1), ids(c, {300}, 3, 2), c.tensor(GGML_TYPE_F32, {64, 3})); }},
    {"repeat_back_deep", [](Context & c) {
         // 3000 rows add up into one, which leaves a single destination row to hand out.
         return ggml_repeat_back(c, r32(c, {64, 3000}, 1), c.tensor(GGML_TYPE_F32, {64, 1})); }},
    {"conv_t1d_deep", [](Context & c) {
         // With 400 input channels each output cell is a long sum, so a split over the input
         // channels would show in the rounding.
         return ggml_conv_transpose_1d(c, r16(c, {3, 5, 400}, 1), r32(c, {17, 400}, 2), 1, 0, 1); }},
    {"conv_t2d_deep", [](Context & c) {
         return ggml_conv_transpose_2d_p0(c, r16(c, {3, 3, 3, 200}, 1), r32(c, {5, 4, 200}, 2), 1); }},
    {"mm_kq_gqa", [](Context & c) {
         // One query column per head, four heads to each cached key head (a decoding step).
         return ggml_mul_mat(c, r16(c, {128, 300, 2}, 1), ggml_permute(c, r32(c, {128, 8, 1}, 2), 0, 2, 1, 3)); }},
    {"mm_kq_gqa_f16_cols", [](Context & c) { return ggml_mul_mat(c, r16(c, {64, 77, 2}, 1), r16(c, {64, 1, 6}, 2)); }},
    {"mm_q8_long_rows", [](Context & c) { return mm(c, GGML_TYPE_Q8_0, 16384, 300, 1); }},
    {"fa_prefill_gqa", [](Context & c) { return fa_heads(c, 120, 40, 8, 2, 0.0f); }},
    {"mm_id", [](Context & c) {
         return ggml_mul_mat_id(c, rnd(c, GGML_TYPE_Q8_0, {64, 33, 4}, 1), r32(c, {64, 2, 9}, 2), ids(c, {2, 9}, 4,
             3)); }},
    {"fa_f16_dec", [](Context & c) { return fa(c, GGML_TYPE_F16, 64, 256, 1, 4, true); }},
    {"fa_f16_dec_long", [](Context & c) { return fa(c, GGML_TYPE_F16, 64, 2048, 1, 2, true); }},
    {"fa_f16_pre", [](Context & c) { return fa(c, GGML_TYPE_F16, 64, 96, 17, 4, true); }},
    {"fa_q8_dec", [](Context & c) { return fa(c, GGML_TYPE_Q8_0, 64, 512, 1, 4, true); }},
    {"fa_f16_nomask", [](Context & c) { return fa(c, GGML_TYPE_F16, 128, 300, 3, 2, false); }},
    {"ssm_conv", [](Context & c) {
         // The ids are zeros again: five tokens of one sequence, each shifting the convolution
         // state the next one reads.
         return ggml_ssm_conv(c, r32(c, {3, 16, 1}, 1), r32(c, {16, 5}, 2), r32(c, {4, 16}, 3), ids(c, {1, 5}, 1,
             4)); }},
    {"ssm_scan", [](Context & c) {
         return ggml_ssm_scan(c, r32(c, {16, 8, 1}, 1), r32(c, {8, 5}, 2), r32(c, {8, 5}, 3, 0, 1), r32(c, {16, 8},
             4), r32(c, {16, 5}, 5), r32(c, {16, 5}, 6), ids(c, {1, 5}, 1, 7)); }},
    {"cross_entropy", [](Context & c) {
         return ggml_cross_entropy_loss(c, r32(c, {67, 33}, 1), r32(c, {67, 33}, 2, 0, 1)); }},
    {"win_part", [](Context & c) { return ggml_win_part(c, r32(c, {8, 13, 11}, 1), 4); }},
    {"get_rel_pos", [](Context & c) { return ggml_get_rel_pos(c, r16(c, {8, 13}, 1), 7, 7); }},
};

// Computes g on nt threads with the work buffer `work`, grown to the plan's size but otherwise
// left as the caller gave it, and returns the bytes of out.
std::vector<uint8_t> run_in(ggml_tensor * out, ggml_cgraph * g, int nt, std::vector<uint8_t> & work) {
    // The plan is made anew for each call because the work size depends on the thread count.
    ggml_cplan plan = ggml_graph_plan(g, nt);
    // Only growth is allowed. resize keeps the bytes already there and fills just the new ones
    // with 0xEE, so a shared buffer still holds what the previous graph wrote.
    if (work.size() < plan.work_size + 64) {
        work.resize(plan.work_size + 64, 0xEE);
    }
    // The plan only points at the buffer, so the caller must keep it alive until the compute
    // returns.
    plan.work_data = work.data();
    // A fatal assertion can't be used in a function that returns a value. On failure the test is
    // marked as failed and the bytes are still returned.
    EXPECT_EQ(ggml_graph_compute(g, &plan), GGML_STATUS_SUCCESS);
    // A copy is needed because the next compute of the same graph writes over out->data.
    std::vector<uint8_t> b(ggml_nbytes(out));
    std::memcpy(b.data(), out->data, b.size());
    return b;
}

// The same, with a fresh work buffer that holds `pattern` in every byte.
std::vector<uint8_t> run(ggml_tensor * out, ggml_cgraph * g, int nt, uint8_t pattern) {
    // Sized exactly as run_in wants it, so run_in does not grow it and no byte differs from the
    // pattern.
    std::vector<uint8_t> work(ggml_graph_plan(g, nt).work_size + 64, pattern);
    return run_in(out, g, nt, work);
}

// The graph that ends in out, in a context of its own.
struct node_graph {
    // Holds only the graph object; the tensors stay in the context they were built in, which must
    // outlive this one.
    ggml_context * gctx;
    ggml_cgraph *  g;
    explicit node_graph(ggml_tensor * out) {
        // Room for one graph of default size and a little slack.
        ggml_init_params p = {ggml_graph_overhead() + (1u << 10), nullptr, false};
        gctx = ggml_init(p);
        g = ggml_new_graph(gctx);
        ggml_build_forward_expand(g, out);
    }
    ~node_graph() { ggml_free(gctx); }
    // The destructor frees the context, so a copy would free it a second time.
    node_graph(const node_graph &) = delete;
    node_graph & operator=(const node_graph &) = delete;
};

class Invariance : public ::testing::TestWithParam<inv_case> {};

// The reference is one thread with a zeroed buffer. One thread is also among the counts compared,
// which tells a result that depends on leftover bytes from one that depends on the split. The same
// graph is computed again each time, so a kernel that changed its inputs would also fail.
TEST_P(Invariance, SameBytesAtEveryThreadCount) {
    Context c(64u << 20);
    ggml_tensor * out = GetParam().build(c);
    node_graph ng(out);
    ggml_cgraph * g = ng.g;
    const std::vector<uint8_t> ref = run(out, g, 1, 0x00);
    for (int nt : {1, 2, 3, 7, 15}) {
        // The patterns mean different things to code that reads scratch before writing it: as
        // floats, 0xFF bytes are NaN, 0x7F bytes are huge and finite, and 0xA5 bytes are tiny and
        // negative.
        for (uint8_t pat : {0xA5, 0x7F, 0xFF}) {
            if (out->view_src == nullptr) { // an in-place result is its own operand
                // Wipes the last result, so cells that no thread writes can't pass by still
                // holding the right bytes. Copies into a given tensor return a view of it and are
                // skipped like the in-place results.
                std::memset(out->data, 0xCD, ggml_nbytes(out));
            }
            // Compares bytes, not floats: equal NaNs match and 0.0 differs from -0.0. EXPECT_TRUE
            // keeps a failure from printing the whole buffers.
            EXPECT_TRUE(run(out, g, nt, pat) == ref) << nt << " threads, pattern " << (int) pat;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, Invariance, ::testing::ValuesIn(k_cases), test_names::param_name);

} // namespace

namespace {

// Every row's graph in one context, then computed in order, in reverse, and interleaved across
// thread counts: the pool's scratch (activation buffers, shared-B panels) must not carry over.
TEST(InvarianceOrder, ResultsDoNotDependOnEarlierGraphs) {
    // All rows live here at the same time, so this must hold the operands and results of the whole
    // table. A large new row may need it raised.
    Context c(256u << 20);
    std::vector<ggml_tensor *> outs;
    std::vector<ggml_cgraph *> graphs;
    const size_t n = std::size(k_cases);
    ggml_init_params p = {n * ggml_graph_overhead() + (1u << 10), nullptr, false};
    ggml_context * gctx = ggml_init(p);
    ASSERT_NE(gctx, nullptr);
    for (const inv_case & row : k_cases) {
        outs.push_back(row.build(c));
        graphs.push_back(ggml_new_graph(gctx));
        ggml_build_forward_expand(graphs.back(), outs.back());
    }
    std::vector<std::vector<uint8_t>> ref(n);
    for (size_t i = 0; i < n; ++i) {
        // All references are taken before the mixed rounds start.
        ref[i] = run(outs[i], graphs[i], 1, 0);
    }
    int counts[] = {15, 7, 3, 2, 1};
    // The last round shares one work buffer: each graph finds the bytes the one before it left.
    std::vector<uint8_t> shared_work;
    for (int round = 0; round < 4; ++round) {
        for (size_t j = 0; j < n; ++j) {
            // Round 1 walks the table backwards. The others step by 7, so round 0 visits 0, 7, 14
            // and so on, wrapping at the end. This reaches each row exactly once only while the
            // row count is not a multiple of 7.
            const size_t i = round == 1 ? n - 1 - j : (j * 7 + round) % n;
            // The thread count changes with position and round: in round 0, j = 1 gives i = 7, and
            // (7 + 1) % 5 = 3 picks 2 threads.
            const int nt = counts[(i + j + round) % 5];
            if (outs[i]->view_src == nullptr) {
                std::memset(outs[i]->data, 0xCD, ggml_nbytes(outs[i]));
            }
            // The cast keeps the low byte, so the fill pattern varies with the position: 0x11 for
            // j = 1, and 0x10 for j = 16, where the product is 0x110.
            const std::vector<uint8_t> got = round == 3 ? run_in(outs[i], graphs[i], nt, shared_work)
                                                        : run(outs[i], graphs[i], nt, (uint8_t) (0x11 * j));
            EXPECT_TRUE(got == ref[i]) << k_cases[i].name << " at " << nt << " threads, round " << round;
        }
    }
    ggml_free(gctx);
}

} // namespace

#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace {

// Two decoder layers over a small KV cache, intermediates placed by the graph allocator (so a
// later product may take the memory of a result that dies before it): grouped projections, the
// held-back cache copy, the element-wise spans of the feed-forward block.
struct layer_graph {
    // d must equal n_head * hd, as each projected row is reshaped into heads. n_ff is a multiple
    // of 256 to suit the quantised rows. n_ctx bounds n_past + n_tok; the tests reach 5 + 9 = 14.
    static constexpr int64_t d = 256, n_head = 4, hd = 64, n_ff = 4352, n_ctx = 32;
    // Owns the data of the input, weights, masks and caches. These tensors already have memory, so
    // the graph allocator places only the intermediates and the inputs survive repeated computes.
    Context w{32u << 20};
    ggml_tensor * x;
    ggml_tensor * pos;
    ggml_tensor * kc[2];
    ggml_tensor * vc[2];
    ggml_tensor * out = nullptr;
    ggml_context * nctx = nullptr;
    ggml_cgraph * g = nullptr;
    ggml_gallocr_t ga = nullptr;

    // Builds and allocates the whole graph, but computes nothing. Two objects with the same
    // arguments start with identical bytes, so one can supply the reference for the other.
    layer_graph(int64_t n_tok, int64_t n_past, bool flash) {
        x = r32(w, {d, n_tok}, 100);
        pos = w.tensor(GGML_TYPE_I32, {n_tok});
        for (int64_t i = 0; i < n_tok; ++i) ((int32_t *) pos->data)[i] = (int32_t) (n_past + i);
        // The last field turns data allocation off: this context holds only tensor headers and the
        // graph, and ga supplies the memory at the end.
        ggml_init_params p = {(size_t) 4 << 20, nullptr, true};
        nctx = ggml_init(p);
        ggml_tensor * cur = x;
        for (int l = 0; l < 2; ++l) {
            // Gives each layer its own block of seeds, so the two layers have different weights
            // and cache contents.
            const uint32_t s = 10 * (l + 1);
            kc[l] = r16(w, {hd, n_ctx, n_head}, s + 1);
            vc[l] = r16(w, {hd, n_ctx, n_head}, s + 2);
            ggml_tensor * h = ggml_mul(nctx, ggml_rms_norm(nctx, cur, 1e-5f), r32(w, {d}, s + 3));
            // The three projections read the same h and do not depend on each other. Their types
            // differ on purpose of coverage: the key weights are Q4_0, the other two Q8_0.
            ggml_tensor * q = ggml_mul_mat(nctx, rnd(w, GGML_TYPE_Q8_0, {d, d}, s + 4), h);
            ggml_tensor * k = ggml_mul_mat(nctx, rnd(w, GGML_TYPE_Q4_0, {d, d}, s + 5), h);
            ggml_tensor * v = ggml_mul_mat(nctx, rnd(w, GGML_TYPE_Q8_0, {d, d}, s + 6), h);
            q = ggml_rope_ext(nctx, ggml_reshape_3d(nctx, q, hd, n_head, n_tok), pos, nullptr, hd, 0, 0, 4096, 1e4f, 1,
                              0, 1, 32, 1);
            k = ggml_rope_ext(nctx, ggml_reshape_3d(nctx, k, hd, n_head, n_tok), pos, nullptr, hd, 0, 0, 4096, 1e4f, 1,
                              0, 1, 32, 1);
            // A window on the cells this step writes, for all heads. With 5 past cells and 3
            // tokens it covers cells 5 to 7, starting 5 * nb[1] bytes in.
            ggml_tensor * kdst =
                ggml_view_3d(nctx, kc[l], hd, n_tok, n_head, kc[l]->nb[1], kc[l]->nb[2], n_past * kc[l]->nb[1]);
            ggml_tensor * vdst =
                ggml_view_3d(nctx, vc[l], hd, n_tok, n_head, vc[l]->nb[1], vc[l]->nb[2], n_past * vc[l]->nb[1]);
            // The permute brings {hd, n_head, n_tok} into the cache's order {hd, n_tok, n_head};
            // the copy also converts from F32 to F16.
            ggml_tensor * kcp = ggml_cpy(nctx, ggml_permute(nctx, k, 0, 2, 1, 3), kdst);
            ggml_tensor * vcp =
                ggml_cpy(nctx, ggml_permute(nctx, ggml_reshape_3d(nctx, v, hd, n_head, n_tok), 0, 2, 1, 3), vdst);
            const int64_t n_kv = n_past + n_tok;
            ggml_tensor * kv_k = ggml_view_3d(nctx, kc[l], hd, n_kv, n_head, kc[l]->nb[1], kc[l]->nb[2], 0);
            ggml_tensor * kv_v = ggml_view_3d(nctx, vc[l], hd, n_kv, n_head, vc[l]->nb[1], vc[l]->nb[2], 0);
            // The reads of the cache come after its writes.
            kv_k->src[1] = kcp;
            // The graph is collected by walking back from out, and nothing else refers to the
            // copies. Without these two links they would not be in the graph at all, and attention
            // would read the random cells of the seed.
            kv_v->src[1] = vcp;
            ggml_tensor * qp = ggml_permute(nctx, q, 0, 2, 1, 3);
            // Random finite biases between -1 and 0, so no cell is cut off and each one, old or
            // new, affects the result.
            ggml_tensor * mask = r16(w, {n_kv, GGML_PAD(n_tok, GGML_KQ_MASK_PAD)}, s + 7, -1, 0);
            ggml_tensor * att;
            if (flash) {
                att = ggml_flash_attn_ext(nctx, qp, kv_k, kv_v, mask, 0.125f, 0.0f);
                att = ggml_reshape_2d(nctx, att, d, n_tok);
            } else {
                // The same attention step by step. The product gives {n_kv, n_tok, n_head}, one
                // score per cell, and 0.125 is 1 / sqrt(64) for the head size of 64.
                ggml_tensor * kq = ggml_soft_max_ext(nctx, ggml_mul_mat(nctx, kv_k, qp), mask, 0.125f, 0.0f);
                // Turns the values into rows of n_kv so that they match the score rows in the next
                // product. The transpose is only a view, so it is made contiguous afterwards.
                ggml_tensor * vt = ggml_cont(nctx, ggml_transpose(nctx, ggml_cont(nctx, kv_v)));
                ggml_tensor * kqv = ggml_mul_mat(nctx, vt, kq);
                // Puts the heads of one token side by side again, then flattens them into a row of
                // d values.
                att = ggml_cont_2d(nctx, ggml_permute(nctx, kqv, 0, 2, 1, 3), d, n_tok);
            }
            cur = ggml_add(nctx, cur, ggml_mul_mat(nctx, rnd(w, GGML_TYPE_Q4_K, {d, d}, s + 8), att));
            ggml_tensor * h2 = ggml_mul(nctx, ggml_rms_norm(nctx, cur, 1e-5f), r32(w, {d}, s + 9));
            ggml_tensor * gate = ggml_mul_mat(nctx, rnd(w, GGML_TYPE_Q8_0, {d, n_ff}, s + 10), h2);
            ggml_tensor * up = ggml_mul_mat(nctx, rnd(w, GGML_TYPE_Q4_0, {d, n_ff}, s + 11), h2);
            // The gated feed-forward: the activated gate scales up element by element, over 4352
            // values per token.
            ggml_tensor * act = ggml_mul(nctx, ggml_silu(nctx, gate), up);
            cur = ggml_add(nctx, cur, ggml_mul_mat(nctx, rnd(w, GGML_TYPE_Q4_0, {n_ff, d}, s + 12), act));
        }
        out = cur;
        g = ggml_new_graph(nctx);
        ggml_build_forward_expand(g, out);
        ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        // Has to come after the graph is complete and before the first compute. Intermediates
        // share memory once their last reader is done, but out is read by no later node and keeps
        // its bytes.
        EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, g));
    }
    ~layer_graph() {
        // Frees the memory behind the intermediates, then their headers. w releases its own data
        // after this body.
        ggml_gallocr_free(ga);
        ggml_free(nctx);
    }
    // Appends both caches of each layer to the bytes of out, so a wrong cache write shows up even
    // where it does not reach the output. It can be called repeatedly, because each compute writes
    // the same values into the same cells.
    std::vector<uint8_t> result(int nt, uint8_t pat) {
        std::vector<uint8_t> b = run(out, g, nt, pat);
        for (int l = 0; l < 2; ++l) {
            const uint8_t * p = (const uint8_t *) kc[l]->data;
            b.insert(b.end(), p, p + ggml_nbytes(kc[l]));
            p = (const uint8_t *) vc[l]->data;
            b.insert(b.end(), p, p + ggml_nbytes(vc[l]));
        }
        return b;
    }
};

TEST(InvarianceLayers, DecoderLayersKeepTheBitsOfOneThread) {
    for (bool flash : {false, true}) {
        for (int64_t n_tok : {1, 3, 9}) {
            std::vector<uint8_t> ref;
            {
                // The reference comes from an object of its own, freed before the compared one is
                // built.
                layer_graph one(n_tok, 5, flash);
                ref = one.result(1, 0);
            }
            layer_graph lg(n_tok, 5, flash);
            // Drops from 15 threads to 1, climbs again, and repeats 15 and 7, so the same count is
            // met after both smaller and larger ones.
            for (int nt : {15, 1, 2, 3, 7, 15, 7}) {
                // The cache cells written are overwritten with the same values; the rest stay.
                EXPECT_TRUE(lg.result(nt, (uint8_t) (nt * 37)) == ref)
                    << (flash ? "flash " : "") << n_tok << " tokens, " << nt << " threads";
            }
        }
    }
}

// Layer graphs of different batch sizes interleaved, so each finds the pool's activation and
// result buffers as a different graph left them.
TEST(InvarianceLayers, InterleavedBatchSizesKeepTheBitsOfOneThread) {
    const int64_t sizes[] = {1, 9, 3, 2};
    std::vector<std::vector<uint8_t>> ref;
    for (int64_t n_tok : sizes) {
        // Only the batch of 2 is even, so it alone takes the flash attention path; the rest use
        // the separate products.
        layer_graph one(n_tok, 5, n_tok % 2 == 0);
        ref.push_back(one.result(1, 0));
    }
    std::vector<std::unique_ptr<layer_graph>> lgs;
    for (int64_t n_tok : sizes) {
        // Held by pointer because layer_graph owns raw handles that its destructor frees, so the
        // vector must not copy one while it grows.
        lgs.push_back(std::make_unique<layer_graph>(n_tok, 5, n_tok % 2 == 0));
    }
    for (int nt : {15, 7, 3, 2}) {
        for (int rep = 0; rep < 8; ++rep) {
            // Steps by 3 through 4 graphs, so 8 repetitions visit each twice. At 15 threads the
            // indices run 3, 2, 1, 0, which are batches of 2, 3, 9 and 1 tokens.
            const size_t i = (size_t) (rep * 3 + nt) % lgs.size();
            EXPECT_TRUE(lgs[i]->result(nt, 0x77) == ref[i]) << sizes[i] << " tokens, " << nt << " threads";
        }
    }
}

} // namespace

namespace {

// Polled by every computing thread, so the count is atomic.
struct abort_after {
    // limit is the number of checks that may pass before the compute is told to stop.
    std::atomic<int> calls{0};
    int              limit = 0;
};

// fetch_add returns the old count, so adding 1 gives this call its own number. With limit 3, calls
// 1 to 3 let the compute go on and call 4 stops it. Later calls also return true, so each thread
// that polls after that gets the same answer. A limit of 0 stops at the first check.
bool count_and_abort(void * data) {
    abort_after * a = static_cast<abort_after *>(data);
    return a->calls.fetch_add(1) + 1 > a->limit;
}

// A compute stopped after any number of abort checks leaves nothing behind in the pool that
// changes the next full compute.
TEST(InvarianceAbort, ComputeAfterAnAbortKeepsTheBits) {
    std::vector<uint8_t> ref;
    {
        layer_graph one(3, 5, false);
        ref = one.result(1, 0);
    }
    int n_aborted = 0;
    for (int nt : {2, 7, 15}) {
        // Twenty limits from 0 to 57 at three thread counts make 60 attempts, each stopping at a
        // different point of the graph.
        for (int limit = 0; limit < 60; limit += 3) {
            // A new graph per attempt, so an attempt starts from the seeded cache and not from
            // what an earlier one half wrote.
            layer_graph lg(3, 5, false);
            abort_after a;
            a.limit = limit;
            ggml_cplan plan = ggml_graph_plan(lg.g, nt);
            std::vector<uint8_t> work(plan.work_size + 64, 0x5A);
            plan.work_data = work.data();
            plan.abort_callback = count_and_abort;
            plan.abort_callback_data = &a;
            const ggml_status st = ggml_graph_compute(lg.g, &plan);
            // Success is right only if no check ever returned true. Success with more calls than
            // the limit would mean that a stop request was ignored.
            EXPECT_TRUE(st == GGML_STATUS_ABORTED || (st == GGML_STATUS_SUCCESS && a.calls.load() <= limit)) << limit;
            n_aborted += st == GGML_STATUS_ABORTED;
            // The cache cells of this step are written again by the full compute.
            EXPECT_TRUE(lg.result(nt, 0xA5) == ref) << nt << " threads, abort after " << limit << " checks";
        }
    }
    // Guards the test itself: more than half of the 60 attempts must really have been stopped, or
    // the comparison above would prove little.
    EXPECT_GT(n_aborted, 30);
}

} // namespace

namespace {

// The table reaches every operation the CPU computes but the few listed here: the graph
// plumbing that computes nothing, and the operations whose kernels the caller supplies (the
// custom-op tests cover their threading).
TEST(InvarianceTable, CoversEveryComputedOperation) {
    const std::set<ggml_op> plumbing = {GGML_OP_NONE, GGML_OP_RESHAPE, GGML_OP_VIEW, GGML_OP_PERMUTE,
                                        GGML_OP_TRANSPOSE};
    std::set<ggml_op> covered;
    Context c(64u << 20);
    for (const inv_case & row : k_cases) {
        // All nodes on the way to the result count, not just the last one, so the win_unpart row
        // covers the partition too. Nothing is computed here.
        node_graph ng(row.build(c));
        for (int i = 0; i < ng.g->n_nodes; ++i) {
            covered.insert(ng.g->nodes[i]->op);
        }
    }
    for (int op = 0; op < GGML_OP_COUNT; ++op) {
        // Relies on the caller-supplied operations being consecutive in the enum, from
        // GGML_OP_MAP_UNARY to GGML_OP_MAP_CUSTOM3.
        const bool is_callers = op >= GGML_OP_MAP_UNARY && op <= GGML_OP_MAP_CUSTOM3;
        if (plumbing.count((ggml_op) op) == 0 && !is_callers) {
            // The check goes by operation and not by type or variant: silu and gelu are both
            // GGML_OP_UNARY, so either row satisfies it.
            EXPECT_EQ(covered.count((ggml_op) op), 1u) << ggml_op_name((ggml_op) op) << " has no row";
        }
    }
}

} // namespace

namespace {

// Two callers computing the same kind of graph at once, each with its own pool and tensors: what
// the products keep process-wide (the records of running products, the kept packed-B buffer) must
// not mix them.
TEST(InvarianceCallers, TwoCallersAtOnceKeepTheBitsOfOneThread) {
    std::vector<uint8_t> ref;
    {
        layer_graph one(9, 5, false);
        ref = one.result(1, 0);
    }
    std::vector<uint8_t> wide_ref;
    {
        Context c(32u << 20);
        // Same shape as the mm_f32_wide row: a large float product to run beside the layer graph.
        ggml_tensor * out = mm(c, GGML_TYPE_F32, 384, 129, 257);
        node_graph ng(out);
        wide_ref = run(out, ng.g, 1, 0);
    }
    std::atomic<int> n_wrong{0};
    // Runs on a thread of its own and builds everything it writes to locally. The references are
    // shared, but only read.
    auto caller = [&](int nt) {
        layer_graph lg(9, 5, false);
        Context c(32u << 20);
        ggml_tensor * out = mm(c, GGML_TYPE_F32, 384, 129, 257);
        node_graph ng(out);
        for (int rep = 0; rep < 6; ++rep) {
            // Each comparison adds 0 or 1 to the atomic counter, so mismatches from all callers
            // end up in one number.
            n_wrong += lg.result(nt, 0x33) != ref;
            n_wrong += run(out, ng.g, nt, 0x44) != wide_ref;
        }
    };
    // The callers use different thread counts, so products that are split differently run at the
    // same time.
    std::thread a(caller, 7), b(caller, 7), d(caller, 3);
    a.join();
    b.join();
    d.join();
    // Read after the joins, when no caller can still add to it.
    EXPECT_EQ(n_wrong.load(), 0);
}

} // namespace
