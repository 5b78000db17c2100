// The width-1 wrapper: the operations of simd-avx2.h on single floats, in portable C++. A kernel
// template instantiated with it is the scalar reference of the vector kernel and serves the tails
// that do not fill a whole register.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace simd {

struct scalar {
    using vf = float;
    using vi = uint32_t;
    static constexpr int width = 1;

    static vf zero() { return 0.0f; }
    static vf set1(float x) { return x; }
    static vf load(const float * p) { return *p; }
    static void store(float * p, vf v) { *p = v; }

    // Exact widening of one half-precision value (normal, subnormal, infinity and NaN patterns).
    static vf load_f16(const uint16_t * p) {
        const uint32_t h = *p;
        const uint32_t sign = (h & 0x8000u) << 16;
        const uint32_t exp = (h >> 10) & 0x1f;
        const uint32_t man = h & 0x3ff;
        uint32_t u;
        if (exp == 0x1f) {
            u = sign | 0x7f800000u | (man << 13);
        } else if (exp != 0) {
            u = sign | ((exp + 112) << 23) | (man << 13);
        } else if (man == 0) {
            u = sign;
        } else {
            // Subnormal: value is man * 2^-24, exact in single precision.
            const float f = static_cast<float>(man) * 0x1p-24f;
            std::memcpy(&u, &f, sizeof(u));
            u |= sign;
        }
        return from_bits(u);
    }
    static vf load_i8(const int8_t * p) { return static_cast<float>(*p); }
    // One float rounded to half precision, nearest with ties to even; NaN keeps the top of its
    // payload and becomes quiet, as the vector conversion does.
    static void store_f16(uint16_t * p, vf v) {
        const uint32_t x = bits(v);
        const uint32_t sign = (x >> 16) & 0x8000u;
        uint32_t ax = x & 0x7fffffffu;
        if (ax > 0x7f800000u) {
            *p = (uint16_t) (sign | 0x7e00u | ((ax >> 13) & 0x3ffu));
        } else if (ax >= 0x477ff000u) { // 65520 and above round to infinity
            *p = (uint16_t) (sign | 0x7c00u);
        } else if (ax < 0x38800000u) {  // below 2^-14: a subnormal half, in units of 2^-24
            *p = (uint16_t) (sign | (uint32_t) std::nearbyint(from_bits(ax) * 0x1p24f));
        } else {
            ax += 0xfffu + ((ax >> 13) & 1u);
            *p = (uint16_t) (sign | ((ax - ((127u - 15u) << 23)) >> 13));
        }
    }

    static vf load_bf16(const uint16_t * p) { return from_bits(static_cast<uint32_t>(*p) << 16); }

    static vf add(vf a, vf b) { return a + b; }
    static vf sub(vf a, vf b) { return a - b; }
    static vf mul(vf a, vf b) { return a * b; }
    static vf div(vf a, vf b) { return a / b; }
    static vf fma(vf a, vf b, vf c) { return std::fma(a, b, c); }
    static vf fnma(vf a, vf b, vf c) { return std::fma(-a, b, c); }
    // The vector max/min return the second operand when either is NaN; so do these.
    static vf max(vf a, vf b) { return a > b ? a : b; }
    static vf min(vf a, vf b) { return a < b ? a : b; }
    static vf abs(vf a) { return std::fabs(a); }

    static float hsum(vf v) { return v; }
    static vf hsum_each(const vf * v) { return v[0]; }
    static float hsum_fold(vf v) { return v; }
    static float hmax_fold(vf v) { return v; }
    static double hsum_f64(vf v) { return v; }

    using vd = double;
    static vd zero_d() { return 0.0; }
    static vd add_d(vd acc, vf v) { return acc + v; }
    static double hsum_d(vd acc) { return acc; }
    static void store_d(double * p, vd acc) { *p = acc; }

    // A mask is a float whose bits are all ones (true) or all zeros (false), as in the vector form.
    static vf mask(bool b) { return from_bits(b ? 0xffffffffu : 0u); }
    static vf gt(vf a, vf b) { return mask(a > b); }
    static vf le(vf a, vf b) { return mask(a <= b); }
    static vf ge(vf a, vf b) { return mask(a >= b); }
    static vf ne(vf a, vf b) { return mask(a != b); }
    static bool any(vf m) { return bits(m) != 0; }
    static unsigned lane_bits(vf m) { return bits(m) >> 31; }
    static vf select(vf m, vf a, vf b) { return bits(m) ? a : b; }
    static vf and_bits(vf a, vf b) { return from_bits(bits(a) & bits(b)); }

    static vi bits(vf a) {
        vi u;
        std::memcpy(&u, &a, sizeof(u));
        return u;
    }
    static vf from_bits(vi a) {
        vf f;
        std::memcpy(&f, &a, sizeof(f));
        return f;
    }
    static vi set1_i(uint32_t x) { return x; }
    static vi add_i(vi a, vi b) { return a + b; }
    static vi sub_i(vi a, vi b) { return a - b; }
    static vi shl23_i(vi a) { return a << 23; }
};

} // namespace simd
