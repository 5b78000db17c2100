// Planning and threaded execution of v3 graphs: task counts, work-buffer sizes, the thread hand-over
// and abort. The nodes here need no kernel (views and reshapes), so the walk itself is what runs.
#include "ggml_v3-impl.h"
#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class V3Compute : public testing::Test {
protected:
    v3_context_ptr ctx = v3_make_context(16 << 20);

    ggml_v3_tensor * f32(int64_t n0, int64_t n1 = 1) { return ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, n0, n1); }
};

TEST_F(V3Compute, TaskCountsFollowTheOp) {
    ggml_v3_tensor * a = f32(8, 2);
    EXPECT_EQ(ggml_v3_get_n_tasks(ggml_v3_sub(ctx.get(), a, a), 6), 1);
    EXPECT_EQ(ggml_v3_get_n_tasks(ggml_v3_add(ctx.get(), a, a), 6), 6);
    EXPECT_EQ(ggml_v3_get_n_tasks(ggml_v3_soft_max(ctx.get(), a), 6), 2) << "one task per row at most";
    EXPECT_EQ(ggml_v3_get_n_tasks(ggml_v3_soft_max(ctx.get(), f32(8, 9)), 6), 4);
    EXPECT_EQ(ggml_v3_get_n_tasks(ggml_v3_relu(ctx.get(), a), 6), 1);
    EXPECT_EQ(ggml_v3_get_n_tasks(ggml_v3_silu(ctx.get(), a), 6), 6);
    auto fun = [](ggml_v3_tensor *, const ggml_v3_tensor *, int, int, void *) {};
    EXPECT_EQ(ggml_v3_get_n_tasks(ggml_v3_map_custom1(ctx.get(), a, fun, 3, nullptr), 6), 3);
    EXPECT_EQ(ggml_v3_get_n_tasks(ggml_v3_map_custom1(ctx.get(), a, fun, GGML_V3_N_TASKS_MAX, nullptr), 6), 6);
    EXPECT_EQ(ggml_v3_get_n_tasks(ggml_v3_map_custom1(ctx.get(), a, fun, 9, nullptr), 6), 6);
    ggml_v3_tensor * bad = ggml_v3_dup(ctx.get(), a);
    bad->op = GGML_V3_OP_COUNT;
    EXPECT_DEATH(ggml_v3_get_n_tasks(bad, 2), "GGML_V3_ASSERT: .*: false");
    bad->op = ggml_v3_op(GGML_V3_OP_COUNT + 3);
    EXPECT_DEATH(ggml_v3_get_n_tasks(bad, 2), "ggml_v3_get_n_tasks: op not implemented: 75");
}

// A soft-max over no rows is still one task, which has nothing to do: a task count of 0 would hand
// the kernel nth = 0 to divide its rows by.
TEST_F(V3Compute, SoftMaxOverNoRowsComputesAsOneEmptyTask) {
    for (int n_threads : { 1, 4 }) {
        ggml_v3_tensor * sm = ggml_v3_soft_max(ctx.get(), f32(8, 0));
        EXPECT_EQ(ggml_v3_get_n_tasks(sm, n_threads), 1) << n_threads << " threads";
        ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
        ggml_v3_build_forward_expand(g, sm);
        ggml_v3_cplan        plan = ggml_v3_graph_plan(g, n_threads);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        EXPECT_EQ(ggml_v3_graph_compute(g, &plan), GGML_V3_EXIT_SUCCESS) << n_threads << " threads";
        EXPECT_EQ(sm->perf_runs, 1) << n_threads << " threads";
    }
}

TEST_F(V3Compute, PlanSizesTheWorkBufferForTheNeediestNode) {
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_Q4_0, 4096, 16);
    ggml_v3_tensor * x = f32(4096, 8);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, ggml_v3_mul_mat(ctx.get(), w, x));
    ggml_v3_cplan plan = ggml_v3_graph_plan(g, 4);
    EXPECT_EQ(plan.work_size, 8u * 4096 / 32 * 34 + 64 * 3);
    EXPECT_EQ(plan.n_threads, 4);
    EXPECT_EQ(plan.work_data, nullptr);
    EXPECT_EQ(plan.abort_callback, nullptr);

    ggml_v3_cgraph * plain = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(plain, ggml_v3_add(ctx.get(), x, x));
    EXPECT_EQ(ggml_v3_graph_plan(plain, 4).work_size, 0u) << "no padding without a need";
    EXPECT_EQ(ggml_v3_graph_plan(plain, 0).n_threads, GGML_V3_DEFAULT_N_THREADS);

    ggml_v3_cgraph * sm = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(sm, ggml_v3_soft_max(ctx.get(), f32(100, 3)));
    EXPECT_EQ(ggml_v3_graph_plan(sm, 8).work_size, 4u * 100 * 3 + 64 * 7);
}

TEST_F(V3Compute, FlashAttentionBackPlansRoomForItsPerTaskBlocks) {
    ggml_v3_tensor * q = ggml_v3_new_tensor_4d(ctx.get(), GGML_V3_TYPE_F32, 4, 2, 1, 1);
    ggml_v3_tensor * k = ggml_v3_new_tensor_4d(ctx.get(), GGML_V3_TYPE_F32, 4, 3, 1, 1);
    ggml_v3_tensor * v = ggml_v3_new_tensor_4d(ctx.get(), GGML_V3_TYPE_F32, 3, 4, 1, 1);
    ggml_v3_tensor * d = ggml_v3_new_tensor_4d(ctx.get(), GGML_V3_TYPE_F32, 4, 2, 1, 1);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, ggml_v3_flash_attn_back(ctx.get(), q, k, v, d, true));
    // max(D, k) = 4: 2 * (4 + 16) floats per task beat the 2 * 2 * 4 of the plain rule
    EXPECT_EQ(ggml_v3_graph_plan(g, 1).work_size, 8u * (4 + 16));
}

// Views and reshapes need no kernel: every worker takes part in the walk and each node runs once.
TEST_F(V3Compute, EveryNodeRunsOnceWhateverTheThreadCount) {
    for (int n_threads : { 1, 2, 4, 7 }) {
        ggml_v3_tensor * t = f32(64, 4);
        for (int i = 0; i < 40; ++i) {
            t = i % 2 ? ggml_v3_reshape_2d(ctx.get(), t, 128, 2) : ggml_v3_reshape_2d(ctx.get(), t, 64, 4);
        }
        ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
        ggml_v3_build_forward_expand(g, t);
        ggml_v3_cplan plan = ggml_v3_graph_plan(g, n_threads);
        EXPECT_EQ(ggml_v3_graph_compute(g, &plan), GGML_V3_EXIT_SUCCESS);
        EXPECT_EQ(g->perf_runs, 1);
        for (int i = 0; i < g->n_nodes; ++i) {
            EXPECT_EQ(g->nodes[i]->perf_runs, 1) << n_threads << " threads, node " << i;
        }
    }
}

TEST_F(V3Compute, EmptyGraphSucceedsAndCountsTheRun) {
    ggml_v3_cgraph * g    = ggml_v3_new_graph(ctx.get());
    ggml_v3_cplan    plan = ggml_v3_graph_plan(g, 3);
    EXPECT_EQ(ggml_v3_graph_compute(g, &plan), GGML_V3_EXIT_SUCCESS);
    EXPECT_EQ(ggml_v3_graph_compute(g, &plan), GGML_V3_EXIT_SUCCESS);
    EXPECT_EQ(g->perf_runs, 2);
}

// Computes g on n_threads threads, asking `stopped` (with data) whether to stop.
int compute_stoppable(ggml_v3_cgraph * g, int n_threads, ggml_v3_abort_callback stopped, void * data) {
    ggml_v3_cplan plan       = ggml_v3_graph_plan(g, n_threads);
    plan.abort_callback      = stopped;
    plan.abort_callback_data = data;
    return ggml_v3_graph_compute(g, &plan);
}

TEST_F(V3Compute, AbortStopsTheWalkWithItsStatus) {
    ggml_v3_tensor * t = f32(64, 4);
    for (int i = 0; i < 20; ++i) {
        t = ggml_v3_transpose(ctx.get(), t);
    }
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, t);
    for (int n_threads : { 1, 4 }) {
        std::atomic<int> asked{ 0 };
        // Once true, always true: the other workers learn of the stop by asking again.
        auto stopped = [](void * data) { return ++*(std::atomic<int> *) data > 3; };
        EXPECT_EQ(compute_stoppable(g, n_threads, stopped, &asked), GGML_V3_EXIT_ABORTED) << n_threads;
        EXPECT_LT(g->nodes[g->n_nodes - 1]->perf_runs, 1 + (n_threads == 1 ? 0 : 1));
    }
}

// A stop asked for while a node is still being computed: the workers that wake up must not start
// the next node, which reads the one still being written (its INIT has not run either). The
// tasks order themselves through the callback, so the interleaving is the same on every run: the
// calling thread finishes its share of `first` and waits, task 1 then asks for the stop, and
// task 2 goes on computing `first` until the calling thread has either run `second` or given up.
struct stop_midway {
    std::thread::id   caller = std::this_thread::get_id();
    std::atomic<bool> caller_done{ false }, caller_waits{ false }, caller_saw_stop{ false };
    std::atomic<bool> stop{ false }, first_done{ false };
    std::atomic<int>  second_runs{ 0 }, second_early{ 0 };
};

bool stop_midway_asked(void * data) {
    auto &     s      = *static_cast<stop_midway *>(data);
    const bool stop   = s.stop.load();
    const bool caller = std::this_thread::get_id() == s.caller;
    if (caller && s.caller_done.load()) {
        s.caller_waits.store(true);
        if (stop) {
            s.caller_saw_stop.store(true);
        }
    }
    return stop;
}

void stop_midway_first(ggml_v3_tensor *, const ggml_v3_tensor *, int ith, int, void * data) {
    auto & s = *static_cast<stop_midway *>(data);
    if (ith == 0) {
        s.caller_done.store(true);
    } else if (ith == 1) {
        while (!s.caller_waits.load()) {
        }
        s.stop.store(true);
    } else {
        while (!s.stop.load() || (s.second_runs.load() == 0 && !s.caller_saw_stop.load())) {
        }
        s.first_done.store(true);
    }
}

void stop_midway_second(ggml_v3_tensor *, const ggml_v3_tensor *, int, int, void * data) {
    auto & s = *static_cast<stop_midway *>(data);
    s.second_runs += 1;
    if (!s.first_done.load()) {
        s.second_early += 1;
    }
}

TEST_F(V3Compute, StopDuringANodeStartsNoFurtherNode) {
    for (int run = 0; run < 3; ++run) {
        stop_midway      s;
        ggml_v3_tensor * first  = ggml_v3_map_custom1(ctx.get(), f32(4), stop_midway_first, 3, &s);
        ggml_v3_tensor * second = ggml_v3_map_custom1(ctx.get(), first, stop_midway_second, 3, &s);
        ggml_v3_cgraph * g      = ggml_v3_new_graph(ctx.get());
        ggml_v3_build_forward_expand(g, second);
        EXPECT_EQ(compute_stoppable(g, 3, stop_midway_asked, &s), GGML_V3_EXIT_ABORTED) << "run " << run;
        EXPECT_EQ(s.second_early.load(), 0) << "run " << run << ": the second node ran while the first was computed";
        EXPECT_EQ(s.second_runs.load(), 0) << "run " << run;
    }
}

// A stop asked for by the workers while the calling thread waits at the graph's last node: the
// workers that stop move the walk past the end, which the waiting caller cannot tell from the
// end of the walk, yet the graph has stopped (a loss node's FINALIZE would not have run).
struct stop_at_last {
    std::thread::id   caller = std::this_thread::get_id();
    std::atomic<bool> caller_done{ false }, caller_waits{ false }, stop{ false };
};

bool stop_at_last_asked(void * data) {
    auto & s = *static_cast<stop_at_last *>(data);
    if (std::this_thread::get_id() == s.caller) {
        if (s.caller_done.load()) {
            s.caller_waits.store(true);
        }
        return false;
    }
    return s.stop.load();
}

void stop_at_last_node(ggml_v3_tensor *, const ggml_v3_tensor *, int ith, int, void * data) {
    auto & s = *static_cast<stop_at_last *>(data);
    if (ith == 0) {
        s.caller_done.store(true);
    } else {
        while (!s.caller_waits.load()) {
        }
        s.stop.store(true);
    }
}

TEST_F(V3Compute, StopAtTheLastNodeWhileTheCallerWaitsIsReported) {
    for (int run = 0; run < 3; ++run) {
        stop_at_last     s;
        ggml_v3_tensor * last = ggml_v3_map_custom1(ctx.get(), f32(4), stop_at_last_node, 3, &s);
        ggml_v3_cgraph * g    = ggml_v3_new_graph(ctx.get());
        ggml_v3_build_forward_expand(g, last);
        EXPECT_EQ(compute_stoppable(g, 3, stop_at_last_asked, &s), GGML_V3_EXIT_ABORTED) << "run " << run;
        EXPECT_EQ(last->perf_runs, 0) << "run " << run << ": the node was finished";
    }
}

void count_runs(ggml_v3_tensor *, const ggml_v3_tensor *, int, int, void * data) {
    ++*static_cast<std::atomic<int> *>(data);
}

// The stop asked for after a single-task node: that node has run whole and must not run again.
TEST_F(V3Compute, StopAfterASingleTaskNodeRunsItOnce) {
    for (int n_threads : { 1, 3 }) {
        std::atomic<int> first_runs{ 0 }, second_runs{ 0 };
        ggml_v3_tensor * first  = ggml_v3_map_custom1(ctx.get(), f32(4), count_runs, 1, &first_runs);
        ggml_v3_tensor * second = ggml_v3_map_custom1(ctx.get(), first, count_runs, 1, &second_runs);
        ggml_v3_cgraph * g      = ggml_v3_new_graph(ctx.get());
        ggml_v3_build_forward_expand(g, second);
        auto stopped = [](void * data) { return static_cast<std::atomic<int> *>(data)->load() > 0; };
        EXPECT_EQ(compute_stoppable(g, n_threads, stopped, &first_runs), GGML_V3_EXIT_ABORTED) << n_threads << " threads";
        EXPECT_EQ(first_runs.load(), 1) << n_threads << " threads";
        EXPECT_EQ(second_runs.load(), 0) << n_threads << " threads";
        EXPECT_EQ(first->perf_runs, 1) << n_threads << " threads";
    }
}

TEST_F(V3Compute, WorkBufferFromTheContextIsOneObjectPerCall) {
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, ggml_v3_reshape_1d(ctx.get(), f32(4, 4), 16));
    const size_t before = ggml_v3_used_mem(ctx.get());
    ggml_v3_graph_compute_with_ctx(ctx.get(), g, 2);
    ggml_v3_graph_compute_with_ctx(ctx.get(), g, 2);
    EXPECT_EQ(ggml_v3_used_mem(ctx.get()) - before, 2 * GGML_V3_OBJECT_SIZE) << "two empty work buffers";
    EXPECT_EQ(g->perf_runs, 2);
}

TEST_F(V3Compute, MissingPlanPiecesAreAssertions) {
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_Q8_0, 64, 2);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, ggml_v3_mul_mat(ctx.get(), w, f32(64, 2)));
    ggml_v3_cplan plan = ggml_v3_graph_plan(g, 2);
    EXPECT_DEATH(ggml_v3_graph_compute(g, &plan), "cplan->work_data");
    plan.n_threads = 0;
    EXPECT_DEATH(ggml_v3_graph_compute(g, &plan), "cplan->n_threads > 0");
    ggml_v3_tensor * on_gpu = ggml_v3_sqr(ctx.get(), f32(4));
    on_gpu->src[0]->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_compute_params params = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward(&params, on_gpu),
                 "tensor->src\\[0\\] == NULL \\|\\| tensor->src\\[0\\]->backend == GGML_V3_BACKEND_CPU");
}

} // namespace
