// Forward kernels still being written: each refuses with the name of its op, so a graph that
// reaches one stops with a clear report instead of passing unfinished work as computed. Lines
// leave this file as their kernels land.
#include "ggml-cpu-impl.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void pending(const char * op) {
    fflush(stdout);
    fprintf(stderr, "ggml_compute_forward: no CPU kernel for %s yet\n", op);
    ggml_print_backtrace();
    abort();
}

} // namespace

#define PENDING(name, op) \
    void name(const ggml_compute_params *, ggml_tensor *) { pending(op); }

// Matrix products.
void ggml_compute_forward_mul_mat(const ggml_compute_params *, ggml_tensor *, ggml_compute_state *) { pending("MUL_MAT"); }
PENDING(ggml_compute_forward_mul_mat_id, "MUL_MAT_ID")
PENDING(ggml_compute_forward_out_prod_f32, "OUT_PROD")
PENDING(ggml_compute_forward_out_prod_q_f32, "OUT_PROD")
