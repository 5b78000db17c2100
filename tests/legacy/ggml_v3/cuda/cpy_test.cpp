// GPU copies of the v3 path checked on the host: each kernel's per-thread work, run here for every
// thread of its launch, gives what the CPU copy gives (bit for bit; the quantising pairs equal the
// reference quantisers), the launch geometry per type pair, and the launcher's refusals.
#if QLFN_TEST_CUDA_BUILT

#include "../v3-test-context.h"
#include "test-names.h"
#include "v3-fake-device.h"

#include "cuda/cpy.cuh"
#include "quants/quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Collects row length, row count and the three byte strides of both tensors, narrowed to int. A
// dense 37 x 19 x 3 F32 tensor gives 37, 19, 4, 148, 2812. Dimension 3 has no place in it, in line
// with the launcher's refusal of a source with ne[3] above 1.
v3_cuda::cpy_geometry geometry_of(const ggml_v3_tensor * src, const ggml_v3_tensor * dst) {
    return { (int) src->ne[0], (int) src->ne[1], (int) src->nb[0], (int) src->nb[1], (int) src->nb[2],
             (int) dst->ne[0], (int) dst->ne[1], (int) dst->nb[0], (int) dst->nb[1], (int) dst->nb[2] };
}

// Every thread of the launch the device would run, on host memory.
void emulate_copy(const ggml_v3_tensor * src, ggml_v3_tensor * dst, const char * src_data, char * dst_data) {
    const int                   ne = (int) ggml_v3_nelements(src);
    const v3_cuda::cpy_geometry g  = geometry_of(src, dst);
    // The launch comes from the function under test, so a wrong block count shows up as missing
    // bytes in the caller's comparison.
    const v3_cuda::cpy_launch   l  = v3_cuda::cpy_launch_of(src->type, dst->type, ne);
    for (int b = 0; b < l.blocks; ++b) {
        for (int t = 0; t < l.threads; ++t) {
            // Element kernels work by this flat number and also get ne, because the last block is
            // usually not full: 2109 elements take 66 blocks of 32, which is 2112 threads, and the
            // last three have no element. The quantising kernels run one thread per block and go
            // by b.
            const int i = b * l.threads + t;
            switch (l.kernel) {
                case v3_cuda::cpy_kernel::f32_f32: v3_cuda::cpy_element<v3_cuda::cpy_1_f32_f32>(src_data, dst_data, ne, g, i); break;
                case v3_cuda::cpy_kernel::f32_f16: v3_cuda::cpy_element<v3_cuda::cpy_1_f32_f16>(src_data, dst_data, ne, g, i); break;
                case v3_cuda::cpy_kernel::f16_f16: v3_cuda::cpy_element<v3_cuda::cpy_1_f16_f16>(src_data, dst_data, ne, g, i); break;
                case v3_cuda::cpy_kernel::f32_q8_0: v3_cuda::cpy_block<v3_cuda::cpy_blck_f32_q8_0, QK8_0>(src_data, dst_data, g, b); break;
                case v3_cuda::cpy_kernel::f32_q4_0: v3_cuda::cpy_block<v3_cuda::cpy_blck_f32_q4_0, QK4_0>(src_data, dst_data, g, b); break;
                case v3_cuda::cpy_kernel::f32_q4_1: v3_cuda::cpy_block<v3_cuda::cpy_blck_f32_q4_1, QK4_1>(src_data, dst_data, g, b); break;
                case v3_cuda::cpy_kernel::none: FAIL() << "refused pair";
            }
        }
    }
}

// Writes the elements one after another in memory, so the tensor must be dense: fill the base
// tensor, not a view of it. Types other than F16 are written as floats, which leaves F32 as the
// only other valid type. The same seed gives the same values.
void fill(ggml_v3_tensor * t, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    for (int64_t i = 0; i < ggml_v3_nelements(t); ++i) {
        if (t->type == GGML_V3_TYPE_F16) {
            ((ggml_v3_fp16_t *) t->data)[i] = ggml_v3_fp32_to_fp16(u(rng));
        } else {
            ((float *) t->data)[i] = u(rng);
        }
    }
}

// One row of the element-copy test: a type pair, and whether the source or the target has strides
// that differ from a dense tensor's.
struct element_case {
    const char * name;
    ggml_v3_type src_type, dst_type;
    bool         transposed_source; // read through a transposed view (nb00 above the element size)
    bool         strided_target;    // write into every other row of a larger tensor
};
TEST_ROW_NAME(element_case, name)

class V3CudaCopyElements : public ::testing::TestWithParam<element_case> {};

// Runs the same copy twice, through the CPU graph into dst and through the emulated launch into a
// separate buffer, then compares the bytes.
TEST_P(V3CudaCopyElements, EveryThreadOfTheLaunchGivesTheCpuCopy) {
    const element_case & c   = GetParam();
    v3_context_ptr       ctx = v3_make_context(8 << 20);
    // 37 x 19 x 3: rows and planes that are no multiple of the 32-thread blocks.
    ggml_v3_tensor * base = ggml_v3_new_tensor_3d(ctx.get(), c.src_type, 37, 19, 3);
    fill(base, 11);
    // The transposed source is 19 x 37 x 3 and its neighbouring elements lie a whole base row
    // apart, 148 bytes for F32 and 74 for F16. A kernel that assumed dense rows would read the
    // wrong elements.
    ggml_v3_tensor * src = c.transposed_source ? ggml_v3_transpose(ctx.get(), base) : base;
    // Twice the rows, so that a view with a doubled row stride fits: row r of the view is row 2r
    // here, and the last of 37 rows is row 72 of 74.
    ggml_v3_tensor * big = ggml_v3_new_tensor_3d(ctx.get(), c.dst_type, src->ne[0], 2 * src->ne[1], 3);
    ggml_v3_tensor * dst = c.strided_target
                               ? ggml_v3_view_3d(ctx.get(), big, src->ne[0], src->ne[1], 3, 2 * big->nb[1], big->nb[2], 0)
                               : ggml_v3_new_tensor_3d(ctx.get(), c.dst_type, src->ne[0], src->ne[1], 3);

    // The copy node is a view of dst, so computing the graph puts the CPU result into dst's own
    // memory.
    ggml_v3_tensor * cpy = ggml_v3_cpy(ctx.get(), src, dst);
    ggml_v3_cgraph * gf  = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(gf, cpy);
    ggml_v3_graph_compute_with_ctx(ctx.get(), gf, 1);

    // The CPU copy's bytes where the target's rows lie; the bytes between them stay zero on both sides.
    const size_t      span = c.strided_target ? ggml_v3_nbytes(big) : ggml_v3_nbytes(dst);
    // Both buffers start at zero, so a byte the emulated launch writes between the target's rows
    // differs from the CPU side and fails the comparison.
    std::vector<char> cpu(span, 0);
    std::vector<char> gpu(span, 0);
    for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
        for (int64_t i1 = 0; i1 < dst->ne[1]; ++i1) {
            // Rows are collected one at a time because the memory between them in the larger
            // tensor was not written by the copy and holds no defined value. A whole row can be
            // taken at once since the target's elements are adjacent within it.
            const size_t off = i1 * dst->nb[1] + i2 * dst->nb[2];
            memcpy(cpu.data() + off, (const char *) dst->data + off, dst->ne[0] * ggml_v3_type_size(dst->type));
        }
    }
    // Here dst supplies only types and strides. The bytes go to gpu, so the CPU result is not
    // overwritten.
    emulate_copy(src, dst, (const char *) src->data, gpu.data());
    EXPECT_EQ(memcmp(gpu.data(), cpu.data(), span), 0);
}

// The three supported element pairs are first run dense, then with the layouts that separate
// element order from memory order. One case combines both kinds of stride.
INSTANTIATE_TEST_SUITE_P(
    Pairs, V3CudaCopyElements,
    ::testing::Values(element_case{ "f32_to_f32", GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, false, false },
                      element_case{ "f32_to_f16", GGML_V3_TYPE_F32, GGML_V3_TYPE_F16, false, false },
                      element_case{ "f16_to_f16", GGML_V3_TYPE_F16, GGML_V3_TYPE_F16, false, false },
                      element_case{ "transposed_f32_to_f16", GGML_V3_TYPE_F32, GGML_V3_TYPE_F16, true, false },
                      element_case{ "transposed_f16_into_cache_rows", GGML_V3_TYPE_F16, GGML_V3_TYPE_F16, true, true },
                      element_case{ "f32_into_cache_rows", GGML_V3_TYPE_F32, GGML_V3_TYPE_F32, false, true }),
    test_names::param_name);

// One quantised format with the CPU function that defines its expected bytes. The function takes
// the floats, the output and the number of values.
struct block_case {
    const char * name;
    ggml_v3_type type;
    void (*reference)(const float *, void *, int);
};
TEST_ROW_NAME(block_case, name)

class V3CudaCopyBlocks : public ::testing::TestWithParam<block_case> {};

// The expected bytes come from the reference quantiser called directly, without a copy graph.
TEST_P(V3CudaCopyBlocks, QuantisingCopyEqualsTheReferenceQuantiser) {
    const block_case & c   = GetParam();
    v3_context_ptr     ctx = v3_make_context(1 << 20);
    ggml_v3_tensor *   src = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, 256, 16);
    // Random values first, then the loop below overwrites the first 96, which are the first three
    // blocks of row 0. Filling afterwards would wipe out these edge cases.
    fill(src, 5);
    // A block of zeros, one of equal values and one of subnormal size (its reciprocal scale is past
    // the float range), where scales and rounding are at their edges.
    for (int j = 0; j < 32; ++j) {
        ((float *) src->data)[j]      = 0.0f;
        ((float *) src->data)[32 + j] = 1.5f;
        ((float *) src->data)[64 + j] = std::ldexp((float) (j - 13), -140);
    }
    // Only the shape and strides of dst are used, and its size for the two buffers. Both results
    // are written elsewhere.
    ggml_v3_tensor *  dst = ggml_v3_new_tensor_2d(ctx.get(), c.type, 256, 16);
    std::vector<char> gpu(ggml_v3_nbytes(dst), 0);
    std::vector<char> want(ggml_v3_nbytes(dst), 0);
    emulate_copy(src, dst, (const char *) src->data, gpu.data());
    // One call for all 4096 values matches the row-wise copy because the rows are dense and 256 is
    // a multiple of 32, so no block spans two rows.
    c.reference((const float *) src->data, want.data(), 256 * 16);
    EXPECT_EQ(memcmp(gpu.data(), want.data(), want.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, V3CudaCopyBlocks,
                         ::testing::Values(block_case{ "q8_0", GGML_V3_TYPE_Q8_0, ggml_v3_quantize_row_q8_0_reference },
                                           block_case{ "q4_0", GGML_V3_TYPE_Q4_0, ggml_v3_quantize_row_q4_0_reference },
                                           block_case{ "q4_1", GGML_V3_TYPE_Q4_1, ggml_v3_quantize_row_q4_1_reference }),
                         test_names::param_name);

// 100 elements need 4 blocks of 32 threads, the last one partly idle. 4096 values make 128
// quantised blocks of 32, each with a single thread.
TEST(V3CudaCopyLaunch, ElementPairsRun32ThreadBlocksQuantisingPairsOneThreadPerBlock) {
    const v3_cuda::cpy_launch f16 = v3_cuda::cpy_launch_of(GGML_V3_TYPE_F32, GGML_V3_TYPE_F16, 100);
    EXPECT_EQ(f16.kernel, v3_cuda::cpy_kernel::f32_f16);
    EXPECT_EQ(f16.blocks, 4);
    EXPECT_EQ(f16.threads, 32);
    const v3_cuda::cpy_launch q8 = v3_cuda::cpy_launch_of(GGML_V3_TYPE_F32, GGML_V3_TYPE_Q8_0, 4096);
    EXPECT_EQ(q8.kernel, v3_cuda::cpy_kernel::f32_q8_0);
    EXPECT_EQ(q8.blocks, 128);
    EXPECT_EQ(q8.threads, 1);
    // Copies out of half or quantised types into F32 have no kernel here, and neither has F32 to
    // Q5_0 below.
    for (ggml_v3_type from : { GGML_V3_TYPE_F16, GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q4_0 }) {
        EXPECT_EQ(v3_cuda::cpy_launch_of(from, GGML_V3_TYPE_F32, 4096).kernel, v3_cuda::cpy_kernel::none);
    }
    EXPECT_EQ(v3_cuda::cpy_launch_of(GGML_V3_TYPE_F32, GGML_V3_TYPE_Q5_0, 4096).kernel, v3_cuda::cpy_kernel::none);
}

// Takes its fake devices from the base class, so the launcher can be called without hardware.
class V3CudaCopyRefusals : public V3FakeDevices {};

TEST_F(V3CudaCopyRefusals, LauncherRefusesBadCountsPairsAndShapes) {
    use_devices({ 860 });
    v3_context_ptr meta = v3_make_context(1 << 20, nullptr, true);
    // Builds a ne0 x 1 x 1 x ne3 tensor marked as lying on the device, with an extra record but no
    // host data. The launcher has to refuse before it needs any contents.
    auto           gpu  = [&](ggml_v3_type type, int64_t ne0, int64_t ne3) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_4d(meta.get(), type, ne0, 1, 1, ne3);
        t->backend         = GGML_V3_BACKEND_GPU;
        t->extra           = ggml_v3_cuda_alloc_temp_tensor_extra();
        return t;
    };
    // Each death statement runs in a child process, so the abort does not end the test. 4100
    // leaves a remainder of 4 when divided by 32, while both tensors have equal counts, so only
    // the block check can fail.
    EXPECT_DEATH(ggml_v3_cuda_cpy(gpu(GGML_V3_TYPE_F32, 4100, 1), gpu(GGML_V3_TYPE_Q8_0, 4100, 1), nullptr),
                 "ne % QK8_0 == 0");
    EXPECT_DEATH(ggml_v3_cuda_cpy(gpu(GGML_V3_TYPE_F16, 64, 1), gpu(GGML_V3_TYPE_F32, 64, 1), nullptr),
                 "ggml_v3_cuda_cpy: unsupported type combination \\(f16 to f32\\)");
    // 64 x 2 and 128 x 1 have the same number of elements, so the count check passes and the
    // fourth dimension is what is refused.
    EXPECT_DEATH(ggml_v3_cuda_cpy(gpu(GGML_V3_TYPE_F32, 64, 2), gpu(GGML_V3_TYPE_F32, 128, 1), nullptr),
                 "src0->ne\\[3\\] == 1");
    EXPECT_DEATH(ggml_v3_cuda_cpy(gpu(GGML_V3_TYPE_F32, 64, 1), gpu(GGML_V3_TYPE_F32, 65, 1), nullptr),
                 "ne == ggml_v3_nelements\\(src1\\)");
}

} // namespace

#endif
