// The out-of-line vector kernels: the C-linkage entry points other kernels call.
#include "vec.h"

void ggml_vec_mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv) {
    vec::mad_f32_unroll(n, xs, vs, y, xv, vv);
}

ggml_float ggml_vec_soft_max_f32(int n, float * y, const float * x, float max) {
    return vec::soft_max(n, y, x, max);
}
