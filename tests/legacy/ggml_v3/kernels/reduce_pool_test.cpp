// Reductions, repetition, sorting, pooling, padding, upscaling and window kernels of the v3 library
// on the values their definitions fix.
#include "kernel_helpers.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace v3_kernels_test;


// Fixture for the tests that call the kernels directly on hand-made tensors. Tensors, views, flat
// get and set, and the phase runner are inherited; this class adds a way to write a tensor's
// values as a literal.
class Reduce : public KernelTest {
protected:
    // Writes the list in flat order with dimension 0 running fastest, so { 3, 2 } with 1, 2, 4, 1,
    // 3, 3 gives the rows (1, 2, 4) and (1, 3, 3). The list must hold as many values as the sizes
    // in ne multiply to.
    ggml_v3_tensor * values(std::vector<int64_t> ne, std::initializer_list<float> v) {
        ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, ne);
        int64_t i = 0;
        for (float f : v) set(x, i++, f);
        return x;
    }
};

TEST_F(Reduce, SumsMeansAndArgmax) {
    // Both rows add up to 7, hence the total of 14. The second row holds its largest value, 3, at
    // positions 1 and 2, which is what exercises the tie rule of argmax.
    ggml_v3_tensor * x = values({ 3, 2 }, { 1, 2, 4, 1, 3, 3 });
    ggml_v3_tensor * sum = tensor(GGML_V3_TYPE_F32, { 1 });
    ggml_v3_tensor * rows = tensor(GGML_V3_TYPE_F32, { 1, 2 });
    ggml_v3_tensor * mean = tensor(GGML_V3_TYPE_F32, { 1, 2 });
    ggml_v3_tensor * arg = tensor(GGML_V3_TYPE_I32, { 2 });
    run_phases(GGML_V3_OP_SUM, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_sum(p, x, sum); });
    run_phases(GGML_V3_OP_SUM_ROWS, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_sum_rows(p, x, rows); });
    run_phases(GGML_V3_OP_MEAN, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mean(p, x, mean); });
    run_phases(GGML_V3_OP_ARGMAX, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_argmax(p, x, arg); });
    EXPECT_EQ(get(sum, 0), 14.0f);
    EXPECT_EQ(get(rows, 0), 7.0f);
    EXPECT_EQ(get(rows, 1), 7.0f);
    // Compared exactly, so the expectation multiplies by the rounded reciprocal as the kernel's
    // result requires; 7.0f / 3.0f rounds once instead of twice and may differ in the last bit.
    EXPECT_EQ(get(mean, 0), 7.0f * (1.0f / 3.0f));
    EXPECT_EQ(ggml_v3_get_i32_1d(arg, 0), 2);
    EXPECT_EQ(ggml_v3_get_i32_1d(arg, 1), 2) << "ties go to the last position";

    // The same values in half precision: small integers are exact there, so the total can again be
    // compared for equality with 14.
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, { 3, 2 });
    run_phases(GGML_V3_OP_CPY, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_dup(p, x, h); });
    ggml_v3_tensor * hsum = tensor(GGML_V3_TYPE_F16, { 1 });
    run_phases(GGML_V3_OP_SUM, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_sum(p, h, hsum); });
    EXPECT_EQ(ggml_v3_get_f32_1d(hsum, 0), 14.0f);

    // Two elements per output row, where the kernel accepts one. It is called directly as task 0
    // of 1 in the compute phase, without a work buffer, so that the assertion fires inside the
    // death test's child process.
    ggml_v3_tensor * wide = tensor(GGML_V3_TYPE_F32, { 2, 2 });
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_sum_rows(&p, x, wide), "GGML_V3_ASSERT: .*ne0 == 1");
}

// A NaN is passed over wherever it stands: the numbers after it are weighed against the largest
// before it (as the running maximum, it let the next number win: (10, NaN, -5, 3) gave 3).
TEST_F(Reduce, ArgmaxPassesOverNan) {
    const float nan = NAN;
    const float inf = INFINITY;
    // Six rows of four. In (-inf, -inf, nan, -inf) the answer is 3: the NaN is skipped and the tie
    // still goes to the last -inf. In (nan, -1, nan, -2) the leading NaN must not block -1 at
    // position 1. A row of NaNs alone gives 0.
    ggml_v3_tensor * x = values({ 4, 6 }, { 2, nan, 0, 0,     10, nan, -5, 3,   nan, -1, nan, -2,
                                            nan, nan, nan, nan, -inf, -inf, nan, -inf, 1, nan, inf, nan });
    ggml_v3_tensor * arg = tensor(GGML_V3_TYPE_I32, { 6 });
    run_phases(GGML_V3_OP_ARGMAX, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_argmax(p, x, arg); });
    // Entries stand in the order of the rows of x, since the loop below pairs them by index; a row
    // added to x needs its entry at the same place.
    const struct {
        const char * row;
        int32_t want;
    } rows[] = { { "nan after the largest", 0 }, { "smaller after a nan", 0 }, { "leading nan", 1 },
                 { "all nan", 0 },               { "masked with a nan", 3 }, { "inf after a nan", 2 } };
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ggml_v3_get_i32_1d(arg, i), rows[i].want) << rows[i].row;
}

TEST_F(Reduce, ArgsortOrdersIndicesBothWays) {
    ggml_v3_tensor * x = values({ 3, 2 }, { 3, 1, 2, 0, 5, -1 });
    for (int order : { GGML_V3_SORT_ASC, GGML_V3_SORT_DESC }) {
        ggml_v3_tensor * idx = tensor(GGML_V3_TYPE_I32, { 3, 2 });
        // The kernel reads the direction from parameter word 0 of the destination, so it has to be
        // set before the phases run.
        ggml_v3_set_op_params_i32(idx, 0, order);
        run_phases(GGML_V3_OP_ARGSORT, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_argsort(p, x, idx); });
        // Indexed by the sort order's enum value, ascending first. The row (3, 1, 2) ascending
        // gives the positions 1, 2, 0, and (0, 5, -1) gives 2, 0, 1; positions count from the
        // start of their own row.
        const int expect[2][6] = { { 1, 2, 0, 2, 0, 1 }, { 0, 2, 1, 1, 0, 2 } };
        for (int i = 0; i < 6; ++i) EXPECT_EQ(ggml_v3_get_i32_1d(idx, i), expect[order][i]) << order << " " << i;
    }
}

// A permuted source (dimensions 1 and 2 swapped) is sorted row by row through its strides, against
// a sort of each logical row.
TEST_F(Reduce, ArgsortOfAPermutedSource) {
    ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { 5, 3, 2 });
    fill(base, 21);
    // Element (i0, i1, i2) of the view is base element (i0, i2, i1). Row 1 of plane 0 therefore
    // starts 15 floats in, while a kernel that took the rows as packed would read it 5 floats in.
    ggml_v3_tensor * x = view(base, { 5, 2, 3 }, { sizeof(float), 15 * sizeof(float), 5 * sizeof(float) });
    for (int order : { GGML_V3_SORT_ASC, GGML_V3_SORT_DESC }) {
        ggml_v3_tensor * idx = tensor(GGML_V3_TYPE_I32, { 5, 2, 3 });
        ggml_v3_set_op_params_i32(idx, 0, order);
        run_phases(GGML_V3_OP_ARGSORT, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_argsort(p, x, idx); });
        for (int i2 = 0; i2 < 3; ++i2) {
            for (int i1 = 0; i1 < 2; ++i1) {
                std::vector<int> expect = { 0, 1, 2, 3, 4 };
                auto v = [&](int i) { return ggml_v3_get_f32_nd(x, i, i1, i2, 0); };
                // std::sort leaves the order of equal elements open, so this reference relies on
                // the values within a row being distinct.
                std::sort(expect.begin(), expect.end(), [&](int a, int b) { return order == GGML_V3_SORT_ASC ? v(a) < v(b) : v(a) > v(b); });
                for (int i0 = 0; i0 < 5; ++i0) {
                    EXPECT_EQ(ggml_v3_get_i32_nd(idx, i0, i1, i2, 0), expect[size_t(i0)]) << order << " row " << i1 << "," << i2;
                }
            }
        }
    }
}

// Transposed sources (elements a row stride apart, not adjacent): every reduction reads each row at
// its element stride, against a reference that reads the source through its strides.
TEST_F(Reduce, ReductionsOfTransposedSources) {
    // The fixed seed makes the shapes the same in every run: a and b lie in 2 to 7 and c in 1 to
    // 3. Rows thus have at least two elements, so the element stride matters in each round.
    std::mt19937 rng(7);
    for (int round = 0; round < 4; ++round) {
        const int64_t a = 2 + int64_t(rng() % 6), b = 2 + int64_t(rng() % 6), c = 1 + int64_t(rng() % 3);
        ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { a, b, c });
        fill(base, 40 + uint32_t(round), 4.0f);
        // (b, a, c): element i0 of row i1 is base element (i1, i0).
        ggml_v3_tensor * x = view(base, { b, a, c }, { size_t(a) * sizeof(float), sizeof(float), size_t(a * b) * sizeof(float) });
        // The reference reads through the view's strides, one element at a time, and so shares no
        // row-walking logic with the kernels it checks.
        auto v = [&](int64_t i0, int64_t i1, int64_t i2) { return ggml_v3_get_f32_nd(x, int(i0), int(i1), int(i2), 0); };

        ggml_v3_tensor * sum = tensor(GGML_V3_TYPE_F32, { 1 });
        ggml_v3_tensor * mean = tensor(GGML_V3_TYPE_F32, { 1, a, c });
        ggml_v3_tensor * idx = tensor(GGML_V3_TYPE_I32, { b, a, c });
        ggml_v3_set_op_params_i32(idx, 0, GGML_V3_SORT_ASC);
        run_phases(GGML_V3_OP_SUM, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_sum(p, x, sum); });
        run_phases(GGML_V3_OP_MEAN, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mean(p, x, mean); });
        run_phases(GGML_V3_OP_ARGSORT, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_argsort(p, x, idx); });

        // The reference adds up in double and narrows to float just for the comparison. The
        // results are compared exactly, and a float accumulator would round at each addition and
        // could end in different last bits.
        double total = 0.0;
        for (int64_t i2 = 0; i2 < c; ++i2) {
            for (int64_t i1 = 0; i1 < a; ++i1) {
                double row = 0.0;
                std::vector<int> order(size_t(b), 0);
                for (int64_t i0 = 0; i0 < b; ++i0) {
                    row += double(v(i0, i1, i2));
                    order[size_t(i0)] = int(i0);
                }
                total += row;
                // The indices start in ascending order and the sort is stable, so equal values
                // would keep the lower index first.
                std::stable_sort(order.begin(), order.end(), [&](int l, int r) { return v(l, i1, i2) < v(r, i1, i2); });
                // The row sum is narrowed to float before it is multiplied by the float reciprocal
                // of the length; changing the order of these steps can change the last bit of an
                // exact comparison.
                EXPECT_EQ(ggml_v3_get_f32_nd(mean, 0, int(i1), int(i2), 0), float(row) * (1.0f / float(b)))
                    << "mean of row " << i1 << "," << i2;
                for (int64_t i0 = 0; i0 < b; ++i0) {
                    EXPECT_EQ(ggml_v3_get_i32_nd(idx, int(i0), int(i1), int(i2), 0), order[size_t(i0)])
                        << "argsort of row " << i1 << "," << i2;
                }
            }
        }
        EXPECT_EQ(get(sum, 0), float(total)) << "sum";

        // ARGMAX takes a matrix: plane 0 of the view, ties (none here) aside.
        ggml_v3_tensor * m = view(base, { b, a }, { size_t(a) * sizeof(float), sizeof(float) });
        ggml_v3_tensor * arg = tensor(GGML_V3_TYPE_I32, { a });
        run_phases(GGML_V3_OP_ARGMAX, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_argmax(p, m, arg); });
        for (int64_t i1 = 0; i1 < a; ++i1) {
            int64_t best = 0;
            for (int64_t i0 = 1; i0 < b; ++i0) {
                // With >= a later equal value replaces the earlier one, which matches the rule
                // that ties go to the last position. Plane 0 of x holds the same elements as m, so
                // v can serve as the reference.
                if (v(i0, i1, 0) >= v(best, i1, 0)) best = i0;
            }
            EXPECT_EQ(ggml_v3_get_i32_1d(arg, int(i1)), int(best)) << "argmax of row " << i1;
        }

        // The half-precision total reads its rows the same way.
        ggml_v3_tensor * hbase = tensor(GGML_V3_TYPE_F16, { a, b, c });
        // Each value is rounded to half precision here, so the reference below must read hx and
        // not x: the sum of the rounded values is generally not the rounded sum of the originals.
        for (int64_t i = 0; i < a * b * c; ++i) ggml_v3_set_f32_1d(hbase, int(i), get(base, i));
        ggml_v3_tensor * hx = view(hbase, { b, a, c }, { size_t(a) * 2, 2, size_t(a * b) * 2 });
        ggml_v3_tensor * hsum = tensor(GGML_V3_TYPE_F16, { 1 });
        run_phases(GGML_V3_OP_SUM, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_sum(p, hx, hsum); });
        // Rows are summed separately in float and then added to the total, because float addition
        // depends on its grouping and the comparison is exact.
        float htotal = 0.0f;
        for (int64_t i2 = 0; i2 < c; ++i2) {
            for (int64_t i1 = 0; i1 < a; ++i1) {
                float row = 0.0f;
                for (int64_t i0 = 0; i0 < b; ++i0) row += ggml_v3_get_f32_nd(hx, int(i0), int(i1), int(i2), 0);
                htotal += row;
            }
        }
        // The destination is a half-precision tensor, so the expected total takes the same round
        // trip. A float total of 2049, for instance, would come back as 2048, since half precision
        // has 11 significant bits.
        EXPECT_EQ(ggml_v3_get_f32_1d(hsum, 0), ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(htotal))) << "f16 sum";
    }
}

TEST_F(Reduce, RepeatAndItsGradient) {
    ggml_v3_tensor * ab = values({ 2, 1 }, { 1.5f, -2 });
    ggml_v3_tensor * big = tensor(GGML_V3_TYPE_F32, { 4, 3 });
    run_phases(GGML_V3_OP_REPEAT, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_repeat(p, ab, big); });
    // The row length 4 is twice the pattern's length 2, so the pattern restarts on each row and
    // the parity of the flat index alone picks the value.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(get(big, i), i % 2 == 0 ? 1.5f : -2.0f);
    ggml_v3_tensor * back = tensor(GGML_V3_TYPE_F32, { 2, 1 });
    run_phases(GGML_V3_OP_REPEAT_BACK, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_repeat_back(p, big, back); });
    // The gradient adds up all copies of an element. The 4 x 3 tensor holds 2 x 3 = 6 copies of
    // the pair, giving 6 * 1.5 = 9 and 6 * -2 = -12.
    EXPECT_EQ(get(back, 0), 9.0f);
    EXPECT_EQ(get(back, 1), -12.0f);
}

// An empty src0 repeats only into an empty dst, and an empty dst gathers only from an empty src0:
// both kernels have nothing to do and must end normally.
TEST_F(Reduce, RepetitionOfEmptyTensorsEnds) {
    // Dimension 0 is empty in both tensors while the others still divide evenly (4 by 2, 3 by 1).
    // A repeat count taken for dimension 0 would be 0 / 0, an integer division that can kill the
    // process.
    ggml_v3_tensor * small = tensor(GGML_V3_TYPE_F32, { 0, 2 });
    ggml_v3_tensor * large = tensor(GGML_V3_TYPE_F32, { 0, 4, 3 });
    // The body runs in a child process, and exit code 0 is reached just when the kernel returns. A
    // crash then shows as a failed expectation instead of ending the whole test program.
    EXPECT_EXIT(
        {
            run_phases(GGML_V3_OP_REPEAT, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_repeat(p, small, large); });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << "repeat";
    EXPECT_EXIT(
        {
            run_phases(GGML_V3_OP_REPEAT_BACK, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_repeat_back(p, large, small); });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << "repeat_back";
}

TEST_F(Reduce, ConcatStacksSrc1AsTheNextPlanes) {
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { 2, 2, 1 });
    ggml_v3_tensor * b = tensor(GGML_V3_TYPE_F32, { 2, 2, 1 });
    fill(a, 1);
    fill(b, 2);
    ggml_v3_tensor * c = tensor(GGML_V3_TYPE_F32, { 2, 2, 2 });
    run_phases(GGML_V3_OP_CONCAT, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_concat(p, a, b, c); });
    // Dimension 2 is the slowest running one here, so the four values of a fill flat positions 0
    // to 3 and those of b follow at 4 to 7.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(get(c, i), get(a, i));
        EXPECT_EQ(get(c, 4 + i), get(b, i));
    }
}

// Views whose planes lie apart (an unused row, or an unused plane, between them): every row or plane
// of the view is pooled once, in order, and nothing else, against a scalar reference.
TEST_F(Reduce, PoolingOfViewsWithGapsBetweenPlanes) {
    ggml_v3_tensor * base1 = tensor(GGML_V3_TYPE_F32, { 4, 3, 2 });
    fill(base1, 31);
    // The view keeps rows 0 and 1 of each base plane and skips row 2. Its second plane starts at
    // float 12, although the first one ends at float 8; walking on without a jump would pool the
    // unused row.
    ggml_v3_tensor * x1 = view(base1, { 4, 2, 2 }, { sizeof(float), 4 * sizeof(float), 12 * sizeof(float) });
    ggml_v3_tensor * base2 = tensor(GGML_V3_TYPE_F32, { 2, 2, 1, 3 });
    fill(base2, 32);
    // The stride of 8 floats in dimension 3 is two base planes of 4, so the view consists of base
    // planes 0 and 2 and leaves out plane 1.
    ggml_v3_tensor * x2 = view(base2, { 2, 2, 1, 2 }, { sizeof(float), 2 * sizeof(float), 4 * sizeof(float), 8 * sizeof(float) });
    for (int kind : { GGML_V3_OP_POOL_MAX, GGML_V3_OP_POOL_AVG }) {
        auto pool = [kind](std::initializer_list<float> v) {
            // The maximum starts from the lowest finite float, so any larger element replaces it,
            // negative ones included; starting from 0 would hide a window of negative values.
            float r = kind == GGML_V3_OP_POOL_MAX ? -3.4028235e38f : 0.0f;
            for (float e : v) r = kind == GGML_V3_OP_POOL_MAX ? std::max(r, e) : r + e;
            return kind == GGML_V3_OP_POOL_MAX ? r : r * (1.0f / float(v.size()));
        };
        ggml_v3_tensor * y1 = tensor(GGML_V3_TYPE_F32, { 2, 2, 2 });
        // The words are the pooling kind, window size, stride and padding. With size and stride
        // both 2, output o covers the inputs 2 * o and 2 * o + 1.
        const int32_t words1[4] = { kind, 2, 2, 0 };
        ggml_v3_set_op_params(y1, words1, sizeof(words1));
        run_phases(GGML_V3_OP_POOL_1D, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_pool_1d(p, x1, y1); });
        for (int i2 = 0; i2 < 2; ++i2) {
            for (int i1 = 0; i1 < 2; ++i1) {
                for (int o = 0; o < 2; ++o) {
                    auto v = [&](int i0) { return ggml_v3_get_f32_nd(x1, i0, i1, i2, 0); };
                    EXPECT_FLOAT_EQ(ggml_v3_get_f32_nd(y1, o, i1, i2, 0), pool({ v(2 * o), v(2 * o + 1) }))
                        << "pool_1d kind " << kind << " row " << i1 << "," << i2;
                }
            }
        }
        ggml_v3_tensor * y2 = tensor(GGML_V3_TYPE_F32, { 1, 1, 1, 2 });
        // The two-dimensional form takes a pair for each setting: window sizes, strides, then
        // paddings. One 2 x 2 window covers a whole plane, leaving a single output per plane.
        const int32_t words2[7] = { kind, 2, 2, 2, 2, 0, 0 };
        ggml_v3_set_op_params(y2, words2, sizeof(words2));
        run_phases(GGML_V3_OP_POOL_2D, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_pool_2d(p, x2, y2); });
        for (int i3 = 0; i3 < 2; ++i3) {
            auto v = [&](int i0, int i1) { return ggml_v3_get_f32_nd(x2, i0, i1, 0, i3); };
            EXPECT_FLOAT_EQ(ggml_v3_get_f32_nd(y2, 0, 0, 0, i3), pool({ v(0, 0), v(1, 0), v(0, 1), v(1, 1) }))
                << "pool_2d kind " << kind << " plane " << i3;
        }
    }
}

TEST_F(Reduce, PoolingOverRowsAndPlanes) {
    ggml_v3_tensor * x = values({ 4 }, { 1, 5, 3, 2 });
    for (int kind : { GGML_V3_OP_POOL_MAX, GGML_V3_OP_POOL_AVG }) {
        ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 2 });
        const int32_t words[4] = { kind, 2, 2, 0 };
        ggml_v3_set_op_params(y, words, sizeof(words));
        run_phases(GGML_V3_OP_POOL_1D, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_pool_1d(p, x, y); });
        // The windows are (1, 5) and (3, 2), so the maxima are 5 and 3 and the averages 3 and 2.5.
        EXPECT_EQ(get(y, 0), kind == GGML_V3_OP_POOL_MAX ? 5.0f : 3.0f);
        EXPECT_EQ(get(y, 1), kind == GGML_V3_OP_POOL_MAX ? 3.0f : 2.5f);
    }
    // One window more than fit (as the single-precision count gives for very long rows): the last
    // covers what is left of the row, not the values after it.
    ggml_v3_tensor * row = values({ 6 }, { 1, 5, 3, 2, 4, 9 });
    ggml_v3_tensor * odd = view(row, { 5 }, { sizeof(float) });
    for (int kind : { GGML_V3_OP_POOL_MAX, GGML_V3_OP_POOL_AVG }) {
        ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 3 });
        const int32_t words[4] = { kind, 2, 2, 0 };
        ggml_v3_set_op_params(y, words, sizeof(words));
        run_phases(GGML_V3_OP_POOL_1D, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_pool_1d(p, odd, y); });
        // The average is 4 / 2 = 2, because a cut-off window is still divided by the full window
        // size and not by the number of values it covers.
        EXPECT_EQ(get(y, 2), kind == GGML_V3_OP_POOL_MAX ? 4.0f : 2.0f) << kind;
    }
    ggml_v3_tensor * ones = tensor(GGML_V3_TYPE_F32, { 2, 2 });
    ggml_v3_set_f32(ones, 1.0f);
    ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 2, 2 });
    // With a padding of 1 on both axes, each 2 x 2 window meets one corner of the map and three
    // padding cells, so its average is 1 / 4.
    const int32_t words[7] = { GGML_V3_OP_POOL_AVG, 2, 2, 2, 2, 1, 1 };
    ggml_v3_set_op_params(y, words, sizeof(words));
    run_phases(GGML_V3_OP_POOL_2D, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_pool_2d(p, ones, y); });
    for (int i = 0; i < 4; ++i) EXPECT_EQ(get(y, i), 0.25f) << "the padding counts as zeros";

    ggml_v3_tensor * bad = tensor(GGML_V3_TYPE_F32, { 2 });
    // A window of 2 with a stride of 1 would overlap its neighbour. The one-dimensional kernel
    // requires the two to be equal and must abort otherwise.
    const int32_t strided[4] = { GGML_V3_OP_POOL_MAX, 2, 1, 0 };
    ggml_v3_set_op_params(bad, strided, sizeof(strided));
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_pool_1d(&p, x, bad), "GGML_V3_ASSERT: .*k0 == s0");
}

TEST_F(Reduce, UpscalePadAndWindows) {
    ggml_v3_tensor * ab = values({ 2, 1 }, { 1, 2 });
    ggml_v3_tensor * up = tensor(GGML_V3_TYPE_F32, { 4, 2 });
    // Word 0 is the scale factor. Each source element becomes a 2 x 2 block, so the single row (1,
    // 2) turns into two rows of (1, 1, 2, 2).
    ggml_v3_set_op_params_i32(up, 0, 2);
    run_phases(GGML_V3_OP_UPSCALE, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_upscale(p, ab, up); });
    const float expect_up[8] = { 1, 1, 2, 2, 1, 1, 2, 2 };
    for (int i = 0; i < 8; ++i) EXPECT_EQ(get(up, i), expect_up[i]);

    ggml_v3_tensor * padded = tensor(GGML_V3_TYPE_F32, { 3, 2 });
    run_phases(GGML_V3_OP_PAD, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_pad(p, ab, padded); });
    const float expect_pad[6] = { 1, 2, 0, 0, 0, 0 };
    for (int i = 0; i < 6; ++i) EXPECT_EQ(get(padded, i), expect_pad[i]);

    // A 20 x 20 map of 3 channels in windows of 14: four windows, the outer ones zero-padded.
    ggml_v3_tensor * map = tensor(GGML_V3_TYPE_F32, { 3, 20, 20 });
    fill(map, 3);
    ggml_v3_tensor * windows = tensor(GGML_V3_TYPE_F32, { 3, 14, 14, 4 });
    // Windows across, windows down, and the window side. Two windows of 14 span 28 cells, so the
    // last 8 columns and rows have no source in the 20 x 20 map.
    const int32_t part[3] = { 2, 2, 14 };
    ggml_v3_set_op_params(windows, part, sizeof(part));
    run_phases(GGML_V3_OP_WIN_PART, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_win_part(p, map, windows); });
    // Window 3 is the lower right one and starts at (14, 14). Its cell (13, 13) would be map cell
    // (27, 27), which is padding, while its cell (5, 5) is (19, 19), the last real one.
    EXPECT_EQ(ggml_v3_get_f32_nd(windows, 1, 13, 13, 3), 0.0f);
    EXPECT_EQ(ggml_v3_get_f32_nd(windows, 1, 5, 5, 3), ggml_v3_get_f32_nd(map, 1, 19, 19, 0));
    ggml_v3_tensor * back = tensor(GGML_V3_TYPE_F32, { 3, 20, 20 });
    // Joining the windows needs just their side; the map's size comes from the destination. The
    // padding is dropped on the way, so the round trip must give back the map exactly.
    ggml_v3_set_op_params_i32(back, 0, 14);
    run_phases(GGML_V3_OP_WIN_UNPART, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_win_unpart(p, windows, back); });
    for (int64_t i = 0; i < ggml_v3_nelements(map); ++i) ASSERT_EQ(get(back, i), get(map, i)) << i;
}

// The window kernels and the relative-position table read views through their strides: a permuted
// map (channels and columns swapped), windows with a gap between them and a table view of every
// other row, each against a plain loop over the view's elements.
TEST_F(Reduce, WindowsAndRelativePositionsOfViews) {
    // Two windows of 3 span 6 cells over a map of 5, so the last column and row of the outer
    // windows are padding and both branches of the expectation are reached.
    const int C = 2, W = 5, w = 3, npx = 2;
    ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { W, C, W });
    fill(base, 41);
    ggml_v3_tensor * map = view(base, { C, W, W }, { W * sizeof(float), sizeof(float), C * W * sizeof(float) });
    ggml_v3_tensor * windows = tensor(GGML_V3_TYPE_F32, { C, w, w, npx * npx });
    const int32_t part[3] = { npx, npx, w };
    ggml_v3_set_op_params(windows, part, sizeof(part));
    run_phases(GGML_V3_OP_WIN_PART, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_win_part(p, map, windows); });
    for (int win = 0; win < npx * npx; ++win) {
        for (int y = 0; y < w; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < C; ++c) {
                    // Windows are numbered row by row. For window 3 with x = 2, sx is 1 * 3 + 2 =
                    // 5, which is outside the map and must read as zero.
                    const int sx = (win % npx) * w + x, sy = (win / npx) * w + y;
                    const float expect = sx < W && sy < W ? ggml_v3_get_f32_nd(map, c, sx, sy, 0) : 0.0f;
                    ASSERT_EQ(ggml_v3_get_f32_nd(windows, c, x, y, win), expect) << "win_part " << c << "," << x << "," << y << "," << win;
                }
            }
        }
    }

    ggml_v3_tensor * spread = tensor(GGML_V3_TYPE_F32, { C, w, w, 4 });
    fill(spread, 42);
    const size_t nb3 = C * w * w * sizeof(float);
    // Every other window of spread: two windows with one unused between them, joined into a 4 x 2 map.
    ggml_v3_tensor * odd = view(spread, { C, w, w, 2 }, { sizeof(float), C * sizeof(float), C * w * sizeof(float), 2 * nb3 });
    ggml_v3_tensor * joined = tensor(GGML_V3_TYPE_F32, { C, 4, 2 });
    ggml_v3_set_op_params_i32(joined, 0, w);
    run_phases(GGML_V3_OP_WIN_UNPART, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_win_unpart(p, odd, joined); });
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            for (int c = 0; c < C; ++c) {
                // The joined map is 2 high and a window is 3, so one row of windows suffices and x
                // / w alone selects the window: x = 3 is column 0 of window 1. The third row of
                // both windows goes unused.
                ASSERT_EQ(ggml_v3_get_f32_nd(joined, c, x, y, 0), ggml_v3_get_f32_nd(odd, c, x % w, y % w, x / w))
                    << "win_unpart " << c << "," << x << "," << y;
            }
        }
    }

    const int qk = 3, D = 4;
    ggml_v3_tensor * table = tensor(GGML_V3_TYPE_F16, { D, 2 * (2 * qk - 1) });
    // Each element holds its own flat index, at most 39 and thus exact in half precision. All
    // values differ, so a read from a wrong row cannot pass by chance.
    for (int64_t i = 0; i < ggml_v3_nelements(table); ++i) static_cast<ggml_v3_fp16_t *>(table->data)[i] = ggml_v3_fp32_to_fp16(float(i));
    ggml_v3_tensor * rows = view(table, { D, 2 * qk - 1 }, { table->nb[0], 2 * table->nb[1] });
    ggml_v3_tensor * rel = tensor(GGML_V3_TYPE_F16, { D, qk, qk });
    run_phases(GGML_V3_OP_GET_REL_POS, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_get_rel_pos(p, rows, rel); });
    for (int q = 0; q < qk; ++q) {
        for (int k = 0; k < qk; ++k) {
            for (int d = 0; d < D; ++d) {
                // The row depends on q - k alone, shifted to start at 0: q = 0, k = 2 gives row 0
                // and q = 2, k = 0 gives row 4. That is why the table view needs 2 * qk - 1 = 5
                // rows.
                ASSERT_EQ(ggml_v3_get_f32_nd(rel, d, k, q, 0), ggml_v3_get_f32_nd(rows, d, qk - k - 1 + q, 0, 0))
                    << "get_rel_pos " << d << "," << k << "," << q;
            }
        }
    }
}

} // namespace
