// This layer's own kernels that are not in yet: each refuses with the name of its op. The file
// shrinks as they land and is deleted with the last one.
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

PENDING(ggml_compute_forward_dup, "DUP")
PENDING(ggml_compute_forward_dup_same_cont, "DUP")
PENDING(ggml_compute_forward_add, "ADD")
PENDING(ggml_compute_forward_add1, "ADD1")
PENDING(ggml_compute_forward_acc, "ACC")
PENDING(ggml_compute_forward_sub, "SUB")
PENDING(ggml_compute_forward_mul, "MUL")
PENDING(ggml_compute_forward_div, "DIV")
PENDING(ggml_compute_forward_repeat, "REPEAT")
PENDING(ggml_compute_forward_repeat_back, "REPEAT_BACK")
