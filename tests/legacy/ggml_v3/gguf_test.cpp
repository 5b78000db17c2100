// The v3 GGUF container: reading what the writer wrote (all value kinds, tensors with and without
// data), version 1 files, alignment, the refusals of damaged files, and the builder's offsets.
#include "gguf_v3.h"
#include "irregular-paths.h"
#include "scratch-owner.h"
#include "test-sanitizers.h"
#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string read_all(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string & path, const std::string & bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct gguf_deleter {
    void operator()(gguf_v3_context * ctx) const { gguf_v3_free(ctx); }
};
using gguf_ptr = std::unique_ptr<gguf_v3_context, gguf_deleter>;

// Appends little-endian fields, for files the writer would never make.
struct bytes_builder {
    std::string out;
    template <typename T> bytes_builder & put(T v) {
        out.append((const char *) &v, sizeof(v));
        return *this;
    }
    bytes_builder & str32(const std::string & s) { put<uint32_t>(s.size()); out += s; return *this; }
    bytes_builder & str64(const std::string & s) { put<uint64_t>(s.size()); out += s; return *this; }
};

class V3Gguf : public testing::Test {
protected:
    std::string    path = testing::TempDir() + "v3-gguf-" + std::to_string(scratch_owner_pid());
    v3_context_ptr ctx  = v3_make_context(1 << 20);

    void TearDown() override { std::remove(path.c_str()); }

    gguf_v3_context * read(bool no_alloc, ggml_v3_context ** tensors, std::string * log = nullptr) {
        testing::internal::CaptureStderr();
        gguf_v3_context * g = gguf_v3_init_from_file(path.c_str(), { no_alloc, tensors });
        const std::string out = testing::internal::GetCapturedStderr();
        if (log) *log = out;
        return g;
    }

    // A context with one pair of every kind and two tensors.
    gguf_ptr sample(ggml_v3_tensor ** a_out = nullptr) {
        gguf_ptr g(gguf_v3_init_empty());
        gguf_v3_set_val_u8(g.get(), "u8", 200);
        gguf_v3_set_val_i16(g.get(), "i16", -300);
        gguf_v3_set_val_u32(g.get(), "u32", 70000);
        gguf_v3_set_val_f32(g.get(), "f32", 0.25f);
        gguf_v3_set_val_u64(g.get(), "u64", 1ull << 40);
        gguf_v3_set_val_f64(g.get(), "f64", -1.5);
        gguf_v3_set_val_bool(g.get(), "bool", true);
        gguf_v3_set_val_str(g.get(), "name", "tiny");
        const int32_t ints[3] = { 1, -2, 3 };
        gguf_v3_set_arr_data(g.get(), "ints", GGUF_V3_TYPE_INT32, ints, 3);
        const char * words[2] = { "alpha", "" };
        gguf_v3_set_arr_str(g.get(), "words", words, 2);

        ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, 3, 2);
        ggml_v3_set_name(a, "a");
        for (int i = 0; i < 6; ++i) ggml_v3_set_f32_1d(a, i, i * 0.5f);
        ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I32, 9);
        ggml_v3_set_name(b, "b");
        for (int i = 0; i < 9; ++i) ggml_v3_set_i32_1d(b, i, 100 + i);
        gguf_v3_add_tensor(g.get(), a);
        gguf_v3_add_tensor(g.get(), b);
        if (a_out) *a_out = a;
        return g;
    }
};

TEST_F(V3Gguf, EmptyContextAndItsMetadataSize) {
    gguf_ptr g(gguf_v3_init_empty());
    EXPECT_EQ(gguf_v3_get_version(g.get()), 3);
    EXPECT_EQ(gguf_v3_get_alignment(g.get()), 32u);
    EXPECT_EQ(gguf_v3_get_meta_size(g.get()), 32u) << "24 header bytes and 8 of padding";
    std::vector<char> meta(32, 'x');
    gguf_v3_get_meta_data(g.get(), meta.data());
    EXPECT_EQ(std::string(meta.data(), 4), "GGUF");
    EXPECT_EQ(meta[31], 0);
    EXPECT_STREQ(gguf_v3_type_name(GGUF_V3_TYPE_FLOAT64), "f64");
    EXPECT_STREQ(gguf_v3_type_name(GGUF_V3_TYPE_ARRAY), "arr");
}

TEST_F(V3Gguf, WrittenFileReadsBackWithItsData) {
    gguf_ptr g = sample();
    gguf_v3_write_to_file(g.get(), path.c_str(), false);

    ggml_v3_context * tensors = nullptr;
    gguf_ptr          r(read(false, &tensors));
    v3_context_ptr    own(tensors);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(gguf_v3_get_n_kv(r.get()), 10);
    EXPECT_EQ(gguf_v3_get_val_u8(r.get(), gguf_v3_find_key(r.get(), "u8")), 200);
    EXPECT_EQ(gguf_v3_get_val_i16(r.get(), gguf_v3_find_key(r.get(), "i16")), -300);
    EXPECT_EQ(gguf_v3_get_val_u32(r.get(), gguf_v3_find_key(r.get(), "u32")), 70000u);
    EXPECT_EQ(gguf_v3_get_val_f32(r.get(), gguf_v3_find_key(r.get(), "f32")), 0.25f);
    EXPECT_EQ(gguf_v3_get_val_u64(r.get(), gguf_v3_find_key(r.get(), "u64")), 1ull << 40);
    EXPECT_EQ(gguf_v3_get_val_f64(r.get(), gguf_v3_find_key(r.get(), "f64")), -1.5);
    EXPECT_TRUE(gguf_v3_get_val_bool(r.get(), gguf_v3_find_key(r.get(), "bool")));
    EXPECT_STREQ(gguf_v3_get_val_str(r.get(), gguf_v3_find_key(r.get(), "name")), "tiny");
    const int ints = gguf_v3_find_key(r.get(), "ints");
    EXPECT_EQ(gguf_v3_get_arr_type(r.get(), ints), GGUF_V3_TYPE_INT32);
    EXPECT_EQ(gguf_v3_get_arr_n(r.get(), ints), 3);
    EXPECT_EQ(((const int32_t *) gguf_v3_get_arr_data(r.get(), ints))[1], -2);
    const int words = gguf_v3_find_key(r.get(), "words");
    EXPECT_STREQ(gguf_v3_get_arr_str(r.get(), words, 0), "alpha");
    EXPECT_STREQ(gguf_v3_get_arr_str(r.get(), words, 1), "");
    EXPECT_EQ(gguf_v3_find_key(r.get(), "missing"), -1);

    EXPECT_EQ(gguf_v3_get_n_tensors(r.get()), 2);
    EXPECT_EQ(gguf_v3_get_tensor_offset(r.get(), 1), 32u);
    EXPECT_EQ(gguf_v3_get_tensor_type(r.get(), 1), GGML_V3_TYPE_I32);
    EXPECT_EQ(gguf_v3_find_tensor(r.get(), "b"), 1);
    EXPECT_EQ(gguf_v3_get_data_offset(r.get()) % 32, 0u);
    ggml_v3_tensor * b = ggml_v3_get_tensor(tensors, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, (char *) gguf_v3_get_data(r.get()) + 32);
    EXPECT_EQ(ggml_v3_get_i32_1d(b, 8), 108);
    ggml_v3_tensor * a = ggml_v3_get_tensor(tensors, "a");
    EXPECT_EQ(a->ne[1], 2);
    EXPECT_EQ(ggml_v3_get_f32_1d(a, 5), 2.5f);
    EXPECT_FALSE(ggml_v3_get_no_alloc(tensors));

    EXPECT_DEATH(gguf_v3_get_val_u32(r.get(), ints), "ctx->kv\\[key_id\\].type == GGUF_V3_TYPE_UINT32");
    EXPECT_DEATH(gguf_v3_get_key(r.get(), 10), "key_id >= 0 && key_id < gguf_v3_get_n_kv\\(ctx\\)");
}

TEST_F(V3Gguf, ReadingWithoutDataOrWithoutTensors) {
    gguf_ptr g = sample();
    gguf_v3_write_to_file(g.get(), path.c_str(), false);
    ggml_v3_context * tensors = nullptr;
    gguf_ptr          r(read(true, &tensors));
    v3_context_ptr    own(tensors);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ggml_v3_get_tensor(tensors, "a")->data, nullptr);
    EXPECT_TRUE(ggml_v3_get_no_alloc(tensors));
    EXPECT_EQ(ggml_v3_get_mem_size(tensors), 2 * ggml_v3_tensor_overhead());

    gguf_ptr meta_only(read(false, nullptr));
    ASSERT_NE(meta_only, nullptr);
    EXPECT_EQ(gguf_v3_get_data(meta_only.get()), nullptr);

    // no tensors: an empty data section is read into an allocating context
    gguf_v3_write_to_file(gguf_ptr(gguf_v3_init_empty()).get(), path.c_str(), false);
    ggml_v3_context * none = nullptr;
    gguf_ptr          empty(read(false, &none));
    v3_context_ptr    own_none(none);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(gguf_v3_get_n_tensors(empty.get()), 0);
}

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait.
TEST(V3GgufIrregular, IsRefusedPromptly) {
    irregular_paths paths;
    const auto given = [](const std::string & path) {
        return gguf_v3_init_from_file(path.c_str(), { true, nullptr }) != nullptr;
    };
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gguf_v3_init_from_file(paths.pipe.c_str(), { true, nullptr }), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gguf_v3_init_from_file: " + paths.pipe + " is not a regular file\n");
}

// A file that cannot be written whole is reported like one that cannot be opened.
TEST_F(V3Gguf, AnUnwritableFileIsReported) {
    gguf_ptr g = sample();
    struct target {
        std::string path;
        std::string message;
    };
    const target targets[] = {
        { "/dev/full", "gguf_v3_write_to_file: failed to write /dev/full\n" },
        { "/proc/self/x", "gguf_v3_write_to_file: failed to open /proc/self/x for writing\n" },
    };
    for (const target & t : targets) {
        for (const bool only_meta : { false, true }) {
            testing::internal::CaptureStderr();
            gguf_v3_write_to_file(g.get(), t.path.c_str(), only_meta);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), t.message) << only_meta;
        }
    }
}

TEST_F(V3Gguf, BuilderOffsetsAndOverwrites) {
    gguf_ptr         g(gguf_v3_init_empty());
    ggml_v3_tensor * t10  = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I8, 10);
    ggml_v3_tensor * t64  = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I8, 64);
    ggml_v3_tensor * t100 = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I8, 100);
    ggml_v3_set_name(t10, "t10");
    ggml_v3_set_name(t64, "t64");
    ggml_v3_set_name(t100, "t100");
    gguf_v3_add_tensor(g.get(), t10);
    gguf_v3_add_tensor(g.get(), t64);
    gguf_v3_add_tensor(g.get(), t100);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g.get(), 1), 32u);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g.get(), 2), 96u);
    gguf_v3_set_tensor_data(g.get(), "t10", t10->data, 40);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g.get(), 1), 64u);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g.get(), 2), 128u);
    gguf_v3_set_tensor_type(g.get(), "t64", GGML_V3_TYPE_I16);
    EXPECT_EQ(gguf_v3_get_tensor_type(g.get(), 1), GGML_V3_TYPE_I16);
    EXPECT_DEATH(gguf_v3_set_tensor_type(g.get(), "none", GGML_V3_TYPE_I16), "false && \"tensor not found\"");

    gguf_v3_set_val_str(g.get(), "k", "text");
    gguf_v3_set_val_u32(g.get(), "k", 5);
    EXPECT_EQ(gguf_v3_get_n_kv(g.get()), 1);
    EXPECT_EQ(gguf_v3_get_kv_type(g.get(), 0), GGUF_V3_TYPE_UINT32);

    gguf_ptr copy(gguf_v3_init_empty());
    gguf_ptr src = sample();
    gguf_v3_set_kv(copy.get(), src.get());
    EXPECT_EQ(gguf_v3_get_n_kv(copy.get()), 10);
    EXPECT_STREQ(gguf_v3_get_arr_str(copy.get(), gguf_v3_find_key(copy.get(), "words"), 0), "alpha");
    EXPECT_EQ(gguf_v3_get_n_tensors(copy.get()), 0) << "only the pairs are copied";
}

// A file larger than the writer's first buffer: the buffer grows as it is filled, and every byte
// of every tensor reads back.
TEST_F(V3Gguf, FilesLargerThanTheFirstBufferReadBackWhole) {
    gguf_ptr                       g(gguf_v3_init_empty());
    std::vector<ggml_v3_tensor *>  tensors;
    for (int t = 0; t < 3; ++t) {
        ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 3001 + t);
        for (int i = 0; i < 3001 + t; ++i) ggml_v3_set_f32_1d(x, i, 0.5f * float(i) - float(t));
        ggml_v3_set_name(x, ("x" + std::to_string(t)).c_str());
        gguf_v3_add_tensor(g.get(), x);
        tensors.push_back(x);
    }
    gguf_v3_write_to_file(g.get(), path.c_str(), false);
    size_t data = 0;
    for (ggml_v3_tensor * x : tensors) data += (ggml_v3_nbytes(x) + 31) / 32 * 32;
    EXPECT_EQ(read_all(path).size(), gguf_v3_get_meta_size(g.get()) + data);

    ggml_v3_context * back = nullptr;
    gguf_ptr          r(read(false, &back));
    v3_context_ptr    own(back);
    ASSERT_NE(r, nullptr);
    for (ggml_v3_tensor * x : tensors) {
        ggml_v3_tensor * y = ggml_v3_get_tensor(back, x->name);
        ASSERT_NE(y, nullptr) << x->name;
        ASSERT_EQ(ggml_v3_nbytes(y), ggml_v3_nbytes(x));
        EXPECT_EQ(memcmp(y->data, x->data, ggml_v3_nbytes(x)), 0) << x->name;
    }
}

TEST_F(V3Gguf, VersionOneUsesThirtyTwoBitFields) {
    bytes_builder f;
    f.out = "GGUF";
    f.put<uint32_t>(1).put<uint32_t>(1).put<uint32_t>(2);
    f.str32("general.alignment").put<uint32_t>(GGUF_V3_TYPE_UINT32).put<uint32_t>(16);
    f.str32("list").put<uint32_t>(GGUF_V3_TYPE_ARRAY).put<uint32_t>(GGUF_V3_TYPE_STRING).put<uint32_t>(1).str32("w");
    f.str32("t").put<uint32_t>(2).put<uint32_t>(2).put<uint32_t>(2).put<uint32_t>(GGML_V3_TYPE_F32).put<uint64_t>(0);
    while (f.out.size() % 16) f.out += '\0';
    const size_t data_at = f.out.size();
    for (float v : { 1.0f, 2.0f, 3.0f, 4.0f }) f.put(v);
    write_all(path, f.out);

    std::string       log;
    ggml_v3_context * tensors = nullptr;
    gguf_ptr          r(read(false, &tensors, &log));
    v3_context_ptr    own(tensors);
    ASSERT_NE(r, nullptr) << log;
    EXPECT_EQ(log, "gguf_v3_init_from_file: GGUFv1 is deprecated. please update if possible.\n");
    EXPECT_EQ(gguf_v3_get_alignment(r.get()), 16u);
    EXPECT_EQ(gguf_v3_get_data_offset(r.get()), data_at);
    EXPECT_STREQ(gguf_v3_get_arr_str(r.get(), 1, 0), "w");
    EXPECT_EQ(ggml_v3_get_f32_nd(ggml_v3_get_tensor(tensors, "t"), 1, 1, 0, 0), 4.0f);

    gguf_v3_write_to_file(r.get(), path.c_str(), true);
    const std::string written = read_all(path);
    uint32_t version = 0;
    uint64_t n_tensors = 0;
    memcpy(&version, written.data() + 4, 4);
    memcpy(&n_tensors, written.data() + 8, 8);
    EXPECT_EQ(version, 1u) << "the version number is kept";
    EXPECT_EQ(n_tensors, 1u) << "in the 64-bit layout";
}

// A boolean's byte is true for any value but 0, read directly and when copied to another context.
TEST_F(V3Gguf, BooleanBytesOtherThanOneReadAsTrue) {
    bytes_builder f;
    f.out = "GGUF";
    f.put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(2);
    f.str64("two").put<uint32_t>(GGUF_V3_TYPE_BOOL).put<uint8_t>(2);
    f.str64("zero").put<uint32_t>(GGUF_V3_TYPE_BOOL).put<uint8_t>(0);
    write_all(path, f.out);

    gguf_ptr r(read(true, nullptr));
    ASSERT_NE(r, nullptr);
    gguf_ptr copy(gguf_v3_init_empty());
    gguf_v3_set_kv(copy.get(), r.get());
    for (const gguf_v3_context * g : { r.get(), copy.get() }) {
        EXPECT_EQ(int(gguf_v3_get_val_bool(g, gguf_v3_find_key(g, "two"))), 1);
        EXPECT_EQ(int(gguf_v3_get_val_bool(g, gguf_v3_find_key(g, "zero"))), 0);
    }
}

TEST_F(V3Gguf, DamagedFilesAreRefused) {
    gguf_ptr g = sample();
    gguf_v3_write_to_file(g.get(), path.c_str(), false);
    const std::string good = read_all(path);

    auto refused = [&](const std::string & bytes, const char * expect) {
        write_all(path, bytes);
        std::string       log;
        ggml_v3_context * tensors = nullptr;
        gguf_v3_context * r       = read(false, &tensors, &log);
        EXPECT_EQ(r, nullptr) << expect;
        EXPECT_EQ(tensors, nullptr);
        EXPECT_NE(log.find(expect), std::string::npos) << log;
        gguf_v3_free(r);
    };
    refused("GGUX" + good.substr(4), "invalid magic characters 'GGUX'");
    // every cut before the data section ends is a failed read
    const size_t data_end = good.size() - 32;
    for (size_t n = 4; n < data_end; n += 5) {
        refused(good.substr(0, n), "gguf_v3_init_from_file: failed to read");
    }

    bytes_builder f;
    f.out = "GGUF";
    f.put<uint32_t>(3).put<uint64_t>(1).put<uint64_t>(0);
    f.str64("q").put<uint32_t>(1).put<uint64_t>(33).put<uint32_t>(GGML_V3_TYPE_Q4_0).put<uint64_t>(0);
    f.out.append(64, '\0');
    refused(f.out, "tensor 'q' of type 2 (q4_0) number of elements (33) is not a multiple of block size (32)");

    auto one_tensor = [](uint32_t n_dims, uint32_t type, uint64_t offset) {
        bytes_builder b;
        b.out = "GGUF";
        b.put<uint32_t>(3).put<uint64_t>(1).put<uint64_t>(0);
        b.str64("t").put<uint32_t>(n_dims);
        for (uint32_t j = 0; j < n_dims; ++j) b.put<uint64_t>(4);
        b.put<uint32_t>(type).put<uint64_t>(offset);
        b.out.append(96, '\0');
        return b.out;
    };
    refused(one_tensor(5, GGML_V3_TYPE_F32, 0), "failed to read tensor info");
    refused(one_tensor(1, 4, 0), "failed to read tensor info");
    refused(one_tensor(1, GGML_V3_TYPE_F32, 1u << 20), "failed to read tensor info");
    // inside the file but past the 32-byte data section that is read
    refused(one_tensor(1, GGML_V3_TYPE_F32, 64), "tensor data outside the data section");

    bytes_builder huge;
    huge.out = "GGUF";
    huge.put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    huge.str64("s").put<uint32_t>(GGUF_V3_TYPE_STRING).put<uint64_t>(uint64_t(1) << 60);
    refused(huge.out, "failed to read key-value pairs");
    bytes_builder nested;
    nested.out = "GGUF";
    nested.put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    nested.str64("n").put<uint32_t>(GGUF_V3_TYPE_ARRAY).put<uint32_t>(GGUF_V3_TYPE_ARRAY).put<uint64_t>(1);
    refused(nested.out, "failed to read key-value pairs");
    bytes_builder align;
    align.out = "GGUF";
    align.put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    align.str64("general.alignment").put<uint32_t>(GGUF_V3_TYPE_UINT32).put<uint32_t>(24);
    refused(align.out, "general.alignment");
}

// A tensor keeps 63 bytes of its name, up to a zero byte. Each file holds a name cut to the name of
// the tensor after it: in a tensor context, looking the second name up found the first tensor's
// data. The infos keep whole names, so a read without a tensor context still succeeds.
TEST_F(V3Gguf, NamesATensorCannotHoldAreRefusedForTensorContexts) {
    const std::string stem(63, 'n');
    const struct {
        const char * label;
        std::string  first;
        std::string  second;
        size_t       bytes;
    } cases[] = {
        { "longer than 63 bytes", stem + "x", stem, 64 },
        { "with a zero byte", std::string("w\0x", 3), "w", 3 },
    };
    for (const auto & c : cases) {
        bytes_builder f;
        f.out = "GGUF";
        f.put<uint32_t>(3).put<uint64_t>(2).put<uint64_t>(0);
        f.str64(c.first).put<uint32_t>(1).put<uint64_t>(1).put<uint32_t>(GGML_V3_TYPE_F32).put<uint64_t>(0);
        f.str64(c.second).put<uint32_t>(1).put<uint64_t>(1).put<uint32_t>(GGML_V3_TYPE_F32).put<uint64_t>(32);
        f.out.append((32 - f.out.size() % 32) % 32, '\0');
        const float first = 1.0f, second = 2.0f;
        f.put(first).out.append(28, '\0');
        f.put(second).out.append(28, '\0');
        write_all(path, f.out);

        for (const bool no_alloc : { false, true }) {
            std::string       log;
            ggml_v3_context * tensors = nullptr;
            gguf_ptr          r(read(no_alloc, &tensors, &log));
            v3_context_ptr    own(tensors);
            EXPECT_EQ(r, nullptr) << c.label;
            EXPECT_EQ(tensors, nullptr) << c.label;
            EXPECT_NE(log.find("has a name of " + std::to_string(c.bytes) + " bytes, which a tensor cannot hold"),
                      std::string::npos)
                << c.label << ": " << log;
        }
        gguf_ptr meta_only(read(false, nullptr));
        ASSERT_NE(meta_only, nullptr) << c.label;
        EXPECT_EQ(gguf_v3_find_tensor(meta_only.get(), c.second.c_str()), 1) << c.label;
    }
}

// Array counts come back through int: a sparse file whose array has 2^31 values, or 2^32 + 1 (which
// an int cuts to 1), is refused before its block is allocated.
TEST_F(V3Gguf, ArraysLongerThanAnIntCountsAreRefused) {
    for (const uint64_t n : { uint64_t(1) << 31, (uint64_t(1) << 32) + 1 }) {
        SCOPED_TRACE(n);
        bytes_builder f;
        f.out = "GGUF";
        f.put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
        f.str64("k").put<uint32_t>(GGUF_V3_TYPE_ARRAY).put<uint32_t>(GGUF_V3_TYPE_UINT8).put<uint64_t>(n);
        write_all(path, f.out);
        ASSERT_EQ(truncate(path.c_str(), (off_t) (f.out.size() + n)), 0);
        std::string       log;
        ggml_v3_context * tensors = nullptr;
        gguf_v3_context * r       = read(true, &tensors, &log);
        EXPECT_EQ(r, nullptr);
        EXPECT_NE(log.find("failed to read key-value pairs"), std::string::npos) << log;
        gguf_v3_free(r);
    }
}

// The data section counts every tensor padded to the alignment, and the reader allocates and
// zero-fills all of it. Only the last tensor's padding may be absent from the file: 64 one-float
// tensors at offset 0 with an alignment of 4096 make a section of 256 KiB from 4 data bytes (with
// an alignment of 2^20 and more tensors, gigabytes from a file of a few).
TEST_F(V3Gguf, PaddingMissingFromTheFileIsOnlyTheLastTensors) {
    struct row {
        const char * name;
        uint64_t     n_tensors;
        bool         read;
    };
    const row rows[] = {
        { "one tensor without its padding", 1, true },
        { "sixty-four tensors without theirs", 64, false },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        bytes_builder f;
        f.out = "GGUF";
        f.put<uint32_t>(3).put<uint64_t>(r.n_tensors).put<uint64_t>(1);
        f.str64("general.alignment").put<uint32_t>(GGUF_V3_TYPE_UINT32).put<uint32_t>(4096);
        for (uint64_t i = 0; i < r.n_tensors; ++i) {
            // no extents (one value), F32, offset 0
            f.str64("t" + std::to_string(i)).put<uint32_t>(0).put<uint32_t>(GGML_V3_TYPE_F32).put<uint64_t>(0);
        }
        f.out.resize(4096, '\0');
        f.put(2.5f);
        write_all(path, f.out);

        std::string       log;
        ggml_v3_context * tensors = nullptr;
        gguf_ptr          g(read(false, &tensors, &log));
        v3_context_ptr    own(tensors);
        if (r.read) {
            ASSERT_NE(g, nullptr) << log;
            EXPECT_EQ(ggml_v3_get_f32_1d(ggml_v3_get_tensor(tensors, "t0"), 0), 2.5f);
        } else {
            EXPECT_EQ(g, nullptr);
            EXPECT_EQ(tensors, nullptr);
            EXPECT_NE(log.find("data section larger than the file"), std::string::npos) << log;
        }
    }
}

// Reads the file with 64 MiB of address space beyond what the process holds, then exits: 0 when the
// file was refused (and the file at `then`, when given, is read after it), 1 otherwise, 2 when the
// limit could not be set.
void read_with_little_room(const std::string & path, const std::string & then = std::string()) {
    long   pages = 0;
    FILE * statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) {
        exit(2);
    }
    fclose(statm);
    const rlim_t limit = (rlim_t) pages * (rlim_t) sysconf(_SC_PAGESIZE) + (rlim_t(64) << 20);
    const rlimit as    = { limit, limit };
    if (setrlimit(RLIMIT_AS, &as) != 0) {
        exit(2);
    }
    gguf_v3_context * g = gguf_v3_init_from_file(path.c_str(), { false, nullptr });
    if (g != nullptr) {
        exit(1);
    }
    if (!then.empty()) {
        gguf_v3_context * later = gguf_v3_init_from_file(then.c_str(), { false, nullptr });
        if (later == nullptr || gguf_v3_get_n_kv(later) != 1) {
            exit(1);
        }
        gguf_v3_free(later);
    }
    exit(0);
}

// A case of the reads whose counts fill the file: of pairs or of tensor infos, and the line expected.
struct count_row {
    const char * name;
    bool         tensors;
    const char * expect;
};

// A header that claims as many pairs or tensors as the file could hold, followed by a broken first
// record: refused with the usual line, not by running out of memory for records never read.
TEST_F(V3Gguf, LyingCountsAreRefusedWithoutSizingMemoryByThem) {
    const count_row rows[] = {
        { "pairs", false, "failed to read key-value pairs" },
        { "tensors", true, "failed to read tensor info" },
    };
    const size_t file_size = size_t(8) << 20;
    for (const count_row & r : rows) {
        SCOPED_TRACE(r.name);
        const uint64_t count = (file_size - 24) / 8;
        bytes_builder  f;
        f.out = "GGUF";
        f.put<uint32_t>(3).put<uint64_t>(r.tensors ? count : 0).put<uint64_t>(r.tensors ? 0 : count);
        if (r.tensors) {
            f.str64("t").put<uint32_t>(9); // more extents than a tensor has
        } else {
            f.str64("k").put<uint32_t>(99); // no such value type
        }
        f.out.resize(file_size, '\0');
        write_all(path, f.out);
        EXPECT_EXIT(read_with_little_room(path), testing::ExitedWithCode(0), r.expect);
    }
}

// Honest counts whose records need more memory than the host gives: millions of empty strings (8
// bytes each in the file, several times that in memory) in one array, or as many tensor infos. The
// read fails with its line instead of letting std::bad_alloc out, and a small file reads after it.
TEST_F(V3Gguf, RecordsTheHostCannotHoldFailTheRead) {
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    const count_row rows[] = {
        { "strings", false, "failed to read key-value pairs: out of memory" },
        { "tensor_infos", true, "failed to read tensor info: out of memory" },
    };
    const std::string small = path + "-small";
    bytes_builder     one;
    one.out = "GGUF";
    one.put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    one.str64("k").put<uint32_t>(GGUF_V3_TYPE_UINT8).put<uint8_t>(7);
    write_all(small, one.out);
    for (const count_row & r : rows) {
        SCOPED_TRACE(r.name);
        bytes_builder f;
        f.out = "GGUF";
        if (r.tensors) {
            // the smallest info: an empty name, no extents, F32, offset 0
            const uint64_t count = uint64_t(1) << 20;
            f.put<uint32_t>(3).put<uint64_t>(count).put<uint64_t>(0);
            bytes_builder info;
            info.str64("").put<uint32_t>(0).put<uint32_t>(GGML_V3_TYPE_F32).put<uint64_t>(0);
            for (uint64_t i = 0; i < count; ++i) {
                f.out += info.out;
            }
        } else {
            const uint64_t count = uint64_t(1) << 22;
            f.put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
            f.str64("s").put<uint32_t>(GGUF_V3_TYPE_ARRAY).put<uint32_t>(GGUF_V3_TYPE_STRING).put<uint64_t>(count);
            f.out.append(count * 8, '\0');
        }
        write_all(path, f.out);
        EXPECT_EXIT(read_with_little_room(path, small), testing::ExitedWithCode(0), r.expect);
    }
    std::remove(small.c_str());
}

} // namespace
