// The importance-weighted whole-row quantisers against a plain scalar model written out step by step
// here (single precision, each operation rounded on its own): the stored bytes must agree for fixed
// rows and importance vectors, at one block and at several, over two rows sharing one imatrix.
#include "ggml-quants-blocks.h"
#include "ggml-quants.h"
#include "quant_models.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace quant_models;

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

// ---- the weighted quantisers, one super-block or block at a time ----

void ref_q2_K(const float * x, const float * qw, uint8_t * out) {
    // Sixteen groups of 16 values. Each is fitted with a scale and a minimum over levels 0..3,
    // then the 16 scales and 16 minimums are themselves fitted to 0..15. Starting from a zeroed
    // block keeps every byte defined for the comparison.
    block_q2_K b = {};
    int L[256], Ls[16], Lm[16];
    float sc[16], mn[16], sw[16], w[16];
    const float sigma2 = sum_sq(x, 256) / 256.0f;
    for (int j = 0; j < 16; ++j) {
        float s = 0.0f;
        // The weight grows with the size of the value but never drops to zero for a small one:
        // with qw 2, sigma2 9 and x 4 it is 2 * sqrt(25) = 10, and with x 0 it is still 6. The sum
        // of a group's weights becomes the weight of its scale in the second fit.
        for (int l = 0; l < 16; ++l) { w[l] = qw[16 * j + l] * std::sqrt(sigma2 + x[16 * j + l] * x[16 * j + l]); s += w[l]; }
        sw[j] = s;
        sc[j] = ref_scale_min(16, 3, x + 16 * j, w, L + 16 * j, &mn[j]);
    }
    const float dm = ref_positive(16, 15, sc, sw, Ls);
    const float mm = ref_positive(16, 15, mn, sw, Lm);
    b.d = ggml_fp32_to_fp16(dm);
    b.dmin = ggml_fp32_to_fp16(mm);
    // Scale in the low nibble, minimum in the high one: Ls 5 and Lm 3 give 0x35. Both fit because
    // the second fit is limited to 15.
    for (int j = 0; j < 16; ++j) b.scales[j] = (uint8_t) (Ls[j] | Lm[j] << 4);
    finish_q2_K(x, L, b);
    memcpy(out, &b, sizeof(b));
}

void ref_q3_K(const float * x, const float * qw, uint8_t * out) {
    block_q3_K b = {};
    int L[256], Ls[16];
    float sc[16], sw[16], w[16];
    // Twice the mean square here, where Q2_K takes it once. The larger sigma2 evens out the
    // weights within a group, and the factor must match the library's or the bytes differ.
    const float sigma2 = 2.0f * sum_sq(x, 256) / 256.0f;
    for (int j = 0; j < 16; ++j) {
        float s = 0.0f;
        for (int l = 0; l < 16; ++l) { w[l] = qw[16 * j + l] * std::sqrt(sigma2 + x[16 * j + l] * x[16 * j + l]); s += w[l]; }
        sw[j] = s;
        sc[j] = ref_symmetric(16, 4, x + 16 * j, w, L + 16 * j);
    }
    // The group scales go through the same symmetric search as the values, with 32 in place of 4
    // as the level limit and the group weights sw as importance. There is no minimum in this
    // format.
    const float d = ref_symmetric(16, 32, sc, sw, Ls);
    finish_q3_K(x, L, Ls, d, b);
    memcpy(out, &b, sizeof(b));
}

// Q4_K (nmax 15, 144 bytes) and Q5_K (nmax 31, 176 bytes).
void ref_q45_K(int nmax, const float * x, const float * qw, uint8_t * out) {
    // Eight groups of 32 values, with nmax setting the top level of a value. Scales and minimums
    // are both fitted to 0..63 using the same sw, so a group that matters more pulls on both
    // steps.
    int L[256], Ls[8], Lm[8];
    float sc[8], mn[8], sw[8], w[32];
    const float sigma2 = 2.0f * sum_sq(x, 256) / 256.0f;
    for (int j = 0; j < 8; ++j) {
        float s = 0.0f;
        for (int l = 0; l < 32; ++l) { w[l] = qw[32 * j + l] * std::sqrt(sigma2 + x[32 * j + l] * x[32 * j + l]); s += w[l]; }
        sw[j] = s;
        sc[j] = ref_scale_min(32, nmax, x + 32 * j, w, L + 32 * j, &mn[j]);
    }
    const float db = ref_positive(8, 63, sc, sw, Ls);
    const float mb = ref_positive(8, 63, mn, sw, Lm);
    finish_q45_K(nmax, x, L, Ls, Lm, db, mb, out);
}

// Q4_0 / Q5_0 (symmetric, nmax 8 / 16) and Q4_1 / Q5_1 (scale and minimum, nmax 15 / 31); the row's
// mean square sets sigma2.
void ref_simple(int nmax, bool with_min, const float * x, int64_t n, const float * qw, uint8_t * out) {
    // Taken over the whole row, not one block, so the bytes of a block depend on its neighbours.
    // The model therefore has to be called with a full row at a time, and exactly one.
    const float sigma2 = sum_sq(x, (int) n) / (float) n;
    const bool five = nmax == 16 || nmax == 31;
    // The sum gives 18 bytes for Q4_0, 20 for Q4_1, 22 for Q5_0 and 24 for Q5_1, and is also the
    // step from one block to the next.
    const int bytes = 2 + (with_min ? 2 : 0) + (five ? 4 : 0) + 16;
    for (int64_t b = 0; b < n / 32; ++b, out += bytes) {
        const float * xb = x + 32 * b;
        float w[32];
        int L[32];
        for (int j = 0; j < 32; ++j) w[j] = qw[32 * b + j] * std::sqrt(sigma2 + xb[j] * xb[j]);
        uint8_t * p = out;
        if (with_min) {
            float m;
            const float d = ref_scale_min(32, nmax, xb, w, L, &m);
            put_half(p, d);
            // ref_scale_min hands back the minimum with its sign turned, while the block stores
            // the value that is added on decoding: m 0.3 is written as -0.3.
            put_half(p + 2, -m);
            p += 4;
        } else {
            put_half(p, ref_symmetric(32, nmax, xb, w, L));
            p += 2;
        }
        if (five) {
            uint32_t qh = 0;
            // Collects the fifth bit of each level, one bit per value. Level 21 (10101b) at j = 3
            // sets bit 3 of qh and leaves 5 for the nibble below.
            for (int j = 0; j < 32; ++j) qh |= (uint32_t) ((L[j] >> 4) & 1) << j;
            memcpy(p, &qh, 4);
            p += 4;
        }
        // Value j takes the low nibble and value j + 16 the high one, so levels 5 and 9 make 0x95.
        // The mask drops the fifth bit, which qh already holds.
        for (int j = 0; j < 16; ++j) p[j] = (uint8_t) ((L[j] & 15) | (L[j + 16] & 15) << 4);
    }
}

void ref_iq4_nl(const float * x, int64_t n, const float * qw, uint8_t * out) {
    ref_iq4_nl_row(x, n, qw, 7, out);
}

// ---- the row driver: every format quantises a row block by block with its slice of the imatrix ----

struct weighted_case {
    const char * name;
    ggml_type type;
    int block_values;
    int block_bytes;
    // Takes a row rather than a block because the simple formats derive sigma2 from the entire
    // row.
    std::function<void(const float * row, int64_t n, const float * qw, uint8_t * out)> model;
};
TEST_ROW_NAME(weighted_case, name)

template <class Block>
std::function<void(const float *, int64_t, const float *, uint8_t *)> per_block(void (*f)(const float *, const float *, uint8_t *)) {
    // Lifts a model of one super-block to a row by stepping values and importance by 256 and the
    // output by sizeof(Block), which has to equal the case's block_bytes. Q4_K and Q5_K use their
    // own lambdas since their model needs nmax as well.
    return [f](const float * x, int64_t n, const float * qw, uint8_t * out) {
        for (int64_t i = 0; i < n / 256; ++i) f(x + 256 * i, qw + 256 * i, out + sizeof(Block) * i);
    };
}

const weighted_case k_cases[] = {
    {"q2_K", GGML_TYPE_Q2_K, 256, 84, per_block<block_q2_K>(ref_q2_K)},
    {"q3_K", GGML_TYPE_Q3_K, 256, 110, per_block<block_q3_K>(ref_q3_K)},
    {"q4_K", GGML_TYPE_Q4_K, 256, 144,
     [](const float * x, int64_t n, const float * qw, uint8_t * out) {
         for (int64_t i = 0; i < n / 256; ++i) ref_q45_K(15, x + 256 * i, qw + 256 * i, out + 144 * i);
     }},
    {"q5_K", GGML_TYPE_Q5_K, 256, 176,
     [](const float * x, int64_t n, const float * qw, uint8_t * out) {
         for (int64_t i = 0; i < n / 256; ++i) ref_q45_K(31, x + 256 * i, qw + 256 * i, out + 176 * i);
     }},
    {"q6_K", GGML_TYPE_Q6_K, 256, 210, per_block<block_q6_K>(ref_q6_K)},
    {"q4_0", GGML_TYPE_Q4_0, 32, 18, [](const float * x, int64_t n, const float * qw, uint8_t * o) { ref_simple(8, false, x, n, qw, o); }},
    {"q4_1", GGML_TYPE_Q4_1, 32, 20, [](const float * x, int64_t n, const float * qw, uint8_t * o) { ref_simple(15, true, x, n, qw, o); }},
    {"q5_0", GGML_TYPE_Q5_0, 32, 22, [](const float * x, int64_t n, const float * qw, uint8_t * o) { ref_simple(16, false, x, n, qw, o); }},
    {"q5_1", GGML_TYPE_Q5_1, 32, 24, [](const float * x, int64_t n, const float * qw, uint8_t * o) { ref_simple(31, true, x, n, qw, o); }},
    {"iq4_nl", GGML_TYPE_IQ4_NL, 32, 18, ref_iq4_nl},
    {"iq4_xs", GGML_TYPE_IQ4_XS, 256, 136, ref_iq4_xs},
};

// Importance vectors of n entries; none leaves a whole group without weight.
struct importance_kind {
    const char * name;
    std::vector<float> (*make)(size_t n);
};

// The large entry sits at n / 3 + 5, which is 15 for the shortest row of 32 and so in range.
const importance_kind k_importance[] = {
    {"uniform", [](size_t n) { return std::vector<float>(n, 1.0f); }},
    {"one_large", [](size_t n) { std::vector<float> e(n, 0.5f); e[n / 3 + 5] = 1000.0f; return e; }},
    {"zeros_in_places", [](size_t n) {
         std::vector<float> e(n, 2.0f);
         // Every third entry is zero, which still leaves at least ten weighted values in any group
         // of 16.
         for (size_t i = 0; i < n; i += 3) e[i] = 0.0f;
         return e;
     }},
    {"random", [](size_t n) {
         std::vector<float> e = random_row(n, 99);
         for (float & v : e) v = v * v + 0.01f;
         return e;
     }},
};

class WeightedBytes : public ::testing::TestWithParam<weighted_case> {};

TEST_P(WeightedBytes, EqualTheStepByStepModel) {
    const weighted_case & c = GetParam();
    for (int nblocks : {1, 3}) {
        const int64_t n = (int64_t) c.block_values * nblocks;
        for (const importance_kind & imp : k_importance) {
            const std::vector<float> qw = imp.make((size_t) n);
            std::vector<float> x = random_row((size_t) (2 * n), 7 + nblocks, 0.02f);
            // A skewed row too: positive values with a few outliers exercise the minimum search.
            for (int64_t i = n; i < 2 * n; ++i) x[i] = std::fabs(x[i]) + (i % 37 == 0 ? 0.2f : 0.001f);
            // Different fillers, so a byte that neither side writes counts as a mismatch.
            std::vector<uint8_t> got((size_t) (2 * nblocks * c.block_bytes), 0xAB);
            std::vector<uint8_t> want(got.size(), 0xCD);
            ASSERT_EQ(ggml_quantize_chunk(c.type, x.data(), got.data(), 0, 2, n, qw.data()), got.size());
            // The model runs once per row and is given the same qw each time, because the library
            // applies one imatrix row to every row of the matrix.
            for (int r = 0; r < 2; ++r) c.model(x.data() + r * n, n, qw.data(), want.data() + r * nblocks * c.block_bytes);
            // Compared block by block so that a failure names the first wrong block. The index
            // runs on across rows: with three blocks a row, block 4 is the second block of the
            // second row.
            for (size_t b = 0; b < got.size(); b += (size_t) c.block_bytes) {
                EXPECT_EQ(0, memcmp(got.data() + b, want.data() + b, (size_t) c.block_bytes))
                    << imp.name << ", " << nblocks << " block(s), block " << b / c.block_bytes;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, WeightedBytes, ::testing::ValuesIn(k_cases), test_names::param_name);

} // namespace
