// v1 tensor objects: the lookup tables, half conversion, the context table, the arena and scratch
// allocator, element access with conversion, and the assertions of misuse.
#include "ggml_v1.h"
#include "test-names.h"
#include "v1-test-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

TEST(V1Tables, FilledByTheFirstInit) {
    // The context comes first because its creation is what fills the tables that the checks below
    // read.
    auto ctx = make_v1_context(1024);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_v1_fp16_to_fp32(0x3C00), 1.0f);
    // The tables are indexed by the bit pattern of a half and hold bit patterns too: entry 0x0000
    // stands for exp(0) = 1, which is 0x3C00 as a half.
    EXPECT_EQ(ggml_v1_table_exp_f16[0x0000], 0x3C00);
    EXPECT_EQ(ggml_v1_table_gelu_f16[0x0000], 0x0000);
    EXPECT_TRUE(std::isinf(ggml_v1_fp16_to_fp32(0x7C00)));
    EXPECT_TRUE(std::isnan(ggml_v1_fp16_to_fp32(0x7E00)));
    // Every pattern widens exactly and rounds back to itself (NaNs stay NaN).
    for (uint32_t h = 0; h < (1u << 16); ++h) {
        const float x = ggml_v1_fp16_to_fp32(static_cast<ggml_v1_fp16_t>(h));
        if (std::isnan(x)) {
            // NaN compares unequal to itself and its payload bits need not survive the round trip,
            // so NaN patterns are checked by class instead of by value.
            ASSERT_TRUE(std::isnan(ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(x))));
        } else {
            // ASSERT stops at the first bad pattern; EXPECT could report up to 65536 failures.
            ASSERT_EQ(ggml_v1_fp32_to_fp16(x), h) << h;
        }
    }
    // The GELU and exp tables against the double formula, within half precision's rounding.
    for (float x : { -3.0f, -1.0f, -0.25f, 0.5f, 1.0f, 2.0f, 4.0f }) {
        const ggml_v1_fp16_t h    = ggml_v1_fp32_to_fp16(x);
        // The reference formula starts from the widened half, not from x, so rounding of the input
        // can't count as a table error.
        const double         xd   = ggml_v1_fp16_to_fp32(h);
        const double         gelu = 0.5 * xd * (1.0 + std::tanh(0.7978845608028654 * xd * (1.0 + 0.044715 * xd * xd)));
        // Half precision has 10 fraction bits, so 1/1024 of the result allows about one unit in
        // the last place. The added 1e-7 keeps the bound from shrinking to nothing when GELU is
        // close to zero; exp needs no such floor, its smallest value here being about 0.05.
        EXPECT_NEAR(ggml_v1_fp16_to_fp32(ggml_v1_table_gelu_f16[h]), gelu, std::fabs(gelu) / 1024 + 1e-7) << x;
        EXPECT_NEAR(ggml_v1_fp16_to_fp32(ggml_v1_table_exp_f16[h]), std::exp(xd), std::exp(xd) / 1024) << x;
    }
}

TEST(V1Half, RoundsToNearestEven) {
    // Neighbouring halves just above 1.0 lie 1/1024 apart. 1 + 1/2048 is midway between 0x3C00 and
    // 0x3C01, and 1 + 3/2048 is midway between 0x3C01 and 0x3C02; in both cases the pattern with a
    // zero last bit wins.
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1.0f + 1.0f / 2048), 0x3C00);           // tie: down to even
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1.0f + 3.0f / 2048), 0x3C02);           // tie: up to even
    // The largest finite half is 65504.
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1e6f), 0x7C00);                         // overflow: infinity
    EXPECT_EQ(ggml_v1_fp32_to_fp16(-0.0f), 0x8000);
    EXPECT_EQ(ggml_v1_fp32_to_fp16(NAN) & 0x7C00, 0x7C00);
    // All exponent bits set with a zero fraction would mean infinity, so a NaN must keep at least
    // one fraction bit. The sign is left unchecked.
    EXPECT_NE(ggml_v1_fp32_to_fp16(NAN) & 0x03FF, 0);
}

TEST(V1Types, SizeTables) {
    EXPECT_EQ(ggml_v1_blck_size(GGML_V1_TYPE_Q4_0), 32);
    EXPECT_EQ(ggml_v1_type_size(GGML_V1_TYPE_Q4_0), 20u);
    EXPECT_EQ(ggml_v1_type_size(GGML_V1_TYPE_Q4_1), 24u);
    // Bytes per element is the block's byte size over its element count: 20 / 32 = 0.625 and, for
    // Q4_1, 24 / 32 = 0.75.
    EXPECT_FLOAT_EQ(ggml_v1_type_sizef(GGML_V1_TYPE_Q4_0), 0.625f);
    EXPECT_FLOAT_EQ(ggml_v1_type_sizef(GGML_V1_TYPE_Q4_1), 0.75f);
    EXPECT_FLOAT_EQ(ggml_v1_type_sizef(GGML_V1_TYPE_F16), 2.0f);
}

TEST(V1Context, TensorLayoutAndStrides) {
    auto ctx = make_v1_context(1 << 16);
    ggml_v1_tensor * t = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F16, 6, 5, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->n_dims, 3);
    EXPECT_EQ(t->ne[3], 1);
    // Each stride is the one before times the extent before: 2, then 2 * 6 = 12, 12 * 5 = 60 and
    // 60 * 4 = 240. Dimensions beyond n_dims have extent 1, so nb[3] equals the full data size.
    EXPECT_EQ(t->nb[0], 2u);
    EXPECT_EQ(t->nb[1], 12u);
    EXPECT_EQ(t->nb[2], 60u);
    EXPECT_EQ(t->nb[3], 240u);
    EXPECT_EQ(t->op, GGML_V1_OP_NONE);
    EXPECT_EQ(t->data, static_cast<void *>(t + 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % 16, 0u);
    EXPECT_EQ(ggml_v1_nelements(t), 120);
    EXPECT_EQ(ggml_v1_nrows(t), 20);
    EXPECT_EQ(ggml_v1_nbytes(t), 240u);
    EXPECT_EQ(ctx->n_objects, 1);
    // An arena allocation is an object header, the tensor struct and the data, in that order. 240
    // is already a multiple of 16, so no padding shows up in this sum.
    EXPECT_EQ(ggml_v1_used_mem(ctx.get()), sizeof(ggml_v1_object) + sizeof(ggml_v1_tensor) + 240u);
}

struct q4_size_case {
    const char *      name;
    ggml_v1_type type;
    int32_t           ne0;
    // Whole blocks times the block size, rounded up to 16. Q4_0 with 70 elements: 70 / 32 gives 2
    // blocks, 40 bytes, rounded to 48. Q4_1 with 96 elements: 3 blocks, 72 bytes, rounded to 80.
    size_t            payload_data_bytes;
};
TEST_ROW_NAME(q4_size_case, name)

const q4_size_case k_q4_sizes[] = {
    { "q4_0_two_blocks", GGML_V1_TYPE_Q4_0, 64, 48 },
    { "q4_0_partial_block_dropped", GGML_V1_TYPE_Q4_0, 70, 48 },
    { "q4_1_two_blocks", GGML_V1_TYPE_Q4_1, 64, 48 },
    { "q4_1_three_blocks", GGML_V1_TYPE_Q4_1, 96, 80 },
};

class V1QuantSize : public testing::TestWithParam<q4_size_case> {};

TEST_P(V1QuantSize, OwnsWholeBlocksRoundedToTheAlignment) {
    auto ctx = make_v1_context(4096);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx.get(), GetParam().type, GetParam().ne0);
    ASSERT_NE(t, nullptr);
    // objects_end is the newest object. Its size counts the tensor struct and the padded data but
    // not the object header itself.
    EXPECT_EQ(ctx->objects_end->size, sizeof(ggml_v1_tensor) + GetParam().payload_data_bytes);
}

INSTANTIATE_TEST_SUITE_P(Types, V1QuantSize, testing::ValuesIn(k_q4_sizes), test_names::param_name);

TEST(V1Context, ArenaFullLeavesTheContextUnchanged) {
    auto ctx = make_v1_context(1024);
    testing::internal::CaptureStdout();
    // 256 floats take 1024 bytes, the whole arena, so nothing is left for the header and the
    // tensor struct.
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 256), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t needed = sizeof(ggml_v1_object) + sizeof(ggml_v1_tensor) + 1024;
    EXPECT_EQ(out, "ggml_v1_new_tensor_impl: not enough space in the context's memory pool (needed " +
                       std::to_string(needed) + ", available 1024)\n");
    EXPECT_EQ(ctx->n_objects, 0);
    EXPECT_EQ(ctx->objects_end, nullptr);
    EXPECT_EQ(ggml_v1_used_mem(ctx.get()), 0u);
}

TEST(V1Context, ScratchHoldsDataAndConstantsStayInTheArena) {
    auto ctx = make_v1_context(4096);
    // Room for one tensor of 20 floats (80 bytes) but not for two: the 20 bytes left over make the
    // second request below fail.
    alignas(16) char scratch_buffer[100];
    EXPECT_EQ(ggml_v1_set_scratch(ctx.get(), { 0, sizeof(scratch_buffer), scratch_buffer }), 0u);

    ggml_v1_tensor * a = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 20);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, static_cast<void *>(scratch_buffer));
    EXPECT_EQ(ctx->scratch.offs, 80u);
    // With the data in the scratch buffer, the arena object covers just the tensor struct.
    EXPECT_EQ(ctx->objects_end->size, sizeof(ggml_v1_tensor));

    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 20), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ggml_v1_new_tensor_impl: not enough space in the scratch memory\n");
    EXPECT_EQ(ctx->n_objects, 1);

    // The scratch is still set here, yet the constant's value lands behind its own struct in the
    // arena. The checks after it make sure that the scratch pointer and offset come out as they
    // went in.
    ggml_v1_tensor * c = ggml_v1_new_f32(ctx.get(), 3.5f);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data, static_cast<void *>(c + 1));
    EXPECT_EQ(ggml_v1_get_f32_1d(c, 0), 3.5f);
    EXPECT_EQ(ctx->scratch.offs, 80u);
    EXPECT_EQ(ctx->scratch.data, static_cast<void *>(scratch_buffer));

    // Turning the scratch off returns where it stood.
    EXPECT_EQ(ggml_v1_set_scratch(ctx.get(), { 0, 0, nullptr }), 80u);
    ggml_v1_tensor * d = ggml_v1_new_i32(ctx.get(), -7);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ggml_v1_get_i32_1d(d, 0), -7);
}

// With a scratch buffer the arena holds only the record: when that does not fit, the tensor is
// refused before the scratch buffer gives out any of its room.
TEST(V1Context, ArenaFullWithRoomInTheScratchLeavesBothUnchanged) {
    const size_t     record = sizeof(ggml_v1_object) + sizeof(ggml_v1_tensor);
    // One record fits, with 8 bytes to spare. The first tensor succeeds although its 16 data bytes
    // would not fit in those 8, because they come from the scratch buffer.
    auto             ctx    = make_v1_context(record + 8);
    alignas(16) char scratch_buffer[256];
    ggml_v1_set_scratch(ctx.get(), { 0, sizeof(scratch_buffer), scratch_buffer });
    ASSERT_NE(ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 4), nullptr);
    EXPECT_EQ(ctx->scratch.offs, 16u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 4), nullptr);
    // The needed figure is the arena's total use after the request, existing record included,
    // hence 2 * record; the available figure is the size of the whole pool, not what is left of
    // it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v1_new_tensor_impl: not enough space in the context's memory pool (needed " +
                  std::to_string(2 * record) + ", available " + std::to_string(record + 8) + ")\n");
    EXPECT_EQ(ctx->scratch.offs, 16u);
    EXPECT_EQ(ctx->n_objects, 1);
    EXPECT_EQ(ggml_v1_used_mem(ctx.get()), record);
}

TEST(V1Context, SlotTableHolds64AndReusesTheLowestFree) {
    std::vector<v1_context_ptr> live;
    // Runs until creation returns null, so the capacity is measured. A context still alive from
    // elsewhere in the process would lower the count and fail the size check.
    for (;;) {
        v1_context_ptr ctx = make_v1_context(16);
        if (!ctx) {
            break;
        }
        live.push_back(std::move(ctx));
    }
    ASSERT_EQ(live.size(), static_cast<size_t>(GGML_V1_MAX_CONTEXTS));
    ggml_v1_context * second = live[1].get();
    // The slot has to be released in a statement of its own. Assigning directly would create the
    // new context while the old one still held its slot, and the full table would yield null.
    live[1].reset();
    live[1] = make_v1_context(16);
    EXPECT_EQ(live[1].get(), second);
    // A pointer that is no context changes nothing.
    ggml_v1_context stranger{};
    ggml_v1_free(&stranger);
    // The table is full again at this point, so a null result shows that freeing the stranger
    // released no slot.
    EXPECT_EQ(make_v1_context(16), nullptr);
}

TEST(V1Context, CallerBufferIsNotOwned) {
    alignas(16) static char buffer[2048];
    auto ctx = make_v1_context(sizeof(buffer), buffer);
    EXPECT_FALSE(ctx->mem_buffer_owned);
    ggml_v1_tensor * t = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_I16, 4, 4);
    // The arena starts at the first byte of the caller's buffer: the object header sits there and
    // the tensor struct follows it directly.
    EXPECT_EQ(static_cast<void *>(ctx->objects_begin), static_cast<void *>(buffer));
    EXPECT_EQ(reinterpret_cast<char *>(t), buffer + sizeof(ggml_v1_object));
}

TEST(V1Context, DupAndViewTakeShapeNotStrides) {
    auto ctx = make_v1_context(4096);
    ggml_v1_tensor * t = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 3, 2);
    std::swap(t->nb[0], t->nb[1]); // as a transpose would leave them
    ggml_v1_tensor * view = ggml_v1_view_tensor(ctx.get(), t);
    EXPECT_EQ(view->data, t->data);
    // The source now has strides 12 and 4. The view gets packed strides computed from its extents,
    // 4 and 3 * 4 = 12, although it shares the source's data.
    EXPECT_EQ(view->nb[0], 4u);
    EXPECT_EQ(view->nb[1], 12u);
    ggml_v1_tensor * dup = ggml_v1_dup_tensor(ctx.get(), t);
    EXPECT_NE(dup->data, t->data);
    EXPECT_EQ(dup->ne[0], 3);
    EXPECT_EQ(dup->ne[1], 2);
    // The view counts as an object too, since it needs a tensor struct of its own even without
    // data of its own.
    EXPECT_EQ(ctx->n_objects, 3);
    EXPECT_EQ(ctx->objects_begin->next->next, ctx->objects_end);

    testing::internal::CaptureStdout();
    ggml_v1_print_objects(ctx.get());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("ggml_v1_print_objects: objects in context ", 0), 0u);
    // This matches the first tensor: its payload begins after a 32-byte header, and 3 * 2 floats
    // take 24 bytes, padded to 32, which with the 160-byte struct makes 192. The addresses in the
    // output vary from run to run, so just the fixed parts are compared.
    EXPECT_NE(out.find(" - ggml_v1_object: offset = 32, size = 192, next = "), std::string::npos);
    EXPECT_NE(out.find("ggml_v1_print_objects: --- end ---\n"), std::string::npos);
}

// One row per element type. Each set value is stored in that type and read back as the other kind
// of number, so the expected results show both conversions. For I8, 0x1FF keeps the byte 0xFF,
// read as -1; for I16, 0x18000 keeps 0x8000, read as -32768. For I32, floats near 123456789 are 8
// apart, which gives 123456792. For F16, 2049 lies midway between 2048 and 2050 and goes to the
// even 2048.
struct access_case {
    const char * name;
    ggml_v1_type type;
    float        set_f32;
    int32_t      set_i32;
    int32_t      got_i32_after_f32;
    float        got_f32_after_i32;
};
TEST_ROW_NAME(access_case, name)

const access_case k_access_cases[] = {
    { "i8_keeps_low_bits", GGML_V1_TYPE_I8, -2.7f, 0x1FF, -2, -1.0f },
    { "i16_keeps_low_bits", GGML_V1_TYPE_I16, 2.7f, 0x18000, 2, -32768.0f },
    { "i32_truncates_toward_zero", GGML_V1_TYPE_I32, -2.7f, 123456789, -2, 123456792.0f },
    { "f16_rounds_to_half", GGML_V1_TYPE_F16, 2.7f, 2049, 2, 2048.0f },
    { "f32", GGML_V1_TYPE_F32, 2.7f, -5, 2, -5.0f },
};

class V1Access : public testing::TestWithParam<access_case> {};

TEST_P(V1Access, ConvertsByElementType) {
    const access_case & c = GetParam();
    auto ctx = make_v1_context(4096);
    // Rows are filled through nb[1]: pad the rows and check the padding stays untouched.
    ggml_v1_tensor * t = ggml_v1_new_tensor_2d(ctx.get(), c.type, 6, 3);
    // The pattern must be written while ne[0] is still 6, so that it also covers the two elements
    // per row that become padding. Shrinking ne[0] afterwards leaves nb[1] at six elements.
    memset(t->data, 0x5A, ggml_v1_nbytes(t));
    t->ne[0] = 4;
    ggml_v1_set_f32(t, c.set_f32);
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 6; ++i) {
            // The 1d accessors count elements from the start of the data and ignore the row
            // extent, so row r starts at flat index r * 6, not r * 4.
            const int flat = r * 6 + i;
            if (i < 4) {
                EXPECT_EQ(ggml_v1_get_i32_1d(t, flat), c.got_i32_after_f32) << flat;
            } else {
                EXPECT_EQ(static_cast<unsigned char *>(t->data)[flat * t->nb[0]], 0x5A) << flat;
            }
        }
    }
    ggml_v1_set_i32(t, c.set_i32);
    // Flat index 7 is row 1, column 1, which the fill reaches through nb[1].
    EXPECT_EQ(ggml_v1_get_f32_1d(t, 7), c.got_f32_after_i32);
    ggml_v1_set_i32_1d(t, 1, c.set_i32);
    EXPECT_EQ(ggml_v1_get_f32_1d(t, 1), c.got_f32_after_i32);
    ggml_v1_set_f32_1d(t, 2, c.set_f32);
    EXPECT_EQ(ggml_v1_get_i32_1d(t, 2), c.got_i32_after_f32);
    ggml_v1_set_zero(t);
    // Flat index 11 is row 1, column 5, a padding element that held 0x5A until now. Clearing goes
    // by byte count from the start of the data, not row by row, so padding within the first 12
    // elements is wiped as well.
    EXPECT_EQ(ggml_v1_get_f32_1d(t, 11), 0.0f); // nbytes of the 4 x 3 shape
}

INSTANTIATE_TEST_SUITE_P(Types, V1Access, testing::ValuesIn(k_access_cases), test_names::param_name);

TEST(V1Access, I8ReadsSignExtended) {
    auto ctx = make_v1_context(1024);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_I8, 1);
    *static_cast<uint8_t *>(t->data) = 0xFF;
    // The raw byte 0xFF bypasses the setters; a zero-extending read would return 255.
    EXPECT_EQ(ggml_v1_get_i32_1d(t, 0), -1);
    EXPECT_EQ(ggml_v1_get_f32_1d(t, 0), -1.0f);
}

TEST(V1Access, F16FillReadsBack) {
    auto ctx = make_v1_context(1024);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F16, 9);
    ggml_v1_set_f32(t, 1.0f);
    for (int i = 0; i < 9; ++i) {
        // 1.0 is exact in half precision, so plain equality holds.
        EXPECT_EQ(ggml_v1_get_f32_1d(t, i), 1.0f);
    }
}

using V1AccessDeathTest = testing::Test;

TEST_F(V1AccessDeathTest, MisuseAsserts) {
    auto ctx = make_v1_context(4096);
    ggml_v1_tensor * q = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_Q4_0, 32);
    // EXPECT_DEATH runs its statement in a child process, so the abort leaves this process and its
    // tensors usable for the checks that follow.
    EXPECT_DEATH(ggml_v1_get_f32_1d(q, 0), "GGML_V1_ASSERT: .*element-access.cpp:[0-9]+: false");
    EXPECT_DEATH(ggml_v1_set_f32(q, 1.0f), "GGML_V1_ASSERT: .*: false");
    ggml_v1_tensor * f = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 2, 2);
    // The strides become 8 and 4, so nb[0] no longer equals sizeof(float) and elements are not
    // contiguous, which the 1d accessors require.
    std::swap(f->nb[0], f->nb[1]);
    EXPECT_DEATH(ggml_v1_get_f32_1d(f, 0), "GGML_V1_ASSERT: .*: tensor->nb\\[0\\] == sizeof\\(float\\)");
    EXPECT_DEATH(ggml_v1_set_i32_1d(f, 0, 1), "tensor->nb\\[0\\] == sizeof\\(float\\)");
    // A type value beyond the table: nothing read, nothing written.
    f->type = static_cast<ggml_v1_type>(GGML_V1_TYPE_COUNT + 1);
    EXPECT_EQ(ggml_v1_get_i32_1d(f, 0), 0);
    EXPECT_EQ(ggml_v1_get_f32_1d(f, 0), 0.0f);
}

TEST(V1Time, ClocksMoveForward) {
    // one clock in two units: the milliseconds lie between the microseconds read around them,
    // however long the process waits between the reads
    const int64_t us = ggml_v1_time_us();
    const int64_t ms = ggml_v1_time_ms();
    const int64_t us_after = ggml_v1_time_us();
    EXPECT_GE(us_after, us);
    EXPECT_GE(ggml_v1_time_ms(), ms);
    // Both bounds rely on integer division rounding down. With reads of 5999 and 7001
    // microseconds, ms must lie between 5 and 7.
    EXPECT_GE(ms, us / 1000);
    EXPECT_LE(ms, us_after / 1000);
    EXPECT_EQ(ggml_v1_cycles_per_ms(), 1000);
    EXPECT_GE(ggml_v1_cycles(), 0);
}

} // namespace
