// The scaled and masked scores of a soft-max row on sixteen lanes (the template of
// softmax-rows.h), for processors with AVX-512. Compiled with -mavx512f and called only after
// vec_has_avx512(): the template's copies here have internal linkage.

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ops/softmax-rows.h"

#include "simd-avx512.h"

namespace {

// The scalar reads of the row's last elements, by the library's exact half table (no inline
// function of a shared header is built here with AVX-512 flags).
struct table_tail {
    using vf = float;
    static float load(const float * p) { return *p; }
    static float load_f16(const uint16_t * p) { return GGML_FP16_TO_FP32(*p); }
};

} // namespace

float soft_max_scale_mask_avx512(int n, float * w, const float * x, float scale, float slope, const ggml_fp16_t * m16,
                                 const float * m32) {
    return soft_max_scale_mask<simd::avx512, table_tail>(n, w, x, scale, slope, m16, m32);
}
