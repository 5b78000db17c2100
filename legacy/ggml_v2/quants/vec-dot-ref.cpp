// Scalar references of the v2 quantised dot products: per 32-value step, eight exact integer sums of
// four neighbouring products, each scaled into its own accumulator by one fused multiply-add, the
// accumulators added in a fixed order, and the minimum term in a sum of its own. The vector routines
// (vec-dot.cpp) must match these bit for bit.
#include "quants/v2-blocks.h"

namespace ggml_v2 {
namespace {

struct accumulators {
    float acc[8] = {};

    // Values 0..15 of the step take scale s_lo, values 16..31 s_hi.
    void add(const int * w, const int8_t * a, float s_lo, float s_hi) {
        for (int p = 0; p < 8; ++p) {
            int sum = 0;
            for (int t = 0; t < 4; ++t) {
                sum += w[4 * p + t] * a[4 * p + t];
            }
            acc[p] = __builtin_fmaf(p < 4 ? s_lo : s_hi, float(sum), acc[p]);
        }
    }
    float total() const { return ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7])); }
};

void offset(int * w, int by) {
    for (int j = 0; j < 32; ++j) {
        w[j] -= by;
    }
}

void add_fifth_bits(const uint8_t * qh, int * w) {
    const uint32_t h = load_qh(qh);
    for (int j = 0; j < 32; ++j) {
        w[j] |= int((h >> j) & 1) << 4;
    }
}

template <layout L> float q4_0_q8_0(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_0 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_0 *>(vy);
    accumulators r;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        unpack_nibbles<L, 32>(x[i].qs, w);
        offset(w, 8);
        const float s = x[i].d * y[i].d;
        r.add(w, y[i].qs, s, s);
    }
    return r.total();
}

template <layout L> float q5_0_q8_0(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q5_0 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_0 *>(vy);
    accumulators r;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        unpack_nibbles<L, 32>(x[i].qs, w);
        add_fifth_bits(x[i].qh, w);
        offset(w, 16);
        const float s = h2f(x[i].d) * y[i].d;
        r.add(w, y[i].qs, s, s);
    }
    return r.total();
}

} // namespace

float vec_dot_q4_0_q8_0_ref(int n, const void * vx, const void * vy) { return q4_0_q8_0<layout::newer>(n, vx, vy); }
float vec_dot_q4_0_q8_0_v2_ref(int n, const void * vx, const void * vy) { return q4_0_q8_0<layout::legacy>(n, vx, vy); }
float vec_dot_q5_0_q8_0_ref(int n, const void * vx, const void * vy) { return q5_0_q8_0<layout::newer>(n, vx, vy); }
float vec_dot_q5_0_q8_0_v2_ref(int n, const void * vx, const void * vy) { return q5_0_q8_0<layout::legacy>(n, vx, vy); }

float vec_dot_q8_0_q8_0_ref(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q8_0 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_0 *>(vy);
    accumulators r;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        for (int j = 0; j < 32; ++j) {
            w[j] = x[i].qs[j];
        }
        const float s = x[i].d * y[i].d;
        r.add(w, y[i].qs, s, s);
    }
    return r.total();
}

float vec_dot_q4_1_q8_1_ref(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_1 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1 *>(vy);
    accumulators r;
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        unpack_nibbles<layout::newer, 32>(x[i].qs, w);
        const float s = x[i].d * y[i].d;
        r.add(w, y[i].qs, s, s);
        m = __builtin_fmaf(x[i].m, y[i].s, m);
    }
    return r.total() + m;
}

float vec_dot_q5_1_q8_1_ref(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q5_1 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1 *>(vy);
    accumulators r;
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        unpack_nibbles<layout::newer, 32>(x[i].qs, w);
        add_fifth_bits(x[i].qh, w);
        const float s = h2f(x[i].d) * y[i].d;
        r.add(w, y[i].qs, s, s);
        m = __builtin_fmaf(h2f(x[i].m), y[i].s, m);
    }
    return r.total() + m;
}

float vec_dot_q4_1_q8_1b_v2_ref(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_1 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1b *>(vy);
    accumulators r;
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        unpack_nibbles<layout::legacy, 32>(x[i].qs, w);
        const float s = x[i].d * y[i].d;
        r.add(w, y[i].qs, s, s);
        const float t = y[i].s0 + y[i].s1;
        m = __builtin_fmaf(t, x[i].m, m);
    }
    return r.total() + m;
}

float vec_dot_q5_1_q8_1b_v2_ref(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q5_1 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1b *>(vy);
    accumulators r;
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        unpack_nibbles<layout::legacy, 32>(x[i].qs, w);
        add_fifth_bits(x[i].qh, w);
        const float s = h2f(x[i].d) * y[i].d;
        r.add(w, y[i].qs, s, s);
        const float t = y[i].s0 + y[i].s1;
        m = __builtin_fmaf(t, h2f(x[i].m), m);
    }
    return r.total() + m;
}

float vec_dot_q4_2_q8_0_v2_ref(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_2 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_0 *>(vy);
    accumulators r;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        unpack_nibbles<layout::legacy, 16>(x[2 * i].qs, w);
        unpack_nibbles<layout::legacy, 16>(x[2 * i + 1].qs, w + 16);
        offset(w, 8);
        r.add(w, y[i].qs, h2f(x[2 * i].d) * y[i].d, h2f(x[2 * i + 1].d) * y[i].d);
    }
    return r.total();
}

float vec_dot_q4_3_q8_1b_v2_ref(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_3 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1b *>(vy);
    accumulators r;
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        unpack_nibbles<layout::legacy, 16>(x[2 * i].qs, w);
        unpack_nibbles<layout::legacy, 16>(x[2 * i + 1].qs, w + 16);
        r.add(w, y[i].qs, h2f(x[2 * i].d) * y[i].d, h2f(x[2 * i + 1].d) * y[i].d);
        const float u = h2f(x[2 * i + 1].m) * y[i].s1;
        const float v = __builtin_fmaf(y[i].s0, h2f(x[2 * i].m), u);
        m = m + v;
    }
    return r.total() + m;
}

} // namespace ggml_v2
