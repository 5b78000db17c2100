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
    ggml_tensor * count = c.node(GGML_OP_NONE, GGML_TYPE_F32, {8}, {x});
    count->op = GGML_OP_COUNT;
    EXPECT_DEATH(compute(count, 1), "no CPU kernel for op " + std::to_string(GGML_OP_COUNT));
    ggml_tensor * unary = c.node(GGML_OP_UNARY, GGML_TYPE_F32, {8}, {x});
    unary->op_params[0] = 13;
    EXPECT_DEATH(compute(unary, 1), "no CPU kernel for UNARY\\(f32\\) -> f32");
}

INSTANTIATE_TEST_SUITE_P(Threads, Executor, ::testing::ValuesIn(thread_counts()), test_names::param_name);

} // namespace
