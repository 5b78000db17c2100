// MUL_MAT_ID and OUT_PROD through the graph executor. Each routed output row must equal the chosen
// expert's rows dotted with the activation row by the type traits, bit for bit (same conversion, same
// dot product), whichever side of an expert the threads split; ids outside the stack of experts are refused. OUT_PROD is checked
// against a double-precision sum over i01, across the 32-row passes and the remainder, for F32 and
// quantised first operands.
#include "../graph_helpers.h"
#include "sparse-mapping.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace {

using cpu_test::Context;

std::vector<float> random_values(int64_t n, uint32_t seed) {
    // A fixed seed gives the same operands on every run, and callers pass different seeds so that
    // two operands do not repeat each other.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = val(rng);
    return v;
}

// Writes the values row by row in the tensor's storage type. Rows are counted across dimensions 1
// to 3 but stepped by nb[1] alone, so the slices must follow each other without gaps, as they do
// in a newly created tensor.
void fill(ggml_tensor * t, const std::vector<float> & values) {
    const int64_t row = t->ne[0];
    for (int64_t r = 0; r < ggml_nrows(t); ++r) {
        char * dst = (char *) t->data + r * t->nb[1];
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(dst, &values[r * row], row * sizeof(float));
        } else {
            ggml_internal_get_type_traits(t->type).from_float(&values[r * row], dst, row);
        }
    }
}

struct IdCase {
    const char * what;
    ggml_type    wtype;
    // k is the row length shared by experts and activations, rows the rows of one expert, n_as the
    // number of experts, n_ids the experts chosen per token, and ne11 the activation rows per
    // token. When ne11 is smaller than n_ids, the slots reuse activation rows.
    int64_t      k, rows, n_as, n_ids, ne11, tokens;
    std::vector<int32_t> ids; // n_ids per token
};

TEST_ROW_NAME(IdCase, what)

class MulMatId : public ::testing::TestWithParam<IdCase> {};

// Builds one node and computes it again for each thread count, comparing every routed row with a
// reference made from one-row dot products. The expectation does not depend on the thread count,
// so any difference comes from how the kernel divides or routes the work.
TEST_P(MulMatId, RowsEqualTheChosenExpertsProduct) {
    const IdCase & p = GetParam();
    Context ctx;
    ggml_tensor * experts = ctx.tensor(p.wtype, {p.k, p.rows, p.n_as});
    fill(experts, random_values(p.k * p.rows * p.n_as, 21));
    ggml_tensor * x = ctx.f32({p.k, p.ne11, p.tokens}, random_values(p.k * p.ne11 * p.tokens, 22));
    ggml_tensor * ids = ctx.tensor(GGML_TYPE_I32, {p.n_ids, p.tokens});
    std::memcpy(ids->data, p.ids.data(), p.ids.size() * sizeof(int32_t));
    ggml_tensor * y = ggml_mul_mat_id(ctx.get(), experts, x, ids);

    // The expert's rows dotted with the activation row, through the traits' own conversion and
    // dot product: the product the routed rows must equal bit for bit.
    const ggml_type_traits_t wt = ggml_internal_get_type_traits(p.wtype);
    // Returns the product of expert e with activation row `row` of token t, one float per expert
    // row. The activation is converted once to the type the weights' dot product expects, then
    // reused for all the rows.
    auto expected_row = [&](int32_t e, int64_t row, int64_t t) {
        const float * xr = (const float *) ((const char *) x->data + row * x->nb[1] + t * x->nb[2]);
        std::vector<char> converted(ggml_row_size(wt.vec_dot_type, p.k));
        if (wt.vec_dot_type == GGML_TYPE_F32) {
            std::memcpy(converted.data(), xr, p.k * sizeof(float));
        } else {
            ggml_internal_get_type_traits(wt.vec_dot_type).from_float(xr, converted.data(), p.k);
        }
        std::vector<float> out(p.rows);
        for (int64_t r = 0; r < p.rows; ++r) {
            // The final 1 asks for a single row per call, so the three stride arguments are not
            // needed and stay 0.
            wt.vec_dot((int) p.k, &out[r], 0, (const char *) experts->data + e * experts->nb[2] + r * experts->nb[1], 0,
                       converted.data(), 0, 1);
        }
        return out;
    };
    for (int nth : cpu_test::thread_counts()) {
        // The node keeps its memory between thread counts. Without this reset, a row missed with
        // four threads would still hold the correct result from one thread.
        std::memset(y->data, 0xff, ggml_nbytes(y)); // NaN patterns where nothing was written
        ASSERT_EQ(cpu_test::compute(y, nth), GGML_STATUS_SUCCESS);
        for (int64_t t = 0; t < p.tokens; ++t) {
            for (int64_t slot = 0; slot < p.n_ids; ++slot) {
                // Ids are stored token by token. In the first case, token 3 and slot 1 read entry
                // 3 * 2 + 1 = 7, which is expert 1.
                const int32_t e = p.ids[t * p.n_ids + slot];
                const float * got  = (const float *) ((const char *) y->data + slot * y->nb[1] + t * y->nb[2]);
                // Slots wrap around the activation rows: with ne11 = 1, slots 0 and 1 both use row
                // 0, while with ne11 = 2 slot 1 uses row 1.
                const std::vector<float> want = expected_row(e, slot % p.ne11, t);
                ASSERT_EQ(std::memcmp(got, want.data(), p.rows * sizeof(float)), 0)
                    << "nth " << nth << " token " << t << " slot " << slot << " expert " << e;
            }
        }
    }
}

// The last two cases lean opposite ways. In the F16 case expert 0 is chosen by four tokens but has
// only three rows; in the 70-row case each expert is chosen four times, so its own rows are the
// longer side.
INSTANTIATE_TEST_SUITE_P(Routing, MulMatId, ::testing::Values(
    // Four experts, two per token, five tokens; expert 3 is chosen by none.
    IdCase{"f32_unused_expert", GGML_TYPE_F32, 32, 24, 4, 2, 2, 5, {0, 1, 2, 0, 1, 2, 2, 1, 0, 2}},
    IdCase{"q8_0_unused_expert", GGML_TYPE_Q8_0, 64, 24, 4, 2, 2, 5, {0, 1, 2, 0, 1, 2, 2, 1, 0, 2}},
    IdCase{"q4_0_one_row_for_all_slots", GGML_TYPE_Q4_0, 64, 20, 4, 2, 1, 5, {3, 1, 2, 0, 1, 3, 0, 1, 2, 3}},
    IdCase{"f16_list_longer_than_rows", GGML_TYPE_F16, 40, 3, 2, 1, 1, 5, {0, 0, 1, 0, 0}},
    IdCase{"f32_many_rows_per_expert", GGML_TYPE_F32, 16, 70, 3, 3, 3, 4, {2, 1, 0, 0, 2, 1, 1, 0, 2, 2, 0, 1}}),
    test_names::param_name);

// Builds a product of four experts and two tokens. Token 0 has the valid ids 0 and 1; bad_id goes
// to slot 0 of token 1 and second_id to its slot 1.
ggml_tensor * routed_product(Context & ctx, int32_t bad_id, int32_t second_id) {
    ggml_tensor * experts = ctx.tensor(GGML_TYPE_F32, {8, 4, 4});
    fill(experts, random_values(8 * 4 * 4, 1));
    ggml_tensor * x = ctx.f32({8, 2, 2}, random_values(32, 2));
    ggml_tensor * ids = ctx.tensor(GGML_TYPE_I32, {2, 2});
    const int32_t v[4] = {0, 1, bad_id, second_id};
    std::memcpy(ids->data, v, sizeof(v));
    return ggml_mul_mat_id(ctx.get(), experts, x, ids);
}

// Tries the nearest id on each side of the valid range 0 to 3. The other ids are valid and
// distinct within their token, so only the range check can fire. EXPECT_DEATH runs the statement
// in a child process, which leaves this context usable for the second check.
TEST(MulMatIdDeathTest, IdsOutsideTheExpertsAreRefused) {
    Context ctx;
    EXPECT_DEATH(cpu_test::compute(routed_product(ctx, 4, 1), 2), "e >= 0 && e < n_as");
    EXPECT_DEATH(cpu_test::compute(routed_product(ctx, -1, 1), 2), "e >= 0 && e < n_as");
}

TEST(MulMatIdDeathTest, ExpertTwiceForOneTokenIsRefused) {
    Context ctx;
    ggml_tensor * experts = ctx.tensor(GGML_TYPE_F32, {8, 4, 4});
    fill(experts, random_values(128, 1));
    ggml_tensor * x = ctx.f32({8, 1, 1}, random_values(8, 2));
    ggml_tensor * ids = ctx.tensor(GGML_TYPE_I32, {2, 1});
    // Expert 2 exists, so the range check passes and the refusal has to come from the repeated
    // choice.
    const int32_t v[2] = {2, 2};
    std::memcpy(ids->data, v, sizeof(v));
    EXPECT_DEATH(cpu_test::compute(ggml_mul_mat_id(ctx.get(), experts, x, ids), 1), "expert chosen twice");
}

// ---- OUT_PROD ----

struct OutProdCase {
    const char * what;
    ggml_type    atype;
    // ne00 is the length of a result row, ne10 the number of result rows, and ne01 the shared
    // dimension that is summed away; ne02 and ne03 are common to both operands.
    int64_t      ne00, ne01, ne10, ne02, ne03;
    double       tolerance; // relative to the sum of |products|
};

TEST_ROW_NAME(OutProdCase, what)

class OutProd : public ::testing::TestWithParam<OutProdCase> {};

// Compares each result element with a double-precision sum of products. The limit scales with the
// sum of absolute products, because terms of opposite sign can cancel and leave a result much
// smaller than its rounding error.
TEST_P(OutProd, SumsOverTheSharedDimension) {
    const OutProdCase & p = GetParam();
    Context ctx;
    ggml_tensor * a = ctx.tensor(p.atype, {p.ne00, p.ne01, p.ne02, p.ne03});
    fill(a, random_values(p.ne00 * p.ne01 * p.ne02 * p.ne03, 31));
    ggml_tensor * b = ctx.f32({p.ne10, p.ne01, p.ne02, p.ne03}, random_values(p.ne10 * p.ne01 * p.ne02 * p.ne03, 32));
    ggml_tensor * y = ggml_out_prod(ctx.get(), a, b);

    // src0 as floats (dequantised where quantised): the reference multiplies the stored values.
    std::vector<float> av(ggml_nelements(a));
    // Reading back the stored weights keeps quantisation loss out of the comparison, which lets
    // the quantised cases use the same 1e-5 tolerance as F32.
    for (int64_t r = 0; r < ggml_nrows(a); ++r) {
        const char * src = (const char *) a->data + r * a->nb[1];
        if (p.atype == GGML_TYPE_F32) {
            std::memcpy(&av[r * p.ne00], src, p.ne00 * sizeof(float));
        } else {
            ggml_internal_get_type_traits(p.atype).to_float(src, &av[r * p.ne00], p.ne00);
        }
    }
    const float * bv = (const float *) b->data;
    for (int nth : cpu_test::thread_counts()) {
        ASSERT_EQ(cpu_test::compute(y, nth), GGML_STATUS_SUCCESS);
        const float * got = (const float *) y->data;
        for (int64_t i3 = 0; i3 < p.ne03; ++i3)
            for (int64_t i2 = 0; i2 < p.ne02; ++i2)
                for (int64_t i1 = 0; i1 < p.ne10; ++i1)
                    for (int64_t i0 = 0; i0 < p.ne00; ++i0) {
                        double exact = 0, magnitude = 0;
                        for (int64_t i01 = 0; i01 < p.ne01; ++i01) {
                            // Both operands are indexed as dense rows. In the first case, i2 = 1,
                            // i01 = 3, i0 = 5 and i1 = 2 read av[(75 + 3) * 24 + 5] = av[1877] and
                            // bv[78 * 5 + 2] = bv[392], and the result is got[(5 + 2) * 24 + 5] =
                            // got[173].
                            const double prod = (double) av[((i3 * p.ne02 + i2) * p.ne01 + i01) * p.ne00 + i0] *
                                                bv[((i3 * p.ne02 + i2) * p.ne01 + i01) * p.ne10 + i1];
                            exact += prod;
                            magnitude += std::fabs(prod);
                        }
                        const float out = got[((i3 * p.ne02 + i2) * p.ne10 + i1) * p.ne00 + i0];
                        // The small constant keeps the limit above zero when every product is
                        // zero.
                        ASSERT_LE(std::fabs(out - exact), p.tolerance * magnitude + 1e-30)
                            << "nth " << nth << " i0 " << i0 << " i1 " << i1 << " i2 " << i2 << " i3 " << i3;
                    }
    }
}

// The shared lengths cover both sides of the 32-row pass: 75 is two passes and 11 rows, 40 is one
// and 8, 35 is one and 3, while 9 and 20 never fill a pass.
INSTANTIATE_TEST_SUITE_P(Shapes, OutProd, ::testing::Values(
    OutProdCase{"f32_passes_of_32_and_remainder", GGML_TYPE_F32, 24, 75, 5, 2, 1, 1e-5},
    OutProdCase{"f32_fewer_than_32", GGML_TYPE_F32, 17, 9, 3, 1, 2, 1e-5},
    OutProdCase{"f32_many_result_rows", GGML_TYPE_F32, 8, 40, 37, 1, 1, 1e-5},
    OutProdCase{"q8_0_src0", GGML_TYPE_Q8_0, 64, 35, 6, 2, 1, 1e-5},
    OutProdCase{"q4_0_src0", GGML_TYPE_Q4_0, 32, 20, 4, 1, 2, 1e-5}),
    test_names::param_name);

// OUT_PROD over operands whose rows lie 2 GiB apart (as in a permuted view of a large tensor): the
// 32-row passes must step by the whole stride, which an int does not hold. The strided operand
// sits in the middle of a sparse mapping, so that a wrapped stride reads zeros before it instead
// of faulting.
struct OutProdStrideCase {
    const char * what;
    bool         wide_src0; // else src1's rows are the ones far apart
};

TEST_ROW_NAME(OutProdStrideCase, what)

class OutProdWideStride : public ::testing::TestWithParam<OutProdStrideCase> {};

TEST_P(OutProdWideStride, StepsByTheWholeStride) {
    const OutProdStrideCase & p = GetParam();
    constexpr int64_t ne00 = 16, ne01 = 32, ne10 = 3;
    constexpr size_t  stride = size_t(1) << 31;
    // Room for 32 strides on each side of the middle, 128 GiB of addresses plus 1 MiB. A stride
    // wrapped to minus 2 GiB would put row 31 at 64 - 62 = 2 GiB, still inside the mapping, so the
    // error shows up as a wrong sum.
    sparse_mapping    space(2 * ne01 * stride + (size_t(1) << 20));
    if (!space.ok()) {
        GTEST_SKIP() << "no sparse address range of " << space.bytes << " bytes";
    }
    Context ctx;
    ggml_tensor * a = ctx.tensor(GGML_TYPE_F32, {ne00, ne01});
    ggml_tensor * b = ctx.tensor(GGML_TYPE_F32, {ne10, ne01});
    ggml_tensor * wide = p.wide_src0 ? a : b;
    // Points the chosen operand at the mapping instead of its arena memory. The element stride
    // nb[0] is unchanged, so each row stays contiguous and only the distance between rows grows.
    wide->data  = space.base + ne01 * stride;
    wide->nb[1] = stride;
    wide->nb[2] = wide->nb[3] = stride * ne01;
    const std::vector<float> av = random_values(ne00 * ne01, 41), bv = random_values(ne10 * ne01, 42);
    // Stepping by each tensor's own nb[1] lets one loop fill both the dense and the wide operand.
    // A wide row takes at most 64 bytes, so very little of the mapping is ever written.
    for (int64_t r = 0; r < ne01; ++r) {
        std::memcpy((char *) a->data + r * a->nb[1], &av[r * ne00], ne00 * sizeof(float));
        std::memcpy((char *) b->data + r * b->nb[1], &bv[r * ne10], ne10 * sizeof(float));
    }
    ggml_tensor * y = ggml_out_prod(ctx.get(), a, b);
    ASSERT_EQ(cpu_test::compute(y, 1), GGML_STATUS_SUCCESS);
    const float * got = (const float *) y->data;
    for (int64_t i1 = 0; i1 < ne10; ++i1) {
        for (int64_t i0 = 0; i0 < ne00; ++i0) {
            double exact = 0, magnitude = 0;
            for (int64_t i01 = 0; i01 < ne01; ++i01) {
                // The reference reads the dense source vectors, never the mapping, so a stride
                // error in the kernel cannot affect both sides.
                const double prod = (double) av[i01 * ne00 + i0] * bv[i01 * ne10 + i1];
                exact += prod;
                magnitude += std::fabs(prod);
            }
            ASSERT_LE(std::fabs(got[i1 * ne00 + i0] - exact), 1e-5 * magnitude) << "i0 " << i0 << " i1 " << i1;
        }
    }
}

// Each operand is made wide in turn, since the kernel steps through the rows of src0 and src1 with
// separate strides.
INSTANTIATE_TEST_SUITE_P(Strides, OutProdWideStride, ::testing::Values(
    OutProdStrideCase{"src0_rows_2gib_apart", true},
    OutProdStrideCase{"src1_rows_2gib_apart", false}),
    test_names::param_name);

} // namespace

namespace {

// The shapes agree on the shared dimension of 4, which leaves the F16 type of the second operand
// as the only reason to refuse.
TEST(OutProdDeathTest, SecondOperandMustBeF32) {
    Context ctx;
    ggml_tensor * a = ctx.tensor(GGML_TYPE_F32, {8, 4});
    ggml_tensor * b = ctx.tensor(GGML_TYPE_F16, {3, 4});
    std::memset(a->data, 0, ggml_nbytes(a));
    std::memset(b->data, 0, ggml_nbytes(b));
    EXPECT_DEATH(cpu_test::compute(ggml_out_prod(ctx.get(), a, b), 1), "src1->type == GGML_TYPE_F32");
}

} // namespace
