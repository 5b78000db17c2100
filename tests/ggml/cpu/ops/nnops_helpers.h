// Shared fixtures of the neural-network kernel tests: nodes built by hand (op, sources, parameter
// slots) so each kernel is tested on its own, filled with seeded values, run on nth simulated
// threads phase by phase, and read back as doubles for the naive references.
#pragma once

#include "../graph_helpers.h"
#include "ggml.h"
#include "ggml-cpu-impl.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace nntest {

// One arena per test, and the kernel parameter slots: those of graph_helpers.h.
using cpu_test::Context;
using cpu_test::set_param_f32;
using cpu_test::set_param_i32;

ggml_tensor * new_tensor(ggml_context * ctx, ggml_type type, std::initializer_list<int64_t> ne);

// A result tensor with the given op and sources (nullptr leaves a slot empty).
ggml_tensor * new_node(ggml_context * ctx, ggml_op op, ggml_type type, std::initializer_list<int64_t> ne,
                       std::initializer_list<ggml_tensor *> srcs);

// Element (i0, i1, i2, i3) through the strides, for F32, F16, BF16 and I32 tensors.
double get(const ggml_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0);
void set(ggml_tensor * t, double v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0);

// Every element uniform in [lo, hi) (rounded to the tensor's type), from a fixed seed.
void fill_uniform(ggml_tensor * t, unsigned seed, float lo = -1.0f, float hi = 1.0f);
void fill_values(ggml_tensor * t, std::initializer_list<double> values); // in index order, i0 fastest

// All elements in index order (i0 fastest) as doubles.
std::vector<double> values(const ggml_tensor * t);

// Runs the node's kernel through the dispatcher as nth threads would, one phase after the other
// (each thread's INIT before any COMPUTE, FINALIZE once on thread 0), with a work buffer of the
// size the planner gives the node.
void compute(ggml_tensor * node, int nth = 1);

// Largest |a - b| / (1 + |b|) over both vectors (same length required). NaN against NaN and
// equal infinities match; any other NaN or infinity is an infinite difference.
double max_rel_diff(const std::vector<double> & a, const std::vector<double> & b);

} // namespace nntest
