// The helpers the v2 block routines share (quants/*.cpp only): element order, packing, half fields
// and the integer roundings. The records themselves are in blocks-layout.h.
#pragma once

#include "quants/blocks-layout.h"
#include "quants/v2-quants.h"

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
namespace ggml_v2 {

// Where the codes of a block sit in its packed bytes.
enum class layout {
    newer,  // byte j: value j in the low nibble, value j + QK/2 in the high nibble
    legacy, // byte j: value 2j in the low nibble, value 2j + 1 in the high nibble
};

// The value held by the low (hi = 0) or high (hi = 1) nibble of byte j of a QK-value block.
template <layout L, int QK> constexpr int value_of_nibble(int j, int hi) {
    return L == layout::newer ? j + hi * (QK / 2) : 2 * j + hi;
}

template <layout L, int QK> void pack_nibbles(const int * q, uint8_t * qs) {
    for (int j = 0; j < QK / 2; ++j) {
        qs[j] = uint8_t((q[value_of_nibble<L, QK>(j, 0)] & 15) | (q[value_of_nibble<L, QK>(j, 1)] & 15) << 4);
    }
}

template <layout L, int QK> void unpack_nibbles(const uint8_t * qs, int * q) {
    for (int j = 0; j < QK / 2; ++j) {
        q[value_of_nibble<L, QK>(j, 0)] = qs[j] & 15;
        q[value_of_nibble<L, QK>(j, 1)] = qs[j] >> 4;
    }
}

inline uint32_t load_qh(const uint8_t * qh) {
    uint32_t v;
    memcpy(&v, qh, sizeof(v));
    return v;
}

inline void store_qh(uint8_t * qh, uint32_t v) { memcpy(qh, &v, sizeof(v)); }

// Half fields are read through the library's table (filled by the first context) and written by the
// processor's conversion, nearest with ties to even.
inline float h2f(ggml_v2_fp16_t h) { return ggml_v2_table_f32_f16[h]; }
inline ggml_v2_fp16_t f2h(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

// The integer roundings of the quantisers. The conversion instruction answers INT_MIN for NaN and
// out-of-range values, where a C cast would be undefined: inputs are weights from model files.
inline int trunc_int(float v) { return _mm_cvtt_ss2si(_mm_set_ss(v)); }
inline int round_away(float v) { return trunc_int(__builtin_roundf(v)); }
inline int round_even(float v) {
    return trunc_int(_mm_cvtss_f32(_mm_round_ss(_mm_setzero_ps(), _mm_set_ss(v), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
}

} // namespace ggml_v2

// Scalar references of the dot products: the steps of the format written as plain loops. They are
// the oracle of the vector routines, which must match them bit for bit.
namespace ggml_v2 {
#define GGML_V2_DECLARE_VEC_DOT_REF(t) float vec_dot_##t##_ref(int n, const void * vx, const void * vy);
GGML_V2_VEC_DOTS(GGML_V2_DECLARE_VEC_DOT_REF)
#undef GGML_V2_DECLARE_VEC_DOT_REF
} // namespace ggml_v2
#endif
