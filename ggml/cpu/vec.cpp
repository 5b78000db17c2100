// The out-of-line vector kernels: the C-linkage entry points other kernels call.
#include "vec.h"

void ggml_vec_mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv) {
    vec::mad_f32_unroll(n, xs, vs, y, xv, vv);
}

// Checked here, in code built for AVX2 only; the query includes the operating system's saving of
// the 512-bit registers.
bool vec_has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

ggml_float ggml_vec_soft_max_f32(int n, float * y, const float * x, float max) {
    return vec_has_avx512() ? vec_soft_max_avx512(n, y, x, max) : vec::soft_max(n, y, x, max);
}

void ggml_vec_soft_max_rows_f32(int n, int k, float * const * y, const float * const * x, const float * max,
                                ggml_float * sum) {
    if (vec_has_avx512()) {
        vec_soft_max_rows_avx512(n, k, y, x, max, sum);
        return;
    }
    for (int r = 0; r < k; r++) {
        sum[r] = vec::soft_max(n, y[r], x[r], max[r]);
    }
}
