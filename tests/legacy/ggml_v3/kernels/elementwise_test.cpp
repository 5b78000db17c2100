// Element-wise kernels of the v3 library: broadcasting binary arithmetic, f16 and quantised rows,
// views written by ACC, and the per-element functions at their boundary values.
#include "kernel_helpers.h"

#include <limits>

namespace {

using namespace v3_kernels_test;

using binary_kernel = void (*)(const ggml_v3_compute_params *, const ggml_v3_tensor *, const ggml_v3_tensor *, ggml_v3_tensor *);

// Runs add, mul and div with a src1 of (4, 1, 2) against a src0 of (8, 3, 2): src1 is repeated
// twice along a row and three times across rows, while dimension 2 matches one to one. The three
// ops go through the same loop, once with a dense src1 and once with a strided one, and are
// checked against the scalar lambda in their table row.
TEST_F(KernelTest, BinaryOpsRepeatSrc1AlongEveryDimension) {
    const struct {
        const char * name;
        ggml_v3_op op;
        binary_kernel kernel;
        float (*f)(float, float);
    } ops[] = {
        { "add", GGML_V3_OP_ADD, ggml_v3_compute_forward_add, [](float a, float b) { return a + b; } },
        { "mul", GGML_V3_OP_MUL, ggml_v3_compute_forward_mul, [](float a, float b) { return a * b; } },
        { "div", GGML_V3_OP_DIV, ggml_v3_compute_forward_div, [](float a, float b) { return a / b; } },
    };
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { 8, 3, 2 });
    ggml_v3_tensor * b = tensor(GGML_V3_TYPE_F32, { 4, 1, 2 });
    fill(a, 1);
    fill(b, 2);
    // The same src1 with a strided element: the element-by-element path.
    ggml_v3_tensor * wide = tensor(GGML_V3_TYPE_F32, { 8, 1, 2 });
    fill(wide, 2);
    // Element i of a row is float 2 * i of `wide`, so a row of four takes floats 0, 2, 4 and 6,
    // and plane 1 starts at float 8. The contents therefore differ from `b`, which is why the
    // reference below reads through src1 itself.
    ggml_v3_tensor * b_strided = view(wide, { 4, 1, 2 }, { 2 * sizeof(float), 8 * sizeof(float), 8 * sizeof(float) });
    for (const auto & op : ops) {
        for (ggml_v3_tensor * src1 : { b, b_strided }) {
            // A fresh result for each src1, so values left by the dense run cannot satisfy the
            // checks of the strided one.
            ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { 8, 3, 2 });
            run_phases(op.op, 3, 0, [&](const ggml_v3_compute_params * p) { op.kernel(p, a, src1, dst); });
            for (int64_t i2 = 0; i2 < 2; ++i2) {
                for (int64_t i1 = 0; i1 < 3; ++i1) {
                    for (int64_t i0 = 0; i0 < 8; ++i0) {
                        const float x = ggml_v3_get_f32_nd(a, int(i0), int(i1), int(i2), 0);
                        // Folds the dst position back onto src1: dst (6, 2, 1) reads src1 (2, 0,
                        // 1). The row index is fixed at 0 because src1 has a single row per plane.
                        const float y = ggml_v3_get_f32_nd(src1, int(i0 % 4), 0, int(i2), 0);
                        // Exact equality is right here, since an element is the result of one
                        // float operation, with no intermediate rounding to allow for.
                        ASSERT_EQ(ggml_v3_get_f32_nd(dst, int(i0), int(i1), int(i2), 0), op.f(x, y)) << op.name;
                    }
                }
            }
        }
    }
}

// Rows of no elements (src0 (0, 3), src1 (0, 1): src1 repeats into src0) leave nothing to compute,
// and the kernels must end normally.
TEST_F(KernelTest, BinaryOpsOnRowsOfNoElementsEnd) {
    const struct {
        const char * name;
        ggml_v3_op op;
        binary_kernel kernel;
    } ops[] = {
        { "add", GGML_V3_OP_ADD, ggml_v3_compute_forward_add },
        { "mul", GGML_V3_OP_MUL, ggml_v3_compute_forward_mul },
        { "div", GGML_V3_OP_DIV, ggml_v3_compute_forward_div },
    };
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { 0, 3 });
    ggml_v3_tensor * b = tensor(GGML_V3_TYPE_F32, { 0, 1 });
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { 0, 3 });
    for (const auto & op : ops) {
        // The statement runs in a child process, so a kernel killed by a signal, for instance by
        // an integer 0 / 0, fails only its own op and the loop goes on. The explicit exit is
        // required: a death test whose statement simply returns counts as failed.
        EXPECT_EXIT(
            {
                run_phases(op.op, 2, 0, [&](const ggml_v3_compute_params * p) { op.kernel(p, a, b, dst); });
                std::exit(0);
            },
            testing::ExitedWithCode(0), "")
            << op.name;
    }
}

// Adds an f32 row to an f16 row twice, into an f16 and an f32 result. The float sum must arrive
// unrounded in the f32 tensor and rounded once in the f16 one.
TEST_F(KernelTest, AddOfHalfRowsRoundsOnlyIntoHalfResults) {
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F16, { 16, 2 });
    ggml_v3_tensor * b = tensor(GGML_V3_TYPE_F32, { 16, 2 });
    fill(a, 3);
    fill(b, 4);
    ggml_v3_tensor * to_f16 = tensor(GGML_V3_TYPE_F16, { 16, 2 });
    ggml_v3_tensor * to_f32 = tensor(GGML_V3_TYPE_F32, { 16, 2 });
    run_phases(GGML_V3_OP_ADD, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_add(p, a, b, to_f16); });
    run_phases(GGML_V3_OP_ADD, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_add(p, a, b, to_f32); });
    for (int i = 0; i < 32; ++i) {
        // get() widens the stored half, so the reference starts from the values `a` really holds
        // after fill() rounded them, not from the generated floats.
        const float sum = get(a, i) + get(b, i);
        EXPECT_EQ(get(to_f32, i), sum);
        // The trip through half and back yields the float that a correctly rounded f16 element
        // reads as, so the comparison can be exact.
        EXPECT_EQ(get(to_f16, i), ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(sum)));
    }
}

// The expected values start from the quantised bytes of `a`, expanded to floats, so the loss from
// quantising `af` is on both sides and cancels out. The same sums then serve two checks: directly
// for the f32 result, quantised again for the Q4_0 one.
TEST_F(KernelTest, AddOfQuantisedRowsGoesThroughFloats) {
    // A Q4_0 block holds 32 values, so a row of 64 is two whole blocks. No block spans two rows,
    // which lets the reference convert all three rows in one call and still get the bytes a
    // row-by-row conversion gives.
    const int64_t n = 64;
    ggml_v3_tensor * af = tensor(GGML_V3_TYPE_F32, { n, 3 });
    fill(af, 5);
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_Q4_0, { n, 3 });
    quantize_into(GGML_V3_TYPE_Q4_0, static_cast<float *>(af->data), a->data, 3 * n);
    ggml_v3_tensor * b = tensor(GGML_V3_TYPE_F32, { n, 3 });
    fill(b, 6);
    std::vector<float> sums(3 * n);
    ggml_v3_dequantize_row_q4_0(a->data, sums.data(), int(3 * n));
    for (int i = 0; i < 3 * n; ++i) sums[i] += get(b, i);

    ggml_v3_tensor * to_f32 = tensor(GGML_V3_TYPE_F32, { n, 3 });
    ggml_v3_tensor * to_q = tensor(GGML_V3_TYPE_Q4_0, { n, 3 });
    // Comes to 4 * (64 + 16) * 2 = 640 bytes: for each of two tasks, one expanded row plus 16
    // floats. The factor 2 has to follow the task count passed to run_phases below.
    const size_t wsize = sizeof(float) * (n + 16) * 2;
    run_phases(GGML_V3_OP_ADD, 2, wsize, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_add(p, a, b, to_f32); });
    run_phases(GGML_V3_OP_ADD, 2, wsize, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_add(p, a, b, to_q); });
    std::vector<uint8_t> requantised(ggml_v3_nbytes(to_q));
    ggml_v3_quantize_row_q4_0(sums.data(), requantised.data(), int(3 * n));
    for (int i = 0; i < 3 * n; ++i) EXPECT_EQ(get(to_f32, i), sums[i]);
    // Comparing bytes checks the scale and the codes of each block, which is stricter than
    // comparing the expanded floats.
    EXPECT_EQ(std::memcmp(to_q->data, requantised.data(), requantised.size()), 0);
}

// First a float scalar on f32 rows, where the sum must be exact; then an integer scalar on f16
// rows, a combination the kernel must refuse by aborting.
TEST_F(KernelTest, Add1AddsTheScalarEverywhere) {
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { 5, 3 });
    fill(a, 7);
    ggml_v3_tensor * v = ggml_v3_new_f32(ctx_, 0.25f);
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { 5, 3 });
    run_phases(GGML_V3_OP_ADD1, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_add1(p, a, v, dst); });
    for (int i = 0; i < 15; ++i) EXPECT_EQ(get(dst, i), get(a, i) + 0.25f);

    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, { 5, 3 });
    ggml_v3_tensor * iv = ggml_v3_new_i32(ctx_, 1);
    ggml_v3_tensor * hdst = tensor(GGML_V3_TYPE_F16, { 5, 3 });
    // The fields are the phase, task index, task count, work size and work buffer. The kernel is
    // called directly as the only COMPUTE task, without run_phases, because it is expected to die
    // in that call.
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_add1(&p, h, iv, hdst), "GGML_V3_ASSERT: .*false");
}

// ADD1 of half-precision and quantised rows: half(v + a) with v given as half or float, and for
// block types each row through its task's scratch: expanded, shifted, quantised again.
TEST_F(KernelTest, Add1OfHalfAndQuantisedRows) {
    const int64_t n = 64, rows = 3;
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, { n, rows });
    fill(h, 8);
    for (ggml_v3_type scalar_type : { GGML_V3_TYPE_F16, GGML_V3_TYPE_F32 }) {
        ggml_v3_tensor * v = tensor(scalar_type, { 1 });
        set(v, 0, 0.375f); // exact in both types
        ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F16, { n, rows });
        run_phases(GGML_V3_OP_ADD1, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_add1(p, h, v, dst); });
        for (int64_t i = 0; i < n * rows; ++i) {
            // The stored half is widened, shifted in float and rounded once. Both scalar types
            // must give this same value, as 0.375 loses nothing in either.
            ASSERT_EQ(get(dst, i), ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(0.375f + get(h, i))))
                << (scalar_type == GGML_V3_TYPE_F16 ? "f16" : "f32") << " scalar, " << i;
        }
    }

    for (ggml_v3_type type : { GGML_V3_TYPE_Q4_1, GGML_V3_TYPE_Q6_K }) {
        const ggml_v3_type_traits_t traits = ggml_v3_internal_get_type_traits(type);
        // A row must be a whole number of blocks: Q6_K packs 256 values to a block, so 64 would
        // not do, while Q4_1 has blocks of 32 and takes two per row.
        const int64_t      k  = type == GGML_V3_TYPE_Q6_K ? 256 : n;
        ggml_v3_tensor *   af = tensor(GGML_V3_TYPE_F32, { k, rows });
        fill(af, 9);
        ggml_v3_tensor * a = tensor(type, { k, rows });
        quantize_into(type, static_cast<float *>(af->data), a->data, k * rows);
        std::vector<uint8_t> want(ggml_v3_nbytes(a));
        std::vector<float>   row(k);
        // Builds the reference a row at a time with the type's own conversion functions, starting
        // from the bytes of `a`. nb[1] is the byte size of a quantised row here, so the same
        // offset serves the source and `want`.
        for (int64_t r = 0; r < rows; ++r) {
            traits.to_float(static_cast<const char *>(a->data) + r * a->nb[1], row.data(), int(k));
            // Must be the same shift as the scalar tensor `v` below, or the byte comparison fails.
            for (float & x : row) x += -0.5f;
            traits.from_float(row.data(), want.data() + r * a->nb[1], int(k));
        }
        ggml_v3_tensor * v   = ggml_v3_new_f32(ctx_, -0.5f);
        ggml_v3_tensor * dst = tensor(type, { k, rows });
        const int        nth = 3;
        // Room for one expanded row per task: 4 * 256 * 3 = 3072 bytes for Q6_K and 4 * 64 * 3 =
        // 768 for Q4_1. run_phases adds another 64 bytes per task to what the kernel is told it
        // has.
        run_phases(GGML_V3_OP_ADD1, nth, sizeof(float) * size_t(k) * nth,
                   [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_add1(p, a, v, dst); });
        EXPECT_EQ(std::memcmp(dst->data, want.data(), want.size()), 0) << ggml_v3_type_name(type);
    }
}

// An f16 src1 must stop mul with a message that says what is supported. `a` doubles as the result
// because the call should never complete, and it runs in a child process, so this process's tensor
// is not touched.
TEST_F(KernelTest, MulNamesItsF32OnlySrc1) {
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { 4 });
    ggml_v3_tensor * b = tensor(GGML_V3_TYPE_F16, { 4 });
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_mul(&p, a, b, a), "only f32 src1 supported for now");
}

// ACC adds src1 into the view (rows of 2 values, 4 floats apart, from float 1) of a copy of src0;
// in place, the copy is skipped and dst is src0's memory.
TEST_F(KernelTest, AccAddsIntoTheViewOnly) {
    for (bool inplace : { false, true }) {
        ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { 4, 3 });
        fill(a, 8);
        // Copied before the kernel runs, because in place the result overwrites `a` and the
        // original values would be gone.
        const std::vector<float> before(static_cast<float *>(a->data), static_cast<float *>(a->data) + 12);
        ggml_v3_tensor * b = tensor(GGML_V3_TYPE_F32, { 2, 2 });
        fill(b, 9);
        ggml_v3_tensor * dst = inplace ? view(a, { 4, 3 }, { sizeof(float), 4 * sizeof(float) }) : tensor(GGML_V3_TYPE_F32, { 4, 3 });
        // Byte strides of the view for dimensions 1 to 3, its byte offset, then the in-place flag:
        // 16, 48, 48, 4 and 0 or 1. They describe where src1 lands inside dst, not the layout of
        // src1, whose own rows are only two floats long.
        const int32_t words[5] = { 4 * sizeof(float), 12 * sizeof(float), 12 * sizeof(float), sizeof(float), inplace };
        ggml_v3_set_op_params(dst, words, sizeof(words));
        run_phases(GGML_V3_OP_ACC, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_acc(p, a, b, dst); });
        for (int i = 0; i < 12; ++i) {
            const int row = i / 4, col = i % 4;
            // The view covers columns 1 and 2 of rows 0 and 1. Element 6 is row 1, column 2, and
            // receives b element 1 * 2 + 2 - 1 = 3; element 3 is in column 3 and must keep its old
            // value.
            const bool inside = row < 2 && col >= 1 && col < 3;
            const float expect = before[i] + (inside ? get(b, row * 2 + col - 1) : 0.0f);
            EXPECT_EQ(get(dst, i), expect) << "inplace " << inplace << " element " << i;
        }
    }
}

// One input and one result tensor serve a series of kernels. The parameters stored in `y` are
// overwritten from step to step, and so are its values, so each group of checks has to stay
// between its own run and the next one.
TEST_F(KernelTest, ElementFunctionsAtTheirBoundaries) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 4 });
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float in[4] = { -0.0f, 0.0f, nan, -3.0f };
    std::memcpy(x->data, in, sizeof(in));
    ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 4 });
    // Selects the function through parameter word 0 of `y`, then runs the shared UNARY kernel on a
    // single task.
    auto unary = [&](ggml_v3_unary_op op) {
        ggml_v3_set_op_params_i32(y, 0, op);
        run_phases(GGML_V3_OP_UNARY, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_unary(p, x, y); });
    };
    unary(GGML_V3_UNARY_OP_SGN);
    // The input is -0.0. Since -0.0f == 0.0f, this accepts a zero of either sign.
    EXPECT_EQ(get(y, 0), 0.0f);
    EXPECT_EQ(get(y, 2), 0.0f) << "NaN has no sign";
    EXPECT_EQ(get(y, 3), -1.0f);
    unary(GGML_V3_UNARY_OP_STEP);
    // Zero itself belongs to the lower side of the step: only values above it give 1.
    EXPECT_EQ(get(y, 1), 0.0f);
    unary(GGML_V3_UNARY_OP_ELU);
    EXPECT_FLOAT_EQ(get(y, 3), std::exp(-3.0f) - 1.0f);

    const float clamp[2] = { -1.0f, 1.0f };
    // Words 0 and 1 now hold the lower and upper bound, replacing the function number the unary
    // runs kept in word 0.
    ggml_v3_set_op_params(y, clamp, sizeof(clamp));
    run_phases(GGML_V3_OP_CLAMP, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_clamp(p, x, y); });
    // Comparisons with NaN are false, so the way a clamp orders its tests decides whether NaN
    // comes out as min, max or NaN. This pins the outcome to max.
    EXPECT_EQ(get(y, 2), 1.0f) << "NaN clamps to max";
    EXPECT_EQ(get(y, 3), -1.0f);

    ggml_v3_set_op_params_f32(y, 0, 0.5f);
    run_phases(GGML_V3_OP_LEAKY_RELU, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_leaky_relu(p, x, y); });
    EXPECT_EQ(get(y, 3), -1.5f);
    // SCALE takes its factor from word 0, where the 0.5 set for leaky ReLU still stands, so -3 *
    // 0.5 = -1.5 again. A parameter change inserted between the two runs would alter this one.
    run_phases(GGML_V3_OP_SCALE, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_scale(p, x, y); });
    EXPECT_EQ(get(y, 3), -1.5f);

    // Without a slope leaky ReLU is ReLU, 0 down to -inf (0 * -inf would be NaN).
    ggml_v3_tensor * inf = tensor(GGML_V3_TYPE_F32, { 2 });
    set(inf, 0, -INFINITY);
    set(inf, 1, INFINITY);
    ggml_v3_tensor * inf_y = tensor(GGML_V3_TYPE_F32, { 2 });
    ggml_v3_set_op_params_f32(inf_y, 0, 0.0f);
    run_phases(GGML_V3_OP_LEAKY_RELU, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_leaky_relu(p, inf, inf_y); });
    EXPECT_EQ(get(inf_y, 0), 0.0f);
    EXPECT_EQ(get(inf_y, 1), INFINITY);

    // A function number the kernel must reject with an assertion instead of leaving `y` as it was.
    ggml_v3_set_op_params_i32(y, 0, 10);
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_unary(&p, x, y), "GGML_V3_ASSERT: .*false");
}

// GELU, quick GELU and SiLU read only the input rounded to half precision: 0.1 and 0.09999 both
// round to 0.0999755859375.
TEST_F(KernelTest, TableFunctionsDependOnTheHalfPrecisionInput) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 2, 3 });
    const float in[6] = { 0.1f, 0.09999f, -2.0f, 3.5f, -0.75f, 0.0f };
    std::memcpy(x->data, in, sizeof(in));
    ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 2, 3 });
    // The reference formulas, in plain float arithmetic. They are applied to the rounded input
    // further down, since the kernels are not expected to follow the full-precision one.
    const struct {
        ggml_v3_unary_op op;
        float (*f)(float);
    } fns[] = {
        { GGML_V3_UNARY_OP_GELU, [](float v) { return 0.5f * v * (1.0f + std::tanh(0.7978846f * (v + 0.044715f * v * v * v))); } },
        { GGML_V3_UNARY_OP_GELU_QUICK, [](float v) { return v / (1.0f + std::exp(-1.702f * v)); } },
        { GGML_V3_UNARY_OP_SILU, [](float v) { return v / (1.0f + std::exp(-v)); } },
    };
    for (const auto & fn : fns) {
        ggml_v3_set_op_params_i32(y, 0, fn.op);
        run_phases(GGML_V3_OP_UNARY, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_unary(p, x, y); });
        // Exact on purpose: the formulas themselves give slightly different values for 0.1 and
        // 0.09999, so equality holds only if the input was rounded first.
        EXPECT_EQ(get(y, 0), get(y, 1));
        for (int i = 0; i < 6; ++i) {
            const float h = ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(in[i]));
            // The allowance is absolute near zero and grows with the result: for SiLU at 3.5,
            // about 3.40, it is 2e-3 * 4.40, or roughly 0.009.
            EXPECT_NEAR(get(y, i), fn.f(h), 2e-3f * (1.0f + std::fabs(fn.f(h)))) << fn.op << " " << in[i];
        }
    }
}

// Inputs below the half range round to -inf, whose formulas give -inf * 0 or -inf / inf; the three
// functions tend to -0 there, as they already are at -65504.
TEST_F(KernelTest, TableFunctionsFarBelowZeroAreNegativeZero) {
    // -65504 is the lowest finite half, so the first input stays finite after rounding; the other
    // three become -inf.
    const float in[4] = { -65504.0f, -70000.0f, -1e30f, -INFINITY };
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 4 });
    std::memcpy(x->data, in, sizeof(in));
    ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 4 });
    for (ggml_v3_unary_op op : { GGML_V3_UNARY_OP_GELU, GGML_V3_UNARY_OP_GELU_QUICK, GGML_V3_UNARY_OP_SILU }) {
        ggml_v3_set_op_params_i32(y, 0, op);
        run_phases(GGML_V3_OP_UNARY, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_unary(p, x, y); });
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(get(y, i), 0.0f) << op << " " << in[i];
            // Needed beside the equality above, which cannot tell -0 from +0.
            EXPECT_TRUE(std::signbit(get(y, i))) << op << " " << in[i];
        }
    }
}

// Beyond the half range the forward SiLU saw an infinity; the derivative tends to 1 at +inf and to
// -0 at -inf, where the formula multiplies the infinity by 0.
TEST_F(KernelTest, SiluBackBeyondTheHalfRangeTakesTheLimits) {
    const float xs[4] = { -INFINITY, INFINITY, -70000.0f, 70000.0f };
    const float dys[4] = { 2.0f, 2.0f, -3.0f, -3.0f };
    // Each entry is the limit of the derivative times dy: -0 * 2 = -0, 1 * 2 = 2, -0 * -3 = +0 and
    // 1 * -3 = -3. The third shows that the sign of zero comes from the product and is not a fixed
    // -0.
    const float want[4] = { -0.0f, 2.0f, 0.0f, -3.0f };
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 4 });
    ggml_v3_tensor * dy = tensor(GGML_V3_TYPE_F32, { 4 });
    std::memcpy(x->data, xs, sizeof(xs));
    std::memcpy(dy->data, dys, sizeof(dys));
    ggml_v3_tensor * dx = tensor(GGML_V3_TYPE_F32, { 4 });
    run_phases(GGML_V3_OP_SILU_BACK, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_silu_back(p, x, dy, dx); });
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(get(dx, i), want[i]) << xs[i];
        EXPECT_EQ(std::signbit(get(dx, i)), std::signbit(want[i])) << xs[i];
    }
}

// The single-task per-element functions on a permuted source (dimensions 1 and 2 swapped, so rows
// are not one stride apart), into a dense result and in place, against a scalar reference.
TEST_F(KernelTest, ElementFunctionsReadPermutedRowsThroughTheirStrides) {
    using kernel1 = void (*)(const ggml_v3_compute_params *, const ggml_v3_tensor *, ggml_v3_tensor *);
    const struct {
        const char * name;
        ggml_v3_op op;
        int unary; // the UNARY function, or -1
        kernel1 kernel;
        float (*f)(float);
    } fns[] = {
        { "sqr", GGML_V3_OP_SQR, -1, ggml_v3_compute_forward_sqr, [](float v) { return v * v; } },
        { "sqrt", GGML_V3_OP_SQRT, -1, ggml_v3_compute_forward_sqrt, [](float v) { return std::sqrt(v); } },
        { "log", GGML_V3_OP_LOG, -1, ggml_v3_compute_forward_log, [](float v) { return std::log(v); } },
        { "leaky_relu", GGML_V3_OP_LEAKY_RELU, -1, ggml_v3_compute_forward_leaky_relu, [](float v) { return v > 0 ? v : 0.0f; } },
        { "clamp", GGML_V3_OP_CLAMP, -1, ggml_v3_compute_forward_clamp, [](float v) { return std::min(std::max(v, 0.25f), 0.75f); } },
        { "neg", GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_NEG, ggml_v3_compute_forward_unary, [](float v) { return -v; } },
        { "tanh", GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_TANH, ggml_v3_compute_forward_unary, [](float v) { return std::tanh(v); } },
        { "elu", GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_ELU, ggml_v3_compute_forward_unary, [](float v) { return v > 0 ? v : std::exp(v) - 1.0f; } },
    };
    for (const auto & fn : fns) {
        for (const bool inplace : { false, true }) {
            ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { 4, 3, 2 });
            // Runs from 0.05 to 0.97: positive throughout, so sqrt and log give ordinary numbers,
            // and reaching past both clamp bounds, 0.25 and 0.75.
            for (int i = 0; i < 24; ++i) set(base, i, 0.05f + 0.04f * float(i));
            const std::vector<float> in(static_cast<float *>(base->data), static_cast<float *>(base->data) + 24);
            // The base has rows 4 floats apart and planes 12 apart. Exchanging those two strides
            // makes view row (i1, i2) start at float 12 * i1 + 4 * i2, so consecutive rows of the
            // view are not adjacent in memory.
            ggml_v3_tensor * x = view(base, { 4, 2, 3 }, { sizeof(float), 12 * sizeof(float), 4 * sizeof(float) });
            // In place, `y` is a second view of the same memory with the same strides, so a result
            // lands on the element it was computed from. This is why the inputs were saved in `in`
            // beforehand.
            ggml_v3_tensor * y = inplace ? view(base, { 4, 2, 3 }, { sizeof(float), 12 * sizeof(float), 4 * sizeof(float) })
                                         : tensor(GGML_V3_TYPE_F32, { 4, 2, 3 });
            if (fn.unary >= 0) ggml_v3_set_op_params_i32(y, 0, fn.unary);
            // Slope 0 and the bounds below must match the constants in the table's reference
            // lambdas.
            if (fn.op == GGML_V3_OP_LEAKY_RELU) ggml_v3_set_op_params_f32(y, 0, 0.0f);
            if (fn.op == GGML_V3_OP_CLAMP) {
                ggml_v3_set_op_params_f32(y, 0, 0.25f);
                ggml_v3_set_op_params_f32(y, 1, 0.75f);
            }
            run_phases(fn.op, 1, 0, [&](const ggml_v3_compute_params * p) { fn.kernel(p, x, y); });
            for (int i2 = 0; i2 < 3; ++i2) {
                for (int i1 = 0; i1 < 2; ++i1) {
                    for (int i0 = 0; i0 < 4; ++i0) {
                        // Undoes the permutation in the flat copy: view element (2, 1, 2) is float
                        // (1 * 3 + 2) * 4 + 2 = 22, with the value 0.93. The result is read
                        // through its own strides, so the same loop serves the dense and the
                        // in-place case.
                        const float v = in[size_t((i1 * 3 + i2) * 4 + i0)];
                        EXPECT_FLOAT_EQ(ggml_v3_get_f32_nd(y, i0, i1, i2, 0), fn.f(v))
                            << fn.name << (inplace ? " in place" : "") << " at " << i0 << "," << i1 << "," << i2;
                    }
                }
            }
        }
    }
}

// Checks that the backward kernel returns the derivative of x / (1 + exp(-x)) times the incoming
// gradient, with the derivative found numerically instead of from a closed formula.
TEST_F(KernelTest, SiluBackMatchesTheDerivative) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 8 });
    ggml_v3_tensor * dy = tensor(GGML_V3_TYPE_F32, { 8 });
    // Spreads x over [-3, 3), where the slope varies, rather than the default [-1, 1).
    fill(x, 10, 3.0f);
    fill(dy, 11);
    ggml_v3_tensor * dx = tensor(GGML_V3_TYPE_F32, { 8 });
    run_phases(GGML_V3_OP_SILU_BACK, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_silu_back(p, x, dy, dx); });
    for (int i = 0; i < 8; ++i) {
        // The derivative is taken at the input rounded to half precision, the same value the
        // forward SiLU works on.
        const double v = ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(get(x, i)));
        const double e = 1e-4;
        // A central difference in double: its own error is far below the 1e-4 tolerance. In float,
        // neighbouring values near 3 are about 2.4e-7 apart, which divided by 2e-4 would already
        // give errors around 1e-3.
        const double d = ((v + e) / (1 + std::exp(-(v + e))) - (v - e) / (1 + std::exp(-(v - e)))) / (2 * e);
        EXPECT_NEAR(get(dx, i), d * get(dy, i), 1e-4);
    }
}

} // namespace
