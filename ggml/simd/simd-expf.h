// The lane-wise exponential shared by the soft-max row and SiLU: a degree-5 polynomial on the
// argument reduced by multiples of ln 2, with a slow path for lanes whose power of two leaves the
// normal range. Written once over a wrapper, so the scalar form is the vector form lane by lane.
#pragma once

namespace simd {

template <class S>
typename S::vf expf(typename S::vf a) {
    using vf = typename S::vf;
    const vf r = S::set1(0x1.8p23f);
    const vf z = S::fma(a, S::set1(0x1.715476p+0f), r);
    const vf n = S::sub(z, r);
    const vf b = S::fnma(n, S::set1(0x1.7f7d1cp-20f), S::fnma(n, S::set1(0x1.62e4p-1f), a));
    const auto e = S::shl23_i(S::bits(z));
    const vf k = S::from_bits(S::add_i(e, S::bits(S::set1(1.0f))));
    const vf u = S::mul(b, b);
    const vf j = S::fma(S::fma(S::fma(S::set1(0x1.0e402p-7f), b, S::set1(0x1.573e2ep-5f)), u,
                               S::fma(S::set1(0x1.555e66p-3f), b, S::set1(0x1.fffdb6p-2f))),
                        u, S::mul(S::set1(0x1.ffffecp-1f), b));
    const vf normal = S::fma(j, k, k);
    const vf big = S::gt(S::abs(n), S::set1(126.0f));
    if (!S::any(big)) {
        return normal;
    }
    // 2^n is not a normal float: split it as s1 * s2 with both factors representable.
    const vf g = S::and_bits(S::le(n, S::zero()), S::from_bits(S::set1_i(0x82000000u)));
    const vf s1 = S::from_bits(S::add_i(S::bits(g), S::set1_i(0x7f000000u)));
    const vf s2 = S::from_bits(S::sub_i(e, S::bits(g)));
    const vf huge = S::gt(S::abs(n), S::set1(192.0f));
    return S::select(huge, S::mul(s1, s1), S::select(big, S::mul(S::fma(s2, j, s2), s1), normal));
}

} // namespace simd
