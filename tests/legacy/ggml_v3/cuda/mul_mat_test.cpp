// Matrix products on the v3 GPU path, followed on devices made of host memory: which way a product
// runs by type, batch, capability and placement; the multi-device driver's row split, column chunks,
// streams, events and result copies with a host slice operation; the expert product's grouping; and
// the single-column kernels' per-thread maths against the CPU product.
#if QLFN_TEST_CUDA_BUILT

#include "../v3-test-context.h"
#include "test-names.h"
#include "v3-fake-device.h"

#include "cuda/mul-mat.cuh"
#include "ggml_v3-impl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <vector>

namespace {

// ---- the way a product runs ----

enum class layout {
    // Weight and columns are both dense two-dimensional tensors; this is the one layout that uses
    // the row's column count.
    plain,
    // Dimensions 1 and 2 of both tensors are swapped, so the rows of one channel are not adjacent
    // in memory.
    permuted,
    // The weight's rows lie further apart than their length, with dimensions in the usual order.
    strided,
    permuted_two_samples, // the permuted pair with two samples in dimension 3
    strided_two_samples,  // the strided weight with two samples in dimension 3
    permuted_weight,      // a permuted weight times a dense column per channel
    strided_channels_apart // the strided weight times columns of two channels that lie apart
};

struct way_case {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char *             name;
    ggml_v3_type             type;
    // Read for the plain layout only; the other layouts fix their own column counts.
    int64_t                  cols;
    int                      min_cc;
    // Asks for the tile kernels. It decides the 512-column Q4_0 case at 860, which goes to cuBLAS
    // without it and to the tiles with it.
    bool                     mul_mat_q;
    // Places the columns and the result on the GPU too; when false, only the weight is there.
    bool                     all_on_device;
    layout                   view;
    ggml_v3_cuda_mul_mat_way way;
};
TEST_ROW_NAME(way_case, name)

class V3CudaMulMatWay : public ::testing::TestWithParam<way_case> {};

// The choice is made from types, shapes, strides and backend marks alone. The tensors are only
// described here, and no product is run.
TEST_P(V3CudaMulMatWay, FollowsTypeBatchCapabilityAndPlacement) {
    const way_case & c    = GetParam();
    v3_context_ptr   meta = v3_make_context(1 << 20, nullptr, true);
    ggml_v3_tensor * w    = nullptr;
    ggml_v3_tensor * x    = nullptr;
    switch (c.view) {
        case layout::plain:
            w = ggml_v3_new_tensor_2d(meta.get(), c.type, 4096, 4096);
            x = ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_F32, 4096, c.cols);
            break;
        case layout::permuted: // the attention product of a cache view with one query column per head
            // Swapping dimensions 1 and 2 turns 128 x 32 x 64 into 128 x 64 x 32: 32 channels of
            // 64 rows. The columns become 128 x 1 x 32, one for each channel.
            w = ggml_v3_permute(meta.get(), ggml_v3_new_tensor_3d(meta.get(), c.type, 128, 32, 64), 0, 2, 1, 3);
            x = ggml_v3_permute(meta.get(), ggml_v3_new_tensor_3d(meta.get(), GGML_V3_TYPE_F32, 128, 32, 1), 0, 2, 1, 3);
            break;
        case layout::strided: // every other row of a weight
            // A half-precision row of 256 values takes 512 bytes, so a stride of 1024 skips every
            // second row and 32 of the 64 remain. The byte count is fixed, so this layout is meant
            // for F16 weights.
            w = ggml_v3_view_2d(meta.get(), ggml_v3_new_tensor_2d(meta.get(), c.type, 256, 64), 256, 32, 512 * 2, 0);
            x = ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_F32, 256, 1);
            break;
        case layout::permuted_two_samples:
            w = ggml_v3_permute(meta.get(), ggml_v3_new_tensor_4d(meta.get(), c.type, 128, 32, 64, 2), 0, 2, 1, 3);
            x = ggml_v3_permute(meta.get(), ggml_v3_new_tensor_4d(meta.get(), GGML_V3_TYPE_F32, 128, 32, 1, 2), 0, 2, 1,
                                3);
            break;
        case layout::strided_two_samples: {
            ggml_v3_tensor * full = ggml_v3_new_tensor_4d(meta.get(), c.type, 256, 64, 1, 2);
            // Doubling only the row stride keeps the two samples where they lie in the full
            // tensor, so the view is strided in its rows and also has a dimension 3 of size 2.
            w = ggml_v3_view_4d(meta.get(), full, 256, 32, 1, 2, 2 * full->nb[1], full->nb[2], full->nb[3], 0);
            x = ggml_v3_new_tensor_4d(meta.get(), GGML_V3_TYPE_F32, 256, 1, 1, 2);
            break;
        }
        case layout::permuted_weight:
            w = ggml_v3_permute(meta.get(), ggml_v3_new_tensor_3d(meta.get(), c.type, 128, 32, 64), 0, 2, 1, 3);
            // The same 32 channels of one column as in the permuted case, but dense, so only the
            // weight is permuted.
            x = ggml_v3_new_tensor_3d(meta.get(), GGML_V3_TYPE_F32, 128, 1, 32);
            break;
        case layout::strided_channels_apart:
            w = ggml_v3_view_2d(meta.get(), ggml_v3_new_tensor_2d(meta.get(), c.type, 256, 64), 256, 32, 512 * 2, 0);
            // Each column holds 256 floats, 1024 bytes, while the second channel starts 2048 bytes
            // after the first. Taking the channels as packed would read the unused half of the
            // first base row.
            x = ggml_v3_view_3d(meta.get(), ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_F32, 512, 2), 256, 1, 2,
                                512 * 4, 512 * 4, 0);
            break;
    }
    ggml_v3_tensor * d = ggml_v3_mul_mat(meta.get(), w, x);
    // The placement is set after the product node is built, since the choice reads the marks at
    // the time of the call.
    w->backend         = GGML_V3_BACKEND_GPU;
    if (c.all_on_device) {
        x->backend = d->backend = GGML_V3_BACKEND_GPU;
    }
    EXPECT_EQ(ggml_v3_cuda_mul_mat_way_of(w, x, d, c.min_cc, c.mul_mat_q), c.way)
        << "got " << ggml_v3_cuda_mul_mat_way_name(ggml_v3_cuda_mul_mat_way_of(w, x, d, c.min_cc, c.mul_mat_q));
}

// Neighbouring rows mostly differ in one input, so a failing pair shows which input was misjudged.
// For Q4_0 with one column, moving from 860 to 520 changes the quantised mat-vec kernel to the
// dequantising one.
INSTANTIATE_TEST_SUITE_P(
    Ways, V3CudaMulMatWay,
    ::testing::Values(
        way_case{ "q4_0_one_column_cc86_quantised_mat_vec", GGML_V3_TYPE_Q4_0, 1, 860, false, false, layout::plain, GGML_V3_CUDA_MUL_MAT_VEC_Q },
        way_case{ "q4_0_one_column_cc52_dequantising_mat_vec", GGML_V3_TYPE_Q4_0, 1, 520, false, false, layout::plain, GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC },
        way_case{ "q4_0_512_columns_cc86_cublas", GGML_V3_TYPE_Q4_0, 512, 860, false, false, layout::plain, GGML_V3_CUDA_MUL_MAT_CUBLAS },
        way_case{ "q4_0_512_columns_cc86_mmq_tiles", GGML_V3_TYPE_Q4_0, 512, 860, true, false, layout::plain, GGML_V3_CUDA_MUL_MAT_Q },
        way_case{ "q4_0_16_columns_cc86_tiles", GGML_V3_TYPE_Q4_0, 16, 860, false, false, layout::plain, GGML_V3_CUDA_MUL_MAT_Q },
        way_case{ "q4_0_16_columns_cc86_mmq_tiles", GGML_V3_TYPE_Q4_0, 16, 860, true, false, layout::plain, GGML_V3_CUDA_MUL_MAT_Q },
        way_case{ "q4_0_64_columns_cc61_tiles", GGML_V3_TYPE_Q4_0, 64, 610, false, false, layout::plain, GGML_V3_CUDA_MUL_MAT_Q },
        way_case{ "q6_k_64_columns_cc52_cublas", GGML_V3_TYPE_Q6_K, 64, 520, true, false, layout::plain, GGML_V3_CUDA_MUL_MAT_CUBLAS },
        way_case{ "iq2_xs_64_columns_cc86_cublas", GGML_V3_TYPE_IQ2_XS, 64, 860, true, false, layout::plain, GGML_V3_CUDA_MUL_MAT_CUBLAS },
        way_case{ "iq2_xs_64_columns_cc61_cublas", GGML_V3_TYPE_IQ2_XS, 64, 610, false, false, layout::plain, GGML_V3_CUDA_MUL_MAT_CUBLAS },
        way_case{ "f32_weight_cublas", GGML_V3_TYPE_F32, 1, 860, false, true, layout::plain, GGML_V3_CUDA_MUL_MAT_CUBLAS },
        way_case{ "f16_one_column_dequantising_mat_vec", GGML_V3_TYPE_F16, 1, 610, false, false, layout::plain, GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC },
        way_case{ "f16_all_on_device_cc86_batched_cublas", GGML_V3_TYPE_F16, 64, 860, false, true, layout::plain, GGML_V3_CUDA_MUL_MAT_BATCHED_CUBLAS },
        way_case{ "f16_permuted_cc86_mmq_p021", GGML_V3_TYPE_F16, 1, 860, true, true, layout::permuted, GGML_V3_CUDA_MUL_MAT_P021_F16 },
        way_case{ "f16_permuted_cc86_batched_cublas", GGML_V3_TYPE_F16, 1, 860, false, true, layout::permuted, GGML_V3_CUDA_MUL_MAT_BATCHED_CUBLAS },
        way_case{ "f16_permuted_off_device_dequantising", GGML_V3_TYPE_F16, 1, 610, false, false, layout::permuted, GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC },
        way_case{ "f16_strided_cc61_vec_nc", GGML_V3_TYPE_F16, 1, 610, false, true, layout::strided, GGML_V3_CUDA_MUL_MAT_VEC_NC_F16 },
        // Layouts the single-column kernels do not read go to the driver, which copies them over.
        way_case{ "f16_permuted_two_samples_dequantising", GGML_V3_TYPE_F16, 1, 860, true, true, layout::permuted_two_samples, GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC },
        way_case{ "f16_strided_two_samples_dequantising", GGML_V3_TYPE_F16, 1, 610, false, true, layout::strided_two_samples, GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC },
        way_case{ "f16_permuted_weight_dequantising", GGML_V3_TYPE_F16, 1, 610, false, true, layout::permuted_weight, GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC },
        way_case{ "f16_strided_channels_apart_dequantising", GGML_V3_TYPE_F16, 1, 610, false, true, layout::strided_channels_apart, GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC },
        way_case{ "i32_weight_unsupported", GGML_V3_TYPE_I32, 64, 860, false, false, layout::plain, GGML_V3_CUDA_MUL_MAT_UNSUPPORTED }),
    test_names::param_name);

TEST(V3CudaMulMatWay, LowestCapabilityCountsOnlyDevicesThatOwnRows) {
    const ggml_v3_cuda_device_caps caps[2] = { { 860, 0, false, 0 }, { 750, 0, false, 0 } };
    // Each entry is the fraction of the rows at which that device's share starts, and the share
    // ends where the next one begins. Here device 0 owns the first three quarters and device 1 the
    // rest, so the lower capability, 750, counts.
    const float                    both[2] = { 0.0f, 0.75f };
    // A share that starts at 1.0 is empty, so device 1 must not pull the minimum down to 750.
    const float                    first[2] = { 0.0f, 1.0f };
    EXPECT_EQ(ggml_v3_cuda_min_owner_cc(caps, both, 2), 750);
    EXPECT_EQ(ggml_v3_cuda_min_owner_cc(caps, first, 2), 860);
    // With no devices there is nothing to take the minimum of, and the start value comes back.
    EXPECT_EQ(ggml_v3_cuda_min_owner_cc(caps, first, 0), INT_MAX);
}

// ---- the multi-device driver with a host slice operation ----

struct slice_call {
    int     device;
    int     stream;
    // The rows are half open, row_low up to but not including row_high; ncols is the size of one
    // chunk, not of the whole product.
    int64_t row_low, row_high, ncols;
};
// The slice operation is a plain function and cannot carry a reference to the test, so its calls
// are recorded in this shared list. The fixture's SetUp empties it.
std::vector<slice_call> & slice_calls() {
    static std::vector<slice_call> calls;
    return calls;
}

// F32 weight rows row_low..row_high (from src0_dd_i) times the float or half columns, stored with
// the driver's leading dimension.
void host_slice(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst, const char * src0_dd_i,
                const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i, const int64_t row_low,
                const int64_t row_high, const int64_t src1_ncols, const int64_t, cudaStream_t stream) {
    // The tests call the driver with false as its last argument, so the columns have to arrive
    // through the float pointer, with no Q8_1 copy.
    EXPECT_EQ(src1_ddq_i, nullptr);
    const int     device = v3_fake().current;
    // The driver must have made the stream's own device current before it calls the slice
    // operation.
    EXPECT_EQ(v3_fake_stream_device(stream), device);
    slice_calls().push_back({ device, v3_fake_stream_index(stream), row_low, row_high, src1_ncols });
    const int64_t ne00 = src0->ne[0];
    // On the main device a GPU result is written in place, so its columns are a full result column
    // apart. Elsewhere the block is packed: for rows 128 to 255 of 256, the leading dimension is
    // 128.
    const int64_t ld   = dst->backend == GGML_V3_BACKEND_GPU && device == g_main_device_v3 ? dst->ne[0] : row_high - row_low;
    const float * w    = (const float *) src0_dd_i;
    for (int64_t c = 0; c < src1_ncols; ++c) {
        for (int64_t r = row_low; r < row_high; ++r) {
            float sum = 0.0f;
            for (int64_t k = 0; k < ne00; ++k) {
                // The column pointer already points at the first column of the chunk, so c counts
                // from zero there. For half columns the float pointer in fact addresses 16-bit
                // values and must be cast before it is indexed.
                const int64_t i = c * src1->ne[0] + k;
                const float   x = src1->type == GGML_V3_TYPE_F16
                                          ? ggml_v3_fp16_to_fp32(((const ggml_v3_fp16_t *) src1_ddf_i)[i])
                                          : src1_ddf_i[i];
                // The weight pointer starts at this device's first row, so row_low is subtracted:
                // row 130 of a share that starts at 128 is read from local row 2.
                sum += w[(r - row_low) * ne00 + k] * x;
            }
            dst_dd_i[c * ld + (r - row_low)] = sum;
        }
    }
}

class V3CudaDriver : public V3FakeDevices {
  protected:
    void SetUp() override {
        V3FakeDevices::SetUp();
        slice_calls().clear();
        ctx_ = v3_make_context(16 << 20);
    }
    // A dense host tensor of values between -1 and 1. The seed fixes its contents, so tests give
    // each tensor a different one to keep weight and columns from matching.
    ggml_v3_tensor * filled(int64_t ne0, int64_t ne1, uint32_t seed) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx_.get(), GGML_V3_TYPE_F32, ne0, ne1);
        std::mt19937     rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int64_t i = 0; i < ne0 * ne1; ++i) {
            ((float *) t->data)[i] = u(rng);
        }
        return t;
    }
    // The CPU library's product of the same tensors.
    std::vector<float> cpu_product(ggml_v3_tensor * w, ggml_v3_tensor * x) {
        v3_context_ptr   c  = v3_make_context(16 << 20);
        // The copies are fresh tensors in a context of their own, so the reference run does not
        // depend on where the originals are placed.
        ggml_v3_tensor * wc = ggml_v3_dup_tensor(c.get(), w);
        ggml_v3_tensor * xc = ggml_v3_dup_tensor(c.get(), x);
        memcpy(wc->data, w->data, ggml_v3_nbytes(w));
        memcpy(xc->data, x->data, ggml_v3_nbytes(x));
        ggml_v3_tensor * d  = ggml_v3_mul_mat(c.get(), wc, xc);
        ggml_v3_cgraph * gf = ggml_v3_new_graph(c.get());
        ggml_v3_build_forward_expand(gf, d);
        // This leaves no devices configured, so a test has to take its reference product before it
        // calls use_devices; the other way round, the driver would run without any.
        ggml_v3_cuda_set_devices_for_host_checks(0, nullptr); // keep the hook out of the CPU run
        ggml_v3_graph_compute_with_ctx(c.get(), gf, 1);
        // The values are copied out because the context that holds the result is released on
        // return.
        return std::vector<float>((float *) d->data, (float *) d->data + ggml_v3_nelements(d));
    }
    // An ASSERT in this helper ends the helper only; the calling test goes on to its checks of the
    // log.
    static void expect_near(const float * got, const std::vector<float> & want) {
        for (size_t i = 0; i < want.size(); ++i) {
            // Both sum 64 products of values below 1 in different orders.
            ASSERT_NEAR(got[i], want[i], 1e-4f) << "element " << i;
        }
    }

    v3_context_ptr ctx_;
};

TEST_F(V3CudaDriver, SplitWeightRunsChunksOf128OnStreamsPerDeviceAndTheMainDeviceWaitsForAll) {
    ggml_v3_tensor *         w    = filled(64, 256, 1);
    ggml_v3_tensor *         x    = filled(64, 300, 2);
    const std::vector<float> want = cpu_product(w, x);
    use_devices({ 860, 860 });
    w->backend = GGML_V3_BACKEND_GPU_SPLIT;
    // The upload takes the backend mark into account, so the weight has to be marked as split
    // before this call for each device to receive its own rows.
    ggml_v3_cuda_transform_tensor(w->data, w);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx_.get(), w, x);
    // The upload above has logged copies of its own; clearing the log makes the counts below cover
    // the product alone.
    v3_fake().log.clear();

    ggml_v3_cuda_op_mul_mat(w, x, d, host_slice, false);
    expect_near((const float *) d->data, want);

    // Three chunks (128, 128, 44) on streams 0, 1, 2 of each device, each device its 128 rows.
    ASSERT_EQ(slice_calls().size(), 6u);
    const int64_t ncols[3] = { 128, 128, 44 };
    // Calls come chunk by chunk, and within a chunk device by device. Call 3 is thus chunk 3 / 2 =
    // 1 on device 3 % 2 = 1: stream 1, rows 128 to 255, 128 columns.
    for (size_t k = 0; k < 6; ++k) {
        const slice_call & s = slice_calls()[k];
        EXPECT_EQ(s.stream, (int) k / 2) << k;
        EXPECT_EQ(s.device, (int) k % 2) << k;
        EXPECT_EQ(s.row_low, s.device * 128) << k;
        EXPECT_EQ(s.row_high, s.device * 128 + 128) << k;
        EXPECT_EQ(s.ncols, ncols[k / 2]) << k;
    }
    // Event 0 of the main device after the preparation, then one per (device, stream) but (0, 0).
    EXPECT_EQ(count("record"), 1 + 5);
    int final_waits = 0;
    for (const v3_fake_log_entry & e : v3_fake().log) {
        // Counts only the waits placed on stream 0 of device 0, the stream that is synchronised at
        // the end.
        final_waits += e.what == "wait" && e.device == 0 && e.b == 0;
    }
    EXPECT_EQ(final_waits, 3 * 2) << "the main stream waits for 3 events of each device";
    // The 5 are the streams other than stream 0 of the main device, which wait for the
    // preparation; the 6 are the final waits counted above.
    EXPECT_EQ(count("wait"), 5 + 6);
    // Three chunks on two devices make six blocks. Each holds 128 of the 256 rows, so it cannot be
    // copied to the host as one contiguous run and has to go column by column with a pitch.
    EXPECT_EQ(count("d2h-2d"), 6) << "each block of results goes to the host with the row pitch";
    // One synchronisation is enough because the main stream already waits for the other streams'
    // events.
    EXPECT_EQ(count("sync"), 1);
    ggml_v3_cuda_free_data(w);
}

TEST_F(V3CudaDriver, SplitWeightWithResultsOnTheMainDeviceGathersThemPeerToPeer) {
    ggml_v3_tensor *         w    = filled(64, 256, 3);
    // 40 columns fit into a single chunk of 128, so each device runs one slice and the peer copies
    // below happen once.
    ggml_v3_tensor *         x    = filled(64, 40, 4);
    const std::vector<float> want = cpu_product(w, x);
    use_devices({ 860, 860 });
    w->backend = GGML_V3_BACKEND_GPU_SPLIT;
    ggml_v3_cuda_transform_tensor(w->data, w);
    x->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(x->data, x);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx_.get(), w, x);
    // The result needs its device buffer before the driver runs. The product is then read from
    // device 0 through ggml_v3_cuda_data_on and not from d->data.
    ggml_v3_cuda_assign_buffers_no_scratch(d);
    v3_fake().log.clear();

    ggml_v3_cuda_op_mul_mat(w, x, d, host_slice, false);
    expect_near((const float *) ggml_v3_cuda_data_on(d, 0), want);
    EXPECT_EQ(count("peer"), 1) << "device 1 fetches the columns from the main device";
    EXPECT_EQ(count("peer3d"), 1) << "and sends its rows back";
    EXPECT_EQ(count("sync"), 0) << "nothing waits when the result stays on the device";
    ggml_v3_cuda_free_data(w);
    ggml_v3_cuda_free_data(x);
    ggml_v3_cuda_free_data(d);
}

TEST_F(V3CudaDriver, WholeWeightWithAHostResultRunsOnceAndSynchronises) {
    ggml_v3_tensor *         w    = filled(64, 96, 5);
    ggml_v3_tensor *         x    = filled(64, 7, 6);
    const std::vector<float> want = cpu_product(w, x);
    use_devices({ 860, 860 });
    // The main device is moved away from 0 before the weight is uploaded, so a driver that assumed
    // device 0 would fail the device check below.
    g_main_device_v3 = 1;
    w->backend       = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(w->data, w);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx_.get(), w, x);
    v3_fake().log.clear();

    ggml_v3_cuda_op_mul_mat(w, x, d, host_slice, false);
    expect_near((const float *) d->data, want);
    ASSERT_EQ(slice_calls().size(), 1u);
    EXPECT_EQ(slice_calls()[0].device, 1);
    EXPECT_EQ(slice_calls()[0].stream, 0);
    EXPECT_EQ(slice_calls()[0].ncols, 7);
    EXPECT_EQ(count("record") + count("wait"), 0) << "no events without a split";
    // A single slice has no other stream to wait for, so the order of work within stream 0 is
    // enough.
    EXPECT_EQ(count("h2d"), 1) << "the host columns, once";
    EXPECT_EQ(count("d2h"), 1);
    EXPECT_EQ(count("sync"), 1);
    ggml_v3_cuda_free_data(w);
}

TEST_F(V3CudaDriver, HostWeightIsCopiedOnceAndBroadcastOverBatchedColumns) {
    // Two weight matrices shared by four column matrices (r2 = 2).
    ggml_v3_tensor * w = ggml_v3_new_tensor_3d(ctx_.get(), GGML_V3_TYPE_F32, 32, 8, 2);
    ggml_v3_tensor * x = ggml_v3_new_tensor_3d(ctx_.get(), GGML_V3_TYPE_F32, 32, 3, 4);
    // Weights are whole numbers from -5 to 5 and columns from -6 to 6, so a sum of 32 products
    // stays within 960 and is exact in single precision whatever the order of addition.
    for (int64_t i = 0; i < ggml_v3_nelements(w); ++i) {
        ((float *) w->data)[i] = (float) ((i * 7) % 11) - 5.0f;
    }
    for (int64_t i = 0; i < ggml_v3_nelements(x); ++i) {
        ((float *) x->data)[i] = (float) ((i * 5) % 13) - 6.0f;
    }
    const std::vector<float> want = cpu_product(w, x);
    use_devices({ 860 });
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx_.get(), w, x);
    ggml_v3_cuda_op_mul_mat(w, x, d, host_slice, false);
    expect_near((const float *) d->data, want);
    // One slice for each of the four column matrices; the 3 columns of each fit into one chunk.
    EXPECT_EQ(slice_calls().size(), 4u);
    EXPECT_EQ(count("h2d"), 2 + 4) << "each weight matrix once, each column matrix once";
}

TEST_F(V3CudaDriver, SplitWeightTakesEveryChunkOfHalfColumnsFromWhereItLies) {
    ggml_v3_tensor *         w    = filled(64, 256, 7);
    ggml_v3_tensor *         xf   = filled(64, 300, 8);
    // The half columns are the first 300 of a wider device tensor whose other columns hold 100:
    // a chunk taken from the wrong place shows in the result.
    ggml_v3_tensor * wide = ggml_v3_new_tensor_2d(ctx_.get(), GGML_V3_TYPE_F16, 64, 600);
    // The first 64 * 300 = 19200 elements are the columns in use; all later ones get the value
    // that would give a wrong read away.
    for (int64_t i = 0; i < ggml_v3_nelements(wide); ++i) {
        const float v = i < ggml_v3_nelements(xf) ? ((const float *) xf->data)[i] : 100.0f;
        ((ggml_v3_fp16_t *) wide->data)[i] = ggml_v3_fp32_to_fp16(v);
    }
    // The reference columns take over the rounded half values before the CPU product is computed,
    // so rounding to half precision does not appear as a difference.
    for (int64_t i = 0; i < ggml_v3_nelements(xf); ++i) {
        ((float *) xf->data)[i] = ggml_v3_fp16_to_fp32(((const ggml_v3_fp16_t *) wide->data)[i]);
    }
    const std::vector<float> want = cpu_product(w, xf);
    use_devices({ 860, 860 });
    w->backend = GGML_V3_BACKEND_GPU_SPLIT;
    ggml_v3_cuda_transform_tensor(w->data, w);
    wide->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(wide->data, wide);
    ggml_v3_tensor * x = ggml_v3_view_2d(ctx_.get(), wide, 64, 300, wide->nb[1], 0);
    // The view needs device pointers of its own before the driver can read its columns. The memory
    // remains that of wide, which is why wide and not x is freed at the end.
    ggml_v3_cuda_assign_buffers_no_scratch(x);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx_.get(), w, x);
    v3_fake().log.clear();

    // Chunk offsets must count 2 bytes per value: the second chunk starts 128 * 64 * 2 = 16384
    // bytes in. With 4 bytes per value it would start at column 256, and the third chunk at column
    // 512, among the columns of 100.
    ggml_v3_cuda_op_mul_mat(w, x, d, host_slice, false);
    expect_near((const float *) d->data, want);
    EXPECT_EQ(count("peer"), 3) << "device 1 fetches each chunk of columns from the main device";
    ggml_v3_cuda_free_data(w);
    ggml_v3_cuda_free_data(wide);
}

TEST_F(V3CudaDriver, RefusesSplitResultsAndSplitBatchedWeights) {
    use_devices({ 860, 860 });
    v3_context_ptr   meta = v3_make_context(1 << 20, nullptr, true);
    ggml_v3_tensor * w    = ggml_v3_new_tensor_3d(meta.get(), GGML_V3_TYPE_F32, 32, 64, 2);
    ggml_v3_tensor * x    = ggml_v3_new_tensor_3d(meta.get(), GGML_V3_TYPE_F32, 32, 4, 2);
    ggml_v3_tensor * d    = ggml_v3_mul_mat(meta.get(), w, x);
    w->backend            = GGML_V3_BACKEND_GPU_SPLIT;
    EXPECT_DEATH(ggml_v3_cuda_op_mul_mat(w, x, d, host_slice, false), "!\\(split && ne02 > 1\\)");
    // The weight is still split and batched here, so the expected message also shows that the
    // result's placement is checked before the weight's.
    d->backend = GGML_V3_BACKEND_GPU_SPLIT;
    EXPECT_DEATH(ggml_v3_cuda_op_mul_mat(w, x, d, host_slice, false), "dst->backend != GGML_V3_BACKEND_GPU_SPLIT");
}

// ---- the expert product's grouping ----

TEST(V3CudaMulMatId, RowsGoToTheExpertTheirIdPicksInRowOrderAndUnpickedExpertsGetNone) {
    // 5 activation rows, 2 ids each (column 1 is the one used); 8 experts, none picks expert 3.
    const int32_t ids[5][2] = { { 9, 2 }, { 9, 7 }, { 9, 2 }, { 9, 0 }, { 9, 8 } };
    // The strides are in bytes: 4 between the ids of a row and 8 between rows, so the id of row 1
    // is found at 8 + 4 = 12. The trailing arguments are the id column, the row count and the
    // expert count.
    const std::vector<std::vector<int64_t>> rows =
        ggml_v3_cuda_rows_by_expert((const char *) ids, sizeof(int32_t), 2 * sizeof(int32_t), 1, 5, 8);
    // There is a list for each expert, even an empty one, so the result can be indexed directly by
    // expert.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[2], (std::vector<int64_t>{ 0, 2 }));
    EXPECT_EQ(rows[7], (std::vector<int64_t>{ 1 }));
    EXPECT_EQ(rows[0], (std::vector<int64_t>{ 3 }));
    EXPECT_TRUE(rows[3].empty());
    size_t placed = 0;
    for (const std::vector<int64_t> & r : rows) {
        placed += r.size();
    }
    EXPECT_EQ(placed, 4u) << "id 8 is no expert: its row goes nowhere";
}

// Every host-to-device copy: where it wrote, relative to the first, and what.
struct h2d_copy {
    // Only the distance from the first recorded copy is used, so the test need not know where the
    // driver's buffer starts.
    const char *      to;
    // Taken at the time of the call, so later changes to the source or the target do not alter the
    // record.
    std::vector<char> bytes;
};
// Shared storage again: the lambda that fills it is stored in the table of CUDA calls and captures
// nothing.
std::vector<h2d_copy> & h2d_copies() {
    static std::vector<h2d_copy> copies;
    return copies;
}

TEST_F(V3CudaDriver, ExpertProductGathersRowsOfAViewPackedIntoABufferOfItsElements) {
    use_devices({ 610 });
    g_mul_mat_q_v3 = true; // the tile kernels: no cuBLAS call on the way
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx_.get(), GGML_V3_TYPE_Q4_0, 32, 4);
    // The weight's values do not matter, since the test looks at the copies and not at the
    // product; zeros keep the input defined.
    memset(w->data, 0, ggml_v3_nbytes(w));
    w->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(w->data, w);
    // Three activation rows of 32 values, 256 values apart, all for the one expert.
    ggml_v3_tensor * wide = filled(256, 3, 7);
    // The view keeps the row stride of the wide tensor, 1024 bytes, while its own rows are 128
    // bytes long. Copying whole strides, or placing rows a stride apart, would run past a buffer
    // sized for the view's 96 values.
    ggml_v3_tensor * x    = ggml_v3_view_2d(ctx_.get(), wide, 32, 3, wide->nb[1], 0);
    ggml_v3_tensor * ids  = ggml_v3_new_tensor_2d(ctx_.get(), GGML_V3_TYPE_I32, 1, 3);
    // All three ids are 0, so the one expert receives every row, in row order.
    memset(ids->data, 0, ggml_v3_nbytes(ids));
    ggml_v3_tensor * as[] = { w };
    ggml_v3_tensor * d    = ggml_v3_mul_mat_id(ctx_.get(), as, 1, ids, 0, x);

    // Cleared and hooked after the weight has been uploaded, so that the upload is not counted
    // among the row copies.
    h2d_copies().clear();
    g_cuda_calls_v3.cudaMemcpyAsync = [](void * to, const void * from, size_t n, cudaMemcpyKind k, cudaStream_t) {
        // The replacement still performs the copy, because the product that follows reads the
        // gathered rows.
        std::memcpy(to, from, n);
        if (k == cudaMemcpyHostToDevice) {
            h2d_copies().push_back({ (const char *) to, std::vector<char>((const char *) from, (const char *) from + n) });
        }
        return cudaSuccess;
    };
    ggml_v3_cuda_mul_mat_id(ids, x, d);

    ASSERT_EQ(h2d_copies().size(), 3u) << "one copy per row";
    // 96 floats, 384 bytes. Packed rows start at 0, 128 and 256, so the last one ends exactly at
    // the limit.
    const size_t       buffer_bytes = sizeof(float) * (size_t) ggml_v3_nelements(x);
    // The fill value lies outside the range of the activations, so a stretch that no copy reached
    // fails the comparison.
    std::vector<float> gathered(ggml_v3_nelements(x), -100.0f);
    for (const h2d_copy & c : h2d_copies()) {
        // Offsets are relative to the first copy, which therefore has to be row 0 at the start of
        // the buffer.
        const size_t at = (size_t) (c.to - h2d_copies()[0].to);
        ASSERT_LE(at + c.bytes.size(), buffer_bytes) << "a row past the gathered buffer";
        memcpy((char *) gathered.data() + at, c.bytes.data(), c.bytes.size());
    }
    for (int64_t r = 0; r < 3; ++r) {
        for (int64_t i = 0; i < 32; ++i) {
            ASSERT_EQ(gathered[r * 32 + i], ((const float *) wide->data)[r * 256 + i]) << "row " << r << " value " << i;
        }
    }
    ggml_v3_cuda_free_data(w);
}

// ---- the single-column kernels' maths ----

TEST(V3CudaMulMatKernels, PermutedAndStridedSingleColumnMathsMatchTheCpuProduct) {
    // 4 weight heads shared by 8 column heads, 80 values per row (not a multiple of 32), 6 rows.
    const int ncols = 80, nrows = 6, nch_x = 4, nch_y = 8;
    v3_context_ptr   ctx  = v3_make_context(8 << 20);
    // In memory the heads are interleaved: the 80 values of head 0, 1, 2 and 3 of one row follow
    // each other before the next row starts. The permuted kernel is written for this order.
    ggml_v3_tensor * base = ggml_v3_new_tensor_3d(ctx.get(), GGML_V3_TYPE_F16, ncols, nch_x, nrows);
    ggml_v3_tensor * yb   = ggml_v3_new_tensor_3d(ctx.get(), GGML_V3_TYPE_F32, ncols, nch_y, 1);
    std::mt19937     rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < ggml_v3_nelements(base); ++i) {
        ((ggml_v3_fp16_t *) base->data)[i] = ggml_v3_fp32_to_fp16(u(rng));
    }
    for (int64_t i = 0; i < ggml_v3_nelements(yb); ++i) {
        ((float *) yb->data)[i] = u(rng);
    }
    ggml_v3_tensor * w  = ggml_v3_permute(ctx.get(), base, 0, 2, 1, 3); // ncols x nrows x nch_x
    ggml_v3_tensor * y  = ggml_v3_permute(ctx.get(), yb, 0, 2, 1, 3);   // ncols x 1 x nch_y
    ggml_v3_tensor * d  = ggml_v3_mul_mat(ctx.get(), w, y);
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(gf, d);
    ggml_v3_graph_compute_with_ctx(ctx.get(), gf, 1);

    // The kernels get the unpermuted storage as raw 16-bit halves and do the permutation in their
    // own indexing, while the CPU product went through the permuted tensors.
    const uint16_t * x  = (const uint16_t *) base->data;
    const float *    yv = (const float *) yb->data;
    for (int ch = 0; ch < nch_y; ++ch) {
        for (int row = 0; row < nrows; ++row) {
            float lanes[32];
            // The 32 threads of one warp each return a partial sum, and warp_sum_host adds them up
            // to the output of this row and channel.
            for (int tid = 0; tid < 32; ++tid) {
                lanes[tid] = v3_cuda::p021_partial(x, yv, tid, row, ch, ncols, nch_x, nch_y);
            }
            // The result is 6 rows x 1 column x 8 channels, so row 2 of channel 3 is entry 3 * 6 +
            // 2 = 20.
            const float want = ((const float *) d->data)[ch * nrows + row];
            // The CPU product rounds the column to half precision (its F16 dot partner), the kernels
            // keep it in single precision: each product may differ by 2^-11 of its magnitude.
            float magnitude = 0.0f;
            for (int col = 0; col < ncols; ++col) {
                // Eight column heads share four weight heads, two in a row for each: column head 5
                // uses weight head 5 / 2 = 2.
                magnitude += std::fabs(v3_cuda::h2f(x[v3_cuda::p021_x_index(col, row, ch / 2, ncols, nch_x)]) *
                                       yv[ch * ncols + col]);
            }
            // 1 / 2048 is 2^-11, applied to the summed magnitudes; the constant leaves room for
            // single-precision rounding when those are small.
            const float tolerance = magnitude / 2048.0f + 1e-5f;
            EXPECT_NEAR(v3_cuda::warp_sum_host(lanes), want, tolerance) << "p021 channel " << ch << " row " << row;
            // The same weight seen as a strided view: rows nch_x * ncols apart, channels ncols apart.
            for (int tid = 0; tid < 32; ++tid) {
                // Strides are in elements: rows 4 * 80 = 320 apart and channels 80 apart, so row 2
                // of weight head 1 starts at 640 + 80 = 720. The last argument, 8 / 4 = 2, is the
                // number of column channels per weight channel.
                lanes[tid] = v3_cuda::vec_nc_partial(x, yv, tid, row, ch, ncols, nch_x * ncols, ncols, nch_y / nch_x);
            }
            EXPECT_NEAR(v3_cuda::warp_sum_host(lanes), want, tolerance) << "nc channel " << ch << " row " << row;
        }
    }
}

} // namespace

#endif
