// The AVX-512 forms of the Q2_K .. Q6_K, IQ4_XS and IQ4_NL dots against their AVX2 forms, bit for bit:
// random rows of every length the row loop distinguishes, rows of extreme codes (largest codes,
// scales and activations, where a saturating pair sum would show), and the traits' entry, which
// must run the AVX-512 form where the processor has it. The same for the several-row products
// (Q4_0, Q2_K .. Q6_K, IQ4_XS) against the one-row dots, 1 to 4 rows. Skipped on processors without it (the lane-model tests
// check whichever form runs there).
#include "dot-avx512.h"
#include "dot_test_rows.h"
#include "ggml-quants-blocks.h"
#include "ggml-quants.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cstring>
#include <initializer_list>
#include <random>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

// One signature for all formats lets a table hold them. The tests multiply one row by one row,
// passing 0 for the three size_t arguments and 1 for the last.
typedef void (*vec_dot_fn)(int, float *, size_t, const void *, size_t, const void *, size_t, int);

struct avx512_dot_case {
    const char *                  name;
    vec_dot_fn                    avx2, avx512, entry;
    size_t                        block_bytes;
    // Copying a case copies only a view of the offsets; the array behind it lives as long as
    // k_cases. A case built from a temporary list elsewhere could outlive its offsets.
    std::initializer_list<size_t> half_offsets; // the block's half-precision factors
};
TEST_ROW_NAME(avx512_dot_case, name)

const avx512_dot_case k_cases[] = {
    {"q2_K", ggml_vec_dot_q2_K_q8_K_avx2, ggml_vec_dot_q2_K_q8_K_avx512, ggml_vec_dot_q2_K_q8_K, sizeof(block_q2_K), {80, 82}},
    {"q3_K", ggml_vec_dot_q3_K_q8_K_avx2, ggml_vec_dot_q3_K_q8_K_avx512, ggml_vec_dot_q3_K_q8_K, sizeof(block_q3_K), {108}},
    {"q4_K", ggml_vec_dot_q4_K_q8_K_avx2, ggml_vec_dot_q4_K_q8_K_avx512, ggml_vec_dot_q4_K_q8_K, sizeof(block_q4_K), {0, 2}},
    {"q5_K", ggml_vec_dot_q5_K_q8_K_avx2, ggml_vec_dot_q5_K_q8_K_avx512, ggml_vec_dot_q5_K_q8_K, sizeof(block_q5_K), {0, 2}},
    {"q6_K", ggml_vec_dot_q6_K_q8_K_avx2, ggml_vec_dot_q6_K_q8_K_avx512, ggml_vec_dot_q6_K_q8_K, sizeof(block_q6_K), {208}},
    {"iq4_xs", ggml_vec_dot_iq4_xs_q8_K_avx2, ggml_vec_dot_iq4_xs_q8_K_avx512, ggml_vec_dot_iq4_xs_q8_K,
     sizeof(block_iq4_xs), {0}},
};

// Takes the block size and factor offsets from the case, so one helper serves every format. The
// tests pass byte = -1 for random rows and a value from 0 to 255 for extreme ones.
std::vector<uint8_t> weights(const avx512_dot_case & c, std::mt19937 & rng, int nb, int byte) {
    return random_weight_blocks(c.block_bytes, c.half_offsets, rng, nb, byte);
}

// The tests pass code = 0 for random rows and 127 or -127 for extreme ones.
std::vector<block_q8_K> activations(std::mt19937 & rng, int nb, int code) {
    return random_q8_K_blocks(rng, nb, code);
}

// Comparing the bits tells -0 from +0 and lets two identical NaNs match, which == on floats would
// do the other way round.
uint32_t bits(float v) {
    uint32_t b;
    memcpy(&b, &v, sizeof(b));
    return b;
}

class Avx512Dot : public ::testing::TestWithParam<avx512_dot_case> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no AVX-512 instruction is reached
        // on a processor that would trap on it.
        if (!quant_has_avx512_gfni_dots()) GTEST_SKIP() << "this processor has no AVX-512 (BW, VL, VNNI, VBMI), BMI2 or GFNI";
    }

    // Both forms (and the entry) on one pair of rows of n values.
    void expect_same(const std::vector<uint8_t> & x, const std::vector<block_q8_K> & y, int n, const char * what) {
        const avx512_dot_case & c = GetParam();
        // Three different start values make a form that never writes its result show up as a
        // mismatch, even if two of them leave it unwritten.
        float want = -1.0f, got = -2.0f, entry = -3.0f;
        c.avx2(n, &want, 0, x.data(), 0, y.data(), 0, 1);
        c.avx512(n, &got, 0, x.data(), 0, y.data(), 0, 1);
        c.entry(n, &entry, 0, x.data(), 0, y.data(), 0, 1);
        // ASSERT_EQ returns from this helper only, so a calling loop goes on to its next row after
        // a mismatch.
        ASSERT_EQ(bits(got), bits(want)) << what << ", n = " << n << ": " << got << " vs " << want;
        ASSERT_EQ(bits(entry), bits(got)) << what << ", n = " << n << ": the entry did not run the AVX-512 form";
    }
};

TEST_P(Avx512Dot, BitEqualToAvx2OnRandomRows) {
    std::mt19937 rng(2024);
    for (int row = 0; row < 600; ++row) {
        // The length cycles through 1 to 17 blocks: row 16 gives 17 and row 17 gives 1 again, so
        // 600 rows visit each length at least 35 times.
        const int nb = 1 + row % 17;
        expect_same(weights(GetParam(), rng, nb, -1), activations(rng, nb, 0), QK_K * nb, "random row");
    }
}

TEST_P(Avx512Dot, BitEqualToAvx2OnExtremeCodes) {
    std::mt19937 rng(9);
    // As pairs of nibbles these bytes are the codes 0, 15, 8 and 7: the two ends of the range and
    // the two middle codes, where a signed reading changes sign. In Q4_K, 0xFF also sets the 6-bit
    // scales and minimums to 63.
    for (int byte : {0x00, 0xFF, 0x88, 0x77}) {
        // Both signs push the sums towards both ends of their range: two raw 6-bit codes of 63
        // against 127 add up to 2 * 63 * 127 = 16002, and against -127 to -16002.
        for (int code : {127, -127}) {
            expect_same(weights(GetParam(), rng, 3, byte), activations(rng, 3, code), 3 * QK_K, "extreme row");
        }
    }
}

TEST_P(Avx512Dot, PartialAndEmptyRowsAsAvx2) {
    std::mt19937 rng(11);
    const std::vector<uint8_t> x = weights(GetParam(), rng, 2, -1);
    const std::vector<block_q8_K> y = activations(rng, 2, 0);
    // With 256 values to a block, 255 is short of one block, while 300 and 511 are one block plus
    // 44 or 255 values. None passes the 512 values allocated. The test asks only that the forms
    // agree on such lengths and does not state what the result should be.
    for (int n : {0, 255, -256, 300, 511}) expect_same(x, y, n, "short row");
}

INSTANTIATE_TEST_SUITE_P(Formats, Avx512Dot, ::testing::ValuesIn(k_cases), test_names::param_name);

// Q4_0 rows `stride` bytes apart (a gap between them, so a row read as its neighbour shows) of nb
// blocks: every byte from `byte` (random when negative), finite scales.
std::vector<block_q4_0> q4_0_rows(std::mt19937 & rng, int nb, int n_rows, int stride_blocks, int byte) {
    // The last row needs no gap after it: 4 rows of 7 blocks with a stride of 10 take 10 * 3 + 7 =
    // 37 blocks. The gaps are filled like the rows, so a wrong stride reads valid blocks with
    // other factors, not zeros.
    std::vector<block_q4_0>               x((size_t) (stride_blocks * (n_rows - 1) + nb));
    std::uniform_real_distribution<float> u(-0.02f, 0.02f);
    for (block_q4_0 & b : x) {
        b.d = ggml_fp32_to_fp16(u(rng));
        for (uint8_t & q : b.qs) q = byte < 0 ? (uint8_t) rng() : (uint8_t) byte;
    }
    return x;
}

std::vector<block_q8_0> q8_0_row(std::mt19937 & rng, int nb, int code) {
    std::vector<block_q8_0>               y((size_t) nb);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (block_q8_0 & b : y) {
        b.d = ggml_fp32_to_fp16(u(rng));
        // Code 0 selects random values, so a row of constant zeros cannot be asked for. The
        // remainder minus 127 spans -127 to 127 and leaves out -128.
        for (int8_t & q : b.qs) q = (int8_t) (code == 0 ? (int) (rng() % 255) - 127 : code);
    }
    return y;
}

class Avx512Q4_0Rows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quant_has_avx512_gfni_dots()) GTEST_SKIP() << "this processor has no AVX-512 (BW, VL, VNNI, VBMI), BMI2 or GFNI";
    }

    // Every row of both several-row forms and of the entry against the one-row dot.
    static void expect_row_dots(const std::vector<block_q4_0> & x, int stride_blocks, const std::vector<block_q8_0> & y,
                                int n, int n_rows, const char * what) {
        // The several-row forms take the stride in bytes, while the one-row call below steps a
        // typed pointer by blocks; both must reach the same row r.
        const size_t bx = sizeof(block_q4_0) * (size_t) stride_blocks;
        // There is room for four results, so n_rows must not exceed 4. With fewer rows the other
        // slots stay unset and are not read.
        float        got[4], entry[4], avx2[4];
        ggml_vec_dot_rows_q4_0_q8_0_avx512(n, got, x.data(), bx, y.data(), n_rows);
        ggml_vec_dot_rows_q4_0_q8_0(n, entry, x.data(), bx, y.data(), n_rows);
        ggml_vec_dot_rows_q4_0_q8_0_avx2(n, avx2, x.data(), bx, y.data(), n_rows);
        for (int r = 0; r < n_rows; ++r) {
            float want = -1.0f;
            // Each row is computed again alone, which ties every several-row result to its own row
            // and exposes swapped or mixed results.
            ggml_vec_dot_q4_0_q8_0(n, &want, 0, x.data() + r * stride_blocks, 0, y.data(), 0, 1);
            ASSERT_EQ(bits(got[r]), bits(want)) << what << ", n = " << n << ", row " << r << " of " << n_rows << ": "
                                                << got[r] << " vs " << want;
            ASSERT_EQ(bits(avx2[r]), bits(want)) << what << ", n = " << n << ", row " << r << " (AVX2 form)";
            ASSERT_EQ(bits(entry[r]), bits(got[r])) << what << ": the entry did not run the AVX-512 form";
        }
    }
};

TEST_F(Avx512Q4_0Rows, EveryRowBitEqualToTheOneRowDot) {
    std::mt19937 rng(77);
    // Eight blocks share one gathering of the scales; the rest go one by one.
    for (int nb : {1, 7, 8, 9, 15, 16, 17, 128, 131}) {
        for (int n_rows = 1; n_rows <= 4; ++n_rows) {
            const int stride = nb + 3;
            expect_row_dots(q4_0_rows(rng, nb, n_rows, stride, -1), stride, q8_0_row(rng, nb, 0), QK8_0 * nb, n_rows,
                            "random rows");
        }
    }
}

TEST_F(Avx512Q4_0Rows, ExtremeCodesAndShortRowsAsTheOneRowDot) {
    std::mt19937 rng(5);
    for (int byte : {0x00, 0xFF, 0x88, 0x77}) {
        for (int code : {127, -127}) {
            // The stride equals the row length here, so the rows lie back to back. Their 17 blocks
            // make two groups of eight and one block over.
            expect_row_dots(q4_0_rows(rng, 17, 4, 17, byte), 17, q8_0_row(rng, 17, code), 17 * QK8_0, 4, "extreme rows");
        }
    }
    const std::vector<block_q4_0> x = q4_0_rows(rng, 9, 4, 9, -1);
    const std::vector<block_q8_0> y = q8_0_row(rng, 9, 0);
    // With 32 values to a block, 8 * QK8_0 + 31 = 287 stops one value short of the ninth block,
    // after a full group of eight. The largest length, 288, uses all 9 blocks of each row.
    for (int n : {0, 31, -32, 8 * QK8_0 + 31, 9 * QK8_0}) expect_row_dots(x, 9, y, n, 4, "short row");
}

// IQ4_NL (32-value blocks against Q8_0): both forms and the entry on rows of every length the loop
// distinguishes (pairs of blocks, eight at once, an odd last block), extreme codes, short rows.
class Avx512Iq4Nl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quant_has_avx512_gfni_dots()) GTEST_SKIP() << "this processor has no AVX-512 (BW, VL, VNNI, VBMI), BMI2 or GFNI";
    }

    // Builds a single row, so there is no stride; a negative byte asks for random codes. The
    // factors may be negative but stay finite.
    static std::vector<block_iq4_nl> row(std::mt19937 & rng, int nb, int byte) {
        std::vector<block_iq4_nl>             x((size_t) nb);
        std::uniform_real_distribution<float> u(-0.02f, 0.02f);
        for (block_iq4_nl & b : x) {
            b.d = ggml_fp32_to_fp16(u(rng));
            for (uint8_t & q : b.qs) q = byte < 0 ? (uint8_t) rng() : (uint8_t) byte;
        }
        return x;
    }

    // Takes the AVX2 form as the reference, then holds the AVX-512 form to it and the entry to the
    // AVX-512 result. The rows must hold at least n values.
    static void expect_same(const std::vector<block_iq4_nl> & x, const std::vector<block_q8_0> & y, int n, const char * what) {
        float want = -1.0f, got = -2.0f, entry = -3.0f;
        ggml_vec_dot_iq4_nl_q8_0_avx2(n, &want, 0, x.data(), 0, y.data(), 0, 1);
        ggml_vec_dot_iq4_nl_q8_0_avx512(n, &got, 0, x.data(), 0, y.data(), 0, 1);
        ggml_vec_dot_iq4_nl_q8_0(n, &entry, 0, x.data(), 0, y.data(), 0, 1);
        ASSERT_EQ(bits(got), bits(want)) << what << ", n = " << n << ": " << got << " vs " << want;
        ASSERT_EQ(bits(entry), bits(got)) << what << ", n = " << n << ": the entry did not run the AVX-512 form";
    }
};

TEST_F(Avx512Iq4Nl, BitEqualToAvx2OnRandomRows) {
    std::mt19937 rng(41);
    // Together the lengths reach each path alone and combined: 1 is only an odd block, 2 only a
    // pair, 8 only a group, and 131 is 16 groups, a pair and an odd block.
    for (int nb : {1, 2, 3, 7, 8, 9, 10, 15, 16, 17, 128, 131}) {
        for (int k = 0; k < 20; ++k) expect_same(row(rng, nb, -1), q8_0_row(rng, nb, 0), QK4_NL * nb, "random row");
    }
}

TEST_F(Avx512Iq4Nl, ExtremeCodesAndShortRowsAsAvx2) {
    std::mt19937 rng(43);
    for (int byte : {0x00, 0xFF, 0x88, 0x77}) {
        // Eleven blocks are eight, a pair and an odd last one, so the extreme codes pass through
        // all three paths in one call.
        for (int code : {127, -127}) expect_same(row(rng, 11, byte), q8_0_row(rng, 11, code), 11 * QK4_NL, "extreme row");
    }
    const std::vector<block_iq4_nl> x = row(rng, 9, -1);
    const std::vector<block_q8_0>   y = q8_0_row(rng, 9, 0);
    // The length 287 ends inside the ninth block, and 31 and 0 hold no whole block.
    for (int n : {0, 31, -32, 8 * QK4_NL + 31, 9 * QK4_NL}) expect_same(x, y, n, "short row");
}

// The several-row forms of the 256-value formats: rows of nb blocks, `stride_blocks` apart, against
// one activation row; every row against both one-row forms, and the matrix-vector entry is the form.
typedef void (*vec_dot_rows_fn)(int, float *, const void *, size_t, const void *, int);

struct avx512_rows_case {
    const char *            name;
    // A reference to an element of k_cases, picked by position in the table below. Reordering
    // k_cases would pair a several-row form with another format's block size and one-row dots, so
    // both tables must change together.
    const avx512_dot_case & format;
    vec_dot_rows_fn         rows;
    ggml_type               type;
};
TEST_ROW_NAME(avx512_rows_case, name)

const avx512_rows_case k_rows_cases[] = {
    {"q2_K", k_cases[0], ggml_vec_dot_rows_q2_K_q8_K_avx512, GGML_TYPE_Q2_K},
    {"q3_K", k_cases[1], ggml_vec_dot_rows_q3_K_q8_K_avx512, GGML_TYPE_Q3_K},
    {"q4_K", k_cases[2], ggml_vec_dot_rows_q4_K_q8_K_avx512, GGML_TYPE_Q4_K},
    {"q5_K", k_cases[3], ggml_vec_dot_rows_q5_K_q8_K_avx512, GGML_TYPE_Q5_K},
    {"q6_K", k_cases[4], ggml_vec_dot_rows_q6_K_q8_K_avx512, GGML_TYPE_Q6_K},
    {"iq4_xs", k_cases[5], ggml_vec_dot_rows_iq4_xs_q8_K_avx512, GGML_TYPE_IQ4_XS},
};

class Avx512Rows : public ::testing::TestWithParam<avx512_rows_case> {
protected:
    void SetUp() override {
        if (!quant_has_avx512_gfni_dots()) GTEST_SKIP() << "this processor has no AVX-512 (BW, VL, VNNI, VBMI), BMI2 or GFNI";
    }

    void expect_row_dots(const std::vector<uint8_t> & x, int stride_blocks, const std::vector<block_q8_K> & y, int n,
                         int n_rows, const char * what) {
        const avx512_rows_case & c  = GetParam();
        // The weights are raw bytes, so the stride is scaled by the format's block size: Q4_K
        // blocks of 144 bytes with a stride of 5 put the rows 720 bytes apart.
        const size_t             bx = c.format.block_bytes * (size_t) stride_blocks;
        float                    got[4];
        c.rows(n, got, x.data(), bx, y.data(), n_rows);
        for (int r = 0; r < n_rows; ++r) {
            float want = -1.0f, avx2 = -2.0f;
            // The AVX-512 one-row form is the reference for the several-row result, and the AVX2
            // form is then compared with the same value, so a pass means all three agree on row r.
            c.format.avx512(n, &want, 0, x.data() + r * bx, 0, y.data(), 0, 1);
            c.format.avx2(n, &avx2, 0, x.data() + r * bx, 0, y.data(), 0, 1);
            ASSERT_EQ(bits(got[r]), bits(want)) << what << ", n = " << n << ", row " << r << " of " << n_rows << ": "
                                                << got[r] << " vs " << want;
            ASSERT_EQ(bits(avx2), bits(want)) << what << ", n = " << n << ", row " << r << " (AVX2 one-row form)";
        }
    }
};

TEST_P(Avx512Rows, EveryRowBitEqualToTheOneRowDot) {
    const avx512_rows_case & c = GetParam();
    // The lookup by type must return this very function. EXPECT_EQ lets the row comparisons run
    // even when it does not, and SetUp limits the check to processors that have the instructions.
    EXPECT_EQ(ggml_get_vec_dot_rows(c.type), c.rows);
    std::mt19937 rng(31);
    for (int nb : {1, 2, 3, 16, 17}) {
        for (int n_rows = 1; n_rows <= 4; ++n_rows) {
            const int stride = nb + 2;
            // The buffer ends with the last row's final block: nb = 3 and 4 rows give a stride of
            // 5 and 5 * 3 + 3 = 18 blocks. The single activation row has nb blocks and is shared
            // by all rows.
            expect_row_dots(weights(c.format, rng, stride * (n_rows - 1) + nb, -1), stride, activations(rng, nb, 0),
                            QK_K * nb, n_rows, "random rows");
        }
    }
}

TEST_P(Avx512Rows, ExtremeCodesAndShortRowsAsTheOneRowDot) {
    const avx512_rows_case & c = GetParam();
    std::mt19937             rng(13);
    for (int byte : {0x00, 0xFF, 0x88, 0x77}) {
        for (int code : {127, -127}) {
            // Four rows of three blocks with a stride of 3 leave no gap, so each row starts where
            // the one before it ends.
            expect_row_dots(weights(c.format, rng, 4 * 3, byte), 3, activations(rng, 3, code), 3 * QK_K, 4, "extreme rows");
        }
    }
    const std::vector<uint8_t>    x = weights(c.format, rng, 4 * 2, -1);
    const std::vector<block_q8_K> y = activations(rng, 2, 0);
    // Each row holds two blocks, 512 values, so even 511 stays within its own row. All four rows
    // must agree with the one-row forms on these lengths too, including zero and the negative one.
    for (int n : {0, 255, -256, 300, 511}) expect_row_dots(x, 2, y, n, 4, "short row");
}

INSTANTIATE_TEST_SUITE_P(Formats, Avx512Rows, ::testing::ValuesIn(k_rows_cases), test_names::param_name);

} // namespace
