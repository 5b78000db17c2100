// Picks the widest wrapper this build targets as simd::native; kernels instantiate their templates
// with it for the main loop and with simd::scalar for tails and the reference path.
#pragma once

#include "simd-scalar.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include "simd-avx2.h"
namespace simd {
using native = avx2;
}
#else
namespace simd {
using native = scalar;
}
#endif
