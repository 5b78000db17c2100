// The GGUF writer: its bytes against images laid out field by field, read-write round trips of
// every version, metadata to memory and to file, and failures reported to the caller.
#include "gguf/gguf-impl.h"
#include "gguf_builder.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so don't
// compile in a function that returns a vector. The bytes written, buf.offset of them, are copied
// out before gguf_buf_free, so the result doesn't depend on the buffer.
std::vector<uint8_t> write_to_memory(const gguf_context * ctx, bool only_meta = false) {
    gguf_buf buf = gguf_buf_init(16);
    gguf_write_to_buf(ctx, &buf, only_meta);
    EXPECT_TRUE(buf.ok);
    const uint8_t * p = static_cast<const uint8_t *>(buf.data);
    std::vector<uint8_t> out(p, p + buf.offset);
    gguf_buf_free(buf);
    return out;
}

// A small context built through the API: one pair of a scalar, a string and a string array, and
// two F32 tensors, x with data 0, 1, 2, ... and y with 100, 101, ... (so that y's place in the
// file cannot be filled from x's data unnoticed)
struct api_model {
    // no_alloc is false, so each tensor gets its data inside this 64 KiB arena and add() can write
    // through t->data. Members are destroyed in reverse order: ctx goes first, while the tensors
    // it was given still exist.
    ggml_ptr tctx{ ggml_init({ 1 << 16, nullptr, false }) };
    gguf_ptr ctx{ gguf_init_empty() };

    // An alignment of 0 means no general.alignment pair at all, which leaves the default of 32.
    // When given, the pair is set first, because expected_image lists it before "n" and pairs are
    // expected in the file in the order they were set.
    explicit api_model(uint32_t alignment = 0) {
        if (alignment != 0) {
            gguf_set_val_u32(ctx.get(), "general.alignment", alignment);
        }
        const char * toks[2] = { "<s>", "hello" };
        gguf_set_val_u32(ctx.get(), "n", 7);
        gguf_set_val_str(ctx.get(), "name", "api");
        gguf_set_arr_str(ctx.get(), "tokens", toks, 2);
        add("x", 3, 2, 0);
        // Created with ne1 = 1, yet expected_image gives its info a single dimension, { 5 }:
        // trailing dimensions of size 1 are not written.
        add("y", 5, 1, 100);
    }

    void add(const char * name, int64_t ne0, int64_t ne1, int first) {
        ggml_tensor * t = ggml_new_tensor_2d(tctx.get(), GGML_TYPE_F32, ne0, ne1);
        ggml_set_name(t, name);
        for (int64_t i = 0; i < ne0 * ne1; ++i) {
            static_cast<float *>(t->data)[i] = (float) (first + i);
        }
        gguf_add_tensor(ctx.get(), t);
    }

    // The same file, laid out by hand.
    static std::vector<uint8_t> expected_image(uint32_t alignment = 0) {
        // Must agree with the constructor's reading of 0: the key is left out and 32 is used for
        // all padding below.
        const size_t a = alignment != 0 ? alignment : 32;
        gguf_builder b(3);
        // The pair count in the header has to match the pairs that follow: n, name and tokens make
        // 3, and general.alignment makes 4.
        b.header(2, alignment != 0 ? 4 : 3);
        if (alignment != 0) {
            b.kv_u32("general.alignment", alignment);
        }
        b.kv_u32("n", 7).kv_str("name", "api");
        b.arr_head("tokens", GGUF_TYPE_STRING, 2).str("<s>").str("hello");
        // Offsets count from the start of the data section, not of the file. x takes 6 floats, 24
        // bytes, so y starts at 24 rounded up to the alignment: (24 + 31) / 32 * 32 = 32 by
        // default, and (24 + 63) / 64 * 64 = 64 for 64.
        b.info("x", { 3, 2 }, GGML_TYPE_F32, 0).info("y", { 5 }, GGML_TYPE_F32, (24 + a - 1) / a * a);
        // Brings the end of the tensor infos up to the alignment; the data section, from which the
        // offsets above are counted, starts here.
        b.pad(a);
        for (int i = 0; i < 6; ++i) {
            b.f32((float) i);
        }
        b.pad(a);
        for (int i = 0; i < 5; ++i) {
            b.f32((float) (100 + i));
        }
        // The last tensor is padded too: y's 20 bytes are followed by 12 more at the default
        // alignment, so the file ends on an aligned size.
        return b.pad(a).bytes;
    }
};

TEST(GgufWriter, WritesTheStandardLayout) {
    for (uint32_t alignment : { 0u, 64u }) {
        api_model m(alignment);
        EXPECT_EQ(write_to_memory(m.ctx.get()), api_model::expected_image(alignment)) << alignment;
    }
}

// A file read and given its data back writes the same bytes; version 1 and 2 come out as version 3.
class GgufWriterRoundTrip : public testing::TestWithParam<uint32_t> {};

TEST_P(GgufWriterRoundTrip, ReadThenWriteGivesTheVersion3Image) {
    const std::vector<uint8_t> image = sample_image(GetParam());
    ggml_context * tctx = nullptr;
    // What the reader prints is captured and dropped, so it doesn't clutter the test output;
    // nothing here checks it.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // With no_alloc false and a place for the ggml context, the reader also creates tctx and loads
    // the tensor data into it. The loop below takes the data from there.
    gguf_ptr ctx(gguf_init_from_buffer(image.data(), image.size(), { false, &tctx }));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ggml_ptr owner(tctx);
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < gguf_get_n_tensors(ctx.get()); ++i) {
        const char * name = gguf_get_tensor_name(ctx.get(), i);
        ggml_tensor * t = ggml_get_tensor(tctx, name);
        // The read context describes the tensors, while their bytes live in tctx. Each tensor has
        // to be pointed at its data before writing, since the writer aborts on a tensor without
        // any (see RefusesTensorsWithoutData).
        gguf_set_tensor_data(ctx.get(), name, t->data, ggml_nbytes(t));
    }
    EXPECT_EQ(write_to_memory(ctx.get()), sample_image(3));
    // The metadata size includes the padding up to the data section: the end of the infos is
    // rounded up to 32, so an end at byte 100 would give 131 / 32 * 32 = 128.
    EXPECT_EQ(gguf_get_meta_size(ctx.get()), (size_t) ((sample_meta_end(3) + 31) / 32 * 32));
}

INSTANTIATE_TEST_SUITE_P(Versions, GgufWriterRoundTrip, testing::Values(1u, 2u, 3u), test_names::param_name);

// With alignment 256 the padding is far larger than the data: x's 24 bytes are followed by padding
// up to y's offset, (24 + 255) / 256 * 256 = 256. An offset computed with the default 32 would
// show up here.
TEST(GgufWriter, FileReadsBackEqual) {
    for (uint32_t alignment : { 0u, 256u }) {
        api_model m(alignment);
        const std::string path = write_temp_file({}, "roundtrip.gguf");
        ASSERT_TRUE(gguf_write_to_file(m.ctx.get(), path.c_str(), false));
        EXPECT_EQ(read_file(path), api_model::expected_image(alignment));

        ggml_context * tctx = nullptr;
        gguf_ptr back(gguf_init_from_file(path.c_str(), { false, &tctx }));
        ggml_ptr owner(tctx);
        // The contexts hold what was read, so the file can go now, before the ASSERTs below could
        // end the test early and leave it behind.
        std::remove(path.c_str());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(gguf_get_version(back.get()), 3);
        EXPECT_EQ(gguf_get_alignment(back.get()), gguf_get_alignment(m.ctx.get()));
        ASSERT_EQ(gguf_get_n_kv(back.get()), gguf_get_n_kv(m.ctx.get()));
        for (int i = 0; i < gguf_get_n_kv(back.get()); ++i) {
            EXPECT_STREQ(gguf_get_key(back.get(), i), gguf_get_key(m.ctx.get(), i));
            EXPECT_EQ(gguf_get_kv_type(back.get(), i), gguf_get_kv_type(m.ctx.get(), i));
        }
        EXPECT_STREQ(gguf_get_arr_str(back.get(), gguf_find_key(back.get(), "tokens"), 1), "hello");
        ASSERT_EQ(gguf_get_n_tensors(back.get()), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_STREQ(gguf_get_tensor_name(back.get(), i), gguf_get_tensor_name(m.ctx.get(), i));
            EXPECT_EQ(gguf_get_tensor_offset(back.get(), i), gguf_get_tensor_offset(m.ctx.get(), i));
            const ggml_tensor * orig = ggml_get_tensor(m.tctx.get(), gguf_get_tensor_name(m.ctx.get(), i));
            const ggml_tensor * read = ggml_get_tensor(tctx, gguf_get_tensor_name(back.get(), i));
            // ASSERT, because the memcmp below reads orig's byte count from both tensors and would
            // run past a smaller one.
            ASSERT_EQ(ggml_nbytes(read), ggml_nbytes(orig));
            EXPECT_EQ(memcmp(read->data, orig->data, ggml_nbytes(orig)), 0);
        }
    }
}

// A pair of every type (and an array of every element type, strings with a zero byte and empty
// ones among them) written to a file reads back with the same keys, types and values, and a copy
// of the read context through gguf_set_kv writes the same bytes again.
TEST(GgufWriter, PairsOfEveryTypeReadBackEqual) {
    gguf_ptr ctx(gguf_init_empty());
    gguf_context * c = ctx.get();
    gguf_set_val_u8(c, "u8", 0xfe);
    gguf_set_val_i8(c, "i8", -7);
    gguf_set_val_u16(c, "u16", 0xbeef);
    gguf_set_val_i16(c, "i16", -30000);
    gguf_set_val_u32(c, "u32", 0xdeadbeefu);
    gguf_set_val_i32(c, "i32", -123456789);
    gguf_set_val_f32(c, "f32", -1.5e-7f);
    gguf_set_val_bool(c, "bool", true);
    gguf_set_val_str(c, "str", "");
    gguf_set_val_u64(c, "u64", 0x0123456789abcdefull);
    gguf_set_val_i64(c, "i64", -0x0123456789abcdefll);
    gguf_set_val_f64(c, "f64", -2.5e-300);
    // 24 bytes divide evenly by element sizes 1, 2, 4 and 8, giving 24, 12, 6 or 3 elements, so
    // one buffer serves the numeric types. As floats the bytes are arbitrary bit patterns, which
    // is fine because arrays are compared bytewise below.
    const uint8_t raw[24] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24 };
    for (int t = 0; t < GGUF_TYPE_COUNT; ++t) {
        const gguf_type type = (gguf_type) t;
        if (type == GGUF_TYPE_STRING || type == GGUF_TYPE_ARRAY) {
            continue;
        }
        const std::string key = std::string("arr.") + gguf_type_name(type);
        const int n = (int) (sizeof(raw) / gguf_get_type_traits(type)->size);
        // Bool elements get bytes of their own, limited to 0 and 1; raw's bytes run up to 24 and
        // aren't bool values.
        if (type == GGUF_TYPE_BOOL) {
            const uint8_t bools[3] = { 1, 0, 1 };
            gguf_set_arr_data(c, key.c_str(), type, bools, 3);
        } else {
            gguf_set_arr_data(c, key.c_str(), type, raw, n);
        }
    }
    const char * strs[3] = { "first", "", "third one" };
    gguf_set_arr_str(c, "arr.str", strs, 3);
    gguf_set_val_u32(c, "u32", 42); // replaced in place
    ggml_ptr tctx(ggml_init({ 1 << 16, nullptr, false }));
    ggml_tensor * t = ggml_new_tensor_1d(tctx.get(), GGML_TYPE_F32, 3);
    ggml_set_name(t, "t");
    for (int i = 0; i < 3; ++i) static_cast<float *>(t->data)[i] = 0.5f * (float) i;
    gguf_add_tensor(c, t);

    const std::vector<uint8_t> image = write_to_memory(c);
    const std::string path = write_temp_file(image, "every_type.gguf");
    // no_alloc is true and no ggml context is asked for, so back has the pairs and tensor infos
    // but no tensor data.
    gguf_ptr back(gguf_init_from_file(path.c_str(), { true, nullptr }));
    std::remove(path.c_str());
    ASSERT_NE(back, nullptr);
    gguf_context * b = back.get();
    ASSERT_EQ(gguf_get_n_kv(b), gguf_get_n_kv(c));
    // The reader's data offset and the writer's metadata size are computed separately, from the
    // file and from the context, and must meet at the same byte.
    EXPECT_EQ(gguf_get_data_offset(b), gguf_get_meta_size(c));
    EXPECT_EQ(gguf_get_val_u32(b, gguf_find_key(b, "u32")), 42u);
    for (int i = 0; i < gguf_get_n_kv(c); ++i) {
        SCOPED_TRACE(gguf_get_key(c, i));
        EXPECT_STREQ(gguf_get_key(b, i), gguf_get_key(c, i));
        const gguf_type type = gguf_get_kv_type(c, i);
        // ASSERT, because the getter used next is chosen by c's type and would be called on a pair
        // of another type in b.
        ASSERT_EQ(gguf_get_kv_type(b, i), type);
        if (type == GGUF_TYPE_STRING) {
            EXPECT_STREQ(gguf_get_val_str(b, i), gguf_get_val_str(c, i));
        } else if (type == GGUF_TYPE_ARRAY) {
            const gguf_type et = gguf_get_arr_type(c, i);
            ASSERT_EQ(gguf_get_arr_type(b, i), et);
            ASSERT_EQ(gguf_get_arr_n(b, i), gguf_get_arr_n(c, i));
            // The element type is part of the loop condition, so for non-string arrays the body
            // never runs and the bytewise check below takes over. Strings have no fixed element
            // size to multiply by and must be compared one by one.
            for (int j = 0; et == GGUF_TYPE_STRING && j < gguf_get_arr_n(c, i); ++j) {
                EXPECT_STREQ(gguf_get_arr_str(b, i, j), gguf_get_arr_str(c, i, j)) << j;
            }
            if (et != GGUF_TYPE_STRING) {
                EXPECT_EQ(memcmp(gguf_get_arr_data(b, i), gguf_get_arr_data(c, i),
                                 (size_t) gguf_get_arr_n(c, i) * gguf_get_type_traits(et)->size), 0);
            }
        } else {
            EXPECT_EQ(memcmp(gguf_get_val_data(b, i), gguf_get_val_data(c, i), gguf_get_type_traits(type)->size), 0);
        }
    }
    // The loop compares the two contexts with each other, so a value already stored wrongly by its
    // setter would pass it. These checks go back to the literals.
    EXPECT_TRUE(gguf_get_val_bool(b, gguf_find_key(b, "bool")));
    EXPECT_EQ(gguf_get_val_f64(b, gguf_find_key(b, "f64")), -2.5e-300);

    gguf_ptr copy(gguf_init_empty());
    gguf_set_kv(copy.get(), b);
    // The tensor comes from t again, not from back, which was read without data and could not be
    // written.
    gguf_add_tensor(copy.get(), t);
    EXPECT_EQ(write_to_memory(copy.get()), image);
}

TEST(GgufWriter, MetadataIsTheSameInMemoryAndInAFile) {
    api_model m;
    // The caller provides the memory: gguf_get_meta_data fills a block that must hold
    // gguf_get_meta_size bytes.
    const size_t size = gguf_get_meta_size(m.ctx.get());
    std::vector<uint8_t> block(size);
    gguf_get_meta_data(m.ctx.get(), block.data());
    const std::string path = write_temp_file({}, "meta.gguf");
    ASSERT_TRUE(gguf_write_to_file(m.ctx.get(), path.c_str(), true));
    const std::vector<uint8_t> file = read_file(path);
    std::remove(path.c_str());
    EXPECT_EQ(file, block);
    EXPECT_EQ(block, write_to_memory(m.ctx.get(), true));
    const std::vector<uint8_t> full = api_model::expected_image();
    // Metadata alone must be an exact prefix of the full image, padding included, so that tensor
    // data appended to it gives a valid file.
    EXPECT_EQ(block, std::vector<uint8_t>(full.begin(), full.begin() + (std::ptrdiff_t) size));
}

TEST(GgufWriter, ReportsAFileThatCannotBeOpened) {
    api_model m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gguf_write_to_file(m.ctx.get(), "/nonexistent/dir/out.gguf", false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("gguf_write_to_file: failed to open file for writing"),
              std::string::npos);
}

TEST(GgufWriter, ReportsAShortWriteAndKeepsDevices) {
    struct stat st;
    // /dev/full is a Linux device that can be opened for writing but fails writes with "no space
    // left". Systems without it skip the test.
    if (stat("/dev/full", &st) != 0) {
        GTEST_SKIP() << "no /dev/full on this machine";
    }
    api_model m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gguf_write_to_file(m.ctx.get(), "/dev/full", false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("gguf_write_to_file: failed to write '/dev/full'"),
              std::string::npos);
    // A failed write removes a regular file (see the death test below), but must not do so with a
    // device: run with enough rights, the removal would delete /dev/full from the system.
    EXPECT_EQ(stat("/dev/full", &st), 0);
}

// Writes the API model to path under a file-size limit one byte short of its image (a write past
// it fails with EFBIG instead of a signal) and exits 0 when the write was refused and left no file.
[[noreturn]] void write_under_a_size_limit(const std::string & path) {
    api_model m;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    // Both the soft and the hard limit are lowered, and a process without privileges can't raise
    // the hard one again. That is why this has to run in a child.
    limit.rlim_cur = limit.rlim_max = api_model::expected_image().size() - 1;
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool ok = gguf_write_to_file(m.ctx.get(), path.c_str(), false);
    struct stat st;
    const bool left = stat(path.c_str(), &st) == 0;
    // Ends the child at once, without destructors or exit handlers, so the status reflects the two
    // checks alone: 0 needs both a reported failure and a missing file.
    _exit(!ok && !left ? 0 : 1);
}

// A regular file that cannot take the whole image: the failure is reported and no truncated file
// is left behind. In a child, which alone gets the limit.
TEST(GgufWriterDeathTest, ReportsAShortWriteToAFileAndRemovesIt) {
    // The process id keeps test processes running at the same time from sharing the file.
    const std::string path = testing::TempDir() + "gguf_writer_short_" + std::to_string(getpid()) + ".gguf";
    EXPECT_EXIT(write_under_a_size_limit(path), ::testing::ExitedWithCode(0),
                "failed to write '.*gguf_writer_short_.*': File too large");
    // Finds nothing when the test passes; it cleans up when the writer did leave a file.
    remove(path.c_str());
}

TEST(GgufWriterDeathTest, RefusesTensorsWithoutData) {
    const std::vector<uint8_t> image = sample_image(3);
    gguf_ptr ctx(gguf_init_from_buffer(image.data(), image.size(), { true, nullptr }));
    ASSERT_NE(ctx, nullptr);
    // An unopenable path by itself makes the writer return false (see
    // ReportsAFileThatCannotBeOpened). Dying with this message therefore shows that the data check
    // comes before the file is opened, so no existing file is touched.
    EXPECT_DEATH(gguf_write_to_file(ctx.get(), "/nonexistent/never.gguf", false), "tensor has no data to write");
}

} // namespace
