// Test support for the CPU kernels (see graph_helpers.h).
#include "graph_helpers.h"

#include <cstring>
#include <thread>

namespace cpu_test {

std::vector<int> thread_counts() {
    const int all = (int) std::thread::hardware_concurrency();
    std::vector<int> counts = {1, 4};
    // With four or fewer hardware threads, or a hardware_concurrency() of 0 for an unknown count,
    // the list stays {1, 4}: four threads still run on a two-core machine, and no count appears
    // twice.
    if (all > 4) {
        counts.push_back(all);
    }
    return counts;
}

Context::Context(size_t mem_bytes) {
    ggml_init_params p = {mem_bytes, nullptr, false};
    ctx_ = ggml_init(p);
    // A fresh arena reads as zeros, so a kernel that leaves an output unwritten would pass every
    // check that expects zeros there: start from NaN bits instead.
    if (ctx_ != nullptr) {
        // Must come before the first tensor: ggml keeps tensor headers in this same buffer, so a
        // later fill would overwrite them.
        std::memset(ggml_get_mem_buffer(ctx_), 0xFF, ggml_get_mem_size(ctx_));
    }
}

Context::~Context() {
    ggml_free(ctx_);
}

ggml_tensor * Context::tensor(ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(ctx_, type, (int) ne.size(), ne.data());
}

ggml_tensor * Context::f32(std::vector<int64_t> ne, const std::vector<float> & values) {
    ggml_tensor * t = tensor(GGML_TYPE_F32, ne);
    // The length comes from the list, not the shape, so values may hold at most the tensor's
    // element count; a shorter list leaves the tail as NaN bits.
    std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    return t;
}

ggml_tensor * Context::node(ggml_op op, ggml_type type, std::vector<int64_t> ne, std::vector<ggml_tensor *> srcs,
                            ggml_tensor * inplace_of) {
    // With inplace_of, the view brings its own type, shape and memory, and the type and ne
    // arguments are ignored.
    ggml_tensor * t = inplace_of ? ggml_view_tensor(ctx_, inplace_of) : tensor(type, ne);
    t->op = op;
    for (size_t i = 0; i < srcs.size(); ++i) {
        t->src[i] = srcs[i];
    }
    return t;
}

ggml_tensor * Context::view(ggml_tensor * t, std::vector<int64_t> ne, std::vector<size_t> nb, size_t offs) {
    ggml_tensor * v = ggml_view_tensor(ctx_, t);
    for (int i = 0; i < 4; ++i) {
        v->ne[i] = i < (int) ne.size() ? ne[i] : 1;
    }
    // Strides left out are packed from the dimension below, so nb[0] has to be given. Example: ne
    // {8, 3} with nb {4, 64} gives nb[2] = 64 * 3 = 192 and nb[3] = 192 * 1 = 192.
    for (int i = 0; i < 4; ++i) {
        v->nb[i] = i < (int) nb.size() ? nb[i] : v->nb[i - 1] * v->ne[i - 1];
    }
    v->data = (char *) t->data + offs;
    v->view_offs = offs;
    return v;
}

void set_param_f32(ggml_tensor * t, int slot, float v) {
    // Copies the float's bits into the integer slot; an assignment would convert the value
    // instead.
    std::memcpy(&t->op_params[slot], &v, sizeof(v));
}

void set_param_i32(ggml_tensor * t, int slot, int32_t v) {
    t->op_params[slot] = v;
}

ggml_status compute(ggml_tensor * out, int n_threads, ggml_abort_callback abort, void * abort_data) {
    // The graph gets a context of its own, freed below, so computing one node repeatedly takes
    // nothing from the arena that holds the tensors.
    ggml_init_params p = {ggml_graph_overhead() + (1u << 10), nullptr, false};
    ggml_context * gctx = ggml_init(p);
    ggml_cgraph * g = ggml_new_graph(gctx);
    ggml_build_forward_expand(g, out);
    ggml_cplan plan = ggml_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    plan.abort_callback = abort;
    plan.abort_callback_data = abort_data;
    const ggml_status st = ggml_graph_compute(g, &plan);
    ggml_free(gctx);
    return st;
}

float get(const ggml_tensor * t, int64_t i) {
    int64_t i0, i1, i2, i3;
    // Going through the four indices honours the tensor's strides, so views and permuted tensors
    // read correctly.
    ggml_unravel_index(t, i, &i0, &i1, &i2, &i3);
    return ggml_get_f32_nd(t, (int) i0, (int) i1, (int) i2, (int) i3);
}

std::vector<float> values(const ggml_tensor * t) {
    std::vector<float> v(ggml_nelements(t));
    for (int64_t i = 0; i < (int64_t) v.size(); ++i) {
        v[i] = get(t, i);
    }
    return v;
}

std::vector<int32_t> ints(const ggml_tensor * t) {
    std::vector<int32_t> v(ggml_nelements(t));
    std::memcpy(v.data(), t->data, v.size() * sizeof(int32_t));
    return v;
}

} // namespace cpu_test
