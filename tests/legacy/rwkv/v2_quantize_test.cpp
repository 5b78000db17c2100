// The RWKV v2 quantiser on a tiny version-100 model: per output format and input precision, the
// matrices come out as the v2 library's own quantiser output of the same values, everything else
// byte for byte, with the header's type changed and each record's histogram summing to one; refused
// format names, inputs and damaged records.
#include "irregular-paths.h"
#include "rwkv-test-files.h"
#include "rwkv-v2-context.h"
#include "test-names.h"
#include "tiny-rwkv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <unistd.h>

using namespace rwkv_test;

namespace {

// Each test builds a small model in memory, writes it to a per-test path, runs the quantiser on it
// and judges the output file and the captured streams. The success path parses input and output
// with the same record reader, walks them in step and recomputes every matrix by calling the
// library directly. The failure path damages either a record while the model is built or bytes of
// the finished file, then matches the error text. The fixture shares the paths, the captured text
// and the one-time library setup that half-precision reading depends on.
constexpr uint32_t k_vocab = 16;
// Row lengths have to be whole blocks of 32 values to be quantised: 32 gives one block per row and
// the feed-forward size of 64 gives two.
constexpr uint32_t k_embed = 32;

// The edit is handed to the builder and so acts on records before they are serialised; a null edit
// leaves the model as built. Type 0 gives FP32 matrices and type 1 gives FP16.
bytes v2_model_file(uint32_t file_type, const tiny_rwkv_edit & edit = nullptr) {
    tiny_rwkv_options options;
    options.n_vocab     = k_vocab;
    options.n_embed     = k_embed;
    options.n_layer     = 1;
    options.ffn_size    = 64;
    options.matrix_type = file_type;
    options.version     = RWKV_V2_FILE_VERSION;
    return tiny_rwkv_model(options, edit);
}

// Copies the bytes out because the fields follow names of any length and so may not be aligned for
// a direct int32_t read. The caller makes sure four bytes remain at the offset.
int32_t get_i32(const bytes & file, size_t at) {
    int32_t value;
    memcpy(&value, &file[at], 4);
    return value;
}

// One record of a v2 file as stored.
struct stored_record {
    // The type is the file's own format code, not a ggml type, and goes through a table before any
    // size is worked out. A one-dimensional record gets ne1 = 1, so ne0 * ne1 is the value count
    // in both cases.
    int32_t     dim_count, type, ne0, ne1;
    std::string name;
    bytes       data;
};

// Walks the records back to back, and expects whole ones up to the end of the file. A wrong size
// for one record would put every later one out of step, so a comparison of names also checks the
// sizes.
std::vector<stored_record> records_of(const bytes & file) {
    std::vector<stored_record> out;
    // The header is six 4-byte words, the last of them the type at offset 20, so records begin at
    // 24.
    size_t                     at = 24;
    while (at < file.size()) {
        stored_record r{};
        r.dim_count          = get_i32(file, at);
        const int32_t length = get_i32(file, at + 4);
        r.type               = get_i32(file, at + 8);
        r.ne0                = get_i32(file, at + 12);
        r.ne1                = r.dim_count == 2 ? get_i32(file, at + 16) : 1;
        // Three fixed fields plus one word per dimension come before the name: 16 bytes for a
        // vector, 20 for a matrix.
        at += 12 + 4 * size_t(r.dim_count);
        r.name.assign(reinterpret_cast<const char *>(&file[at]), size_t(length));
        at += size_t(length);
        const enum ggml_v2_type type = rwkv_v2_format_type_to_ggml[r.type];
        // Sizes are counted in blocks, as a quantised type has no whole byte size per value. A 32
        // by 32 matrix has 1024 values: as FP32, with blocks of one value, that is 4096 bytes; in
        // a format with blocks of 32 it is 32 blocks times the block's byte size.
        const size_t size = size_t(r.ne0) * size_t(r.ne1) / size_t(ggml_v2_blck_size(type)) * ggml_v2_type_size(type);
        r.data.assign(file.begin() + long(at), file.begin() + long(at + size));
        at += size;
        out.push_back(r);
    }
    return out;
}

// Meant for input records only: type 0 is copied as floats and any other type is read as half
// precision, so a quantised record must not be passed.
std::vector<float> values_of(const stored_record & r) {
    std::vector<float> out(size_t(r.ne0) * size_t(r.ne1));
    if (r.type == 0) {
        memcpy(out.data(), r.data.data(), out.size() * 4);
    } else {
        ggml_v2_fp16_to_fp32_row(reinterpret_cast<const ggml_v2_fp16_t *>(r.data.data()), out.data(), out.size());
    }
    return out;
}

class RwkvV2Quantize : public testing::Test {
  protected:
    // The context is not needed, so it is freed at once; the table belongs to the library and
    // outlives it.
    void SetUp() override {
        // Fills the v2 half-precision table the expected values are read with.
        ggml_v2_free(ggml_v2_init({ 0, nullptr, false }));
    }

    std::string path(const std::string & name) const { return folder_.path(name); }

    // Quantises `input` to `format`, keeping both output streams.
    bool quantize(const bytes & input, const char * format) {
        // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function
        // that returns bool.
        EXPECT_TRUE(write_file(path("in.bin"), input));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = rwkv_v2_quantize_model_file(path("in.bin").c_str(), path("out.bin").c_str(), format);
        // Both captures must be ended on success and failure alike, since GoogleTest allows one
        // active capture per stream and the next call would start another.
        printed_      = testing::internal::GetCapturedStdout();
        messages_     = testing::internal::GetCapturedStderr();
        return ok;
    }

    test_folder folder_{ "rwkv-v2-quantize" };
    // Set by quantize() alone; tests that call the library function directly collect their own
    // text.
    std::string printed_, messages_;
};

struct quantize_case {
    const char * name;
    const char * format;
    // The code expected in the output header and in each quantised record.
    int32_t      code;
    uint32_t     input_type;
    // Takes source, destination, value count, row length and histogram, and returns the number of
    // bytes written.
    size_t (*quantize)(const float *, void *, int, int, int64_t *);
};
TEST_ROW_NAME(quantize_case, name)

const quantize_case k_quantize_cases[] = {
    { "q4_0_from_fp32", "Q4_0", 2, 0, ggml_v2_quantize_q4_0_v2 }, { "q4_1_from_fp16", "Q4_1", 3, 1, ggml_v2_quantize_q4_1_v2 },
    { "q4_2_from_fp16", "Q4_2", 5, 1, ggml_v2_quantize_q4_2_v2 }, { "q5_0_from_fp32", "Q5_0", 7, 0, ggml_v2_quantize_q5_0_v2 },
    { "q5_1_from_fp32", "Q5_1", 8, 0, ggml_v2_quantize_q5_1_v2 }, { "q8_0_from_fp16", "Q8_0", 9, 1, ggml_v2_quantize_q8_0_v2 },
};

class RwkvV2QuantizeFormats : public RwkvV2Quantize, public testing::WithParamInterface<quantize_case> {};

TEST_P(RwkvV2QuantizeFormats, MatricesAreTheLibrarysQuantisationTheRestIsCopied) {
    const quantize_case & row   = GetParam();
    const bytes           input = v2_model_file(row.input_type);
    ASSERT_TRUE(quantize(input, row.format)) << messages_;
    EXPECT_EQ(messages_, "");
    const bytes output = read_file(path("out.bin"));

    // The header: only the type changes.
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + 20, output.begin()));
    EXPECT_EQ(get_i32(output, 20), row.code);

    const std::vector<stored_record> in = records_of(input), out = records_of(output);
    // Has to stop the test on a mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(in.size(), out.size());
    size_t quantised = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const stored_record & a = in[i];
        const stored_record & b = out[i];
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.dim_count, a.dim_count);
        EXPECT_EQ(b.ne0, a.ne0);
        EXPECT_EQ(b.ne1, a.ne1);
        // The embedding and the output head are two-dimensional too, yet are expected to be copied
        // with their input type, so an output file mixes types.
        const bool is_matrix = a.dim_count == 2 && a.name != "emb.weight" && a.name != "head.weight";
        if (!is_matrix) {
            EXPECT_EQ(b.type, a.type) << a.name;
            EXPECT_EQ(b.data, a.data) << a.name;
            continue;
        }
        ++quantised;
        EXPECT_EQ(b.type, row.code) << a.name;
        const std::vector<float> values = values_of(a);
        // Four bytes per value is more than any of these formats needs. The resize then cuts the
        // buffer to the returned byte count, so the comparison covers length as well as content.
        bytes                    want(values.size() * 4);
        // Must start at zero because the quantiser adds to it. Its counts are not compared; the
        // histogram check reads the printed text instead.
        int64_t                  hist[16] = {};
        want.resize(row.quantize(values.data(), want.data(), int(values.size()), a.ne0, hist));
        EXPECT_EQ(b.data, want) << a.name;
    }
    // The single layer has four attention and three feed-forward matrices. The count keeps the
    // loop from passing with nothing quantised.
    EXPECT_EQ(quantised, 7u);

    // Every quantised record's histogram sums to one (printed to three places).
    size_t lines = 0;
    std::istringstream text(printed_);
    for (std::string line; std::getline(text, line);) {
        // Both marks are required, so a histogram printed on a line that is not about one record
        // is not counted.
        const size_t at = line.find("| hist: ");
        if (at == std::string::npos || line.find("quantizing...") == std::string::npos) {
            continue;
        }
        ++lines;
        std::istringstream values(line.substr(at + 8));
        double             sum = 0, v;
        int                count = 0;
        // Extraction stops at the end of the line or at the first text that is not a number; the
        // count of 16 then shows whether a value was lost.
        while (values >> v) {
            sum += v;
            ++count;
        }
        EXPECT_EQ(count, 16) << line;
        // Rounding to three places moves each value by at most 0.0005, so 16 values can be off by
        // 0.008 in total, within the 0.01 allowed.
        EXPECT_NEAR(sum, 1.0, 0.01) << line;
    }
    EXPECT_EQ(lines, quantised);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this line.
    EXPECT_EQ(printed_.rfind("Loading model from '" + path("in.bin") + "'\n", 0), 0u) << printed_;
    EXPECT_NE(printed_.find("compression ratio = "), std::string::npos) << printed_;
}

INSTANTIATE_TEST_SUITE_P(Formats, RwkvV2QuantizeFormats, testing::ValuesIn(k_quantize_cases), test_names::param_name);

TEST_F(RwkvV2Quantize, UnknownFormatTouchesNoFile) {
    // Names are case-sensitive: "q4_0" is refused although "Q4_0" is a format.
    for (const char * name : { "q4_0", "Q4_3", "F16", "" }) {
        testing::internal::CaptureStderr();
        // The input does not exist either, so getting the format message shows that the name is
        // checked before any file is opened.
        EXPECT_FALSE(rwkv_v2_quantize_model_file(path("absent.bin").c_str(), path("out.bin").c_str(), name));
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text.rfind(std::string("Unsupported format \"") + name + "\"", 0), 0u) << text;
        EXPECT_NE(text.find(": format_type != -1\n"), std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(path("out.bin")));
    }
}

using file_edit = std::function<void(bytes &)>;

// A row sets one of the two edits: records changes a record before serialising, bytes_edit changes
// the finished file. The message must open the error text, and the condition is the failed check
// quoted after the source location.
struct quantize_failure_case {
    const char *   name;
    tiny_rwkv_edit records;
    file_edit      bytes_edit;
    const char *   message;
    const char *   condition;
};
TEST_ROW_NAME(quantize_failure_case, name)

constexpr size_t k_first_record = 24;

// Byte edits rely on little-endian fields. Offset 4 is the low byte of the version, so 100 becomes
// 101. Within the first record, offset 0 is the dimension count, 7 the top byte of the key length
// (0x7f makes it over two billion), 8 the type, and 19 the top byte of the second dimension, where
// 0x80 sets the sign bit; that record must therefore be a matrix. Type 4 is inside the table but
// maps to no ggml type, while 11 is past its end. A width of 48 is one and a half blocks of 32.
const quantize_failure_case k_quantize_failures[] = {
    { "bad_magic", nullptr, [](bytes & f) { f[0] = 0; }, "Unexpected magic value", "magic == RWKV_V2_FILE_MAGIC" },
    { "version_101", nullptr, [](bytes & f) { f[4] = 101; }, "Unsupported file version 101",
      "format_version == RWKV_V2_FILE_VERSION" },
    { "already_quantised", nullptr, [](bytes & f) { f[20] = 2; },
      "Unsupported data type 2, only FP32 and FP16 can be quantized", "data_type == 0 || data_type == 1" },
    { "quantised_matrix_in_fp32_file",
      edit_record("blocks.0.att.key.weight", [](tiny_rwkv_record & r) { r.type = 2; }), nullptr,
      "Unsupported parameter data type 2, only FP32 and FP16 can be quantized",
      "parameter_data_type == 0 || parameter_data_type == 1" },
    { "record_type_q4_1_o", nullptr, [](bytes & f) { f[k_first_record + 8] = 4; }, "Invalid parameter data type 4",
      "parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN" },
    { "record_type_11", nullptr, [](bytes & f) { f[k_first_record + 8] = 11; }, "Invalid parameter data type 11",
      "parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT" },
    // The implementer's share: what would overrun the two-value shape, the data or the quantiser.
    { "dimension_count_3", nullptr, [](bytes & f) { f[k_first_record] = 3; }, "Unsupported dimension count 3",
      "dim_count == 1 || dim_count == 2" },
    { "negative_shape", nullptr, [](bytes & f) { f[k_first_record + 19] = 0x80; }, "Non-positive parameter shape",
      "ne[0] > 0 && ne[1] > 0" },
    { "cut_in_data", nullptr, [](bytes & f) { f.pop_back(); }, "Failed to read parameter data",
      "data_bytes <= remaining_bytes(in, in_size)" },
    { "huge_key", nullptr, [](bytes & f) { f[k_first_record + 7] = 0x7f; }, "Failed to read parameter key",
      "size_t(key_length) <= remaining_bytes(in, in_size)" },
    { "rows_not_whole_blocks",
      edit_record("blocks.0.ffn.value.weight", [](tiny_rwkv_record & r) { r.width = 48; }), nullptr,
      "Parameter blocks.0.ffn.value.weight has rows of 48 values, not whole blocks of", "ne[0] % block == 0" },
};

class RwkvV2QuantizeFailures : public RwkvV2Quantize, public testing::WithParamInterface<quantize_failure_case> {};

TEST_P(RwkvV2QuantizeFailures, RefusedWithMessageAndLocation) {
    const quantize_failure_case & row  = GetParam();
    bytes                         file = v2_model_file(0, row.records);
    // Rows that edit records leave this empty, and calling an empty std::function throws.
    if (row.bytes_edit) {
        row.bytes_edit(file);
    }
    EXPECT_FALSE(quantize(file, "Q4_0"));
    EXPECT_EQ(messages_.rfind(row.message, 0), 0u) << messages_;
    // The message is followed by a new line with the source path, then the condition. The line
    // number between them is left unchecked, so moving code there does not break the test.
    EXPECT_NE(messages_.find("\n./otherarch/rwkv_v2.cpp:"), std::string::npos) << messages_;
    EXPECT_NE(messages_.find(std::string(": ") + row.condition + "\n"), std::string::npos) << messages_;
}

INSTANTIATE_TEST_SUITE_P(Inputs, RwkvV2QuantizeFailures, testing::ValuesIn(k_quantize_failures),
                         test_names::param_name);

TEST_F(RwkvV2Quantize, UnopenableFilesRefused) {
    EXPECT_FALSE(quantize({}, "Q8_0")); // writes an empty in.bin
    std::filesystem::remove(path("in.bin"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_v2_quantize_model_file(path("absent.bin").c_str(), path("out.bin").c_str(), "Q8_0"));
    std::string text = testing::internal::GetCapturedStderr();
    // The text is not needed, but the capture has to be ended before the next one starts.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.rfind("Failed to open " + path("absent.bin") + " for reading", 0), 0u) << text;
    EXPECT_NE(text.find(": finp\n"), std::string::npos) << text;

    // The input is valid here, so the refusal can only come from opening the output.
    ASSERT_TRUE(write_file(path("in.bin"), v2_model_file(0)));
    // Opening a file for writing does not create missing parent directories, so this path cannot
    // be opened.
    const std::string out = path("no-such-dir/out.bin");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_v2_quantize_model_file(path("in.bin").c_str(), out.c_str(), "Q8_0"));
    text = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.rfind("Failed to open " + out + " for writing", 0), 0u) << text;
    EXPECT_NE(text.find(": fout\n"), std::string::npos) << text;
}

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait.
TEST_F(RwkvV2Quantize, InputsThatAreNotFilesAreRefusedPromptly) {
    irregular_paths paths;
    const auto given = [&](const std::string & in) {
        // A path counts as accepted if the call succeeds or if an output file appears, so refusing
        // only after creating the output fails as well.
        return rwkv_v2_quantize_model_file(in.c_str(), path("out.bin").c_str(), "Q8_0") ||
               std::filesystem::exists(path("out.bin"));
    };
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_v2_quantize_model_file(paths.pipe.c_str(), path("out.bin").c_str(), "Q8_0"));
    const std::string text = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.rfind(paths.pipe + " is not a regular file", 0), 0u) << text;
}

// Writing the input, under its own name or a link's, would truncate it before a record is read.
TEST_F(RwkvV2Quantize, OutputNamingTheInputIsRefusedAndTheInputKept) {
    const bytes model = v2_model_file(0);
    ASSERT_TRUE(write_file(path("in.bin"), model));
    // The link has a different name but leads to the same file, so comparing path strings would
    // not catch it.
    std::filesystem::create_symlink(path("in.bin"), path("link.bin"));
    for (const char * out : { "in.bin", "link.bin" }) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_v2_quantize_model_file(path("in.bin").c_str(), path(out).c_str(), "Q8_0")) << out;
        const std::string text = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // The message gives the output path as the caller wrote it, the link's name and not its
        // target.
        EXPECT_EQ(text.rfind("Output file " + path(out) + " is the input file", 0), 0u) << text;
        // Checked after each attempt, since a refusal that came after opening the output would
        // already have emptied the input.
        EXPECT_EQ(read_file(path("in.bin")), model) << out;
    }
}

// Trailing bytes shorter than a record's first three fields end the records, as the end does.
TEST_F(RwkvV2Quantize, TrailingBytesEndTheRecords) {
    bytes file = v2_model_file(1);
    // Five bytes are fewer than the 12 that the dimension count, key length and type take.
    file.insert(file.end(), { 1, 0, 0, 0, 5 });
    ASSERT_TRUE(quantize(file, "Q5_0")) << messages_;
    // The expected count comes from the same model without the extra bytes, so they must neither
    // add a record nor cost one.
    EXPECT_EQ(records_of(read_file(path("out.bin"))).size(), records_of(v2_model_file(1)).size());
}

}  // namespace
