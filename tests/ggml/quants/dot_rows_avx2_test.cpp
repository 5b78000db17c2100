// The AVX2 several-row products of matrix-vector products (Q4_0, Q8_0, Q4_K, Q5_K, Q6_K, IQ4_XS)
// against the AVX2 one-row dots, bit for bit: rows `stride` blocks apart (a gap between them, so a
// row read as its neighbour shows), 1 to 4 rows, every row length the loops distinguish, rows of
// extreme codes and short rows; and where the AVX-512 forms do not run, the matrix-vector entry is
// the AVX2 form. These run wherever AVX2 does (the one-row dots are pinned to the lane models
// elsewhere).
#include "dot-avx512.h"
#include "dot_test_rows.h"
#include "ggml-quants-blocks.h"
#include "ggml-quants.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

typedef void (*vec_dot_fn)(int, float *, size_t, const void *, size_t, const void *, size_t, int);
typedef void (*vec_dot_rows_fn)(int, float *, const void *, size_t, const void *, int);

struct avx2_rows_case {
    const char *                  name;
    ggml_type                     type;
    vec_dot_rows_fn               rows;
    vec_dot_fn                    one_row;
    size_t                        block_bytes;
    int                           block_values;
    std::initializer_list<size_t> half_offsets; // the block's half-precision factors
    bool                          q8_k;         // activations in Q8_K (else Q8_0)
};
TEST_ROW_NAME(avx2_rows_case, name)

const avx2_rows_case k_cases[] = {
    {"q4_0", GGML_TYPE_Q4_0, ggml_vec_dot_rows_q4_0_q8_0_avx2, ggml_vec_dot_q4_0_q8_0, sizeof(block_q4_0), QK4_0, {0}, false},
    {"q8_0", GGML_TYPE_Q8_0, ggml_vec_dot_rows_q8_0_q8_0, ggml_vec_dot_q8_0_q8_0, sizeof(block_q8_0), QK8_0, {0}, false},
    {"q4_K", GGML_TYPE_Q4_K, ggml_vec_dot_rows_q4_K_q8_K_avx2, ggml_vec_dot_q4_K_q8_K_avx2, sizeof(block_q4_K), QK_K, {0, 2},
     true},
    {"q5_K", GGML_TYPE_Q5_K, ggml_vec_dot_rows_q5_K_q8_K_avx2, ggml_vec_dot_q5_K_q8_K_avx2, sizeof(block_q5_K), QK_K, {0, 2},
     true},
    {"q6_K", GGML_TYPE_Q6_K, ggml_vec_dot_rows_q6_K_q8_K_avx2, ggml_vec_dot_q6_K_q8_K_avx2, sizeof(block_q6_K), QK_K, {208},
     true},
    {"iq4_xs", GGML_TYPE_IQ4_XS, ggml_vec_dot_rows_iq4_xs_q8_K_avx2, ggml_vec_dot_iq4_xs_q8_K_avx2, sizeof(block_iq4_xs),
     QK_K, {0}, true},
};

uint32_t bits(float v) {
    uint32_t b;
    memcpy(&b, &v, sizeof(b));
    return b;
}

std::vector<uint8_t> weights(const avx2_rows_case & c, std::mt19937 & rng, int nb, int byte) {
    return random_weight_blocks(c.block_bytes, c.half_offsets, rng, nb, byte);
}

// One activation row of nb blocks of the case's partner type, codes in -127..127 (or all `code`),
// Q8_K with the group sums of its codes.
std::vector<uint8_t> activations(const avx2_rows_case & c, std::mt19937 & rng, int nb, int code) {
    if (c.q8_k) {
        const std::vector<block_q8_K> y = random_q8_K_blocks(rng, nb, code);
        std::vector<uint8_t>          out(sizeof(block_q8_K) * y.size());
        memcpy(out.data(), y.data(), out.size());
        return out;
    }
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<block_q8_0>               y((size_t) nb);
    for (block_q8_0 & b : y) {
        b.d = ggml_fp32_to_fp16(u(rng));
        for (int8_t & q : b.qs) q = (int8_t) (code == 0 ? (int) (rng() % 255) - 127 : code);
    }
    std::vector<uint8_t> out(sizeof(block_q8_0) * y.size());
    memcpy(out.data(), y.data(), out.size());
    return out;
}

class Avx2Rows : public ::testing::TestWithParam<avx2_rows_case> {
protected:
    void expect_row_dots(const std::vector<uint8_t> & x, int stride_blocks, const std::vector<uint8_t> & y, int n,
                         int n_rows, const char * what) {
        const avx2_rows_case & c  = GetParam();
        const size_t           bx = c.block_bytes * (size_t) stride_blocks;
        float                  got[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
        c.rows(n, got, x.data(), bx, y.data(), n_rows);
        for (int r = 0; r < n_rows; ++r) {
            float want = -2.0f;
            c.one_row(n, &want, 0, x.data() + r * bx, 0, y.data(), 0, 1);
            ASSERT_EQ(bits(got[r]), bits(want)) << what << ", n = " << n << ", row " << r << " of " << n_rows << ": "
                                                << got[r] << " vs " << want;
        }
    }
};

TEST_P(Avx2Rows, EveryRowBitEqualToTheOneRowDot) {
    const avx2_rows_case & c = GetParam();
    std::mt19937           rng(29);
    // The 32-value forms take eight blocks at a time where they can; the rest go one by one.
    const std::vector<int> lengths = c.block_values == QK_K ? std::vector<int>{1, 2, 3, 16, 17}
                                                            : std::vector<int>{1, 7, 8, 9, 17, 128, 131};
    for (int nb : lengths) {
        for (int n_rows = 1; n_rows <= 4; ++n_rows) {
            const int stride = nb + 2;
            expect_row_dots(weights(c, rng, stride * (n_rows - 1) + nb, -1), stride, activations(c, rng, nb, 0),
                            c.block_values * nb, n_rows, "random rows");
        }
    }
}

TEST_P(Avx2Rows, ExtremeCodesAndShortRowsAsTheOneRowDot) {
    const avx2_rows_case & c = GetParam();
    std::mt19937           rng(17);
    for (int byte : {0x00, 0xFF, 0x88, 0x77}) {
        for (int code : {127, -127}) {
            expect_row_dots(weights(c, rng, 4 * 9, byte), 9, activations(c, rng, 9, code), 9 * c.block_values, 4,
                            "extreme rows");
        }
    }
    const std::vector<uint8_t> x = weights(c, rng, 4 * 9, -1);
    const std::vector<uint8_t> y = activations(c, rng, 9, 0);
    for (int n : {0, c.block_values - 1, -c.block_values, 8 * c.block_values + c.block_values - 1, 9 * c.block_values}) {
        expect_row_dots(x, 9, y, n, 4, "short row");
    }
}

// Weights are seldom 32-byte aligned in memory (blocks of 18, 136 or 144 bytes): rows copied to
// every offset a block can have within 32 bytes give the bits the one-row dot gives on the rows
// where they were made (blocks hold 16-bit fields and row sizes are even: rows lie on even
// addresses).
TEST_P(Avx2Rows, RowsAtEveryEvenOffsetAsTheOneRowDot) {
    const avx2_rows_case &     c = GetParam();
    std::mt19937               rng(41);
    const int                  nb = c.block_values == QK_K ? 3 : 17, stride = nb + 1;
    const std::vector<uint8_t> x  = weights(c, rng, 4 * stride, -1);
    const std::vector<uint8_t> y  = activations(c, rng, nb, 0);
    const size_t               bx = c.block_bytes * (size_t) stride;
    std::vector<uint8_t>       moved(x.size() + 128);
    const size_t               base = (64 - (reinterpret_cast<uintptr_t>(moved.data()) % 64)) % 64;
    for (size_t offset = 0; offset < 32; offset += 2) {
        uint8_t * at = moved.data() + base + offset;
        memcpy(at, x.data(), x.size());
        float got[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
        c.rows(c.block_values * nb, got, at, bx, y.data(), 4);
        for (int r = 0; r < 4; ++r) {
            float want = -2.0f;
            c.one_row(c.block_values * nb, &want, 0, x.data() + r * bx, 0, y.data(), 0, 1);
            ASSERT_EQ(bits(got[r]), bits(want)) << "offset " << offset << ", row " << r << ": " << got[r] << " vs " << want;
        }
    }
}

// One factor of one block of one row far out of scale (about a thousand times the others), each
// (factor, row, block) in turn: a factor read for the wrong row or block, or added in another
// order, shows in the bits of the rows beside the one-row dots. The 32-value rows end after a
// whole number of three-block steps and one or two blocks past it.
TEST_P(Avx2Rows, EachBlockFactorStaysWithItsRowAndBlock) {
    const avx2_rows_case & c = GetParam();
    std::mt19937           rng(53);
    const ggml_fp16_t      large = ggml_fp32_to_fp16(8.0f);
    for (int nb : c.block_values == QK_K ? std::vector<int>{3} : std::vector<int>{9, 10, 11}) {
        const int                  stride = nb + 1;
        const std::vector<uint8_t> x      = weights(c, rng, 4 * stride, -1);
        const std::vector<uint8_t> y      = activations(c, rng, nb, 0);
        for (size_t offset : c.half_offsets) {
            for (int r = 0; r < 4; ++r) {
                for (int b = 0; b < nb; ++b) {
                    std::vector<uint8_t> one = x;
                    memcpy(one.data() + c.block_bytes * (size_t) (r * stride + b) + offset, &large, sizeof(large));
                    expect_row_dots(one, stride, y, c.block_values * nb, 4, "one large factor");
                }
            }
        }
    }
}

// Where the AVX-512 forms do not run, matrix-vector products take these forms (Q4_0 through its
// entry, which picks the form once).
TEST_P(Avx2Rows, TheMatrixVectorEntryIsTheAvx2Form) {
    const avx2_rows_case & c = GetParam();
    if (quant_has_avx512_gfni_dots()) GTEST_SKIP() << "the AVX-512 forms run on this processor";
    const vec_dot_rows_fn entry = ggml_get_vec_dot_rows(c.type);
    ASSERT_NE(entry, nullptr);
    if (c.type == GGML_TYPE_Q4_0) {
        EXPECT_EQ(entry, ggml_vec_dot_rows_q4_0_q8_0);
    } else {
        EXPECT_EQ(entry, c.rows);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Avx2Rows, ::testing::ValuesIn(k_cases), test_names::param_name);

} // namespace
