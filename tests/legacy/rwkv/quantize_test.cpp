// The model-file quantiser on a tiny model: for each output type the matrices come out as the v3
// library's own row quantisation of the same values, everything else byte for byte; refused type
// names and input files; silence with printing off; a damaged input refused.
#include "irregular-paths.h"
#include "quants/quants.h"
#include "rwkv-errors.h"
#include "rwkv-file.h"
#include "rwkv-test-files.h"
#include "rwkv.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace rwkv_test;

namespace {

constexpr uint32_t k_embed = 64; // two blocks of every output type per row
constexpr uint32_t k_vocab = 4;

struct tiny_record {
    std::string        name;
    uint32_t           dim_count;
    uint32_t           width;
    uint32_t           height;
    std::vector<float> values; // exact in half precision, so FP32 and FP16 files hold the same values
};

// The generator is seeded afresh on each call, so every call returns the same records. The tests
// rely on this: they build the input file from one call and compare the output with the values of
// another.
std::vector<tiny_record> tiny_records() {
    std::mt19937                          rng(7);
    std::uniform_int_distribution<int>    dist(-512, 512);
    const auto                            values = [&](size_t n) {
        std::vector<float> out(n);
        for (float & v : out) {
            // Whole numbers from -512 to 512 divided by 256 give -2 to 2 in steps of 1/256. These
            // need at most 10 significant bits, and half precision has 11; 511/256 = 1.99609375 is
            // exact, for instance.
            v = float(dist(rng)) / 256.0f;
        }
        return out;
    };
    // Only the att.key and ffn.value matrices are to be quantised. The ln1 vector is 1-D, and
    // emb.weight and head.weight are copied although they are 2-D, so both reasons for copying are
    // covered.
    return {
        { "emb.weight", 2, k_embed, k_vocab, values(k_embed * k_vocab) },
        { "blocks.0.ln1.weight", 1, k_embed, 1, values(k_embed) },
        { "blocks.0.att.key.weight", 2, k_embed, k_embed, values(k_embed * k_embed) },
        { "blocks.0.ffn.value.weight", 2, k_embed, 2 * k_embed, values(2 * k_embed * k_embed) },
        { "head.weight", 2, k_embed, k_vocab, values(k_embed * k_vocab) },
    };
}

// Serves both to build the input and to state the expected bytes of the records that are copied.
bytes encode(const std::vector<float> & values, rwkv_data_type type) {
    if (type == TYPE_FP32) {
        bytes out(values.size() * sizeof(float));
        memcpy(out.data(), values.data(), out.size());
        return out;
    }
    std::vector<ggml_v3_fp16_t> half(values.size());
    ggml_v3_fp32_to_fp16_row(values.data(), half.data(), int(values.size()));
    bytes out(half.size() * sizeof(ggml_v3_fp16_t));
    memcpy(out.data(), half.data(), out.size());
    return out;
}

// The records all have the type given in the file header. The default version 100 is valid for
// FP32 and FP16, and differs from the 101 expected in the output.
bytes tiny_model(rwkv_data_type type, uint32_t version = 100) {
    bytes out = file_header(version, type);
    for (const tiny_record & r : tiny_records()) {
        put_record(out, r.dim_count, r.name, type, r.width, r.height, encode(r.values, type));
    }
    return out;
}

class QuantizeFiles : public testing::Test {
  protected:
    std::string path(const std::string & name) const { return folder_.path(name); }

    // Quantises `input` with printing off; returns the result and leaves the flags.
    bool quantize(const bytes & input, const char * type_name) {
        // Only in.bin is rewritten. An out.bin from an earlier successful call stays, so checks
        // that it does not exist hold only in tests where no call has succeeded.
        EXPECT_TRUE(write_file(path("in.bin"), input));
        global_print_errors = false;
        const bool ok       = rwkv_quantize_model_file(path("in.bin").c_str(), path("out.bin").c_str(), type_name);
        // Printing is back on afterwards, so a test that looks at messages calls
        // rwkv_quantize_model_file directly. The flags are not cleared, which leaves that to
        // callers making several calls.
        global_print_errors = true;
        return ok;
    }

    test_folder       folder_{ "rwkv-quantize" };
    error_state_guard guard_;
};

struct output_case {
    const char *   name;
    rwkv_data_type input;
    rwkv_data_type output;
};
TEST_ROW_NAME(output_case, name)

const output_case k_output_cases[] = {
    { "fp32_to_q4_0", TYPE_FP32, TYPE_Q4_0 }, { "fp32_to_q4_1", TYPE_FP32, TYPE_Q4_1 },
    { "fp32_to_q5_0", TYPE_FP32, TYPE_Q5_0 }, { "fp32_to_q5_1", TYPE_FP32, TYPE_Q5_1 },
    { "fp32_to_q8_0", TYPE_FP32, TYPE_Q8_0 }, { "fp16_to_q4_0", TYPE_FP16, TYPE_Q4_0 },
    { "fp16_to_q5_1", TYPE_FP16, TYPE_Q5_1 }, { "fp16_to_q8_0", TYPE_FP16, TYPE_Q8_0 },
};

// QuantizeFiles already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class QuantizeOutput : public QuantizeFiles, public testing::WithParamInterface<output_case> {};

TEST_P(QuantizeOutput, MatricesQuantisedTheRestCopied) {
    const output_case & c = GetParam();
    ASSERT_TRUE(quantize(tiny_model(c.input), rwkv_type_to_string[c.output]));
    EXPECT_EQ(global_last_error, 0u);

    FILE * out = fopen(path("out.bin").c_str(), "rb");
    ASSERT_NE(out, nullptr);
    rwkv_file_header header{};
    ASSERT_TRUE(rwkv_fread_file_header(out, header, true));
    // The input was version 100. The output has to be 101, as the verifying header read above
    // refuses a quantised type in a version 100 file.
    EXPECT_EQ(header.version, 101u);
    EXPECT_EQ(header.data_type, uint32_t(c.output));
    EXPECT_EQ(header.n_vocab, 4u);
    // The 4, 32 and 1 come from file_header and not from k_embed, which is 64. These lines check
    // that the fields are carried over, not that they agree with the records.
    EXPECT_EQ(header.n_embed, 32u);
    EXPECT_EQ(header.n_layer, 1u);

    const enum ggml_v3_type out_type = rwkv_type_to_ggml[c.output];
    for (const tiny_record & r : tiny_records()) {
        SCOPED_TRACE(r.name);
        rwkv_tensor record{};
        // Four bytes per value is the most any type here takes, so the buffer is large enough
        // before the record's own type is known.
        bytes       buffer(r.values.size() * sizeof(float));
        ASSERT_TRUE(rwkv_fread_tensor(out, record, buffer.data()));
        EXPECT_EQ(record.name, r.name);
        EXPECT_EQ(record.header.dim_count, r.dim_count);
        EXPECT_EQ(record.header.width, r.width);
        EXPECT_EQ(record.header.height, r.height);
        // The rule for what gets quantised is stated here independently of the quantiser, so a
        // change to its choice of records has to be repeated here.
        const bool is_matrix = r.dim_count == 2 && r.name != "emb.weight" && r.name != "head.weight";
        bytes      expected;
        if (is_matrix) {
            // The division comes first and is exact, as the matrices are whole blocks. For Q5_0
            // the 64 x 64 matrix is 4096 / 32 = 128 blocks of 22 bytes, which is 2816.
            expected.resize(r.values.size() / ggml_v3_blck_size(out_type) * ggml_v3_type_size(out_type));
            int64_t hist[16] = {};
            // The matrix is quantised as a single chunk from offset 0. Each row is a whole number
            // of blocks, so no block spans two rows and the result equals quantising row by row.
            ASSERT_EQ(ggml_v3_quantize_chunk(out_type, r.values.data(), expected.data(), 0, int(r.values.size()), hist),
                      expected.size());
            EXPECT_EQ(record.header.data_type, uint32_t(c.output));
        } else {
            expected = encode(r.values, c.input);
            EXPECT_EQ(record.header.data_type, uint32_t(c.input));
        }
        // This stops the test on a size mismatch, because the next line takes expected.size()
        // bytes of the buffer as the record's data.
        ASSERT_EQ(record.header.size(), expected.size());
        EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + expected.size()), expected);
    }
    EXPECT_EQ(fgetc(out), EOF); // nothing after the last record
    fclose(out);
}

INSTANTIATE_TEST_SUITE_P(Types, QuantizeOutput, testing::ValuesIn(k_output_cases), test_names::param_name);

TEST_F(QuantizeFiles, Fp16AndFp32OfEqualValuesGiveTheSameFile) {
    ASSERT_TRUE(quantize(tiny_model(TYPE_FP32), "Q5_0"));
    const bytes from_f32 = read_file(path("out.bin"));
    ASSERT_TRUE(quantize(tiny_model(TYPE_FP16), "Q5_0"));
    const bytes from_f16 = read_file(path("out.bin"));
    // Only the copied records (kept in their input type) differ.
    ASSERT_FALSE(from_f32.empty());
    // The copied records hold 64 x 4 values twice and 64 once, 576 in all: 2304 bytes as FP32 and
    // 1152 as FP16. Without them both files must have the same length.
    const size_t f32_copied = (k_embed * k_vocab * 2 + k_embed) * sizeof(float);
    const size_t f16_copied = (k_embed * k_vocab * 2 + k_embed) * sizeof(ggml_v3_fp16_t);
    EXPECT_EQ(from_f32.size() - f32_copied, from_f16.size() - f16_copied);
    // A record's data starts right after its name, so the bytes following the name's first
    // occurrence are the quantised matrix. Its 64 rows of two 22-byte blocks make 2816 bytes.
    const auto find = [](const bytes & file, const std::string & name) {
        const auto it = std::search(file.begin(), file.end(), name.begin(), name.end());
        return bytes(it + name.size(), it + name.size() + 2 * 22 * k_embed); // Q5_0: 22 bytes per 32 values
    };
    EXPECT_EQ(find(from_f32, "blocks.0.att.key.weight"), find(from_f16, "blocks.0.att.key.weight"));
}

TEST_F(QuantizeFiles, PrintsProgressOnlyWhenPrintingIsOn) {
    // Written directly because quantize() would switch printing off.
    ASSERT_TRUE(write_file(path("in.bin"), tiny_model(TYPE_FP16)));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rwkv_quantize_model_file(path("in.bin").c_str(), path("loud.bin").c_str(), "Q8_0"));
    const std::string loud = testing::internal::GetCapturedStderr();
    EXPECT_NE(loud.find("Loading model from '"), std::string::npos) << loud;
    EXPECT_NE(loud.find("blocks.0.att.key.weight - [   64,    64], type =   FP16 quantizing... size = "),
              std::string::npos) << loud;
    EXPECT_NE(loud.find("compression ratio = "), std::string::npos) << loud;

    global_print_errors = false;
    testing::internal::CaptureStderr();
    // Standard output is captured as well, so progress that had merely moved to the other stream
    // would be noticed.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rwkv_quantize_model_file(path("in.bin").c_str(), path("quiet.bin").c_str(), "Q8_0"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Printing must not influence the result, so both runs have to write identical files.
    EXPECT_EQ(read_file(path("loud.bin")), read_file(path("quiet.bin")));
}

TEST_F(QuantizeFiles, RefusesTypeNamesWithoutABlockFormat) {
    // The list covers retired formats, the two unquantised types, a name in the wrong case and
    // names that are no type at all. All of them must end in the same two flags.
    for (const char * name : { "Q4_1_O", "Q4_2", "Q4_3", "FP16", "FP32", "q5_1", "unknown", "" }) {
        SCOPED_TRACE(name);
        global_last_error = 0;
        EXPECT_FALSE(quantize(tiny_model(TYPE_FP16), name));
        EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_ARGS | RWKV_ERR_DATA_TYPE));
        EXPECT_FALSE(std::filesystem::exists(path("out.bin"))); // refused before any file is opened
    }
    // Repeated with a direct call, as quantize() silences the message checked here.
    ASSERT_TRUE(write_file(path("in.bin"), tiny_model(TYPE_FP16)));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_quantize_model_file(path("in.bin").c_str(), path("out.bin").c_str(), "FP16"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unsupported output data type (FP16)"), std::string::npos) << err;
}

// A refusal's location line quotes the rule that failed.
TEST_F(QuantizeFiles, LocationLinesQuoteTheFailedRule) {
    const struct {
        const char * name;
        bytes        input;
        const char * type_name;
        // The text of the failed check as the quantiser prints it. In the second row the header
        // read itself fails, so what is quoted is the call to it and not a rule about types.
        const char * condition;
    } cases[] = {
        { "unknown_type_name", tiny_model(TYPE_FP16), "Q9_9", "ggml_v3_is_quantized(out_type)" },
        { "quantised_version_100_input", file_header(100, TYPE_Q4_0), "Q5_1",
          "rwkv_fread_file_header(in_file.file, in_header)" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(path("in.bin"), c.input));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_quantize_model_file(path("in.bin").c_str(), path("out.bin").c_str(), c.type_name));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string(": ") + c.condition + "\n"), std::string::npos) << err;
    }
}

TEST_F(QuantizeFiles, RefusesQuantisedAndMissingInput) {
    // At version 101 a Q4_0 header reads without error and is refused afterwards for not being
    // FP32 or FP16, which sets RWKV_ERR_FILE alone. At version 100, below, the header read fails
    // first and adds RWKV_ERR_DATA_TYPE.
    EXPECT_FALSE(quantize(file_header(101, TYPE_Q4_0), "Q5_1"));
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_FILE));

    global_last_error = 0;
    EXPECT_FALSE(quantize(file_header(100, TYPE_Q4_0), "Q5_1"));
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_FILE | RWKV_ERR_DATA_TYPE));

    global_last_error = 0;
    EXPECT_FALSE(rwkv_quantize_model_file(path("missing.bin").c_str(), path("out.bin").c_str(), "Q5_1"));
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN));

    global_last_error = 0;
    global_print_errors = false;
    // The folder "no" does not exist. The in.bin left by the call above still holds the version
    // 100 Q4_0 header, so the absence of RWKV_ERR_DATA_TYPE shows that the output is opened before
    // the header is read.
    EXPECT_FALSE(rwkv_quantize_model_file(path("in.bin").c_str(), path("no/out.bin").c_str(), "Q5_1"));
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN));
}

// Pipes, directories and devices are refused as unopenable inputs: a pipe with no writer would wait.
TEST_F(QuantizeFiles, InputsThatAreNotFilesAreRefusedPromptly) {
    irregular_paths paths;
    // Returns true when a path was not refused as it should be: the call succeeded, the flags were
    // others than these two, or an output file appeared.
    const auto given = [&](const std::string & in) {
        return rwkv_quantize_model_file(in.c_str(), path("out.bin").c_str(), "Q5_1") ||
               global_last_error != uint32_t(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN) ||
               std::filesystem::exists(path("out.bin"));
    };
    // Clearing once is enough. Each correct refusal sets the same two bits again, while any other
    // bit would stay and be reported.
    global_last_error = 0;
    ASSERT_EQ(first_unrefused(paths, given), "");
}

// Writing the input, under its own name or a link's, would truncate it before a record is read.
TEST_F(QuantizeFiles, OutputNamingTheInputIsRefusedAndTheInputKept) {
    const bytes model = tiny_model(TYPE_FP32);
    ASSERT_TRUE(write_file(path("in.bin"), model));
    std::filesystem::create_symlink(path("in.bin"), path("link.bin"));
    for (const char * out : { "in.bin", "link.bin" }) {
        global_last_error = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_quantize_model_file(path("in.bin").c_str(), path(out).c_str(), "Q8_0")) << out;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_ARGS | RWKV_ERR_FILE)) << out;
        EXPECT_NE(err.find("Output file " + path(out) + " is the input file"), std::string::npos) << err;
        // Opening the output for writing before comparing the two paths would already have emptied
        // the input, which this comparison would show.
        EXPECT_EQ(read_file(path("in.bin")), model) << out;
    }
}

TEST_F(QuantizeFiles, QuantisedInputIsNamedInTheMessage) {
    // A header without records is enough, because the type is refused before any record is needed.
    ASSERT_TRUE(write_file(path("in.bin"), file_header(101, TYPE_Q4_0)));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_quantize_model_file(path("in.bin").c_str(), path("out.bin").c_str(), "Q5_1"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unsupported input data type (Q4_0); needs to be FP32 or FP16"), std::string::npos) << err;
}

TEST_F(QuantizeFiles, DamagedInputIsRefused) {
    const bytes model = tiny_model(TYPE_FP32);
    // Cut inside the last record's data: the sizing pass finds it before anything is allocated.
    EXPECT_FALSE(quantize(bytes(model.begin(), model.end() - 5), "Q8_0"));
    // RWKV_ERR_DATA is the flag the skipping read sets for data that runs past the end of the
    // file, and the quantiser adds RWKV_ERR_FILE to it.
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_FILE | RWKV_ERR_DATA));

    // Cut inside a record header.
    global_last_error = 0;
    // Ten bytes of the first record's header remain out of 20, so the failure is a short read and
    // not data past the end, hence the different flag.
    EXPECT_FALSE(quantize(bytes(model.begin(), model.begin() + 24 + 10), "Q8_0"));
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_FILE | RWKV_ERR_FILE_READ));

    // A matrix that is not whole blocks of the output type.
    global_last_error = 0;
    bytes odd = file_header(100, TYPE_FP32);
    // 33 x 2 is 66 values, which is not a multiple of 32, so neither a row nor the whole matrix
    // fits into blocks.
    put_record(odd, 2, "blocks.0.att.key.weight", TYPE_FP32, 33, 2, bytes(33 * 2 * 4, 0));
    EXPECT_FALSE(quantize(odd, "Q4_0"));
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION));

    // Rows of part blocks, though the matrix as a whole is whole blocks (16 x 2 values, blocks of
    // 32): no row of the output could be read, and the loader refuses such a record.
    global_last_error = 0;
    bytes split_rows = file_header(100, TYPE_FP32);
    put_record(split_rows, 2, "blocks.0.att.key.weight", TYPE_FP32, 16, 2, bytes(16 * 2 * 4, 0));
    EXPECT_FALSE(quantize(split_rows, "Q4_0"));
    EXPECT_EQ(global_last_error, uint32_t(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION));

    // A header alone is a model with no tensors: quantised to a header alone.
    global_last_error = 0;
    EXPECT_TRUE(quantize(file_header(100, TYPE_FP16), "Q4_1"));
    // The comparison covers the whole file: version and type are rewritten, the other header
    // fields are kept and nothing follows.
    EXPECT_EQ(read_file(path("out.bin")), file_header(101, TYPE_Q4_1));
}

}  // namespace
