// The CUDA backend without a device (what every machine here is): discovery finds none, asking
// for one fails cleanly; and its host logic over fabricated devices: the device table, the
// reports, the offload rule and the peer-access switch point.
#include "common.cuh"
#include "cuda-log-capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(CudaNoDevice, FindsNoneAndRefusesEveryDeviceIndex) {
    // A failed ASSERT leaves the test at once, so the refusals below are not checked on a machine
    // that has a device.
    ASSERT_EQ(ggml_backend_cuda_get_device_count(), 0) << "these tests describe a machine without a GPU";
    EXPECT_EQ(ggml_backend_cuda_reg_devices(), 0);
    EXPECT_EQ(ggml_backend_cuda_init(0), nullptr);
    EXPECT_EQ(ggml_backend_cuda_init(-1), nullptr);
    EXPECT_EQ(ggml_backend_cuda_buffer_type(0), nullptr);
    EXPECT_EQ(ggml_backend_cuda_buffer_type(-1), nullptr);
    EXPECT_EQ(ggml_backend_cuda_host_buffer_type(), nullptr);
    EXPECT_FALSE(ggml_backend_is_cuda(nullptr));
    // A live backend of another kind has to be told apart too, not just a null handle.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_FALSE(ggml_backend_is_cuda(cpu));
    ggml_backend_free(cpu);
    // Registration without the environment variable makes no CUDA call and registers nothing.
    char host[64];
    EXPECT_FALSE(ggml_backend_cuda_register_host_buffer(host, sizeof(host)));
    ggml_backend_cuda_unregister_host_buffer(host);
}

using log_capture        = cuda_log::capture;
using scoped_log_capture = cuda_log::scoped_capture;

TEST(CudaNoDevice, InitReportsTheInvalidDevice) {
    ggml_backend_cuda_get_device_count(); // discovery reports the missing driver once, before this
    scoped_log_capture log;
    EXPECT_EQ(ggml_backend_cuda_init(3), nullptr);
    // The count is asserted first because the next lines index into the captured list.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, GGML_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.lines[0].second, "ggml_backend_cuda_init: invalid device 3\n");
}

// The queries by device index answer as where no CUDA backend is built: an empty name and no
// memory, with a report instead of a stop.
TEST(CudaNoDevice, DeviceQueriesAnswerEmpty) {
    // Discovery runs before the capture starts, so that the first captured line, checked at the
    // end, comes from the description query for device 0.
    ggml_backend_cuda_get_device_count();
    scoped_log_capture log;
    // The last two values lie just outside the index range of the device table, below and above
    // it.
    for (const int device : { 0, 1, -1, GGML_CUDA_MAX_DEVICES }) {
        // The name starts filled, so a query that wrote nothing would fail the comparison with the
        // empty string.
        char name[8] = "xxxxxxx";
        ggml_backend_cuda_get_device_description(device, name, sizeof(name));
        EXPECT_STREQ(name, "") << device;
        // With a size of 0 there is no room even for the terminator, so the byte must stay as it
        // is.
        char untouched = 'x';
        ggml_backend_cuda_get_device_description(device, &untouched, 0);
        EXPECT_EQ(untouched, 'x') << device;
        // Both start at 1 to show that the query itself writes the zeros.
        size_t free = 1, total = 1;
        ggml_backend_cuda_get_device_memory(device, &free, &total);
        EXPECT_EQ(free, 0u) << device;
        EXPECT_EQ(total, 0u) << device;
    }
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].second, "ggml_backend_cuda_get_device_description: invalid device 0\n");
}

// A split over no device would keep none of the rows set in its buffers.
TEST(CudaNoDevice, NoSplitBufferType) {
    // The entries after the first two are zero. An explicit split and a null one must both be
    // refused.
    const float halves[GGML_CUDA_MAX_DEVICES] = { 1.0f, 1.0f };
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(nullptr), nullptr);
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(halves), nullptr);
}

TEST(CudaLog, LongTextsArriveWholeAndANullSinkSilences) {
    scoped_log_capture log;
    // With its terminator, a text of 127 characters takes exactly 128 bytes and one of 128 takes
    // 129, so these two sit on either side of that size.
    for (size_t len : { (size_t) 127, (size_t) 128, (size_t) 1000 }) {
        const std::string text(len, 'x');
        ggml_cuda_log_message(GGML_LOG_LEVEL_WARN, "%s", text.c_str());
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back().second, text) << len;
        EXPECT_EQ(log.lines.back().first, GGML_LOG_LEVEL_WARN);
    }
    ggml_backend_cuda_log_set_callback(nullptr, nullptr);
    ggml_cuda_log_message(GGML_LOG_LEVEL_ERROR, "%s", "dropped");
    // Still one line for each of the three lengths: the message sent after the callback was
    // cleared did not arrive.
    EXPECT_EQ(log.lines.size(), 3u);
}

TEST(CudaErrorDeathTest, ReportsErrorPlaceAndStatementThenAsserts) {
    // The pattern is a regular expression, hence the escaped parentheses. The device number may
    // carry a minus sign, since its value is not fixed here.
    EXPECT_DEATH(ggml_cuda_error("cudaSetDevice(device)", "ggml_cuda_set_device", "ggml-cuda.cu", 42, "invalid device ordinal"),
                 "CUDA error: invalid device ordinal\n"
                 "  current device: -?[0-9]+, in function ggml_cuda_set_device at ggml-cuda.cu:42\n"
                 "  cudaSetDevice\\(device\\)\n"
                 "GGML_ASSERT: .*: !\"CUDA error\"");
}

TEST(CudaErrorDeathTest, AFailedRuntimeCheckNamesTheStatement) {
    // No driver: the runtime call fails, and the check turns that into the fatal report.
    EXPECT_DEATH(CUDA_RUNTIME_CHECK(cudaSetDevice(0)), "CUDA error: .*\n.*in function .*\n  cudaSetDevice\\(0\\)\n");
}

ggml_cuda_device_props device(int major, int minor, size_t total_gib, bool vmm = false, size_t granularity = 0) {
    ggml_cuda_device_props p = {};
    p.major           = major;
    p.minor           = minor;
    p.nsm             = 40;
    p.smpb            = 48 * 1024;
    // The shift turns GiB into bytes and needs a 64-bit size_t: 24 GiB is already beyond 32 bits.
    p.total_mem       = total_gib << 30;
    p.vmm             = vmm;
    p.vmm_granularity = granularity;
    return p;
}

TEST(CudaDeviceTable, DefaultSplitIsTheCumulativeMemoryShare) {
    // Each split entry is the share of memory held by the devices before it, not its own share.
    // With 8 and 24 GiB the first starts at 0 and the second at 8 / 32 = 0.25.
    const ggml_cuda_device_props two[] = { device(8, 6, 8, true, 2 << 20), device(6, 1, 24) };
    const ggml_cuda_device_info info = ggml_cuda_device_table(two, 2);
    EXPECT_EQ(info.device_count, 2);
    // The version is folded into one number as 100 * major + 10 * minor, so 8 and 6 give 860.
    EXPECT_EQ(info.devices[0].cc, 860);
    EXPECT_EQ(info.devices[1].cc, 610);
    EXPECT_TRUE(info.devices[0].vmm);
    EXPECT_EQ(info.devices[0].vmm_granularity, (size_t) 2 << 20);
    EXPECT_FALSE(info.devices[1].vmm);
    EXPECT_EQ(info.devices[1].vmm_granularity, 0u);
    EXPECT_EQ(info.devices[0].nsm, 40);
    EXPECT_EQ(info.devices[0].smpb, (size_t) 48 * 1024);
    EXPECT_FLOAT_EQ(info.default_tensor_split[0], 0.0f);
    EXPECT_FLOAT_EQ(info.default_tensor_split[1], 0.25f);
    // Entries past device_count must stay zero.
    for (int i = 2; i < GGML_CUDA_MAX_DEVICES; ++i) {
        EXPECT_EQ(info.default_tensor_split[i], 0.0f);
        EXPECT_EQ(info.devices[i].cc, 0);
    }

    // The same array with a count of 1: the second device must leave no trace in the split.
    const ggml_cuda_device_info one = ggml_cuda_device_table(two, 1);
    EXPECT_EQ(one.device_count, 1);
    EXPECT_EQ(one.default_tensor_split[0], 0.0f);
    EXPECT_EQ(one.default_tensor_split[1], 0.0f);
}

TEST(CudaDeviceTable, KeepsAtMostSixteenDevicesAndNoneFromNothing) {
    std::vector<ggml_cuda_device_props> many(20, device(7, 5, 16));
    const ggml_cuda_device_info info = ggml_cuda_device_table(many.data(), 20);
    EXPECT_EQ(info.device_count, GGML_CUDA_MAX_DEVICES);
    // The total covers just the devices kept. Had all 20 been summed, this entry would be 15 / 20
    // = 0.75.
    EXPECT_FLOAT_EQ(info.default_tensor_split[15], 15.0f / 16.0f);

    // With no devices the total memory is 0, and the entry must still be a plain 0; a NaN from 0 /
    // 0 would fail the comparison.
    const ggml_cuda_device_info none = ggml_cuda_device_table(nullptr, 0);
    EXPECT_EQ(none.device_count, 0);
    EXPECT_EQ(none.default_tensor_split[0], 0.0f);
}

TEST(CudaFastHalf, FromPascalButNotOnSixOne) {
    EXPECT_FALSE(ggml_cuda_has_fast_fp16(520));
    EXPECT_TRUE(ggml_cuda_has_fast_fp16(600));
    // A plain threshold cannot pass this test, because 610 lies between two accepted values.
    EXPECT_FALSE(ggml_cuda_has_fast_fp16(610));
    EXPECT_TRUE(ggml_cuda_has_fast_fp16(700));
}

// A node of the given op and extents; only the fields the rules read matter.
ggml_tensor node(ggml_op op, int64_t ne0, int64_t ne1, int64_t ne2) {
    // Type, strides and data stay zeroed, so a test that needs sizes in bytes must set type and nb
    // itself.
    ggml_tensor t = {};
    t.op    = op;
    t.ne[0] = ne0;
    t.ne[1] = ne1;
    t.ne[2] = ne2;
    t.ne[3] = 1;
    return t;
}

TEST(CudaOffload, NeedsABatchOfThirtyTwo) {
    // The rows show which extent counts as the batch. MUL_MAT goes by ne1, so 31 is refused even
    // with ne2 = 64; MUL_MAT_ID goes by ne2, so 32 passes with ne1 = 1. GET_ROWS is refused even
    // at 512.
    struct row { ggml_op op; int64_t ne1, ne2; bool offload; } rows[] = {
        { GGML_OP_MUL_MAT, 32, 1, true },      { GGML_OP_MUL_MAT, 31, 64, false },
        { GGML_OP_GET_ROWS, 512, 1, false },   { GGML_OP_MUL_MAT_ID, 1, 32, true },
        { GGML_OP_MUL_MAT_ID, 1, 31, false },  { GGML_OP_ADD, 4096, 1, true },
    };
    for (const row & r : rows) {
        const ggml_tensor t = node(r.op, 4096, r.ne1, r.ne2);
        EXPECT_EQ(ggml_cuda_should_offload(&t), r.offload) << ggml_op_name(r.op) << " ne1 " << r.ne1 << " ne2 " << r.ne2;
    }
}

TEST(CudaPeerAccess, OnUpToOneHundredTwentyEightTokens) {
    EXPECT_TRUE(ggml_cuda_peer_access_wanted(1));
    // The limit is inclusive: 128 still wants peer access, 129 does not.
    EXPECT_TRUE(ggml_cuda_peer_access_wanted(128));
    EXPECT_FALSE(ggml_cuda_peer_access_wanted(129));
    EXPECT_FALSE(ggml_cuda_peer_access_wanted(200));
}

TEST(CudaDeviceBuffer, QuantisedRowsArePaddedToWholeTiles) {
    ggml_tensor q = node(GGML_OP_NONE, 4096, 32, 1);
    q.type  = GGML_TYPE_Q4_0;
    // ggml_nbytes works from the strides, which node() leaves at zero, so they are filled in from
    // the innermost outwards, each using the one before.
    q.nb[0] = ggml_type_size(q.type);
    q.nb[1] = ggml_row_size(q.type, q.ne[0]);
    q.nb[2] = q.nb[1] * q.ne[1];
    q.nb[3] = q.nb[2];
    // A row of 4096 values needs no padding, so both sizes agree.
    EXPECT_EQ(ggml_cuda_padded_size(&q), ggml_nbytes(&q));

    // A new row length invalidates the strides from nb[1] up; nb[0] is the size of one block and
    // stays valid.
    q.ne[0] = 4000;
    q.nb[1] = ggml_row_size(q.type, q.ne[0]);
    q.nb[2] = q.nb[1] * q.ne[1];
    q.nb[3] = q.nb[2];
    // 4000 + 96 = 4096. The padding is added once for the tensor, not once for each of its 32
    // rows.
    EXPECT_EQ(ggml_cuda_padded_size(&q), ggml_nbytes(&q) + 54); // 96 values: 3 blocks of 18 bytes

    // The copy keeps the extents of 4000 x 32, so the row length is again one that was padded
    // above, but a type that is not quantised gets no padding.
    ggml_tensor h = q;
    h.type  = GGML_TYPE_F16;
    h.nb[0] = 2;
    h.nb[1] = 2 * 4000;
    h.nb[2] = h.nb[1] * h.ne[1];
    h.nb[3] = h.nb[2];
    EXPECT_EQ(ggml_cuda_padded_size(&h), ggml_nbytes(&h));
}

} // namespace
