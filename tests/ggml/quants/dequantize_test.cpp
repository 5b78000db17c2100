// The vectorised dequantisers against the scalar definitions of the formats, bit for bit, on random
// blocks (every code pattern, finite scales).
#include "ggml-quants-blocks.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cstring>
#include <functional>
#include <random>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

float f16(ggml_fp16_t h) {
    return ggml_fp16_to_fp32(h);
}

// The four bytes are copied because p need not be aligned for a 32-bit read. The word takes the
// processor's byte order; on a little-endian one, bit j is bit j % 8 of byte j / 8.
uint32_t qh_word(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Scalar definitions, value by value.
float ref_q4_0(const block_q4_0 & b, int j) {
    // Values 0 to 15 lie in the low nibbles and 16 to 31 in the high nibbles of the same 16 bytes:
    // j = 18 reads the high nibble of qs[2]. Subtracting 8 gives codes from -8 to 7.
    const int c = j < 16 ? b.qs[j] & 15 : b.qs[j - 16] >> 4;
    return (float) (c - 8) * f16(b.d);
}
float ref_q4_1(const block_q4_1 & b, int j) {
    // The code stays unsigned here, 0 to 15, and m shifts the result, so code 0 gives m.
    const int c = j < 16 ? b.qs[j] & 15 : b.qs[j - 16] >> 4;
    return (float) c * f16(b.d) + f16(b.m);
}
int q5_code(const uint8_t * qs, const uint8_t * qh, int j) {
    // Bit j of the 32-bit word becomes bit 4 of the code. Nibble 5 with its bit set gives 5 | 16 =
    // 21, which ref_q5_0 turns into 21 - 16 = 5.
    return (j < 16 ? qs[j] & 15 : qs[j - 16] >> 4) | (int) (((qh_word(qh) >> j) & 1u) << 4);
}
float ref_q5_0(const block_q5_0 & b, int j) {
    return (float) (q5_code(b.qs, b.qh, j) - 16) * f16(b.d);
}
float ref_q5_1(const block_q5_1 & b, int j) {
    return (float) q5_code(b.qs, b.qh, j) * f16(b.d) + f16(b.m);
}
float ref_iq4_nl(const block_iq4_nl & b, int j) {
    const int c = j < 16 ? b.qs[j] & 15 : b.qs[j - 16] >> 4;
    return (float) kvalues_iq4nl[c] * f16(b.d);
}
float ref_iq4_xs(const block_iq4_xs & b, int v) {
    const int g = v / 32, j = v % 32;
    // Each group of 32 values has a 6-bit scale: four low bits from scales_l, two groups to a
    // byte, and two high bits from scales_h. For v = 100, g = 3 takes the high nibble of
    // scales_l[1] and bits 6 and 7 of scales_h.
    const int ls = ((b.scales_l[g / 2] >> (4 * (g % 2))) & 0xF) | (((b.scales_h >> (2 * g)) & 3) << 4);
    const uint8_t q = b.qs[16 * g + j % 16];
    return (float) kvalues_iq4nl[j < 16 ? q & 15 : q >> 4] * ((float) (ls - 32) * f16(b.d));
}
float ref_q6_K(const block_q6_K & b, int v) {
    // Each half of 128 values has four runs of 32. For v = 200, h = 1, c = 8 and p = 2, so the
    // code joins the high nibble of ql[72] with bits 4 and 5 of qh[40], under scales[12].
    const int h = v / 128, c = v % 32, p = (v % 128) / 32;
    const uint8_t l = b.ql[64 * h + 32 * (p % 2) + c];
    const int q = ((p < 2 ? l & 0xF : l >> 4) | (((b.qh[32 * h + c] >> (2 * p)) & 3) << 4)) - 32;
    return (float) q * ((float) b.scales[v / 16] * f16(b.d));
}

// Four values 32 apart share a byte, two bits each: v = 70 reads bits 4 and 5 of qs[6].
int plane2(const uint8_t * qs, int v) {
    return (qs[32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
}
float ref_q2_K(const block_q2_K & b, int v) {
    const int j = v / 16;
    const float dl = f16(b.d) * (float) (b.scales[j] & 0xF);
    const float ml = f16(b.dmin) * (float) (b.scales[j] >> 4);
    return dl * (float) plane2(b.qs, v) - ml;
}
float ref_q3_K(const block_q3_K & b, int v) {
    const int j = v / 16;
    // The low four bits of the 16 scales fill bytes 0 to 7, and the high two bits fill bytes 8 to
    // 11. Scale j = 9 takes the high nibble of scales[1] and bits 4 and 5 of scales[9];
    // subtracting 32 makes it signed.
    const int lo = j < 8 ? b.scales[j] & 0xF : b.scales[j - 8] >> 4;
    const int hi = (b.scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    const float dl = f16(b.d) * (float) ((lo | (hi << 4)) - 32);
    // A set mask bit keeps the code at 0 to 3, and a clear one lowers it to -4 to -1.
    const int l = plane2(b.qs, v) - (((b.hmask[v % 32] >> (v / 32)) & 1) ? 0 : 4);
    return dl * (float) l;
}
// Q4_K and Q5_K: the group's 6-bit scale and minimum, the nibble of value v and (Q5_K) its fifth bit.
template <typename B>
float ref_q45_K(const B & b, int v, const uint8_t * qs, int fifth) {
    const int j = v / 32;
    int sc, m;
    if (j < 4) {
        sc = b.scales[j] & 63;
        m = b.scales[j + 4] & 63;
    } else {
        // Groups 4 to 7 keep their low four bits in bytes 8 to 11 and borrow the top two bits of
        // bytes 0 to 7. For j = 5 the scale joins scales[9] & 15 with scales[1] >> 6, and the
        // minimum joins scales[9] >> 4 with scales[5] >> 6.
        sc = (b.scales[j + 4] & 0xF) | ((b.scales[j - 4] >> 6) << 4);
        m = (b.scales[j + 4] >> 4) | ((b.scales[j] >> 6) << 4);
    }
    const uint8_t q = qs[32 * (v / 64) + v % 32];
    const int l = ((v % 64) < 32 ? q & 0xF : q >> 4) | fifth << 4;
    return (f16(b.d) * (float) sc) * (float) l - f16(b.dmin) * (float) m;
}
float ref_q4_K(const block_q4_K & b, int v) {
    return ref_q45_K(b, v, b.qs, 0);
}
float ref_q5_K(const block_q5_K & b, int v) {
    return ref_q45_K(b, v, b.qs, (b.qh[v % 32] >> (v / 32)) & 1);
}
float ref_q8_0(const block_q8_0 & b, int j) {
    return (float) b.qs[j] * f16(b.d);
}

struct DeqCase {
    const char * name;
    std::function<void(std::mt19937 &)> run;
};

TEST_ROW_NAME(DeqCase, name)

template <typename B>
DeqCase make_case(const char * name, int values, std::initializer_list<size_t> halves,
                  ggml_to_float_t deq, float (*ref)(const B &, int)) {
    // The lambda runs long after this call, when the initializer list's array is gone, so it
    // captures a vector copy.
    std::vector<size_t> h(halves);
    return {name, [=](std::mt19937 & rng) {
        std::vector<B> x(8);
        uint8_t * p = (uint8_t *) x.data();
        for (size_t i = 0; i < x.size() * sizeof(B); ++i) p[i] = (uint8_t) rng();
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        for (B & b : x) {
            for (size_t off : h) {
                // Random bytes could encode an infinity or NaN as a half, so the factors are
                // overwritten with finite values after the fill.
                const ggml_fp16_t v = ggml_fp32_to_fp16(u(rng));
                memcpy((uint8_t *) &b + off, &v, 2);
            }
        }
        std::vector<float> y((size_t) values * x.size());
        deq(x.data(), y.data(), (int64_t) y.size());
        for (size_t i = 0; i < y.size(); ++i) {
            const float want = ref(x[i / values], (int) (i % values));
            // Comparing bytes also tells -0 from +0: Q4_0 code 8 with a negative d gives -0.
            ASSERT_EQ(memcmp(&y[i], &want, 4), 0) << name << " value " << i << ": " << y[i] << " vs " << want;
        }
    }};
}

class Dequantize : public ::testing::TestWithParam<DeqCase> {};

TEST_P(Dequantize, BitEqualToScalarDefinition) {
    std::mt19937 rng(11);
    for (int t = 0; t < 200; ++t) {
        // A failed assertion ends only that run, and the loop goes on with the next blocks.
        GetParam().run(rng);
    }
}

// The lists hold the byte offsets of each block's half factors and must follow the struct layout:
// in Q6_K, 128 + 64 + 16 bytes of codes and scales put d at 208.
INSTANTIATE_TEST_SUITE_P(Formats, Dequantize, ::testing::Values(
    make_case<block_q4_0>("q4_0", 32, {0}, dequantize_row_q4_0, ref_q4_0),
    make_case<block_q4_1>("q4_1", 32, {0, 2}, dequantize_row_q4_1, ref_q4_1),
    make_case<block_q5_0>("q5_0", 32, {0}, dequantize_row_q5_0, ref_q5_0),
    make_case<block_q5_1>("q5_1", 32, {0, 2}, dequantize_row_q5_1, ref_q5_1),
    make_case<block_iq4_nl>("iq4_nl", 32, {0}, dequantize_row_iq4_nl, ref_iq4_nl),
    make_case<block_iq4_xs>("iq4_xs", 256, {0}, dequantize_row_iq4_xs, ref_iq4_xs),
    make_case<block_q6_K>("q6_K", 256, {208}, dequantize_row_q6_K, ref_q6_K),
    make_case<block_q2_K>("q2_K", 256, {80, 82}, dequantize_row_q2_K, ref_q2_K),
    make_case<block_q3_K>("q3_K", 256, {108}, dequantize_row_q3_K, ref_q3_K),
    make_case<block_q4_K>("q4_K", 256, {0, 2}, dequantize_row_q4_K, ref_q4_K),
    make_case<block_q5_K>("q5_K", 256, {0, 2}, dequantize_row_q5_K, ref_q5_K),
    make_case<block_q8_0>("q8_0", 32, {0}, dequantize_row_q8_0, ref_q8_0)),
    test_names::param_name);

} // namespace
