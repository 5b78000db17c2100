// The v2 GPU paths, checked on the host (no device here): the decoders of both layouts run over the
// thread grids their launchers start and must give the CPU dequantisers' values bit for bit; the
// vector product's thread shares must add up to the row's dot; the pool's reuse and overflow rules;
// eligibility; and a machine without a device leaves both paths off so every product stays on the CPU.
#if QLFN_TEST_CUDA_BUILT

#include "../v2-test.h"

#include "cuda/v2-cuda-path.cuh"
#include "cuda/v2-dequantize.cuh"
#include "quants/v2-quants.h"
#include "test-names.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

using v2_test::host_tensor;

// One element type of the newer layout: its GPU pair decoder beside the CPU row functions that
// supply the expected values.
struct newer_case {
    const char *               name;
    ggml_v2_type               type;
    // 2 for the Q4 and Q5 types, 1 for Q8_0 and F16. It decides where a pair's two values land in
    // the row, and it must match the first template argument of ggml_v2_cuda_dmmv_share.
    int                        qr;
    // Takes the blocks, a block index and a position inside that block, and returns two values
    // through its last two arguments.
    ggml_v2_cuda_pair_fn       decode;
    ggml_v2_quantize_row_q_t   quantize;   // none for F16
    ggml_v2_dequantize_row_q_t dequantize; // none for F16
};
TEST_ROW_NAME(newer_case, name)

const newer_case k_newer[] = {
    {"q4_0", GGML_V2_TYPE_Q4_0, 2, ggml_v2_cuda_dequantize_q4_0, ggml_v2_quantize_row_q4_0_reference, ggml_v2_dequantize_row_q4_0},
    {"q4_1", GGML_V2_TYPE_Q4_1, 2, ggml_v2_cuda_dequantize_q4_1, ggml_v2_quantize_row_q4_1_reference, ggml_v2_dequantize_row_q4_1},
    {"q5_0", GGML_V2_TYPE_Q5_0, 2, ggml_v2_cuda_dequantize_q5_0, ggml_v2_quantize_row_q5_0_reference, ggml_v2_dequantize_row_q5_0},
    {"q5_1", GGML_V2_TYPE_Q5_1, 2, ggml_v2_cuda_dequantize_q5_1, ggml_v2_quantize_row_q5_1_reference, ggml_v2_dequantize_row_q5_1},
    {"q8_0", GGML_V2_TYPE_Q8_0, 1, ggml_v2_cuda_dequantize_q8_0, ggml_v2_quantize_row_q8_0_reference, ggml_v2_dequantize_row_q8_0},
    {"f16", GGML_V2_TYPE_F16, 1, ggml_v2_cuda_convert_f16, nullptr, nullptr},
};

// Runs each test body once per row of k_newer. Both bodies get their input and expected values
// from make_row, so the GPU decoders and the CPU read the same bytes.
class NewerPathDecoders : public testing::TestWithParam<newer_case> {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }

    // A row of k values in the type's blocks and its values as the CPU reads them.
    void make_row(int k, std::vector<uint8_t> & blocks, std::vector<float> & values) {
        const newer_case & c = GetParam();
        const std::vector<float> x = v2_test::random_row(k, 17, 2.0f);
        // Two bytes per value is exactly what F16 fills; the 64 bytes on top stay zero there.
        blocks.assign(size_t(k) * 2 + 64, 0);
        values.assign(size_t(k), 0.0f);
        // A null quantize marks F16, which has no block functions: the halves are written straight
        // into the byte buffer.
        if (c.quantize == nullptr) {
            auto * h = reinterpret_cast<ggml_v2_fp16_t *>(blocks.data());
            for (int i = 0; i < k; ++i) {
                h[i]      = ggml_v2_to_fp16(x[i]);
                // The expected value is read back from the half, not taken from x, because the
                // conversion to F16 already rounds.
                values[i] = v2_test::half(h[i]);
            }
            return;
        }
        c.quantize(x.data(), blocks.data(), k);
        // Quantising loses precision too, so the blocks' own values are the reference rather than
        // the random input.
        c.dequantize(blocks.data(), values.data(), k);
    }
};

// The conversion kernel's threads: every value written once, with the CPU's value.
TEST_P(NewerPathDecoders, ConversionGridWritesTheCpuValues) {
    const newer_case & c = GetParam();
    const int k = 256;
    std::vector<uint8_t> blocks;
    std::vector<float> expected;
    make_row(k, blocks, expected);
    // NaN marks a value as not yet written. It exposes a second write inside the loop, and a value
    // that no pair reached fails the bit comparison at the end.
    std::vector<float> y(k, std::numeric_limits<float>::quiet_NaN());
    // The thread count is k rounded up to a multiple of 256. Each thread handles two values, so
    // with k = 256 threads 0 to 127 work and 128 to 255 are idle.
    const int threads = (k + 255) / 256 * 256;
    for (int p = 0; p < threads; ++p) {
        if (2 * p >= k) {
            continue; // the kernel's idle threads
        }
        const ggml_v2_cuda_pair_place at = ggml_v2_cuda_pair_of(p, 32, c.qr);
        float v0, v1;
        c.decode(blocks.data(), at.ib, at.iqs, v0, v1);
        // Checked before the two stores, since afterwards a repeated write of the same value could
        // not be told from a single one.
        ASSERT_TRUE(std::isnan(y[at.y0]) && std::isnan(y[at.y1])) << "value written twice by pair " << p;
        y[at.y0] = v0;
        y[at.y1] = v1;
    }
    for (int i = 0; i < k; ++i) {
        // Comparing bits is stricter than comparing floats: 0.0 and -0.0 would pass as equal
        // floats but differ here.
        EXPECT_EQ(v2_test::bits_of(y[i]), v2_test::bits_of(expected[i])) << c.name << " value " << i;
    }
}

// The vector product's 32 thread shares, added by the warp's butterfly, against the row dot in double.
TEST_P(NewerPathDecoders, VectorProductSharesAddUpToTheRowDot) {
    const newer_case & c = GetParam();
    // 96 columns are three blocks of 32, so every row starts on a block boundary, and the 3 * 96 =
    // 288 values can be quantised as one run of nine blocks.
    const int rows = 3, ncols = 96;
    std::vector<uint8_t> blocks;
    std::vector<float> w;
    make_row(rows * ncols, blocks, w);
    const std::vector<float> y = v2_test::random_row(ncols, 5);
    for (int row = 0; row < rows; ++row) {
        float lanes[32];
        for (int tid = 0; tid < 32; ++tid) {
            // The decoder is a template argument and must be known at compile time, so c.decode
            // cannot be passed on. The type picks the instantiation instead, and a new row in
            // k_newer needs a branch here or it falls into the last one of its group.
            switch (c.qr) {
                case 2:
                    lanes[tid] = c.type == GGML_V2_TYPE_Q4_0 ? ggml_v2_cuda_dmmv_share<2, ggml_v2_cuda_dequantize_q4_0>(blocks.data(), y.data(), row, ncols, tid, 32)
                               : c.type == GGML_V2_TYPE_Q4_1 ? ggml_v2_cuda_dmmv_share<2, ggml_v2_cuda_dequantize_q4_1>(blocks.data(), y.data(), row, ncols, tid, 32)
                               : c.type == GGML_V2_TYPE_Q5_0 ? ggml_v2_cuda_dmmv_share<2, ggml_v2_cuda_dequantize_q5_0>(blocks.data(), y.data(), row, ncols, tid, 32)
                                                             : ggml_v2_cuda_dmmv_share<2, ggml_v2_cuda_dequantize_q5_1>(blocks.data(), y.data(), row, ncols, tid, 32);
                    break;
                default:
                    lanes[tid] = c.type == GGML_V2_TYPE_Q8_0 ? ggml_v2_cuda_dmmv_share<1, ggml_v2_cuda_dequantize_q8_0>(blocks.data(), y.data(), row, ncols, tid, 32)
                                                             : ggml_v2_cuda_dmmv_share<1, ggml_v2_cuda_convert_f16>(blocks.data(), y.data(), row, ncols, tid, 32);
            }
        }
        // The masks run 16, 8, 4, 2, 1. Lane 0 holds the shares of lanes 0 and 16 after the first
        // round, of 0, 8, 16 and 24 after the second, and of all 32 after the fifth.
        for (int mask = 16; mask > 0; mask >>= 1) { // every lane adds its partner's value
            // Each round reads only values from before it. Updated in place, lane 16 would add a
            // lane 0 that already contains lane 16's own share.
            float next[32];
            for (int l = 0; l < 32; ++l) {
                next[l] = lanes[l] + lanes[l ^ mask];
            }
            std::copy(next, next + 32, lanes);
        }
        double expected = 0.0, magnitude = 0.0;
        for (int col = 0; col < ncols; ++col) {
            expected += double(w[row * ncols + col]) * y[col];
            // The tolerance follows the sum of absolute products, not the dot itself, which can be
            // close to zero when terms cancel while the rounding error stays as large as the terms
            // make it.
            magnitude += std::fabs(double(w[row * ncols + col]) * y[col]);
        }
        EXPECT_NEAR(lanes[0], expected, 1e-5 * magnitude) << c.name << " row " << row;
    }
}

// Six rows and two test bodies give twelve tests.
INSTANTIATE_TEST_SUITE_P(Types, NewerPathDecoders, testing::ValuesIn(k_newer), test_names::param_name);

// One type of the legacy layout. Unlike the pair decoders above, decode expands a whole block per
// call.
struct legacy_case {
    const char *               name;
    // Values per block, 32 or 16; it sets how many blocks, and so how many decode calls, a row
    // needs.
    int                        qk;
    void (*decode)(const void *, int, float *);
    ggml_v2_quantize_row_q_t   quantize;
    ggml_v2_dequantize_row_q_t dequantize;
};
TEST_ROW_NAME(legacy_case, name)

const legacy_case k_legacy[] = {
    {"q4_0", 32, ggml_v2_cuda_legacy_q4_0, ggml_v2_quantize_row_q4_0_reference_v2, ggml_v2_dequantize_row_q4_0_v2},
    {"q4_1", 32, ggml_v2_cuda_legacy_q4_1, ggml_v2_quantize_row_q4_1_reference_v2, ggml_v2_dequantize_row_q4_1_v2},
    {"q4_2", 16, ggml_v2_cuda_legacy_q4_2, ggml_v2_quantize_row_q4_2_reference_v2, ggml_v2_dequantize_row_q4_2_v2},
    {"q4_3", 16, ggml_v2_cuda_legacy_q4_3, ggml_v2_quantize_row_q4_3_reference_v2, ggml_v2_dequantize_row_q4_3_v2},
    {"q5_0", 32, ggml_v2_cuda_legacy_q5_0, ggml_v2_quantize_row_q5_0_reference_v2, ggml_v2_dequantize_row_q5_0_v2},
    {"q5_1", 32, ggml_v2_cuda_legacy_q5_1, ggml_v2_quantize_row_q5_1_reference_v2, ggml_v2_dequantize_row_q5_1_v2},
    {"q8_0", 32, ggml_v2_cuda_legacy_q8_0, ggml_v2_quantize_row_q8_0_reference, ggml_v2_dequantize_row_q8_0},
};

class LegacyPathDecoders : public testing::TestWithParam<legacy_case> {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }
};

// One thread per block over k / QK blocks, each block's values in the legacy order.
TEST_P(LegacyPathDecoders, BlockPerThreadWritesTheCpuValues) {
    const legacy_case & c = GetParam();
    // A multiple of both block sizes: 192 values are 6 blocks of 32 or 12 blocks of 16.
    const int k = 192;
    const std::vector<float> x = v2_test::random_row(k, 23, 2.0f);
    std::vector<uint8_t> blocks(size_t(k) * 2);
    std::vector<float> expected(k), y(k, std::numeric_limits<float>::quiet_NaN());
    c.quantize(x.data(), blocks.data(), k);
    c.dequantize(blocks.data(), expected.data(), k);
    for (int ib = 0; ib < k / c.qk; ++ib) {
        // Every call gets the start of the whole output row, so the decoder itself must offset its
        // writes by the block index. A block put in the wrong place leaves NaN elsewhere, which
        // fails below.
        c.decode(blocks.data(), ib, y.data());
    }
    for (int i = 0; i < k; ++i) {
        EXPECT_EQ(v2_test::bits_of(y[i]), v2_test::bits_of(expected[i])) << c.name << " value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, LegacyPathDecoders, testing::ValuesIn(k_legacy), test_names::param_name);

// An allocator that hands out distinct fake addresses and counts the calls.
struct counting_allocator {
    // The counters are static, so they outlive a pool and carry over from test to test; each test
    // resets the one it checks.
    static inline int       allocations = 0;
    static inline int       frees       = 0;
    static inline uintptr_t next        = 0x1000;
    static void * allocate(size_t size) {
        ++allocations;
        // The address moves on by at least 16 per call, so no two calls return the same one. From
        // the initial 0x1000, a request for 100 bytes returns 0x1074. The addresses are labels
        // only and must not be read or written.
        next += size + 16;
        return reinterpret_cast<void *>(next);
    }
    static void free(void *) { ++frees; }
};

TEST(V2CudaPool, ReusesTheFirstLargeEnoughBufferWithItsRealSize) {
    ggml_v2_cuda_pool<256, counting_allocator> pool("WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    counting_allocator::allocations = 0;
    size_t actual = 0;
    void * a = pool.take(100, &actual);
    EXPECT_EQ(actual, 100u);
    pool.give_back(a, actual);
    void * b = pool.take(50, &actual);
    EXPECT_EQ(b, a);
    // The caller asked for 50 bytes but is told 100, the size it must hand to give_back so that
    // the buffer can later serve larger requests again.
    EXPECT_EQ(actual, 100u);
    EXPECT_EQ(counting_allocator::allocations, 1);
    // The first buffer is still held as b here, so the pool has to allocate.
    void * c = pool.take(200, &actual); // nothing cached fits
    EXPECT_NE(c, a);
    EXPECT_EQ(counting_allocator::allocations, 2);
}

TEST(V2CudaPool, AFullPoolFreesTheBufferWithAWarning) {
    ggml_v2_cuda_pool<16, counting_allocator> pool("WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS_V2\n");
    counting_allocator::frees = 0;
    size_t actual;
    std::vector<void *> held;
    // All 17 buffers are taken before any is returned. Returning them in between would let take
    // reuse a cached one, and the 16 slots would never overflow.
    for (int i = 0; i < 17; ++i) {
        held.push_back(pool.take(64, &actual));
    }
    for (int i = 0; i < 16; ++i) {
        pool.give_back(held[i], 64);
    }
    EXPECT_EQ(counting_allocator::frees, 0);
    testing::internal::CaptureStderr();
    // The 17th return finds the 16 slots occupied, so this buffer goes to the allocator's free and
    // the text given to the constructor is printed.
    pool.give_back(held[16], 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS_V2\n");
    EXPECT_EQ(counting_allocator::frees, 1);
}

TEST(V2CudaPaths, EligibilityNeedsLargeOperandsOrADeviceWeight) {
    host_tensor w(GGML_V2_TYPE_F32, {32, 32}), x(GGML_V2_TYPE_F32, {32, 32}), d(GGML_V2_TYPE_F32, {32, 32});
    EXPECT_TRUE(ggml_v2_cuda_product_is_eligible(w.get(), x.get(), d.get()));
    host_tensor w31(GGML_V2_TYPE_F32, {31, 32}), x31(GGML_V2_TYPE_F32, {31, 32});
    EXPECT_FALSE(ggml_v2_cuda_product_is_eligible(w31.get(), x31.get(), d.get()));
    // Only the backend field changes between the refusal above and the acceptance below, which
    // shows that a weight on the device lifts the size requirement.
    w31->backend = GGML_V2_BACKEND_CUDA;
    EXPECT_TRUE(ggml_v2_cuda_product_is_eligible(w31.get(), x31.get(), d.get()));
    host_tensor q(GGML_V2_TYPE_Q4_2, {64, 32});
    host_tensor x64(GGML_V2_TYPE_F32, {64, 32});
    EXPECT_TRUE(ggml_v2_cuda_product_is_eligible(q.get(), x64.get(), d.get()));
    host_tensor ints(GGML_V2_TYPE_I32, {32, 32}), xh(GGML_V2_TYPE_F16, {32, 32});
    // A refusal by type: these operands have the 32 x 32 extents accepted above. The next check
    // does the same for an F16 input.
    EXPECT_FALSE(ggml_v2_cuda_product_is_eligible(ints.get(), x.get(), d.get()));
    EXPECT_FALSE(ggml_v2_cuda_product_is_eligible(w.get(), xh.get(), d.get()));
    // Halves always move fewer bytes than floats: the work size is two bytes per input value.
    EXPECT_TRUE(ggml_v2_cuda_mul_mat_use_f16(q.get(), x64.get(), d.get()));
    // 4096 bytes, half of the 8192 that x64 takes as F32.
    EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize(q.get(), x64.get(), d.get()), 2u * 64 * 32);
}

// This machine has no device (or no driver): both start-ups leave their path off and no product
// is taken, so the CPU computes every one.
TEST(V2CudaPaths, WithoutADeviceNoProductGoesToTheGpu) {
    int n_devices = 0;
    if (cudaGetDeviceCount(&n_devices) == cudaSuccess && n_devices > 0) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    (void) cudaGetLastError();
    // The runtime's last error was reset just above, so a failed device query is not still pending
    // when the start-ups run.
    ggml_v2_init_cublas();
    ggml_v2_init_cublas_legacy();
    EXPECT_FALSE(ggml_v2_cuda_newer_path_started());
    EXPECT_FALSE(ggml_v2_cuda_legacy_path_started());
    // The same types and extents pass the eligibility test above, so a refusal here comes from the
    // missing device and not from the operands.
    host_tensor w(GGML_V2_TYPE_F32, {32, 32}), x(GGML_V2_TYPE_F32, {32, 32}), d(GGML_V2_TYPE_F32, {32, 32});
    for (bool newer : {true, false}) {
        SetQuantsUnshuffled(newer);
        EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w.get(), x.get(), d.get()));
    }
    // The layout switch is global; it is put back so that later tests do not inherit the loop's
    // setting.
    SetQuantsUnshuffled(false);
}

TEST(V2CudaPaths, PinnedMemoryCanBeTurnedOff) {
    // The environment belongs to the whole process, so the variable is removed again before the
    // second allocation.
    setenv("GGML_V2_CUDA_NO_PINNED", "1", 1);
    EXPECT_EQ(ggml_v2_cuda_host_malloc(1 << 20), nullptr);
    unsetenv("GGML_V2_CUDA_NO_PINNED");
    testing::internal::CaptureStderr();
    void * p = ggml_v2_cuda_host_malloc(1 << 20);
    // Ends the capture before any check, so failure messages reach the real stderr.
    const std::string warning = testing::internal::GetCapturedStderr();
    if (p != nullptr) {
        ggml_v2_cuda_host_free(p);
    } else {
        // Pinned memory may be unavailable on the host, so a null result is accepted if it comes
        // with the warning; 1 << 20 bytes print as 1.00 MB.
        EXPECT_NE(warning.find("WARNING: failed to allocate 1.00 MB of pinned memory: "), std::string::npos) << warning;
    }
}

} // namespace

#endif // QLFN_TEST_CUDA_BUILT
