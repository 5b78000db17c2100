// SSM_CONV and SSM_SCAN against a sequential double-precision model of the recurrences, with
// several sequences (one advanced and copied to another, one left alone) and thread counts.
#include "nnops_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace nntest;

namespace {

// Column t of the sequence table: first entry advanced, later ones receive copies until a -1.
const int kSeq[3][3] = {{2, 0, -1}, {1, -1, 0}, {2, -1, -1}};

ggml_tensor * seq_table(ggml_context * ctx) {
    ggml_tensor * sq = new_tensor(ctx, GGML_TYPE_I32, {3, 3});
    for (int t = 0; t < 3; t++)
        for (int q = 0; q < 3; q++) set(sq, kSeq[t][q], q, t);
    return sq;
}

TEST(SsmConv, MatchesSequentialModel) {
    for (int nth : {1, 3}) {
        Context ctx;
        const int d_conv = 4, d_inner = 5, n_t = 3, n_kv = 3;
        ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {d_conv - 1, d_inner, n_kv});
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {d_inner, n_t});
        ggml_tensor * c = new_tensor(ctx, GGML_TYPE_F32, {d_conv, d_inner});
        fill_uniform(s, 91);
        fill_uniform(x, 92);
        fill_uniform(c, 93);
        ggml_tensor * out = new_node(ctx, GGML_OP_SSM_CONV, GGML_TYPE_F32,
                                     {d_inner * n_t + d_conv * d_inner * n_kv}, {s, x, c, seq_table(ctx)});
        compute(out, nth);

        // state[q][ch] is the d_conv window; the first d_conv - 1 entries start from s.
        std::vector<std::vector<std::vector<double>>> st(n_kv, std::vector<std::vector<double>>(d_inner));
        for (int q = 0; q < n_kv; q++)
            for (int ch = 0; ch < d_inner; ch++) {
                st[q][ch].assign(d_conv, 0.0);
                for (int i = 0; i < d_conv - 1; i++) st[q][ch][i + 1] = get(s, i, ch, q);
            }
        std::vector<double> y(d_inner * n_t);
        for (int t = 0; t < n_t; t++) {
            const int q0 = kSeq[t][0];
            for (int ch = 0; ch < d_inner; ch++) {
                auto & w = st[q0][ch];
                for (int i = 0; i < d_conv - 1; i++) w[i] = w[i + 1];
                w[d_conv - 1] = get(x, ch, t);
                double acc = 0;
                for (int i = 0; i < d_conv; i++) acc += w[i] * get(c, i, ch);
                y[t * d_inner + ch] = acc;
            }
            for (int k = 1; k < n_kv && kSeq[t][k] >= 0; k++) st[kSeq[t][k]] = st[q0];
        }
        const std::vector<double> got = values(out);
        for (int i = 0; i < d_inner * n_t; i++) ASSERT_NEAR(got[i], y[i], 1e-6) << "output " << i;
        for (int q = 0; q < n_kv; q++)
            for (int ch = 0; ch < d_inner; ch++)
                for (int i = 0; i < d_conv; i++)
                    ASSERT_NEAR(got[d_inner * n_t + (q * d_inner + ch) * d_conv + i], st[q][ch][i], 1e-6)
                        << "state " << q << "," << ch << "," << i;
    }
}

TEST(SsmScan, MatchesSequentialModel) {
    for (int nth : {1, 2}) {
        Context ctx;
        const int d_state = 6, d_inner = 5, n_t = 3, n_kv = 3;
        ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {d_state, d_inner, n_kv});
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {d_inner, n_t});
        ggml_tensor * dt = new_tensor(ctx, GGML_TYPE_F32, {d_inner, n_t});
        ggml_tensor * A = new_tensor(ctx, GGML_TYPE_F32, {d_state, d_inner});
        ggml_tensor * B = new_tensor(ctx, GGML_TYPE_F32, {d_state, n_t});
        ggml_tensor * C = new_tensor(ctx, GGML_TYPE_F32, {d_state, n_t});
        fill_uniform(s, 94);
        fill_uniform(x, 95);
        fill_uniform(dt, 96, -2.0f, 2.0f);
        set(dt, 20.0, 0, 0);  // still softplus
        set(dt, 20.5, 1, 0);  // taken as it is
        fill_uniform(A, 97, -1.0f, 0.0f);
        fill_uniform(B, 98);
        fill_uniform(C, 99);
        ggml_tensor * out = new_node(ctx, GGML_OP_SSM_SCAN, GGML_TYPE_F32, {d_inner * n_t + d_state * d_inner * n_kv},
                                     {s, x, dt, A, B, C, seq_table(ctx)});
        compute(out, nth);

        std::vector<double> st(d_state * d_inner * n_kv);
        for (int q = 0; q < n_kv; q++)
            for (int ch = 0; ch < d_inner; ch++)
                for (int i = 0; i < d_state; i++) st[(q * d_inner + ch) * d_state + i] = get(s, i, ch, q);
        std::vector<double> y(d_inner * n_t);
        for (int t = 0; t < n_t; t++) {
            const int q0 = kSeq[t][0];
            for (int ch = 0; ch < d_inner; ch++) {
                const double d = get(dt, ch, t), sp = d > 20 ? d : std::log1p(std::exp(d));
                double acc = 0;
                for (int i = 0; i < d_state; i++) {
                    double & h = st[(q0 * d_inner + ch) * d_state + i];
                    h = h * std::exp(sp * get(A, i, ch)) + get(B, i, t) * get(x, ch, t) * sp;
                    acc += h * get(C, i, t);
                }
                y[t * d_inner + ch] = acc;
            }
            for (int k = 1; k < n_kv && kSeq[t][k] >= 0; k++)
                std::copy(st.begin() + q0 * d_inner * d_state, st.begin() + (q0 + 1) * d_inner * d_state,
                          st.begin() + kSeq[t][k] * d_inner * d_state);
        }
        const std::vector<double> got = values(out);
        for (int i = 0; i < d_inner * n_t; i++) ASSERT_NEAR(got[i], y[i], 1e-5 * (1 + std::fabs(y[i]))) << "y " << i;
        for (size_t i = 0; i < st.size(); i++)
            ASSERT_NEAR(got[d_inner * n_t + i], st[i], 1e-5 * (1 + std::fabs(st[i]))) << "state " << i;
    }
}

// The size check of SSM_CONV on a micro-batch whose outputs number 2^31 (d_inner x n_t, as a long
// prompt in one micro-batch gives): shapes only, the tensors without data, on a thread past the
// rows, which returns after the check. The product in 32 bits wrapped, and the valid node was
// stopped by the check.
TEST(SsmConv, SizeCheckHoldsPast32Bits) {
    ggml_init_params ip = {64 << 10, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    const int64_t d_conv = 4, d_inner = 1024, n_t = int64_t(1) << 21, n_kv = 1;
    ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {d_conv - 1, d_inner, n_kv});
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {d_inner, n_t});
    ggml_tensor * c = new_tensor(ctx, GGML_TYPE_F32, {d_conv, d_inner});
    ggml_tensor * sq = new_tensor(ctx, GGML_TYPE_I32, {n_kv, n_t});
    ggml_tensor * out = new_node(ctx, GGML_OP_SSM_CONV, GGML_TYPE_F32, {d_inner * n_t + d_conv * d_inner * n_kv},
                                 {s, x, c, sq});
    const int nth = 2 * (int) d_inner;
    const ggml_compute_params params = {GGML_TASK_TYPE_COMPUTE, nth - 1, nth, 0, nullptr};
    EXPECT_EXIT(
        {
            ggml_compute_forward_ssm_conv_f32(&params, out);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ggml_free(ctx);
}

TEST(SsmScanDeathTest, FirstSequenceOutOfRangeRefused) {
    Context ctx;
    ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {2, 2, 1});
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {2, 1});
    ggml_tensor * A = new_tensor(ctx, GGML_TYPE_F32, {2, 2});
    ggml_tensor * B = new_tensor(ctx, GGML_TYPE_F32, {2, 1});
    ggml_tensor * sq = new_tensor(ctx, GGML_TYPE_I32, {1, 1});
    set(sq, 1, 0, 0);
    ggml_tensor * out = new_node(ctx, GGML_OP_SSM_SCAN, GGML_TYPE_F32, {2 + 4}, {s, x, x, A, B, B, sq});
    EXPECT_DEATH(compute(out), "0 <= sq\\[0\\] && sq\\[0\\] < n_kv");
}

// A sequence table narrower than the states or shorter than the tokens: each token's column is read
// as n_kv entries, so a token took the next one's entry as a copy target and the last token read
// past the table.
struct short_table_case {
    const char * name;
    int64_t      entries, tokens;
};
TEST_ROW_NAME(short_table_case, name)

class SsmScanShortTableDeathTest : public ::testing::TestWithParam<short_table_case> {};

TEST_P(SsmScanShortTableDeathTest, Refused) {
    const short_table_case & c = GetParam();
    Context ctx;
    ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {2, 2, 2});
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {2, 2});
    ggml_tensor * A = new_tensor(ctx, GGML_TYPE_F32, {2, 2});
    ggml_tensor * B = new_tensor(ctx, GGML_TYPE_F32, {2, 2});
    fill_uniform(s, 141);
    fill_uniform(x, 142);
    fill_uniform(A, 143);
    fill_uniform(B, 144);
    ggml_tensor * sq = new_tensor(ctx, GGML_TYPE_I32, {c.entries, c.tokens});
    for (int64_t t = 0; t < c.tokens; t++)
        for (int64_t q = 0; q < c.entries; q++) set(sq, q == 0 ? (double) (t % 2) : -1.0, q, t);
    // The constructor takes such a table.
    ggml_tensor * out = ggml_ssm_scan(ctx, s, x, x, A, B, B, sq);
    EXPECT_DEATH(compute(out), "the sequence table needs n_kv entries for every token");
}

const short_table_case k_short_tables[] = {
    {"one_entry_for_two_states", 1, 2},
    {"one_token_for_two", 2, 1},
};
INSTANTIATE_TEST_SUITE_P(Tables, SsmScanShortTableDeathTest, ::testing::ValuesIn(k_short_tables),
                         test_names::param_name);

} // namespace
