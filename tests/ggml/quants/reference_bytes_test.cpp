// The reference quantisers (no importance matrix) of the simple, k-quant and IQ4 formats against scalar
// models written out step by step from the formats' definitions: the stored bytes must agree, block
// for block, on random rows, skewed rows, rows with ties and rows with zero or tiny groups; the
// from_float entries and the whole-row quantisers without importance give the same bytes.
#include "ggml-quants-blocks.h"
#include "ggml-quants.h"
#include "quant_models.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace quant_models;

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

// ---- the simple formats, one block of 32 ----

// 32 codes: the word of fifth bits (when qh is given) and the nibbles (value j low, j + 16 high).
void pack_codes(const int * code, uint8_t * qh, uint8_t * qs) {
    if (qh) {
        uint32_t bits = 0;
        for (int j = 0; j < 32; ++j) bits |= (uint32_t) ((code[j] >> 4) & 1) << j;
        memcpy(qh, &bits, 4);
    }
    for (int j = 0; j < 16; ++j) qs[j] = (uint8_t) ((code[j] & 15) | (code[j + 16] & 15) << 4);
}

// Q4_0 (nmax 8) and Q5_0 (nmax 16): the first largest value maps to code 0.
void ref_symmetric_block(int nmax, const float * x, uint8_t * out) {
    float amax;
    const float max = first_largest(x, 32, amax);
    const float d = max * (nmax == 8 ? -0.125f : -0.0625f);
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    put_half(out, d);
    int code[32];
    for (int j = 0; j < 32; ++j) code[j] = std::min(2 * nmax - 1, (int) (x[j] * id + (nmax + 0.5f)));
    pack_codes(code, nmax == 16 ? out + 2 : nullptr, out + (nmax == 8 ? 2 : 6));
}

// Q4_1 (nmax 15) and Q5_1 (nmax 31): d = (max - min) / nmax, offset the block minimum.
void ref_offset_block(int nmax, const float * x, uint8_t * out) {
    float min = 3.4028235e38f, max = -3.4028235e38f;
    for (int j = 0; j < 32; ++j) {
        if (x[j] < min) min = x[j];
        if (x[j] > max) max = x[j];
    }
    const float d = (max - min) / nmax;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    put_half(out, d);
    put_half(out + 2, min);
    int code[32];
    for (int j = 0; j < 32; ++j) {
        const int t = (int) ((x[j] - min) * id + 0.5f);
        code[j] = nmax == 15 ? std::min(15, t) : t;
    }
    pack_codes(code, nmax == 31 ? out + 4 : nullptr, out + (nmax == 15 ? 4 : 8));
}

// Q8_0 (and Q8_1 with the sum of its codes times the unrounded d).
void ref_q8_block(bool with_sum, const float * x, uint8_t * out) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j) amax = amax > std::fabs(x[j]) ? amax : std::fabs(x[j]);
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    put_half(out, d);
    int8_t * qs = (int8_t *) (out + (with_sum ? 4 : 2));
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
        qs[j] = (int8_t) std::roundf(x[j] * id);
        sum += qs[j];
    }
    if (with_sum) put_half(out + 2, (float) sum * d);
}

// ---- the k-quants, one super-block of 256 ----

void ref_q2_K_block(const float * x, uint8_t * out) {
    block_q2_K b = {};
    int L[256];
    float sc[16], mn[16], w[16];
    float max_scale = 0.0f, max_min = 0.0f;
    for (int j = 0; j < 16; ++j) {
        for (int l = 0; l < 16; ++l) w[l] = std::fabs(x[16 * j + l]);
        sc[j] = ref_scale_min(16, 3, x + 16 * j, w, L + 16 * j, &mn[j], {-0.5f, 0.1f, 15, true});
        if (sc[j] > max_scale) max_scale = sc[j];
        if (mn[j] > max_min) max_min = mn[j];
    }
    if (max_scale > 0.0f) {
        const float iscale = 15.0f / max_scale;
        for (int j = 0; j < 16; ++j) b.scales[j] = (uint8_t) nint(iscale * sc[j]);
        b.d = ggml_fp32_to_fp16(max_scale / 15.0f);
    }
    if (max_min > 0.0f) {
        const float iscale = 15.0f / max_min;
        for (int j = 0; j < 16; ++j) b.scales[j] |= (uint8_t) (nint(iscale * mn[j]) << 4);
        b.dmin = ggml_fp32_to_fp16(max_min / 15.0f);
    }
    finish_q2_K(x, L, b);
    memcpy(out, &b, sizeof(b));
}

void ref_q3_K_block(const float * x, uint8_t * out) {
    block_q3_K b = {};
    int L[256], s[16] = {};
    float sc[16];
    float max_scale = 0.0f, amax = 0.0f;
    for (int j = 0; j < 16; ++j) {
        sc[j] = ref_q3_fit(x + 16 * j, L + 16 * j);
        if (std::fabs(sc[j]) > amax) { amax = std::fabs(sc[j]); max_scale = sc[j]; }
    }
    float d = 0.0f;
    if (max_scale != 0.0f) {
        const float iscale = -32.0f / max_scale;
        for (int j = 0; j < 16; ++j) s[j] = clampi(nint(iscale * sc[j]), -32, 31) + 32;
        d = 1.0f / iscale;
    }
    finish_q3_K(x, L, s, d, b);
    memcpy(out, &b, sizeof(b));
}

// Q4_K (nmax 15) and Q5_K (nmax 31) with their own candidate constants.
void ref_q45_K_block(int nmax, const float * x, uint8_t * out) {
    const min_search search = nmax == 15 ? min_search{-1.0f, 0.1f, 20, false} : min_search{-0.5f, 0.1f, 15, false};
    int L[256], Ls[8], Lm[8];
    float sc[8], mn[8], w[32];
    float max_scale = 0.0f, max_min = 0.0f;
    for (int j = 0; j < 8; ++j) {
        const float * xg = x + 32 * j;
        const float av = std::sqrt(sum_sq(xg, 32) * 0.03125f);
        for (int l = 0; l < 32; ++l) w[l] = av + std::fabs(xg[l]);
        sc[j] = ref_scale_min(32, nmax, xg, w, L + 32 * j, &mn[j], search);
        if (sc[j] > max_scale) max_scale = sc[j];
        if (mn[j] > max_min) max_min = mn[j];
    }
    const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
    const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;
    for (int j = 0; j < 8; ++j) {
        Ls[j] = std::min(63, (int) (uint8_t) nint(inv_scale * sc[j]));
        Lm[j] = std::min(63, (int) (uint8_t) nint(inv_min * mn[j]));
    }
    finish_q45_K(nmax, x, L, Ls, Lm, max_scale / 63.0f, max_min / 63.0f, out);
}

struct reference_case {
    const char * name;
    ggml_type type;
    int block_values;
    int block_bytes;
    void (*model)(const float * x, uint8_t * out); // one block
    void (*reference)(const float * x, void * y, int64_t k);
    void (*from_float)(const float * x, void * y, int64_t k);
    // The whole-row quantiser without importance, where it is not the reference (one block).
    void (*rows_model)(const float * x, uint8_t * out) = nullptr;
};
TEST_ROW_NAME(reference_case, name)

const reference_case k_cases[] = {
    {"q4_0", GGML_TYPE_Q4_0, 32, 18, [](const float * x, uint8_t * o) { ref_symmetric_block(8, x, o); },
     quantize_row_q4_0_reference, quantize_row_q4_0},
    {"q5_0", GGML_TYPE_Q5_0, 32, 22, [](const float * x, uint8_t * o) { ref_symmetric_block(16, x, o); },
     quantize_row_q5_0_reference, quantize_row_q5_0},
    {"q4_1", GGML_TYPE_Q4_1, 32, 20, [](const float * x, uint8_t * o) { ref_offset_block(15, x, o); },
     quantize_row_q4_1_reference, quantize_row_q4_1},
    {"q5_1", GGML_TYPE_Q5_1, 32, 24, [](const float * x, uint8_t * o) { ref_offset_block(31, x, o); },
     quantize_row_q5_1_reference, quantize_row_q5_1},
    {"q8_0", GGML_TYPE_Q8_0, 32, 34, [](const float * x, uint8_t * o) { ref_q8_block(false, x, o); },
     quantize_row_q8_0_reference, nullptr},
    {"q8_1", GGML_TYPE_Q8_1, 32, 36, [](const float * x, uint8_t * o) { ref_q8_block(true, x, o); },
     quantize_row_q8_1_reference, nullptr},
    {"q2_K", GGML_TYPE_Q2_K, 256, 84, ref_q2_K_block, quantize_row_q2_K_reference, quantize_row_q2_K},
    {"q3_K", GGML_TYPE_Q3_K, 256, 110, ref_q3_K_block, quantize_row_q3_K_reference, quantize_row_q3_K},
    {"q4_K", GGML_TYPE_Q4_K, 256, 144, [](const float * x, uint8_t * o) { ref_q45_K_block(15, x, o); },
     quantize_row_q4_K_reference, quantize_row_q4_K},
    {"q5_K", GGML_TYPE_Q5_K, 256, 176, [](const float * x, uint8_t * o) { ref_q45_K_block(31, x, o); },
     quantize_row_q5_K_reference, quantize_row_q5_K},
    {"q6_K", GGML_TYPE_Q6_K, 256, 210, [](const float * x, uint8_t * o) { ref_q6_K(x, nullptr, o); },
     quantize_row_q6_K_reference, quantize_row_q6_K},
    // The row quantiser keeps its first fit; the whole-row one searches seven steps either side.
    {"iq4_nl", GGML_TYPE_IQ4_NL, 32, 18, [](const float * x, uint8_t * o) { ref_iq4_nl_row(x, 32, nullptr, -1, o); },
     quantize_row_iq4_nl_reference, quantize_row_iq4_nl,
     [](const float * x, uint8_t * o) { ref_iq4_nl_row(x, 32, nullptr, 7, o); }},
    {"iq4_xs", GGML_TYPE_IQ4_XS, 256, 136, [](const float * x, uint8_t * o) { ref_iq4_xs(x, 256, nullptr, o); },
     quantize_row_iq4_xs_reference, quantize_row_iq4_xs},
};

// Rows of n values, each probing a part of the searches.
struct row_kind {
    const char * name;
    std::vector<float> (*make)(size_t n);
};

const row_kind k_rows[] = {
    {"normal", [](size_t n) { return random_row(n, 11); }},
    {"small", [](size_t n) { return random_row(n, 12, 0.003f); }},
    // Positive values with outliers: the minimum and its search leave 0.
    {"skewed", [](size_t n) {
         std::vector<float> x = random_row(n, 13, 0.02f);
         for (size_t i = 0; i < n; ++i) x[i] = std::fabs(x[i]) + (i % 37 == 0 ? 0.2f : 0.001f);
         return x;
     }},
    // Values on a coarse grid: ties between candidates and halves in the rounding.
    {"grid", [](size_t n) {
         std::vector<float> x = random_row(n, 14);
         for (float & v : x) v = std::round(v * 4.0f) * 0.5f;
         return x;
     }},
    // Zero groups and groups far below the rest beside ordinary ones.
    {"zero_and_tiny_groups", [](size_t n) {
         std::vector<float> x = random_row(n, 15);
         for (size_t i = 0; i < n; ++i) {
             if ((i / 16) % 5 == 1) x[i] = 0.0f;
             if ((i / 16) % 7 == 3) x[i] *= 1e-17f;
         }
         return x;
     }},
    {"negative", [](size_t n) {
         std::vector<float> x = random_row(n, 16);
         for (float & v : x) v = -std::fabs(v) - 0.5f;
         return x;
     }},
};

class ReferenceBytes : public ::testing::TestWithParam<reference_case> {};

TEST_P(ReferenceBytes, EqualTheStepByStepModel) {
    const reference_case & c = GetParam();
    const int nblocks = c.block_values == 32 ? 64 : 16;
    const int64_t n = (int64_t) c.block_values * nblocks;
    for (const row_kind & kind : k_rows) {
        const std::vector<float> x = kind.make((size_t) n);
        std::vector<uint8_t> got((size_t) (nblocks * c.block_bytes), 0xAB);
        std::vector<uint8_t> want(got.size(), 0xCD);
        c.reference(x.data(), got.data(), n);
        for (int b = 0; b < nblocks; ++b) c.model(x.data() + b * c.block_values, want.data() + b * c.block_bytes);
        for (int b = 0; b < nblocks; ++b) {
            EXPECT_EQ(0, memcmp(got.data() + b * c.block_bytes, want.data() + b * c.block_bytes, (size_t) c.block_bytes))
                << kind.name << ", block " << b;
        }
        if (c.from_float) {
            std::vector<uint8_t> via(got.size(), 0x11);
            c.from_float(x.data(), via.data(), n);
            EXPECT_EQ(via, got) << kind.name << ": from_float";
        }
        if (c.type != GGML_TYPE_Q8_1) {
            std::vector<uint8_t> rows(got.size(), 0x22);
            ASSERT_EQ(ggml_quantize_chunk(c.type, x.data(), rows.data(), 0, nblocks, c.block_values, nullptr), rows.size());
            if (c.rows_model) {
                for (int b = 0; b < nblocks; ++b) c.rows_model(x.data() + b * c.block_values, want.data() + b * c.block_bytes);
            }
            EXPECT_EQ(rows, want) << kind.name << ": whole rows without importance";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ReferenceBytes, ::testing::ValuesIn(k_cases), test_names::param_name);

} // namespace
