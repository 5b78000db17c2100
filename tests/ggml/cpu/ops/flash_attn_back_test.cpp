// FLASH_ATTN_BACK against the analytic gradients of the causal and the full attention, with two
// query heads per key head.
#include "nnops_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nntest;

namespace {

// Gradients of L = Σ d·O, O = softmax(scale·K q over the visible keys) V, by the chain rule.
void attention_back_ref(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * d,
                        bool masked, std::vector<double> & gq, std::vector<double> & gk, std::vector<double> & gv) {
    const int64_t D = q->ne[0], N = q->ne[1], H = q->ne[2], M = k->ne[1], P = M - N, HK = k->ne[2];
    const double scale = 1 / std::sqrt((double) D);
    gq.assign(D * N * H, 0);
    gk.assign(D * M * HK, 0);
    gv.assign(M * D * HK, 0);
    for (int64_t h = 0; h < H; h++)
        for (int64_t iq = 0; iq < N; iq++) {
            const int64_t hk = h % HK;
            const int64_t end = masked ? P + iq + 1 : M;
            std::vector<double> s(end), dp(end);
            double mx = -INFINITY, sum = 0;
            for (int64_t j = 0; j < end; j++) {
                double x = 0;
                for (int64_t c = 0; c < D; c++) x += get(q, c, iq, h) * get(k, c, j, hk);
                s[j] = x * scale;
                mx = std::max(mx, s[j]);
            }
            for (double & x : s) sum += x = std::exp(x - mx);
            for (double & x : s) x /= sum;
            double dot = 0;
            for (int64_t j = 0; j < end; j++) {
                for (int64_t c = 0; c < D; c++) dp[j] += get(d, c, iq, h) * get(v, j, c, hk);
                dot += s[j] * dp[j];
            }
            for (int64_t j = 0; j < end; j++) {
                const double ds = s[j] * (dp[j] - dot) * scale;
                for (int64_t c = 0; c < D; c++) {
                    gq[(h * N + iq) * D + c] += ds * get(k, c, j, hk);
                    gk[(hk * M + j) * D + c] += ds * get(q, c, iq, h);
                    gv[(hk * D + c) * M + j] += s[j] * get(d, c, iq, h);
                }
            }
        }
}

TEST(FlashAttnBack, MatchesAnalyticGradients) {
    for (bool masked : {false, true}) {
        Context ctx;
        const int64_t D = 12, N = 5, M = 9, H = 4, HK = 2;
        ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {D, N, H});
        ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F32, {D, M, HK});
        ggml_tensor * v = new_tensor(ctx, GGML_TYPE_F32, {M, D, HK});
        ggml_tensor * d = new_tensor(ctx, GGML_TYPE_F32, {D, N, H});
        fill_uniform(q, 41);
        fill_uniform(k, 42);
        fill_uniform(v, 43);
        fill_uniform(d, 44);
        const int64_t offs_k = GGML_PAD(D * N * H * 4, GGML_MEM_ALIGN) / 4;
        const int64_t offs_v = offs_k + GGML_PAD(D * M * HK * 4, GGML_MEM_ALIGN) / 4;
        ggml_tensor * g = new_node(ctx, GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {offs_v + M * D * HK}, {q, k, v, d});
        set_param_i32(g, 0, masked ? 1 : 0);
        compute(g, 3);

        std::vector<double> gq, gk, gv;
        attention_back_ref(q, k, v, d, masked, gq, gk, gv);
        const std::vector<double> all = values(g);
        EXPECT_LT(max_rel_diff({all.begin(), all.begin() + gq.size()}, gq), 1e-5) << "grad q, masked " << masked;
        EXPECT_LT(max_rel_diff({all.begin() + offs_k, all.begin() + offs_k + gk.size()}, gk), 1e-5) << "grad k";
        EXPECT_LT(max_rel_diff({all.begin() + offs_v, all.end()}, gv), 1e-5) << "grad v";
    }
}

// Strided operands: q, k and v as views with padded rows and d stored transposed (its elements
// lie N floats apart), as a graph that feeds the output gradient through a transpose has it.
TEST(FlashAttnBack, StridedOperandsMatchAnalyticGradients) {
    for (int nth : {1, 3}) {
        Context ctx;
        const int64_t D = 6, N = 3, M = 5, H = 2, HK = 1, pad = 3;
        ggml_tensor * qs = new_tensor(ctx, GGML_TYPE_F32, {D + pad, N, H});
        ggml_tensor * ks = new_tensor(ctx, GGML_TYPE_F32, {D + pad, M, HK});
        ggml_tensor * vs = new_tensor(ctx, GGML_TYPE_F32, {M + pad, D, HK});
        ggml_tensor * dt = new_tensor(ctx, GGML_TYPE_F32, {N, D, H});
        fill_uniform(qs, 61);
        fill_uniform(ks, 62);
        fill_uniform(vs, 63);
        fill_uniform(dt, 64);
        ggml_tensor * q = ggml_view_3d(ctx, qs, D, N, H, qs->nb[1], qs->nb[2], 0);
        ggml_tensor * k = ggml_view_3d(ctx, ks, D, M, HK, ks->nb[1], ks->nb[2], 0);
        ggml_tensor * v = ggml_view_3d(ctx, vs, M, D, HK, vs->nb[1], vs->nb[2], 0);
        ggml_tensor * d = ggml_transpose(ctx, dt);
        const int64_t offs_k = GGML_PAD(D * N * H * 4, GGML_MEM_ALIGN) / 4;
        const int64_t offs_v = offs_k + GGML_PAD(D * M * HK * 4, GGML_MEM_ALIGN) / 4;
        ggml_tensor * g = new_node(ctx, GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {offs_v + M * D * HK}, {q, k, v, d});
        set_param_i32(g, 0, 1);
        compute(g, nth);

        std::vector<double> gq, gk, gv;
        attention_back_ref(q, k, v, d, true, gq, gk, gv);
        const std::vector<double> all = values(g);
        EXPECT_LT(max_rel_diff({all.begin(), all.begin() + gq.size()}, gq), 1e-5) << "grad q, nth " << nth;
        EXPECT_LT(max_rel_diff({all.begin() + offs_k, all.begin() + offs_k + gk.size()}, gk), 1e-5) << "grad k";
        EXPECT_LT(max_rel_diff({all.begin() + offs_v, all.end()}, gv), 1e-5) << "grad v, nth " << nth;
    }
}

// Heads and key counts below 16: each thread's two scratch rows of max(D, M) + 16 floats are longer
// than four rows of max(D, M), so the planned work buffer must cover the rows themselves. The
// buffer is exactly the planned size with a guard after it, run through the executor.
TEST(FlashAttnBack, SmallHeadsStayInsideThePlannedWorkBuffer) {
    struct shape {
        int64_t D, N, M;
        int     nth;
    };
    for (const shape sh : {shape{4, 2, 4, 1}, shape{2, 1, 3, 1}, shape{8, 3, 5, 2}}) {
        Context ctx;
        ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {sh.D, sh.N, 1});
        ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F32, {sh.D, sh.M, 1});
        ggml_tensor * v = new_tensor(ctx, GGML_TYPE_F32, {sh.M, sh.D, 1});
        ggml_tensor * d = new_tensor(ctx, GGML_TYPE_F32, {sh.D, sh.N, 1});
        fill_uniform(q, 51);
        fill_uniform(k, 52);
        fill_uniform(v, 53);
        fill_uniform(d, 54);
        const int64_t offs_k = GGML_PAD(sh.D * sh.N * 4, GGML_MEM_ALIGN) / 4;
        const int64_t offs_v = offs_k + GGML_PAD(sh.D * sh.M * 4, GGML_MEM_ALIGN) / 4;
        ggml_tensor * g = new_node(ctx, GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {offs_v + sh.M * sh.D}, {q, k, v, d});
        set_param_i32(g, 0, 1);

        ggml_cgraph * graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, g);
        ggml_cplan plan = ggml_graph_plan(graph, sh.nth);
        constexpr size_t guard = 256;
        std::vector<uint8_t> work(plan.work_size + guard, 0xA5);
        plan.work_data = work.data();
        ASSERT_EQ(ggml_graph_compute(graph, &plan), GGML_STATUS_SUCCESS);
        size_t touched = 0;
        for (size_t i = plan.work_size; i < work.size(); ++i) touched += work[i] != 0xA5;
        EXPECT_EQ(touched, 0u) << "D " << sh.D << ", M " << sh.M << ": bytes written past the planned work buffer";

        std::vector<double> gq, gk, gv;
        attention_back_ref(q, k, v, d, true, gq, gk, gv);
        const std::vector<double> all = values(g);
        EXPECT_LT(max_rel_diff({all.begin(), all.begin() + gq.size()}, gq), 1e-5) << "grad q, D " << sh.D;
        EXPECT_LT(max_rel_diff({all.begin() + offs_v, all.end()}, gv), 1e-5) << "grad v, D " << sh.D;
    }
}

} // namespace

namespace {

// Shapes a graph file can carry: operands whose key, head or batch counts disagree with k's would
// be read past their data, and query heads that are no whole multiple of k's would be left without
// a gradient, so they are refused.
struct MismatchCase {
    const char * name;
    int64_t v_ne0, v_ne2, d_ne2, q_ne3, d_ne3;
    int64_t q_ne2 = 2; // query heads over k's two
};

TEST_ROW_NAME(MismatchCase, name)

class FlashAttnBackDeathTest : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(FlashAttnBackDeathTest, MismatchedOperandsRefused) {
    const MismatchCase c = GetParam();
    Context ctx;
    const int64_t D = 4, N = 2, M = 3, HK = 2;
    ggml_tensor * q = new_tensor(ctx, GGML_TYPE_F32, {D, N, c.q_ne2, c.q_ne3});
    ggml_tensor * k = new_tensor(ctx, GGML_TYPE_F32, {D, M, HK, 2});
    ggml_tensor * v = new_tensor(ctx, GGML_TYPE_F32, {c.v_ne0, D, c.v_ne2, 2});
    ggml_tensor * d = new_tensor(ctx, GGML_TYPE_F32, {D, N, c.d_ne2, c.d_ne3});
    for (ggml_tensor * t : {q, k, v, d}) fill_uniform(t, 81);
    ggml_tensor * g = new_node(ctx, GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {4096}, {q, k, v, d});
    set_param_i32(g, 0, 0);
    EXPECT_DEATH(compute(g, 1), "operand shapes do not match");
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlashAttnBackDeathTest, ::testing::Values(
    MismatchCase{"v_fewer_keys", 2, 2, 2, 2, 2},
    MismatchCase{"v_fewer_heads", 3, 1, 2, 2, 2},
    MismatchCase{"d_fewer_heads", 3, 2, 1, 2, 2},
    MismatchCase{"q_fewer_batches", 3, 2, 2, 1, 2},
    MismatchCase{"d_fewer_batches", 3, 2, 2, 2, 1},
    MismatchCase{"q_heads_not_a_multiple", 3, 2, 3, 2, 2, 3},
    MismatchCase{"q_fewer_heads", 3, 2, 1, 2, 2, 1}),
    test_names::param_name);

} // namespace
