// The GGUF reader on valid images of every version (from files and from memory, with and without a
// tensor context), on the data section's alignment, and on broken images: every truncation and a
// table of files with one field broken, each refused with null and its message.
#include "gguf/gguf-impl.h"
#include "failing-requests.h"
#include "gguf_builder.h"
#include "test-names.h"
#include "test-sanitizers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where read_run takes its bytes from: buffer hands the image straight to the in-memory reader,
// file writes it to a temporary file first. Most tests loop over both and expect the same result
// and the same message text, so the two entry points must not drift apart.
enum class source { buffer, file };
// What the caller asks of the reader: no tensor context at all, a context whose tensors have no
// data, or one with the data section loaded. Only alloc fails when the data section is cut short.
enum class mode { no_tensors, no_alloc, alloc };

const char * mode_name(mode m) {
    return m == mode::no_tensors ? "no_tensors" : m == mode::no_alloc ? "no_alloc" : "alloc";
}

// One read of an image; frees what it got.
struct read_run {
    gguf_context * ctx  = nullptr;
    ggml_context * tctx = nullptr;
    std::string    err;
    std::string    out;

    // Reads the image once and keeps the context, the tensor context and all that was printed.
    // GoogleTest allows a single capture per stream at a time, so a test must not build a read_run
    // while its own CaptureStderr is still open.
    read_run(const std::vector<uint8_t> & bytes, source src, mode m) {
        // Null in place of &tctx is how a caller says it wants no tensor context. The parameters
        // hold the address of tctx, not its value, so setting tctx afterwards still reaches the
        // reader.
        gguf_init_params params = { m == mode::no_alloc, m == mode::no_tensors ? nullptr : &tctx };
        if (m != mode::no_tensors) {
            // A non-null junk pointer makes a failed read prove itself: a reader that returned
            // early without storing null would leave this value behind, the tests that expect a
            // null tctx would fail, and the destructor would pass junk to ggml_free.
            tctx = reinterpret_cast<ggml_context *>(&tctx); // must be reset by the reader
        }
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        if (src == source::buffer) {
            ctx = gguf_init_from_buffer(bytes.data(), bytes.size(), params);
        } else {
            const std::string path = write_temp_file(bytes, "read.gguf");
            ctx = gguf_init_from_file(path.c_str(), params);
            // The file is gone before any test looks at the context, so everything the tests query
            // must have been read in by then.
            std::remove(path.c_str());
        }
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
    }
    ~read_run() {
        // ctx is handed over even when the read was refused and it is null, while tctx is checked
        // first.
        gguf_free(ctx);
        if (tctx != nullptr) {
            ggml_free(tctx);
        }
    }
};

// Rounds up to the next multiple of 32, the alignment used when a file names none: 100 gives 131 /
// 32 = 4, so 128, while 96 gives 127 / 32 = 3 and stays 96.
size_t pad32(size_t x) { return (x + 31) / 32 * 32; }

// Checks all 16 pairs of the sample: eleven scalars, two strings under one key and three arrays.
// The ASSERT macros return from this helper only, which is why it must be void, and the calling
// test carries on after such a failure.
void expect_sample_pairs(const gguf_context * ctx) {
    ASSERT_EQ(gguf_get_n_kv(ctx), 16);
    // The unsigned values lie above the signed maximum of their width (200 > 127, 60000 > 32767)
    // and the signed ones are negative, so a value read with the wrong signedness or cut to a
    // smaller width can't compare equal. The floating-point values are exact in binary, so plain
    // equality holds.
    EXPECT_EQ(gguf_get_val_u8(ctx, gguf_find_key(ctx, "u8")), 200);
    EXPECT_EQ(gguf_get_val_i8(ctx, gguf_find_key(ctx, "i8")), -100);
    EXPECT_EQ(gguf_get_val_u16(ctx, gguf_find_key(ctx, "u16")), 60000);
    EXPECT_EQ(gguf_get_val_i16(ctx, gguf_find_key(ctx, "i16")), -30000);
    EXPECT_EQ(gguf_get_val_u32(ctx, gguf_find_key(ctx, "u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(ctx, gguf_find_key(ctx, "i32")), -2000000000);
    EXPECT_EQ(gguf_get_val_f32(ctx, gguf_find_key(ctx, "f32")), 1.5f);
    EXPECT_TRUE(gguf_get_val_bool(ctx, gguf_find_key(ctx, "bool")));
    EXPECT_EQ(gguf_get_val_u64(ctx, gguf_find_key(ctx, "u64")), UINT64_C(18000000000000000000));
    EXPECT_EQ(gguf_get_val_i64(ctx, gguf_find_key(ctx, "i64")), INT64_C(-9000000000000000000));
    EXPECT_EQ(gguf_get_val_f64(ctx, gguf_find_key(ctx, "f64")), -2.25);

    // Both pairs named general.name are kept; a lookup finds the first.
    const int name = gguf_find_key(ctx, "general.name");
    EXPECT_EQ(name, 8);
    EXPECT_STREQ(gguf_get_val_str(ctx, name), "sample model");
    EXPECT_STREQ(gguf_get_key(ctx, 15), "general.name");
    EXPECT_STREQ(gguf_get_val_str(ctx, 15), "duplicate key, kept second");

    const int ai = gguf_find_key(ctx, "arr.i32");
    // Type and count are asserted, not just expected, because the cast and the three element reads
    // below are only valid for an array of three 32-bit integers.
    ASSERT_EQ(gguf_get_kv_type(ctx, ai), GGUF_TYPE_ARRAY);
    ASSERT_EQ(gguf_get_arr_type(ctx, ai), GGUF_TYPE_INT32);
    ASSERT_EQ(gguf_get_arr_n(ctx, ai), 3);
    const int32_t * ints = static_cast<const int32_t *>(gguf_get_arr_data(ctx, ai));
    EXPECT_EQ(ints[0], 1);
    EXPECT_EQ(ints[1], 2);
    EXPECT_EQ(ints[2], -3);

    const int as = gguf_find_key(ctx, "arr.str");
    ASSERT_EQ(gguf_get_arr_type(ctx, as), GGUF_TYPE_STRING);
    ASSERT_EQ(gguf_get_arr_n(ctx, as), 3);
    EXPECT_STREQ(gguf_get_arr_str(ctx, as, 0), "a");
    // The empty string sits between two others, so a reader that mishandles a zero length would
    // also misplace the element after it. It must come back as "" since EXPECT_STREQ tells null
    // from an empty string.
    EXPECT_STREQ(gguf_get_arr_str(ctx, as, 1), "");
    EXPECT_STREQ(gguf_get_arr_str(ctx, as, 2), "tokens");

    // An array without elements keeps its element type but has no block, so its data pointer is
    // null.
    const int ae = gguf_find_key(ctx, "arr.empty");
    EXPECT_EQ(gguf_get_arr_type(ctx, ae), GGUF_TYPE_FLOAT32);
    EXPECT_EQ(gguf_get_arr_n(ctx, ae), 0);
    EXPECT_EQ(gguf_get_arr_data(ctx, ae), nullptr);
}

// Compares the tensor infos with the sample table in file order. Offsets count from the start of
// the data section, not of the file. Looking up each name must give back its own index, which
// holds only while the names in the table are distinct.
void expect_sample_infos(const gguf_context * ctx) {
    ASSERT_EQ(gguf_get_n_tensors(ctx), (int) k_sample_tensors.size());
    const std::vector<uint64_t> offsets = sample_offsets();
    for (size_t i = 0; i < k_sample_tensors.size(); ++i) {
        EXPECT_STREQ(gguf_get_tensor_name(ctx, (int) i), k_sample_tensors[i].name);
        EXPECT_EQ(gguf_get_tensor_type(ctx, (int) i), k_sample_tensors[i].type);
        EXPECT_EQ(gguf_get_tensor_offset(ctx, (int) i), offsets[i]);
        EXPECT_EQ(gguf_find_tensor(ctx, k_sample_tensors[i].name), (int) i);
    }
    EXPECT_EQ(gguf_find_tensor(ctx, "missing"), -1);
}

class GgufReaderVersion : public testing::TestWithParam<uint32_t> {};

TEST_P(GgufReaderVersion, ReadsSampleFromFileAndMemory) {
    const uint32_t version = GetParam();
    const std::vector<uint8_t> image = sample_image(version);
    for (source src : { source::buffer, source::file }) {
        read_run r(image, src, mode::alloc);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(gguf_get_version(r.ctx), (int) version);
        EXPECT_EQ(gguf_get_alignment(r.ctx), 32u);
        // The metadata's length depends on the version, so the expected start of the data section
        // is worked out per version instead of being a constant.
        EXPECT_EQ(gguf_get_data_offset(r.ctx), pad32(sample_meta_end(version)));
        // The message carries the prefix gguf_init_from_file for reads from memory too. It must
        // appear for version 1 and be absent for the others.
        const bool deprecated = r.err.find("gguf_init_from_file: GGUFv1 is deprecated. please update if possible.\n") != std::string::npos;
        EXPECT_EQ(deprecated, version == 1);
        expect_sample_pairs(r.ctx);
        expect_sample_infos(r.ctx);

        // The tensor context: the unnamed i8 data section first, then one tensor per info.
        ASSERT_NE(r.tctx, nullptr);
        ggml_tensor * section = ggml_get_first_tensor(r.tctx);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->type, GGML_TYPE_I8);
        // The section tensor has one i8 element per byte, so its extent is the size of the whole
        // data section, 192 bytes.
        EXPECT_EQ(section->ne[0], 192);
        EXPECT_STREQ(section->name, "");
        EXPECT_EQ(section->data, gguf_get_data(r.ctx));
        // The walk starts from the section tensor, so the first step in the loop lands on the
        // first tensor of the table. After the loop t is the last one, which must have no
        // successor.
        ggml_tensor * t = section;
        const std::vector<uint64_t> offsets = sample_offsets();
        for (size_t i = 0; i < k_sample_tensors.size(); ++i) {
            t = ggml_get_next_tensor(r.tctx, t);
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(t->name, k_sample_tensors[i].name);
            EXPECT_EQ(t->type, k_sample_tensors[i].type);
            for (size_t d = 0; d < 4; ++d) {
                // The table lists only the extents a tensor has; the remaining ones up to four
                // must read as 1.
                const uint64_t ne = d < k_sample_tensors[i].ne.size() ? k_sample_tensors[i].ne[d] : 1;
                EXPECT_EQ(t->ne[d], (int64_t) ne);
            }
            EXPECT_EQ(t->data, static_cast<char *>(gguf_get_data(r.ctx)) + offsets[i]);
            // The sample's data bytes follow their position in the section modulo 251, so a tensor
            // at offset 32 has 33 as its second byte. The second byte is compared because at
            // offset 0 the first would be 0, which zeroed memory that was never filled would match
            // as well.
            EXPECT_EQ(static_cast<uint8_t *>(t->data)[1], (offsets[i] + 1) % 251);
        }
        EXPECT_EQ(ggml_get_next_tensor(r.tctx, t), nullptr);
    }
}

// Version 7 stands for a number above the other three: it must read with the same contents and
// without the deprecation line.
INSTANTIATE_TEST_SUITE_P(Versions, GgufReaderVersion, testing::Values(1u, 2u, 3u, 7u), test_names::param_name);

TEST(GgufReader, NoAllocGivesTensorsWithoutData) {
    read_run r(sample_image(3), source::file, mode::no_alloc);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(gguf_get_data(r.ctx), nullptr);
    int n = 0;
    // Without allocation there is no section tensor, so the walk begins at the first tensor of the
    // table, unlike in the allocating mode.
    for (ggml_tensor * t = ggml_get_first_tensor(r.tctx); t != nullptr; t = ggml_get_next_tensor(r.tctx, t)) {
        EXPECT_STREQ(t->name, k_sample_tensors[n].name);
        EXPECT_EQ(t->data, nullptr);
        ++n;
    }
    EXPECT_EQ(n, 3);
}

TEST(GgufReader, OnlyTheAllocatingModeNeedsTheDataSection) {
    std::vector<uint8_t> image = sample_image(3);
    image.resize(image.size() - 40); // cut inside the last tensor's data
    for (source src : { source::buffer, source::file }) {
        // The temporary read_run lives until its expression has been evaluated, so both contexts
        // are freed before the next read starts.
        EXPECT_NE(read_run(image, src, mode::no_tensors).ctx, nullptr);
        EXPECT_NE(read_run(image, src, mode::no_alloc).ctx, nullptr);
        read_run r(image, src, mode::alloc);
        EXPECT_EQ(r.ctx, nullptr);
        EXPECT_EQ(r.tctx, nullptr);
        EXPECT_NE(r.err.find("gguf_init_from_file: failed to read tensor data\n"), std::string::npos) << r.err;
    }
}

TEST(GgufReader, MissingFileIsNullWithoutMessage) {
    ggml_context * tctx = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(gguf_init_from_file("/nonexistent/dir/model.gguf", { false, &tctx }), nullptr);
    // A file that can't be opened is reported by the null result alone; stderr must stay empty.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tctx, nullptr);
}

TEST(GgufReader, DirectoryIsRefused) {
    ggml_context * tctx = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(gguf_init_from_file("/", { false, &tctx }), nullptr);
    // Only the refusal is fixed here, not its wording, so the text is dropped. The call is still
    // needed, since it ends the capture and gives stderr back to later tests.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tctx, nullptr);
}

// A pipe cannot be read (the reader needs the source's size), and opening one with no writer
// would wait for a writer for ever.
TEST(GgufReader, PipeIsRefusedWithoutWaitingForAWriter) {
    const std::string path = write_temp_file({}, "pipe.gguf");
    // write_temp_file is used just to obtain a path. The regular file has to go first because
    // mkfifo fails when the path already exists.
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ggml_context * tctx = nullptr;
    testing::internal::CaptureStderr();
    gguf_context * ctx = gguf_init_from_file(path.c_str(), { true, &tctx });
    const std::string err = testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(tctx, nullptr);
    EXPECT_EQ(err, "gguf_init_from_file: " + path + " is a pipe, not a file\n");
    gguf_free(ctx);
}

TEST(GgufReader, EmptyContainersWarnOnStdoutAndRead) {
    gguf_builder b(3);
    b.header(0, 0).pad(32);
    read_run r(b.bytes, source::buffer, mode::alloc);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    // Equality, not a search: the warning must be printed exactly once and nothing else may reach
    // stdout.
    EXPECT_EQ(r.out, "WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_calloc!\n");
    EXPECT_EQ(gguf_get_n_kv(r.ctx), 0);
    EXPECT_EQ(gguf_get_n_tensors(r.ctx), 0);
    // The header alone is 24 bytes (magic 4, version 4, two counts of 8), which pads to 32.
    EXPECT_EQ(gguf_get_data_offset(r.ctx), 32u);
}

// With no tensors the data section is empty, so a file may end where its metadata does, short of
// the padding: every mode reads it, the allocating one with an empty section tensor.
TEST(GgufReader, FileWithoutTensorsNeedsNoPaddingAtItsEnd) {
    gguf_builder b(3);
    b.header(0, 1).kv_str("k", "abc");
    // Guards the premise of the test. The header's 24 bytes plus 8 + 1 + 4 + 8 + 3 for the pair
    // make 48, so the data offset is 64, past the end of the image, and the read must succeed all
    // the same.
    ASSERT_NE(b.bytes.size() % 32, 0u);
    for (source src : { source::buffer, source::file }) {
        for (mode m : { mode::no_tensors, mode::no_alloc, mode::alloc }) {
            SCOPED_TRACE(mode_name(m));
            read_run r(b.bytes, src, m);
            ASSERT_NE(r.ctx, nullptr) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(gguf_get_data_offset(r.ctx), pad32(b.bytes.size()));
            EXPECT_STREQ(gguf_get_val_str(r.ctx, 0), "abc");
            // An empty section has no data pointer in any mode, even the allocating one, which
            // still creates its section tensor.
            EXPECT_EQ(gguf_get_data(r.ctx), nullptr);
            if (m == mode::alloc) {
                ggml_tensor * section = ggml_get_first_tensor(r.tctx);
                ASSERT_NE(section, nullptr);
                EXPECT_EQ(section->type, GGML_TYPE_I8);
                EXPECT_EQ(ggml_nelements(section), 0);
                EXPECT_EQ(ggml_get_next_tensor(r.tctx, section), nullptr);
            }
        }
    }
}

TEST(GgufReader, LongTensorNameIsCutOnlyInTheTensor) {
    const std::string name(200, 'n');
    gguf_builder b(3);
    b.header(1, 1).kv_u32("k", 1).info(name, { 8 }, GGML_TYPE_F32, 0).pad(32);
    // Eight f32 values need 32 bytes of data, without which the allocating read would fail.
    b.bytes.resize(b.bytes.size() + 32);
    read_run r(b.bytes, source::buffer, mode::alloc);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    // The gguf context keeps all 200 characters, while the tensor's fixed-size name holds 127 and
    // the ending zero.
    EXPECT_EQ(gguf_get_tensor_name(r.ctx, 0), name);
    ggml_tensor * t = ggml_get_next_tensor(r.tctx, ggml_get_first_tensor(r.tctx));
    EXPECT_EQ(std::string(t->name), name.substr(0, 127));
}

// A sparse file holds a 3 GiB array (of 4-byte values, fewer than an array may hold) as far as sizes
// go; with 1 GiB of address space the block cannot be had, and the read must fail rather than the
// process. Runs in the death test's child.
void read_sparse_file_with_little_memory() {
    // 3 * 2^28 = 805306368 values stay below the count limit of 2147483647, yet at 4 bytes each
    // they need 3221225472 bytes, the 3072.00 MB named in the expected message.
    const uint64_t n = UINT64_C(3) << 28;
    gguf_builder b;
    b.header(0, 1).arr_head("k", GGUF_TYPE_UINT32, n);
    const std::string path = write_temp_file(b.bytes, "sparse.gguf");
    // truncate lengthens the file without writing the new bytes, so the array fits the file by
    // size and the read gets as far as allocating its block.
    const bool sized = truncate(path.c_str(), (off_t) (b.bytes.size() + 4 * n)) == 0;
    // Soft and hard limit are both lowered, which an ordinary process can't undo; that is why this
    // must run in a child that exits.
    const rlimit lim = { UINT64_C(1) << 30, UINT64_C(1) << 30 };
    setrlimit(RLIMIT_AS, &lim);
    gguf_context * ctx = gguf_init_from_file(path.c_str(), { true, nullptr });
    std::remove(path.c_str());
    // Exit code 0 needs both a file of full length and a refused read, so a failed truncate can't
    // pass for success.
    std::exit(sized && ctx == nullptr ? 0 : 1);
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(GgufReaderDeathTest, AllocationTheHostRefusesFailsTheRead) {
    // AddressSanitizer reserves far more address space than 1 GiB for its shadow memory, so the
    // limit can't be used with it.
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    EXPECT_EXIT(read_sparse_file_with_little_memory(), testing::ExitedWithCode(0),
                "gguf_init_from_file: failed to allocate 3072.00 MB\n");
}

// Array counts come back through int: a sparse file whose array has 2^31 values, or 2^32 + 1 (which
// an int cuts to 1), is refused before its block is allocated.
struct long_array_case {
    const char * name;
    uint64_t     n;
    const char * message;
};

TEST_ROW_NAME(long_array_case, name)

class GgufLongArray : public testing::TestWithParam<long_array_case> {};

TEST_P(GgufLongArray, IsRefused) {
    const long_array_case & c = GetParam();
    gguf_builder b;
    b.header(0, 1).arr_head("k", GGUF_TYPE_UINT8, c.n);
    const std::string path = write_temp_file(b.bytes, "long-array.gguf");
    // With one byte per value the file must grow by exactly n bytes. If it were shorter, the check
    // of the array against the file's size would refuse it with another message and the count
    // limit would go untested.
    ASSERT_EQ(truncate(path.c_str(), (off_t) (b.bytes.size() + c.n)), 0);
    testing::internal::CaptureStderr();
    gguf_context * ctx = gguf_init_from_file(path.c_str(), { true, nullptr });
    const std::string err = testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
    EXPECT_EQ(ctx, nullptr);
    gguf_free(ctx);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

// 2^31 is the smallest count refused, one above 2147483647. The second count, 2^32 + 1, would look
// like a harmless 1 if it were narrowed to int before the check.
INSTANTIATE_TEST_SUITE_P(
    Counts, GgufLongArray,
    testing::Values(long_array_case{ "two_to_the_31", UINT64_C(1) << 31,
                                     "gguf_init_from_file: key 'k' has an array of 2147483648 values (at most "
                                     "2147483647 allowed)\n" },
                    long_array_case{ "cut_to_one_as_an_int", (UINT64_C(1) << 32) + 1,
                                     "gguf_init_from_file: key 'k' has an array of 4294967297 values (at most "
                                     "2147483647 allowed)\n" }),
    test_names::param_name);

// The index of tensor names grows with the file's tensor count: a host that cannot give its nodes
// fails the read with a message instead of letting std::bad_alloc out, and the next read works.
TEST(GgufReader, NameIndexTheHostRefusesFailsTheRead) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    const std::vector<uint8_t> image = sample_image(3);
    const std::string path = write_temp_file(image, "refused.gguf");
    for (const source src : { source::buffer, source::file }) {
        SCOPED_TRACE(src == source::buffer ? "buffer" : "file");
        testing::internal::CaptureStderr();
        // The flag is set just around the read: the path, the image and the capture are prepared
        // before it. read_run isn't used because its own strings and temporary file would fall
        // under the refusal.
        failing_requests::is_refusing_all = true;
        gguf_context * ctx = nullptr;
        bool has_thrown = false;
        try {
            ctx = src == source::buffer ? gguf_init_from_buffer(image.data(), image.size(), { true, nullptr })
                                        : gguf_init_from_file(path.c_str(), { true, nullptr });
        } catch (const std::bad_alloc &) {
            has_thrown = true;
        }
        // Cleared on both ways out of the try block and before the next statement, as
        // GetCapturedStderr builds a std::string and needs memory.
        failing_requests::is_refusing_all = false;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(has_thrown) << "std::bad_alloc left the reader";
        EXPECT_EQ(ctx, nullptr);
        gguf_free(ctx);
        EXPECT_NE(err.find("gguf_init_from_file: failed to allocate the name index of 3 tensors\n"), std::string::npos)
            << err;
    }
    std::remove(path.c_str());

    // A refused read must leave nothing behind that spoils a later one, so the same image is read
    // again and its name lookups are checked.
    read_run again(image, source::buffer, mode::no_tensors);
    ASSERT_NE(again.ctx, nullptr) << again.err;
    expect_sample_infos(again.ctx);
}

// Where the data section starts: the metadata's end padded to the alignment.
struct alignment_case {
    const char * label;
    uint32_t     alignment; // 0: no general.alignment pair
    size_t       meta_end;
    size_t       data_offset;
};

TEST_ROW_NAME(alignment_case, label)

class GgufDataOffset : public testing::TestWithParam<alignment_case> {};

TEST_P(GgufDataOffset, IsTheMetadataEndPaddedToTheAlignment) {
    const alignment_case & c = GetParam();
    gguf_builder b(3);
    b.header(0, c.alignment != 0 ? 2 : 1);
    if (c.alignment != 0) {
        b.kv_u32("general.alignment", c.alignment);
    }
    // Key length 8, key 1, value type 4, string length 8: 21 bytes in all.
    const size_t filler_fixed = 8 + 1 + 4 + 8; // a string pair "k" without its text
    // The text fills the metadata up to meta_end. For 100 without an alignment pair that is 100 -
    // 24 - 21 = 55 characters; with the pair, which takes 33 bytes, it is 22. The subtraction is
    // unsigned, so a row's meta_end must be at least 45, or 78 with the pair, or it wraps.
    b.kv_str("k", std::string(c.meta_end - b.bytes.size() - filler_fixed, 'x'));
    ASSERT_EQ(b.bytes.size(), c.meta_end);
    b.pad(c.alignment != 0 ? c.alignment : 32);
    // Checks the table against the builder's own padding before the reader is asked, so a wrong
    // row isn't taken for a reader error.
    ASSERT_EQ(b.bytes.size(), c.data_offset);
    read_run r(b.bytes, source::file, mode::alloc);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(gguf_get_data_offset(r.ctx), c.data_offset);
    EXPECT_EQ(gguf_get_alignment(r.ctx), c.alignment != 0 ? c.alignment : 32u);
}

// The rows cover an end that needs padding, one already aligned that must not move, and alignment
// 1, where an odd end stays as it is. After 100 bytes, alignments 32 and 64 both give 128, so that
// row relies on the alignment check to tell them apart.
INSTANTIATE_TEST_SUITE_P(Cases, GgufDataOffset, testing::Values(
    alignment_case{ "default_after_100",  0,   100, 128 },
    alignment_case{ "default_exactly_96", 0,   96,  96 },
    alignment_case{ "align64_after_100",  64,  100, 128 },
    alignment_case{ "align256_after_100", 256, 100, 256 },
    alignment_case{ "align1_after_101",   1,   101, 101 }),
    test_names::param_name);

TEST(GgufReader, RefusesEveryTruncationOfTheMetadata) {
    // Version 1 stores lengths and counts in 32 bits and version 3 in 64, so the cuts fall inside
    // fields of both widths.
    for (uint32_t version : { 1u, 3u }) {
        const std::vector<uint8_t> image = sample_image(version);
        const size_t meta_end = sample_meta_end(version);
        for (size_t n = 0; n < meta_end; ++n) {
            // Each cut is its own vector of n bytes rather than a shorter size over the full
            // image, so a read past the end leaves the vector instead of quietly finding the
            // remaining bytes.
            const std::vector<uint8_t> cut(image.begin(), image.begin() + (std::ptrdiff_t) n);
            for (mode m : { mode::no_tensors, mode::no_alloc, mode::alloc }) {
                read_run r(cut, source::buffer, m);
                ASSERT_EQ(r.ctx, nullptr) << "v" << version << " cut at " << n << " " << mode_name(m);
                ASSERT_EQ(r.tctx, nullptr);
                ASSERT_NE(r.err, "");
            }
        }
        // From the metadata's end on, only padding or data is missing: the reader must accept each
        // cut when it doesn't load data and refuse it when it does, right up to one byte short.
        for (size_t n = meta_end; n < image.size(); ++n) {
            const std::vector<uint8_t> cut(image.begin(), image.begin() + (std::ptrdiff_t) n);
            ASSERT_NE(read_run(cut, source::buffer, mode::no_alloc).ctx, nullptr) << n;
            ASSERT_EQ(read_run(cut, source::buffer, mode::alloc).ctx, nullptr) << n;
        }
    }
}

// Broken images: each row builds one and names the message that must refuse it.
struct broken_case {
    const char *         label;
    std::vector<uint8_t> (*build)();
    const char *         message;
};

// Builds a version-dependent image with one tensor, no pairs and thus alignment 32. type is a raw
// number so that rows can store values that name no type. The section's size comes from the infos,
// not from the bytes that follow: four f32 values take 16 bytes, padded to 32, so offset 64 is
// outside even though 64 data bytes are present.
std::vector<uint8_t> with_tensor(uint32_t version, const std::string & name, const std::vector<uint64_t> & ne,
                                 uint32_t type, uint64_t offset, size_t data_bytes = 64) {
    gguf_builder b(version);
    b.header(1, 0).info(name, ne, type, offset).pad(32);
    b.bytes.resize(b.bytes.size() + data_bytes);
    return b.bytes;
}

// Rows follow the file's layout: header, pairs, tensor infos, alignment, offsets. The overflow
// rows sit right at the edge: 2^32 * 2^31 and 2^(16+16+16+15) are both 2^63, one more than a
// signed 64-bit count holds, and 2^62 values of 4 bytes make 2^64. A 48 by 2 tensor has 96
// elements, a multiple of 32, yet its rows don't divide into blocks. UINT64_MAX - 31 is a multiple
// of 32, so it passes the alignment check and must be caught by the range check.
const broken_case k_broken[] = {
    { "magic", [] { gguf_builder b; return b.header(0, 0, "GGUE").bytes; },
      "gguf_init_from_file: invalid magic characters 'GGUE'\n" },
    { "empty_file", [] { return std::vector<uint8_t>(); }, "gguf_init_from_file: invalid magic characters" },
    { "header_cut", [] { gguf_builder b; b.raw("GGUF", 4).u32(3).u64(0); return b.bytes; },
      "gguf_init_from_file: failed to read header\n" },
    { "n_kv_beyond_file", [] { gguf_builder b; return b.header(0, 1000).kv_u32("a", 1).bytes; },
      "gguf_init_from_file: failed to read header\n" },
    { "n_kv_limit", [] { gguf_builder b; return b.header(0, UINT64_C(1) << 62).bytes; },
      "gguf_init_from_file: failed to read header\n" },
    { "n_tensors_beyond_file", [] { gguf_builder b; return b.header(UINT64_C(1) << 40, 0).bytes; },
      "gguf_init_from_file: failed to read header\n" },
    { "v1_n_tensors_beyond_file", [] { gguf_builder b(1); return b.header(0xffffffffu, 0).bytes; },
      "gguf_init_from_file: failed to read header\n" },
    { "key_length_beyond_file", [] { gguf_builder b; b.header(0, 1).u64(1u << 30).raw("abcdefghijklmnop", 16); return b.bytes; },
      "gguf_init_from_file: failed to read key-value pairs\n" },
    { "key_length_max", [] { gguf_builder b; b.header(0, 1).u64(UINT64_MAX).raw("abcdefghijklm", 13); return b.bytes; },
      "gguf_fread_str_cur: invalid string length (18446744073709551615)\ngguf_init_from_file: failed to read key-value pairs\n" },
    { "string_value_beyond_file", [] { gguf_builder b; b.header(0, 1).key("k", GGUF_TYPE_STRING).u64(100).raw("short", 5); return b.bytes; },
      "gguf_init_from_file: failed to read key-value pairs\n" },
    { "v1_string_beyond_file", [] { gguf_builder b(1); b.header(0, 1).key("k", GGUF_TYPE_STRING).u32(0xfffffff0u).raw("short", 5); return b.bytes; },
      "gguf_init_from_file: failed to read key-value pairs\n" },
    { "value_type_unknown", [] { gguf_builder b; b.header(0, 1).str("k").u32(13).u64(0); return b.bytes; },
      "gguf_init_from_file: key 'k' has unknown value type 13\n" },
    { "nested_array", [] { gguf_builder b; b.header(0, 1).arr_head("k", GGUF_TYPE_ARRAY, 1).u32(GGUF_TYPE_UINT8).u64(1).u8(0); return b.bytes; },
      "arrays, which may not nest" },
    { "array_type_unknown", [] { gguf_builder b; b.header(0, 1).arr_head("k", 99, 1).u64(0); return b.bytes; },
      "an unknown type (type 99)" },
    { "array_count_limit", [] { gguf_builder b; b.header(0, 1).arr_head("k", GGUF_TYPE_UINT32, UINT64_MAX / 4).u32(0); return b.bytes; },
      "gguf_init_from_file: array size is too large (4611686018427387903)\n" },
    { "array_beyond_file", [] { gguf_builder b; b.header(0, 1).arr_head("k", GGUF_TYPE_UINT64, 1000).u64(0); return b.bytes; },
      "gguf_init_from_file: array size is too large (1000)\n" },
    { "string_array_beyond_file", [] { gguf_builder b; b.header(0, 1).arr_head("k", GGUF_TYPE_STRING, UINT64_C(1) << 40).u64(0); return b.bytes; },
      "gguf_init_from_file: array size is too large (1099511627776)\n" },
    { "string_array_element_beyond_file", [] { gguf_builder b; b.header(0, 1).arr_head("k", GGUF_TYPE_STRING, 2).str("a").u64(50).raw("b", 1); return b.bytes; },
      "gguf_init_from_file: failed to read key-value pairs\n" },
    { "dims_zero", [] { return with_tensor(3, "t", {}, GGML_TYPE_F32, 0); },
      "gguf_init_from_file: tensor 't' has 0 dimensions (1 to 4 allowed)\ngguf_init_from_file: failed to read tensor info\n" },
    { "dims_five", [] { return with_tensor(3, "t", { 1, 1, 1, 1, 1 }, GGML_TYPE_F32, 0); },
      "tensor 't' has 5 dimensions" },
    { "extent_zero", [] { return with_tensor(3, "t", { 4, 0 }, GGML_TYPE_F32, 0); },
      "tensor 't' has a zero extent in dimension 1" },
    { "tensor_type_count", [] { return with_tensor(3, "t", { 4 }, GGML_TYPE_COUNT, 0); },
      "tensor 't' has unknown type 31" },
    { "tensor_type_retired", [] { return with_tensor(3, "t", { 32 }, 4, 0); },
      "tensor 't' has unknown type 4" },
    { "elements_overflow_2d", [] { return with_tensor(3, "t", { UINT64_C(1) << 32, UINT64_C(1) << 31 }, GGML_TYPE_I8, 0); },
      "tensor 't' has too many elements" },
    { "elements_overflow_4d", [] { return with_tensor(3, "t", { 1u << 16, 1u << 16, 1u << 16, 1u << 15 }, GGML_TYPE_I8, 0); },
      "tensor 't' has too many elements" },
    { "bytes_overflow", [] { return with_tensor(3, "t", { UINT64_C(1) << 62 }, GGML_TYPE_F32, 0); },
      "gguf_init_from_file: tensor 't' is too large\n" },
    { "section_overflow", [] {
          gguf_builder b;
          // Each tensor's 2^62 bytes are acceptable alone; only their sum, 2^63, exceeds a signed
          // 64-bit size. The check must therefore cover the running total too.
          b.header(2, 0).info("a", { UINT64_C(1) << 62 }, GGML_TYPE_I8, 0).info("b", { UINT64_C(1) << 62 }, GGML_TYPE_I8, 0);
          return b.pad(32).bytes; },
      "gguf_init_from_file: the data section is too large\n" },
    { "block_size", [] { return with_tensor(3, "q", { 33 }, GGML_TYPE_Q4_0, 0); },
      "gguf_init_from_file: tensor 'q' of type 2 (q4_0) number of elements (33) is not a multiple of block size (32)\n" },
    { "block_size_per_row", [] { return with_tensor(3, "q", { 48, 2 }, GGML_TYPE_Q4_0, 0); },
      "gguf_init_from_file: tensor 'q' of type 2 (q4_0) has rows of 48 elements, not a multiple of block size (32)\n" },
    { "duplicate_tensor", [] {
          gguf_builder b;
          // Eight f32 values are 32 bytes, so offsets 0, 32 and 64 are aligned and follow each
          // other without gaps. The repeated name is the one thing wrong, and the valid third
          // tensor comes after it.
          b.header(3, 0).info("w", { 8 }, GGML_TYPE_F32, 0).info("w", { 8 }, GGML_TYPE_F32, 32).info("x", { 8 }, GGML_TYPE_F32, 64);
          b.pad(32).bytes.resize(b.bytes.size() + 96);
          return b.bytes; },
      "gguf_init_from_file: duplicated tensor name w\ngguf_init_from_file: failed to read tensor info\n" },
    { "info_cut", [] { gguf_builder b; b.header(1, 0).str("t").u32(4).u64(4).u64(4).u64(4); return b.bytes; },
      "gguf_init_from_file: failed to read tensor info\n" },
    { "v1_name_beyond_file", [] { gguf_builder b(1); b.header(1, 0).u32(1000).raw("tttttttttttttttttttttttttttttt", 30); return b.bytes; },
      "gguf_init_from_file: failed to read tensor info\n" },
    { "alignment_zero", [] { gguf_builder b; return b.header(0, 1).kv_u32("general.alignment", 0).pad(32).bytes; },
      "gguf_init_from_file: general.alignment is 0, not a power of two\n" },
    { "alignment_not_pow2", [] { gguf_builder b; return b.header(0, 1).kv_u32("general.alignment", 48).pad(32).bytes; },
      "general.alignment is 48, not a power of two" },
    { "alignment_not_u32", [] { gguf_builder b; b.header(0, 1).key("general.alignment", GGUF_TYPE_UINT64).u64(32); return b.pad(32).bytes; },
      "gguf_init_from_file: general.alignment is of type u64, not u32\n" },
    // every pair of the key counts, not only the first that lookups find: copying the pairs into
    // another context applies each in turn
    { "alignment_second_zero", [] {
          gguf_builder b;
          return b.header(0, 2).kv_u32("general.alignment", 32).kv_u32("general.alignment", 0).pad(32).bytes; },
      "gguf_init_from_file: general.alignment is 0, not a power of two\n" },
    { "alignment_second_not_u32", [] {
          gguf_builder b;
          // The first pair is valid and the padding follows its 64, so the second pair's type is
          // what must cause the refusal.
          return b.header(0, 2).kv_u32("general.alignment", 64).kv_str("general.alignment", "64").pad(64).bytes; },
      "gguf_init_from_file: general.alignment is of type str, not u32\n" },
    { "offset_misaligned", [] { return with_tensor(3, "t", { 4 }, GGML_TYPE_F32, 16); },
      "gguf_init_from_file: tensor 't' has offset 16, not a multiple of the alignment 32\n" },
    { "offset_outside", [] { return with_tensor(3, "t", { 4 }, GGML_TYPE_F32, 64); },
      "gguf_init_from_file: tensor 't' of 16 bytes at offset 64 lies outside the data section of 32 bytes\n" },
    { "offset_huge", [] { return with_tensor(3, "t", { 4 }, GGML_TYPE_F32, UINT64_MAX - 31); },
      "lies outside the data section" },
};

TEST_ROW_NAME(broken_case, label)

class GgufBrokenFile : public testing::TestWithParam<broken_case> {};

TEST_P(GgufBrokenFile, IsRefusedWithItsMessage) {
    const broken_case & c = GetParam();
    const std::vector<uint8_t> image = c.build();
    for (source src : { source::buffer, source::file }) {
        // Damage to the metadata must be refused in all three modes, unlike a cut data section,
        // which only the allocating one notices.
        for (mode m : { mode::no_tensors, mode::no_alloc, mode::alloc }) {
            read_run r(image, src, m);
            EXPECT_EQ(r.ctx, nullptr) << mode_name(m);
            EXPECT_EQ(r.tctx, nullptr) << mode_name(m);
            // A search, because rows may give part of a line and the reader may print other lines
            // too, such as the deprecation notice for version 1 images.
            EXPECT_NE(r.err.find(c.message), std::string::npos) << mode_name(m) << ": " << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GgufBrokenFile, testing::ValuesIn(k_broken), test_names::param_name);

} // namespace
