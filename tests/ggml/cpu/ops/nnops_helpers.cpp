// Fixtures of the neural-network kernel tests (see nnops_helpers.h).
#include "nnops_helpers.h"

#include "abs-diff.h"
#include "ggml-base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace nntest {

// Extents the list leaves out stay 1, while the dimension count is the list's length: {7, 3} gives
// n = {7, 3, 1, 1} with two dimensions. The list must not hold more than the four extents n has
// room for.
ggml_tensor * new_tensor(ggml_context * ctx, ggml_type type, std::initializer_list<int64_t> ne) {
    int64_t n[4] = {1, 1, 1, 1};
    int dims = 0;
    for (int64_t v : ne) {
        n[dims++] = v;
    }
    return ggml_new_tensor(ctx, type, dims, n);
}

// Sets only the op and the sources: no shape is inferred and no parameter slot written, so the
// caller picks ne to suit the op and fills its slots before compute().
ggml_tensor * new_node(ggml_context * ctx, ggml_op op, ggml_type type, std::initializer_list<int64_t> ne,
                       std::initializer_list<ggml_tensor *> srcs) {
    ggml_tensor * t = new_tensor(ctx, type, ne);
    t->op = op;
    int i = 0;
    for (ggml_tensor * s : srcs) {
        // A nullptr still uses up its index, so later sources keep the slot the kernel expects
        // them in.
        t->src[i++] = s;
    }
    return t;
}

namespace {

// Strides are in bytes, so views and permuted tensors resolve as well as contiguous ones. In a
// contiguous F32 {4, 3} tensor, (1, 2) lies at 1*4 + 2*16 = 36. Indices are not checked against
// ne.
char * at(const ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

} // namespace

double get(const ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const char * p = at(t, i0, i1, i2, i3);
    switch (t->type) {
        case GGML_TYPE_F32: return *(const float *) p;
        case GGML_TYPE_F16: return ggml_fp16_to_fp32(*(const ggml_fp16_t *) p);
        case GGML_TYPE_BF16: return ggml_bf16_to_fp32(*(const ggml_bf16_t *) p);
        case GGML_TYPE_I32: return *(const int32_t *) p;
        // A type without a case fails the test but does not stop it; the 0 only lets the caller go
        // on.
        default: ADD_FAILURE() << "no element access for " << ggml_type_name(t->type); return 0;
    }
}

void set(ggml_tensor * t, double v, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    char * p = at(t, i0, i1, i2, i3);
    switch (t->type) {
        case GGML_TYPE_F32: *(float *) p = (float) v; break;
        case GGML_TYPE_F16: *(ggml_fp16_t *) p = ggml_fp32_to_fp16((float) v); break;
        case GGML_TYPE_BF16: *(ggml_bf16_t *) p = ggml_fp32_to_bf16((float) v); break;
        // The cast drops the fraction, so 2.7 is stored as 2.
        case GGML_TYPE_I32: *(int32_t *) p = (int32_t) v; break;
        default: ADD_FAILURE() << "no element access for " << ggml_type_name(t->type);
    }
}

// Walks logical indices, not memory, so the fills and values() agree on the order whatever the
// strides. An extent of 0 means f is not called.
template <typename F>
static void for_each_index(const ggml_tensor * t, F && f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++)
                    f(i0, i1, i2, i3);
}

void fill_uniform(ggml_tensor * t, unsigned seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    // One generator runs through the whole tensor, so an element's value depends on the seed and
    // its place in index order, not on the layout.
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set(t, d(rng), i0, i1, i2, i3); });
}

void fill_values(ggml_tensor * t, std::initializer_list<double> vals) {
    // A wrong count returns from this function only: the tensor stays unfilled and the calling
    // test runs on, already marked as failed.
    ASSERT_EQ((int64_t) vals.size(), ggml_nelements(t));
    auto it = vals.begin();
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set(t, *it++, i0, i1, i2, i3); });
}

std::vector<double> values(const ggml_tensor * t) {
    std::vector<double> v;
    v.reserve(ggml_nelements(t));
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { v.push_back(get(t, i0, i1, i2, i3)); });
    return v;
}

void compute(ggml_tensor * node, int nth) {
    // The planner sizes the work buffer as for a graph of this one node.
    Context gctx(1u << 20);
    ggml_cgraph * g = ggml_new_graph(gctx);
    // Sources that are ops themselves join the graph for planning, but only node is dispatched
    // below, so their data must be ready before this call.
    ggml_build_forward_expand(g, node);
    const ggml_cplan plan = ggml_graph_plan(g, nth);
    // An op may get fewer tasks than nth. The kernel splits its work by the count in params, so
    // the loops must run over this same count.
    const int n_tasks = ggml_get_n_tasks(node, nth, nth);
    // The extra bytes keep the buffer non-empty when the plan asks for none; the kernel is told
    // only plan.work_size.
    std::vector<uint8_t> work(plan.work_size + 64);

    ggml_compute_params params = {GGML_TASK_TYPE_INIT, 0, n_tasks, plan.work_size, work.data()};
    if (GGML_OP_HAS_INIT[node->op]) {
        for (int ith = 0; ith < n_tasks; ith++) {
            params.ith = ith;
            ggml_compute_forward(&params, node, nullptr);
        }
    }
    params.type = GGML_TASK_TYPE_COMPUTE;
    // Tasks run one after another on the calling thread, which exercises how the work is split,
    // not races between threads. What INIT left in the work buffer is still there.
    for (int ith = 0; ith < n_tasks; ith++) {
        params.ith = ith;
        ggml_compute_forward(&params, node, nullptr);
    }
    if (GGML_OP_HAS_FINALIZE[node->op]) {
        params.type = GGML_TASK_TYPE_FINALIZE;
        params.ith = 0;
        ggml_compute_forward(&params, node, nullptr);
    }
}

double max_rel_diff(const std::vector<double> & a, const std::vector<double> & b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        if (std::isnan(a[i]) && std::isnan(b[i])) {
            continue;
        }
        // The 1 in the divisor makes this nearly an absolute difference around zero and a relative
        // one for large b: 3.4 against 3 gives 0.4 / 4 = 0.1.
        m = std::max(m, rel_diff(a[i], b[i], 1.0 + std::fabs(b[i])));
    }
    return m;
}

} // namespace nntest
