// The v2 arena, the context table, tensor creation and placement (arena, scratch, no-alloc),
// element access with its conversions, the type queries and the file-type mapping.
#include "v2-test-context.h"

#include <cstring>
#include <string>

// Pins down the v2 library's memory layout and conversions with exact numbers. Each test builds
// its own contexts, whose handles free them on leaving scope; that matters because all contexts of
// the process share one table of limited size. An object costs a 32-byte record, a 224-byte header
// and its data rounded up to 16, and most size checks follow from that sum. Running out of room is
// expected to return null and print a message, which is captured from stdout, while a broken rule
// ends the process and is checked with a death test.
TEST(V2Context, ArenaRoundsUpAndPacksRecordHeaderAndData) {
    v2_context_ptr odd = make_v2_context(1000);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->mem_size, 1008u);
    EXPECT_EQ(make_v2_context(1024)->mem_size, 1024u);

    // 32 + 224 + 768 = 1024: an F32 tensor of 192 elements fills an empty arena exactly.
    v2_context_ptr ctx = make_v2_context(1024);
    EXPECT_NE(ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 192), nullptr);
    EXPECT_EQ(ggml_v2_used_mem(ctx.get()), 1024u);

    v2_context_ptr full = make_v2_context(1024);
    testing::internal::CaptureStdout();
    // One element more than fits: 193 * 4 = 772 bytes round up to 784, and 32 + 224 + 784 = 1040.
    // The failed request must leave the arena unused.
    EXPECT_EQ(ggml_v2_new_tensor_1d(full.get(), GGML_V2_TYPE_F32, 193), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v2_new_tensor_impl: not enough space in the context's memory pool (needed 1040, available 1024)\n");
    EXPECT_EQ(ggml_v2_used_mem(full.get()), 0u);

    v2_context_ptr small = make_v2_context(1024);
    ggml_v2_tensor * i8  = ggml_v2_new_tensor_1d(small.get(), GGML_V2_TYPE_I8, 5);
    // Five bytes of data take 16: 32 + 224 + 16 = 272.
    EXPECT_EQ(ggml_v2_used_mem(small.get()), 272u);
    EXPECT_EQ(static_cast<char *>(i8->data), reinterpret_cast<char *>(i8) + sizeof(ggml_v2_tensor));
}

TEST(V2Context, TableHoldsSixtyFourContextsAndReusesFreedSlots) {
    std::vector<v2_context_ptr> held;
    for (;;) {
        v2_context_ptr ctx = make_v2_context(16);
        if (ctx == nullptr) {
            break;
        }
        // Moving the handle into held keeps its slot taken. If it were freed at the end of each
        // pass, the table would never fill and the loop would not end.
        held.push_back(std::move(ctx));
    }
    // Other tests of this program may hold none now; every slot is taken at this point.
    EXPECT_EQ(held.size(), static_cast<size_t>(GGML_V2_MAX_CONTEXTS));
    // The address is noted before the release and only compared afterwards. Slot 10 is then the
    // single free one, so the next context has to get the same address.
    ggml_v2_context * freed = held[10].get();
    held[10].reset();
    v2_context_ptr again = make_v2_context(16);
    EXPECT_EQ(again.get(), freed);
    ggml_v2_free(reinterpret_cast<ggml_v2_context *>(&held)); // not a handle: ignored
}

TEST(V2Context, MisalignedCallerArenaStopsWithTheAlignmentRule) {
    // The array itself is aligned to 16, so arena + 1 is certain to be misaligned; with a plain
    // char array the offset might happen to hit an aligned address.
    alignas(16) static char arena[64];
    EXPECT_DEATH(ggml_v2_init({32, arena + 1, false}),
                 "GGML_V2_ASSERT: .*: \\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%GGML_V2_MEM_ALIGN == 0");
}

TEST(V2Context, NoAllocAndScratchPlacement) {
    v2_context_ptr   na = make_v2_context(4096, nullptr, true);
    ggml_v2_tensor * t  = ggml_v2_new_tensor_1d(na.get(), GGML_V2_TYPE_F32, 100);
    EXPECT_EQ(t->data, nullptr);
    // Only the record and the header are counted, 32 + 224; the 400 bytes of data are never
    // reserved.
    EXPECT_EQ(ggml_v2_used_mem(na.get()), 256u);

    alignas(16) static char scratch_mem[256];
    // The call returns the offset of the scratch buffer it replaces: 0 here, as none was in use,
    // and 16 further down after one tensor was placed.
    EXPECT_EQ(ggml_v2_set_scratch(na.get(), { 0, sizeof(scratch_mem), scratch_mem }), 0u);
    ggml_v2_tensor * s = ggml_v2_new_tensor_1d(na.get(), GGML_V2_TYPE_F32, 4);
    EXPECT_EQ(s->data, scratch_mem); // no-alloc with scratch: its current offset, which stays
    EXPECT_EQ(na->scratch.offs, 0u);

    v2_context_ptr ctx = make_v2_context(4096);
    ggml_v2_set_scratch(ctx.get(), { 0, sizeof(scratch_mem), scratch_mem });
    ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 4);
    EXPECT_EQ(a->data, scratch_mem);
    // Four floats advance the scratch by 16 bytes, while the arena grows only by the 256 bytes of
    // record and header.
    EXPECT_EQ(ctx->scratch.offs, 16u);
    EXPECT_EQ(ggml_v2_used_mem(ctx.get()), 256u);
    // A scalar's value goes into the arena even while a scratch buffer is set, so the scratch
    // offset does not move.
    ggml_v2_tensor * one = ggml_v2_new_f32(ctx.get(), 2.5f);
    EXPECT_EQ(static_cast<char *>(one->data), reinterpret_cast<char *>(one) + sizeof(ggml_v2_tensor));
    EXPECT_EQ(ctx->scratch.offs, 16u);
    EXPECT_EQ(ggml_v2_get_f32_1d(one, 0), 2.5f);
    // An empty scratch sends later data back to the arena.
    EXPECT_EQ(ggml_v2_set_scratch(ctx.get(), { 0, 0, nullptr }), 16u);

    testing::internal::CaptureStdout();
    // Eight bytes cannot hold 16: the tensor is refused and the offset stays at 0.
    ggml_v2_set_scratch(ctx.get(), { 0, 8, scratch_mem });
    EXPECT_EQ(ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ggml_v2_new_tensor_impl: not enough space in the scratch memory\n");
    EXPECT_EQ(ctx->scratch.offs, 0u);
}

TEST(V2Context, QuantisedStridesAndSizes) {
    v2_context_ptr   ctx = make_v2_context(4096);
    ggml_v2_tensor * q   = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_Q4_0, 64, 3);
    // For a quantised type nb[0] is the size of a block, not of an element. A block of 32 values
    // takes 20 bytes, so a row of 64 takes 40 and three rows take 120.
    EXPECT_EQ(q->nb[0], 20u);
    EXPECT_EQ(q->nb[1], 40u);
    EXPECT_EQ(q->nb[2], 120u);
    EXPECT_EQ(q->nb[3], 120u);
    EXPECT_EQ(ggml_v2_nbytes(q), 120u);
    EXPECT_TRUE(ggml_v2_is_contiguous(q));
    EXPECT_EQ(ggml_v2_type_sizef(GGML_V2_TYPE_Q4_2), 10.0f / 16.0f);
    EXPECT_STREQ(ggml_v2_type_name(GGML_V2_TYPE_Q8_1B), "q8_1b");
    EXPECT_EQ(ggml_v2_blck_size(GGML_V2_TYPE_Q4_3), 16);
    EXPECT_EQ(ggml_v2_type_size(GGML_V2_TYPE_Q8_1B), 44u);
    EXPECT_TRUE(ggml_v2_is_quantized(GGML_V2_TYPE_Q8_1));
    EXPECT_FALSE(ggml_v2_is_quantized(GGML_V2_TYPE_I32));
}

TEST(V2Context, ElementAccessConverts) {
    v2_context_ptr   ctx = make_v2_context(8192);
    ggml_v2_tensor * h   = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F16, 4);
    // -2.75 is exact in half precision, so it reads back unchanged as a float, and as an integer
    // it is cut towards zero to -2.
    ggml_v2_set_f32_1d(h, 1, -2.75f);
    EXPECT_EQ(ggml_v2_get_i32_1d(h, 1), -2);
    EXPECT_EQ(ggml_v2_get_f32_1d(h, 1), -2.75f);

    ggml_v2_tensor * b = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I8, 4);
    // Storing into 8 bits keeps the low byte: 300 - 256 = 44.
    ggml_v2_set_i32_1d(b, 2, 300);
    EXPECT_EQ(ggml_v2_get_i32_1d(b, 2), 44);
    ggml_v2_set_f32_1d(b, 0, -3.9f);
    EXPECT_EQ(ggml_v2_get_i32_1d(b, 0), -3);

    ggml_v2_tensor * m = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F16, 2, 3);
    ggml_v2_set_f32(m, 1.5f);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ggml_v2_get_f32_1d(m, i), 1.5f);
    }
    ggml_v2_tensor * w = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I16, 3);
    ggml_v2_set_f32(w, -7.8f);
    EXPECT_EQ(ggml_v2_get_i32_1d(w, 2), -7);
    // ggml_v2_set_zero returns its tensor, which lets the calls be chained.
    ggml_v2_set_i32(ggml_v2_set_zero(w), 9);
    EXPECT_EQ(ggml_v2_get_f32_1d(w, 1), 9.0f);

    ggml_v2_tensor * named = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 1);
    EXPECT_STREQ(ggml_v2_get_name(named), "");
    // A longer name is cut to 31 characters, not refused.
    ggml_v2_set_name(named, std::string(40, 'n').c_str());
    EXPECT_EQ(std::string(ggml_v2_get_name(named)), std::string(31, 'n'));

    ggml_v2_tensor * q = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_Q8_0, 32);
    EXPECT_DEATH(ggml_v2_set_f32(q, 1.0f), "GGML_V2_ASSERT: .*: false");
    ggml_v2_tensor * strided = ggml_v2_view_tensor(ctx.get(), m);
    // Elements are now 4 bytes apart instead of 2. Flat access relies on densely packed elements
    // and stops rather than reading the wrong ones. Only the view's own stride changes; m keeps
    // its layout.
    strided->nb[0] = 4;
    EXPECT_DEATH(ggml_v2_get_f32_1d(strided, 0), "tensor->nb\\[0\\] == sizeof\\(ggml_v2_fp16_t\\)");
}

TEST(V2Context, HalfTablesAndConversions) {
    v2_context_ptr ctx = make_v2_context(16); // the first context fills the tables
    // Between 0.25 and 0.5 halves are 1/4096 apart, and the nearest to 0.333333 is 1365/4096 =
    // 0.333251953125.
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(0.333333f)), 0.333251953125f);
    // Ties go to even: 1 + 2^-11 lies halfway between 1 and the next half.
    EXPECT_EQ(ggml_v2_fp32_to_fp16(1.0f + 1.0f / 2048.0f), 0x3C00);
    // Eleven is no multiple of 4 or 8, so a row conversion working in such groups must also get
    // the leftover elements right.
    float in[11], back[11];
    ggml_v2_fp16_t h[11];
    for (int i = 0; i < 11; ++i) {
        in[i] = 0.1f * static_cast<float>(i) - 0.5f;
    }
    ggml_v2_fp32_to_fp16_row(in, h, 11);
    ggml_v2_fp16_to_fp32_row(h, back, 11);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(h[i], ggml_v2_fp32_to_fp16(in[i]));
        // Compared with the single-element conversion, not with the input, since most of these
        // values lose precision as halves.
        EXPECT_EQ(back[i], ggml_v2_fp16_to_fp32(h[i]));
    }
    // The tables are indexed by the bit pattern of a half and hold halves, so both the argument
    // and the result need converting.
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_table_exp_f16[ggml_v2_fp32_to_fp16(0.0f)]), 1.0f);
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_table_silu_f16[ggml_v2_fp32_to_fp16(0.0f)]), 0.0f);
    EXPECT_NEAR(ggml_v2_fp16_to_fp32(ggml_v2_table_gelu_f16[ggml_v2_fp32_to_fp16(1.0f)]), 0.8412f, 1e-3);
}

TEST(V2Context, FileTypeCodesMapToWeightTypes) {
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(0), GGML_V2_TYPE_F32);
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(5), GGML_V2_TYPE_Q4_2);
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(7), GGML_V2_TYPE_Q8_0);
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(8), GGML_V2_TYPE_Q5_0);
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(9), GGML_V2_TYPE_Q5_1);
    // Mixed Q4_1/F16 and unknown codes name no weight type: a loader reports them.
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(4), GGML_V2_TYPE_COUNT);
    // The code just past the highest one mapped above and a negative code check both ends of the
    // range.
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(10), GGML_V2_TYPE_COUNT);
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(-1), GGML_V2_TYPE_COUNT);
}

TEST(V2Context, ObjectDumpListsEveryObject) {
    v2_context_ptr ctx = make_v2_context(2048);
    ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 4);
    ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 4);
    testing::internal::CaptureStdout();
    ggml_v2_print_objects(ctx.get());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ggml_v2_print_objects: objects in context"), std::string::npos);
    // The offset is that of the tensor, after its 32-byte record, and the size is 224 + 16 = 240.
    // The second record starts at 272, which puts its tensor at 304. The first object's next
    // pointer is left out of the match because its address varies between runs.
    EXPECT_NE(out.find(" - ggml_v2_object: offset = 32, size = 240, next = "), std::string::npos);
    EXPECT_NE(out.find(" - ggml_v2_object: offset = 304, size = 240, next = (nil)"), std::string::npos);
    EXPECT_NE(out.find("ggml_v2_print_objects: --- end ---\n"), std::string::npos);
}
