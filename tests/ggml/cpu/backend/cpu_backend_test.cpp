// The CPU backend's computations: a graph computed through a plan gives what a direct computation
// gives, its abort callback (taken from the backend when the plan is made) ends it, and the
// backend's own work buffer only grows.
#include "ggml-backend.h"
#include "backend/ggml-backend-impl.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The backend's context as the backend lays it out; read to see the work buffer it keeps.
struct cpu_context_view {
    int    n_threads;
    void * work_data;
    size_t work_size;
};

size_t work_size_of(ggml_backend_t backend) {
    return static_cast<const cpu_context_view *>(backend->context)->work_size;
}

// y = W x with W in f16, which converts x to f16 in the work buffer first.
struct matvec {
    ggml_context *       ctx   = nullptr;
    ggml_cgraph *        graph = nullptr;
    ggml_tensor *        y     = nullptr;
    std::vector<float>   expected;

    matvec(int64_t k, int64_t n) {
        ctx = ggml_init({(size_t) (4 * k * n + 8 * k + 4 * n) + 16 * ggml_tensor_overhead() + ggml_graph_overhead(),
                         nullptr, false});
        ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, n);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, k);
        for (int64_t i = 0; i < k; ++i) {
            ((float *) x->data)[i] = (float) (i % 5) - 2.0f;
        }
        expected.assign((size_t) n, 0.0f);
        for (int64_t r = 0; r < n; ++r) {
            for (int64_t i = 0; i < k; ++i) {
                const float v = (float) ((r + i) % 3) - 1.0f; // exact in f16
                ((ggml_fp16_t *) w->data)[r * k + i] = ggml_fp32_to_fp16(v);
                expected[(size_t) r] += v * ((const float *) x->data)[i];
            }
        }
        y     = ggml_mul_mat(ctx, w, x);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
    }
    ~matvec() { ggml_free(ctx); }

    std::vector<float> result() const {
        const float * p = (const float *) y->data;
        return std::vector<float>(p, p + ggml_nelements(y));
    }
};

bool always_abort(void * calls) {
    ++*static_cast<int *>(calls);
    return true;
}

TEST(CpuBackendPlan, ComputesWhatTheBackendComputes) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    ggml_backend_cpu_set_n_threads(backend, 2);
    matvec g(256, 8);

    ggml_backend_graph_plan_t plan = ggml_backend_graph_plan_create(backend, g.graph);
    ASSERT_NE(plan, nullptr);
    ASSERT_EQ(ggml_backend_graph_plan_compute(backend, plan), GGML_STATUS_SUCCESS);
    // Small integers: every product and sum is exact.
    EXPECT_EQ(g.result(), g.expected);
    ggml_backend_graph_plan_free(backend, plan);
    // The plan used a work buffer of its own.
    EXPECT_EQ(work_size_of(backend), 0u);
    ggml_backend_free(backend);
}

TEST(CpuBackendPlan, AbortCallbackSetBeforeThePlanEndsIt) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    matvec g(64, 4);
    int calls = 0;
    ggml_backend_cpu_set_abort_callback(backend, always_abort, &calls);

    ggml_backend_graph_plan_t plan = ggml_backend_graph_plan_create(backend, g.graph);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(ggml_backend_graph_plan_compute(backend, plan), GGML_STATUS_ABORTED);
    EXPECT_GT(calls, 0);
    ggml_backend_graph_plan_free(backend, plan);

    calls = 0;
    EXPECT_EQ(ggml_backend_graph_compute(backend, g.graph), GGML_STATUS_ABORTED);
    EXPECT_GT(calls, 0);

    ggml_backend_cpu_set_abort_callback(backend, nullptr, nullptr);
    EXPECT_EQ(ggml_backend_graph_compute(backend, g.graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(g.result(), g.expected);
    ggml_backend_free(backend);
}

TEST(CpuBackendCompute, WorkBufferOnlyGrows) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    ggml_backend_cpu_set_n_threads(backend, 1);
    matvec large(4096, 2);
    matvec small(64, 2);

    ASSERT_EQ(ggml_backend_graph_compute(backend, large.graph), GGML_STATUS_SUCCESS);
    const size_t grown = work_size_of(backend);
    EXPECT_GE(grown, 4096 * sizeof(ggml_fp16_t));
    EXPECT_EQ(large.result(), large.expected);

    ASSERT_EQ(ggml_backend_graph_compute(backend, small.graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(work_size_of(backend), grown);
    EXPECT_EQ(small.result(), small.expected);
    ggml_backend_free(backend);
}

} // namespace
