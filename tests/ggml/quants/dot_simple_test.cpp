// The 32-value dot products against the scalar lane model, bit for bit, on thousands of random
// rows (codes drawn uniformly so every bit pattern and sign occurs), plus the row-length edge cases.
#include "dot_model.h"
#include "ggml-quants-blocks.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cstring>
#include <functional>
#include <random>
#include <type_traits>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

typedef void (*vec_dot_fn)(int, float *, size_t, const void *, size_t, const void *, size_t, int);

// Random bytes, then a finite random scale in every half field, so the codes cover their whole range.
struct random_blocks {
    std::mt19937 rng;
    bool         any_code = false; // activation codes over the whole byte, -128 included
    explicit random_blocks(uint32_t seed) : rng(seed) {}

    void bytes(void * p, size_t n) {
        uint8_t * b = (uint8_t *) p;
        for (size_t i = 0; i < n; ++i) b[i] = (uint8_t) rng();
    }
    ggml_fp16_t half(float lo, float hi) {
        return ggml_fp32_to_fp16(std::uniform_real_distribution<float>(lo, hi)(rng));
    }
    // Activation codes in -127..127, as the quantisers make them (or any byte).
    void activations(int8_t * qs, int n) {
        for (int i = 0; i < n; ++i) qs[i] = (int8_t) (any_code ? (int) (rng() % 256) - 128 : (int) (rng() % 255) - 127);
    }
};

float f16(ggml_fp16_t h) {
    return ggml_fp16_to_fp32(h);
}

const int k_ones[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

void nibble_codes(const uint8_t * qs, int * q) {
    for (int j = 0; j < 16; ++j) {
        q[j] = qs[j] & 15;
        q[j + 16] = qs[j] >> 4;
    }
}

void add_fifth_bits(const uint8_t * qh, int * q) {
    uint32_t h;
    memcpy(&h, qh, 4);
    for (int j = 0; j < 32; ++j) q[j] |= (int) ((h >> j) & 1u) << 4;
}

float model_q4_0(int nb, const block_q4_0 * x, const block_q8_0 * y) {
    lane_model m;
    for (int i = 0; i < nb; ++i) {
        int q[32];
        nibble_codes(x[i].qs, q);
        for (int & v : q) v -= 8;
        m.add_block(f16(y[i].d) * f16(x[i].d), q, y[i].qs, k_ones, 32);
    }
    return m.hsum8();
}

float model_q4_1(int nb, const block_q4_1 * x, const block_q8_1 * y) {
    lane_model m;
    float C = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int q[32];
        nibble_codes(x[i].qs, q);
        m.add_block(f16(y[i].d) * f16(x[i].d), q, y[i].qs, k_ones, 32);
        C += f16(x[i].m) * f16(y[i].s);
    }
    return m.hsum8() + C;
}

float model_q5_0(int nb, const block_q5_0 * x, const block_q8_0 * y) {
    lane_model m;
    for (int i = 0; i < nb; ++i) {
        int q[32];
        nibble_codes(x[i].qs, q);
        add_fifth_bits(x[i].qh, q);
        for (int & v : q) v -= 16;
        m.add_block(f16(y[i].d) * f16(x[i].d), q, y[i].qs, k_ones, 32);
    }
    return m.hsum8();
}

float model_q5_1(int nb, const block_q5_1 * x, const block_q8_1 * y) {
    lane_model m;
    float C = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int q[32];
        nibble_codes(x[i].qs, q);
        add_fifth_bits(x[i].qh, q);
        m.add_block(f16(x[i].d) * f16(y[i].d), q, y[i].qs, k_ones, 32);
        C += f16(y[i].s) * f16(x[i].m);
    }
    return m.hsum8() + C;
}

float model_q8_0(int nb, const block_q8_0 * x, const block_q8_0 * y) {
    lane_model m;
    for (int i = 0; i < nb; ++i) {
        int q[32];
        for (int j = 0; j < 32; ++j) q[j] = x[i].qs[j];
        m.add_block(f16(y[i].d) * f16(x[i].d), q, y[i].qs, k_ones, 32);
    }
    return m.hsum8();
}

// The formats whose blocks carry a minimum beside the scale, and the activation format that
// carries its block sum.
template <typename W>
constexpr bool k_has_min = std::is_same_v<W, block_q4_1> || std::is_same_v<W, block_q5_1>;
template <typename A>
constexpr bool k_has_sum = std::is_same_v<A, block_q8_1>;

// Fills nb random weight blocks and activation blocks of the given types.
template <typename W, typename A>
void fill(random_blocks & r, std::vector<W> & x, std::vector<A> & y) {
    r.bytes(x.data(), x.size() * sizeof(W));
    r.bytes(y.data(), y.size() * sizeof(A));
    for (W & b : x) {
        const ggml_fp16_t d = r.half(-0.05f, 0.05f);
        memcpy(&b, &d, 2); // every weight block starts with its half scale
        if constexpr (k_has_min<W>) {
            const ggml_fp16_t m = r.half(-1.0f, 1.0f);
            memcpy((uint8_t *) &b + 2, &m, 2);
        }
    }
    for (A & b : y) {
        b.d = r.half(-0.05f, 0.05f);
        if constexpr (k_has_sum<A>) b.s = r.half(-5.0f, 5.0f);
        r.activations(b.qs, 32);
    }
}

struct DotCase {
    const char * name;
    std::function<void(random_blocks &, int nb, float & got, float & want, int n)> run;
};

TEST_ROW_NAME(DotCase, name)

template <typename W, typename A>
DotCase make_case(const char * name, vec_dot_fn fn, float (*model)(int, const W *, const A *)) {
    return {name, [fn, model](random_blocks & r, int nb, float & got, float & want, int n) {
        std::vector<W> x((size_t) nb + 1);
        std::vector<A> y((size_t) nb + 1);
        fill(r, x, y);
        got = -1.0f;
        fn(n, &got, 0, x.data(), 0, y.data(), 0, 1);
        want = model(n > 0 ? n / 32 : 0, x.data(), y.data());
    }};
}

class SimpleDot : public ::testing::TestWithParam<DotCase> {};

// Rows of 1..max_nb blocks, each bit-equal to the lane model.
void expect_rows_bit_equal(const DotCase & c, random_blocks & r, int rows, int max_nb) {
    for (int row = 0; row < rows; ++row) {
        const int nb = 1 + row % max_nb;
        float got, want;
        c.run(r, nb, got, want, 32 * nb);
        uint32_t gb, wb;
        memcpy(&gb, &got, 4);
        memcpy(&wb, &want, 4);
        ASSERT_EQ(gb, wb) << c.name << " row " << row << ": " << got << " vs " << want;
    }
}

TEST_P(SimpleDot, BitEqualToLaneModel) {
    random_blocks r(1234);
    expect_rows_bit_equal(GetParam(), r, 3000, 17);
}

// Activation rows need not come from the library's quantisers (a Q8_0 tensor of a file is used as
// it is): a code of -128 must count as -128 against negative weights too.
TEST_P(SimpleDot, ActivationCodeMinus128IsExact) {
    random_blocks r(4321);
    r.any_code = true;
    expect_rows_bit_equal(GetParam(), r, 1000, 9);
}

TEST_P(SimpleDot, ShortRowsStoreZeroAndPartialBlocksAreIgnored) {
    random_blocks r(99);
    for (int n : {0, 31, -5, -64}) {
        float got, want;
        GetParam().run(r, 2, got, want, n);
        EXPECT_EQ(got, 0.0f) << n;
    }
    float got, want;
    GetParam().run(r, 3, got, want, 96 + 31);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SimpleDot, ::testing::Values(
    make_case<block_q4_0, block_q8_0>("q4_0", ggml_vec_dot_q4_0_q8_0, model_q4_0),
    make_case<block_q4_1, block_q8_1>("q4_1", ggml_vec_dot_q4_1_q8_1, model_q4_1),
    make_case<block_q5_0, block_q8_0>("q5_0", ggml_vec_dot_q5_0_q8_0, model_q5_0),
    make_case<block_q5_1, block_q8_1>("q5_1", ggml_vec_dot_q5_1_q8_1, model_q5_1),
    make_case<block_q8_0, block_q8_0>("q8_0", ggml_vec_dot_q8_0_q8_0, model_q8_0)),
    test_names::param_name);

// End to end: the kernel computes the dot product of the dequantised rows (up to float rounding).
TEST(SimpleDot, MatchesDequantisedProduct) {
    const int n = 1024;
    std::vector<float> a = random_row(n, 41), b = random_row(n, 43);
    std::vector<block_q4_0> qa(n / 32);
    std::vector<block_q8_0> qb(n / 32);
    quantize_row_q4_0(a.data(), qa.data(), n);
    quantize_row_q8_0(b.data(), qb.data(), n);
    std::vector<float> da(n), db(n);
    dequantize_row_q4_0(qa.data(), da.data(), n);
    dequantize_row_q8_0(qb.data(), db.data(), n);
    double exact = 0.0, mag = 0.0;
    for (int i = 0; i < n; ++i) {
        exact += (double) da[i] * db[i];
        mag += std::fabs((double) da[i] * db[i]);
    }
    float got;
    ggml_vec_dot_q4_0_q8_0(n, &got, 0, qa.data(), 0, qb.data(), 0, 1);
    EXPECT_NEAR(got, exact, 1e-5 * mag);
}

} // namespace

namespace {

float model_iq4_nl(int nb, const block_iq4_nl * x, const block_q8_0 * y) {
    lane_model a, b;
    for (int i = 0; i < nb; ++i) {
        int q[32];
        nibble_codes(x[i].qs, q);
        for (int & v : q) v = kvalues_iq4nl[v];
        (i % 2 ? b : a).add_block(f16(x[i].d) * f16(y[i].d), q, y[i].qs, k_ones, 32);
    }
    for (int k = 0; k < 8; ++k) a.acc[k] += b.acc[k];
    return a.hsum8();
}

INSTANTIATE_TEST_SUITE_P(CodeBook, SimpleDot, ::testing::Values(
    make_case<block_iq4_nl, block_q8_0>("iq4_nl", ggml_vec_dot_iq4_nl_q8_0, model_iq4_nl)),
    test_names::param_name);

} // namespace
