// Planning and the threaded executor: thread counts and work sizes of the plan, phases and
// barriers seen from inside a custom op, abort at once and midway (every thread must return),
// and the failure statuses.
#include "graph_helpers.h"
#include "ggml-cpu-impl.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace cpu_test;

namespace {

class Executor : public ::testing::TestWithParam<int> {};

ggml_tensor * silu(Context & c, ggml_tensor * x) {
    ggml_tensor * t = c.node(GGML_OP_UNARY, GGML_TYPE_F32, {x->ne[0], x->ne[1]}, {x});
    set_param_i32(t, 0, GGML_UNARY_OP_SILU);
    return t;
}

ggml_tensor * scale(Context & c, ggml_tensor * x, float s) {
    ggml_tensor * t = c.node(GGML_OP_SCALE, GGML_TYPE_F32, {x->ne[0], x->ne[1]}, {x});
    set_param_f32(t, 0, s);
    return t;
}

TEST(Plan, EmptyGraphTakesOneThreadAndComputes) {
    Context c;
    ggml_cgraph * g = ggml_new_graph(c.get());
    ggml_cplan plan = ggml_graph_plan(g, 8);
    EXPECT_EQ(plan.n_threads, 1);
    EXPECT_EQ(plan.work_size, 0u);
    EXPECT_EQ(ggml_graph_compute(g, &plan), GGML_STATUS_SUCCESS);
    EXPECT_EQ(g->perf_runs, 1);
}

TEST(Plan, ZeroThreadsMeansFour) {
    Context c;
    ggml_cgraph * g = ggml_new_graph(c.get());
    ggml_build_forward_expand(g, silu(c, c.tensor(GGML_TYPE_F32, {64, 64})));
    EXPECT_EQ(ggml_graph_plan(g, 0).n_threads, 4);
    EXPECT_EQ(ggml_graph_plan(g, 0).work_size, 0u);
}

TEST(Plan, SingleThreadOpsPlanOneThread) {
    Context c;
    ggml_cgraph * g = ggml_new_graph(c.get());
    ggml_tensor * x = c.tensor(GGML_TYPE_F32, {4, 4});
    ggml_build_forward_expand(g, scale(c, scale(c, x, 2.0f), 3.0f));
    EXPECT_EQ(ggml_graph_plan(g, 8).n_threads, 1);
}

TEST(Plan, WorkSizeCountsCacheLinePadding) {
    Context c;
    ggml_cgraph * g = ggml_new_graph(c.get());
    ggml_tensor * x = c.tensor(GGML_TYPE_F32, {100, 8});
    ggml_build_forward_expand(g, c.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {100, 8}, {x}));
    const ggml_cplan plan = ggml_graph_plan(g, 4);
    EXPECT_EQ(plan.n_threads, 4);
    EXPECT_EQ(plan.work_size, 4u * 100 * 4 + 64 * 3);
}

// An F32 unfold writes its rows in place and asks for no work buffer; an F16 one gathers a float
// row per thread: 3x3 kernels over 5 channels, rows of 45 values and a cache line each.
TEST(Plan, Im2colWorkSizeOnlyForF16Results) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Context c;
        ggml_tensor * kernel = c.tensor(GGML_TYPE_F16, {3, 3, 5, 2});
        ggml_tensor * image  = c.tensor(GGML_TYPE_F32, {8, 8, 5, 1});
        ggml_cgraph * g = ggml_new_graph(c.get());
        ggml_build_forward_expand(g, ggml_im2col(c.get(), kernel, image, 1, 1, 1, 1, 1, 1, true, type));
        EXPECT_EQ(ggml_graph_plan(g, 4).work_size, type == GGML_TYPE_F32 ? 0u : 4u * (45 + 16) * 4 + 64 * 3)
            << ggml_type_name(type);
    }
}

// Converting all of src1 to the weights' dot type: Q8_0 rows of 4096 x 8 elements.
TEST(Plan, MatMulWorkSizeHoldsConvertedSrc1) {
    Context c;
    ggml_tensor * w = c.tensor(GGML_TYPE_Q4_0, {4096, 16});
    ggml_tensor * x = c.tensor(GGML_TYPE_F32, {4096, 8});
    ggml_cgraph * g = ggml_new_graph(c.get());
    ggml_build_forward_expand(g, c.node(GGML_OP_MUL_MAT, GGML_TYPE_F32, {16, 8}, {w, x}));
    EXPECT_EQ(ggml_graph_plan(g, 4).work_size, 34816u + 64 * 3);
}

TEST(Plan, SoftMaxTakesAtMostOneThreadPerRow) {
    Context c;
    ggml_tensor * sm = c.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {16, 3}, {c.tensor(GGML_TYPE_F32, {16, 3})});
    EXPECT_EQ(ggml_get_n_tasks(sm, 8, 8), 3);
    ggml_tensor * x = c.tensor(GGML_TYPE_F32, {16, 3});
    ggml_tensor * rows = c.node(GGML_OP_GET_ROWS, GGML_TYPE_F32, {16, 2}, {x, c.tensor(GGML_TYPE_I32, {2})});
    EXPECT_EQ(ggml_get_n_tasks(rows, 8, 1), 1); // planning
    EXPECT_EQ(ggml_get_n_tasks(rows, 8, 8), 2); // computing
}

TEST(Plan, PhaseFlags) {
    EXPECT_TRUE(GGML_OP_HAS_INIT[GGML_OP_MUL_MAT]);
    EXPECT_TRUE(GGML_OP_HAS_INIT[GGML_OP_ACC]);
    EXPECT_TRUE(GGML_OP_HAS_INIT[GGML_OP_CROSS_ENTROPY_LOSS]);
    EXPECT_FALSE(GGML_OP_HAS_INIT[GGML_OP_ADD]);
    EXPECT_TRUE(GGML_OP_HAS_FINALIZE[GGML_OP_CROSS_ENTROPY_LOSS]);
    int n_init = 0, n_final = 0;
    for (int op = 0; op < GGML_OP_COUNT; ++op) {
        n_init += GGML_OP_HAS_INIT[op];
        n_final += GGML_OP_HAS_FINALIZE[op];
    }
    EXPECT_EQ(n_init, 13);
    EXPECT_EQ(n_final, 1);
}

// Records which (ith, nth) pairs a custom op was called with.
struct CallLog {
    std::mutex               mutex;
    std::set<std::pair<int, int>> calls;
    int                      n_calls = 0;
};

void log_call(ggml_tensor *, const ggml_tensor *, int ith, int nth, void * userdata) {
    CallLog * log = static_cast<CallLog *>(userdata);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->calls.insert({ith, nth});
    log->n_calls++;
}

ggml_tensor * custom1(Context & c, ggml_tensor * a, int n_tasks, CallLog * log) {
    ggml_tensor * t = c.node(GGML_OP_MAP_CUSTOM1, GGML_TYPE_F32, {a->ne[0]}, {a});
    auto fun = &log_call;
    std::memcpy(&t->op_params[0], &fun, sizeof(fun));
    t->op_params[2] = n_tasks;
    void * ud = log;
    std::memcpy(&t->op_params[4], &ud, sizeof(ud));
    return t;
}

TEST_P(Executor, CustomOpRunsOncePerRequestedThread) {
    const int n = GetParam();
    for (int requested : {-1, 1, 3}) {
        Context c;
        CallLog log;
        ggml_tensor * a = c.tensor(GGML_TYPE_F32, {4});
        ASSERT_EQ(compute(custom1(c, a, requested, &log), n), GGML_STATUS_SUCCESS);
        const int nth = requested == -1 ? n : std::min(requested, n);
        EXPECT_EQ(log.n_calls, nth) << requested;
        for (int i = 0; i < nth; ++i) {
            EXPECT_TRUE(log.calls.count({i, nth})) << i;
        }
    }
}

// A long chain alternating parallel and one-thread nodes: every node runs exactly once, in order.
TEST_P(Executor, ChainOfNodesRunsEachOnce) {
    Context c;
    CallLog log;
    ggml_tensor * x = c.f32({16, 3}, std::vector<float>(48, 1.0f));
    ggml_tensor * y = x;
    for (int i = 0; i < 20; ++i) {
        y = scale(c, silu(c, y), 1.5f);
    }
    ggml_tensor * out = custom1(c, y, 1, &log);
    ASSERT_EQ(compute(out, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(log.n_calls, 1);
    EXPECT_EQ(y->perf_runs, 1);
    EXPECT_EQ(x->perf_runs, 0); // a leaf, not a node
    // The same chain on one thread gives identical bits.
    std::vector<float> got = values(y);
    Context c1;
    ggml_tensor * y1 = c1.f32({16, 3}, std::vector<float>(48, 1.0f));
    for (int i = 0; i < 20; ++i) {
        y1 = scale(c1, silu(c1, y1), 1.5f);
    }
    ASSERT_EQ(compute(y1, 1), GGML_STATUS_SUCCESS);
    EXPECT_EQ(got, values(y1));
}

// n values drawn uniformly from [-1, 1).
std::vector<float> uniform_values(std::mt19937 & rng, int64_t n) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) x = dist(rng);
    return v;
}

// A decoding step's shape: a chain of products, each followed by a layer's one-thread nodes (norm,
// gain, a product too small to split, the residual sum of the big product's first values), every
// product reading the nodes before, one or a few activation columns. One thread runs the small
// nodes after waiting for the big product's other tasks, and consecutive products convert their
// activations into alternating buffers; every result keeps the bits of the chain on one thread, in
// every repetition.
ggml_tensor * decode_chain(Context & c, int64_t n_columns) {
    const int64_t k = 256, m = 4096, n_layers = 6;
    std::mt19937 rng(5);
    auto random = [&](int64_t n) { return uniform_values(rng, n); };
    auto weights = [&](ggml_type type, int64_t rows) {
        ggml_tensor * w = c.tensor(type, {k, rows});
        const std::vector<float> v = random(k * rows);
        ggml_internal_get_type_traits(type).from_float(v.data(), w->data, k * rows);
        return w;
    };
    ggml_tensor * h    = c.f32({k, n_columns}, random(k * n_columns));
    ggml_tensor * gain = c.f32({k}, random(k));
    for (int64_t l = 0; l < n_layers; ++l) {
        ggml_tensor * small = ggml_mul_mat(c, weights(GGML_TYPE_Q8_0, k), ggml_mul(c, ggml_rms_norm(c, h, 1e-5f), gain));
        ggml_tensor * y     = ggml_mul_mat(c, weights(l % 2 ? GGML_TYPE_Q4_K : GGML_TYPE_Q4_0, m), small);
        h = ggml_add(c, h, ggml_view_2d(c, y, k, n_columns, y->nb[1], 0));
    }
    return h;
}

TEST_P(Executor, DecodeChainOfProductsKeepsTheBitsOfOneThread) {
    for (int64_t n_columns : {1, 3}) {
        Context c1;
        ggml_tensor * want = decode_chain(c1, n_columns);
        ASSERT_EQ(compute(want, 1), GGML_STATUS_SUCCESS);
        Context c;
        ggml_tensor * got = decode_chain(c, n_columns);
        for (int rep = 0; rep < 10; ++rep) {
            ASSERT_EQ(compute(got, GetParam()), GGML_STATUS_SUCCESS);
            const std::vector<float> a = values(got), b = values(want);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                << "columns " << n_columns << " repetition " << rep;
        }
        EXPECT_EQ(got->perf_runs, 10);
    }
}

// Products whose converted activations alternate between fitting the pool's activation buffers
// (one column) and not (many columns): a product that converts into one of those buffers is
// followed by one that needs the plan's larger work buffer, which must get it back, and every
// result keeps the bits of the chain on one thread.
ggml_tensor * wide_and_narrow_products(Context & c) {
    const int64_t k = 256, n_wide = 512, n_layers = 3;
    std::mt19937 rng(9);
    auto random = [&](int64_t n) { return uniform_values(rng, n); };
    auto weights = [&]() {
        ggml_tensor * w = c.tensor(GGML_TYPE_Q8_0, {k, k});
        const std::vector<float> v = random(k * k);
        ggml_internal_get_type_traits(GGML_TYPE_Q8_0).from_float(v.data(), w->data, k * k);
        return w;
    };
    ggml_tensor * h = c.f32({k, n_wide}, random(k * n_wide));
    for (int64_t l = 0; l < n_layers; ++l) {
        ggml_tensor * narrow = ggml_mul_mat(c, weights(), ggml_view_2d(c, h, k, 1, h->nb[1], 0));
        h = ggml_mul_mat(c, weights(), ggml_add(c, h, narrow));
    }
    return h;
}

TEST_P(Executor, WideProductAfterANarrowOneTakesThePlansWorkBuffer) {
    Context c1;
    ggml_tensor * want = wide_and_narrow_products(c1);
    ASSERT_EQ(compute(want, 1), GGML_STATUS_SUCCESS);
    Context c;
    ggml_tensor * got = wide_and_narrow_products(c);
    for (int rep = 0; rep < 3; ++rep) {
        ASSERT_EQ(compute(got, GetParam()), GGML_STATUS_SUCCESS);
        const std::vector<float> a = values(got), b = values(want);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "repetition " << rep;
    }
}

// Thread counts for the phases a node held back shares: few, more than the tasks of one node,
// and more threads than cores (tasks then start late, out of turn).
std::vector<int> sharing_thread_counts() {
    const int n_cores = (int) std::max(1u, std::thread::hardware_concurrency());
    return {2, 3, 4, 8, n_cores, 2 * n_cores + 3};
}

std::vector<float> f16_values(const ggml_tensor * t) {
    const ggml_fp16_t * p = static_cast<const ggml_fp16_t *>(t->data);
    std::vector<float>  v(ggml_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_fp16_to_fp32(p[i]);
    return v;
}

bool same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// An in-place sum split over many threads, then a product that does not read it, then a node that
// reads both: the sum can be computed in the product's phase, and a task of it dropped leaves
// rows unchanged, one repeated adds them twice.
TEST(Executor, NodeComputedInTheNextPhaseRunsEachTaskOnce) {
    const int64_t k = 256, m = 4096, n_sum = 1024 * 64;
    std::mt19937 rng(21);
    const std::vector<float> acc0 = uniform_values(rng, n_sum), x = uniform_values(rng, n_sum);
    const std::vector<float> w_values = uniform_values(rng, k * m), v_values = uniform_values(rng, k);
    auto build = [&](Context & c, ggml_tensor ** acc) {
        *acc = c.f32({1024, 64}, acc0);
        ggml_tensor * w = c.tensor(GGML_TYPE_Q8_0, {k, m});
        ggml_internal_get_type_traits(GGML_TYPE_Q8_0).from_float(w_values.data(), w->data, k * m);
        ggml_tensor * sum = ggml_add_inplace(c, *acc, c.f32({1024, 64}, x));
        ggml_tensor * y   = ggml_mul_mat(c, w, c.f32({k, 1}, v_values));
        return ggml_add(c, ggml_view_2d(c, sum, m, 1, m * sizeof(float), 0), y);
    };
    Context       c1;
    ggml_tensor * acc1 = nullptr;
    ggml_tensor * want = build(c1, &acc1);
    ASSERT_EQ(compute(want, 1), GGML_STATUS_SUCCESS);
    std::vector<float> sum(n_sum);
    for (int64_t i = 0; i < n_sum; ++i) sum[i] = acc0[i] + x[i];
    ASSERT_TRUE(same_bits(values(acc1), sum));
    for (int n_threads : sharing_thread_counts()) {
        Context       c;
        ggml_tensor * acc = nullptr;
        ggml_tensor * got = build(c, &acc);
        for (int rep = 0; rep < 20; ++rep) {
            std::memcpy(acc->data, acc0.data(), n_sum * sizeof(float));
            ASSERT_EQ(compute(got, n_threads), GGML_STATUS_SUCCESS);
            ASSERT_TRUE(same_bits(values(acc), sum)) << n_threads << " threads, repetition " << rep;
            ASSERT_TRUE(same_bits(values(got), values(want))) << n_threads << " threads, repetition " << rep;
        }
    }
}

// One head group of a decoding step's attention: the token's values copied into a transposed F16
// cache, the keys times the queries, the soft-max, the weighted values, which read the copied
// column. The copy takes the phase of the keys-times-queries product; every result and the cache
// keep the bits of one thread. With `values_first` the weighted values come right after the copy
// (their weights a leaf): that product reads the column and must wait for every task of the copy.
struct attention_step {
    static constexpr int64_t head_dim = 64, n_head = 32, n_head_kv = 4, n_ctx = 512, pos = 300, n_kv = pos + 1;
    ggml_tensor * v_cache = nullptr;
    ggml_tensor * out     = nullptr;
    ggml_cgraph * graph   = nullptr;
    std::vector<ggml_fp16_t> v_cache0;

    attention_step(Context & c, bool values_first) {
        std::mt19937  rng(33);
        const int64_t n_embd_kv = head_dim * n_head_kv;
        auto          f16_leaf  = [&](std::vector<int64_t> ne, std::vector<ggml_fp16_t> * keep) {
            ggml_tensor *            t = c.tensor(GGML_TYPE_F16, ne);
            const std::vector<float> v = uniform_values(rng, ggml_nelements(t));
            for (size_t i = 0; i < v.size(); ++i) static_cast<ggml_fp16_t *>(t->data)[i] = ggml_fp32_to_fp16(v[i]);
            const ggml_fp16_t *      p = static_cast<const ggml_fp16_t *>(t->data);
            if (keep != nullptr) keep->assign(p, p + v.size());
            return t;
        };
        ggml_tensor * k_cache = f16_leaf({n_embd_kv, n_ctx}, nullptr);
        v_cache               = f16_leaf({n_ctx * n_embd_kv}, &v_cache0);
        ggml_tensor * q_cur   = c.f32({head_dim, n_head, 1}, uniform_values(rng, head_dim * n_head));
        ggml_tensor * v_cur   = c.f32({n_embd_kv, 1}, uniform_values(rng, n_embd_kv));
        const size_t  h       = sizeof(ggml_fp16_t);
        ggml_tensor * column  = ggml_view_2d(c, v_cache, 1, n_embd_kv, n_ctx * h, pos * h);
        ggml_tensor * copy    = ggml_cpy(c, ggml_transpose(c, v_cur), column);
        ggml_tensor * v       = ggml_view_3d(c, v_cache, n_kv, head_dim, n_head_kv, n_ctx * h, n_ctx * h * head_dim, 0);
        ggml_tensor * weights;
        if (values_first) {
            std::vector<float> p = uniform_values(rng, n_kv * n_head);
            for (float & x : p) x = 0.5f * (x + 1.0f) / n_kv;
            weights = c.f32({n_kv, 1, n_head}, p);
        } else {
            ggml_tensor * k  = ggml_view_3d(c, k_cache, head_dim, n_kv, n_head_kv, k_cache->nb[1], head_dim * h, 0);
            ggml_tensor * kq = ggml_mul_mat(c, k, ggml_permute(c, q_cur, 0, 2, 1, 3));
            weights          = ggml_soft_max_ext(c, kq, nullptr, 0.125f, 0.0f);
        }
        out   = ggml_mul_mat(c, v, weights);
        graph = ggml_new_graph(c);
        ggml_build_forward_expand(graph, copy);
        ggml_build_forward_expand(graph, out);
    }
};

TEST(Executor, CacheCopyBesideTheNextProductKeepsTheBitsOfOneThread) {
    for (bool values_first : {false, true}) {
        SCOPED_TRACE(values_first ? "weighted values right after the copy" : "keys times queries after the copy");
        Context        c1;
        attention_step want(c1, values_first);
        ASSERT_EQ(ggml_graph_compute_with_ctx(c1, want.graph, 1), GGML_STATUS_SUCCESS);
        // The copy changes the cache: a copy left out shows.
        ASSERT_NE(std::memcmp(want.v_cache->data, want.v_cache0.data(), want.v_cache0.size() * sizeof(ggml_fp16_t)), 0);
        for (int n_threads : sharing_thread_counts()) {
            Context        c;
            attention_step got(c, values_first);
            for (int rep = 0; rep < 20; ++rep) {
                std::memcpy(got.v_cache->data, got.v_cache0.data(), got.v_cache0.size() * sizeof(ggml_fp16_t));
                ASSERT_EQ(ggml_graph_compute_with_ctx(c, got.graph, n_threads), GGML_STATUS_SUCCESS);
                ASSERT_TRUE(same_bits(f16_values(got.v_cache), f16_values(want.v_cache)))
                    << n_threads << " threads, repetition " << rep;
                ASSERT_TRUE(same_bits(values(got.out), values(want.out)))
                    << n_threads << " threads, repetition " << rep;
            }
        }
    }
}

// A feed-forward block of one token, built as the model builds it (the gate's product, its SiLU,
// the up product, their product, the down product): the up product shares the gate's phase, and
// the SiLU, the multiply and the down product's conversion of their result are computed in one
// phase by element ranges, the last range shorter. The input changes every repetition, so a range
// left out, or computed before the products it reads, keeps values of another token.
struct ffn_step {
    static constexpr int64_t k = 256;
    ggml_tensor * x = nullptr, * act = nullptr, * gated = nullptr, * out = nullptr;

    ffn_step(Context & c, int64_t n_ff, ggml_type down_type) {
        std::mt19937 rng(41);
        auto weights = [&](ggml_type type, int64_t cols, int64_t rows) {
            ggml_tensor * w = c.tensor(type, {cols, rows});
            const std::vector<float> v = uniform_values(rng, cols * rows);
            ggml_internal_get_type_traits(type).from_float(v.data(), w->data, cols * rows);
            return w;
        };
        x     = c.tensor(GGML_TYPE_F32, {k});
        act   = ggml_silu(c, ggml_mul_mat(c, weights(GGML_TYPE_Q4_0, k, n_ff), x));
        gated = ggml_mul(c, act, ggml_mul_mat(c, weights(GGML_TYPE_Q4_0, k, n_ff), x));
        out   = ggml_mul_mat(c, weights(down_type, n_ff, k), gated);
    }
};

TEST(Executor, FeedForwardNodesSplitByElementsKeepTheBitsOfOneThread) {
    // Q8_0 activations in blocks of 32 (131 of them), Q8_K in blocks of 256.
    for (const auto & [n_ff, down_type] : {std::pair<int64_t, ggml_type>{4192, GGML_TYPE_Q4_0}, {4352, GGML_TYPE_Q4_K}}) {
        SCOPED_TRACE(ggml_type_name(down_type));
        Context  c1;
        ffn_step want(c1, n_ff, down_type);
        for (int n_threads : sharing_thread_counts()) {
            Context  c;
            ffn_step got(c, n_ff, down_type);
            std::mt19937 rng(43);
            for (int rep = 0; rep < 8; ++rep) {
                const std::vector<float> x = uniform_values(rng, ffn_step::k);
                std::memcpy(want.x->data, x.data(), x.size() * sizeof(float));
                std::memcpy(got.x->data, x.data(), x.size() * sizeof(float));
                ASSERT_EQ(compute(want.out, 1), GGML_STATUS_SUCCESS);
                ASSERT_EQ(compute(got.out, n_threads), GGML_STATUS_SUCCESS);
                for (const auto & [a, b] : {std::pair{got.act, want.act}, {got.gated, want.gated}, {got.out, want.out}}) {
                    ASSERT_TRUE(same_bits(values(a), values(b))) << n_threads << " threads, repetition " << rep << ", " << ggml_op_desc(a);
                }
            }
        }
    }
}

// A sum into a leaf in place, its SiLU, their product by another row: one phase by element ranges,
// a length that leaves a tail shorter than a vector. A range computed twice adds twice, one left
// out adds nothing.
TEST(Executor, InPlaceNodesSplitByElementsRunEachElementOnce) {
    const int64_t n = 4099;
    std::mt19937 rng(47);
    const std::vector<float> acc0 = uniform_values(rng, n), y = uniform_values(rng, n), z = uniform_values(rng, n);
    auto build = [&](Context & c, ggml_tensor ** acc) {
        *acc = c.f32({n}, acc0);
        ggml_tensor * sum = ggml_add_inplace(c, *acc, c.f32({n}, y));
        return ggml_mul(c, ggml_silu(c, sum), c.f32({n}, z));
    };
    Context       c1;
    ggml_tensor * acc1 = nullptr;
    ggml_tensor * want = build(c1, &acc1);
    ASSERT_EQ(compute(want, 1), GGML_STATUS_SUCCESS);
    std::vector<float> sum(n);
    for (int64_t i = 0; i < n; ++i) sum[i] = acc0[i] + y[i];
    ASSERT_TRUE(same_bits(values(acc1), sum));
    for (int n_threads : sharing_thread_counts()) {
        Context       c;
        ggml_tensor * acc = nullptr;
        ggml_tensor * got = build(c, &acc);
        for (int rep = 0; rep < 8; ++rep) {
            std::memcpy(acc->data, acc0.data(), n * sizeof(float));
            ASSERT_EQ(compute(got, n_threads), GGML_STATUS_SUCCESS);
            ASSERT_TRUE(same_bits(values(acc), sum)) << n_threads << " threads, repetition " << rep;
            ASSERT_TRUE(same_bits(values(got), values(want))) << n_threads << " threads, repetition " << rep;
        }
    }
}

// The one op with all three phases: per-thread partial sums zeroed in INIT, filled in COMPUTE and
// reduced once in FINALIZE; a missing or repeated phase changes the loss.
TEST_P(Executor, CrossEntropyLossRunsAllThreePhases) {
    Context c;
    const int nc = 10, nr = 7;
    std::vector<float> logits(nc * nr), target(nc * nr, 0.0f);
    for (int r = 0; r < nr; ++r) {
        for (int k = 0; k < nc; ++k) logits[r * nc + k] = 0.3f * ((r * 3 + k) % nc) - 1.0f;
        target[r * nc + (r % nc)] = 1.0f;
    }
    ggml_tensor * loss = ggml_cross_entropy_loss(c.get(), c.f32({nc, nr}, logits), c.f32({nc, nr}, target));
    ASSERT_EQ(compute(loss, GetParam()), GGML_STATUS_SUCCESS);
    double ref = 0;
    for (int r = 0; r < nr; ++r) {
        double mx = -1e30, z = 0;
        for (int k = 0; k < nc; ++k) mx = std::max(mx, (double) logits[r * nc + k]);
        for (int k = 0; k < nc; ++k) z += std::exp(logits[r * nc + k] - mx);
        for (int k = 0; k < nc; ++k) {
            const double p = std::exp(logits[r * nc + k] - mx) / z;
            ref -= target[r * nc + k] * std::log(p * (1 - 1e-9) + 1e-9);
        }
    }
    EXPECT_NEAR(values(loss)[0], ref / nr, 1e-5 * ref / nr);
}

bool abort_now(void *) {
    return true;
}

bool abort_after(void * data) {
    return static_cast<std::atomic<int> *>(data)->fetch_sub(1) <= 0;
}

TEST_P(Executor, AbortAtOnceComputesNothing) {
    Context c;
    CallLog log;
    ggml_tensor * out = custom1(c, silu(c, c.tensor(GGML_TYPE_F32, {8, 8})), -1, &log);
    EXPECT_EQ(compute(out, GetParam(), abort_now), GGML_STATUS_ABORTED);
    EXPECT_EQ(log.n_calls, 0);
}

// The callback changes its answer between two threads' polls: the threads already waiting at a
// barrier must still be released.
TEST_P(Executor, AbortMidwayReleasesEveryThread) {
    for (int budget : {1, 2, 3, 5, 8, 13}) {
        Context c;
        ggml_tensor * y = c.tensor(GGML_TYPE_F32, {64, 16});
        for (int i = 0; i < 20; ++i) {
            y = silu(c, y);
        }
        std::atomic<int> left{budget};
        EXPECT_EQ(compute(y, GetParam(), abort_after, &left), GGML_STATUS_ABORTED) << budget;
    }
}

// Answers true from its `from`-th call on.
struct AbortFrom {
    std::atomic<int> calls{0};
    int              from;
};

bool abort_from(void * data) {
    auto * a = static_cast<AbortFrom *>(data);
    return ++a->calls >= a->from;
}

// The callback turns true only once every node is computed. After a last node of one thread the
// poll closes the run of one-thread nodes, and the graph ends complete; after a parallel last node
// it is the poll before going on, and the graph is aborted.
TEST_P(Executor, AbortAskedAfterTheLastNode) {
    const int n = GetParam();
    {
        Context c;
        ggml_tensor * y = c.f32({4}, {1.0f, 2.0f, 3.0f, 4.0f});
        for (int i = 0; i < 3; ++i) {
            y = scale(c, y, 2.0f);
        }
        AbortFrom abort;
        abort.from = 4; // before each of the three nodes, then after the last
        EXPECT_EQ(compute(y, n, abort_from, &abort), GGML_STATUS_SUCCESS);
        EXPECT_EQ(abort.calls.load(), 4);
        EXPECT_EQ(y->perf_runs, 1);
        EXPECT_EQ(values(y), (std::vector<float>{8.0f, 16.0f, 24.0f, 32.0f}));
    }
    if (n > 1) {
        Context c;
        CallLog log;
        ggml_tensor * out = custom1(c, c.tensor(GGML_TYPE_F32, {4}), -1, &log);
        AbortFrom abort;
        abort.from = n + 2; // before the node, before each of its n tasks, then after it
        EXPECT_EQ(compute(out, n, abort_from, &abort), GGML_STATUS_ABORTED);
        EXPECT_EQ(abort.calls.load(), n + 2);
        EXPECT_EQ(log.n_calls, n);
    }
}

TEST(Executor, ComputeWithTooSmallContextFailsToAllocate) {
    Context data;
    ggml_tensor * x = data.tensor(GGML_TYPE_F32, {1000, 8});
    ggml_tensor * sm = data.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {1000, 8}, {x});
    ggml_init_params p = {ggml_graph_overhead() + 256, nullptr, false};
    ggml_context * small = ggml_init(p);
    ggml_cgraph * g = ggml_new_graph(small);
    ggml_build_forward_expand(g, sm);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_graph_compute_with_ctx(small, g, 4), GGML_STATUS_ALLOC_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ggml_new_object: not enough space"), std::string::npos);
    ggml_free(small);
}

TEST(Executor, ComputeWithCtxTakesWorkFromTheArena) {
    Context c;
    ggml_tensor * x = c.f32({3}, {1.0f, 2.0f, 3.0f});
    ggml_cgraph * g = ggml_new_graph(c.get());
    ggml_build_forward_expand(g, scale(c, x, 2.0f));
    EXPECT_EQ(ggml_graph_compute_with_ctx(c.get(), g, 2), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(g->nodes[0]), (std::vector<float>{2.0f, 4.0f, 6.0f}));
}

TEST(ExecutorDeath, PlanChecks) {
    Context c;
    ggml_cgraph * g = ggml_new_graph(c.get());
    ggml_build_forward_expand(g, c.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {8}, {c.tensor(GGML_TYPE_F32, {8})}));
    ggml_cplan plan = ggml_graph_plan(g, 1);
    EXPECT_DEATH(ggml_graph_compute(g, &plan), "cplan->work_data");
    plan.n_threads = 0;
    EXPECT_DEATH(ggml_graph_compute(g, &plan), "cplan->n_threads > 0");
    EXPECT_DEATH(ggml_graph_compute(g, nullptr), "GGML_ASSERT: .*: cplan");
}

// Operand types outside an op's row of the operand table are refused before any kernel runs, by
// a message naming the op and the types.
struct refused_types {
    const char *           name;
    ggml_op                op;
    std::vector<ggml_type> srcs;
    ggml_type              result;
    const char *           message;
};

TEST_ROW_NAME(refused_types, name)

const refused_types k_refused[] = {
    {"GetRowsByFloatIndex", GGML_OP_GET_ROWS, {GGML_TYPE_F32, GGML_TYPE_F32}, GGML_TYPE_F32,
     "GET_ROWS\\(f32, f32\\) -> f32"},
    {"GetRowsBackByFloatIndex", GGML_OP_GET_ROWS_BACK, {GGML_TYPE_F32, GGML_TYPE_F32}, GGML_TYPE_F32,
     "GET_ROWS_BACK\\(f32, f32\\) -> f32"},
    {"RopeByFloatPositions", GGML_OP_ROPE, {GGML_TYPE_F32, GGML_TYPE_F32}, GGML_TYPE_F32, "ROPE\\(f32, f32\\) -> f32"},
    {"SoftMaxWithI32Mask", GGML_OP_SOFT_MAX, {GGML_TYPE_F32, GGML_TYPE_I32}, GGML_TYPE_F32,
     "SOFT_MAX\\(f32, i32\\) -> f32"},
    {"ConvTranspose1dToF16", GGML_OP_CONV_TRANSPOSE_1D, {GGML_TYPE_F32, GGML_TYPE_F32}, GGML_TYPE_F16,
     "CONV_TRANSPOSE_1D\\(f32, f32\\) -> f16"},
    {"ConvTranspose2dOfF32Kernel", GGML_OP_CONV_TRANSPOSE_2D, {GGML_TYPE_F32, GGML_TYPE_F32}, GGML_TYPE_F32,
     "CONV_TRANSPOSE_2D\\(f32, f32\\) -> f32"},
    {"Im2colOfF16Image", GGML_OP_IM2COL, {GGML_TYPE_F16, GGML_TYPE_F16}, GGML_TYPE_F32, "IM2COL\\(f16, f16\\) -> f32"},
    {"FlashAttnBackWithF16Keys", GGML_OP_FLASH_ATTN_BACK, {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32},
     GGML_TYPE_F32, "FLASH_ATTN_BACK\\(f32, f16, f32, f32\\) -> f32"},
};

class RefusedOperandTypes : public ::testing::TestWithParam<refused_types> {};

TEST_P(RefusedOperandTypes, NameTheOpAndTheTypes) {
    const refused_types & r = GetParam();
    Context c;
    std::vector<ggml_tensor *> srcs;
    for (ggml_type t : r.srcs) srcs.push_back(c.tensor(t, {256, 4}));
    ggml_tensor * node = c.node(r.op, r.result, {256, 4}, srcs);
    EXPECT_DEATH(compute(node, 1), std::string("no CPU kernel for ") + r.message);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedOperandTypes, ::testing::ValuesIn(k_refused), test_names::param_name);

TEST(ExecutorDeath, UnknownOpFails) {
    Context c;
    ggml_tensor * x = c.tensor(GGML_TYPE_F32, {8});
    ggml_tensor * bad = c.node(GGML_OP_NONE, GGML_TYPE_F32, {8}, {x});
    bad->op = (ggml_op) 80;
    EXPECT_DEATH(compute(bad, 1), "no CPU kernel for op 80\\(f32\\) -> f32");
    // Planning names the code it has no thread count for before refusing it.
    EXPECT_DEATH(compute(bad, 1), "ggml_get_n_tasks: op not implemented: 80\n");
    ggml_tensor * count = c.node(GGML_OP_NONE, GGML_TYPE_F32, {8}, {x});
    count->op = GGML_OP_COUNT;
    EXPECT_DEATH(compute(count, 1), "no CPU kernel for op " + std::to_string(GGML_OP_COUNT));
    ggml_tensor * unary = c.node(GGML_OP_UNARY, GGML_TYPE_F32, {8}, {x});
    unary->op_params[0] = 13;
    EXPECT_DEATH(compute(unary, 1), "no CPU kernel for UNARY\\(f32\\) -> f32");
}

INSTANTIATE_TEST_SUITE_P(Threads, Executor, ::testing::ValuesIn(thread_counts()), test_names::param_name);

} // namespace
