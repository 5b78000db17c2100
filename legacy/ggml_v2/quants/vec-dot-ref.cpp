// Scalar references of the v2 quantised dot products: per 32-value step, eight exact integer sums of
// four neighbouring products, each scaled into its own accumulator by one fused multiply-add, the
// accumulators added in a fixed order, and the minimum term in a sum of its own. The vector routines
// (vec-dot.cpp) must match these bit for bit.
#include "quants/v2-blocks.h"

#include <type_traits>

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

// A scale or minimum field as a float, whichever precision the block stores it in.
float value_of(float v) { return v; }
float value_of(ggml_v2_fp16_t h) { return h2f(h); }

// The 32 codes of a 32-value block in value order, as stored (no offset taken off).
template <layout L, class Block> void codes_of(const Block & b, int * w) {
    if constexpr (std::is_same_v<Block, ggml_v2_block_q8_0>) {
        for (int j = 0; j < 32; ++j) {
            w[j] = b.qs[j];
        }
    } else {
        unpack_nibbles<L, 32>(b.qs, w);
        if constexpr (std::is_same_v<Block, ggml_v2_block_q5_0> || std::is_same_v<Block, ggml_v2_block_q5_1>) {
            add_fifth_bits(b.qh, w);
        }
    }
}

// The sum of the activation block's codes, times its scale.
float scaled_sum(const ggml_v2_block_q8_1 & y) { return y.s; }
float scaled_sum(const ggml_v2_block_q8_1b & y) { return y.s0 + y.s1; }

// Formats of one scale per block whose codes are centred on `zero`, against Q8_0.
template <layout L, class Block, int zero> float centred_q8_0(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const Block *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_0 *>(vy);
    accumulators r;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        codes_of<L>(x[i], w);
        offset(w, zero);
        const float s = value_of(x[i].d) * y[i].d;
        r.add(w, y[i].qs, s, s);
    }
    return r.total();
}

// Formats of a scale and a minimum per block: the minimum meets the activations' scaled sum.
template <layout L, class Block, class QBlock> float with_min(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const Block *>(vx);
    const auto * y = static_cast<const QBlock *>(vy);
    accumulators r;
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        int w[32];
        codes_of<L>(x[i], w);
        const float s = value_of(x[i].d) * y[i].d;
        r.add(w, y[i].qs, s, s);
        m = __builtin_fmaf(value_of(x[i].m), scaled_sum(y[i]), m);
    }
    return r.total() + m;
}

using q4_0 = ggml_v2_block_q4_0;
using q4_1 = ggml_v2_block_q4_1;
using q5_0 = ggml_v2_block_q5_0;
using q5_1 = ggml_v2_block_q5_1;
using q8_0 = ggml_v2_block_q8_0;
using q8_1 = ggml_v2_block_q8_1;
using q8_1b = ggml_v2_block_q8_1b;

} // namespace

float vec_dot_q4_0_q8_0_ref(int n, const void * vx, const void * vy) {
    return centred_q8_0<layout::newer, q4_0, 8>(n, vx, vy);
}
float vec_dot_q4_0_q8_0_v2_ref(int n, const void * vx, const void * vy) {
    return centred_q8_0<layout::legacy, q4_0, 8>(n, vx, vy);
}
float vec_dot_q5_0_q8_0_ref(int n, const void * vx, const void * vy) {
    return centred_q8_0<layout::newer, q5_0, 16>(n, vx, vy);
}
float vec_dot_q5_0_q8_0_v2_ref(int n, const void * vx, const void * vy) {
    return centred_q8_0<layout::legacy, q5_0, 16>(n, vx, vy);
}
float vec_dot_q8_0_q8_0_ref(int n, const void * vx, const void * vy) {
    return centred_q8_0<layout::newer, q8_0, 0>(n, vx, vy);
}
float vec_dot_q4_1_q8_1_ref(int n, const void * vx, const void * vy) {
    return with_min<layout::newer, q4_1, q8_1>(n, vx, vy);
}
float vec_dot_q5_1_q8_1_ref(int n, const void * vx, const void * vy) {
    return with_min<layout::newer, q5_1, q8_1>(n, vx, vy);
}
float vec_dot_q4_1_q8_1b_v2_ref(int n, const void * vx, const void * vy) {
    return with_min<layout::legacy, q4_1, q8_1b>(n, vx, vy);
}
float vec_dot_q5_1_q8_1b_v2_ref(int n, const void * vx, const void * vy) {
    return with_min<layout::legacy, q5_1, q8_1b>(n, vx, vy);
}

// The two half-size formats: two 16-value blocks per 32-value step, each with its own scale.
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
