// ADD/ADD1/ACC/SUB/MUL/DIV and REPEAT/REPEAT_BACK at 1, 4 and all threads: broadcasting (dense
// and strided src1), half and bfloat16 sums, quantised sums against dequantise-add-quantise, the
// ACC window, tiling and its sum, and every refusal.
#include "../graph_helpers.h"
#include "ggml-quants.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace cpu_test;

namespace {

class Binary : public ::testing::TestWithParam<int> {};

ggml_tensor * binary(Context & c, ggml_op op, ggml_tensor * a, ggml_tensor * b, ggml_type type = GGML_TYPE_F32) {
    return c.node(op, type, {a->ne[0], a->ne[1], a->ne[2], a->ne[3]}, {a, b});
}

std::vector<float> ramp(int n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = scale * (float) (i % 17 - 8);
    return v;
}

// ADD, MUL and DIV of a (8, 3, 2, 1) src0 with a (4, 1, 2, 1) src1: element (i0, i1, i2) takes
// src1 (i0 mod 4, 0, i2).
TEST_P(Binary, BroadcastDenseAndStridedSrc1) {
    for (ggml_op op : {GGML_OP_ADD, GGML_OP_MUL, GGML_OP_DIV}) {
        Context c;
        ggml_tensor * a = c.f32({8, 3, 2}, ramp(48));
        std::vector<float> bv = {1, 2, 4, 8, -1, -2, -4, -8};
        ggml_tensor * b = c.f32({4, 1, 2}, bv);
        ggml_tensor * y = binary(c, op, a, b);
        ASSERT_EQ(compute(y, GetParam()), GGML_STATUS_SUCCESS);
        // The same src1 values in a transposed layout (nb[0] != 4).
        ggml_tensor * bt_store = c.tensor(GGML_TYPE_F32, {2, 4});
        for (int i2 = 0; i2 < 2; ++i2)
            for (int i0 = 0; i0 < 4; ++i0) ((float *) bt_store->data)[i0 * 2 + i2] = bv[i2 * 4 + i0];
        ggml_tensor * bt = c.view(bt_store, {4, 1, 2}, {8, 32, 4});
        ggml_tensor * yt = binary(c, op, a, bt);
        ASSERT_EQ(compute(yt, GetParam()), GGML_STATUS_SUCCESS);
        const std::vector<float> got = values(y), got_t = values(yt), av = ramp(48);
        for (int i2 = 0; i2 < 2; ++i2) {
            for (int i1 = 0; i1 < 3; ++i1) {
                for (int i0 = 0; i0 < 8; ++i0) {
                    const int i = (i2 * 3 + i1) * 8 + i0;
                    const float x = av[i], s = bv[i2 * 4 + i0 % 4];
                    const float ref = op == GGML_OP_ADD ? x + s : op == GGML_OP_MUL ? x * s : x / s;
                    EXPECT_EQ(got[i], ref) << op << " " << i;
                    EXPECT_EQ(got_t[i], ref) << op << " " << i;
                }
            }
        }
    }
}

TEST_P(Binary, SubAndDivByZero) {
    Context c;
    ggml_tensor * a = c.f32({3}, {1, -1, 0});
    ggml_tensor * z = c.f32({3}, {0, 0, 0});
    ggml_tensor * d = binary(c, GGML_OP_DIV, a, z);
    ggml_tensor * s = binary(c, GGML_OP_SUB, a, c.f32({3}, {0.5f, 0.5f, 0.5f}));
    ASSERT_EQ(compute(d, GetParam()), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(s, GetParam()), GGML_STATUS_SUCCESS);
    const std::vector<float> q = values(d);
    EXPECT_EQ(q[0], INFINITY);
    EXPECT_EQ(q[1], -INFINITY);
    EXPECT_TRUE(std::isnan(q[2]));
    EXPECT_EQ(values(s), (std::vector<float>{0.5f, -1.5f, -0.5f}));
}

// Half and bfloat16 sums: every type form of the table, each element widened, added and
// narrowed once.
TEST_P(Binary, HalfSums) {
    for (ggml_type h : {GGML_TYPE_F16, GGML_TYPE_BF16}) {
        for (ggml_type b_type : {h, GGML_TYPE_F32}) {
            for (ggml_type d_type : {h, GGML_TYPE_F32}) {
                if (b_type == h && d_type == GGML_TYPE_F32) continue; // not offered
                Context c;
                auto make = [&](ggml_type t, const std::vector<float> & v) {
                    ggml_tensor * x = c.tensor(t, {5, 3});
                    for (int i = 0; i < 15; ++i) ggml_set_f32_1d(x, i, v[i]);
                    return x;
                };
                const std::vector<float> av = ramp(15, 0.75f), bv = ramp(15, 1.0f / 3.0f);
                ggml_tensor * a = make(h, av);
                ggml_tensor * b = make(b_type, bv);
                ggml_tensor * y = binary(c, GGML_OP_ADD, a, b, d_type);
                ASSERT_EQ(compute(y, GetParam()), GGML_STATUS_SUCCESS);
                for (int i = 0; i < 15; ++i) {
                    const float sum = ggml_get_f32_1d(a, i) + ggml_get_f32_1d(b, i);
                    const float ref = d_type == GGML_TYPE_F32 ? sum
                                      : h == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(sum))
                                                           : ggml_bf16_to_fp32(ggml_fp32_to_bf16(sum));
                    EXPECT_EQ(ggml_get_f32_1d(y, i), ref) << h << " " << b_type << " " << d_type << " " << i;
                }
            }
        }
    }
}

TEST_P(Binary, Add1HalfRoundsToNearestEven) {
    Context c;
    ggml_tensor * a = c.tensor(GGML_TYPE_F16, {4});
    const float av[] = {2048.0f, 2050.0f, 1.0f, -0.5f};
    for (int i = 0; i < 4; ++i) ggml_set_f32_1d(a, i, av[i]);
    ggml_tensor * y = binary(c, GGML_OP_ADD1, a, c.f32({1}, {1.0f}), GGML_TYPE_F16);
    ASSERT_EQ(compute(y, GetParam()), GGML_STATUS_SUCCESS);
    // 2049 and 2051 are ties at half precision's spacing of 2 above 2048.
    EXPECT_EQ(values(y), (std::vector<float>{2048.0f, 2052.0f, 2.0f, 0.5f}));
    // The same ties for bfloat16 (spacing 2 above 256), and scalars of the operand's own type.
    struct Half {
        ggml_type a_type, scalar_type;
        float     big;
    };
    for (const Half & h : {Half{GGML_TYPE_F16, GGML_TYPE_F16, 2048.0f}, Half{GGML_TYPE_BF16, GGML_TYPE_F32, 256.0f},
                           Half{GGML_TYPE_BF16, GGML_TYPE_BF16, 256.0f}}) {
        ggml_tensor * ah = c.tensor(h.a_type, {4});
        const float hv[] = {h.big, h.big + 2.0f, 1.0f, -0.5f};
        for (int i = 0; i < 4; ++i) ggml_set_f32_1d(ah, i, hv[i]);
        ggml_tensor * one = c.tensor(h.scalar_type, {1});
        ggml_set_f32_1d(one, 0, 1.0f);
        ggml_tensor * yh = binary(c, GGML_OP_ADD1, ah, one, h.a_type);
        ASSERT_EQ(compute(yh, GetParam()), GGML_STATUS_SUCCESS);
        EXPECT_EQ(values(yh), (std::vector<float>{h.big, h.big + 4.0f, 2.0f, 0.5f}))
            << ggml_type_name(h.a_type) << " + " << ggml_type_name(h.scalar_type);
    }
    ggml_tensor * f = binary(c, GGML_OP_ADD1, c.f32({3}, {1, 2, 3}), c.f32({1}, {0.5f}));
    ASSERT_EQ(compute(f, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(f), (std::vector<float>{1.5f, 2.5f, 3.5f}));
}

// Quantised src0 plus F32: into F32 the plain sums of the dequantised rows, into the quantised
// type the row-by-row requantised sums; ADD1 the same with a scalar.
TEST_P(Binary, QuantisedSums) {
    Context c;
    std::vector<float> v(64 * 4);
    for (size_t i = 0; i < v.size(); ++i) v[i] = cosf(0.3f * i) * 2.0f;
    ggml_tensor * q = c.tensor(GGML_TYPE_Q4_0, {64, 4});
    quantize_row_q4_0(v.data(), q->data, (int64_t) v.size());
    std::vector<float> deq(v.size());
    dequantize_row_q4_0((const block_q4_0 *) q->data, deq.data(), (int64_t) v.size());
    const std::vector<float> bv = ramp(256, 0.125f);
    ggml_tensor * b = c.f32({64, 4}, bv);

    ggml_tensor * to_f32 = binary(c, GGML_OP_ADD, q, b, GGML_TYPE_F32);
    ggml_tensor * to_q = binary(c, GGML_OP_ADD, q, b, GGML_TYPE_Q4_0);
    ggml_tensor * add1 = binary(c, GGML_OP_ADD1, q, c.f32({1}, {0.25f}), GGML_TYPE_Q4_0);
    ASSERT_EQ(compute(to_f32, GetParam()), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(to_q, GetParam()), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(add1, GetParam()), GGML_STATUS_SUCCESS);

    std::vector<float> sum(v.size()), sum1(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        sum[i] = deq[i] + bv[i];
        sum1[i] = deq[i] + 0.25f;
    }
    EXPECT_EQ(std::vector<float>((float *) to_f32->data, (float *) to_f32->data + v.size()), sum);
    std::vector<uint8_t> ref(ggml_nbytes(q));
    quantize_row_q4_0(sum.data(), ref.data(), (int64_t) v.size());
    EXPECT_EQ(0, std::memcmp(ref.data(), to_q->data, ref.size()));
    quantize_row_q4_0(sum1.data(), ref.data(), (int64_t) v.size());
    EXPECT_EQ(0, std::memcmp(ref.data(), add1->data, ref.size()));
}

ggml_tensor * acc(Context & c, ggml_tensor * a, ggml_tensor * b, size_t offset, bool is_inplace) {
    ggml_tensor * t = c.node(GGML_OP_ACC, GGML_TYPE_F32, {a->ne[0], a->ne[1]}, {a, b}, is_inplace ? a : nullptr);
    t->op_params[0] = (int32_t) a->nb[1];
    t->op_params[1] = (int32_t) a->nb[2];
    t->op_params[2] = (int32_t) a->nb[3];
    t->op_params[3] = (int32_t) offset;
    t->op_params[4] = is_inplace;
    return t;
}

TEST_P(Binary, AccAddsIntoItsWindow) {
    Context c;
    ggml_tensor * a = c.f32({4, 3}, ramp(12));
    // A 2x2 window ending at the last element of the 4x3 tensor.
    ggml_tensor * y = acc(c, a, c.f32({2, 2}, {100, 200, 300, 400}), 6 * sizeof(float), false);
    ASSERT_EQ(compute(y, GetParam()), GGML_STATUS_SUCCESS);
    std::vector<float> ref = ramp(12);
    ref[6] += 100, ref[7] += 200, ref[10] += 300, ref[11] += 400;
    EXPECT_EQ(values(y), ref);
    EXPECT_EQ(values(a), ramp(12)); // not in place: src0 untouched
}

// An empty src1 adds nothing, and nothing bounds how many rows it claims (a graph file may give
// it billions, in a window of zero strides): no row is walked, and its null data takes no offset.
TEST_P(Binary, AccOfAnEmptyWindowCopiesSrc0) {
    Context c;
    ggml_tensor * a = c.f32({4, 3}, ramp(12));
    ggml_tensor * b = c.tensor(GGML_TYPE_F32, {0, 1 << 20, 1 << 20, 1 << 10});
    ASSERT_EQ(b->data, nullptr);
    ggml_tensor * y = acc(c, a, b, sizeof(float), false);
    y->op_params[0] = y->op_params[1] = y->op_params[2] = 0;
    ASSERT_EQ(compute(y, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(y), ramp(12));
    // An empty window writes nothing, so it may start anywhere, even past the end (as a graph file
    // may place it).
    y->op_params[3] = (int32_t) ggml_nbytes(a);
    ASSERT_EQ(compute(y, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(y), ramp(12));
}

TEST_P(Binary, RepeatAndItsSum) {
    Context c;
    ggml_tensor * i16 = c.tensor(GGML_TYPE_I16, {2, 1});
    ((uint16_t *) i16->data)[0] = 0x7fc1; // a NaN pattern with a payload, were it bfloat16
    ((uint16_t *) i16->data)[1] = 0x8001;
    ggml_tensor * rep = c.node(GGML_OP_REPEAT, GGML_TYPE_I16, {4, 2}, {i16});
    ASSERT_EQ(compute(rep, GetParam()), GGML_STATUS_SUCCESS);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(((uint16_t *) rep->data)[i], i % 2 == 0 ? 0x7fc1 : 0x8001);
    }
    ggml_tensor * big = c.f32({6, 4}, ramp(24));
    ggml_tensor * back = c.node(GGML_OP_REPEAT_BACK, GGML_TYPE_F32, {3, 2}, {big});
    ASSERT_EQ(compute(back, GetParam()), GGML_STATUS_SUCCESS);
    const std::vector<float> bv = ramp(24);
    for (int k1 = 0; k1 < 2; ++k1) {
        for (int k0 = 0; k0 < 3; ++k0) {
            const float ref = ((bv[k1 * 6 + k0] + bv[k1 * 6 + k0 + 3]) + bv[(k1 + 2) * 6 + k0]) + bv[(k1 + 2) * 6 + k0 + 3];
            EXPECT_EQ(values(back)[k1 * 3 + k0], ref);
        }
    }
}

TEST(BinaryDeath, Refusals) {
    Context c;
    ggml_tensor * f = c.tensor(GGML_TYPE_F32, {4, 2});
    ggml_tensor * h = c.tensor(GGML_TYPE_F16, {4, 2});
    EXPECT_DEATH(compute(binary(c, GGML_OP_MUL, h, h), 1), "no CPU kernel for MUL\\(f16, f16\\) -> f32");
    EXPECT_DEATH(compute(binary(c, GGML_OP_ADD, h, c.tensor(GGML_TYPE_F16, {2, 4}), GGML_TYPE_F16), 1),
                 "ggml_are_same_shape\\(src0, src1\\) && ggml_are_same_shape\\(src0, dst\\)");
    ggml_tensor * wide = c.tensor(GGML_TYPE_F16, {8, 2});
    ggml_tensor * strided = c.view(wide, {4, 2}, {4, wide->nb[1]});
    EXPECT_DEATH(compute(binary(c, GGML_OP_ADD, h, strided, GGML_TYPE_F16), 1),
                 "no CPU kernel for ADD\\(f16, f16\\) -> f16");
    // A non-F32 second source would be read as floats.
    EXPECT_DEATH(compute(binary(c, GGML_OP_SUB, f, h), 1), "no CPU kernel for SUB\\(f32, f16\\) -> f32");
    EXPECT_DEATH(compute(binary(c, GGML_OP_DIV, f, h), 1), "no CPU kernel for DIV\\(f32, f16\\) -> f32");
    EXPECT_DEATH(compute(binary(c, GGML_OP_ADD1, f, c.tensor(GGML_TYPE_F16, {1})), 1),
                 "no CPU kernel for ADD1\\(f32, f16\\) -> f32");
    EXPECT_DEATH(compute(binary(c, GGML_OP_ADD, f, h), 1), "no CPU kernel for ADD\\(f32, f16\\) -> f32");
    // Half addends of one type sum into that type only.
    EXPECT_DEATH(compute(binary(c, GGML_OP_ADD, h, h), 1), "no CPU kernel for ADD\\(f16, f16\\) -> f32");
    // A quantised sum into a type that has no from_float (and is not F32) would overrun its row.
    ggml_tensor * q = c.tensor(GGML_TYPE_Q4_0, {32});
    EXPECT_DEATH(compute(binary(c, GGML_OP_ADD, q, c.tensor(GGML_TYPE_F32, {32}), GGML_TYPE_I32), 1),
                 "no CPU kernel for ADD\\(q4_0, f32\\) -> i32");
    EXPECT_DEATH(compute(c.node(GGML_OP_REPEAT, GGML_TYPE_Q4_0, {64}, {q}), 1),
                 "no CPU kernel for REPEAT\\(q4_0\\) -> q4_0");
    // One element past the window.
    ggml_tensor * a = c.f32({4, 3}, ramp(12));
    EXPECT_DEATH(compute(acc(c, a, c.f32({2, 2}, {1, 2, 3, 4}), 7 * sizeof(float), false), 1),
                 "offset \\+ \\(ne10 == 0 \\? 0 : ne10-1\\)\\*nb0");
    // Rows are read and written as dense runs; the report names the strides as nbXY (tensor X's
    // stride Y, X empty for the result).
    ggml_tensor * sum = binary(c, GGML_OP_ADD, f, f);
    sum->nb[0] = 2 * sizeof(float);
    EXPECT_DEATH(compute(sum, 1), "GGML_ASSERT: .*: nb0 == sizeof\\(float\\)");
    ggml_tensor * sparse = c.view(wide, {4, 2}, {4, wide->nb[1]});
    ggml_tensor * shifted =
        binary(c, GGML_OP_ADD1, sparse, c.tensor(GGML_TYPE_F16, {1}), GGML_TYPE_F16);
    EXPECT_DEATH(compute(shifted, 1), "GGML_ASSERT: .*: nb00 == sizeof\\(ggml_fp16_t\\)");
}

INSTANTIATE_TEST_SUITE_P(Threads, Binary, ::testing::ValuesIn(thread_counts()), test_names::param_name);

// Broadcast shapes over every thread split: src1 rows of one element (a per-channel bias), short
// rows of lengths that divide the repeated run and lengths that do not, a row as long as the run,
// src0 rows shorter than the run, src1 rows that change from one src0 row to the next, and
// broadcasts over the outer dimensions. Every element is compared bit for bit with the one
// operation on its own two operands, NaNs and infinities among them.
struct broadcast_case {
    const char * name;
    std::vector<int64_t> ne0, ne1;
};
TEST_ROW_NAME(broadcast_case, name)

const broadcast_case k_broadcast_cases[] = {
    {"bias_per_channel", {64, 5, 7, 2}, {1, 1, 7, 1}},
    {"one_element_odd_rows", {7, 9, 3}, {1, 9, 1}},
    {"one_element_one_column", {1, 33}, {1, 1}},
    {"one_element_long_rows", {1000, 3}, {1, 3}},
    {"short_row_3", {96, 4, 2}, {3, 1, 2}},
    {"short_row_5_partial_run", {205, 3}, {5, 3}},
    {"short_row_63", {189, 2, 2}, {63, 1, 1}},
    {"row_64", {192, 2}, {64, 2}},
    {"row_16_whole", {16, 4}, {16, 1}},
    {"rows_change_each_row", {10, 6}, {2, 3}},
    {"outer_dims", {8, 2, 3, 4}, {1, 2, 1, 2}},
};

class BinaryBroadcast : public ::testing::TestWithParam<std::tuple<broadcast_case, int>> {};

TEST_P(BinaryBroadcast, EveryElementTakesItsOwnSrc1Element) {
    const broadcast_case & k = std::get<0>(GetParam());
    const int n_threads = std::get<1>(GetParam());
    std::vector<int64_t> ne0 = k.ne0, ne1 = k.ne1;
    ne0.resize(4, 1), ne1.resize(4, 1);
    const int64_t n0 = ne0[0] * ne0[1] * ne0[2] * ne0[3], n1 = ne1[0] * ne1[1] * ne1[2] * ne1[3];
    std::vector<float> av(n0), bv(n1);
    for (int64_t i = 0; i < n0; ++i) av[i] = sinf(0.7f * (float) i) * 5.0f;
    for (int64_t i = 0; i < n1; ++i) bv[i] = 0.25f + (float) (i % 11) * 0.5f - 2.0f;
    av[n0 / 2] = NAN, av[n0 - 1] = INFINITY;
    bv[n1 - 1] = -INFINITY;
    for (ggml_op op : {GGML_OP_ADD, GGML_OP_MUL, GGML_OP_DIV}) {
        Context c;
        ggml_tensor * y = binary(c, op, c.f32(ne0, av), c.f32(ne1, bv));
        ASSERT_EQ(compute(y, n_threads), GGML_STATUS_SUCCESS);
        const float * got = (const float *) y->data;
        for (int64_t i = 0; i < n0; ++i) {
            // src1's element: each coordinate of element i modulo src1's extent.
            int64_t j = 0;
            for (int64_t d = 0, s0 = 1, s1 = 1; d < 4; s0 *= ne0[d], s1 *= ne1[d], ++d) {
                j += i / s0 % ne0[d] % ne1[d] * s1;
            }
            const float x = av[i], b = bv[j];
            const float ref = op == GGML_OP_ADD ? x + b : op == GGML_OP_MUL ? x * b : x / b;
            ASSERT_EQ(0, memcmp(&ref, &got[i], sizeof(float))) << op << " element " << i << ": " << got[i] << " vs " << ref;
        }
    }
}

// An in-place sum whose src1 is src0's own first column: each element takes that value as it
// stands at its turn, the first element's own sum included, as the element-by-element walk gives.
class BinaryInPlace : public ::testing::TestWithParam<int> {};

TEST_P(BinaryInPlace, OverItsOwnSrc1TakesTheValueAtItsTurn) {
    const int64_t ne0 = 70, ne1 = 5;
    std::vector<float> av(ne0 * ne1);
    for (size_t i = 0; i < av.size(); ++i) av[i] = 0.5f * (float) (i % 13) - 2.0f;
    Context c;
    ggml_tensor * a = c.f32({ne0, ne1}, av);
    ggml_tensor * first_column = c.view(a, {1, ne1}, {sizeof(float), a->nb[1]});
    ggml_tensor * y = c.node(GGML_OP_ADD, GGML_TYPE_F32, {ne0, ne1}, {a, first_column}, a);
    ASSERT_EQ(compute(y, GetParam()), GGML_STATUS_SUCCESS);
    for (int64_t i1 = 0; i1 < ne1; ++i1) {
        float * row = av.data() + i1 * ne0;
        for (int64_t i0 = 0; i0 < ne0; ++i0) row[i0] = row[i0] + row[0];
    }
    EXPECT_EQ(values(a), av);
}

INSTANTIATE_TEST_SUITE_P(Cases, BinaryBroadcast,
                         ::testing::Combine(::testing::ValuesIn(k_broadcast_cases), ::testing::Values(1, 2, 3)),
                         test_names::param_name);
INSTANTIATE_TEST_SUITE_P(Threads, BinaryInPlace, ::testing::Values(1, 2, 3), test_names::param_name);

} // namespace
