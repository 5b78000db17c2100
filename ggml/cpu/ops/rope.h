// Angle helpers of the rotary position embedding, shared by the ROPE / ROPE_BACK kernels and their
// tests: the YaRN ramp, one scaled (cos, sin) pair, and the per-position angle cache of the normal
// form. Plain single-precision math; no tensor access.
#pragma once

#include <stdint.h>

// 1 below [low, high], 0 above it, linear inside; indexed by pair (i0 / 2).
float ggml_rope_yarn_ramp(float low, float high, int i0);

// cos/sin of one angle after YaRN blending of the interpolated (freq_scale * theta_extrap) and the
// extrapolated angle, both scaled by the magnitude correction.
void ggml_rope_yarn(float theta_extrap, float freq_scale, const float corr_dims[2], int64_t i0,
                    float ext_factor, float mscale, float * cos_out, float * sin_out);

// Fills cache[0 .. ne0) with interleaved (cos, sin) for position theta_base; the angle of pair
// i0 / 2 is theta_base * theta_scale^(i0 / 2). sin_sign -1 gives the inverse rotation.
void ggml_rope_cache_init(float theta_base, float freq_scale, const float corr_dims[2], int64_t ne0,
                          float ext_factor, float mscale, float * cache, float sin_sign,
                          float theta_scale);
