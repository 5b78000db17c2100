// This layer's own kernels that are not in yet: each refuses with the name of its op. The file
// shrinks as they land and is deleted with the last one.
#include "ggml-cpu-impl.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Ends the process by abort(), so a stub never returns to its caller with the result tensor
// unwritten. The anonymous namespace keeps this helper local to the file, so the one of the same
// name in pending.cpp does not clash with it.
[[noreturn]] void pending(const char * op) {
    // stderr is usually unbuffered while stdout may not be: flushed first, earlier output comes
    // before the report, and abort() need not flush it later.
    fflush(stdout);
    fprintf(stderr, "ggml_compute_forward: no CPU kernel for %s yet\n", op);
    ggml_print_backtrace();
    abort();
}

} // namespace

// The stub ignores both arguments, so it stops in whatever task phase it is first called, not just
// in COMPUTE.
#define PENDING(name, op) \
    void name(const ggml_compute_params *, ggml_tensor *) { pending(op); }

// The string is what the report prints: both dup functions print DUP, so that line alone does not
// tell them apart.
PENDING(ggml_compute_forward_sqr, "SQR")
PENDING(ggml_compute_forward_sqrt, "SQRT")
PENDING(ggml_compute_forward_log, "LOG")
PENDING(ggml_compute_forward_sum, "SUM")
PENDING(ggml_compute_forward_mean, "MEAN")
PENDING(ggml_compute_forward_argmax, "ARGMAX")
PENDING(ggml_compute_forward_rms_norm, "RMS_NORM")
PENDING(ggml_compute_forward_scale, "SCALE")
PENDING(ggml_compute_forward_clamp, "CLAMP")
PENDING(ggml_compute_forward_leaky_relu, "LEAKY_RELU")
PENDING(ggml_compute_forward_arange, "ARANGE")
PENDING(ggml_compute_forward_argsort, "ARGSORT")
PENDING(ggml_compute_forward_map_unary, "MAP_UNARY")
PENDING(ggml_compute_forward_map_binary, "MAP_BINARY")
PENDING(ggml_compute_forward_map_custom1_f32, "MAP_CUSTOM1_F32")
PENDING(ggml_compute_forward_map_custom2_f32, "MAP_CUSTOM2_F32")
PENDING(ggml_compute_forward_map_custom3_f32, "MAP_CUSTOM3_F32")
PENDING(ggml_compute_forward_map_custom1, "MAP_CUSTOM1")
PENDING(ggml_compute_forward_map_custom2, "MAP_CUSTOM2")
PENDING(ggml_compute_forward_map_custom3, "MAP_CUSTOM3")
PENDING(ggml_compute_forward_unary, "UNARY")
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
