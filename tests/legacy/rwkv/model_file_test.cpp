// The RWKV v3 model file: type tables, header and record checks with their flags and messages,
// whole records written and read back (as records and as v3 tensors), skipping, and damaged files
// refused without reading or allocating past what the file holds.
#include "rwkv-errors.h"
#include "rwkv-file.h"
#include "rwkv-test-files.h"
#include "test-names.h"
#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

using namespace rwkv_test;

namespace {

// Runs `read` with standard error captured; returns what was printed.
template <typename F> std::string stderr_of(F && read) {
    // GoogleTest allows one stderr capture at a time, so `read` must not start a capture of its
    // own.
    testing::internal::CaptureStderr();
    read();
    return testing::internal::GetCapturedStderr();
}

// TYPE_COUNT doubles as the answer for "no such type" in the lookups from a name and from a v3
// number. GGML_V3_TYPE_COUNT plays the same part in the other direction, for a file type with no
// v3 counterpart.
TEST(RwkvTypes, NamesAndCodesAgree) {
    for (uint32_t code = 0; code < TYPE_COUNT; ++code) {
        EXPECT_EQ(rwkv_type_from_string(rwkv_type_to_string[code]), code) << rwkv_type_to_string[code];
    }
    EXPECT_EQ(rwkv_type_from_string("q4_0"), TYPE_COUNT); // case-sensitive
    EXPECT_EQ(rwkv_type_from_string("unknown"), TYPE_COUNT);
    EXPECT_EQ(rwkv_type_from_string("Q8_0"), TYPE_Q8_0);

    // Every code with a v3 type maps back to itself; the v3 library's retired numbers name the
    // formats they once were, and every later type is unknown.
    for (uint32_t code = 0; code < TYPE_COUNT; ++code) {
        // A type without a v3 counterpart would look itself up at GGML_V3_TYPE_COUNT and get
        // TYPE_COUNT back, so the round trip can only hold for the others.
        if (rwkv_type_to_ggml[code] != GGML_V3_TYPE_COUNT) {
            EXPECT_EQ(rwkv_type_from_ggml[rwkv_type_to_ggml[code]], code) << rwkv_type_to_string[code];
        }
    }
    EXPECT_EQ(rwkv_type_from_ggml[4], TYPE_Q4_2);
    EXPECT_EQ(rwkv_type_from_ggml[5], TYPE_Q4_3);
    EXPECT_EQ(rwkv_type_from_ggml[GGML_V3_TYPE_I32], TYPE_COUNT);
    EXPECT_EQ(rwkv_type_from_ggml[GGML_V3_TYPE_COUNT], TYPE_COUNT);
    // This entry is what lets the header check refuse Q4_1_O when verifying: the retired_q4_1_o
    // row below quotes the comparison with GGML_V3_TYPE_COUNT as its failed condition.
    EXPECT_EQ(rwkv_type_to_ggml[TYPE_Q4_1_O], GGML_V3_TYPE_COUNT);
}

TEST(RwkvTypes, DataSizes) {
    // The fields are dim_count, key_length, data_type, width and height, so this is 8 x 3 values
    // of 4 bytes. The inner parentheses keep the commas of the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((rwkv_tensor_header{ 2, 1, TYPE_FP32, 8, 3 }.size()), 96u);
    EXPECT_EQ((rwkv_tensor_header{ 1, 1, TYPE_FP16, 8, 1 }.size()), 16u);
    // Each row of 64 values is two blocks of 32, and there are two rows, which gives four blocks.
    EXPECT_EQ((rwkv_tensor_header{ 2, 1, TYPE_Q8_0, 64, 2 }.size()), 2 * 2 * ggml_v3_type_size(GGML_V3_TYPE_Q8_0));
    // Extents whose byte count passes 64 bits saturate rather than wrap to a small size.
    EXPECT_EQ((rwkv_tensor_header{ 2, 1, TYPE_FP32, UINT32_MAX, UINT32_MAX }.size()), SIZE_MAX);
    // Both ends of the range are pinned from either side: 100 and 101 are in, their outer
    // neighbours are out.
    EXPECT_FALSE(rwkv_is_file_version_in_range(99));
    EXPECT_TRUE(rwkv_is_file_version_in_range(100));
    EXPECT_TRUE(rwkv_is_file_version_in_range(101));
    EXPECT_FALSE(rwkv_is_file_version_in_range(102));
}

// One header and the exact outcome of reading it. `flags` is compared for equality, so a row must
// list every bit the failure sets. `condition` is the source text the reader quotes for the failed
// check, and an empty one leaves that text unchecked. A valid row must print nothing at all.
struct header_case {
    const char * name;
    bytes        data;
    bool         verify;
    bool         is_valid;
    uint32_t     flags;
    const char * message; // printed text that must appear ("" for none)
    const char * condition;
};
TEST_ROW_NAME(header_case, name)

const header_case k_header_cases[] = {
    { "fp16_version_100", file_header(100, TYPE_FP16), true, true, 0, "", "" },
    { "fp32_version_101", file_header(101, TYPE_FP32), true, true, 0, "", "" },
    { "q5_1_version_101", file_header(101, TYPE_Q5_1), true, true, 0, "", "" },
    { "q5_1_version_100", file_header(100, TYPE_Q5_1), true, false, RWKV_ERR_DATA_TYPE,
      "The quantized model file in Q5_1 format was created with an old version",
      "(!ggml_v3_is_quantized(ggml_v3_type) || header.version == 101)" },
    { "q5_1_version_100_unverified", file_header(100, TYPE_Q5_1), false, true, 0, "", "" },
    { "version_102", file_header(102, TYPE_FP16), true, false, RWKV_ERR_FILE_VERSION, "Unsupported file version 102",
      "rwkv_is_file_version_in_range(header.version)" },
    { "data_type_10", file_header(101, 10), true, false, RWKV_ERR_DATA_TYPE, "Model data type out of range (10 > 9)",
      "header.data_type < TYPE_COUNT" },
    { "data_type_10_unverified", file_header(101, 10), false, false, RWKV_ERR_DATA_TYPE, "(10 > 9)", "" },
    { "retired_q4_1_o", file_header(101, TYPE_Q4_1_O), true, false, RWKV_ERR_DATA_TYPE,
      "Models in Q4_1_O format cannot be loaded anymore", "ggml_v3_type != GGML_V3_TYPE_COUNT" },
    { "retired_q4_1_o_unverified", file_header(101, TYPE_Q4_1_O), false, true, 0, "", "" },
    { "wrong_magic", file_header(101, TYPE_FP16, 0x67676d6c), true, false, RWKV_ERR_FILE_MAGIC, "",
      "header.magic == 0x67676d66" },
    { "short", bytes(23, 0), true, false, RWKV_ERR_FILE_READ, "", "rwkv_fread_data(file, sizeof(struct rwkv_file_header), &header)" },
    { "empty", bytes(), true, false, RWKV_ERR_FILE_READ, "", "" },
};

// The plain TESTs below share this suite name without using the fixture. That works because the
// parameterised tests are registered as "Cases/RwkvFileHeader", a separate suite; GoogleTest
// refuses to mix fixture classes within one.
class RwkvFileHeader : public testing::TestWithParam<header_case> {};

TEST_P(RwkvFileHeader, ChecksInOrder) {
    const header_case & c = GetParam();
    // Failures only add bits to global_last_error, so the equality check below needs the flags to
    // start at zero, and the message checks need printing to be on.
    error_state_guard   guard;
    memory_stream       stream(c.data);
    rwkv_file_header    header{};
    bool                ok  = false;
    const std::string   err = stderr_of([&] { ok = rwkv_fread_file_header(stream.get(), header, c.verify); });
    EXPECT_EQ(ok, c.is_valid);
    EXPECT_EQ(global_last_error, c.flags);
    // An empty message is found at position 0 of any text, so rows without one pass here whatever
    // was printed.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (c.is_valid) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(header.magic, 0x67676d66u);
    } else {
        // The message, then the location line of the failed condition.
        EXPECT_NE(err.find(std::string("\n./otherarch/rwkv_v3.cpp:")), std::string::npos) << err;
        if (*c.condition != '\0') {
            // The ": " before and the newline after pin the whole quoted condition. Rewording a
            // check in the reader therefore fails its row, even when its meaning stays the same.
            EXPECT_NE(err.find(std::string(": ") + c.condition + "\n"), std::string::npos) << err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RwkvFileHeader, testing::ValuesIn(k_header_cases), test_names::param_name);

TEST(RwkvFileHeader, PrintingOffIsSilentAndStillFlags) {
    error_state_guard guard;
    global_print_errors = false;
    memory_stream    stream(file_header(102, TYPE_FP16));
    rwkv_file_header header{};
    // GoogleTest reports a failed EXPECT on standard output, so one failing inside the capture
    // would not end up in `err`.
    const std::string err = stderr_of([&] { EXPECT_FALSE(rwkv_fread_file_header(stream.get(), header, true)); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_FILE_VERSION));
}

// Each stream has exactly one fault: the first a wrong magic with a good version, the second a
// good magic with version 7. Both bits being set at the end shows that the second failure did not
// overwrite the first, so callers have to clear global_last_error between reads they want to tell
// apart.
TEST(RwkvFileHeader, FlagsAccumulateUntilCleared) {
    error_state_guard guard;
    global_print_errors = false;
    memory_stream    magic(file_header(101, TYPE_FP16, 1));
    memory_stream    version(file_header(7, TYPE_FP16));
    rwkv_file_header header{};
    EXPECT_FALSE(rwkv_fread_file_header(magic.get(), header, true));
    EXPECT_FALSE(rwkv_fread_file_header(version.get(), header, true));
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_FILE_MAGIC | RWKV_ERR_FILE_VERSION));
}

// A record header is four 32-bit fields (dim_count, key_length, data_type, width), and a fifth,
// the height, for 2-D records only. A refusal based on the first four therefore leaves the stream
// at 16, not 20.
struct record_case {
    const char * name;
    bytes        data;
    uint32_t     flags;
    const char * message;
    long         position_after; // where the failed read left the stream (-1: not checked)
};
TEST_ROW_NAME(record_case, name)

bytes record_bytes(uint32_t dim_count, uint32_t data_type, uint32_t width = 8, uint32_t height = 1) {
    bytes out;
    // The name is one letter and there is no data, so exactly one byte follows the header and can
    // be cut off.
    put_record(out, dim_count, "w", data_type, width, height, {});
    out.resize(out.size() - 1); // the header only: drop the name
    return out;
}

const record_case k_record_cases[] = {
    { "three_dimensions", record_bytes(3, TYPE_FP32), RWKV_ERR_SHAPE, "Tensor has an invalid shape (3 dimensions)", 16 },
    { "zero_dimensions", record_bytes(0, TYPE_FP32), RWKV_ERR_SHAPE, "(0 dimensions)", 16 },
    { "data_type_11", record_bytes(1, 11), RWKV_ERR_DATA_TYPE, "Tensor data type out of range (11 > 9)", 16 },
    { "retired_q4_2", record_bytes(2, TYPE_Q4_2), RWKV_ERR_DATA_TYPE, "Tensor data type (Q4_2) is no longer supported",
      16 },
    { "short_header", bytes(15, 1), RWKV_ERR_FILE_READ, "", -1 },
    { "missing_height", record_bytes(2, TYPE_FP32, 8, 1), RWKV_ERR_FILE_READ, "", -1 },
};

class RwkvRecordHeader : public testing::TestWithParam<record_case> {};

TEST_P(RwkvRecordHeader, RefusedWithFlag) {
    const record_case & c = GetParam();
    error_state_guard   guard;
    bytes               data = c.data;
    // This row is singled out by its name, so the string has to change along with the row.
    if (std::string(c.name) == "missing_height") {
        // The complete 2-D header is 20 bytes. Keeping 16 leaves the four fixed fields intact and
        // sound, so the failure can only come from reading the height.
        data.resize(16);
    }
    memory_stream      stream(data);
    rwkv_tensor_header header{};
    const std::string  err = stderr_of([&] { EXPECT_FALSE(rwkv_fread_tensor_header(stream.get(), header)); });
    EXPECT_EQ(global_last_error, c.flags);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Rows whose header is cut short hold -1: where a failed read leaves the stream is not
    // something these tests fix.
    if (c.position_after >= 0) {
        EXPECT_EQ(stream.position(), c.position_after); // refused before any height is read
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RwkvRecordHeader, testing::ValuesIn(k_record_cases), test_names::param_name);

bytes f32_bytes(const std::vector<float> & values) {
    bytes out(values.size() * sizeof(float));
    memcpy(out.data(), values.data(), out.size());
    return out;
}

// The conversion is the v3 library's own. It loses nothing only while the values fit half
// precision, which the callers arrange.
bytes f16_bytes(const std::vector<float> & values) {
    std::vector<ggml_v3_fp16_t> half(values.size());
    ggml_v3_fp32_to_fp16_row(values.data(), half.data(), int(values.size()));
    bytes out(half.size() * sizeof(ggml_v3_fp16_t));
    memcpy(out.data(), half.data(), out.size());
    return out;
}

// Values equal to their position (and exact in half precision), so a misplaced element shows.
std::vector<float> positions(size_t n) {
    // The values start at -7, so 8 of them run from -7 to 0 and 24 of them from -7 to 16. Both
    // signs and zero are covered, and no two elements are equal.
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = float(i) - 7.0f;
    }
    return out;
}

class RwkvRecords : public testing::TestWithParam<rwkv_data_type> {};

// Writes a 1-D and a 2-D record with the writers, then reads them back every way the engine does.
TEST_P(RwkvRecords, WriteThenRead) {
    const rwkv_data_type type = GetParam();
    error_state_guard    guard;
    // Every type other than FP32 is encoded as FP16, so the suite can only be instantiated with
    // these two. A block format would get data of the wrong size.
    const auto           as_bytes = [&](const std::vector<float> & v) { return type == TYPE_FP32 ? f32_bytes(v) : f16_bytes(v); };
    const bytes vector_data = as_bytes(positions(8));
    const bytes matrix_data = as_bytes(positions(8 * 3));

    FILE * file = tmpfile();
    ASSERT_NE(file, nullptr);
    // Version 100 is accepted here because the file's type is not quantised; a quantised type
    // would need 101.
    const rwkv_file_header file_header_out{ RWKV_FILE_MAGIC, 100, 4, 8, 1, type };
    ASSERT_TRUE(rwkv_fwrite_file_header(file, file_header_out));
    rwkv_tensor vector{ { 1, 0, type, 8, 1 }, "ln0.weight", const_cast<uint8_t *>(vector_data.data()) };
    // The name is stored without a terminator, as the sizes below show, so key_length is the only
    // thing in the file that marks where it ends.
    vector.header.key_length = uint32_t(vector.name.size());
    rwkv_tensor matrix{ { 2, 0, type, 8, 3 }, "blocks.0.att.key.weight", const_cast<uint8_t *>(matrix_data.data()) };
    matrix.header.key_length = uint32_t(matrix.name.size());
    ASSERT_TRUE(rwkv_fwrite_tensor(file, vector));
    const long after_vector = ftell(file);
    // With FP32 this is 24 + 16 + 10 + 32 = 82 bytes: file header, 1-D record header, name, data.
    // The matrix then adds 20 + 23 + 96 and ends at 221.
    EXPECT_EQ(after_vector, long(24 + 16 + vector.name.size() + vector_data.size()));
    ASSERT_TRUE(rwkv_fwrite_tensor(file, matrix));
    EXPECT_EQ(ftell(file), long(after_vector + 20 + matrix.name.size() + matrix_data.size()));

    // A 1-D header is written as 16 bytes whatever its height holds.
    FILE * header_only = tmpfile();
    ASSERT_NE(header_only, nullptr);
    ASSERT_TRUE(rwkv_fwrite_tensor_header(header_only, { 1, 1, type, 8, 77 }));
    EXPECT_EQ(ftell(header_only), 16);
    fclose(header_only);

    // As records, into a caller's buffer.
    rewind(file);
    rwkv_file_header header_in{};
    ASSERT_TRUE(rwkv_fread_file_header(file, header_in, true));
    // The header is six 32-bit fields, 24 bytes without padding, so comparing the raw bytes
    // compares the fields and nothing else.
    EXPECT_EQ(memcmp(&header_in, &file_header_out, sizeof(header_in)), 0);
    // The buffer is sized for the larger record. The vector fills only its front, which is why
    // just that part is compared below.
    bytes       buffer(matrix_data.size());
    rwkv_tensor record{};
    ASSERT_TRUE(rwkv_fread_tensor(file, record, buffer.data()));
    EXPECT_EQ(record.name, "ln0.weight");
    // A 1-D record has no height in the file. `record` started out zeroed, so the 1 was set by the
    // reader; without it, a size computed as width times height would be zero.
    EXPECT_EQ(record.header.height, 1u);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + vector_data.size()), vector_data);
    ASSERT_TRUE(rwkv_fread_tensor(file, record, nullptr)); // no buffer: the data is skipped
    EXPECT_EQ(record.name, "blocks.0.att.key.weight");
    // The record object is reused, so a pointer left over from the first read would show here.
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(record.header.height, 3u);
    // The stream stands at the end of the file, so the data was stepped over even though no buffer
    // took it.
    EXPECT_EQ(ftell(file), long(24 + 16 + 10 + vector_data.size() + 20 + 23 + matrix_data.size()));

    // Skipping stands at the next record's header.
    ASSERT_EQ(fseek(file, 24, SEEK_SET), 0);
    rwkv_tensor_header skipped{};
    ASSERT_TRUE(rwkv_fread_tensor_header_and_skip(file, skipped));
    EXPECT_EQ(ftell(file), after_vector);

    // As v3 tensors.
    ASSERT_EQ(fseek(file, 24, SEEK_SET), 0);
    // The arena holds both tensors along with the library's bookkeeping for them. Their data is
    // 128 bytes at most, for FP32.
    v3_context_ptr ctx = v3_make_context(4096);
    ASSERT_NE(ctx, nullptr);
    std::string      name;
    ggml_v3_tensor * t1 = nullptr;
    ggml_v3_tensor * t2 = nullptr;
    ASSERT_TRUE(rwkv_fread_ggml_v3_tensor(file, ctx.get(), name, t1));
    // `name` is overwritten by each call, so after this one it holds the matrix's name only.
    ASSERT_TRUE(rwkv_fread_ggml_v3_tensor(file, ctx.get(), name, t2));
    EXPECT_EQ(name, "blocks.0.att.key.weight");
    EXPECT_STREQ(t2->name, "blocks.0.att.key.weight");
    EXPECT_EQ(t1->type, rwkv_type_to_ggml[type]);
    EXPECT_EQ(ggml_v3_n_dims(t1), 1);
    EXPECT_EQ(t2->ne[0], 8);
    EXPECT_EQ(t2->ne[1], 3);
    EXPECT_EQ(rwkv_nbytes_old(t2), matrix_data.size());
    EXPECT_EQ(memcmp(t1->data, vector_data.data(), vector_data.size()), 0);
    EXPECT_EQ(memcmp(t2->data, matrix_data.data(), matrix_data.size()), 0);
    // Checked once at the end: as bits are never dropped by later calls, this covers every write
    // and read above.
    EXPECT_EQ(global_last_error, 0u);
    fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Types, RwkvRecords, testing::Values(TYPE_FP32, TYPE_FP16),
                         [](const testing::TestParamInfo<rwkv_data_type> & info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, which the type names satisfy.
                             return std::string(rwkv_type_to_string[info.param]);
                         });

// Everything but the name is a well-formed record of one float, so the refusal can only be due to
// the name. The tensor reader refuses the same thing in the empty_name row below.
TEST(RwkvRecords, WriterRefusesAnEmptyName) {
    error_state_guard guard;
    global_print_errors = false;
    FILE * file = tmpfile();
    ASSERT_NE(file, nullptr);
    float       value = 1.0f;
    rwkv_tensor empty{ { 1, 0, TYPE_FP32, 1, 1 }, "", reinterpret_cast<uint8_t *>(&value) };
    EXPECT_FALSE(rwkv_fwrite_tensor(file, empty));
    fclose(file);
}

// A damaged record body: each is refused with the reader's flag, and nothing it declares is
// allocated or sought past the end of the file.
struct body_case {
    const char * name;
    uint32_t     key_length;
    uint32_t     width;
    uint32_t     height;
    size_t       data_bytes; // bytes actually present after the name
    // Expected flags of the skipping read, where RWKV_ERR_NONE means that it succeeds. Skipping
    // only asks whether the declared bytes lie within the file, so it accepts an empty name or a
    // width of 0, both of which the tensor reader refuses.
    uint32_t     skip_flags;
    uint32_t     tensor_flags;
    const char * tensor_message;
};
TEST_ROW_NAME(body_case, name)

const body_case k_body_cases[] = {
    { "empty_name", 0, 4, 2, 32, RWKV_ERR_NONE, RWKV_ERR_FILE_READ, "Failed to read tensor name" },
    { "name_past_end", 0xffffff00u, 4, 2, 32, RWKV_ERR_DATA, RWKV_ERR_FILE_READ, "Failed to read tensor name" },
    { "data_cut_short", 1, 4, 2, 31, RWKV_ERR_DATA, RWKV_ERR_FILE_READ, "Failed to read tensor data from w" },
    { "shape_past_end", 1, 0xffffffffu, 0xffffffffu, 32, RWKV_ERR_DATA, RWKV_ERR_FILE_READ,
      "Failed to read tensor data from w" },
    { "no_data", 1, 0, 2, 0, RWKV_ERR_NONE, RWKV_ERR_FILE_READ, "Failed to read tensor data from w" },
};

class RwkvRecordBody : public testing::TestWithParam<body_case> {};

TEST_P(RwkvRecordBody, RefusedSafely) {
    const body_case & c = GetParam();
    error_state_guard guard;
    bytes             data;
    // The header is written field by field because the rows need a key_length or a shape that
    // disagrees with what follows.
    put_u32(data, 2);
    put_u32(data, c.key_length);
    put_u32(data, TYPE_FP32);
    put_u32(data, c.width);
    put_u32(data, c.height);
    // One letter stands for the name whatever length is declared. In the name_past_end row,
    // 0xffffff00 bytes are announced and 33 are left in the file.
    if (c.key_length != 0) {
        data.push_back('w');
    }
    // The intact 4 x 2 FP32 record has 32 data bytes, so the row with 31 is short by exactly one.
    data.resize(data.size() + c.data_bytes, 0);

    {
        memory_stream      stream(data);
        rwkv_tensor_header header{};
        global_print_errors = false;
        const bool skipped  = rwkv_fread_tensor_header_and_skip(stream.get(), header);
        EXPECT_EQ(skipped, c.skip_flags == RWKV_ERR_NONE);
        EXPECT_EQ(global_last_error, c.skip_flags);
    }
    // The skipping read may have left RWKV_ERR_DATA set, which would be added to the flags of the
    // read below. Printing comes back on because this time the message is compared.
    global_last_error   = 0;
    global_print_errors = true;
    memory_stream     stream(data);
    // For shape_past_end the expected flag is RWKV_ERR_FILE_READ, not RWKV_ERR_ALLOC: the declared
    // size has to be held against the file before this small arena is asked for it.
    v3_context_ptr    ctx = v3_make_context(1024);
    std::string       name;
    ggml_v3_tensor *  tensor = nullptr;
    const std::string err =
        stderr_of([&] { EXPECT_FALSE(rwkv_fread_ggml_v3_tensor(stream.get(), ctx.get(), name, tensor)); });
    EXPECT_EQ(global_last_error, c.tensor_flags);
    EXPECT_NE(err.find(c.tensor_message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, RwkvRecordBody, testing::ValuesIn(k_body_cases), test_names::param_name);

// The flags of reading one record of `data` into a v3 tensor of an arena of `arena_bytes`.
uint32_t flags_reading_tensor(const bytes & data, size_t arena_bytes) {
    error_state_guard guard;
    global_print_errors = false;
    memory_stream    stream(data);
    v3_context_ptr   ctx = v3_make_context(arena_bytes);
    std::string      name;
    ggml_v3_tensor * tensor = nullptr;
    EXPECT_FALSE(rwkv_fread_ggml_v3_tensor(stream.get(), ctx.get(), name, tensor));
    // The value is copied out before the locals are destroyed, so whatever the guard does to the
    // flags on its way out cannot change the result.
    return global_last_error;
}

// The 1 x 32 values add up to one whole Q5_1 block, and its 24 bytes are all present, so a check
// of the total size would pass. The refusal has to come from the width, as 1 is not a multiple of
// the 32 values in a block.
TEST(RwkvRecordBody, RowsOfPartBlocksAreRefused) {
    bytes data;
    put_record(data, 2, "w", TYPE_Q5_1, 1, 32, bytes(24, 0)); // one block's bytes, spread over 32 rows
    EXPECT_EQ(flags_reading_tensor(data, 4096), uint32_t(RWKV_ERR_DIMENSION));
}

TEST(RwkvRecordBody, ArenaTooSmallIsAFailureNotAnAbort) {
    bytes data;
    // All 16384 bytes of data are present, so the file gives no ground for refusal and only the
    // 1024-byte arena can fail.
    put_record(data, 2, "w", TYPE_FP32, 64, 64, bytes(64 * 64 * 4, 0));
    EXPECT_EQ(flags_reading_tensor(data, 1024), uint32_t(RWKV_ERR_ALLOC));
}

// The tests' scratch folder goes away whole, also under a parameterised test's "Name/row".
struct folder_case {
    const char * name;
};
TEST_ROW_NAME(folder_case, name)

class RwkvTestFolder : public testing::TestWithParam<folder_case> {};

TEST_P(RwkvTestFolder, LeavesNothingBehind) {
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    // Declared outside the inner scope so that the path outlives the folder object, whose
    // destruction at the end of that scope is what is being tested.
    std::filesystem::path       dir;
    {
        test_folder folder("rwkv-folder");
        dir = folder.dir();
        ASSERT_TRUE(write_file(folder.path("f.bin"), bytes(4, 1)));
        // The folder has to be a direct child of the temporary directory. If the slash in the
        // test's name became a path separator, an outer folder could stay behind after the inner
        // one was removed.
        EXPECT_EQ(dir.parent_path(), tmp);
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    // The process id in the prefix keeps folders of other test runs on the same machine from
    // counting as leftovers.
    const std::string prefix = "rwkv-folder-" + std::to_string(scratch_owner_pid()) + "-";
    for (const auto & entry : std::filesystem::directory_iterator(tmp)) {
        // rfind with position 0 can only match at the start of the name, so this is a "starts
        // with" test.
        EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u) << entry.path();
    }
}

const folder_case k_folder_cases[] = { { "first" }, { "second" } };
INSTANTIATE_TEST_SUITE_P(Rows, RwkvTestFolder, testing::ValuesIn(k_folder_cases), test_names::param_name);

// Under the threadsafe style a death test's child runs the body again and dies without removing
// what it made: it must work in its parent's folder, which the parent removes.
TEST(RwkvTestFolderDeathTest, AChildWorksInItsParentsFolder) {
    // The style is a process-wide flag, so it is saved here and put back at the end for the tests
    // that follow.
    const std::string saved = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        test_folder folder("rwkv-death");
        // The child runs this line too, since it repeats the body from the start before it reaches
        // the death statement.
        ASSERT_TRUE(write_file(folder.path("made.bin"), bytes(4, 1)));
        // The child prints the folder it arrived at, and the pattern is built from the parent's.
        // They match only if both are the same folder, and the closing semicolon stops a longer
        // path with the same beginning from matching.
        EXPECT_DEATH(
            {
                fprintf(stderr, "folder %s;\n", folder.dir().c_str());
                abort();
            },
            "folder " + folder.dir().string() + ";");
    }
    GTEST_FLAG_SET(death_test_style, saved);
}

}  // namespace
