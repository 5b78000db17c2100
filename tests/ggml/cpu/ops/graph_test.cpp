// The kernels reached the way engines reach them: nodes from the public constructors (so their
// parameter layouts meet the kernels'), computed by the multi-threaded executor.
#include "abs-diff.h"
#include "nnops_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace nntest;

namespace {

// Builds a graph from out back through its sources, so one call also computes the intermediate
// nodes. The graph is allocated in ctx along with the tensors. A failed ASSERT_EQ here returns
// only from run: the failure is recorded, but the calling test goes on to its own checks.
void run(ggml_context * ctx, ggml_tensor * out, int n_threads = 4) {
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, n_threads), GGML_STATUS_SUCCESS);
}

// Copies x into a new F16 tensor of the same shape. Both buffers are walked as flat arrays, so x
// must be F32 with contiguous elements, and ctx must allocate tensor data at creation.
ggml_tensor * to_f16(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * h = ggml_new_tensor(ctx, GGML_TYPE_F16, 4, x->ne);
    for (int64_t i = 0; i < ggml_nelements(x); i++) {
        ((ggml_fp16_t *) h->data)[i] = ggml_fp32_to_fp16(((const float *) x->data)[i]);
    }
    return h;
}

// 32 query heads over 8 key/value heads, F16 keys, values and mask, one key masked for every query.
TEST(Graph, FlashAttentionMatchesSoftMaxOfScores) {
    Context ctx;
    // 32 query heads over 8 key/value heads put 4 consecutive query heads on each key/value head,
    // which is why the reference below reads k and v at h / 4: heads 0 to 3 use 0, heads 28 to 31
    // use 7.
    const int64_t D = 64, n_kv = 45, N = 3, H = 32, HK = 8, masked_key = 7;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {D, N, H});
    ggml_tensor * k32 = new_tensor(ctx, GGML_TYPE_F32, {D, n_kv, HK});
    ggml_tensor * v32 = new_tensor(ctx, GGML_TYPE_F32, {D, n_kv, HK});
    fill_uniform(q, 1);
    fill_uniform(k32, 2);
    fill_uniform(v32, 3);
    ggml_tensor * k = to_f16(ctx, k32);
    ggml_tensor * v = to_f16(ctx, v32);
    // The row count is padded up to a multiple of GGML_KQ_MASK_PAD, as the constructor requires.
    // The reference reads only the first N rows.
    ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F16, {n_kv, GGML_PAD(N, GGML_KQ_MASK_PAD)});
    fill_uniform(mask, 4, -0.5f, 0.0f);
    // Must follow fill_uniform, which would overwrite the infinities.
    for (int64_t i = 0; i < N; i++) set(mask, -INFINITY, masked_key, i);
    const float scale = 0.125f;
    ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f);
    run(ctx, out);

    // Only the largest error over all outputs is kept, so a failure reports one number instead of
    // thousands.
    double worst = 0;
    for (int64_t h = 0; h < H; h++)
        for (int64_t iq = 0; iq < N; iq++) {
            std::vector<double> s(n_kv);
            double mx = -INFINITY, sum = 0;
            for (int64_t j = 0; j < n_kv; j++) {
                double d = 0;
                for (int64_t c = 0; c < D; c++) d += get(q, c, iq, h) * get(k, c, j, h / 4);
                // The mask is added after scaling, so its values are not multiplied by scale.
                s[j] = d * scale + get(mask, j, iq);
                mx = std::max(mx, s[j]);
            }
            // Each score is replaced by its exponential and summed in the same statement.
            // Subtracting the maximum first keeps the largest exponential at 1, so none overflows.
            for (double & x : s) sum += x = std::exp(x - mx);
            // The masked score is -infinity, and exp(-infinity) is exactly 0, so the masked key
            // cannot contribute to the reference.
            EXPECT_EQ(s[masked_key], 0.0);
            for (int64_t c = 0; c < D; c++) {
                double o = 0;
                for (int64_t j = 0; j < n_kv; j++) o += s[j] / sum * get(v, c, j, h / 4);
                // The result has heads in dimension 1 and queries in dimension 2, the reverse of
                // q, hence (c, h, iq) here against (c, iq, h) above.
                worst = std::max(worst, abs_diff(get(out, c, h, iq), o));
            }
        }
    EXPECT_LT(worst, 1e-3);
}

// The type check sits in the constructor, so the death comes while the node is built and no graph
// is run. The other shapes and types are valid, so that the mask type alone triggers it.
TEST(GraphDeathTest, FlashAttentionRefusesAMaskOtherThanF16) {
    Context ctx;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {8, 1, 2});
    ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F16, {8, 4, 2});
    ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F32, {4, GGML_KQ_MASK_PAD});
    EXPECT_DEATH(ggml_flash_attn_ext(ctx, q, k, k, mask, 1.0f, 0.0f), "mask->type == GGML_TYPE_F16");
}

TEST(Graph, RopeExtThenRopeBackRestoresTheInput) {
    for (int mode : {0, 2}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {128, 4, 5});
        fill_uniform(x, 5);
        // One position for each index of dimension 2 of x; the two extents must agree.
        ggml_tensor * pos = new_tensor(ctx, GGML_TYPE_I32, {5});
        fill_values(pos, {0, 3, 17, 100, 511});
        ggml_tensor * y = ggml_rope_ext(ctx, x, pos, nullptr, 64, mode, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        // Takes the same rotation parameters as the forward node. Any difference would change the
        // angles, and the inverse would no longer cancel them.
        ggml_tensor * z = ggml_rope_back(ctx, y, pos, nullptr, 64, mode, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                                         1.0f, 0.0f, false);
        // y is a source of z, so this run fills both and y can be inspected below.
        run(ctx, z);
        for (int64_t i2 = 0; i2 < 5; i2++)
            for (int64_t i1 = 0; i1 < 4; i1++)
                for (int64_t i0 = 0; i0 < 128; i0++) {
                    // A tolerance is needed because rotating there and back rounds in single
                    // precision.
                    ASSERT_NEAR(get(z, i0, i1, i2), get(x, i0, i1, i2), 1e-6) << "mode " << mode;
                    // These values must come through the forward rotation bit for bit: at position
                    // 0 the angle is 0 (cosine 1, sine 0), and in mode 2 only the first 64 of the
                    // 128 values are rotated.
                    if (i2 == 0 || (mode == 2 && i0 >= 64)) {
                        ASSERT_EQ(get(y, i0, i1, i2), get(x, i0, i1, i2)) << "position 0 or NeoX tail";
                    }
                }
    }
}

TEST(Graph, NormOfKnownRow) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {4});
    fill_values(x, {1, 2, 3, 4});
    ggml_tensor * y = ggml_norm(ctx, x, 1e-5f);
    run(ctx, y);
    // The mean of the row is 2.5 and its variance (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25, with
    // epsilon added under the root. The first value is therefore about -1.5 / 1.118 = -1.342.
    for (int i = 0; i < 4; i++) EXPECT_NEAR(get(y, i), (i + 1 - 2.5) / std::sqrt(1.25 + 1e-5), 1e-6);
}

TEST(Graph, AveragePoolWithPadding) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {2, 2});
    fill_values(x, {1, 2, 3, 4});
    ggml_tensor * y = ggml_pool_2d(ctx, x, GGML_OP_POOL_AVG, 2, 2, 2, 2, 1.0f, 1.0f);
    run(ctx, y);
    // With padding 1, a 2x2 window and stride 2, each window covers one input value and three
    // padding cells. The padding counts in the divisor, so 1 gives 1 / 4 = 0.25 and 4 gives 1.
    EXPECT_EQ(values(y), (std::vector<double>{0.25, 0.5, 0.75, 1}));
}

// A fractional pad is stored truncated; the output is sized with the same truncated pad.
TEST(Graph, PoolSizeAgreesWithTheStoredPadding) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {5, 5});
    ggml_tensor * y = ggml_pool_2d(ctx, x, GGML_OP_POOL_MAX, 2, 2, 2, 2, 0.5f, 0.5f);
    // Slot 5 holds the horizontal padding, after the operation, the two kernel sizes and the two
    // strides.
    EXPECT_EQ(y->op_params[5], 0);
    // (5 + 0 - 2) / 2 + 1 = 2 with the truncated pad; a pad of 0.5 on both sides would give (5 + 1
    // - 2) / 2 + 1 = 3. Only the constructor is under test, so nothing is run.
    EXPECT_EQ(y->ne[0], 2);
    EXPECT_EQ(y->ne[1], 2);
}

TEST(Graph, TimestepEmbeddingOfZero) {
    Context ctx;
    ggml_tensor * t = new_tensor(ctx, GGML_TYPE_F32, {1});
    set(t, 0.0, 0);
    ggml_tensor * e = ggml_timestep_embedding(ctx, t, 3, 10000);
    run(ctx, e);
    // The odd dimension 3 is rounded up to 4 values. The leading 1 is the cosine of 0; the sine of
    // 0 and the filler are 0.
    EXPECT_EQ(values(e), (std::vector<double>{1, 0, 0, 0}));
}

TEST(Graph, WindowPartitionRoundTrip) {
    Context ctx;
    ggml_tensor * img = new_tensor(ctx, GGML_TYPE_F32, {8, 64, 64});
    fill_uniform(img, 6);
    ggml_tensor * parts = ggml_win_part(ctx, img, 14);
    // The original 64x64 size is passed again so that the padding added for the partition can be
    // dropped.
    ggml_tensor * back = ggml_win_unpart(ctx, parts, 64, 64, 14);
    run(ctx, back);
    // 64 is padded to 70, the next multiple of 14, which gives 5 windows a side and 25 in all.
    EXPECT_EQ(parts->ne[3], 25);
    // Partitioning only moves values, so the round trip is compared exactly.
    EXPECT_EQ(values(back), values(img));
}

// IM2COL feeds the matrix product of the composite convolution: compare with a direct one.
TEST(Graph, Conv2dThroughIm2colMatchesDirectConvolution) {
    Context ctx;
    const int64_t KW = 3, KH = 3, IC = 5, OC = 4, W = 9, H = 7, N = 2;
    ggml_tensor * kern = new_tensor(ctx, GGML_TYPE_F16, {KW, KH, IC, OC});
    ggml_tensor * img = new_tensor(ctx, GGML_TYPE_F32, {W, H, IC, N});
    fill_uniform(kern, 9);
    fill_uniform(img, 10);
    // Stride 2 across and 1 down, padding 1 and dilation 1 both ways. The unequal strides make a
    // swap of the two axes show in the output size.
    ggml_tensor * out = ggml_conv_2d(ctx, kern, img, 2, 1, 1, 1, 1, 1);
    run(ctx, out);
    // (9 + 2 - 3) / 2 + 1 = 5 columns; with stride 1, padding 1 and a 3-wide kernel the height
    // stays 7.
    const int64_t OW = (W + 2 - 3) / 2 + 1, OH = H;
    ASSERT_EQ(out->ne[0], OW);
    ASSERT_EQ(out->ne[1], OH);
    for (int64_t n = 0; n < N; n++)
        for (int64_t oc = 0; oc < OC; oc++)
            for (int64_t oy = 0; oy < OH; oy++)
                for (int64_t ox = 0; ox < OW; ox++) {
                    double acc = 0;
                    for (int64_t ic = 0; ic < IC; ic++)
                        for (int64_t ky = 0; ky < KH; ky++)
                            for (int64_t kx = 0; kx < KW; kx++) {
                                // Maps a kernel cell to its input cell, the -1 being the padding.
                                // For ox = 0, kx = 0 gives x = -1; for ox = 4, kx = 2 gives x = 9.
                                // Both lie outside the 9 columns.
                                const int64_t x = ox * 2 + kx - 1, y = oy + ky - 1;
                                // Padding cells are zero, so skipping them leaves the sum
                                // unchanged.
                                if (x < 0 || y < 0 || x >= W || y >= H) continue;
                                // The patches are F16, like the kernel.
                                const double v = ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) get(img, x, y, ic, n)));
                                acc += v * get(kern, kx, ky, ic, oc);
                            }
                    // The bound is relative for large sums and stays at 1e-3 near zero, where a
                    // purely relative one would be too strict.
                    ASSERT_NEAR(get(out, ox, oy, oc, n), acc, 1e-3 * (1 + std::fabs(acc))) << ox << "," << oy << "," << oc;
                }
}

// The same for one dimension, with one image and with a batch (each image keeps its own outputs).
TEST(Graph, Conv1dThroughIm2colMatchesDirectConvolution) {
    const int64_t K = 3, IC = 2, OC = 3, L = 7;
    for (int64_t N : {1, 2, 3}) {
        Context ctx;
        ggml_tensor * kern = new_tensor(ctx, GGML_TYPE_F16, {K, IC, OC});
        ggml_tensor * seq = new_tensor(ctx, GGML_TYPE_F32, {L, IC, N});
        fill_uniform(kern, 13);
        fill_uniform(seq, 14);
        ggml_tensor * out = ggml_conv_1d(ctx, kern, seq, 2, 1, 1);
        run(ctx, out);
        // (7 + 2 - 3) / 2 + 1 = 4 outputs per channel.
        const int64_t OL = (L + 2 - K) / 2 + 1;
        ASSERT_EQ(out->ne[0], OL);
        ASSERT_EQ(out->ne[1], OC);
        ASSERT_EQ(out->ne[2], N);
        for (int64_t n = 0; n < N; n++)
            for (int64_t oc = 0; oc < OC; oc++)
                for (int64_t o = 0; o < OL; o++) {
                    double acc = 0;
                    for (int64_t ic = 0; ic < IC; ic++)
                        for (int64_t k = 0; k < K; k++) {
                            // The last output, o = 3, reaches x = 7 at k = 2, one past the end, so
                            // both ends of the sequence exercise the padding.
                            const int64_t x = o * 2 + k - 1;
                            if (x < 0 || x >= L) continue;
                            const double v = ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) get(seq, x, ic, n)));
                            acc += v * get(kern, k, ic, oc);
                        }
                    ASSERT_NEAR(get(out, o, oc, n), acc, 1e-3 * (1 + std::fabs(acc)))
                        << "batch " << N << ": " << o << "," << oc << "," << n;
                }
    }
}

// Phases INIT and FINALIZE on real threads: the loss is the same bits for every thread count.
TEST(Graph, CrossEntropyLossIndependentOfThreadCount) {
    Context ctx;
    ggml_tensor * logits = new_tensor(ctx, GGML_TYPE_F32, {50, 23});
    ggml_tensor * targets = new_tensor(ctx, GGML_TYPE_F32, {50, 23});
    fill_uniform(logits, 11, -6.0f, 6.0f);
    fill_uniform(targets, 12, 0.0f, 1.0f);
    float first = 0;
    // One thread must come first: its result is the reference for the others. The 23 rows are not
    // divisible by 2, 5 or 8, so no split over several threads is even.
    for (int n_threads : {1, 2, 5, 8}) {
        // A fresh node for each thread count, so no result can be left over from an earlier run.
        ggml_tensor * loss = ggml_cross_entropy_loss(ctx, logits, targets);
        run(ctx, loss, n_threads);
        const float v = *(const float *) loss->data;
        if (n_threads == 1) {
            first = v;
            // Without this, a loss that is infinite or NaN with the same bits each time would pass
            // the comparisons below.
            EXPECT_TRUE(std::isfinite(v));
        } else {
            EXPECT_EQ(std::memcmp(&v, &first, sizeof(v)), 0) << n_threads << " threads";
        }
    }
}

// The state-space constructors lay out their nodes as the kernels (tested on hand-made nodes) read them.
TEST(Graph, StateSpaceConstructorsMatchHandMadeNodes) {
    Context ctx;
    const int64_t d_conv = 4, d_state = 6, d_inner = 8, n_t = 3, n_kv = 2;
    ggml_tensor * sc = new_tensor(ctx, GGML_TYPE_F32, {d_conv - 1, d_inner, n_kv});
    ggml_tensor * ss = new_tensor(ctx, GGML_TYPE_F32, {d_state, d_inner, n_kv});
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {d_inner, n_t});
    ggml_tensor * c = new_tensor(ctx, GGML_TYPE_F32, {d_conv, d_inner});
    ggml_tensor * dt = new_tensor(ctx, GGML_TYPE_F32, {d_inner, n_t});
    ggml_tensor * A = new_tensor(ctx, GGML_TYPE_F32, {d_state, d_inner});
    ggml_tensor * B = new_tensor(ctx, GGML_TYPE_F32, {d_state, n_t});
    ggml_tensor * sq = new_tensor(ctx, GGML_TYPE_I32, {n_kv, n_t});
    for (ggml_tensor * t : {sc, ss, x, c, dt, A, B}) fill_uniform(t, 13 + (unsigned) ggml_nelements(t));
    // One pair per token, listing the sequences it belongs to, with -1 for an unused slot: token 0
    // is in sequences 1 and 0, token 1 in 0, token 2 in 1.
    fill_values(sq, {1, 0, 0, -1, 1, -1});

    ggml_tensor * conv = ggml_ssm_conv(ctx, sc, x, c, sq);
    // B is passed twice because the last two matrices have the same shape, {d_state, n_t}.
    ggml_tensor * scan = ggml_ssm_scan(ctx, ss, x, dt, A, B, B, sq);
    // The sources must be listed in the slot order the kernel reads. The result length is taken
    // from the constructor's node, so the comparison below is about layout and values, not size.
    ggml_tensor * conv_ref = new_node(ctx, GGML_OP_SSM_CONV, GGML_TYPE_F32, {conv->ne[0]}, {sc, x, c, sq});
    ggml_tensor * scan_ref = new_node(ctx, GGML_OP_SSM_SCAN, GGML_TYPE_F32, {scan->ne[0]}, {ss, x, dt, A, B, B, sq});
    run(ctx, conv, 3);
    run(ctx, scan, 3);
    compute(conv_ref);
    compute(scan_ref);
    EXPECT_EQ(values(conv), values(conv_ref));
    EXPECT_EQ(values(scan), values(scan_ref));
}

// Kernels with an INIT pass on real threads, from their constructors, against the same kernels
// run phase by phase on one simulated thread from hand-made nodes.
TEST(Graph, InitPhaseKernelsMatchHandMadeNodes) {
    Context ctx;
    ggml_tensor * scores = new_tensor(ctx, GGML_TYPE_F32, {9, 6, 2});
    fill_uniform(scores, 21);
    // With 3 past columns, row j keeps columns 0 to 3 + j: row 0 keeps 4 of the 9, and row 5 keeps
    // them all.
    ggml_tensor * masked = ggml_diag_mask_inf(ctx, scores, 3);
    ggml_tensor * masked_ref = new_node(ctx, GGML_OP_DIAG_MASK_INF, GGML_TYPE_F32, {9, 6, 2}, {scores});
    set_param_i32(masked_ref, 0, 3);

    ggml_tensor * kern = new_tensor(ctx, GGML_TYPE_F16, {3, 5, 7});
    ggml_tensor * in = new_tensor(ctx, GGML_TYPE_F32, {6, 7});
    fill_uniform(kern, 22);
    fill_uniform(in, 23);
    ggml_tensor * up = ggml_conv_transpose_1d(ctx, kern, in, 2, 0, 1);
    // The length is (6 - 1) * 2 + 3 = 13 over 5 output channels.
    ggml_tensor * up_ref = new_node(ctx, GGML_OP_CONV_TRANSPOSE_1D, GGML_TYPE_F32, {up->ne[0], up->ne[1]}, {kern, in});
    // Parameter 0 is the stride and must equal the 2 given to the constructor.
    set_param_i32(up_ref, 0, 2);

    ggml_tensor * base = new_tensor(ctx, GGML_TYPE_F32, {8, 5});
    ggml_tensor * win = new_tensor(ctx, GGML_TYPE_F32, {3, 2});
    fill_uniform(base, 24);
    fill_uniform(win, 25);
    // The offset is in bytes: two rows plus four floats. The 3x2 window therefore lands on columns
    // 4 to 6 of rows 2 and 3.
    ggml_tensor * put = ggml_set_2d(ctx, base, win, base->nb[1], 2 * base->nb[1] + 4 * sizeof(float));
    ggml_tensor * put_ref = new_node(ctx, GGML_OP_SET, GGML_TYPE_F32, {8, 5}, {base, win});
    // These parameters are copied from the constructor's node, so the two results would agree even
    // on a wrong offset. The two direct checks at the end pin the placement.
    for (int i = 0; i < 5; i++) set_param_i32(put_ref, i, put->op_params[i]);

    for (ggml_tensor * t : {masked, up, put}) run(ctx, t, 4);
    for (ggml_tensor * t : {masked_ref, up_ref, put_ref}) compute(t);
    EXPECT_EQ(values(masked), values(masked_ref));
    EXPECT_EQ(values(up), values(up_ref));
    EXPECT_EQ(values(put), values(put_ref));
    EXPECT_EQ(get(put, 4, 2), get(win, 0, 0));
    // A cell outside the window must keep the value of base.
    EXPECT_EQ(get(put, 0, 0), get(base, 0, 0));
}

TEST(Graph, SoftMaxExtWithAlibi) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {20, 3, 12});
    ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F16, {20, 3});
    fill_uniform(x, 7);
    fill_uniform(mask, 8, -1.0f, 0.0f);
    // The scale 0.5 applies to x only; the last argument, 8, is the maximum bias from which each
    // head's slope for the mask is derived.
    ggml_tensor * y = ggml_soft_max_ext(ctx, x, mask, 0.5f, 8.0f);
    run(ctx, y);
    for (int64_t h = 0; h < 12; h++) {
        // 12 is not a power of two, so the first 8 heads take the slopes for 8 heads, 1/2 down to
        // 1/256, and the other 4 take every second slope of the finer series: 2^-0.5 for head 8,
        // 2^-1.5 for head 9, 2^-3.5 for head 11.
        const double slope = h < 8 ? std::pow(2.0, -(h + 1.0)) : std::pow(2.0, -0.5 * (2 * (h - 8) + 1));
        for (int64_t r = 0; r < 3; r++) {
            std::vector<double> w(20);
            double mx = -INFINITY, sum = 0;
            // Stores the biased score in w[i] while tracking the maximum. The mask has no head
            // dimension, so all heads share it and differ only in slope.
            for (int i = 0; i < 20; i++) mx = std::max(mx, w[i] = 0.5 * get(x, i, r, h) + slope * get(mask, i, r));
            for (double & v : w) sum += v = std::exp(v - mx);
            for (int i = 0; i < 20; i++) ASSERT_NEAR(get(y, i, r, h), w[i] / sum, 1e-6) << h << "," << r << "," << i;
        }
    }
}

} // namespace
