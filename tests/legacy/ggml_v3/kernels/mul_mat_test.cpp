// Matrix products of the v3 library on the CPU: every weight type against a product of the
// dequantised weights with the activations as the weight type's dot reads them, over the row split
// (one column) and the column split, the same bits on any task count, broadcast matrices, strided
// activations, experts and the outer product.
#include "kernel_helpers.h"

#include "quants/blocks.h"
#include "sparse-mapping.h"

namespace {

using namespace v3_kernels_test;

// The activation values the dot product of `type` sees: a quantised to its partner and read back.
std::vector<float> as_partner(ggml_v3_type type, const float * a, int64_t n) {
    const ggml_v3_type_traits_t w = ggml_v3_internal_get_type_traits(type);
    std::vector<float> out(a, a + n);
    if (w.vec_dot_type == GGML_V3_TYPE_F32) {
        return out;
    }
    const ggml_v3_type_traits_t p = ggml_v3_internal_get_type_traits(w.vec_dot_type);
    std::vector<uint8_t> q(ggml_v3_row_size(w.vec_dot_type, n));
    p.from_float(a, q.data(), int(n));
    for (int64_t i = 0; i < n; ++i) {
        switch (w.vec_dot_type) {
        case GGML_V3_TYPE_F16: out[i] = ggml_v3_fp16_to_fp32(reinterpret_cast<ggml_v3_fp16_t *>(q.data())[i]); break;
        case GGML_V3_TYPE_Q8_0: {
            const auto & b = reinterpret_cast<ggml_v3::block_q8_0 *>(q.data())[i / 32];
            out[i] = ggml_v3_fp16_to_fp32(b.scale) * b.quants[i % 32];
            break;
        }
        case GGML_V3_TYPE_Q8_1: {
            const auto & b = reinterpret_cast<ggml_v3::block_q8_1 *>(q.data())[i / 32];
            out[i] = b.scale * b.quants[i % 32];
            break;
        }
        default: {
            const auto & b = reinterpret_cast<ggml_v3::block_q8_K *>(q.data())[i / 256];
            out[i] = b.scale * b.quants[i % 256];
        }
        }
    }
    return out;
}

struct mul_mat_case {
    const char * name;
    ggml_v3_type type;
    int64_t n_cols; // activation columns per matrix
    int nth;
};
TEST_ROW_NAME(mul_mat_case, name)

class MulMat : public KernelTest, public testing::WithParamInterface<mul_mat_case> {
protected:
    // W [K, M] of the row's type, quantised from the values of the seed.
    ggml_v3_tensor * weights(int64_t K, int64_t M, uint32_t seed) {
        ggml_v3_tensor * wf = tensor(GGML_V3_TYPE_F32, { K, M });
        fill(wf, seed);
        ggml_v3_tensor * w = tensor(GetParam().type, { K, M });
        quantize_into(GetParam().type, static_cast<float *>(wf->data), w->data, K * M);
        return w;
    }

    // W A [M, N, 2] computed on nth tasks, the activations A [K, N, 2] converted to the dot's type.
    ggml_v3_tensor * product(ggml_v3_tensor * w, ggml_v3_tensor * a, int nth) {
        ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { w->ne[1], a->ne[1], 2 });
        dst->op = GGML_V3_OP_MUL_MAT;
        const ggml_v3_type vdt = ggml_v3_internal_get_type_traits(w->type).vec_dot_type;
        run_phases(GGML_V3_OP_MUL_MAT, nth, ggml_v3_row_size(vdt, ggml_v3_nelements(a)),
                   [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mul_mat(p, w, a, dst); });
        return dst;
    }
};

// W [K, M, 1] against A [K, N, 2]: the single weight matrix serves both activation matrices.
TEST_P(MulMat, MatchesDequantisedProduct) {
    const mul_mat_case & c = GetParam();
    const int64_t K = 512, M = 37, N = c.n_cols;
    ggml_v3_tensor * w = weights(K, M, 1);
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { K, N, 2 });
    fill(a, 2, 2.0f);
    const ggml_v3_tensor * dst = product(w, a, c.nth);

    std::vector<float> wd(K * M);
    const ggml_v3_type_traits_t t = ggml_v3_internal_get_type_traits(c.type);
    if (t.to_float) {
        t.to_float(w->data, wd.data(), int(K * M));
    } else {
        std::memcpy(wd.data(), w->data, sizeof(float) * wd.size());
    }
    for (int64_t i2 = 0; i2 < 2; ++i2) {
        for (int64_t i1 = 0; i1 < N; ++i1) {
            const std::vector<float> col = as_partner(c.type, static_cast<float *>(a->data) + (i2 * N + i1) * K, K);
            for (int64_t i0 = 0; i0 < M; ++i0) {
                double ref = 0, magnitude = 0;
                for (int64_t k = 0; k < K; ++k) {
                    ref += double(wd[i0 * K + k]) * col[k];
                    magnitude += std::fabs(double(wd[i0 * K + k]) * col[k]);
                }
                ASSERT_NEAR(get(dst, (i2 * N + i1) * M + i0), ref, 1e-5 * magnitude + 1e-6)
                    << "row " << i0 << " column " << i1 << " matrix " << i2;
            }
        }
    }
}

// Each result is one dot product whatever the split, so the bits do not depend on the task count.
TEST_P(MulMat, SameBitsOnAnyTaskCount) {
    const mul_mat_case & c = GetParam();
    const int64_t K = 512, M = 37, N = c.n_cols;
    ggml_v3_tensor * w = weights(K, M, 3);
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { K, N, 2 });
    fill(a, 4, 2.0f);
    std::vector<float> first;
    for (int nth : { 1, 2, 5, 8 }) {
        const float * out = static_cast<const float *>(product(w, a, nth)->data);
        if (first.empty()) {
            first.assign(out, out + M * N * 2);
            continue;
        }
        EXPECT_EQ(std::memcmp(out, first.data(), first.size() * sizeof(float)), 0) << nth << " tasks";
    }
}

const mul_mat_case k_mul_mat[] = {
    { "f32_one_column", GGML_V3_TYPE_F32, 1, 4 },   { "f32_columns", GGML_V3_TYPE_F32, 20, 3 },
    { "f16_one_column", GGML_V3_TYPE_F16, 1, 4 },   { "f16_columns", GGML_V3_TYPE_F16, 20, 3 },
    { "q4_0_one_column", GGML_V3_TYPE_Q4_0, 1, 4 }, { "q4_0_columns", GGML_V3_TYPE_Q4_0, 37, 4 },
    { "q4_1_columns", GGML_V3_TYPE_Q4_1, 20, 3 },   { "q5_0_columns", GGML_V3_TYPE_Q5_0, 20, 2 },
    { "q5_1_one_column", GGML_V3_TYPE_Q5_1, 1, 2 }, { "q8_0_columns", GGML_V3_TYPE_Q8_0, 20, 1 },
    { "q2_K_columns", GGML_V3_TYPE_Q2_K, 20, 3 },   { "q3_K_one_column", GGML_V3_TYPE_Q3_K, 1, 4 },
    { "q4_K_columns", GGML_V3_TYPE_Q4_K, 20, 4 },   { "q5_K_columns", GGML_V3_TYPE_Q5_K, 5, 8 },
    { "q6_K_one_column", GGML_V3_TYPE_Q6_K, 1, 3 },
};
INSTANTIATE_TEST_SUITE_P(V3, MulMat, testing::ValuesIn(k_mul_mat), test_names::param_name);

// Activations already of the dot's type are read in place through their own row stride.
TEST_F(KernelTest, MulMatReadsStridedActivationsInPlace) {
    const int64_t K = 40, M = 5, N = 3;
    ggml_v3_tensor * w = tensor(GGML_V3_TYPE_F32, { K, M });
    fill(w, 3);
    ggml_v3_tensor * big = tensor(GGML_V3_TYPE_F32, { K, 2 * N });
    fill(big, 4);
    ggml_v3_tensor * a = view(big, { K, N }, { sizeof(float), 2 * K * sizeof(float) }); // every other row
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { M, N });
    run_phases(GGML_V3_OP_MUL_MAT, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mul_mat(p, w, a, dst); });
    for (int64_t i1 = 0; i1 < N; ++i1) {
        for (int64_t i0 = 0; i0 < M; ++i0) {
            double ref = 0;
            for (int64_t k = 0; k < K; ++k) ref += double(get(w, i0 * K + k)) * get(big, 2 * i1 * K + k);
            EXPECT_NEAR(get(dst, i1 * M + i0), ref, 1e-5);
        }
    }
}

TEST_F(KernelTest, MulMatOfQuantisedWeightsNeedsF32Activations) {
    ggml_v3_tensor * w = tensor(GGML_V3_TYPE_Q4_0, { 32, 4 });
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F16, { 32, 2 });
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { 4, 2 });
    ggml_v3_compute_params p = { GGML_V3_TASK_INIT, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_mul_mat(&p, w, a, dst), "GGML_V3_ASSERT: .*src1->type == GGML_V3_TYPE_F32");
}

int g_collected = 0;
void count_collect(const ggml_v3_tensor *, const ggml_v3_tensor *) { ++g_collected; }

TEST_F(KernelTest, MulMatCollectorSeesEachNodeOnceFromTaskOne) {
    ggml_v3_tensor * w = tensor(GGML_V3_TYPE_F32, { 32, 8 });
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { 32, 2 });
    fill(w, 1);
    fill(a, 2);
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { 8, 2 });
    ggml_v3_set_imatrix_collection(count_collect);
    g_collected = 0;
    run_phases(GGML_V3_OP_MUL_MAT, 4, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mul_mat(p, w, a, dst); });
    EXPECT_EQ(g_collected, 1);
    run_phases(GGML_V3_OP_MUL_MAT, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mul_mat(p, w, a, dst); });
    EXPECT_EQ(g_collected, 1) << "a node computed by one task never reaches task 1";
    ggml_v3_set_imatrix_collection(nullptr);
}

// Two Q4_0 experts; each activation row picks one through column 1 of the ids.
TEST_F(KernelTest, MulMatIdSendsEachRowToItsExpert) {
    const int64_t K = 64, M = 6, N = 5;
    ggml_v3_tensor * experts[2];
    std::vector<float> wd[2];
    for (int e = 0; e < 2; ++e) {
        ggml_v3_tensor * wf = tensor(GGML_V3_TYPE_F32, { K, M });
        fill(wf, 10 + e);
        experts[e] = tensor(GGML_V3_TYPE_Q4_0, { K, M });
        quantize_into(GGML_V3_TYPE_Q4_0, static_cast<float *>(wf->data), experts[e]->data, K * M);
        wd[e].resize(K * M);
        ggml_v3_dequantize_row_q4_0(experts[e]->data, wd[e].data(), int(K * M));
    }
    ggml_v3_tensor * ids = tensor(GGML_V3_TYPE_I32, { 2, N });
    const int32_t picks[N] = { 1, 0, 1, 1, 0 };
    for (int64_t i = 0; i < N; ++i) {
        ggml_v3_set_i32_nd(ids, 0, int(i), 0, 0, 7);
        ggml_v3_set_i32_nd(ids, 1, int(i), 0, 0, picks[i]);
    }
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { K, N });
    fill(a, 20);
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { M, N });
    dst->src[2] = experts[0];
    dst->src[3] = experts[1];
    ggml_v3_set_op_params_i32(dst, 0, 1);
    ggml_v3_set_op_params_i32(dst, 1, 2);
    const size_t wsize = GGML_V3_PAD(ggml_v3_row_size(GGML_V3_TYPE_Q8_0, K * N), 8) + 8 * 2 * (N + 1);
    run_phases(GGML_V3_OP_MUL_MAT_ID, 3, wsize, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mul_mat_id(p, ids, a, dst); });
    for (int64_t i1 = 0; i1 < N; ++i1) {
        const std::vector<float> col = as_partner(GGML_V3_TYPE_Q4_0, static_cast<float *>(a->data) + i1 * K, K);
        for (int64_t i0 = 0; i0 < M; ++i0) {
            double ref = 0;
            for (int64_t k = 0; k < K; ++k) ref += double(wd[picks[i1]][i0 * K + k]) * col[k];
            EXPECT_NEAR(get(dst, i1 * M + i0), ref, 1e-4) << i0 << " " << i1;
        }
    }
    // Activations to convert must be f32 rows, as for MUL_MAT: f16 ones are refused, not read as floats.
    ggml_v3_tensor * half = tensor(GGML_V3_TYPE_F16, { K, N });
    EXPECT_DEATH(run_phases(GGML_V3_OP_MUL_MAT_ID, 1, wsize, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mul_mat_id(p, ids, half, dst); }),
                 "GGML_V3_ASSERT: .*src1->type == GGML_V3_TYPE_F32");
    ggml_v3_set_i32_nd(ids, 1, 2, 0, 0, 2);
    EXPECT_DEATH(run_phases(GGML_V3_OP_MUL_MAT_ID, 1, wsize, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mul_mat_id(p, ids, a, dst); }),
                 "GGML_V3_ASSERT: .*row_id >= 0 && row_id < n_as");
    // An expert of another type would be read with the first one's dot product (past its data for
    // a larger row): refused.
    ggml_v3_set_i32_nd(ids, 1, 2, 0, 0, 1);
    dst->src[3] = tensor(GGML_V3_TYPE_F32, { K, M });
    EXPECT_DEATH(run_phases(GGML_V3_OP_MUL_MAT_ID, 1, wsize, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_mul_mat_id(p, ids, a, dst); }),
                 "GGML_V3_ASSERT: .*dst->src\\[2 \\+ a\\]->type == src0->type");
}

// dst[i0, i1] = Σ_j src0[i0, j] · src1[i1, j], with 70 = 2 · 32 + 6 shared values and rows of
// 40 = 32 + 8 elements: the 32-wide passes, their tails and the single steps all take part.
TEST_F(KernelTest, OutProductMatchesTheSumOfOuterProducts) {
    const int64_t n0 = 40, n1 = 7, shared = 70;
    for (ggml_v3_type type : { GGML_V3_TYPE_F32, GGML_V3_TYPE_Q4_0 }) {
        const int64_t rows0 = type == GGML_V3_TYPE_F32 ? n0 : 64;
        ggml_v3_tensor * s0f = tensor(GGML_V3_TYPE_F32, { rows0, shared });
        fill(s0f, 30);
        ggml_v3_tensor * s0 = s0f;
        std::vector<float> s0d(static_cast<float *>(s0f->data), static_cast<float *>(s0f->data) + rows0 * shared);
        if (type != GGML_V3_TYPE_F32) {
            s0 = tensor(type, { rows0, shared });
            quantize_into(type, s0d.data(), s0->data, rows0 * shared);
            ggml_v3_dequantize_row_q4_0(s0->data, s0d.data(), int(rows0 * shared));
        }
        ggml_v3_tensor * s1 = tensor(GGML_V3_TYPE_F32, { n1, shared });
        fill(s1, 31);
        ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { rows0, n1 });
        fill(dst, 32); // INIT clears it
        run_phases(GGML_V3_OP_OUT_PROD, 3, sizeof(float) * size_t(rows0 + 16) * 3,
                   [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_out_prod(p, s0, s1, dst); });
        for (int64_t i1 = 0; i1 < n1; ++i1) {
            for (int64_t i0 = 0; i0 < rows0; ++i0) {
                double ref = 0;
                for (int64_t j = 0; j < shared; ++j) ref += double(s0d[j * rows0 + i0]) * get(s1, j * n1 + i1);
                ASSERT_NEAR(get(dst, i1 * rows0 + i0), ref, 1e-4) << ggml_v3_type_name(type) << " " << i0 << " " << i1;
            }
        }
    }
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, { 8, 4 });
    ggml_v3_tensor * s1 = tensor(GGML_V3_TYPE_F32, { 2, 4 });
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { 8, 2 });
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_out_prod(&p, h, s1, dst), "GGML_V3_ASSERT: .*false");
}

// The outer product over views whose rows (src0) or shared-dimension steps (src1) lie more than
// 2 GiB apart, as in a view across the layers of a long cache: 32 shared values take the grouped
// step, whose strides count in int, for close rows. The views lie in address space touched only
// at their elements.
struct far_out_prod_case {
    const char * name;
    bool far_rows;  // src0's rows 2 GiB apart
    bool far_steps; // src1's shared-dimension steps 2 GiB apart
};
TEST_ROW_NAME(far_out_prod_case, name)

const far_out_prod_case k_far_out_prods[] = {
    { "Src0RowsApart", true, false },
    { "Src1StepsApart", false, true },
};

class FarOutProduct : public KernelTest, public testing::WithParamInterface<far_out_prod_case> {};

TEST_P(FarOutProduct, MatchesTheSumOfOuterProducts) {
    const int64_t n0 = 8, n1 = 2, shared = 32;
    const size_t far = (size_t(1) << 31) + 256;
    const size_t nb01 = GetParam().far_rows ? far : n0 * sizeof(float);
    const size_t nb11 = GetParam().far_steps ? far : n1 * sizeof(float);
    sparse_mapping s0_area(nb01 * shared), s1_area(nb11 * shared);
    if (!s0_area.ok() || !s1_area.ok()) {
        GTEST_SKIP() << "the system refused the address space";
    }
    ggml_v3_tensor * s0 = tensor(GGML_V3_TYPE_F32, { n0, shared });
    s0->data = s0_area.base;
    s0->nb[1] = nb01;
    s0->nb[2] = s0->nb[3] = nb01 * shared;
    ggml_v3_tensor * s1 = tensor(GGML_V3_TYPE_F32, { n1, shared });
    s1->data = s1_area.base;
    s1->nb[1] = nb11;
    s1->nb[2] = s1->nb[3] = nb11 * shared;
    auto s0_at = [&](int64_t i0, int64_t j) { return reinterpret_cast<float *>(s0_area.base + j * nb01) + i0; };
    auto s1_at = [&](int64_t i1, int64_t j) { return reinterpret_cast<float *>(s1_area.base + j * nb11) + i1; };
    for (int64_t j = 0; j < shared; ++j) {
        for (int64_t i0 = 0; i0 < n0; ++i0) *s0_at(i0, j) = float((i0 * 7 + j * 3) % 11) / 4.0f - 1.0f;
        for (int64_t i1 = 0; i1 < n1; ++i1) *s1_at(i1, j) = float((i1 * 5 + j) % 9) / 8.0f - 0.5f;
    }
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { n0, n1 });
    run_phases(GGML_V3_OP_OUT_PROD, 1, 0,
               [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_out_prod(p, s0, s1, dst); });
    for (int64_t i1 = 0; i1 < n1; ++i1) {
        for (int64_t i0 = 0; i0 < n0; ++i0) {
            double ref = 0;
            for (int64_t j = 0; j < shared; ++j) ref += double(*s0_at(i0, j)) * double(*s1_at(i1, j));
            // 32 products of values below 2, rounded in single precision
            ASSERT_NEAR(get(dst, i1 * n0 + i0), ref, 1e-4) << i0 << " " << i1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Strides, FarOutProduct, testing::ValuesIn(k_far_out_prods), test_names::param_name);

} // namespace
