// Contexts, arenas, tensor creation, views, placement modes, names and element access of the v3
// tensor library.
#include "ggml_v3-impl.h"

#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using context_ptr = v3_context_ptr;

TEST(V3Context, EmptyArenaIsSixteenBytesAndRefusesATensor) {
    // A request for 0 bytes still yields one 16-byte alignment unit. An object needs its header as
    // well as its payload, so even a 16-byte object does not fit: the raw object call reports this
    // with null, while tensor creation asserts on that null.
    context_ptr ctx = v3_make_context(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_v3_get_mem_size(ctx.get()), 16u);
    EXPECT_EQ(ggml_v3_used_mem(ctx.get()), 0u);
    EXPECT_EQ(ggml_v3_new_object(ctx.get(), GGML_V3_OBJECT_TENSOR, 16), nullptr);
    EXPECT_DEATH(ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 1), "GGML_V3_ASSERT: .*obj != NULL");
}

TEST(V3Context, SixtyFifthContextIsRefusedUntilOneIsFreed) {
    std::vector<context_ptr> live;
    // The loop ends at the first null. The count checked below is exact only if no other context
    // is live in the process, because the slots are shared by all of them.
    for (ggml_v3_context * ctx; (ctx = ggml_v3_init({ 64, nullptr, false })) != nullptr;) {
        live.emplace_back(ctx);
    }
    EXPECT_EQ(live.size(), size_t(GGML_V3_MAX_CONTEXTS));
    // Ownership has to leave the smart pointer before the explicit free, or the vector's
    // destructor would free the same slot a second time. By then the slot belongs to the new
    // context.
    ggml_v3_context * freed = live[10].release();
    ggml_v3_free(freed);
    context_ptr again(ggml_v3_init({ 64, nullptr, false }));
    EXPECT_EQ(again.get(), freed) << "the freed slot is reused";
}

TEST(V3Context, CallerBufferIsUsedAsGivenAndNotFreed) {
    alignas(16) static char buffer[1000];
    // 992 is 62 * 16, already a multiple of the alignment, so the size reads back unchanged. The
    // buffer's own start must be aligned too, which is why the 8-byte shift at the end dies.
    context_ptr ctx = v3_make_context(1000 - 8, buffer);
    EXPECT_EQ(ggml_v3_get_mem_size(ctx.get()), 992u);
    EXPECT_EQ(ggml_v3_get_mem_buffer(ctx.get()), buffer);
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I32, 4);
    EXPECT_GE((char *) t, buffer);
    EXPECT_LT((char *) t, buffer + sizeof(buffer));
    EXPECT_DEATH(ggml_v3_init({ 64, buffer + 8, false }), "mem_buffer\\)\\)%GGML_V3_MEM_ALIGN == 0");
}

TEST(V3Context, TensorDataFollowsItsRecordInOneObject) {
    context_ptr ctx = v3_make_context(4096);
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 10);
    // The object header lies directly before the tensor record, so stepping back by one header
    // size reaches it. Its offs locates the record, not the header; for the first object in the
    // arena that is exactly one header.
    const ggml_v3_object * obj = (const ggml_v3_object *) ((char *) t - GGML_V3_OBJECT_SIZE);
    EXPECT_EQ(obj->offs, GGML_V3_OBJECT_SIZE);
    EXPECT_EQ(obj->size, GGML_V3_PAD(GGML_V3_TENSOR_SIZE + 40, 16));
    EXPECT_EQ(ggml_v3_used_mem(ctx.get()), obj->offs + obj->size);
    EXPECT_EQ(t->data, (void *) (t + 1));
    EXPECT_EQ(((uintptr_t) t->data) % 16, 0u);
    EXPECT_EQ(t->nb[0], 4u);
    EXPECT_EQ(t->nb[1], 40u);
    EXPECT_EQ(t->ne[1], 1);
    EXPECT_EQ(t->backend, GGML_V3_BACKEND_CPU);
    EXPECT_EQ(t->op, GGML_V3_OP_NONE);
    // This counts the data bytes alone, 10 * 4, without the record or the padding.
    EXPECT_EQ(ggml_v3_get_max_tensor_size(ctx.get()), 40u);
}

TEST(V3Context, QuantisedStridesDivideByTheBlockFirst) {
    context_ptr ctx = v3_make_context(4096);
    ggml_v3_tensor * t = ggml_v3_new_tensor_3d(ctx.get(), GGML_V3_TYPE_Q4_0, 64, 2, 3);
    // A Q4_0 block packs 32 values into 18 bytes, and nb[0] is the size of a block, not of a
    // value. A row of 64 is 2 blocks or 36 bytes, 2 rows make 72, and 3 layers make 216.
    EXPECT_EQ(t->nb[0], 18u);
    EXPECT_EQ(t->nb[1], 36u);
    EXPECT_EQ(t->nb[2], 72u);
    EXPECT_EQ(t->nb[3], 216u);
    EXPECT_EQ(ggml_v3_nbytes(t), 216u);
}

TEST(V3Context, ViewOfAViewPointsAtTheOwner) {
    context_ptr ctx = v3_make_context(4096);
    ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 16);
    ggml_v3_set_name(a, "a");
    const int64_t ne = 8;
    ggml_v3_tensor * v1 = ggml_v3_new_tensor_impl(ctx.get(), GGML_V3_TYPE_F32, 1, &ne, a, 16);
    // Offsets add up along the chain: v1 starts 16 bytes into a and v2 another 8 into v1, so v2
    // records a as its source at 24.
    ggml_v3_tensor * v2 = ggml_v3_new_tensor_impl(ctx.get(), GGML_V3_TYPE_F32, 1, &ne, v1, 8);
    EXPECT_EQ(v2->view_src, a);
    EXPECT_EQ(v2->view_offs, 24u);
    EXPECT_EQ(v2->data, (char *) a->data + 24);
    ggml_v3_tensor * whole = ggml_v3_view_tensor(ctx.get(), a);
    EXPECT_STREQ(whole->name, "a (view)");
    // 15 floats are 60 bytes; with the offset of 8 they end at 68, past the 64 bytes that a owns.
    const int64_t too_many = 15;
    EXPECT_DEATH(ggml_v3_new_tensor_impl(ctx.get(), GGML_V3_TYPE_F32, 1, &too_many, a, 8),
                 "view_src == NULL \\|\\| data_size \\+ view_offs <= ggml_v3_nbytes\\(view_src\\)");
}

TEST(V3Context, ScalarConstantsLiveInTheArenaWhateverTheMode) {
    context_ptr ctx = v3_make_context(4096, nullptr, true);
    alignas(16) static char scratch_buf[256];
    // Both placement modes that could take the data out of the arena are on at once: no_alloc and
    // a scratch buffer.
    ggml_v3_set_scratch(ctx.get(), { 0, sizeof(scratch_buf), scratch_buf });
    ggml_v3_tensor * i = ggml_v3_new_i32(ctx.get(), -7);
    ggml_v3_tensor * f = ggml_v3_new_f32(ctx.get(), 2.5f);
    EXPECT_EQ(ggml_v3_get_i32_1d(i, 0), -7);
    EXPECT_EQ(ggml_v3_get_f32_1d(f, 0), 2.5f);
    EXPECT_EQ(i->data, (void *) (i + 1));
    EXPECT_TRUE(ggml_v3_get_no_alloc(ctx.get()));
    // The call returns the offset reached in the scratch being replaced, so 0 shows that neither
    // constant was placed there. With scratch off, the ordinary tensor below gets a record but
    // null data, since no_alloc still holds.
    EXPECT_EQ(ggml_v3_set_scratch(ctx.get(), { 0, 0, nullptr }), 0u) << "scratch offset untouched";
    ggml_v3_tensor * none = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 4);
    EXPECT_EQ(none->data, nullptr);
}

TEST(V3Context, ScratchPlacesDataEndToEndAndRefusesOverflow) {
    context_ptr ctx = v3_make_context(4096);
    alignas(16) static char scratch_buf[100];
    EXPECT_EQ(ggml_v3_set_scratch(ctx.get(), { 0, sizeof(scratch_buf), scratch_buf }), 0u);
    ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 10);
    ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I8, 3);
    EXPECT_EQ(a->data, scratch_buf);
    // Scratch data is packed without padding: 40 bytes for a, then 3 for b, which leaves the
    // offset at 43.
    EXPECT_EQ(b->data, scratch_buf + 40);
    testing::internal::CaptureStdout();
    // 80 more bytes would end at 123, beyond the 100 available. The refusal must leave the offset
    // alone, so 43 is still returned afterwards.
    EXPECT_EQ(ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 20), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v3_new_tensor_impl: not enough space in the scratch memory pool (needed 123, available 100)\n");
    EXPECT_EQ(ggml_v3_set_scratch(ctx.get(), { 0, 0, nullptr }), 43u);
}

TEST(V3Context, NamesAreCutToSixtyThreeCharacters) {
    context_ptr ctx = v3_make_context(4096);
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 1);
    const std::string long_name(100, 'x');
    ggml_v3_set_name(t, long_name.c_str());
    EXPECT_EQ(std::string(ggml_v3_get_name(t)), long_name.substr(0, 63));
    // The 100 characters fill the name before the suffix is reached, so "-5" is lost.
    ggml_v3_format_name(t, "%s-%d", long_name.c_str(), 5);
    EXPECT_EQ(std::string(t->name), long_name.substr(0, 63));
    ggml_v3_set_name(t, "w");
    EXPECT_EQ(ggml_v3_get_tensor(ctx.get(), "w"), t);
    EXPECT_EQ(ggml_v3_get_tensor(ctx.get(), "v"), nullptr);
}

TEST(V3Context, IterationSkipsGraphAndWorkBufferObjects) {
    context_ptr ctx = v3_make_context(8192);
    ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 3);
    // These two objects sit between the tensors in the arena, so a walk that ignored the object
    // kind would return their payload as a tensor.
    ggml_v3_new_object(ctx.get(), GGML_V3_OBJECT_GRAPH, 100);
    ggml_v3_new_object(ctx.get(), GGML_V3_OBJECT_WORK_BUFFER, 50);
    ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 3);
    EXPECT_EQ(ggml_v3_get_first_tensor(ctx.get()), a);
    EXPECT_EQ(ggml_v3_get_next_tensor(ctx.get(), a), b);
    EXPECT_EQ(ggml_v3_get_next_tensor(ctx.get(), b), nullptr);
}

TEST(V3Elements, FlatAccessUnravelsANonContiguousView) {
    context_ptr ctx = v3_make_context(4096);
    ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_I32, 3, 2);
    // Row 0 of t holds 0, 10, 20 and row 1 holds 30, 40, 50.
    for (int i = 0; i < 6; ++i) {
        ggml_v3_set_i32_1d(t, i, 10 * i);
    }
    // The transposed layout: element (i0, i1) of the view is element (i1, i0) of t.
    const int64_t ne[2] = { 2, 3 };
    ggml_v3_tensor * tt = ggml_v3_new_tensor_impl(ctx.get(), GGML_V3_TYPE_I32, 2, ne, t, 0);
    // The swap makes the strides 12 and 4, so a flat index is no longer a memory position and must
    // be unravelled through ne first. Flat 2 is (0, 1), which is t's (1, 0) and holds 10.
    tt->nb[0] = t->nb[1];
    tt->nb[1] = t->nb[0];
    EXPECT_EQ(ggml_v3_get_i32_1d(tt, 1), 30) << "flat 1 is (1, 0), at t's (0, 1)";
    EXPECT_EQ(ggml_v3_get_i32_1d(tt, 2), 10);
    int64_t i0, i1, i3;
    // 5 = 1 + 2 * 2 gives (1, 2). An output the caller does not want may be null, as i2 is here.
    ggml_v3_unravel_index(tt, 5, &i0, &i1, nullptr, &i3);
    EXPECT_EQ(i0, 1);
    EXPECT_EQ(i1, 2);
    EXPECT_EQ(i3, 0);
}

TEST(V3Elements, ConversionsTruncateAndRoundAsTheTypeDemands) {
    context_ptr ctx = v3_make_context(4096);
    ggml_v3_tensor * f = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 2);
    ggml_v3_set_f32_1d(f, 0, -2.75f);
    EXPECT_EQ(ggml_v3_get_i32_1d(f, 0), -2);
    ggml_v3_tensor * i8 = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I8, 2);
    // The fraction is dropped first, then 300 wraps to 300 - 256 = 44; nothing is clamped to 127.
    ggml_v3_set_f32_1d(i8, 0, 300.9f);
    EXPECT_EQ(ggml_v3_get_i32_1d(i8, 0), 44) << "low 8 bits of 300";
    ggml_v3_tensor * h = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F16, 2, 2);
    ggml_v3_set_f32(h, 1.0f / 3.0f);
    // One third has no exact half value, so the expected number takes the same round trip.
    EXPECT_EQ(ggml_v3_get_f32_nd(h, 1, 1, 0, 0), ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(1.0f / 3.0f)));
    // Index (0, 1) in rows of 2 is flat 0 + 1 * 2 = 2, the element read back next.
    ggml_v3_set_i32_nd(h, 0, 1, 0, 0, 7);
    EXPECT_EQ(ggml_v3_get_i32_1d(h, 2), 7);
    ggml_v3_tensor * q = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_Q8_0, 32);
    EXPECT_DEATH(ggml_v3_get_f32_1d(q, 0), "GGML_V3_ASSERT: .*: false");
}

TEST(V3Context, UnaryOpOfANonUnaryNodeIsRefused) {
    context_ptr ctx = v3_make_context(4096);
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 1);
    EXPECT_STREQ(ggml_v3_op_desc(t), "NONE");
    EXPECT_DEATH(ggml_v3_get_unary_op(t), "tensor->op == GGML_V3_OP_UNARY");
    t->op = GGML_V3_OP_UNARY;
    // The unary kind is kept in op parameter 0, and the description names that kind instead of the
    // generic op.
    ggml_v3_set_op_params_i32(t, 0, GGML_V3_UNARY_OP_GELU_QUICK);
    EXPECT_STREQ(ggml_v3_op_desc(t), "GELU_QUICK");
}

} // namespace
