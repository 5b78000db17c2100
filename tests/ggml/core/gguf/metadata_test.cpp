// The GGUF metadata API: typed pairs and their checks, copying and removing pairs, tensor infos and
// their offsets, and a "general.alignment" pair that the layout follows.
#include "gguf/gguf-impl.h"
#include "gguf_builder.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds small contexts, edits them through the public calls and compares the result with values
// worked out by hand, with a plain search, or with the bytes of an image made by gguf_builder.
// Most checks go through the getters; a few look straight into the context's kv, infos and size
// members. Broken preconditions abort the process, so those calls run inside EXPECT_DEATH, whose
// child process leaves the parent's context usable. The later tests stress the name lookup,
// concurrent reading and large counts.
ggml_ptr tensor_context() {
    return ggml_ptr(ggml_init({ 1 << 20, nullptr, false }));
}

// An I8 element is one byte, so n is also the tensor's size in bytes and the expected offsets can
// be worked out directly from it.
ggml_tensor * named_i8(ggml_context * ctx, const char * name, int64_t n) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, n);
    ggml_set_name(t, name);
    return t;
}

// Collects the offsets in info order, so a whole layout can be compared in one expectation.
std::vector<size_t> offsets_of(const gguf_context * ctx) {
    std::vector<size_t> out;
    for (int i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        out.push_back(gguf_get_tensor_offset(ctx, i));
    }
    return out;
}

TEST(GgufMetadata, EmptyContextIsAVersion3HeaderPaddedTo32) {
    gguf_ptr ctx(gguf_init_empty());
    EXPECT_EQ(gguf_get_version(ctx.get()), 3);
    EXPECT_EQ(gguf_get_alignment(ctx.get()), 32u);
    EXPECT_EQ(gguf_get_data_offset(ctx.get()), 0u);
    EXPECT_EQ(gguf_get_data(ctx.get()), nullptr);
    EXPECT_EQ(gguf_get_n_kv(ctx.get()), 0);
    EXPECT_EQ(gguf_get_n_tensors(ctx.get()), 0);
    // The header alone is 4 bytes of magic, 4 of version and two 8-byte counts, 24 in all, which
    // the alignment rounds up to 32.
    EXPECT_EQ(gguf_get_meta_size(ctx.get()), 32u);
    EXPECT_EQ(gguf_find_key(ctx.get(), "x"), -1);
}

TEST(GgufMetadata, TypeNamesFollowTheTable) {
    // The position in this table is the type's number, so the order matters. A type added to the
    // end of the enum without a name here leaves a null entry, and the comparison fails.
    const char * names[GGUF_TYPE_COUNT] = { "u8", "i8", "u16", "i16", "u32", "i32", "f32",
                                            "bool", "str", "arr", "u64", "i64", "f64" };
    for (int t = 0; t < GGUF_TYPE_COUNT; ++t) {
        EXPECT_STREQ(gguf_type_name(static_cast<gguf_type>(t)), names[t]);
    }
}

TEST(GgufMetadata, TypedSettersAndGettersRoundTrip) {
    gguf_ptr ctx(gguf_init_empty());
    gguf_context * c = ctx.get();
    // Most integers lie near the limit of their type, so a getter or setter of the wrong width or
    // sign shows: 250 read as a signed byte would be -6.
    gguf_set_val_u8(c, "u8", 250);
    gguf_set_val_i8(c, "i8", -120);
    gguf_set_val_u16(c, "u16", 65000);
    gguf_set_val_i16(c, "i16", -32000);
    gguf_set_val_u32(c, "u32", 4000000000u);
    gguf_set_val_i32(c, "i32", -2000000000);
    gguf_set_val_f32(c, "f32", 0.25f);
    gguf_set_val_u64(c, "u64", UINT64_MAX);
    gguf_set_val_i64(c, "i64", INT64_MIN);
    gguf_set_val_f64(c, "f64", 1e300);
    gguf_set_val_bool(c, "bool", true);
    gguf_set_val_str(c, "str", "text");
    // The reads below use fixed indices that follow the order of the setters, so a wrong count
    // must stop the test here.
    ASSERT_EQ(gguf_get_n_kv(c), 12);
    EXPECT_EQ(gguf_get_val_u8(c, 0), 250);
    EXPECT_EQ(gguf_get_val_i8(c, 1), -120);
    EXPECT_EQ(gguf_get_val_u16(c, 2), 65000);
    EXPECT_EQ(gguf_get_val_i16(c, 3), -32000);
    EXPECT_EQ(gguf_get_val_u32(c, 4), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(c, 5), -2000000000);
    EXPECT_EQ(gguf_get_val_f32(c, 6), 0.25f);
    EXPECT_EQ(gguf_get_val_u64(c, 7), UINT64_MAX);
    EXPECT_EQ(gguf_get_val_i64(c, 8), INT64_MIN);
    EXPECT_EQ(gguf_get_val_f64(c, 9), 1e300);
    EXPECT_TRUE(gguf_get_val_bool(c, 10));
    EXPECT_STREQ(gguf_get_val_str(c, 11), "text");
    EXPECT_EQ(gguf_get_kv_type(c, 9), GGUF_TYPE_FLOAT64);
    EXPECT_STREQ(gguf_get_key(c, 9), "f64");
    uint32_t raw = 0;
    // Reads the value through the untyped pointer; memcpy makes no assumption about its alignment.
    memcpy(&raw, gguf_get_val_data(c, 4), sizeof(raw));
    EXPECT_EQ(raw, 4000000000u);
}

TEST(GgufMetadata, ArraySettersCopyTheElements) {
    gguf_ptr ctx(gguf_init_empty());
    int16_t vals[3] = { -1, 2, -3 };
    const char * strs[2] = { "x", "yz" };
    gguf_set_arr_data(ctx.get(), "ints", GGUF_TYPE_INT16, vals, 3);
    gguf_set_arr_str(ctx.get(), "strs", strs, 2);
    // Changes the caller's array after the call; the stored element must still be -1.
    vals[0] = 99;
    EXPECT_EQ(gguf_get_arr_type(ctx.get(), 0), GGUF_TYPE_INT16);
    EXPECT_EQ(gguf_get_arr_n(ctx.get(), 0), 3);
    EXPECT_EQ(static_cast<const int16_t *>(gguf_get_arr_data(ctx.get(), 0))[0], -1);
    EXPECT_EQ(gguf_get_arr_type(ctx.get(), 1), GGUF_TYPE_STRING);
    EXPECT_STREQ(gguf_get_arr_str(ctx.get(), 1, 1), "yz");

    // An array of no elements makes the allocator print a warning on stdout. It is captured to
    // keep the test output quiet and to pin its exact text.
    testing::internal::CaptureStdout();
    gguf_set_arr_data(ctx.get(), "empty", GGUF_TYPE_FLOAT32, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_calloc!\n");
    EXPECT_EQ(gguf_get_arr_n(ctx.get(), 2), 0);
    // With no elements the data pointer must be null, while the pair itself still exists with a
    // count of 0.
    EXPECT_EQ(gguf_get_arr_data(ctx.get(), 2), nullptr);
}

TEST(GgufMetadata, SettingAnExistingKeyReplacesItsTypeAndValue) {
    gguf_ptr ctx(gguf_init_empty());
    gguf_set_val_u32(ctx.get(), "k", 7);
    // The second setter changes the type as well as the value, so the old number must give way to
    // a string in the same slot, leaving one pair.
    gguf_set_val_str(ctx.get(), "k", "now a string");
    ASSERT_EQ(gguf_get_n_kv(ctx.get()), 1);
    EXPECT_EQ(gguf_get_kv_type(ctx.get(), 0), GGUF_TYPE_STRING);
    EXPECT_STREQ(gguf_get_val_str(ctx.get(), 0), "now a string");
    // A value taken from the context itself survives being stored back.
    gguf_set_val_str(ctx.get(), "k", gguf_get_val_str(ctx.get(), 0));
    EXPECT_STREQ(gguf_get_val_str(ctx.get(), 0), "now a string");
    // The typed getter checks the stored type and does not convert. The expected text is a regular
    // expression, hence the escaped brackets.
    EXPECT_DEATH(gguf_get_val_u32(ctx.get(), 0), "GGML_ASSERT: .*: ctx->kv\\[key_id\\].type == GGUF_TYPE_UINT32");
}

// Contract violations end in the fatal report with the condition that was broken.
TEST(GgufMetadataDeathTest, ContractViolationsNameTheirCondition) {
    gguf_ptr ctx(gguf_init_empty());
    gguf_set_val_i32(ctx.get(), "i", 1);
    gguf_set_val_str(ctx.get(), "s", "x");
    gguf_context * c = ctx.get();
    // With two pairs, index 2 is the first one past the end; the next line tries the other side
    // with -1.
    EXPECT_DEATH(gguf_get_key(c, 2), "key_id >= 0 && key_id < gguf_get_n_kv\\(ctx\\)");
    EXPECT_DEATH(gguf_get_val_i32(c, -1), "key_id >= 0 && key_id < gguf_get_n_kv\\(ctx\\)");
    EXPECT_DEATH(gguf_get_val_u32(c, 0), "ctx->kv\\[key_id\\].type == GGUF_TYPE_UINT32");
    EXPECT_DEATH(gguf_get_arr_n(c, 0), "ctx->kv\\[key_id\\].type == GGUF_TYPE_ARRAY");
    // Pair 1 is a string, which has no plain value bytes to point at, so the raw getter refuses
    // it.
    EXPECT_DEATH(gguf_get_val_data(c, 1), "ctx->kv\\[key_id\\].type != GGUF_TYPE_STRING");
    EXPECT_DEATH(gguf_set_arr_data(c, "a", GGUF_TYPE_COUNT, nullptr, 0), "0 <= type && type < GGUF_TYPE_COUNT");
    EXPECT_DEATH(gguf_set_tensor_type(c, "missing", GGML_TYPE_F16), "false && \"tensor not found\"");
    // 48 is a non-zero u32 but not a power of two. The next line gives a valid number as a string,
    // and both end in the same message.
    EXPECT_DEATH(gguf_set_val_u32(c, "general.alignment", 48), "general.alignment must be a non-zero power-of-two u32");
    EXPECT_DEATH(gguf_set_val_str(c, "general.alignment", "32"), "general.alignment must be a non-zero power-of-two u32");

    ggml_ptr tctx = tensor_context();
    ggml_tensor * t = named_i8(tctx.get(), "t", 4);
    // This first add happens in the parent process, so the one inside EXPECT_DEATH is the
    // duplicate.
    gguf_add_tensor(c, t);
    EXPECT_DEATH(gguf_add_tensor(c, t), "false && \"duplicated tensor name\"");
}

TEST(GgufMetadata, SetKvOverwritesInPlaceAndAppendsNewKeysInOrder) {
    gguf_ptr dst(gguf_init_empty());
    gguf_set_val_u32(dst.get(), "b", 1);
    gguf_set_val_str(dst.get(), "x", "kept");
    gguf_ptr src(gguf_init_empty());
    const char * strs[2] = { "p", "q" };
    gguf_set_val_f32(src.get(), "a", 2.0f);
    gguf_set_arr_str(src.get(), "b", strs, 2);
    gguf_set_val_bool(src.get(), "c", true);

    // The key b exists in both contexts and keeps index 0 while turning from a number into a
    // string array; x is untouched; a and c are appended in the order they have in src.
    gguf_set_kv(dst.get(), src.get());
    ASSERT_EQ(gguf_get_n_kv(dst.get()), 4);
    const char * keys[4] = { "b", "x", "a", "c" };
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(gguf_get_key(dst.get(), i), keys[i]);
    }
    EXPECT_STREQ(gguf_get_arr_str(dst.get(), 0, 1), "q");
    EXPECT_STREQ(gguf_get_val_str(dst.get(), 1), "kept");
    EXPECT_EQ(gguf_get_val_f32(dst.get(), 2), 2.0f);

    // Copying a context into itself changes nothing.
    gguf_set_kv(dst.get(), dst.get());
    ASSERT_EQ(gguf_get_n_kv(dst.get()), 4);
    EXPECT_STREQ(gguf_get_arr_str(dst.get(), 0, 0), "p");
    EXPECT_STREQ(gguf_get_val_str(dst.get(), 1), "kept");
}

TEST(GgufMetadata, RemoveKeyShiftsTheLaterPairs) {
    gguf_ptr ctx(gguf_init_empty());
    const int32_t ints[2] = { 1, 2 };
    gguf_set_val_u8(ctx.get(), "a", 1);
    gguf_set_arr_data(ctx.get(), "b", GGUF_TYPE_INT32, ints, 2);
    gguf_set_val_str(ctx.get(), "c", "z");

    // Removing a key that is not there is allowed and changes nothing.
    gguf_remove_key(ctx.get(), "missing");
    EXPECT_EQ(gguf_get_n_kv(ctx.get()), 3);
    // Taking out the middle pair moves c from index 2 to 1, and a lookup by name must follow the
    // move.
    gguf_remove_key(ctx.get(), "b");
    ASSERT_EQ(gguf_get_n_kv(ctx.get()), 2);
    EXPECT_EQ(gguf_find_key(ctx.get(), "c"), 1);
    EXPECT_STREQ(gguf_get_val_str(ctx.get(), 1), "z");
    gguf_remove_key(ctx.get(), "a");
    gguf_remove_key(ctx.get(), "c");
    EXPECT_EQ(gguf_get_n_kv(ctx.get()), 0);
    // The metadata shrinks back to the bare padded header once the last pair is gone.
    EXPECT_EQ(gguf_get_meta_size(ctx.get()), 32u);
}

TEST(GgufMetadata, TensorOffsetsArePaddedSizesInOrder) {
    ggml_ptr tctx = tensor_context();
    gguf_ptr ctx(gguf_init_empty());
    gguf_add_tensor(ctx.get(), named_i8(tctx.get(), "a", 10));
    gguf_add_tensor(ctx.get(), named_i8(tctx.get(), "b", 100));
    gguf_add_tensor(ctx.get(), named_i8(tctx.get(), "c", 3));
    // Sizes are padded to 32: a takes 32 bytes for its 10, b takes 128 for its 100, so c starts at
    // 32 + 128 = 160.
    EXPECT_EQ(offsets_of(ctx.get()), (std::vector<size_t>{ 0, 32, 160 }));

    static const uint8_t forty[40] = {};
    // Giving a 40 bytes raises its padded size from 32 to 64, and both later tensors move up by
    // 32.
    gguf_set_tensor_data(ctx.get(), "a", forty, sizeof(forty));
    EXPECT_EQ(offsets_of(ctx.get()), (std::vector<size_t>{ 0, 64, 192 }));

    // A changed type alone keeps the layout until the new data is given.
    gguf_set_tensor_type(ctx.get(), "b", GGML_TYPE_F32);
    EXPECT_EQ(gguf_get_tensor_type(ctx.get(), 1), GGML_TYPE_F32);
    EXPECT_EQ(offsets_of(ctx.get()), (std::vector<size_t>{ 0, 64, 192 }));
}

// Offsets and the data section's size past 4 GiB survive the layout, the written header and a
// read of it. The tensors are records only: the header is written and read without data.
TEST(GgufMetadata, OffsetsPast32BitsRoundTrip) {
    // The true flag means no data is allocated, so tensors of several GiB cost only their records;
    // the pool has room for four and three are used.
    ggml_ptr tctx(ggml_init({ 4 * ggml_tensor_overhead(), nullptr, true }));
    gguf_ptr ctx(gguf_init_empty());
    const int64_t three_gib = INT64_C(3) << 30;
    gguf_add_tensor(ctx.get(), named_i8(tctx.get(), "a", three_gib));
    gguf_add_tensor(ctx.get(), named_i8(tctx.get(), "b", three_gib + 1));
    gguf_add_tensor(ctx.get(), named_i8(tctx.get(), "c", 5));
    // 3 GiB is already a multiple of 32, so b starts exactly there. The one extra byte in b costs
    // a full 32, which puts c at 6442450976, beyond what 32 bits can hold.
    const std::vector<size_t> expected{ 0, (size_t) three_gib, (size_t) (2 * three_gib + 32) };
    EXPECT_EQ(offsets_of(ctx.get()), expected);

    std::vector<uint8_t> meta(gguf_get_meta_size(ctx.get()));
    gguf_get_meta_data(ctx.get(), meta.data());
    gguf_ptr back(gguf_init_from_buffer(meta.data(), meta.size(), { true, nullptr }));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(offsets_of(back.get()), expected);
    // The data section also counts the padding after c: its 5 bytes take 32, so the size is c's
    // offset plus 32.
    EXPECT_EQ(back->size, (size_t) (2 * three_gib + 64));
    // The info holds the size without padding, one byte more than 3 GiB.
    EXPECT_EQ(back->infos[1].size, (size_t) three_gib + 1);
}

TEST(GgufMetadata, InfosDropTrailingUnitDimensions) {
    ggml_ptr tctx = tensor_context();
    gguf_ptr ctx(gguf_init_empty());
    ggml_tensor * a = ggml_new_tensor_4d(tctx.get(), GGML_TYPE_F32, 4, 1, 1, 1);
    ggml_tensor * b = ggml_new_tensor_4d(tctx.get(), GGML_TYPE_F32, 4, 1, 5, 1);
    ggml_set_name(a, "a");
    ggml_set_name(b, "b");
    gguf_add_tensor(ctx.get(), a);
    gguf_add_tensor(ctx.get(), b);
    const gguf_tensor_info & ia = ctx->infos[0];
    const gguf_tensor_info & ib = ctx->infos[1];
    // Only ones at the end are dropped: {4, 1, 1, 1} becomes one dimension, while {4, 1, 5, 1}
    // keeps three because its inner 1 stands before a 5.
    EXPECT_EQ(ia.n_dims, 1u);
    EXPECT_EQ(ib.n_dims, 3u);
    EXPECT_EQ(ib.ne[0], 4u);
    EXPECT_EQ(ib.ne[1], 1u);
    EXPECT_EQ(ib.ne[2], 5u);
    // 4 * 1 * 5 floats of 4 bytes make 80.
    EXPECT_EQ(ib.size, 80u);
    // The info refers to the tensor's own memory; adding a tensor does not copy its data.
    EXPECT_EQ(ib.data, b->data);
}

TEST(GgufMetadata, AlignmentPairSetsTheLayout) {
    ggml_ptr tctx = tensor_context();
    gguf_ptr ctx(gguf_init_empty());
    gguf_add_tensor(ctx.get(), named_i8(tctx.get(), "a", 10));
    gguf_add_tensor(ctx.get(), named_i8(tctx.get(), "b", 100));
    gguf_add_tensor(ctx.get(), named_i8(tctx.get(), "c", 3));

    // Set after the tensors were added, so offsets already fixed at 32 must be laid out again: 10
    // bytes now take 64 and 100 take 128.
    gguf_set_val_u32(ctx.get(), "general.alignment", 64);
    EXPECT_EQ(gguf_get_alignment(ctx.get()), 64u);
    EXPECT_EQ(offsets_of(ctx.get()), (std::vector<size_t>{ 0, 64, 192 }));

    gguf_ptr copy(gguf_init_empty());
    // The copied alignment pair must take effect in the destination as well, not merely be listed
    // there.
    gguf_set_kv(copy.get(), ctx.get());
    EXPECT_EQ(gguf_get_alignment(copy.get()), 64u);

    // Without the pair the default of 32 applies again and the offsets return to the denser
    // layout.
    gguf_remove_key(ctx.get(), "general.alignment");
    EXPECT_EQ(gguf_get_alignment(ctx.get()), 32u);
    EXPECT_EQ(offsets_of(ctx.get()), (std::vector<size_t>{ 0, 32, 160 }));
}

TEST(GgufMetadata, ABoolStoredAsAnyNonZeroByteIsTrue) {
    gguf_builder b;
    b.header(0, 2);
    // Written as a raw byte, because the bool setter takes a C++ bool and could not produce a 2.
    b.key("flag.two", GGUF_TYPE_BOOL).u8(2);
    b.key("flag.zero", GGUF_TYPE_BOOL).u8(0);
    gguf_context * ctx = gguf_init_from_buffer(b.bytes.data(), b.bytes.size(), {true, nullptr});
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(gguf_get_val_bool(ctx, gguf_find_key(ctx, "flag.two")));
    EXPECT_FALSE(gguf_get_val_bool(ctx, gguf_find_key(ctx, "flag.zero")));
    gguf_free(ctx);
}

} // namespace

namespace {

// Pairs as an outside file may hold them: strings with zero bytes inside, an empty and a long
// member of a string array, a key of 70000 characters, bools stored as other bytes, and an array
// of every element type.
std::vector<uint8_t> hostile_pairs_image() {
    // The explicit length keeps the zero byte and what follows it; without it the string would end
    // after "ab".
    const std::string nul_str("ab\0cd", 5);
    const std::string long_key = "k." + std::string(70000, 'x');
    gguf_builder b;
    // Five pairs are written by hand and eleven by the loop, one for each of the 13 types except
    // string and array.
    b.header(0, 5 + 11);
    b.kv_str("str.nul", nul_str);
    b.arr_head("arr.str", GGUF_TYPE_STRING, 4).str(std::string("\0", 1)).str("").str(nul_str).str(std::string(100000, 'y'));
    b.kv_str(long_key, "v");
    b.arr_head("arr.bool", GGUF_TYPE_BOOL, 3).u8(0).u8(2).u8(255);
    b.arr_head("arr.empty", GGUF_TYPE_UINT8, 0);
    for (int t = 0; t < GGUF_TYPE_COUNT; ++t) {
        if (t == GGUF_TYPE_STRING || t == GGUF_TYPE_ARRAY) {
            continue;
        }
        const size_t size = gguf_get_type_traits((gguf_type) t)->size;
        b.arr_head("arr." + std::to_string(t), (uint32_t) t, 2);
        for (size_t i = 0; i < 2 * size; ++i) {
            // Gives each byte of an array its own value, 0x80 to 0x8F for an 8-byte type, so bytes
            // that are swapped, dropped or normalised show. In the bool array it also gives values
            // other than 0 and 1.
            b.u8((uint8_t) (0x80 + i));
        }
    }
    // The library pads its metadata to 32 as well, so the image can be compared with it in full.
    return b.pad(32).bytes;
}

TEST(GgufMetadata, SetKvCopiesEveryByteOfOutsidePairs) {
    const std::vector<uint8_t> image = hostile_pairs_image();
    gguf_ptr src(gguf_init_from_buffer(image.data(), image.size(), { true, nullptr }));
    ASSERT_NE(src, nullptr);
    gguf_ptr copy(gguf_init_empty());
    gguf_set_kv(copy.get(), src.get());

    // With no tensors the copy's metadata is the image itself, byte for byte.
    std::vector<uint8_t> meta(gguf_get_meta_size(copy.get()));
    // The buffer must already have the size reported by gguf_get_meta_size, since this call is
    // given no length.
    gguf_get_meta_data(copy.get(), meta.data());
    // Must hold before the comparison below, which reads as many bytes from the image as meta has.
    ASSERT_EQ(meta.size(), image.size());
    // Finds the position of the first difference, so that a failure prints one number and not the
    // whole image.
    const auto diff = std::mismatch(meta.begin(), meta.end(), image.begin());
    EXPECT_TRUE(diff.first == meta.end()) << "first difference at byte " << (diff.first - meta.begin());

    // and reads back with the same strings, zero bytes included
    gguf_ptr back(gguf_init_from_buffer(meta.data(), meta.size(), { true, nullptr }));
    ASSERT_NE(back, nullptr);
    const int id = gguf_find_key(back.get(), "str.nul");
    ASSERT_GE(id, 0);
    // Checks the stored length, because a comparison of C strings would stop at the zero byte
    // after two characters.
    EXPECT_EQ(back->kv[id].value.str.n, 5u);
}

// A file may repeat a key; its lookups find the first pair, so a copy must hold that one.
TEST(GgufMetadata, SetKvCopiesTheFirstOfRepeatedKeys) {
    gguf_builder b;
    b.header(0, 4);
    // dup stands at indices 0, 2 and 3 with different types and values, so a copy that let a later
    // one win would show.
    b.kv_u32("dup", 1).kv_str("other", "o").kv_str("dup", "two").kv_u32("dup", 3);
    gguf_ptr src(gguf_init_from_buffer(b.bytes.data(), b.bytes.size(), { true, nullptr }));
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(gguf_get_val_u32(src.get(), gguf_find_key(src.get(), "dup")), 1u);

    gguf_ptr copy(gguf_init_empty());
    gguf_set_kv(copy.get(), src.get());
    // Four pairs with two distinct names leave two in the copy.
    ASSERT_EQ(gguf_get_n_kv(copy.get()), 2);
    const int id = gguf_find_key(copy.get(), "dup");
    ASSERT_EQ(id, 0);
    // Checked before the value is read, since the u32 getter aborts on any other type.
    ASSERT_EQ(gguf_get_kv_type(copy.get(), id), GGUF_TYPE_UINT32);
    EXPECT_EQ(gguf_get_val_u32(copy.get(), id), 1u);

    // copied into itself, the first pair stays too
    gguf_set_kv(src.get(), src.get());
    EXPECT_EQ(gguf_get_val_u32(src.get(), gguf_find_key(src.get(), "dup")), 1u);
}

// Pointers handed out by the getters stay valid until their own pair is removed or overwritten:
// other pairs coming, going and changing (which moves the pair array) leave them alone.
TEST(GgufMetadata, GetterPointersOutliveEditsOfOtherPairs) {
    gguf_ptr ctx(gguf_init_empty());
    gguf_context * c = ctx.get();
    const int32_t ints[3] = { 7, 8, 9 };
    const char * strs[2] = { "first", "second" };
    gguf_set_val_u8(c, "early", 1);
    gguf_set_val_str(c, "s", "value");
    gguf_set_arr_data(c, "ints", GGUF_TYPE_INT32, ints, 3);
    gguf_set_arr_str(c, "strs", strs, 2);
    // All four pointers are taken before the edits and are not fetched again, so the expectations
    // at the end read through the old addresses.
    const char *    key     = gguf_get_key(c, gguf_find_key(c, "s"));
    const char *    val     = gguf_get_val_str(c, gguf_find_key(c, "s"));
    const int32_t * elems   = static_cast<const int32_t *>(gguf_get_arr_data(c, gguf_find_key(c, "ints")));
    const char *    element = gguf_get_arr_str(c, gguf_find_key(c, "strs"), 1);

    // Adds enough pairs that the array holding them has to grow while the pointers are held.
    for (int i = 0; i < 200; ++i) {
        gguf_set_val_i32(c, ("k" + std::to_string(i)).c_str(), i);
    }
    // Removes the pair in front of s, which shifts s from index 1 to 0; only its position may
    // change, not its key and value storage.
    gguf_remove_key(c, "early");
    gguf_set_val_str(c, "k5", "overwritten");
    gguf_remove_key(c, "k7");

    EXPECT_STREQ(key, "s");
    EXPECT_STREQ(val, "value");
    EXPECT_EQ(elems[2], 9);
    EXPECT_STREQ(element, "second");
    EXPECT_EQ(gguf_find_key(c, "s"), 0);
    EXPECT_EQ(gguf_find_key(c, "early"), -1);
    // An empty name is a valid question and finds nothing here.
    EXPECT_EQ(gguf_find_key(c, ""), -1);
}

// Every function that takes a pair index checks it, below 0 and at or past the count, before it
// looks at the pair.
struct key_id_case {
    // Becomes part of the generated test's name, so it has to differ between rows.
    const char * name;
    // The table fills this with lambdas that capture nothing, which convert to a plain function
    // pointer. One signature covers getters of every return type because each lambda discards its
    // result.
    void (*call)(const gguf_context * ctx, int key_id);
};
TEST_ROW_NAME(key_id_case, name)

const key_id_case k_key_id_cases[] = {
    { "get_key",      [](const gguf_context * c, int id) { (void) gguf_get_key(c, id); } },
    { "get_kv_type",  [](const gguf_context * c, int id) { (void) gguf_get_kv_type(c, id); } },
    { "get_arr_type", [](const gguf_context * c, int id) { (void) gguf_get_arr_type(c, id); } },
    { "get_arr_n",    [](const gguf_context * c, int id) { (void) gguf_get_arr_n(c, id); } },
    { "get_arr_data", [](const gguf_context * c, int id) { (void) gguf_get_arr_data(c, id); } },
    { "get_arr_str",  [](const gguf_context * c, int id) { (void) gguf_get_arr_str(c, id, 0); } },
    { "get_val_u8",   [](const gguf_context * c, int id) { (void) gguf_get_val_u8(c, id); } },
    { "get_val_i8",   [](const gguf_context * c, int id) { (void) gguf_get_val_i8(c, id); } },
    { "get_val_u16",  [](const gguf_context * c, int id) { (void) gguf_get_val_u16(c, id); } },
    { "get_val_i16",  [](const gguf_context * c, int id) { (void) gguf_get_val_i16(c, id); } },
    { "get_val_u32",  [](const gguf_context * c, int id) { (void) gguf_get_val_u32(c, id); } },
    { "get_val_i32",  [](const gguf_context * c, int id) { (void) gguf_get_val_i32(c, id); } },
    { "get_val_f32",  [](const gguf_context * c, int id) { (void) gguf_get_val_f32(c, id); } },
    { "get_val_u64",  [](const gguf_context * c, int id) { (void) gguf_get_val_u64(c, id); } },
    { "get_val_i64",  [](const gguf_context * c, int id) { (void) gguf_get_val_i64(c, id); } },
    { "get_val_f64",  [](const gguf_context * c, int id) { (void) gguf_get_val_f64(c, id); } },
    { "get_val_bool", [](const gguf_context * c, int id) { (void) gguf_get_val_bool(c, id); } },
    { "get_val_str",  [](const gguf_context * c, int id) { (void) gguf_get_val_str(c, id); } },
    { "get_val_data", [](const gguf_context * c, int id) { (void) gguf_get_val_data(c, id); } },
};

// Carries no state of its own; each row of the table is one parameter.
class GgufKeyIdDeathTest : public testing::TestWithParam<key_id_case> {};

TEST_P(GgufKeyIdDeathTest, OutOfRangeIndicesAreRefused) {
    gguf_ptr ctx(gguf_init_empty());
    const char * strs[1] = { "x" };
    gguf_set_arr_str(ctx.get(), "a", strs, 1);
    gguf_set_val_u32(ctx.get(), "b", 1);
    const int n_kv = gguf_get_n_kv(ctx.get());
    // With two pairs these are -1, 2 and 3. The same message is expected from every getter,
    // whatever the types of the pairs, so the range check has to come before the type check.
    for (const int id : { -1, n_kv, n_kv + 1 }) {
        EXPECT_DEATH(GetParam().call(ctx.get(), id), "key_id >= 0 && key_id < gguf_get_n_kv\\(ctx\\)") << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Getters, GgufKeyIdDeathTest, testing::ValuesIn(k_key_id_cases), test_names::param_name);

// The positions a search of every pair or info finds: the first of a repeated key.
int first_key(const gguf_context * ctx, const std::string & key) {
    // Reads every key through its index and never calls gguf_find_key, so its answer is
    // independent of the lookup being tested. The early return makes the first of repeated keys
    // win.
    for (int i = 0; i < gguf_get_n_kv(ctx); ++i) {
        if (key == gguf_get_key(ctx, i)) {
            return i;
        }
    }
    return -1;
}

// The same independent search for tensor names; -1 means the name is absent, as with
// gguf_find_tensor.
int first_tensor(const gguf_context * ctx, const std::string & name) {
    for (int i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        if (name == gguf_get_tensor_name(ctx, i)) {
            return i;
        }
    }
    return -1;
}

// Edits find their pairs and infos through an index; after every edit of a generated sequence,
// from each starting context, every name is where the search finds it.
TEST(GgufMetadata, EditsFindWhatASearchOfEveryPairFinds) {
    gguf_builder b;
    b.header(0, 5);
    // k3 stands at 0 and 2 and k1 at 1 and 4, so removing or overwriting the first of a repeated
    // key has a later one to deal with.
    b.kv_u32("k3", 1).kv_str("k1", "o").kv_str("k3", "two").kv_u32("k7", 3).kv_u32("k1", 4);
    const struct {
        const char * label;
        bool         read; // from a file with repeated keys, else empty
    } starts[] = { { "empty", false }, { "read_with_repeated_keys", true } };
    for (const auto & start : starts) {
        SCOPED_TRACE(start.label);
        gguf_ptr ctx(start.read ? gguf_init_from_buffer(b.bytes.data(), b.bytes.size(), { true, nullptr })
                                : gguf_init_empty());
        ASSERT_NE(ctx, nullptr);
        gguf_ptr other(gguf_init_empty());
        // Both names are within the k0 to k47 that the steps draw from, so copying this context
        // sometimes overwrites a pair and sometimes appends one.
        gguf_set_val_u32(other.get(), "k2", 9);
        gguf_set_val_str(other.get(), "k40", "x");
        // A step adds at most one tensor, so 3000 steps fit in the room for 4096 records. No
        // tensor data is allocated.
        ggml_ptr tensors(ggml_init({ 4096 * ggml_tensor_overhead(), nullptr, true }));
        // Starts from the same value for each context, so both go through the same sequence and a
        // failing step number can be reproduced.
        uint32_t state = 12345;
        const auto next = [&state](uint32_t n) {
            state = state * 1664525u + 1013904223u;
            // Drops the low 8 bits, which repeat after few steps in a generator of this kind, then
            // reduces to 0 to n - 1. n must not be 0.
            return (state >> 8) % n;
        };
        // Counts the tensors and numbers their names. Tensors are not removed, so t0 up to
        // t(n_added - 1) all exist.
        int n_added = 0;
        for (int step = 0; step < 3000; ++step) {
            const std::string key = "k" + std::to_string(next(48));
            // Out of eight draws, three set a number, one a string, two remove a key, one changes
            // tensor data or copies pairs, and one adds a tensor.
            switch (next(8)) {
                case 0: case 1: case 2: gguf_set_val_u32(ctx.get(), key.c_str(), (uint32_t) step); break;
                case 3:                 gguf_set_val_str(ctx.get(), key.c_str(), "s"); break;
                case 4: case 5:         gguf_remove_key(ctx.get(), key.c_str()); break;
                case 6:
                    // Without a tensor there is no name to choose, and next(0) would divide by
                    // zero.
                    if (n_added > 0 && step % 3 == 0) {
                        static const uint8_t data[100] = {};
                        const std::string name = "t" + std::to_string(next((uint32_t) n_added));
                        // The size is 1 to 100, within the array, so the offsets of later tensors
                        // move by varying amounts.
                        gguf_set_tensor_data(ctx.get(), name.c_str(), data, 1 + next(100));
                    } else {
                        // Odd steps copy from the other context and even ones copy the context
                        // into itself.
                        gguf_set_kv(ctx.get(), step % 2 ? other.get() : ctx.get());
                    }
                    break;
                default: {
                    const std::string name = "t" + std::to_string(n_added++);
                    gguf_add_tensor(ctx.get(), named_i8(tensors.get(), name.c_str(), 1 + step % 5));
                    break;
                }
            }
            // Probes every name the steps can draw, present or not; for an absent one both sides
            // must give -1.
            for (int k = 0; k < 48; ++k) {
                const std::string probe = "k" + std::to_string(k);
                ASSERT_EQ(gguf_find_key(ctx.get(), probe.c_str()), first_key(ctx.get(), probe)) << step << " " << probe;
            }
            // Checks all names while there are fewer than 16 tensors, including one not yet added.
            // After that the stride grows, for example to 3 at 40 tensors, which keeps the cost
            // per step nearly constant.
            for (int t = 0; t <= n_added; t += 1 + n_added / 16) {
                const std::string probe = "t" + std::to_string(t);
                ASSERT_EQ(gguf_find_tensor(ctx.get(), probe.c_str()), first_tensor(ctx.get(), probe)) << step;
            }
            // offsets: each info after the previous one's size padded to the alignment
            size_t offset = 0;
            for (int t = 0; t < gguf_get_n_tensors(ctx.get()); ++t) {
                ASSERT_EQ(gguf_get_tensor_offset(ctx.get(), t), offset) << step << " " << t;
                // Rounds up to the default alignment: a size of 33 takes 64. No key drawn here is
                // general.alignment, so 32 holds throughout.
                offset += (ctx->infos[t].size + 31) / 32 * 32;
            }
        }
    }
}

// Once edited, a context may be handed to several threads that only read it: their first reads
// of the offsets or of the metadata find the same layout, and none of them writes to the context
// unsynchronised (which the thread sanitizer reports).
TEST(GgufMetadata, EditedContextIsReadFromSeveralThreadsAtOnce) {
    ggml_ptr tctx = tensor_context();
    gguf_ptr ctx(gguf_init_empty());
    constexpr int n = 64;
    for (int i = 0; i < n; ++i) {
        gguf_add_tensor(ctx.get(), named_i8(tctx.get(), ("t" + std::to_string(i)).c_str(), 10));
    }
    static const uint8_t data[40] = {};
    gguf_set_tensor_data(ctx.get(), "t0", data, sizeof(data)); // every later offset moves
    std::vector<size_t> expected = { 0 };
    for (int i = 1; i < n; ++i) {
        // t0 now has 40 bytes and takes 64, and each other tensor takes 32 for its 10, so t1
        // starts at 64 and t63 at 64 + 62 * 32 = 2048.
        expected.push_back(64 + (size_t) (i - 1) * 32);
    }

    // The offsets are not read between the last edit and the start of the threads. A read here
    // would let any work left for the first reader finish early, and the threads would no longer
    // meet it together.
    const gguf_context * shared = ctx.get();
    constexpr int n_threads = 8;
    // Sized in advance so that each thread writes only its own element and no vector is resized
    // while they run.
    std::vector<std::vector<size_t>> offsets(n_threads);
    std::vector<size_t> meta_sizes(n_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; ++t) {
        threads.emplace_back([&, t] {
            offsets[t]    = offsets_of(shared);
            meta_sizes[t] = gguf_get_meta_size(shared);
        });
    }
    // The results may be read only after all threads have been joined.
    for (std::thread & th : threads) {
        th.join();
    }
    for (int t = 0; t < n_threads; ++t) {
        EXPECT_EQ(offsets[t], expected) << "thread " << t;
        EXPECT_EQ(meta_sizes[t], gguf_get_meta_size(shared)) << "thread " << t;
    }
}

// Building a context of very many pairs and infos, and copying its pairs, looks up each name once:
// a search of every pair or info per edit took minutes at these counts.
TEST(GgufMetadata, ManyPairsAndInfosAreBuiltWithoutASearchPerEdit) {
    constexpr int n = 200000;
    gguf_ptr src(gguf_init_empty());
    for (int i = 0; i < n; ++i) {
        gguf_set_val_u32(src.get(), ("key." + std::to_string(i)).c_str(), (uint32_t) i);
    }
    gguf_ptr copy(gguf_init_empty());
    gguf_set_kv(copy.get(), src.get());
    ASSERT_EQ(gguf_get_n_kv(copy.get()), n);
    // Samples about 200 of the pairs; the stride keeps the checks themselves cheap.
    for (int i = 0; i < n; i += 997) {
        const std::string key = "key." + std::to_string(i);
        // The keys are distinct and the copy appends them in order, so pair i must sit at index i.
        ASSERT_EQ(gguf_find_key(copy.get(), key.c_str()), i);
        ASSERT_EQ(gguf_get_val_u32(copy.get(), i), (uint32_t) i);
    }

    ggml_ptr tensors(ggml_init({ n * ggml_tensor_overhead(), nullptr, true }));
    for (int i = 0; i < n; ++i) {
        // 32 bytes is exactly one alignment unit, so tensor i starts at i * 32 with no padding.
        gguf_add_tensor(copy.get(), named_i8(tensors.get(), ("t." + std::to_string(i)).c_str(), 32));
    }
    ASSERT_EQ(gguf_get_n_tensors(copy.get()), n);
    for (int i = 0; i < n; i += 997) {
        const std::string name = "t." + std::to_string(i);
        ASSERT_EQ(gguf_find_tensor(copy.get(), name.c_str()), i);
        ASSERT_EQ(gguf_get_tensor_offset(copy.get(), i), (size_t) i * 32);
    }
    // as a quantiser does: every tensor's type and data in turn, each of another size
    static const uint8_t data[64] = {};
    for (int i = 0; i < n; ++i) {
        const std::string name = "t." + std::to_string(i);
        gguf_set_tensor_type(copy.get(), name.c_str(), GGML_TYPE_I8);
        // Even tensors get 1 byte, which takes 32 with padding, and odd ones 64, so almost every
        // edit changes the offsets that follow.
        gguf_set_tensor_data(copy.get(), name.c_str(), data, i % 2 ? 64 : 1);
    }
    for (int i = 0; i < n; i += 997) {
        // Each pair of tensors takes 32 + 64 = 96 bytes, and an odd one starts 32 into its pair:
        // tensor 997 is at 498 * 96 + 32 = 47840.
        ASSERT_EQ(gguf_get_tensor_offset(copy.get(), i), (size_t) i / 2 * 96 + (i % 2 ? 32 : 0)) << i;
    }
}

} // namespace
