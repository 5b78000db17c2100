// Normalisation, soft-max and masking kernels of the v3 library against double-precision
// references and the values their definitions fix.
#include "kernel_helpers.h"

#include <limits>

namespace {

using namespace v3_kernels_test;

// Used negated, as the value that masks an entry: exp(-infinity) is exactly 0, so a masked entry
// adds nothing to a soft-max sum, and equal infinities compare equal, so EXPECT_EQ works on them.
const float k_inf = std::numeric_limits<float>::infinity();

// Both kernels read the same ten rows of x and are held to one reference loop. 10 rows divide
// evenly neither over 3 tasks nor over 4, and the odd row length 67 leaves a remainder for any
// loop that steps by an even width.
TEST_F(KernelTest, NormsMatchTheirDefinitions) {
    const int64_t n = 67;
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { n, 5, 2 });
    fill(x, 1, 3.0f);
    ggml_v3_tensor * norm = tensor(GGML_V3_TYPE_F32, { n, 5, 2 });
    ggml_v3_tensor * rms = tensor(GGML_V3_TYPE_F32, { n, 5, 2 });
    ggml_v3_set_op_params_f32(norm, 0, 1e-5f);
    ggml_v3_set_op_params_f32(rms, 0, 1e-5f);
    run_phases(GGML_V3_OP_NORM, 3, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_norm(p, x, norm); });
    run_phases(GGML_V3_OP_RMS_NORM, 4, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_rms_norm(p, x, rms); });
    // The 5 x 2 rows are walked as one run of 10, because the tensors are packed: row r begins at
    // element r * n.
    for (int64_t r = 0; r < 10; ++r) {
        double sum = 0, sum2 = 0;
        for (int64_t i = 0; i < n; ++i) {
            sum += get(x, r * n + i);
            sum2 += double(get(x, r * n + i)) * get(x, r * n + i);
        }
        const double mean = sum / n;
        double var = 0;
        for (int64_t i = 0; i < n; ++i) var += (get(x, r * n + i) - mean) * (get(x, r * n + i) - mean);
        // The variance divides by n, not n - 1, and epsilon is added under the root. The RMS
        // reference below places epsilon the same way but leaves the mean in.
        var /= n;
        for (int64_t i = 0; i < n; ++i) {
            EXPECT_NEAR(get(norm, r * n + i), (get(x, r * n + i) - mean) / std::sqrt(var + 1e-5), 1e-5);
            EXPECT_NEAR(get(rms, r * n + i), get(x, r * n + i) / std::sqrt(sum2 / n + 1e-5), 1e-5);
        }
    }
    // Epsilon is read from the tensor's parameters when the kernel runs, so overwriting it on the
    // already used tensor is enough to reach the check that it is strictly positive.
    ggml_v3_set_op_params_f32(norm, 0, 0.0f);
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_norm(&p, x, norm), "GGML_V3_ASSERT: .*eps > 0.0f");
}

// The gradient of y = x / rms(x) against a central difference of sum(y · dz).
TEST_F(KernelTest, RmsNormBackIsTheGradient) {
    const int64_t n = 12;
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { n });
    ggml_v3_tensor * dz = tensor(GGML_V3_TYPE_F32, { n });
    fill(x, 2);
    fill(dz, 3);
    ggml_v3_tensor * dx = tensor(GGML_V3_TYPE_F32, { n });
    const float eps = 1e-6f;
    ggml_v3_set_op_params_f32(dx, 0, eps);
    run_phases(GGML_V3_OP_RMS_NORM_BACK, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_rms_norm_back(p, x, dz, dx); });
    // The forward pass in double precision: r = 1 / sqrt(mean(v²) + eps), then the sum of v[i] * r
    // * dz[i]. Since r depends on every element, the gradient has two parts: r * dz[i] - x[i] * r³
    // * (x · dz) / n.
    auto loss = [&](const std::vector<double> & v) {
        double s2 = 0;
        for (double e : v) s2 += e * e;
        const double r = 1.0 / std::sqrt(s2 / n + eps);
        double l = 0;
        for (int64_t i = 0; i < n; ++i) l += v[i] * r * get(dz, i);
        return l;
    };
    for (int64_t i = 0; i < n; ++i) {
        // A fresh copy for each element keeps the shifts from adding up. v[i] goes to x[i] + 1e-4
        // and then to x[i] - 1e-4, so the two losses lie 2e-4 apart, and `up` has to be taken
        // before the second shift.
        std::vector<double> v(n);
        for (int64_t j = 0; j < n; ++j) v[j] = get(x, j);
        v[i] += 1e-4;
        const double up = loss(v);
        v[i] -= 2e-4;
        EXPECT_NEAR(get(dx, i), (up - loss(v)) / 2e-4, 1e-3) << i;
    }
}

// The incoming gradient as a transposed view (elements a row stride apart) gives what its packed
// copy gives: dz is read at its element stride.
TEST_F(KernelTest, RmsNormBackReadsATransposedGradientAtItsStrides) {
    const int64_t n = 9, rows = 4;
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { n, rows });
    fill(x, 4);
    ggml_v3_tensor * dz_base = tensor(GGML_V3_TYPE_F32, { rows, n });
    fill(dz_base, 5);
    // Swaps the two strides of a base with 4 elements per row: the next element is 16 bytes on,
    // the next row 4 bytes on. Element 2 of row 1 lies at 2 * 16 + 4 = 36 bytes, which is column 1
    // of row 2 in the base.
    ggml_v3_tensor * dz_t = view(dz_base, { n, rows }, { rows * sizeof(float), sizeof(float) });
    ggml_v3_tensor * dz = tensor(GGML_V3_TYPE_F32, { n, rows });
    // The packed copy is filled through the indexed getter, which follows the view's strides; a
    // flat index would give the order of the base instead.
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t i = 0; i < n; ++i) set(dz, r * n + i, ggml_v3_get_f32_nd(dz_t, int(i), int(r), 0, 0));
    }
    ggml_v3_tensor * want = tensor(GGML_V3_TYPE_F32, { n, rows });
    ggml_v3_tensor * got = tensor(GGML_V3_TYPE_F32, { n, rows });
    ggml_v3_set_op_params_f32(want, 0, 1e-6f);
    ggml_v3_set_op_params_f32(got, 0, 1e-6f);
    run_phases(GGML_V3_OP_RMS_NORM_BACK, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_rms_norm_back(p, x, dz, want); });
    run_phases(GGML_V3_OP_RMS_NORM_BACK, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_rms_norm_back(p, x, dz_t, got); });
    // Both runs do the same arithmetic on the same values, so the results are compared exactly,
    // without a tolerance.
    for (int64_t i = 0; i < n * rows; ++i) EXPECT_EQ(get(got, i), get(want, i)) << i;
}

TEST_F(KernelTest, GroupNormSplitsTenChannelsIntoThreeThreeThreeOne) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 3, 2, 10 });
    fill(x, 4);
    ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 3, 2, 10 });
    // Parameter 0 is the group count. Groups take 10 / 4 rounded up, 3 channels each, until the
    // channels run out, which leaves one for the last.
    ggml_v3_set_op_params_i32(y, 0, 4);
    run_phases(GGML_V3_OP_GROUP_NORM, 3, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_group_norm(p, x, y); });
    // Channel bounds of the groups. A channel holds 3 * 2 = 6 elements, so group 1 covers elements
    // 18 to 35 and group 3 only 54 to 59; mean and variance are taken over the whole group.
    const int first[] = { 0, 3, 6, 9, 10 };
    for (int g = 0; g < 4; ++g) {
        const int64_t begin = first[g] * 6, end = first[g + 1] * 6;
        double sum = 0, sum2 = 0;
        for (int64_t i = begin; i < end; ++i) sum += get(x, i);
        const double mean = sum / double(end - begin);
        for (int64_t i = begin; i < end; ++i) sum2 += (get(x, i) - mean) * (get(x, i) - mean);
        const double scale = 1.0 / std::sqrt(sum2 / double(end - begin) + 1e-6);
        for (int64_t i = begin; i < end; ++i) EXPECT_NEAR(get(y, i), (get(x, i) - mean) * scale, 1e-4) << g;
    }
}

// More groups than channels leave the extra ones empty: the largest count normalises each channel
// alone, as one group per channel does, without visiting the empty groups.
TEST_F(KernelTest, GroupNormOfMoreGroupsThanChannels) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 3, 2, 4 });
    fill(x, 5);
    ggml_v3_tensor * want = tensor(GGML_V3_TYPE_F32, { 3, 2, 4 });
    ggml_v3_set_op_params_i32(want, 0, 4);
    ggml_v3_tensor * got = tensor(GGML_V3_TYPE_F32, { 3, 2, 4 });
    // With this count, a round-up written as channels + groups - 1 does not fit in 32 bits.
    ggml_v3_set_op_params_i32(got, 0, std::numeric_limits<int32_t>::max());
    for (ggml_v3_tensor * y : { want, got }) {
        run_phases(GGML_V3_OP_GROUP_NORM, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_group_norm(p, x, y); });
    }
    for (int64_t i = 0; i < 24; ++i) EXPECT_EQ(get(got, i), get(want, i)) << i;
}

TEST_F(KernelTest, SoftMaxUsesTheHalfPrecisionExponential) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 3 });
    const float in[3] = { 1, 2, 3 };
    std::memcpy(x->data, in, sizeof(in));
    ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 3 });
    ggml_v3_set_op_params_f32(y, 0, 1.0f);
    // No mask is passed. The work buffer is counted in bytes: one row of 3 floats plus 16 floats
    // of padding for the single task.
    run_phases(GGML_V3_OP_SOFT_MAX, 1, 4 * (3 + 16), [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_soft_max(p, x, nullptr, y); });
    // These are the values with exponentials rounded to half precision: exp(-2) becomes 0.135376
    // and exp(-1) becomes 0.367920, so the first result is 0.135376 / 1.503296 = 0.09005. Exact
    // exponentials give 0.09003, 0.24473 and 0.66524, which fall outside the tolerance.
    EXPECT_NEAR(get(y, 0), 0.09005f, 1e-5f);
    EXPECT_NEAR(get(y, 1), 0.24474f, 1e-5f);
    EXPECT_NEAR(get(y, 2), 0.66521f, 1e-5f);
}

// A mask of 4 rows repeats over 8 rows; its -infinity entries come out as exactly 0.
TEST_F(KernelTest, SoftMaxRepeatsItsMaskAndZeroesMaskedEntries) {
    const int64_t n = 6;
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { n, 8 });
    fill(x, 5, 2.0f);
    ggml_v3_tensor * mask = tensor(GGML_V3_TYPE_F32, { n, 4 });
    fill(mask, 6);
    // Each mask row hides a different column, r + 1, so using the wrong mask row shows up as a
    // zero in the wrong place. Row 5 of x takes mask row 1 and loses column 2.
    for (int r = 0; r < 4; ++r) set(mask, r * n + r + 1, -k_inf);
    ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { n, 8 });
    const float scale = 0.5f;
    ggml_v3_set_op_params_f32(y, 0, scale);
    // Each of the 4 tasks needs its own row of n floats plus 16 floats of padding, hence the last
    // factor.
    run_phases(GGML_V3_OP_SOFT_MAX, 4, 4 * (n + 16) * 4, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_soft_max(p, x, mask, y); });
    for (int r = 0; r < 8; ++r) {
        const int m = r % 4;
        double sum = 0;
        std::vector<double> e(n);
        for (int i = 0; i < n; ++i) {
            // The scale applies to x alone and the mask is added afterwards; scaling the sum would
            // halve the finite mask entries too.
            const double v = double(get(x, r * n + i)) * scale + get(mask, m * n + i);
            e[i] = std::exp(v);
            sum += e[i];
        }
        for (int i = 0; i < n; ++i) {
            if (i == m + 1) {
                EXPECT_EQ(get(y, r * n + i), 0.0f);
            } else {
                EXPECT_NEAR(get(y, r * n + i), e[i] / sum, 2e-3) << r << " " << i;
            }
        }
    }
}

TEST_F(KernelTest, SoftMaxBackIsTheJacobianProduct) {
    ggml_v3_tensor * dy = tensor(GGML_V3_TYPE_F32, { 5, 2 });
    ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 5, 2 });
    fill(dy, 7);
    fill(y, 8);
    ggml_v3_tensor * dx = tensor(GGML_V3_TYPE_F32, { 5, 2 });
    // The Jacobian of soft-max is diag(y) - y yᵀ, so its product with dy reduces to (dy[i] - y ·
    // dy) * y[i]: one dot product per row and no matrix. The formula takes y as given, so
    // arbitrary values serve here.
    run_phases(GGML_V3_OP_SOFT_MAX_BACK, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_soft_max_back(p, dy, y, dx); });
    for (int r = 0; r < 2; ++r) {
        double d = 0;
        for (int i = 0; i < 5; ++i) d += double(get(y, r * 5 + i)) * get(dy, r * 5 + i);
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(get(dx, r * 5 + i), (get(dy, r * 5 + i) - d) * get(y, r * 5 + i), 1e-6);
    }
}

TEST_F(KernelTest, CausalMaskKeepsNPastPlusRowPlusOneColumns) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 5, 3, 2 });
    fill(x, 9);
    for (float value : { -k_inf, 0.0f }) {
        ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 5, 3, 2 });
        // Parameter 0 is the number of past columns. With 2, row 0 keeps columns 0 to 2, row 1
        // keeps 0 to 3 and row 2 keeps all 5.
        ggml_v3_set_op_params_i32(y, 0, 2);
        run_phases(GGML_V3_OP_DIAG_MASK_INF, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_diag_mask_f32(p, x, y, value); });
        for (int k = 0; k < 2; ++k) {
            for (int j = 0; j < 3; ++j) {
                for (int i = 0; i < 5; ++i) {
                    const int64_t e = (k * 3 + j) * 5 + i;
                    EXPECT_EQ(get(y, e), i <= 2 + j ? get(x, e) : value) << k << " " << j << " " << i;
                }
            }
        }
    }
}

// In place on a view whose matrices of dimension 3 lie apart (an unused matrix between them): each
// of the view's matrices is masked and the unused one is left as it was.
TEST_F(KernelTest, CausalMaskInPlaceOnMatricesApart) {
    ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { 3, 2, 2, 3 });
    fill(base, 12);
    // The kernel writes through the view into the base, so the expected values have to be copied
    // first.
    const std::vector<float> before(static_cast<float *>(base->data), static_cast<float *>(base->data) + 36);
    const size_t matrix = 6 * sizeof(float);
    // The base holds 6 matrices of 6 elements. Dimension 3 steps over three of them while the view
    // takes two, so it covers matrices 0, 1, 3 and 4.
    ggml_v3_tensor * x = view(base, { 3, 2, 2, 2 }, { sizeof(float), 3 * sizeof(float), matrix, 3 * matrix });
    ggml_v3_set_op_params_i32(x, 0, 0);
    run_phases(GGML_V3_OP_DIAG_MASK_INF, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_diag_mask_f32(p, x, x, -k_inf); });
    for (int m = 0; m < 6; ++m) {
        const bool in_view = m % 3 != 2; // matrices 2 and 5 of the base are not in the view
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 3; ++i) {
                const int e = (m * 2 + j) * 3 + i;
                EXPECT_EQ(get(base, e), in_view && i > j ? -k_inf : before[size_t(e)]) << "matrix " << m << " row " << j << " column " << i;
            }
        }
    }
}

// Matrices of no rows: the masks have nothing to do and must not stop the process.
TEST_F(KernelTest, CausalMaskOfNoRowsDoesNothing) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 5, 0, 2 });
    ggml_v3_set_op_params_i32(x, 0, 1);
    // The body runs in a child process. Its exit code is 0 only if the kernel returns and
    // std::exit is reached; a trap or a failed assertion ends the child differently and fails the
    // test.
    EXPECT_EXIT(
        {
            run_phases(GGML_V3_OP_DIAG_MASK_INF, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_diag_mask_f32(p, x, x, -k_inf); });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(KernelTest, DiagPlacesTheVectorOnTheDiagonal) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 3, 1, 2 });
    fill(x, 10);
    ggml_v3_tensor * y = tensor(GGML_V3_TYPE_F32, { 3, 3, 2 });
    run_phases(GGML_V3_OP_DIAG, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_diag(p, x, y); });
    for (int k = 0; k < 2; ++k) {
        for (int r = 0; r < 3; ++r) {
            // Vector k fills the diagonal of matrix k, and the other entries must be 0. For k = 1
            // and r = c = 2, element 17 of y equals element 5 of x.
            for (int c = 0; c < 3; ++c) EXPECT_EQ(get(y, (k * 3 + r) * 3 + c), r == c ? get(x, k * 3 + r) : 0.0f);
        }
    }
}

TEST_F(KernelTest, CrossEntropyOfEvenLogitsIsLn2) {
    ggml_v3_tensor * logits = tensor(GGML_V3_TYPE_F32, { 2, 3 });
    ggml_v3_tensor * targets = tensor(GGML_V3_TYPE_F32, { 2, 3 });
    for (int r = 0; r < 3; ++r) {
        set(logits, 2 * r, 0.0f);
        set(logits, 2 * r + 1, 0.0f);
        set(targets, 2 * r, 1.0f);
        set(targets, 2 * r + 1, 0.0f);
    }
    ggml_v3_tensor * loss = tensor(GGML_V3_TYPE_F32, { 1 });
    const int nth = 2;
    // The work buffer holds one float per task and one row of 2 classes per task: 2 + 2 * 2 = 6
    // floats, 24 bytes.
    run_phases(GGML_V3_OP_CROSS_ENTROPY_LOSS, nth, sizeof(float) * (nth + nth * 2), [&](const ggml_v3_compute_params * p) {
        ggml_v3_compute_forward_cross_entropy_loss(p, logits, targets, loss);
    });
    // Even logits give each class a probability of 0.5, so each row costs -ln(0.5) = ln 2. The
    // loss is the mean over the 3 rows; a sum would be three times as large.
    EXPECT_NEAR(get(loss, 0), std::log(2.0f), 1e-6f);

    ggml_v3_tensor * g = ggml_v3_new_f32(ctx_, 3.0f);
    ggml_v3_tensor * dx = tensor(GGML_V3_TYPE_F32, { 2, 3 });
    run_phases(GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK, 2, 0, [&](const ggml_v3_compute_params * p) {
        ggml_v3_compute_forward_cross_entropy_loss_back(p, logits, targets, g, dx);
    });
    // The gradient is (soft-max - target) times the incoming gradient 3, divided by the 3 rows
    // because the loss is a mean: -0.5 for the target class and 0.5 for the other.
    EXPECT_NEAR(get(dx, 0), (0.5f - 1.0f) * 3.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(get(dx, 1), 0.5f * 3.0f / 3.0f, 1e-6f);

    // The fourth field is the work size in bytes: 4 is below the 24 that two tasks need, so the
    // call must stop at the size check.
    ggml_v3_compute_params p = { GGML_V3_TASK_INIT, 0, nth, 4, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_cross_entropy_loss(&p, logits, targets, loss),
                 "GGML_V3_ASSERT: .*params->wsize >= sizeof\\(float\\) \\* \\(nth \\+ nth \\* nc\\)");
}

} // namespace
