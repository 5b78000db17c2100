// The 256-value dot products (Q2_K .. Q6_K against Q8_K) against the scalar lane model, bit for bit,
// on thousands of random rows, plus the short-row and mins-only cases.
#include "dot-avx512.h"
#include "dot_model.h"
#include "ggml-quants-blocks.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cstring>
#include <functional>
#include <random>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

// The calls below pass the value count, the result, 0, the weights, 0, the activations, 0, and 1
// for a single row.
typedef void (*vec_dot_fn)(int, float *, size_t, const void *, size_t, const void *, size_t, int);

float f16(ggml_fp16_t h) {
    return ggml_fp16_to_fp32(h);
}

// Random weight bytes with finite half factors; activations as the Q8_K quantiser makes them.
template <typename W>
void random_weights(std::mt19937 & rng, std::vector<W> & x, const std::vector<size_t> & half_offsets) {
    // half_offsets are byte offsets within a block. The raw bytes go in first and the half factors
    // over them, because random bits can form an infinity or a NaN, which would swamp the row's
    // sum.
    uint8_t * p = (uint8_t *) x.data();
    for (size_t i = 0; i < x.size() * sizeof(W); ++i) p[i] = (uint8_t) rng();
    std::uniform_real_distribution<float> u(-0.01f, 0.01f);
    for (W & b : x) {
        for (size_t off : half_offsets) {
            const ggml_fp16_t h = ggml_fp32_to_fp16(u(rng));
            memcpy((uint8_t *) &b + off, &h, 2);
        }
    }
}

void random_activations(std::mt19937 & rng, std::vector<block_q8_K> & y) {
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (block_q8_K & b : y) {
        b.d = u(rng);
        // rng() % 255 is 0..254, so the codes span -127..127 and -128 does not occur.
        for (int j = 0; j < 256; ++j) b.qs[j] = (int8_t) ((int) (rng() % 255) - 127);
        // The sums must match the codes just drawn, since the minimum terms are computed from them
        // and not from the codes. Sixteen codes reach at most 16 * 127 = 2032, well within
        // int16_t.
        for (int g = 0; g < 16; ++g) {
            int s = 0;
            for (int j = 0; j < 16; ++j) s += b.qs[16 * g + j];
            b.bsums[g] = (int16_t) s;
        }
    }
}

// Reads the 2-bit code of value v. Each 32 bytes hold 128 values, and one byte holds values 32
// apart in its four bit pairs. For v = 170 the byte is 32 * 1 + 10 = 42 and the shift is 2 * (42 /
// 32) = 2.
int plane2(const uint8_t * qs, int v) {
    return (qs[32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
}

float model_q2_K(int nb, const block_q2_K * x, const block_q8_K * y) {
    lane_model m;
    for (int i = 0; i < nb; ++i) {
        int q[256], mult[256];
        for (int v = 0; v < 256; ++v) {
            q[v] = plane2(x[i].qs, v);
            mult[v] = x[i].scales[v / 16] & 0xF;
        }
        // The high nibbles of the scale bytes are the minimums. Lane k takes groups 2k and 2k + 1,
        // each minimum times the sum of its 16 activations.
        int32_t mins[8];
        for (int k = 0; k < 8; ++k) {
            mins[k] = (x[i].scales[2 * k] >> 4) * y[i].bsums[2 * k] + (x[i].scales[2 * k + 1] >> 4) * y[i].bsums[2 * k + 1];
        }
        // The minimums enter the same eight lanes as the codes, in an FMA of their own before
        // them. Each FMA rounds, so swapping the two calls could change the last bits.
        m.add_lanes((-y[i].d) * f16(x[i].dmin), mins);
        m.add_block(y[i].d * f16(x[i].d), q, y[i].qs, mult, 256);
    }
    return m.hsum8();
}

float model_q3_K(int nb, const block_q3_K * x, const block_q8_K * y) {
    lane_model m;
    for (int i = 0; i < nb; ++i) {
        int q[256], mult[256];
        for (int v = 0; v < 256; ++v) {
            const int j = v / 16;
            // The 6-bit multiplier of group j is split: four low bits in a nibble of bytes 0..7,
            // two high bits in bytes 8..11. For j = 13 they are the high nibble of byte 5 and the
            // top two bits of byte 9. Subtracting 32 gives -32..31.
            const int lo = j < 8 ? x[i].scales[j] & 0xF : x[i].scales[j - 8] >> 4;
            const int hi = (x[i].scales[8 + j % 4] >> (2 * (j / 4))) & 3;
            mult[v] = (lo | (hi << 4)) - 32;
            // A set mask bit leaves the code at 0..3 and a clear one moves it to -4..-1. For v =
            // 170 that is bit 5 of hmask[10].
            q[v] = plane2(x[i].qs, v) - (((x[i].hmask[v % 32] >> (v / 32)) & 1) ? 0 : 4);
        }
        m.add_block(f16(x[i].d) * y[i].d, q, y[i].qs, mult, 256);
    }
    return m.hsum8();
}

// Unpacks the 6-bit scale and minimum of 32-value group j. Groups 0..3 use the low six bits of
// bytes 0..7; groups 4..7 take four bits from bytes 8..11 and their top two from the spare bits of
// bytes 0..7. For j = 5 with s[9] = 0xA7, s[1] = 0xC0 and s[5] = 0x40, sc is 7 + 48 = 55 and mn is
// 10 + 16 = 26.
void scale_min(const uint8_t * s, int j, int & sc, int & mn) {
    if (j < 4) {
        sc = s[j] & 63;
        mn = s[j + 4] & 63;
    } else {
        sc = (s[j + 4] & 0xF) | ((s[j - 4] >> 6) << 4);
        mn = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
    }
}

float model_q4_K(int nb, const block_q4_K * x, const block_q8_K * y) {
    lane_model m;
    // The minimums run in four lanes of their own across all blocks and meet the code lanes only
    // after both are reduced; merging them earlier would round differently.
    float M[4] = {};
    for (int i = 0; i < nb; ++i) {
        int q[256], mult[256], sc[8], mn[8];
        for (int j = 0; j < 8; ++j) scale_min(x[i].scales, j, sc[j], mn[j]);
        for (int v = 0; v < 256; ++v) {
            // Each 32 bytes hold 64 values, the first 32 in the low nibbles and the next 32 in the
            // high ones: v = 100 is the high nibble of byte 36.
            const uint8_t b = x[i].qs[32 * (v / 64) + v % 32];
            q[v] = (v % 64) < 32 ? b & 0xF : b >> 4;
            mult[v] = sc[v / 32];
        }
        const float Smin = (-y[i].d) * f16(x[i].dmin);
        for (int k = 0; k < 4; ++k) {
            // A minimum covers 32 values, hence two 16-value sums. Lane 1 is mn[2] * (bsums[4] +
            // bsums[5]) + mn[3] * (bsums[6] + bsums[7]).
            const int lane = mn[2 * k] * (y[i].bsums[4 * k] + y[i].bsums[4 * k + 1]) +
                             mn[2 * k + 1] * (y[i].bsums[4 * k + 2] + y[i].bsums[4 * k + 3]);
            M[k] = std::fma(Smin, (float) lane, M[k]);
        }
        m.add_block(y[i].d * f16(x[i].d), q, y[i].qs, mult, 256);
    }
    return model_hsum4(M) + m.hsum8();
}

float model_q5_K(int nb, const block_q5_K * x, const block_q8_K * y) {
    lane_model m;
    float C = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int q[256], mult[256], sc[8], mn[8];
        for (int j = 0; j < 8; ++j) scale_min(x[i].scales, j, sc[j], mn[j]);
        for (int v = 0; v < 256; ++v) {
            const uint8_t b = x[i].qs[32 * (v / 64) + v % 32];
            // The fifth bit of value v is bit v / 32 of qh[v % 32], so codes run 0..31; v = 100
            // takes bit 3 of byte 4.
            q[v] = ((v % 64) < 32 ? b & 0xF : b >> 4) + 16 * ((x[i].qh[v % 32] >> (v / 32)) & 1);
            mult[v] = sc[v / 32];
        }
        // Unlike Q4_K, all eight minimum products are summed exactly as one integer, then scaled
        // into a single float that is added after the lanes are reduced.
        int T = 0;
        for (int j = 0; j < 8; ++j) T += mn[j] * (y[i].bsums[2 * j] + y[i].bsums[2 * j + 1]);
        C += (float) T * ((-y[i].d) * f16(x[i].dmin));
        m.add_block(y[i].d * f16(x[i].d), q, y[i].qs, mult, 256);
    }
    return m.hsum8() + C;
}

float model_q6_K(int nb, const block_q6_K * x, const block_q8_K * y) {
    lane_model m;
    for (int i = 0; i < nb; ++i) {
        int q[256], mult[256];
        for (int v = 0; v < 256; ++v) {
            // Each half of 128 values has 64 bytes of low nibbles and 32 bytes of top bit pairs.
            // For v = 200, h = 1, c = 8 and p = 2: the high nibble of ql[72] and bits 4..5 of
            // qh[40].
            const int h = v / 128, c = v % 32, p = (v % 128) / 32;
            const uint8_t l = x[i].ql[64 * h + 32 * (p % 2) + c];
            const int low = p < 2 ? l & 0xF : l >> 4;
            const int top = (x[i].qh[32 * h + c] >> (2 * p)) & 3;
            q[v] = (low | (top << 4)) - 32;
            mult[v] = x[i].scales[v / 16];
        }
        m.add_block(f16(x[i].d) * y[i].d, q, y[i].qs, mult, 256);
    }
    return m.hsum8();
}

float model_iq4_xs(int nb, const block_iq4_xs * x, const block_q8_K * y) {
    lane_model m;
    for (int i = 0; i < nb; ++i) {
        int q[256], mult[256];
        for (int v = 0; v < 256; ++v) {
            const int g = v / 32, j = v % 32;
            // Nibbles interleave by 16 here, not by 32: each group of 32 values has its own 16
            // bytes. The nibble is an index into the value table, not the code itself.
            const uint8_t b = x[i].qs[16 * g + j % 16];
            q[v] = kvalues_iq4nl[j < 16 ? b & 15 : b >> 4];
            // For group 5 the low four bits are the high nibble of scales_l[2] and the top two are
            // bits 10..11 of scales_h.
            mult[v] = (((x[i].scales_l[g / 2] >> (4 * (g % 2))) & 0xF) | (((x[i].scales_h >> (2 * g)) & 3) << 4)) - 32;
        }
        m.add_block(f16(x[i].d) * y[i].d, q, y[i].qs, mult, 256);
    }
    return m.hsum8();
}

// run hides the block type, so one parameterised suite serves every format. n is separate from nb
// so that a length can disagree with the blocks allocated.
struct DotCase {
    const char * name;
    std::function<void(std::mt19937 &, int nb, int n, float & got, float & want)> run;
};

TEST_ROW_NAME(DotCase, name)

template <typename W>
DotCase make_case(const char * name, vec_dot_fn fn, float (*model)(int, const W *, const block_q8_K *),
                  std::initializer_list<size_t> halves) {
    // The lambda outlives this call and an initializer_list does not own its elements, so the
    // offsets are copied into a vector it can capture.
    std::vector<size_t> h(halves);
    return {name, [=](std::mt19937 & rng, int nb, int n, float & got, float & want) {
        std::vector<W> x((size_t) nb);
        std::vector<block_q8_K> y((size_t) nb);
        random_weights(rng, x, h);
        random_activations(rng, y);
        // A kernel that stores nothing leaves -1, which the zero expected of short rows exposes.
        got = -1.0f;
        fn(n, &got, 0, x.data(), 0, y.data(), 0, 1);
        // Division drops a partial block, and the guard turns a negative length into zero blocks.
        want = model(n > 0 ? n / 256 : 0, x.data(), y.data());
    }};
}

class KQuantDot : public ::testing::TestWithParam<DotCase> {};

TEST_P(KQuantDot, BitEqualToLaneModel) {
    std::mt19937 rng(4321);
    for (int row = 0; row < 2000; ++row) {
        const int nb = 1 + row % 5;
        float got, want;
        GetParam().run(rng, nb, 256 * nb, got, want);
        // Bits are compared because == would take -0 for +0.
        uint32_t gb, wb;
        memcpy(&gb, &got, 4);
        memcpy(&wb, &want, 4);
        ASSERT_EQ(gb, wb) << GetParam().name << " row " << row << ": " << got << " vs " << want;
    }
}

TEST_P(KQuantDot, ShortRowsAndPartialBlocks) {
    std::mt19937 rng(5);
    for (int n : {0, 255, -256}) {
        float got, want;
        GetParam().run(rng, 1, n, got, want);
        EXPECT_EQ(got, 0.0f) << n;
    }
    // 300 values are one block and 44 left over. Only one block is allocated, so a kernel must
    // stop after it.
    float got, want;
    GetParam().run(rng, 1, 300, got, want);
    EXPECT_EQ(got, want);
}

// The braces give the byte offsets of each format's half factors. A wrong offset would leave a
// real factor as random bits and overwrite other data.
INSTANTIATE_TEST_SUITE_P(Kernels, KQuantDot, ::testing::Values(
    make_case<block_q2_K>("q2_K", ggml_vec_dot_q2_K_q8_K, model_q2_K, {80, 82}),
    make_case<block_q3_K>("q3_K", ggml_vec_dot_q3_K_q8_K, model_q3_K, {108}),
    make_case<block_q4_K>("q4_K", ggml_vec_dot_q4_K_q8_K, model_q4_K, {0, 2}),
    make_case<block_q5_K>("q5_K", ggml_vec_dot_q5_K_q8_K, model_q5_K, {0, 2}),
    make_case<block_q6_K>("q6_K", ggml_vec_dot_q6_K_q8_K, model_q6_K, {208}),
    make_case<block_iq4_xs>("iq4_xs", ggml_vec_dot_iq4_xs_q8_K, model_iq4_xs, {0})),
    test_names::param_name);

// With every code 0 only the minimums remain: -y.d * dmin * sum of m * activation group sums.
TEST(KQuantDot, ZeroCodesLeaveOnlyTheMinimums) {
    std::mt19937 rng(77);
    std::vector<block_q4_K> x(2);
    std::vector<block_q8_K> y(2);
    random_weights(rng, x, {0, 2});
    // This has to follow random_weights, which fills the whole block; the scales and minimums stay
    // random.
    for (block_q4_K & b : x) memset(b.qs, 0, sizeof(b.qs));
    random_activations(rng, y);
    float got;
    ggml_vec_dot_q4_K_q8_K(512, &got, 0, x.data(), 0, y.data(), 0, 1);
    double want = 0;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 8; ++j) {
            int sc, mn;
            scale_min(x[i].scales, j, sc, mn);
            want += -(double) y[i].d * f16(x[i].dmin) * mn * (y[i].bsums[2 * j] + y[i].bsums[2 * j + 1]);
        }
    }
    // The kernel rounds in float while want is summed in double, so this is a tolerance, with an
    // absolute part for sums near zero.
    EXPECT_NEAR(got, want, 1e-5 * std::fabs(want) + 1e-7);
}

// Every 6-bit IQ4_XS group multiplier at every group position (block b gives group g of row r the
// value (b + 9g + 17r) % 64, so neighbouring groups and rows differ), through the one-row dot and
// the four-row product of a matrix-vector product, each row bit for bit as the lane model.
TEST(KQuantDot, Iq4XsEveryGroupMultiplierAsTheLaneModel) {
    std::mt19937              rng(91);
    // With 64 blocks, b passes through every residue, so each group of each row meets every
    // multiplier exactly once.
    const int                 nb = 64;
    std::vector<block_iq4_xs> x(4 * nb);
    std::vector<block_q8_K>   y(nb);
    random_weights(rng, x, {0});
    random_activations(rng, y);
    for (int r = 0; r < 4; ++r) {
        for (int b = 0; b < nb; ++b) {
            block_iq4_xs & w = x[r * nb + b];
            // The fields hold random bits and the loop only ORs into them, so they are cleared
            // first.
            w.scales_h       = 0;
            memset(w.scales_l, 0, sizeof(w.scales_l));
            for (int g = 0; g < 8; ++g) {
                // For b = 60, g = 3, r = 0, v is 87 % 64 = 23: 7 goes to the high nibble of
                // scales_l[1] and 1 to bit 6 of scales_h, a multiplier of 23 - 32 = -9.
                const int v = (b + 9 * g + 17 * r) % 64;
                w.scales_l[g / 2] |= (uint8_t) ((v & 15) << (4 * (g % 2)));
                w.scales_h |= (uint16_t) ((v >> 4) << (2 * g));
            }
        }
    }
    float rows[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    ggml_vec_dot_rows_iq4_xs_q8_K_avx2(256 * nb, rows, x.data(), nb * sizeof(block_iq4_xs), y.data(), 4);
    // Both forms are held to the model, not to each other, so a failure shows which one departs.
    for (int r = 0; r < 4; ++r) {
        const float want = model_iq4_xs(nb, &x[r * nb], y.data());
        float       one  = -2.0f;
        ggml_vec_dot_iq4_xs_q8_K(256 * nb, &one, 0, &x[r * nb], 0, y.data(), 0, 1);
        uint32_t wb, ob, rb;
        memcpy(&wb, &want, 4);
        memcpy(&ob, &one, 4);
        memcpy(&rb, &rows[r], 4);
        EXPECT_EQ(ob, wb) << "one-row, row " << r << ": " << one << " vs " << want;
        EXPECT_EQ(rb, wb) << "four-row, row " << r << ": " << rows[r] << " vs " << want;
    }
}

} // namespace
