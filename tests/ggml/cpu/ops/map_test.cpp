// The caller-function nodes on the CPU: the mapped forms run their function once, with the sources
// in slot order; the custom forms run it once on each of min(n_tasks, threads) threads (all of
// them for GGML_N_TASKS_MAX), each with its own ith, the same nth and the caller's user data.
#include "../graph_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace {

using cpu_test::Context;

// What the functions saw: one bit per ith, the nth of every call, and the calls made.
struct seen {
    std::atomic<int>      calls{0};
    std::atomic<uint32_t> iths{0};
    std::atomic<int>      nth{-1};
    std::atomic<bool>     nth_differs{false};

    void reset() {
        calls       = 0;
        iths        = 0;
        nth         = -1;
        nth_differs = false;
    }

    void record(int ith, int n) {
        ++calls;
        iths |= 1u << ith;
        int expected = -1;
        if (!nth.compare_exchange_strong(expected, n) && expected != n) {
            nth_differs = true;
        }
    }
};

seen g_mapped; // the mapped forms take no user data

// dst = a + 10 b + 100 c over the first element, so a swapped source shows.
void combine(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * c) {
    float v = ((const float *) a->data)[0];
    if (b != nullptr) {
        v += 10.0f * ((const float *) b->data)[0];
    }
    if (c != nullptr) {
        v += 100.0f * ((const float *) c->data)[0];
    }
    ((float *) dst->data)[0] = v;
}

void f32_1(ggml_tensor * dst, const ggml_tensor * a) {
    g_mapped.record(0, 1);
    combine(dst, a, nullptr, nullptr);
}
void f32_2(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b) {
    g_mapped.record(0, 1);
    combine(dst, a, b, nullptr);
}
void f32_3(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * c) {
    g_mapped.record(0, 1);
    combine(dst, a, b, c);
}
void custom_1(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void * user) {
    static_cast<seen *>(user)->record(ith, nth);
    if (ith == 0) {
        combine(dst, a, nullptr, nullptr);
    }
}
void custom_2(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, int ith, int nth, void * user) {
    static_cast<seen *>(user)->record(ith, nth);
    if (ith == 0) {
        combine(dst, a, b, nullptr);
    }
}
void custom_3(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * c, int ith,
              int nth, void * user) {
    static_cast<seen *>(user)->record(ith, nth);
    if (ith == 0) {
        combine(dst, a, b, c);
    }
}

struct MapCase {
    const char * name;
    // Builds the node over a, b, c with the user data (ignored by the mapped forms).
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *, ggml_tensor *, ggml_tensor *, seen *)> build;
    int   threads;
    int   expected_nth; // threads the function runs on
    float expected;     // the first element of the result
    bool  mapped;
};
TEST_ROW_NAME(MapCase, name)

class CpuMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(CpuMap, RunsOnTheThreadsItAskedForWithItsSources) {
    const MapCase & c = GetParam();
    Context ctx(1 << 20);
    ggml_tensor * a = ctx.f32({4}, {1, 0, 0, 0});
    ggml_tensor * b = ctx.f32({4}, {2, 0, 0, 0});
    ggml_tensor * s = ctx.f32({4}, {3, 0, 0, 0});
    seen user;
    g_mapped.reset();
    ggml_tensor * out = c.build(ctx, a, b, s, &user);
    ASSERT_EQ(cpu_test::compute(out, c.threads), GGML_STATUS_SUCCESS);

    const seen & got = c.mapped ? g_mapped : user;
    EXPECT_EQ(got.calls.load(), c.expected_nth);
    EXPECT_EQ(got.nth.load(), c.mapped ? 1 : c.expected_nth);
    EXPECT_FALSE(got.nth_differs.load());
    EXPECT_EQ(got.iths.load(), (1u << c.expected_nth) - 1); // every ith below nth, once each
    EXPECT_EQ(cpu_test::get(out, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, CpuMap, ::testing::Values(
    MapCase{"custom1_f32",
            [](ggml_context * x, ggml_tensor * a, ggml_tensor *, ggml_tensor *, seen *) {
                return ggml_map_custom1_f32(x, a, f32_1);
            }, 4, 1, 1.0f, true},
    MapCase{"custom2_f32",
            [](ggml_context * x, ggml_tensor * a, ggml_tensor * b, ggml_tensor *, seen *) {
                return ggml_map_custom2_f32(x, a, b, f32_2);
            }, 4, 1, 21.0f, true},
    MapCase{"custom3_f32",
            [](ggml_context * x, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c, seen *) {
                return ggml_map_custom3_f32(x, a, b, c, f32_3);
            }, 4, 1, 321.0f, true},
    MapCase{"custom1_all_threads",
            [](ggml_context * x, ggml_tensor * a, ggml_tensor *, ggml_tensor *, seen * u) {
                return ggml_map_custom1(x, a, custom_1, GGML_N_TASKS_MAX, u);
            }, 4, 4, 1.0f, false},
    MapCase{"custom2_fewer_tasks_than_threads",
            [](ggml_context * x, ggml_tensor * a, ggml_tensor * b, ggml_tensor *, seen * u) {
                return ggml_map_custom2(x, a, b, custom_2, 3, u);
            }, 4, 3, 21.0f, false},
    MapCase{"custom2_more_tasks_than_threads",
            [](ggml_context * x, ggml_tensor * a, ggml_tensor * b, ggml_tensor *, seen * u) {
                return ggml_map_custom2(x, a, b, custom_2, 8, u);
            }, 2, 2, 21.0f, false},
    MapCase{"custom3_one_task",
            [](ggml_context * x, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c, seen * u) {
                return ggml_map_custom3(x, a, b, c, custom_3, 1, u);
            }, 4, 1, 321.0f, false}),
    test_names::param_name);

} // namespace
