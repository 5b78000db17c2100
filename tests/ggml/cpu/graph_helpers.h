// Test support: a context, float tensors from lists, nodes made by hand (op, type, shape, sources,
// parameters) and the computation of a node's graph on a given number of threads.
#pragma once

#include "ggml.h"
#include "ggml-cpu.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace cpu_test {

// Thread counts every kernel test runs with: one, four, and every core of the machine.
std::vector<int> thread_counts();

// A context whose memory starts as NaN bits: a tensor holds nothing the test did not write.
class Context {
  public:
    explicit Context(size_t mem_bytes = 64u << 20);
    ~Context();
    Context(const Context &) = delete;
    Context & operator=(const Context &) = delete;
    ggml_context * get() const { return ctx_; }
    operator ggml_context *() const { return ctx_; }

    ggml_tensor * tensor(ggml_type type, std::vector<int64_t> ne);
    ggml_tensor * f32(std::vector<int64_t> ne, const std::vector<float> & values);
    // A node of op over srcs; dst has its own memory unless `inplace_of` is given.
    ggml_tensor * node(ggml_op op, ggml_type type, std::vector<int64_t> ne, std::vector<ggml_tensor *> srcs,
                       ggml_tensor * inplace_of = nullptr);
    // A view of t with the given extents and byte strides (nb[0] included) at byte offset offs.
    ggml_tensor * view(ggml_tensor * t, std::vector<int64_t> ne, std::vector<size_t> nb, size_t offs = 0);

  private:
    ggml_context * ctx_;
};

void set_param_f32(ggml_tensor * t, int slot, float v);
void set_param_i32(ggml_tensor * t, int slot, int32_t v);

// Plans and computes the graph that ends in `out` with n_threads; returns the status.
ggml_status compute(ggml_tensor * out, int n_threads, ggml_abort_callback abort = nullptr, void * abort_data = nullptr);

// Element i (in row-major order of the tensor's own extents) as a float.
float get(const ggml_tensor * t, int64_t i);
std::vector<float> values(const ggml_tensor * t);
// The elements of a dense I32 tensor.
std::vector<int32_t> ints(const ggml_tensor * t);

} // namespace cpu_test
