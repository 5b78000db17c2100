// The v3 graph allocator: best fit, release with merging, in-place reuse, parse sequences with
// barriers, and measuring against a real buffer.
#include "ggml_v3-alloc.h"
#include "ggml_v3-impl.h"
#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Places tensors with the v3 allocator in a small buffer and checks the addresses and the peak it
// reports. The fixture's tensors start without data, and the allocator fills in their data
// pointers, either one at a time or for a whole graph. A tensor that already has data is left
// where it is, so a graph is placed a second time only after its pointers are cleared. Sizes are
// chosen so that a block that is not reused, released or merged gives another offset or runs out
// of space.
struct allocr_deleter {
    void operator()(ggml_v3_allocr * a) const { ggml_v3_allocr_free(a); }
};
using allocr_ptr = std::unique_ptr<ggml_v3_allocr, allocr_deleter>;

// Holds the context for tensor records and the buffer that allocators work in. An allocator made
// in a test body is freed before either of them.
class V3Alloc : public testing::Test {
protected:
    v3_context_ptr    ctx = v3_make_context(1 << 20, nullptr, true);
    // Aligned to 64, so with alignments of 16, 32 or 64 the first block is at offset 0.
    // ResetKeepsThePeak passes buffer + 8 to break this on purpose.
    alignas(64) char  buffer[4096];

    // A tensor of n bytes (i8) without data.
    ggml_v3_tensor * bytes(int64_t n) { return ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I8, n); }
    size_t           offset(const ggml_v3_tensor * t) const { return (const char *) t->data - buffer; }
};

TEST_F(V3Alloc, BlocksAreAlignedAndUsedUpBlocksLeaveTheList) {
    // Of 200 bytes, 150 rounds up to 160 and 32 stays 32, which leaves 8. One more byte rounds up
    // to 32 and cannot fit.
    allocr_ptr       a(ggml_v3_allocr_new(buffer, 200, 32));
    ggml_v3_tensor * big = bytes(150);
    ggml_v3_allocr_alloc(a.get(), big);
    EXPECT_EQ(offset(big), 0u);
    ggml_v3_tensor * next = bytes(32);
    ggml_v3_allocr_alloc(a.get(), next);
    EXPECT_EQ(offset(next), 160u) << "150 bytes took 160 aligned ones";
    EXPECT_DEATH(ggml_v3_allocr_alloc(a.get(), bytes(1)),
                 "ggml_v3_allocr_alloc: not enough space in the buffer \\(needed 32, largest block available 8\\)");

    // 160 + 32 uses up all 192 bytes, so the free list ends up empty and the failure reports 0 as
    // the largest block.
    allocr_ptr exact(ggml_v3_allocr_new(buffer, 192, 32));
    ggml_v3_allocr_alloc(exact.get(), bytes(160));
    ggml_v3_allocr_alloc(exact.get(), bytes(32));
    EXPECT_EQ(ggml_v3_allocr_max_size(exact.get()), 192u);
    EXPECT_DEATH(ggml_v3_allocr_alloc(exact.get(), bytes(1)), "largest block available 0\\)");
}

// x0 -> a = sqr(x0); b = sqr(x1); c = add(a, b) reuses a; d = sqr(c) reuses c ...
TEST_F(V3Alloc, GraphReusesSourcesNothingElseNeeds) {
    // Each tensor is 16 floats, 64 bytes. s0 takes over x0, sum takes over s0 and out takes over
    // sum, so only x0, x1 and s1 need places: 192 bytes.
    allocr_ptr       a(ggml_v3_allocr_new(buffer, sizeof(buffer), 16));
    ggml_v3_tensor * x0 = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 16);
    ggml_v3_tensor * x1 = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 16);
    ggml_v3_tensor * s0 = ggml_v3_sqr(ctx.get(), x0);
    ggml_v3_tensor * s1 = ggml_v3_sqr(ctx.get(), x1);
    ggml_v3_tensor * sum = ggml_v3_add(ctx.get(), s0, s1);
    ggml_v3_tensor * out = ggml_v3_mul(ctx.get(), sum, x1);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, out);
    const size_t peak = ggml_v3_allocr_alloc_graph(a.get(), g);

    EXPECT_EQ(s0->data, x0->data) << "sqr overwrote its only reader's input";
    EXPECT_NE(s1->data, x1->data) << "x1 is read again by the last node";
    EXPECT_EQ(sum->data, s0->data);
    EXPECT_EQ(out->data, sum->data);
    EXPECT_EQ(peak, 3u * 64) << "x0, x1 and s1";

    allocr_ptr m(ggml_v3_allocr_new_measure(16));
    EXPECT_TRUE(ggml_v3_allocr_is_measure(m.get()));
    for (ggml_v3_tensor * t : { x0, x1, s0, s1, sum, out }) {
        // Without this the tensors would keep their addresses, and the measuring allocator would
        // have nothing to place.
        t->data = nullptr;
    }
    EXPECT_EQ(ggml_v3_allocr_alloc_graph(m.get(), g), peak) << "the measure agrees with a real buffer";
}

TEST_F(V3Alloc, ViewsAtAnOffsetAreNeverReused) {
    allocr_ptr       a(ggml_v3_allocr_new(buffer, sizeof(buffer), 16));
    ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 32);
    ggml_v3_tensor * s = ggml_v3_sqr(ctx.get(), x);
    // The second half of s: 16 floats from byte 64 of 128. r has the same size as v, so size is no
    // obstacle to overwriting it.
    ggml_v3_tensor * v = ggml_v3_view_1d(ctx.get(), s, 16, 64);
    ggml_v3_tensor * r = ggml_v3_sqr(ctx.get(), v);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, r);
    ggml_v3_allocr_alloc_graph(a.get(), g);
    EXPECT_EQ(v->data, (char *) s->data + 64);
    EXPECT_NE(r->data, v->data);
}

// Graph order: n0 n2 n4 n3 n5 n1 n6 n7. Each add overwrites its first operand; each second operand
// goes back to the list and merges with the tail, so the last, three-block tensor still fits.
TEST_F(V3Alloc, ReleasedMemoryMergesAndIsHandedOutAgain) {
    // Four blocks of 64 bytes, exactly enough. n0 takes block 0, and n2, n3 and n1 take block 1 in
    // turn, each after the one before was released.
    allocr_ptr       a(ggml_v3_allocr_new(buffer, 4 * 64, 64));
    ggml_v3_tensor * w = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 16);
    static float     weight[16];
    w->data = weight; // memory of its own: never placed, never released
    ggml_v3_tensor * n0 = ggml_v3_sqr(ctx.get(), w);
    ggml_v3_tensor * n1 = ggml_v3_sqrt(ctx.get(), w);
    ggml_v3_tensor * n2 = ggml_v3_log(ctx.get(), w);
    ggml_v3_tensor * n3 = ggml_v3_sqr(ctx.get(), w);
    ggml_v3_tensor * n4 = ggml_v3_add(ctx.get(), n0, n2);
    ggml_v3_tensor * n5 = ggml_v3_add(ctx.get(), n4, n3);
    ggml_v3_tensor * n6 = ggml_v3_add(ctx.get(), n5, n1);
    // The new tensor gives only the shape. n7 needs 48 * 4 = 192 bytes, which fit only if block 1,
    // released by n1, has merged with the free 128 behind it.
    ggml_v3_tensor * n7 = ggml_v3_repeat(ctx.get(), n6, ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 48));
    ggml_v3_cgraph * g  = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, n7);
    EXPECT_EQ(ggml_v3_allocr_alloc_graph(a.get(), g), 256u);
    EXPECT_EQ(w->data, weight);
    for (ggml_v3_tensor * t : { n0, n4, n5, n6 }) {
        EXPECT_EQ(offset(t), 0u);
    }
    for (ggml_v3_tensor * t : { n2, n3, n1, n7 }) {
        EXPECT_EQ(offset(t), 64u);
    }
}

// REPEAT never overwrites its source, so every placement here is a best fit.
TEST_F(V3Alloc, ParseSequenceHoldsMemoryUntilTheBarrier) {
    ggml_v3_tensor * x  = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 16);
    ggml_v3_tensor * n0 = ggml_v3_repeat(ctx.get(), x, x);
    ggml_v3_tensor * n1 = ggml_v3_repeat(ctx.get(), n0, x);
    ggml_v3_tensor * n2 = ggml_v3_repeat(ctx.get(), n1, x);
    ggml_v3_cgraph * g  = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, n2);
    // The sequence below names nodes by index, so the graph must have exactly these three.
    ASSERT_EQ(g->n_nodes, 3);

    allocr_ptr plain(ggml_v3_allocr_new(buffer, sizeof(buffer), 64));
    ggml_v3_allocr_alloc_graph(plain.get(), g);
    // x is at 0 and n0 at 64. Node 0 is the last reader of x, so n1 gets offset 0.
    EXPECT_EQ(offset(n1), 0u) << "without a sequence x is given back after node 0";

    for (ggml_v3_tensor * t : { x, n0, n1, n2 }) {
        t->data = nullptr;
    }
    allocr_ptr a(ggml_v3_allocr_new(buffer, sizeof(buffer), 64));
    // -1 is the barrier and counts as an entry, hence the length 4 for three nodes.
    const int  seq[] = { 0, 1, -1, 2 }; // nodes 0 and 1 in one group, node 2 after the barrier
    ggml_v3_allocr_set_parse_seq(a.get(), seq, 4);
    ggml_v3_allocr_alloc_graph(a.get(), g);
    EXPECT_EQ(offset(x), 0u);
    EXPECT_EQ(offset(n0), 64u);
    EXPECT_EQ(offset(n1), 128u) << "within a group nothing is given back";
    // n1 is still being read by n2 here, so only the first 128 bytes are free, and the best fit
    // starts at 0.
    EXPECT_EQ(offset(n2), 0u) << "the barrier gave back x and n0";
    std::vector<int> too_long(16385, 0);
    EXPECT_DEATH(ggml_v3_allocr_set_parse_seq(a.get(), too_long.data(), 16385), "n <= k_max_parse_seq");
}

TEST_F(V3Alloc, ResetKeepsThePeak) {
    // The start is 8 bytes past an aligned address, so 24 bytes are skipped to reach offset 32.
    // They count towards the peak: 24 + 128 = 152.
    allocr_ptr       a(ggml_v3_allocr_new(buffer + 8, 1024, 32));
    ggml_v3_tensor * t = bytes(100);
    ggml_v3_allocr_alloc(a.get(), t);
    EXPECT_EQ((char *) t->data, buffer + 32) << "the first block starts at the first aligned address";
    EXPECT_EQ(ggml_v3_allocr_max_size(a.get()), 24u + 128);
    ggml_v3_allocr_reset(a.get());
    ggml_v3_tensor * u = bytes(10);
    ggml_v3_allocr_alloc(a.get(), u);
    EXPECT_EQ(u->data, t->data);
    // After the reset only 24 + 32 = 56 bytes are in use, yet the peak stays at 152.
    EXPECT_EQ(ggml_v3_allocr_max_size(a.get()), 24u + 128);
}

} // namespace
