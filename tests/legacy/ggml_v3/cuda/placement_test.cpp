// Where the v3 GPU path puts tensors, followed on devices made of host memory: row ranges of a
// split, the upload (slices, zero padding, events) and its release, the ring of temporary records,
// and what each way of marking a working tensor for the device gives it.
#if QLFN_TEST_CUDA_BUILT

#include "../v3-test-context.h"
#include "test-names.h"
#include "v3-fake-device.h"

#include "ggml_v3-cuda.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// One split to follow from the caller's shares to each device's rows. The lists depend on one
// another: ccs sets the number of devices, split needs a share for each of them because only its
// bare pointer is passed on, and bounds needs one entry more than ccs.
struct split_case {
    const char *     name;
    // Compute capability times a hundred, one entry per device: 860 is 8.6. Together with the
    // tensor type it decides the row rounding.
    std::vector<int> ccs;
    std::vector<float> split; // as a caller passes it
    int64_t          nrows;
    ggml_v3_type     type;
    std::vector<int64_t> bounds; // row_low of each device, then nrows
};
TEST_ROW_NAME(split_case, name)

class V3CudaSplitRows : public V3FakeDevices, public ::testing::WithParamInterface<split_case> {};

// The setter turns shares into the fraction of rows at which each device starts, and the range
// function scales those fractions by the row count. With shares 0.7 and 0.3, device 1 starts at
// 2867, which loses its remainder of 51 against 128 and becomes 2816.
TEST_P(V3CudaSplitRows, DevicesGetMeetingRangesCutAtTheirRounding) {
    const split_case & c = GetParam();
    use_devices(c.ccs);
    ggml_v3_cuda_set_tensor_split(c.split.data());
    const int n = (int) c.ccs.size();
    for (int id = 0; id < n; ++id) {
        // No expected bound is negative, so an output left unwritten fails the comparison.
        int64_t low = -1, high = -1;
        ggml_v3_cuda_split_row_range(c.nrows, g_tensor_split_v3, n, id, ggml_v3_cuda_get_row_rounding(c.type), &low,
                                     &high);
        // Device id is held to bounds[id + 1] as its end and device id + 1 to the same entry as
        // its start, so a gap or an overlap between neighbours cannot pass.
        EXPECT_EQ(low, c.bounds[id]) << "device " << id;
        EXPECT_EQ(high, c.bounds[id + 1]) << "device " << id;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Splits, V3CudaSplitRows,
    ::testing::Values(
        // 3 : 1 gives {0, 0.75}; 3072 is already a multiple of the 128 rows Q4_0 rounds to on 8.6 + 7.5.
        split_case{ "three_to_one", { 860, 750 }, { 3.0f, 1.0f }, 4096, GGML_V3_TYPE_Q4_0, { 0, 3072, 4096 } },
        // 4096 x 0.7 is 2867 in single precision, lowered to 2816.
        split_case{ "seven_to_three", { 860, 750 }, { 0.7f, 0.3f }, 4096, GGML_V3_TYPE_Q4_0, { 0, 2816, 4096 } },
        // The boundary at the row count is not lowered: device 0 takes all 32001 rows.
        split_case{ "all_on_first", { 860, 860 }, { 1.0f, 0.0f }, 32001, GGML_V3_TYPE_Q4_0, { 0, 32001, 32001 } },
        // 16777219 rows are 16777220 in single precision; the boundaries at the end stay at the last row.
        split_case{ "all_on_first_past_2_24", { 860, 860, 860 }, { 1.0f, 0.0f, 0.0f }, 16777219, GGML_V3_TYPE_F16,
                    { 0, 16777219, 16777219, 16777219 } },
        // All zero keeps the split the devices came with (even here).
        split_case{ "all_zero_keeps_default", { 860, 860 }, { 0.0f, 0.0f }, 4096, GGML_V3_TYPE_F16, { 0, 2048, 4096 } }),
    test_names::param_name);

// Shares that are not proportions (negative, infinite, not a number, or summing past the float
// range) keep the split the devices came with, so every range stays inside the weight.
struct bad_split_case {
    const char *       name;
    std::vector<float> split;
};
TEST_ROW_NAME(bad_split_case, name)

class V3CudaBadSplit : public V3FakeDevices, public ::testing::WithParamInterface<bad_split_case> {};

// The refused shares have to leave no trace, so both the stored starts and the ranges worked out
// from them are compared with the even split of two devices.
TEST_P(V3CudaBadSplit, KeepsTheCurrentSplit) {
    const bad_split_case & c = GetParam();
    use_devices({ 860, 860 });
    ggml_v3_cuda_set_tensor_split(c.split.data());
    // These are starting fractions, not shares: device 0 begins at 0 and device 1 at half, which
    // puts the boundary for 4096 rows at 2048.
    EXPECT_EQ(g_tensor_split_v3[0], 0.0f);
    EXPECT_EQ(g_tensor_split_v3[1], 0.5f);
    const int64_t bounds[] = { 0, 2048, 4096 };
    for (int id = 0; id < 2; ++id) {
        int64_t low = -1, high = -1;
        ggml_v3_cuda_split_row_range(4096, g_tensor_split_v3, 2, id, ggml_v3_cuda_get_row_rounding(GGML_V3_TYPE_F16),
                                     &low, &high);
        EXPECT_EQ(low, bounds[id]) << "device " << id;
        EXPECT_EQ(high, bounds[id + 1]) << "device " << id;
    }
}

const float k_inf = std::numeric_limits<float>::infinity();
const float k_nan = std::numeric_limits<float>::quiet_NaN();

// The rows differ in what would catch them. The shares 1 and -0.5 add up to a positive 0.5, so the
// sum alone does not reveal the negative one, while 3e38 twice is finite share by share and only
// the sum overflows to infinity. Bad values also stand in second place, so looking at the first
// share is not enough.
INSTANTIATE_TEST_SUITE_P(Shares, V3CudaBadSplit,
                         ::testing::Values(bad_split_case{ "nan", { k_nan, 1.0f } },
                                           bad_split_case{ "nan_second", { 1.0f, k_nan } },
                                           bad_split_case{ "pos_inf", { k_inf, 1.0f } },
                                           bad_split_case{ "neg_inf", { 1.0f, -k_inf } },
                                           bad_split_case{ "neg_1e30", { -1e30f, 1.0f } },
                                           bad_split_case{ "negative", { 1.0f, -0.5f } },
                                           bad_split_case{ "sum_past_float_range", { 3e38f, 3e38f } }),
                         test_names::param_name);

class V3CudaUpload : public V3FakeDevices {};

TEST_F(V3CudaUpload, WholeWeightGoesToTheMainDeviceWithItsLastRowPaddedTo512) {
    use_devices({ 860, 860 });
    g_main_device_v3 = 1;
    v3_context_ptr ctx = v3_make_context(1 << 20);
    // A width of 4097 leaves 1 over 512 and needs 511 more elements, making 4097 x 3 + 511 = 12802
    // floats or 51208 bytes. A width of 4096 is a multiple already and gets none. The padding is
    // added once, after the last row, not to each row.
    for (int64_t ne0 : { 4097, 4096 }) {
        ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, ne0, 3);
        float *          d = (float *) w->data;
        for (int64_t i = 0; i < ne0 * 3; ++i) {
            // Counting from 1 keeps zero out of the weight, so a zero found on the device can only
            // be padding.
            d[i] = (float) (i + 1);
        }
        // The backend has to be set before the upload, which branches on it and aborts for a CPU
        // tensor.
        w->backend = GGML_V3_BACKEND_GPU;
        // The log is emptied on each pass so that the single entry expected below belongs to this
        // upload.
        v3_fake().malloc_bytes.clear();
        ggml_v3_cuda_transform_tensor(w->data, w);

        const ggml_v3_tensor_extra_gpu * extra = (const ggml_v3_tensor_extra_gpu *) w->extra;
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(extra->data_device[0], nullptr);
        ASSERT_NE(extra->data_device[1], nullptr);
        EXPECT_EQ(extra->events[1][0], nullptr) << "only split weights get events";
        const size_t pad_elems = ne0 % 512 == 0 ? 0 : 512 - ne0 % 512;
        ASSERT_EQ(v3_fake().malloc_bytes.size(), 1u);
        EXPECT_EQ(v3_fake().malloc_bytes[0], (ne0 * 3 + pad_elems) * sizeof(float)) << "ne0 " << ne0;
        const float * dev = (const float *) extra->data_device[1];
        EXPECT_EQ(std::memcmp(dev, d, ne0 * 3 * sizeof(float)), 0);
        for (size_t i = 0; i < pad_elems; ++i) {
            ASSERT_EQ(dev[ne0 * 3 + i], 0.0f) << "padding element " << i;
        }
        EXPECT_EQ(d[0], 1.0f) << "the host copy stays the caller's";
        // The counter runs on across both widths, so the release is measured as a difference: one
        // allocation, one free.
        const int frees_before = v3_fake().frees;
        ggml_v3_cuda_free_data(w);
        EXPECT_EQ(v3_fake().frees, frees_before + 1);
    }
}

// Shares of 1, 0 and 1 become the starts 0, 0.5 and 0.5. Of 256 rows device 0 gets 0 to 127,
// device 1 the empty range from 128 to 128, and device 2 the rest. An empty range must give
// neither storage nor events.
TEST_F(V3CudaUpload, SplitWeightPutsEachDevicesRowsAndEventsOnIt) {
    use_devices({ 860, 860, 860 });
    const float split[3] = { 1.0f, 0.0f, 1.0f }; // the middle device owns nothing
    ggml_v3_cuda_set_tensor_split(split);
    v3_context_ptr   ctx = v3_make_context(1 << 20);
    ggml_v3_tensor * w   = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F16, 512, 256);
    uint16_t *       d   = (uint16_t *) w->data;
    for (int64_t i = 0; i < 512 * 256; ++i) {
        // The row number is stored as raw bits and never read as a half float; the largest, 255,
        // fits easily.
        d[i] = (uint16_t) (i / 512); // each element holds its row
    }
    w->backend = GGML_V3_BACKEND_GPU_SPLIT;
    ggml_v3_cuda_transform_tensor(w->data, w);

    const ggml_v3_tensor_extra_gpu * extra = (const ggml_v3_tensor_extra_gpu *) w->extra;
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->data_device[1], nullptr);
    EXPECT_EQ(extra->events[1][0], nullptr);
    const uint16_t * first  = (const uint16_t *) extra->data_device[0];
    const uint16_t * second = (const uint16_t *) extra->data_device[2];
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first[0], 0);
    // Each device's storage counts from its own first row. Index 127 * 512 is the start of row 127
    // on device 0, while on device 2 the same local row is row 128 + 127 = 255 of the weight.
    EXPECT_EQ(first[127 * 512], 127);
    EXPECT_EQ(second[0], 128) << "device 2 starts at row 128";
    EXPECT_EQ(second[127 * 512 + 511], 255);
    for (int is = 0; is < GGML_V3_CUDA_MAX_STREAMS; ++is) {
        EXPECT_NE(extra->events[0][is], nullptr);
        EXPECT_NE(extra->events[2][is], nullptr);
    }
    // The total covers the two devices that own rows. It is a literal while the loop above uses
    // GGML_V3_CUDA_MAX_STREAMS, so the two have to be kept in step.
    EXPECT_EQ(v3_fake().events_created, 16);

    ggml_v3_cuda_free_data(w);
    EXPECT_EQ(v3_fake().events_destroyed, 16);
    EXPECT_EQ(v3_fake().frees, 2);
}

// Three inputs that must pass through without a device free: a null pointer, a tensor without a
// record, and a tensor whose record does not count because its backend is still the CPU.
TEST_F(V3CudaUpload, FreeingIgnoresTensorsWithoutOwnedDeviceStorage) {
    use_devices({ 860 });
    v3_context_ptr   ctx = v3_make_context(1 << 16);
    ggml_v3_tensor * t   = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 16);
    ggml_v3_cuda_free_data(nullptr);
    ggml_v3_cuda_free_data(t); // no record
    ggml_v3_tensor_extra_gpu * extra = ggml_v3_cuda_alloc_temp_tensor_extra();
    t->extra = extra; // a record, but the tensor is on the CPU
    ggml_v3_cuda_free_data(t);
    EXPECT_EQ(v3_fake().frees, 0);
}

// Each death statement runs in a child process, so the first abort leaves t unchanged for the
// second check.
TEST_F(V3CudaUpload, UploadOfACpuTensorAndCopyOfANonGpuTensorAbort) {
    use_devices({ 860 });
    v3_context_ptr   ctx = v3_make_context(1 << 16);
    ggml_v3_tensor * t   = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 16);
    EXPECT_DEATH(ggml_v3_cuda_transform_tensor(t->data, t), "GGML_V3_ASSERT: .*: false");
    EXPECT_DEATH(ggml_v3_cuda_copy_to_device(t), "tensor->backend == GGML_V3_BACKEND_GPU");
}

TEST_F(V3CudaUpload, CopyToDeviceBringsNewHostDataToTheMainDevice) {
    use_devices({ 860 });
    v3_context_ptr   ctx = v3_make_context(1 << 16);
    ggml_v3_tensor * t   = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 512);
    t->backend           = GGML_V3_BACKEND_GPU;
    // The first upload happens before the 42 is written to the host buffer, so only the later copy
    // can bring that value to the device.
    ggml_v3_cuda_transform_tensor(t->data, t);
    ((float *) t->data)[7] = 42.0f;
    ggml_v3_cuda_copy_to_device(t);
    EXPECT_EQ(((const float *) ggml_v3_cuda_data_on(t, 0))[7], 42.0f);
    ggml_v3_cuda_free_data(t);
}

// A temporary record is on loan: after 8192 further takes it is handed out again and cleared, so
// nothing may hold on to one for longer. The test needs no particular starting position in the
// ring, since it counts from whichever record it receives first.
TEST(V3CudaRecords, TemporaryRecordsComeZeroedFromARingOf8192) {
    ggml_v3_tensor_extra_gpu * first = ggml_v3_cuda_alloc_temp_tensor_extra();
    // A non-null pointer is planted here so that the clearing can be seen when the record comes
    // round again.
    first->data_device[3]            = first;
    for (int i = 1; i < 8192; ++i) {
        // These 8191 takes and the first one use up the ring, so the next take must return to the
        // first record.
        ASSERT_NE(ggml_v3_cuda_alloc_temp_tensor_extra(), first) << "take " << i;
    }
    ggml_v3_tensor_extra_gpu * again = ggml_v3_cuda_alloc_temp_tensor_extra();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->data_device[3], nullptr);
}

// ---- working tensors marked for the device ----

class V3CudaAssign : public V3FakeDevices {
  protected:
    // The base fixture is set up before a device is chosen, and the context comes last; it owns
    // the tensors that vec makes for the length of a test.
    void SetUp() override {
        V3FakeDevices::SetUp();
        use_devices({ 860 });
        ctx_ = v3_make_context(1 << 20);
    }
    ggml_v3_tensor * vec(int64_t n) { return ggml_v3_new_tensor_1d(ctx_.get(), GGML_V3_TYPE_F32, n); }
    // The address is returned as a byte pointer, because scratch and view offsets are counted in
    // bytes.
    static char * dev(const ggml_v3_tensor * t) { return (char *) ggml_v3_cuda_data_on(t, 0); }

    v3_context_ptr ctx_;
};

// A scratch size of zero turns both calls into no-ops: no record is attached, and the tensor
// remains usable on the CPU.
TEST_F(V3CudaAssign, WithoutScratchTheScratchFormsLeaveTheTensorOnTheCpu) {
    g_scratch_size_v3 = 0;
    ggml_v3_tensor * t = vec(64);
    ggml_v3_cuda_assign_buffers(t);
    ggml_v3_cuda_assign_buffers_no_alloc(t);
    EXPECT_EQ(t->backend, GGML_V3_BACKEND_CPU);
    EXPECT_EQ(t->extra, nullptr);
}

// Slices are handed out in order without tracking who still uses them. After the wrap c lies on
// the same bytes as a, so a slice holds its data only until the ring comes round to it.
TEST_F(V3CudaAssign, ScratchSlicesFollowEachOtherAndWrapWhenTheNextWouldNotFit) {
    g_scratch_size_v3   = 1000;
    g_scratch_offset_v3 = 0;
    ggml_v3_tensor * a  = vec(100); // 400 bytes
    ggml_v3_tensor * b  = vec(100);
    ggml_v3_tensor * c  = vec(100);
    ggml_v3_cuda_assign_buffers(a);
    ggml_v3_cuda_assign_buffers(b);
    ggml_v3_cuda_assign_buffers(c);
    EXPECT_EQ(a->backend, GGML_V3_BACKEND_GPU);
    ASSERT_NE(g_scratch_buffer_v3, nullptr);
    EXPECT_EQ(dev(a), (char *) g_scratch_buffer_v3);
    EXPECT_EQ(dev(b), (char *) g_scratch_buffer_v3 + 400);
    EXPECT_EQ(dev(c), (char *) g_scratch_buffer_v3) << "800 + 400 passes 1000: back to the start";
    EXPECT_EQ(g_scratch_offset_v3, 400u);
    // 300 floats are 1200 bytes, more than the whole buffer, so wrapping cannot help and the call
    // aborts.
    EXPECT_DEATH(ggml_v3_cuda_assign_buffers(vec(300)), "size <= g_scratch_size_v3");
}

// Marking and placing are separate steps here: between them the tensor counts as a GPU tensor but
// has no record, and so no device address. The offset is in bytes from the start of the scratch
// buffer.
TEST_F(V3CudaAssign, NoAllocMarksOnlyAndAScratchOffsetGivesTheStorageLater) {
    g_scratch_size_v3  = 4096;
    ggml_v3_tensor * t = vec(16);
    ggml_v3_cuda_assign_buffers_no_alloc(t);
    EXPECT_EQ(t->backend, GGML_V3_BACKEND_GPU);
    EXPECT_EQ(t->extra, nullptr);
    ggml_v3_cuda_assign_scratch_offset(t, 1024);
    EXPECT_EQ(dev(t), (char *) g_scratch_buffer_v3 + 1024);
}

TEST_F(V3CudaAssign, NoScratchGivesZeroedOwnedStorageThatFreeDataReleases) {
    // The 256 bytes of t would fit in this scratch, so the extra allocation shows that the call
    // passes it over by choice and not for lack of room.
    g_scratch_size_v3  = 4096;
    ggml_v3_tensor * t = vec(64);
    const int before   = v3_fake().mallocs;
    ggml_v3_cuda_assign_buffers_no_scratch(t);
    EXPECT_EQ(v3_fake().mallocs, before + 1);
    ASSERT_NE(dev(t), nullptr);
    EXPECT_NE(dev(t), (char *) g_scratch_buffer_v3);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(((const float *) dev(t))[i], 0.0f);
    }
    const int frees = v3_fake().frees;
    ggml_v3_cuda_free_data(t);
    EXPECT_EQ(v3_fake().frees, frees + 1);
}

TEST_F(V3CudaAssign, ViewsOfGpuTensorsShareTheirSourcesStoragePlusTheViewOffset) {
    g_scratch_size_v3  = 0;
    ggml_v3_tensor * t = vec(256);
    ggml_v3_cuda_assign_buffers_no_scratch(t);
    // The last argument is a byte offset: 256 bytes is 64 floats, so the view covers elements 64
    // to 127 of t.
    ggml_v3_tensor * view = ggml_v3_view_1d(ctx_.get(), t, 64, 256);
    ggml_v3_cuda_assign_buffers_no_scratch(view);
    EXPECT_EQ(dev(view), dev(t) + 256);
    ggml_v3_tensor * sum = ggml_v3_add_inplace(ctx_.get(), t, t);
    ggml_v3_cuda_assign_buffers_force_inplace(sum);
    EXPECT_EQ(dev(sum), dev(t));
    // Only t is released, since the view and the sum point into its storage and own none.
    ggml_v3_cuda_free_data(t);
}

TEST_F(V3CudaAssign, ACopyTakesItsTargetsStorageAndPlacesTheTargetAndViewChainFirst) {
    g_scratch_size_v3        = 4096;
    ggml_v3_tensor * cache   = vec(256);
    ggml_v3_tensor * src     = vec(64);
    ggml_v3_tensor * target  = ggml_v3_view_1d(ctx_.get(), cache, 64, 512);
    // The cache needs its device storage before the copy is assigned, because the target's address
    // is worked out from it: the cache's start plus 512 bytes.
    ggml_v3_cuda_assign_buffers_no_scratch(cache);
    ggml_v3_tensor * cpy = ggml_v3_cpy(ctx_.get(), src, target);
    // Scratch is available, yet the copy must not take a slice of it: its result has to land in
    // the cache, or the written values would never reach it.
    ggml_v3_cuda_assign_buffers(cpy);
    EXPECT_EQ(target->backend, GGML_V3_BACKEND_GPU) << "the target is placed before the copy";
    EXPECT_EQ(dev(target), dev(cache) + 512);
    EXPECT_EQ(dev(cpy), dev(target));

    // A reshape of a reshape: both views are placed, down to the GPU tensor.
    ggml_v3_tensor * r1 = ggml_v3_reshape_2d(ctx_.get(), cache, 128, 2);
    ggml_v3_tensor * r2 = ggml_v3_reshape_2d(ctx_.get(), r1, 64, 4);
    ggml_v3_tensor * s  = ggml_v3_scale(ctx_.get(), r2, 2.0f);
    // Only s is assigned, but its source r2 is a view of r1, which is a view of the cache.
    // Addresses can only be derived from the cache upwards, so r1 has to be placed before r2.
    // Neither reshape adds an offset, so both start where the cache does.
    ggml_v3_cuda_assign_buffers(s);
    EXPECT_EQ(r1->backend, GGML_V3_BACKEND_GPU);
    EXPECT_EQ(r2->backend, GGML_V3_BACKEND_GPU);
    EXPECT_EQ(dev(r1), dev(cache));
    EXPECT_EQ(dev(r2), dev(cache));
    ggml_v3_cuda_free_data(cache);
}

} // namespace

#endif
