// The work buffer one node asks of the plan, op by op, for four tasks: the bytes each kernel
// carves out of it (a row per thread, or room to convert a whole operand), before the plan's
// cache-line padding.
#include "ggml-cpu-impl.h"
#include "graph_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

using namespace cpu_test;

namespace {

constexpr int k_tasks = 4;

struct work_case {
    const char * name;
    ggml_tensor * (*build)(Context & c);
    size_t bytes;
};
TEST_ROW_NAME(work_case, name)

ggml_tensor * copy_to(Context & c, ggml_type from, ggml_type to) {
    ggml_tensor * dst = c.tensor(to, {64, 3});
    return c.node(GGML_OP_CPY, to, {64, 3}, {c.tensor(from, {64, 3}), dst}, dst);
}

ggml_tensor * conv_transpose_1d(Context & c, ggml_type kernel) {
    // Kernel K 3, Cout 4, Cin 5; input 7 positions of Cin channels.
    ggml_tensor * k = c.tensor(kernel, {3, 4, 5});
    ggml_tensor * x = c.tensor(GGML_TYPE_F32, {7, 5});
    return c.node(GGML_OP_CONV_TRANSPOSE_1D, GGML_TYPE_F32, {9, 4}, {k, x});
}

ggml_tensor * conv_transpose_2d(Context & c, int64_t n_images) {
    ggml_tensor * k = c.tensor(GGML_TYPE_F16, {3, 3, 4, 5});
    ggml_tensor * x = c.tensor(GGML_TYPE_F32, {6, 5, 5, n_images});
    return c.node(GGML_OP_CONV_TRANSPOSE_2D, GGML_TYPE_F32, {8, 7, 4, n_images}, {k, x});
}

ggml_tensor * flash_attn_back(Context & c, ggml_type kv) {
    ggml_tensor * q = c.tensor(GGML_TYPE_F32, {64, 8, 2});
    ggml_tensor * k = c.tensor(kv, {64, 32, 2});
    ggml_tensor * v = c.tensor(kv, {64, 32, 2});
    ggml_tensor * d = c.tensor(GGML_TYPE_F32, {64, 8, 2});
    return c.node(GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {64 * 8 * 2 * 3}, {q, k, v, d});
}

const work_case k_cases[] = {
    // Copies that widen each source row into a float row of their own.
    {"cpy_f32_to_q8_0", [](Context & c) { return copy_to(c, GGML_TYPE_F32, GGML_TYPE_Q8_0); },
     4 * 64 * k_tasks},
    {"cpy_f16_to_bf16", [](Context & c) { return copy_to(c, GGML_TYPE_F16, GGML_TYPE_BF16); },
     4 * 64 * k_tasks},
    {"cpy_bf16_to_f16", [](Context & c) { return copy_to(c, GGML_TYPE_BF16, GGML_TYPE_F16); },
     4 * 64 * k_tasks},
    {"cpy_f32_to_f16", [](Context & c) { return copy_to(c, GGML_TYPE_F32, GGML_TYPE_F16); }, 0},
    {"dup_q4_0",
     [](Context & c) {
         return c.node(GGML_OP_DUP, GGML_TYPE_Q4_0, {64, 3}, {c.tensor(GGML_TYPE_Q4_0, {64, 3})});
     },
     4 * 64 * k_tasks},
    {"dup_f16",
     [](Context & c) {
         return c.node(GGML_OP_DUP, GGML_TYPE_F16, {64, 3}, {c.tensor(GGML_TYPE_F16, {64, 3})});
     },
     0},
    // Sums into quantised rows go through a float row per thread.
    {"add_q4_0",
     [](Context & c) {
         return c.node(GGML_OP_ADD, GGML_TYPE_Q4_0, {64, 3},
                       {c.tensor(GGML_TYPE_Q4_0, {64, 3}), c.tensor(GGML_TYPE_F32, {64, 3})});
     },
     4 * 64 * k_tasks},
    {"add1_q8_0",
     [](Context & c) {
         return c.node(GGML_OP_ADD1, GGML_TYPE_Q8_0, {64, 3},
                       {c.tensor(GGML_TYPE_Q8_0, {64, 3}), c.tensor(GGML_TYPE_F32, {1})});
     },
     4 * 64 * k_tasks},
    {"add_f32",
     [](Context & c) {
         return c.node(GGML_OP_ADD, GGML_TYPE_F32, {64, 3},
                       {c.tensor(GGML_TYPE_F32, {64, 3}), c.tensor(GGML_TYPE_F32, {64, 3})});
     },
     0},
    {"acc_q8_0_counts_src1_rows",
     [](Context & c) {
         return c.node(GGML_OP_ACC, GGML_TYPE_Q8_0, {64, 3},
                       {c.tensor(GGML_TYPE_Q8_0, {64, 3}), c.tensor(GGML_TYPE_F32, {32, 2})});
     },
     4 * 32 * k_tasks},
    {"out_prod_q8_0",
     [](Context & c) {
         return c.node(GGML_OP_OUT_PROD, GGML_TYPE_F32, {64, 5},
                       {c.tensor(GGML_TYPE_Q8_0, {64, 3}), c.tensor(GGML_TYPE_F32, {5, 3})});
     },
     4 * 64 * k_tasks},
    // Products convert all of src1 to the weights' dot type when it differs.
    {"mul_mat_f16_weights",
     [](Context & c) {
         return c.node(GGML_OP_MUL_MAT, GGML_TYPE_F32, {4, 3},
                       {c.tensor(GGML_TYPE_F16, {64, 4}), c.tensor(GGML_TYPE_F32, {64, 3})});
     },
     2 * 64 * 3},
    {"mul_mat_f32_weights",
     [](Context & c) {
         return c.node(GGML_OP_MUL_MAT, GGML_TYPE_F32, {4, 3},
                       {c.tensor(GGML_TYPE_F32, {64, 4}), c.tensor(GGML_TYPE_F32, {64, 3})});
     },
     0},
    // 1536 values as Q8_0 take 1632 bytes; then the per-expert counts and row lists of 4 experts.
    {"mul_mat_id_q4_0",
     [](Context & c) {
         return c.node(GGML_OP_MUL_MAT_ID, GGML_TYPE_F32, {16, 2, 3},
                       {c.tensor(GGML_TYPE_Q4_0, {256, 16, 4}),
                        c.tensor(GGML_TYPE_F32, {256, 2, 3}), c.tensor(GGML_TYPE_I32, {2, 3})});
     },
     1632 + 1632 + 8 * 4 * (3 + 1)},
    {"soft_max",
     [](Context & c) {
         return c.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {100, 8},
                       {c.tensor(GGML_TYPE_F32, {100, 8})});
     },
     4 * 100 * k_tasks},
    {"rope",
     [](Context & c) {
         return c.node(GGML_OP_ROPE, GGML_TYPE_F32, {128, 4, 2},
                       {c.tensor(GGML_TYPE_F32, {128, 4, 2}), c.tensor(GGML_TYPE_I32, {2})});
     },
     4 * 128 * k_tasks},
    {"flash_attn_ext",
     [](Context & c) {
         return c.node(GGML_OP_FLASH_ATTN_EXT, GGML_TYPE_F32, {64, 4, 2},
                       {c.tensor(GGML_TYPE_F32, {64, 2, 4}), c.tensor(GGML_TYPE_F16, {64, 32, 4}),
                        c.tensor(GGML_TYPE_F16, {64, 32, 4})});
     },
     12 * 64 * k_tasks},
    {"flash_attn_back_f16", [](Context & c) { return flash_attn_back(c, GGML_TYPE_F16); },
     16 * 64 * k_tasks},
    {"flash_attn_back_q8_0", [](Context & c) { return flash_attn_back(c, GGML_TYPE_Q8_0); }, 0},
    // Kernel (60 values) and input (35 values) re-laid out in the kernel's type.
    {"conv_transpose_1d_f32", [](Context & c) { return conv_transpose_1d(c, GGML_TYPE_F32); },
     4 * (60 + 35)},
    {"conv_transpose_1d_f16", [](Context & c) { return conv_transpose_1d(c, GGML_TYPE_F16); },
     2 * (60 + 35)},
    {"conv_transpose_2d", [](Context & c) { return conv_transpose_2d(c, 1); }, 2 * (180 + 150)},
    // Every image of a batch is re-laid out beside the others.
    {"conv_transpose_2d_two_images", [](Context & c) { return conv_transpose_2d(c, 2); },
     2 * (180 + 300)},
    {"gelu",
     [](Context & c) {
         ggml_tensor * t =
             c.node(GGML_OP_UNARY, GGML_TYPE_F32, {64, 3}, {c.tensor(GGML_TYPE_F32, {64, 3})});
         set_param_i32(t, 0, GGML_UNARY_OP_GELU);
         return t;
     },
     0},
};

class PlanWorkSize : public ::testing::TestWithParam<work_case> {};

TEST_P(PlanWorkSize, HoldsWhatTheKernelCarvesOut) {
    Context c(1u << 20);
    EXPECT_EQ(ggml_cpu_node_work_size(GetParam().build(c), k_tasks), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Ops, PlanWorkSize, ::testing::ValuesIn(k_cases), test_names::param_name);

} // namespace
