// The backend dispatchers, tensor reads/writes/copies, placement and multi-buffers, and the CPU
// backend's buffers and operation support.
#include "fake_backend.h"

#include "ggml-backend.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <vector>

namespace {

// Runs the public backend calls against two kinds of device: the CPU backend, whose buffers are
// host memory, and the fake device, whose buffers report themselves as non-host and so push copies
// down the staged path. Ctx frees its ggml context at scope end; with its default no_alloc it
// holds tensor headers alone, so a tensor has no data until
// ggml_backend_alloc_ctx_tensors_from_buft or ggml_backend_tensor_alloc places it. Buffers and
// backends are released by hand. EXPECT_DEATH runs its statement in a child process, so the
// parent's tensors and buffers stay usable afterwards.
struct Ctx {
    ggml_context * ctx;
    // mem must cover every header made in the context and, when no_alloc is false, the tensor data
    // as well; the default is counted for 64 tensors.
    explicit Ctx(bool no_alloc = true, size_t mem = 64 * ggml_tensor_overhead()) {
        ctx = ggml_init({mem, NULL, no_alloc});
    }
    ~Ctx() { ggml_free(ctx); }
};

TEST(CpuBuffer, SizeIncludesAlignmentSlackAndBaseIsAligned) {
    for (size_t asked : {size_t(0), size_t(1000)}) {
        ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), asked);
        ASSERT_NE(buf, nullptr);
        // The 32 extra bytes are room to move the base up to a 32-byte boundary, so even a request
        // for 0 bytes yields a real buffer of size 32, and 1000 yields 1032.
        EXPECT_EQ(ggml_backend_buffer_get_size(buf), asked + 32);
        EXPECT_EQ((uintptr_t) ggml_backend_buffer_get_base(buf) % 32, 0u);
        EXPECT_TRUE(ggml_backend_buffer_is_host(buf));
        EXPECT_STREQ(ggml_backend_buffer_name(buf), "CPU");
        ggml_backend_buffer_clear(buf, 0xab); // must stay inside the block (checked by sanitizers)
        ggml_backend_buffer_free(buf);
    }
}

// With the 32 bytes of slack, SIZE_MAX - 8 would wrap round to 23, and a tiny allocation would
// pass for a huge one. The request has to fail before that sum is used.
TEST(CpuBuffer, HugeRequestFailsInsteadOfWrapping) {
    EXPECT_EQ(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), SIZE_MAX - 8), nullptr);
}

TEST(CpuBuffer, FromPtrRefusesMisalignedMemory) {
    // alignas(64) makes mem acceptable as a base, and also guarantees that mem + 4 below is off a
    // 32-byte boundary whatever address the array gets.
    alignas(64) static uint8_t mem[256];
    ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(mem, sizeof(mem));
    EXPECT_EQ(ggml_backend_buffer_get_base(buf), mem);
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), sizeof(mem));
    ggml_backend_buffer_free(buf); // must not free the caller's memory
    EXPECT_DEATH(ggml_backend_cpu_buffer_from_ptr(mem + 4, 16), "buffer pointer must be aligned");
}

// The last three calls return nothing to compare: reaching the end of the test without a crash is
// the check.
TEST(Backend, NullHandlesAreHarmless) {
    EXPECT_STREQ(ggml_backend_name(NULL), "NULL");
    EXPECT_EQ(ggml_backend_guid(NULL), nullptr);
    EXPECT_FALSE(ggml_backend_is_cpu(NULL));
    ggml_backend_free(NULL);
    ggml_backend_buffer_free(NULL);
    ggml_backend_event_free(NULL);
}

TEST(Backend, FallbacksOfAbsentSlots) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // SIZE_MAX stands for no limit on the size of one buffer.
    EXPECT_EQ(ggml_backend_get_max_size(cpu), SIZE_MAX);
    EXPECT_EQ(ggml_backend_get_alignment(cpu), 32u);
    EXPECT_EQ(ggml_backend_event_new(cpu), nullptr);
    // The null node is deliberate: with no offload slot the answer has to be false without looking
    // at the operation.
    EXPECT_FALSE(ggml_backend_offload_op(cpu, NULL));
    ggml_backend_synchronize(cpu);
    Ctx c;
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 10);
    // Without a size rule of its own, the type needs just the bytes of the tensor: 10 floats, 40
    // bytes.
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(ggml_backend_cpu_buffer_type(), t), ggml_nbytes(t));
    ggml_backend_free(cpu);
}

TEST(TensorData, BoundsAreCheckedWithoutWrapping) {
    Ctx c;
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    const float in[4] = {1, 2, 3, 4};
    ggml_backend_tensor_set(t, in, 0, sizeof(in));
    float out[4] = {};
    ggml_backend_tensor_get(t, out, 0, sizeof(out));
    EXPECT_EQ(0, memcmp(in, out, sizeof(in)));

    ggml_backend_tensor_set(t, in, ggml_nbytes(t), 0); // size 0 at the end: nothing to do
    uint8_t byte = 0;
    // The tensor holds 16 bytes, so one byte at offset 16 is the smallest overrun, while size 0 at
    // the same offset was accepted above.
    EXPECT_DEATH(ggml_backend_tensor_set(t, &byte, ggml_nbytes(t), 1), "tensor write out of bounds");
    EXPECT_DEATH(ggml_backend_tensor_get(t, &byte, ggml_nbytes(t), 1), "tensor read out of bounds");
    // 8 + (SIZE_MAX - 4) wraps round to 3, which is below 16: a check that simply adds offset and
    // size would let this through.
    EXPECT_DEATH(ggml_backend_tensor_set(t, &byte, 8, SIZE_MAX - 4), "tensor write out of bounds");
    ggml_backend_buffer_free(buf);
}

// A backend without queued transfers (the CPU) does the asynchronous reads, writes and copies at
// once, under the same bounds checks as the plain ones.
TEST(TensorData, AsyncTransfersOfASynchronousBackendActAtOnce) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    Ctx c;
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_tensor * b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    const float in[4] = {1, 2, 3, 4};
    ggml_backend_tensor_set_async(cpu, a, in, 0, sizeof(in));
    const float two[2] = {7, 8};
    // Offset is in bytes, so this replaces elements 1 and 2 and leaves a as {1, 7, 8, 4}. The read
    // below starts at element 1 too and takes three floats, hence {7, 8, 4}.
    ggml_backend_tensor_set_async(cpu, a, two, sizeof(float), sizeof(two));
    float out[3] = {};
    ggml_backend_tensor_get_async(cpu, a, out, sizeof(float), sizeof(out));
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{7, 8, 4}));

    ggml_backend_tensor_copy_async(cpu, cpu, a, b);
    // Read back with the plain call and no ggml_backend_synchronize before it, so the copy must
    // have finished by the time the queued call returned.
    float copied[4] = {};
    ggml_backend_tensor_get(b, copied, 0, sizeof(copied));
    EXPECT_EQ(std::vector<float>(copied, copied + 4), (std::vector<float>{1, 7, 8, 4}));

    uint8_t byte = 0;
    EXPECT_DEATH(ggml_backend_tensor_set_async(cpu, a, &byte, ggml_nbytes(a), 1), "tensor write out of bounds");
    EXPECT_DEATH(ggml_backend_tensor_get_async(cpu, a, &byte, 8, SIZE_MAX - 4), "tensor read out of bounds");
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
}

// Nothing allocates the context's tensors here, so t has neither buffer nor data and the write
// must stop on the missing buffer, not on a null pointer.
TEST(TensorData, UnplacedTensorsAreRefused) {
    Ctx c;
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    float v = 0;
    EXPECT_DEATH(ggml_backend_tensor_set(t, &v, 0, 4), "tensor buffer not set");
}

TEST(TensorData, WritingAViewWritesThroughItsSource) {
    Ctx c;
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 8);
    // The view covers 2 elements from byte 16 of t, which is element 4. It gets no memory of its
    // own: placing the context points it into t's data.
    ggml_tensor * v = ggml_view_1d(c.ctx, t, 2, 4 * sizeof(float));
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    ASSERT_EQ(v->data, (char *) t->data + 16);
    const float two[2] = {7, 8};
    ggml_backend_tensor_set(v, two, 0, sizeof(two));
    // Offset 0 of the view is offset 16 of the source, so the two values land in elements 4 and 5.
    EXPECT_EQ(((float *) t->data)[4], 7);
    EXPECT_EQ(((float *) t->data)[5], 8);
    ggml_backend_buffer_free(buf);
}

TEST(TensorCopy, SameTensorIsNoOpAndLayoutsMustMatch) {
    Ctx c;
    ggml_tensor * a = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 4, 2);
    ggml_tensor * b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 4, 2);
    // Same type and same 32 bytes as a, but with rows of 2 instead of 4 the row stride is 8 bytes,
    // not 16. Equal byte counts are therefore not enough for a copy.
    ggml_tensor * d = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 2, 4);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    std::vector<float> in = {0, 1, 2, 3, 4, 5, 6, 7};
    ggml_backend_tensor_set(a, in.data(), 0, ggml_nbytes(a));
    ggml_backend_tensor_copy(a, a);
    ggml_backend_tensor_copy(a, b);
    EXPECT_EQ(0, memcmp(a->data, b->data, ggml_nbytes(a)));
    EXPECT_DEATH(ggml_backend_tensor_copy(a, d), "cannot copy tensors with different layouts");
    ggml_backend_buffer_free(buf);
}

// Both tensors sit in one fake buffer, which is not host memory and has no copy function of its
// own. The copy can therefore only go through the buffer's get and set functions, with host memory
// in between.
TEST(TensorCopy, BetweenTwoNonHostBuffersIsStaged) {
    fake_stats stats;
    fake_backend_options opts;
    ggml_backend_buffer_type_t buft = fake_buffer_type(opts, &stats);
    Ctx c;
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16);
    ggml_tensor * b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, buft);
    ASSERT_FALSE(ggml_backend_buffer_is_host(buf));
    std::vector<float> in(16);
    for (int i = 0; i < 16; i++) in[i] = (float) i * 0.5f;
    ggml_backend_tensor_set(a, in.data(), 0, ggml_nbytes(a));
    ggml_backend_tensor_copy(a, b);
    std::vector<float> out(16);
    ggml_backend_tensor_get(b, out.data(), 0, ggml_nbytes(b));
    EXPECT_EQ(in, out);
    ggml_backend_buffer_free(buf);
}

// A tensor whose data lies in its context's arena (no buffer) is host memory to a copy, in either
// direction and also for the queued form.
struct arena_copy_case {
    const char * name;
    bool         from_arena; // else into the arena tensor
    // Chooses ggml_backend_tensor_copy_async, with the fake device as both source and destination
    // backend. That device has no asynchronous slots, so the result can be read at once.
    bool         queued;
};
TEST_ROW_NAME(arena_copy_case, name)

class TensorCopyArena : public testing::TestWithParam<arena_copy_case> {};

TEST_P(TensorCopyArena, TreatsTheArenaAsHostMemory) {
    const arena_copy_case & row = GetParam();
    fake_stats stats;
    fake_backend_options opts;
    ggml_backend_buffer_type_t buft = fake_buffer_type(opts, &stats);
    ggml_backend_t device = fake_backend_new(opts, &stats);
    Ctx placed;
    ggml_tensor * dev = ggml_new_tensor_1d(placed.ctx, GGML_TYPE_F32, 8);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(placed.ctx, buft);
    ASSERT_FALSE(ggml_backend_buffer_is_host(buf));
    // no_alloc is false here, so the context has to hold the data too: one header plus 64 bytes,
    // of which the 8 floats take 32.
    Ctx arena(false, ggml_tensor_overhead() + 64);
    ggml_tensor * host = ggml_new_tensor_1d(arena.ctx, GGML_TYPE_F32, 8);
    ASSERT_EQ(host->buffer, nullptr);

    std::vector<float> in(8);
    // The values run from -2 to 8.5 and none is 0, so an element that was never copied differs
    // from the zeroed out vector.
    for (int i = 0; i < 8; i++) in[i] = 1.5f * (float) i - 2;
    std::vector<float> out(8);
    if (row.from_arena) {
        // The arena tensor is filled and read with memcpy because ggml_backend_tensor_set and
        // ggml_backend_tensor_get work through a tensor's buffer, and it has none.
        memcpy(host->data, in.data(), sizeof(float) * in.size());
        if (row.queued) {
            ggml_backend_tensor_copy_async(device, device, host, dev);
        } else {
            ggml_backend_tensor_copy(host, dev);
        }
        ggml_backend_tensor_get(dev, out.data(), 0, ggml_nbytes(dev));
    } else {
        ggml_backend_tensor_set(dev, in.data(), 0, ggml_nbytes(dev));
        if (row.queued) {
            ggml_backend_tensor_copy_async(device, device, dev, host);
        } else {
            ggml_backend_tensor_copy(dev, host);
        }
        memcpy(out.data(), host->data, sizeof(float) * out.size());
    }
    EXPECT_EQ(in, out);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(device);
}

const arena_copy_case k_arena_copies[] = {
    {"FromTheArena", true, false},
    {"IntoTheArena", false, false},
    {"QueuedFromTheArena", true, true},
    {"QueuedIntoTheArena", false, true},
};
INSTANTIATE_TEST_SUITE_P(Directions, TensorCopyArena, testing::ValuesIn(k_arena_copies),
                         test_names::param_name);

TEST(TensorCopy, AnUnplacedDestinationIsReported) {
    fake_stats stats;
    fake_backend_options opts;
    Ctx c;
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_backend_buffer_type_t buft = fake_buffer_type(opts, &stats);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, buft);
    // Created after the context's tensors were placed, so it gets no buffer. Unlike the arena
    // tensor above it has no data either, since this context is no_alloc, and so cannot count as
    // host memory.
    ggml_tensor * unplaced = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    EXPECT_DEATH(ggml_backend_tensor_copy(a, unplaced), "tensor buffer not set");
    ggml_backend_buffer_free(buf);
}

TEST(Placement, TensorAllocChecksTheBufferRange) {
    Ctx c;
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4); // 16 bytes
    ggml_tensor * u = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 32); // 64 usable
    char * base = (char *) ggml_backend_buffer_get_base(buf);
    const size_t size = ggml_backend_buffer_get_size(buf);
    // The buffer has 64 bytes, so a 16-byte tensor fits at offset 48 at the latest. At offset 49
    // it would end at 65, one byte past the end, and is refused.
    ggml_backend_tensor_alloc(buf, t, base + size - 16); // exactly the last place it fits
    EXPECT_EQ(t->buffer, buf);
    EXPECT_DEATH(ggml_backend_tensor_alloc(buf, u, base + size - 15), "ggml_backend_buffer_get_alloc_size");
    // A tensor can be placed once only: t already has its buffer, so even a valid address is
    // refused.
    EXPECT_DEATH(ggml_backend_tensor_alloc(buf, t, base), "tensor->buffer == NULL");
    ggml_backend_buffer_free(buf);
}

TEST(MultiBuffer, SumsSizesSharesUsageAndFreesItsParts) {
    fake_stats stats;
    ggml_backend_buffer_type_t buft = fake_buffer_type(fake_backend_options{}, &stats);
    // Fake buffers report the size asked for, not the padded size of their block, which is why the
    // sum below is exactly 100 + 60.
    ggml_backend_buffer_t parts[2] = {ggml_backend_buft_alloc_buffer(buft, 100), ggml_backend_buft_alloc_buffer(buft, 60)};
    ggml_backend_buffer_t multi = ggml_backend_multi_buffer_alloc_buffer(parts, 2);
    EXPECT_TRUE(ggml_backend_buffer_is_multi_buffer(multi));
    EXPECT_FALSE(ggml_backend_buffer_is_multi_buffer(parts[0]));
    EXPECT_EQ(ggml_backend_buffer_get_size(multi), 160u);
    EXPECT_STREQ(ggml_backend_buffer_name(multi), "FAKE");
    EXPECT_EQ(ggml_backend_buffer_get_type(multi), buft);
    // Usage set on the whole must reach the parts, because each part carries its own usage field.
    ggml_backend_buffer_set_usage(multi, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(parts[0]->usage, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(parts[1]->usage, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Clearing the whole clears every part, each over its whole size.
    ggml_backend_buffer_clear(multi, 0xa5);
    for (ggml_backend_buffer_t part : parts) {
        const uint8_t * p = static_cast<const uint8_t *>(ggml_backend_buffer_get_base(part));
        const size_t    n = ggml_backend_buffer_get_size(part);
        EXPECT_EQ(std::count(p, p + n, 0xa5), (std::ptrdiff_t) n) << n;
    }
    // The multi-buffer owns its parts from the moment it is made: freeing it frees both, so they
    // must not be freed separately. The fake type counts each release in stats.
    ggml_backend_buffer_free(multi);
    EXPECT_EQ(stats.buffers_freed, 2);
}

struct SupportsCase {
    const char * what;
    ggml_type a, b;   // MUL_MAT operands, or CPY source and destination
    bool is_mul_mat;
    // The expected answer of ggml_backend_supports_op. The operation is never run, so these rows
    // pin the filter and not the kernels' results.
    bool supported;
};

TEST_ROW_NAME(SupportsCase, what)

class CpuSupportsOp : public ::testing::TestWithParam<SupportsCase> {};

TEST_P(CpuSupportsOp, MatchesWhatTheKernelsCompute) {
    const SupportsCase & p = GetParam();
    Ctx c;
    ggml_tensor * node;
    if (p.is_mul_mat) {
        // Rows of 256 suit every type in the table: a Q4_0 block holds 32 values and an IQ2_XS
        // block 256. The contexts hold headers only, which is enough because the filter judges the
        // node by operation and types.
        node = ggml_mul_mat(c.ctx, ggml_new_tensor_2d(c.ctx, p.a, 256, 4), ggml_new_tensor_2d(c.ctx, p.b, 256, 2));
    } else {
        node = ggml_cpy(c.ctx, ggml_new_tensor_1d(c.ctx, p.a, 256), ggml_new_tensor_1d(c.ctx, p.b, 256));
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_EQ(ggml_backend_supports_op(cpu, node), p.supported);
    ggml_backend_free(cpu);
}

// Q8_0 is the format the Q4_0 dot product takes on its right side, so that pair is supported while
// Q4_0 by F16 is not.
INSTANTIATE_TEST_SUITE_P(Ops, CpuSupportsOp, ::testing::Values(
    SupportsCase{"cpy_to_iq2_xs", GGML_TYPE_F32, GGML_TYPE_IQ2_XS, false, false},
    SupportsCase{"cpy_to_q4_0", GGML_TYPE_F32, GGML_TYPE_Q4_0, false, true},
    SupportsCase{"mul_mat_q4_0_by_q8_0", GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, true, true},
    SupportsCase{"mul_mat_q4_0_by_f16", GGML_TYPE_Q4_0, GGML_TYPE_F16, true, false},
    SupportsCase{"mul_mat_f16_by_f32", GGML_TYPE_F16, GGML_TYPE_F32, true, true}),
    test_names::param_name);

// The first node the filter refuses, in graph order; empty nodes are never asked about.
TEST(Backend, GraphRefusedNodeIsTheFirstTheFilterRefuses) {
    // The graph is allocated in the same context as the tensors, hence the extra
    // ggml_graph_overhead().
    Ctx           c(true, 16 * ggml_tensor_overhead() + ggml_graph_overhead());
    ggml_tensor * a     = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 4, 4);
    ggml_tensor * empty = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 0, 4);
    // Holds two SQR nodes, with a scale between them, so the test can tell the first refused node
    // from the last.
    ggml_tensor * sq    = ggml_sqr(c.ctx, ggml_scale(c.ctx, ggml_sqr(c.ctx, ggml_add(c.ctx, a, a)), 2.0f));
    ggml_cgraph * gf    = ggml_new_graph(c.ctx);
    // Added first so that it precedes the others in the graph. It is a SQR as well, so if empty
    // nodes were asked about, this one would be returned below.
    ggml_build_forward_expand(gf, ggml_sqr(c.ctx, empty));
    ggml_build_forward_expand(gf, sq);

    fake_backend_options opts;
    ggml_backend_t       all = fake_backend_new(opts, nullptr);
    EXPECT_EQ(ggml_backend_graph_refused_node(all, gf), nullptr);
    // Changing opts does not affect the first backend, because fake_backend_new took a copy.
    opts.supports          = [](const ggml_tensor * op) { return op->op != GGML_OP_SQR; };
    ggml_backend_t refusing = fake_backend_new(opts, nullptr);
    // From the outer SQR, src[0] is the scale and its src[0] the inner SQR, which comes earlier in
    // graph order.
    EXPECT_EQ(ggml_backend_graph_refused_node(refusing, gf), sq->src[0]->src[0]);
    ggml_backend_free(refusing);
    ggml_backend_free(all);
    // The CPU backend is not asked, even about a node its filter refuses (a copy into IQ2_XS): it
    // computes these graphs whole, as it always has.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_tensor *  to  = ggml_cpy(c.ctx, ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 256),
                                  ggml_new_tensor_1d(c.ctx, GGML_TYPE_IQ2_XS, 256));
    ASSERT_FALSE(ggml_backend_supports_op(cpu, to));
    ggml_build_forward_expand(gf, to);
    EXPECT_EQ(ggml_backend_graph_refused_node(cpu, gf), nullptr);
    ggml_backend_free(cpu);
}

TEST(CpuBackend, SettersRefuseOtherBackends) {
    ggml_backend_t fake = fake_backend_new(fake_backend_options{}, nullptr);
    // The expected message is a regular expression, so the parentheses of the failed condition are
    // escaped.
    EXPECT_DEATH(ggml_backend_cpu_set_n_threads(fake, 2), "ggml_backend_is_cpu\\(backend_cpu\\)");
    ggml_backend_free(fake);
}

} // namespace
