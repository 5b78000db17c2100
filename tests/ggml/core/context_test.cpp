// Contexts and the arena: sizes callers rely on, slot exhaustion and reuse, caller buffers,
// no-allocation mode, scratch regions and a full arena.
#include "ggml-impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// With a null buffer ggml_init allocates the arena itself; otherwise the arena lies in the
// caller's memory, which must outlive the context. The result can be null, when no slot is free or
// the allocation fails.
ggml_context * make_context(size_t mem_size, bool no_alloc = false, void * buffer = nullptr) {
    return ggml_init({mem_size, buffer, no_alloc});
}

TEST(Context, OverheadsAreTheRecordSizes) {
    // 464 = 432 for the tensor record + 32 for the object header in front of it. Callers multiply
    // this by a tensor count to size a no-allocation context.
    EXPECT_EQ(ggml_tensor_overhead(), 464u);
    EXPECT_EQ(sizeof(ggml_tensor), 432u);
    EXPECT_EQ(sizeof(ggml_object), 32u);
}

TEST(Context, OneSmallTensorCosts512Bytes) {
    ggml_context * ctx = make_context(1 << 16);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_used_mem(ctx), 0u);
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    ASSERT_NE(t, nullptr);
    // 32-byte header, then 432 + 40 bytes rounded up to 480.
    EXPECT_EQ(ggml_used_mem(ctx), 512u);
    // The data starts directly behind the record, and 432 is a multiple of 16, so it keeps the
    // record's alignment.
    EXPECT_EQ(t->data, (char *) t + sizeof(ggml_tensor));
    ggml_free(ctx);
}

TEST(Context, NoAllocGrowsBy464PerTensorWithNullData) {
    ggml_context * ctx = make_context(10 * ggml_tensor_overhead(), true);
    ASSERT_NE(ctx, nullptr);
    for (int i = 1; i <= 10; ++i) {
        // The data would take 4096 * 4096 * 2 bytes = 32 MiB, far beyond the 4640-byte arena, so
        // success shows that only the record is charged.
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4096, 4096);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->data, nullptr);
        EXPECT_EQ(ggml_used_mem(ctx), 464u * i);
    }
    // Exactly sized: the eleventh does not fit.
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), nullptr);
    ggml_free(ctx);
}

// Room for a record but not for the object header in front of it: refused, not written past
// the arena's end.
TEST(Context, ATensorWhoseHeaderDoesNotFitIsRefused) {
    // The arena is 464 + 448 = 912 bytes. After the first tensor 448 are left: enough for the
    // 432-byte record alone, but 16 short of the 464 that record and header need together.
    ggml_context * ctx = make_context(ggml_tensor_overhead() + 448, true); // 432 + 16 bytes left
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ggml_new_object: not enough space in the context's memory pool"), std::string::npos) << err;
    // A refused tensor leaves the used size as it was.
    EXPECT_EQ(ggml_used_mem(ctx), ggml_tensor_overhead());
    ggml_free(ctx);
}

TEST(Context, SixtyFifthIsRefusedAndAFreedSlotIsReused) {
    std::vector<ggml_context *> live;
    // Slots are shared by the whole process, so the count reaches 64 only if earlier tests freed
    // their contexts. The assertion in the body ends the loop should the limit not hold.
    for (ggml_context * c; (c = make_context(16)) != nullptr;) {
        live.push_back(c);
        ASSERT_LE(live.size(), 64u);
    }
    EXPECT_EQ(live.size(), (size_t) GGML_MAX_CONTEXTS);
    ggml_context * freed = live[17];
    ggml_free(freed);
    // With the other 63 slots still taken, the freed one is the only place a new context can go.
    // The old pointer is only compared, not dereferenced.
    ggml_context * again = make_context(16);
    EXPECT_EQ(again, freed); // the same slot
    live[17] = again;
    for (ggml_context * c : live) {
        ggml_free(c);
    }
}

TEST(Context, FailedArenaAllocationLeavesTheSlotFree) {
    testing::internal::CaptureStderr();
    // Half of SIZE_MAX cannot be allocated, yet it can still be rounded up to a multiple of 16
    // without wrapping to 0.
    ggml_context * huge = make_context(SIZE_MAX / 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(huge, nullptr);
    EXPECT_NE(err.find("ggml_aligned_malloc: insufficient memory"), std::string::npos) << err;

    // All 64 slots must still be available.
    std::vector<ggml_context *> live;
    for (ggml_context * c; (c = make_context(16)) != nullptr;) {
        live.push_back(c);
    }
    // A slot kept by the failed call would make this 63.
    EXPECT_EQ(live.size(), (size_t) GGML_MAX_CONTEXTS);
    for (ggml_context * c : live) {
        ggml_free(c);
    }
}

TEST(Context, ZeroSizeGives16BytesAndCreationFailsWithMessage) {
    ggml_context * ctx = make_context(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_get_mem_size(ctx), 16u);
    testing::internal::CaptureStderr();
    // 16 bytes do not even hold the 32-byte object header.
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ggml_new_object: not enough space in the context's memory pool"), std::string::npos) << err;
    EXPECT_EQ(ggml_used_mem(ctx), 0u);
    ggml_free(ctx);
}

TEST(Context, CallerBufferKeepsItsSizeAndIsNotFreed) {
    // 100 is not a multiple of 16, so a size rounded to 96 or 112 would show.
    alignas(16) static char buffer[100];
    ggml_context * ctx = make_context(sizeof(buffer), false, buffer);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_get_mem_size(ctx), 100u);
    EXPECT_EQ(ggml_get_mem_buffer(ctx), buffer);
    ggml_free(ctx); // must not free a static buffer
}

TEST(ContextDeath, UnalignedCallerBuffer) {
    alignas(16) static char buffer[64];
    // The 32 bytes from buffer + 1 stay inside the array, so alignment is the only thing wrong.
    // The statement runs in a child process and takes no slot in this one.
    EXPECT_DEATH(make_context(32, false, buffer + 1), "GGML_ASSERT: .*: \\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%GGML_MEM_ALIGN == 0");
}

// The region's last bytes can be taken exactly; one element more is refused and moves nothing.
TEST(Context, ScratchRegionTakesAnExactFitAndRefusesOneElementMore) {
    ggml_context * ctx = make_context(1 << 16);
    alignas(16) static char scratch[256];
    // ggml_set_scratch returns the offset reached in the region it replaces, 0 here because none
    // was set.
    EXPECT_EQ(ggml_set_scratch(ctx, {0, sizeof(scratch), scratch}), 0u);
    ASSERT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16), nullptr); // 64 bytes, 192 left
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 49), nullptr); // 196 bytes
    const std::string err = testing::internal::GetCapturedStderr();
    // The needed figure counts from the region's start: 64 already taken + 196 = 260.
    EXPECT_NE(err.find("not enough space in the scratch memory pool (needed 260, available 256)"), std::string::npos) << err;
    ggml_tensor * last = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 48); // 192 bytes
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->data, scratch + 64);
    // An empty region switches scratch off; the returned offset is 64 + 192 = 256, the region's
    // full size.
    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), sizeof(scratch));
    ggml_free(ctx);
}

TEST(Context, ScratchRegionTakesDataAndRefusesOverflow) {
    ggml_context * ctx = make_context(1 << 16);
    alignas(16) static char scratch[256];
    EXPECT_EQ(ggml_set_scratch(ctx, {0, sizeof(scratch), scratch}), 0u);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16); // 64 bytes
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, scratch);
    EXPECT_EQ(ggml_used_mem(ctx), 464u); // only the record in the arena

    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 60), nullptr); // 240 > 192 left
    const std::string err = testing::internal::GetCapturedStderr();
    // 64 + 240 = 304.
    EXPECT_NE(err.find("ggml_new_tensor_impl: not enough space in the scratch memory pool (needed 304, available 256)"),
              std::string::npos) << err;

    // The offset did not move: the next tensor lands right after the first.
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    EXPECT_EQ(b->data, scratch + 64);

    // ggml_new_f32 bypasses the scratch region and no-alloc mode.
    ggml_set_no_alloc(ctx, true);
    ggml_tensor * s = ggml_new_f32(ctx, 2.5f);
    EXPECT_EQ(s->data, (char *) s + sizeof(ggml_tensor));
    EXPECT_EQ(ggml_get_f32_1d(s, 0), 2.5f);
    // The mode set above is still on after the scalar was created with data.
    EXPECT_TRUE(ggml_get_no_alloc(ctx));

    // 64 + 16 bytes for the two tensors; the scalar added nothing to the region.
    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), 80u);
    ggml_free(ctx);
}

TEST(Context, PrintObjectsListsEveryObject) {
    ggml_context * ctx = make_context(1 << 16);
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_new_graph_custom(ctx, 8, false);
    testing::internal::CaptureStdout();
    ggml_print_objects(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ggml_print_objects: objects in context"), std::string::npos);
    // Offsets point past the 32-byte header. The size is 432 + 16 bytes of data = 448, so the
    // object ends at 480 and the graph's own header puts it at 512.
    EXPECT_NE(out.find(" - ggml_object: type = 0, offset = 32, size = 448, next = "), std::string::npos) << out;
    EXPECT_NE(out.find(" - ggml_object: type = 1, offset = 512,"), std::string::npos) << out;
    EXPECT_NE(out.find("ggml_print_objects: --- end ---"), std::string::npos);
    ggml_free(ctx);
}

} // namespace
