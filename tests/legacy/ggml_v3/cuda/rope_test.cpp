// The v3 GPU RoPE and ALiBi, checked on the host: every thread of a launch against the CPU
// operations (normal and NeoX modes, F32 and F16 rows, with and without the YaRN ramp), the ALiBi
// slopes, and the checks that stop a launch. The device takes each pair's angle by one power where
// the CPU multiplies it up pair by pair: agreement to a few float roundings of the angle.
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-helpers.h"

#include "cuda/rope.cuh"
#include "test-names.h"

#include <algorithm>

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

// One configuration, run by both rope tests below. Of the ne0 values in a row the first n_dims are
// the rotary width, so a case with n_dims below ne0 also checks what happens to the rest of the
// row. Bit 2 of mode picks the NeoX thread function, otherwise the normal one runs. With is_f16
// the input is converted to half precision and the comparison gets wider limits.
struct rope_case {
    const char * name;
    int  ne0, n_dims, mode;
    float freq_scale, ext_factor;
    bool is_f16;
};
TEST_ROW_NAME(rope_case, name)

const rope_case k_rope_cases[] = {
    {"normal_plain", 64, 64, 0, 1.0f, 0.0f, false},
    {"normal_yarn_ramp", 128, 128, 0, 0.25f, 1.0f, false},
    {"normal_half_rows", 64, 64, 0, 0.5f, 1.0f, true},
    {"row_longer_than_a_block", 1100, 1100, 0, 1.0f, 0.0f, false},
    {"normal_first_half_rotated", 64, 32, 0, 1.0f, 0.0f, false},
    {"normal_first_quarter_half_rows", 64, 16, 0, 0.5f, 1.0f, true},
    {"neox_first_half_rotated", 64, 32, 2, 1.0f, 0.0f, false},
    {"neox_yarn", 128, 128, 2, 0.25f, 1.0f, false},
    {"neox_half_rows", 64, 32, 2, 0.5f, 0.0f, true},
};

// CpuReference is already a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; deriving from TestWithParam as well would bring in a second testing::Test
// base.
class V3CudaRope : public CpuReference, public testing::WithParamInterface<rope_case> {};

// Computes the CPU result once, then replays the device launch serially, one call per row and
// thread, into out, and compares element by element. Both sides must get the same frequencies,
// YaRN factors and positions, so a parameter changed in one call has to change in the other.
TEST_P(V3CudaRope, EveryPairMatchesTheCpu) {
    const rope_case & c = GetParam();
    const int n_head = 3, n_tokens = 5, n_orig_ctx = 32;
    const float freq_base = 10000.0f, attn_factor = 1.0f, beta_fast = 32.0f, beta_slow = 1.0f;
    ggml_v3_tensor * x32 = filled({c.ne0, n_head, n_tokens}, 41);
    ggml_v3_tensor * x = x32;
    if (c.is_f16) {
        x = tensor(GGML_V3_TYPE_F16, {c.ne0, n_head, n_tokens});
        // The half rows hold the same values as x32, rounded, so both element types start from the
        // same data.
        ggml_v3_fp32_to_fp16_row(data(x32), static_cast<ggml_v3_fp16_t *>(x->data), int(ggml_v3_nelements(x)));
    }
    ggml_v3_tensor * pos = tensor(GGML_V3_TYPE_I32, {n_tokens});
    for (int i = 0; i < n_tokens; i++) {
        // Positions 1, 4, 7, 10 and 13: none is zero, because a zero position gives a zero angle
        // and would hide a wrong frequency.
        static_cast<int32_t *>(pos->data)[i] = 3 * i + 1;
    }
    ggml_v3_tensor * ref = compute(ggml_v3_rope_custom(ctx_.get(), x, pos, c.n_dims, c.mode, 0, n_orig_ctx, freq_base,
                                                       c.freq_scale, c.ext_factor, attn_factor, beta_fast, beta_slow));
    // The ramp limits come from the CPU library itself, so a mismatch below points at the thread
    // functions and not at these inputs.
    rope_corr_dims corr;
    ggml_v3_rope_yarn_corr_dims(c.n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, corr.v);
    // Ratio between the frequencies of neighbouring pairs, about 0.75 for n_dims = 64. Only the
    // NeoX function takes it; the normal one receives freq_base instead.
    const float theta_scale = powf(freq_base, -2.0f / c.n_dims);
    const int nrows = n_head * n_tokens;
    // Blocks per row, rounded up. Each thread handles two columns, so a block spans 2 *
    // ROPE_BLOCK_SIZE of them and a partly filled last block still counts.
    const int grid_y = (c.ne0 + 2 * ROPE_BLOCK_SIZE - 1) / (2 * ROPE_BLOCK_SIZE);
    const int32_t * p = static_cast<const int32_t *>(pos->data);
    const size_t n = size_t(ggml_v3_nelements(x));
    std::vector<float> out(n);
    // Generic over the element type: stripping the pointer and const from src gives float or
    // __half as the template argument, so one body serves both kinds of row.
    auto run = [&](auto * src, auto * dst) {
        for (int row = 0; row < nrows; row++) {
            // Whole blocks are replayed, as in a launch, so 2 * t can pass the end of the row.
            // Those threads must write nothing: out has no padding, and a stray write would land
            // in the next row or beyond the vector.
            for (int t = 0; t < grid_y * ROPE_BLOCK_SIZE; t++) {
                if (c.mode & 2) {
                    rope_neox_thread<std::remove_const_t<std::remove_pointer_t<decltype(src)>>, true>(
                        src, dst, c.ne0, c.n_dims, p, c.freq_scale, n_head, n_tokens, c.ext_factor, attn_factor,
                        corr, theta_scale, row, 2 * t);
                } else {
                    rope_thread<std::remove_const_t<std::remove_pointer_t<decltype(src)>>, true>(
                        src, dst, c.ne0, c.n_dims, p, c.freq_scale, n_head, n_tokens, freq_base, c.ext_factor,
                        attn_factor, corr, row, 2 * t);
                }
            }
        }
    };
    if (c.is_f16) {
        std::vector<__half> out16(n);
        run(static_cast<const __half *>(x->data), out16.data());
        for (size_t i = 0; i < n; i++) {
            out[i] = __half2float(out16[i]);
        }
    } else {
        run(static_cast<const float *>(data(x)), out.data());
    }
    for (size_t i = 0; i < n; i++) {
        const float want = c.is_f16 ? ggml_v3_fp16_to_fp32(static_cast<const ggml_v3_fp16_t *>(ref->data)[i])
                                    : data(ref)[i];
        // One half-precision rounding is up to 2^-11, about 4.9e-4, relative, so 2e-3 leaves room
        // for about four.
        ASSERT_TRUE(close(out[i], want, c.is_f16 ? 2e-3f : 2e-5f, c.is_f16 ? 2e-3f : 1e-4f))
            << "element " << i << ": " << out[i] << " vs " << want;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, V3CudaRope, testing::ValuesIn(k_rope_cases), test_names::param_name);

using V3CudaRopeSamples = CpuReference;

// A rotated tensor of several samples in dimension 3 reuses the positions of dimension 2 for every
// sample, as the CPU does. The positions sit in front of other values, so a thread that runs past
// them gives other angles. The lookup does not depend on the element type: the F32 rows of the table.
TEST_F(V3CudaRopeSamples, EverySampleOfDimensionThreeTakesThePositionsOfDimensionTwo) {
    // The table is walked inside one test, so a failed ASSERT also ends the cases after it; the
    // trace names the case that failed.
    for (const rope_case & c : k_rope_cases) {
        if (c.is_f16) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const int n_head = 2, n_tokens = 3, n_samples = 3, n_orig_ctx = 32;
        const float freq_base = 10000.0f, attn_factor = 1.0f, beta_fast = 32.0f, beta_slow = 1.0f;
        ggml_v3_tensor * x = filled({c.ne0, n_head, n_tokens, n_samples}, 43);
        ggml_v3_tensor * pos = tensor(GGML_V3_TYPE_I32, {n_tokens});
        // Nine values 2, 7, 12, 17 ... 42, of which only the first three are real positions. Row 6
        // opens the second sample: 6 / 2 = 3 must wrap to token 0 and position 2, while a lookup
        // without the wrap would read 17.
        std::vector<int32_t> positions_and_more(n_tokens * n_samples);
        for (int i = 0; i < n_tokens * n_samples; i++) {
            positions_and_more[i] = 5 * i + 2;
        }
        // The CPU tensor has room for the three real positions only; the replay below reads the
        // longer array.
        std::copy_n(positions_and_more.data(), n_tokens, static_cast<int32_t *>(pos->data));
        ggml_v3_tensor * ref =
            compute(ggml_v3_rope_custom(ctx_.get(), x, pos, c.n_dims, c.mode, 0, n_orig_ctx, freq_base, c.freq_scale,
                                        c.ext_factor, attn_factor, beta_fast, beta_slow));
        rope_corr_dims corr;
        ggml_v3_rope_yarn_corr_dims(c.n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, corr.v);
        const float theta_scale = powf(freq_base, -2.0f / c.n_dims);
        const int nrows = n_head * n_tokens * n_samples;
        const int grid_y = (c.ne0 + 2 * ROPE_BLOCK_SIZE - 1) / (2 * ROPE_BLOCK_SIZE);
        const int32_t * p = positions_and_more.data();
        std::vector<float> out(size_t(ggml_v3_nelements(x)));
        for (int row = 0; row < nrows; row++) {
            for (int t = 0; t < grid_y * ROPE_BLOCK_SIZE; t++) {
                if (c.mode & 2) {
                    rope_neox_thread<float, true>(data(x), out.data(), c.ne0, c.n_dims, p, c.freq_scale, n_head,
                                                  n_tokens, c.ext_factor, attn_factor, corr, theta_scale, row, 2 * t);
                } else {
                    rope_thread<float, true>(data(x), out.data(), c.ne0, c.n_dims, p, c.freq_scale, n_head, n_tokens,
                                             freq_base, c.ext_factor, attn_factor, corr, row, 2 * t);
                }
            }
        }
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_TRUE(close(out[i], data(ref)[i], 2e-5f, 1e-4f))
                << "sample " << i / (out.size() / n_samples) << ", element " << i << ": " << out[i] << " vs "
                << data(ref)[i];
        }
    }
}

using V3CudaAlibi = CpuReference;

// Twelve heads: the first eight take powers of m0, the last four odd powers of m1.
TEST_F(V3CudaAlibi, SlopesAndBiasMatchTheCpu) {
    const int n_head = 12, ne0 = 40, ne1 = 3;
    const alibi_bases b = alibi_bases_for(n_head, 8.0f);
    // 8 is the largest power of two not above 12. The bases are then 2^(-8/8) = 0.5 and 2^(-4/8),
    // about 0.707.
    EXPECT_EQ(b.n_heads_log2_floor, 8);
    EXPECT_FLOAT_EQ(b.m0, powf(2.0f, -1.0f));
    EXPECT_FLOAT_EQ(b.m1, powf(2.0f, -0.5f));
    EXPECT_FLOAT_EQ(alibi_slope(7, 8, b.m0, b.m1), powf(b.m0, 8.0f));
    // Head 9 is the second past the floor, so its exponent is 2 * (9 - 8) + 1 = 3.
    EXPECT_FLOAT_EQ(alibi_slope(9, 8, b.m0, b.m1), powf(b.m1, 3.0f));

    ggml_v3_tensor * x = filled({ne0, ne1, n_head}, 42);
    // Copied before the CPU graph runs, so the replay reads the original values even if the
    // operation writes its result over x.
    std::vector<float> in(data(x), data(x) + ne0 * ne1 * n_head);
    ggml_v3_tensor * ref = compute(ggml_v3_alibi(ctx_.get(), x, 0, n_head, 8.0f));
    // Starting from NAN keeps an element that no thread writes from passing as a plausible value.
    std::vector<float> out(in.size(), NAN);
    const int grid_x = (ne0 + WARP_SIZE - 1) / WARP_SIZE;
    for (int row = 0; row < ne1 * n_head; row++) {
        // Columns are rounded up to whole warps, so the last threads of a row lie past ne0 and
        // must leave out untouched.
        for (int col = 0; col < grid_x * WARP_SIZE; col++) {
            alibi_thread(in.data(), out.data(), ne0, ne1, n_head, b.n_heads_log2_floor, b.m0, b.m1, row, col);
        }
    }
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_TRUE(close(out[i], data(ref)[i], 1e-6f, 1e-6f)) << "element " << i;
    }
}

// Two sequences in dimension 3: the second repeats the heads' slopes, as on the CPU.
TEST_F(V3CudaAlibi, EverySequenceTakesTheHeadsSlopes) {
    const int n_head = 12, ne0 = 40, ne1 = 3, n_seq = 2;
    const alibi_bases b = alibi_bases_for(n_head, 8.0f);
    ggml_v3_tensor * x = filled({ne0, ne1, n_head, n_seq}, 43);
    std::vector<float> in(data(x), data(x) + ne0 * ne1 * n_head * n_seq);
    ggml_v3_tensor * ref = compute(ggml_v3_alibi(ctx_.get(), x, 0, n_head, 8.0f));
    std::vector<float> out(in.size(), NAN);
    const int grid_x = (ne0 + WARP_SIZE - 1) / WARP_SIZE;
    // 72 rows in all. Row 36 is the first of the second sequence: 36 / 3 = 12 has to wrap to head
    // 0, not carry on as a thirteenth head.
    for (int row = 0; row < ne1 * n_head * n_seq; row++) {
        for (int col = 0; col < grid_x * WARP_SIZE; col++) {
            alibi_thread(in.data(), out.data(), ne0, ne1, n_head, b.n_heads_log2_floor, b.m0, b.m1, row, col);
        }
    }
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_TRUE(close(out[i], data(ref)[i], 1e-6f, 1e-6f)) << "element " << i;
    }
}

using V3CudaRopeChecksDeathTest = CpuReference;

// Every call passes null for the remaining arguments, so each check has to fire before any of them
// is used. EXPECT_DEATH runs its statement in a child process and matches the text against what
// that process prints to stderr.
TEST_F(V3CudaRopeChecksDeathTest, GlmOddRowsAndBadPositionsStopBeforeAnyLaunch) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, {8, 2, 3});
    ggml_v3_tensor * pos = tensor(GGML_V3_TYPE_I32, {3});
    // Mode 4 is the GLM variant, which the device operation refuses with a bare false assertion.
    EXPECT_DEATH(ggml_v3_cuda_op_rope(x, pos, ggml_v3_rope(ctx_.get(), x, pos, 8, 4, 16), nullptr, nullptr, nullptr,
                                      nullptr),
                 "false");
    // Seven columns with six rotated: n_dims stays even, so only the row length breaks the rule
    // that columns come in pairs.
    ggml_v3_tensor * odd = tensor(GGML_V3_TYPE_F32, {7, 2, 3});
    EXPECT_DEATH(ggml_v3_cuda_op_rope(odd, pos, ggml_v3_rope(ctx_.get(), odd, pos, 6, 0, 0), nullptr, nullptr, nullptr,
                                      nullptr),
                 "ncols % 2 == 0");
    ggml_v3_tensor * fpos = tensor(GGML_V3_TYPE_F32, {3});
    // Built with valid I32 positions outside the death statement, so the F32 positions reach only
    // the device operation. The half-precision check below reuses this F32 node as a destination
    // whose type differs from its source.
    ggml_v3_tensor * node = ggml_v3_rope(ctx_.get(), x, pos, 8, 0, 0);
    EXPECT_DEATH(ggml_v3_cuda_op_rope(x, fpos, node, nullptr, nullptr, nullptr, nullptr),
                 "src1->type == GGML_V3_TYPE_I32");
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, {8, 2, 3});
    EXPECT_DEATH(ggml_v3_cuda_op_rope(h, pos, node, nullptr, nullptr, nullptr, nullptr), "src0->type == dst->type");
    // Dimension 2 holds 3 heads while the node is built for 4.
    ggml_v3_tensor * heads = tensor(GGML_V3_TYPE_F32, {8, 2, 3});
    EXPECT_DEATH(ggml_v3_cuda_op_alibi(heads, nullptr, ggml_v3_alibi(ctx_.get(), heads, 0, 4, 8.0f), nullptr, nullptr,
                                       nullptr, nullptr),
                 "n_head == ne02");
}

} // namespace

#endif // QLFN_TEST_CUDA_BUILT
