// The v3 GPU data-movement kernels (im2col, pad, upscale, concat, acc), checked on the host: every
// thread of a launch against the CPU operations, bit for bit (they move values, and im2col rounds
// each to half once, as the CPU does).
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-helpers.h"

#include "cuda/misc.cuh"
#include "cuda/v3-cuda-ops.cuh"
#include "test-names.h"

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

using V3CudaMisc = CpuReference;

int blocks(int n) { return (n + MISC_BLOCK_SIZE - 1) / MISC_BLOCK_SIZE; }

// Threads (i, y, z) of a launch of grid (blocks(ne0), ny, nz).
template <typename F>
void run_planes(int ne0, int ny, int nz, F thread) {
    for (int z = 0; z < nz; z++) {
        for (int y = 0; y < ny; y++) {
            for (int i = 0; i < blocks(ne0) * MISC_BLOCK_SIZE; i++) {
                thread(i, y, z);
            }
        }
    }
}

struct im2col_case {
    const char * name;
    bool is_2D;
    int s0, s1, p0, p1, d0, d1;
};
TEST_ROW_NAME(im2col_case, name)

const im2col_case k_im2col_cases[] = {
    {"two_d_padded", true, 1, 1, 1, 1, 1, 1},
    {"two_d_strided_dilated", true, 2, 1, 0, 2, 1, 2},
    {"one_d", false, 2, 0, 1, 0, 1, 0},
};

class V3CudaIm2col : public CpuReference, public testing::WithParamInterface<im2col_case> {};

// Two images of 3 channels: one launch per image, each unfolding its own.
TEST_P(V3CudaIm2col, UnfoldsEveryImageAsTheCpu) {
    const im2col_case & c = GetParam();
    const int IW = 9, IH = c.is_2D ? 6 : 1, IC = 3, N = 2, KW = 3, KH = c.is_2D ? 3 : 1;
    ggml_v3_tensor * kernel = c.is_2D ? tensor(GGML_V3_TYPE_F16, {KW, KH, IC, 4}) : tensor(GGML_V3_TYPE_F16, {KW, IC, 4});
    ggml_v3_tensor * in = c.is_2D ? filled({IW, IH, IC, N}, 51) : filled({IW, IC, N}, 51);
    ggml_v3_tensor * ref = compute(ggml_v3_im2col(ctx_.get(), kernel, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2D));
    const int OW = int(ref->ne[1]);
    const int OH = c.is_2D ? int(ref->ne[2]) : 1;
    const size_t channel = (c.is_2D ? in->nb[2] : in->nb[1]) / 4;
    const size_t image = (c.is_2D ? in->nb[3] : in->nb[2]) / 4;
    const im2col_dims d = {int(channel), IW, IH, OW, KW, KH, OW * KW * KH, IC * KH * KW,
                           c.s0, c.s1, c.p0, c.p1, c.d0, c.d1};
    const size_t per_image = size_t(OH) * OW * IC * KH * KW;
    std::vector<__half> out(per_image * N);
    for (int n = 0; n < N; n++) {
        run_planes(d.pelements, OH, IC, [&](int i, int oh, int ic) {
            im2col_thread(data(in) + n * image, out.data() + n * per_image, d, i, oh, ic);
        });
    }
    const ggml_v3_fp16_t * want = static_cast<const ggml_v3_fp16_t *>(ref->data);
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(__half2float(out[i]), ggml_v3_fp16_to_fp32(want[i])) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, V3CudaIm2col, testing::ValuesIn(k_im2col_cases), test_names::param_name);

TEST_F(V3CudaMisc, PadFillsTheEndsWithZeros) {
    ggml_v3_tensor * x = filled({5, 3, 2}, 52);
    ggml_v3_tensor * ref = compute(ggml_v3_pad(ctx_.get(), x, 300, 2, 1, 0));
    const int ne0 = int(ref->ne[0]), ne1 = int(ref->ne[1]), ne2 = int(ref->ne[2]);
    std::vector<float> out(size_t(ggml_v3_nelements(ref)), NAN);
    run_planes(ne0, ne1, ne2, [&](int i, int y, int z) { pad_thread(data(x), out.data(), ne0, 5, 3, 2, i, y, z, ne1); });
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(out[i], data(ref)[i]) << "element " << i;
    }
}

TEST_F(V3CudaMisc, UpscaleRepeatsEachValueInBothDimensions) {
    const int sf = 3;
    ggml_v3_tensor * x = filled({100, 4, 2}, 53);
    ggml_v3_tensor * ref = compute(ggml_v3_upscale(ctx_.get(), x, sf));
    std::vector<float> out(size_t(ggml_v3_nelements(ref)), NAN);
    run_planes(100 * sf, 4 * sf, 2, [&](int i, int y, int z) { upscale_thread(data(x), out.data(), 100, 400, sf, i, y, z, 4 * sf); });
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(out[i], data(ref)[i]) << "element " << i;
    }
}

// Joining along dimension 2, one launch per index of dimension 3.
TEST_F(V3CudaMisc, ConcatJoinsAlongDimension2) {
    ggml_v3_tensor * a = filled({300, 2, 3, 3}, 54);
    ggml_v3_tensor * b = filled({300, 2, 4, 3}, 55);
    ggml_v3_tensor * ref = compute(ggml_v3_concat(ctx_.get(), a, b));
    std::vector<float> out(size_t(ggml_v3_nelements(ref)), NAN);
    for (int i3 = 0; i3 < 3; i3++) {
        const float * x = data(a) + i3 * (a->nb[3] / 4);
        const float * y = data(b) + i3 * (b->nb[3] / 4);
        float * dst = out.data() + i3 * (ref->nb[3] / 4);
        run_planes(300, 2, 7, [&](int i, int row, int z) { concat_thread(x, y, dst, 300, 3, i, row, z, 2); });
    }
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(out[i], data(ref)[i]) << "element " << i;
    }
}

// src1 of 3 x 2 x 2 added into a window of a 10 x 4 x 3 tensor, starting at element (1, 1, 0).
TEST_F(V3CudaMisc, AccAddsIntoTheWindowOnly) {
    ggml_v3_tensor * x = filled({10, 4, 3}, 56);
    ggml_v3_tensor * y = filled({3, 2, 2}, 57);
    const size_t offset = (1 + 10) * 4;
    ggml_v3_tensor * ref = compute(ggml_v3_acc(ctx_.get(), x, y, x->nb[1], x->nb[2], x->nb[3], offset));
    const int n = int(ggml_v3_nelements(ref));
    std::vector<float> out(static_cast<size_t>(n), NAN);
    for (int i = 0; i < blocks(n) * MISC_BLOCK_SIZE; i++) {
        acc_thread(data(x), data(y), out.data(), n, 3, 2, 2, 10, 40, int(offset / 4), i);
    }
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(out[i], data(ref)[i]) << "element " << i;
    }
}

// Windows whose rows and planes are not whole multiples of each other apart, starting off a row:
// each thread adds the src1 element the CPU places at offset + i0 + i1 * nb1 + i2 * nb2.
struct acc_window_case {
    const char * name;
    int nb1, nb2, offset;
};
TEST_ROW_NAME(acc_window_case, name)

const acc_window_case k_acc_window_cases[] = {
    {"planes_not_whole_rows_apart", 5, 12, 3},
    {"planes_less_than_a_row_past", 7, 9, 1},
    {"rows_of_the_node_planes_odd", 10, 23, 11},
};

class V3CudaAccWindow : public CpuReference, public testing::WithParamInterface<acc_window_case> {};

TEST_P(V3CudaAccWindow, AddsEachElementWhereTheCpuPlacesIt) {
    const acc_window_case & c = GetParam();
    ggml_v3_tensor * x = filled({10, 6, 3}, 58);
    ggml_v3_tensor * y = filled({2, 2, 3}, 59);
    ggml_v3_tensor * ref = compute(ggml_v3_acc(ctx_.get(), x, y, size_t(c.nb1) * 4, size_t(c.nb2) * 4, x->nb[3],
                                               size_t(c.offset) * 4));
    const int n = int(ggml_v3_nelements(ref));
    std::vector<float> out(static_cast<size_t>(n), NAN);
    for (int i = 0; i < blocks(n) * MISC_BLOCK_SIZE; i++) {
        acc_thread(data(x), data(y), out.data(), n, 2, 2, 3, c.nb1, c.nb2, c.offset, i);
    }
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(out[i], data(ref)[i]) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, V3CudaAccWindow, testing::ValuesIn(k_acc_window_cases), test_names::param_name);

// The hook finds a GPU function for every operation these families cover, the empty one for the
// view-like nodes, and none for the unary functions without a kernel.
TEST_F(V3CudaMisc, HookFindsAFunctionForEveryCoveredOperation) {
    ggml_v3_context * c = ctx_.get();
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, {32, 4, 2});
    ggml_v3_tensor * m = tensor(GGML_V3_TYPE_F32, {32, 4});
    ggml_v3_tensor * pos = tensor(GGML_V3_TYPE_I32, {2});
    ggml_v3_tensor * idx = tensor(GGML_V3_TYPE_I32, {3});
    ggml_v3_tensor * k = tensor(GGML_V3_TYPE_F16, {3, 3, 2});
    ggml_v3_tensor * img = tensor(GGML_V3_TYPE_F32, {8, 8, 2});
    const std::vector<ggml_v3_tensor *> taken = {
        ggml_v3_add(c, a, a), ggml_v3_mul(c, a, a), ggml_v3_div(c, a, a), ggml_v3_repeat(c, m, a),
        ggml_v3_acc(c, a, m, a->nb[1], a->nb[2], a->nb[3], 0), ggml_v3_concat(c, a, a), ggml_v3_get_rows(c, m, idx),
        ggml_v3_soft_max(c, a), ggml_v3_rope(c, a, pos, 32, 0, 0), ggml_v3_alibi(c, a, 0, 2, 8.0f),
        ggml_v3_im2col(c, k, img, 1, 1, 1, 1, 1, 1, true), ggml_v3_upscale(c, a, 2), ggml_v3_pad(c, a, 1, 1, 1, 0),
        ggml_v3_sqr(c, a), ggml_v3_sum_rows(c, a), ggml_v3_scale(c, a, 2.0f), ggml_v3_clamp(c, a, -1.0f, 1.0f),
        ggml_v3_diag_mask_inf(c, a, 0), ggml_v3_argsort(c, a, GGML_V3_SORT_ASC), ggml_v3_leaky_relu(c, a, 0.1f, false),
        ggml_v3_norm(c, a, 1e-5f), ggml_v3_rms_norm(c, a, 1e-5f), ggml_v3_group_norm(c, a, 2), ggml_v3_tanh(c, a),
        ggml_v3_relu(c, a), ggml_v3_gelu(c, a), ggml_v3_gelu_quick(c, a), ggml_v3_silu(c, a)};
    for (ggml_v3_tensor * t : taken) {
        EXPECT_NE(ggml_v3_cuda_func_of(t), nullptr) << ggml_v3_op_name(t->op);
    }
    for (ggml_v3_tensor * t : {ggml_v3_reshape_2d(c, a, 64, 4), ggml_v3_view_1d(c, a, 8, 0), ggml_v3_transpose(c, m),
                               ggml_v3_permute(c, a, 1, 0, 2, 3)}) {
        EXPECT_EQ(ggml_v3_cuda_func_of(t), &ggml_v3_cuda_nop) << ggml_v3_op_name(t->op);
    }
    for (ggml_v3_tensor * t : {ggml_v3_abs(c, a), ggml_v3_elu(c, a), ggml_v3_sqrt(c, a)}) {
        EXPECT_EQ(ggml_v3_cuda_func_of(t), nullptr) << ggml_v3_op_name(t->op);
    }
}

using V3CudaMiscChecksDeathTest = CpuReference;

TEST_F(V3CudaMiscChecksDeathTest, TypesAndFourthDimensionsAreChecked) {
    ggml_v3_tensor * x4 = tensor(GGML_V3_TYPE_F32, {4, 2, 2, 2});
    EXPECT_DEATH(ggml_v3_cuda_op_pad(x4, nullptr, x4, nullptr, nullptr, nullptr, nullptr),
                 "src0->ne\\[3\\] == 1 && dst->ne\\[3\\] == 1");
    EXPECT_DEATH(ggml_v3_cuda_op_acc(x4, x4, x4, nullptr, nullptr, nullptr, nullptr), "dst->ne\\[3\\] == 1");
    // Nor may a window of two samples be laid into a node of one: the second would be lost.
    ggml_v3_tensor * one = tensor(GGML_V3_TYPE_F32, {8, 4});
    EXPECT_DEATH(ggml_v3_cuda_op_acc(one, tensor(GGML_V3_TYPE_F32, {2, 2, 1, 2}), one, nullptr, nullptr, nullptr, nullptr),
                 "src1->ne\\[3\\] == 1");
    // Planes between the rows (2 x 3 x 2 at rows 4 and planes 2 elements apart) would be taken apart
    // wrongly, and a plane stride of 0 would be divided by.
    ggml_v3_tensor * wide = tensor(GGML_V3_TYPE_F32, {16, 4});
    ggml_v3_tensor * between = ggml_v3_acc(ctx_.get(), wide, tensor(GGML_V3_TYPE_F32, {2, 3, 2}), 16, 8, wide->nb[3], 0);
    EXPECT_DEATH(ggml_v3_cuda_op_acc(wide, between->src[1], between, nullptr, nullptr, nullptr, nullptr),
                 "nb2 >= \\(src1->ne\\[1\\] - 1\\) \\* nb1");
    ggml_v3_tensor * flat = ggml_v3_acc(ctx_.get(), wide, tensor(GGML_V3_TYPE_F32, {2, 2}), 16, 0, wide->nb[3], 0);
    EXPECT_DEATH(ggml_v3_cuda_op_acc(wide, flat->src[1], flat, nullptr, nullptr, nullptr, nullptr),
                 "nb2 >= \\(src1->ne\\[1\\] - 1\\) \\* nb1");
    ggml_v3_tensor * f32 = tensor(GGML_V3_TYPE_F32, {4, 2});
    EXPECT_DEATH(ggml_v3_cuda_op_im2col(f32, f32, f32, nullptr, nullptr, nullptr, nullptr),
                 "src0->type == GGML_V3_TYPE_F16");
}

} // namespace

#endif // QLFN_TEST_CUDA_BUILT
