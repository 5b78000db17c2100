// The v3 model quantiser on tiny files from the tests' writer: every output file type, the type
// each tensor gets, its bytes against the library's quantisation of the same values, the header
// and vocabulary copied, the k-quant fallbacks and the refusals.
#include "file-size-limit.h"
#include "llama-v3-impl.h"
#include "llama-v3-quantize.h"
#include "quants/quants.h"
#include "sparse-mapping.h"
#include "test-names.h"
#include "v3-log-capture.h"
#include "v3-model-file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using v3_test::bytes;
using v3_test::model_shape;
using v3_test::tensor_record;

// One layer of 256-wide matrices (n_ff 768): every dimension fits the k-quants' 256-element blocks.
model_shape wide_shape(uint32_t n_layer = 1, uint32_t n_vocab = 256) {
    // The n_rot of 64 that the tests expect is n_embd 256 over n_head 4. Raising n_head or
    // changing n_embd alters it, and an n_embd that is no multiple of 256 would send the k-quant
    // rows down the fallback or failure paths.
    model_shape s;
    s.n_vocab = n_vocab;
    s.n_embd = 256;
    s.n_mult = 256;
    s.n_head = 4;
    s.n_layer = n_layer;
    return s;
}

// The vocabulary is made to the shape's n_vocab, so the two cannot disagree. The records are
// passed on in the order given, which the tests later expect to find in the output. The caller
// removes the file.
std::string write_model(const std::string & name, const model_shape & shape, const std::vector<tensor_record> & t) {
    const std::string path = v3_test::temp_path(name);
    v3_test::write_file(path, v3_test::file_bytes(shape, v3_test::default_vocab(shape.n_vocab), t));
    return path;
}

// The values the quantiser starts from: the record's values as its file type holds them.
std::vector<float> stored_values(const tensor_record & t) {
    // F32 holds the values exactly, so there is no round trip to make.
    if (t.type == GGML_V3_TYPE_F32) {
        return t.values;
    }
    // Encoding and decoding again brings in the rounding of the file's type. The quantiser sees
    // only these rounded values, so a reference made from the record's own values could differ in
    // its bytes.
    const bytes data = v3_test::encode(t);
    std::vector<float> out(t.values.size());
    if (t.type == GGML_V3_TYPE_F16) {
        ggml_v3_fp16_to_fp32_row(reinterpret_cast<const ggml_v3_fp16_t *>(data.data()), out.data(), (int) out.size());
    } else {
        ggml_v3_internal_get_type_traits(t.type).to_float(data.data(), out.data(), (int) out.size());
    }
    return out;
}

// The reference for the tensor bytes: one call over all the values, on one thread, from offset 0.
// The histogram is needed by the call and then dropped.
bytes quantized(ggml_v3_type type, const std::vector<float> & values) {
    // Four bytes a value is the size of F32 and the upper bound for the types used here. The
    // call's return value then cuts the buffer to the bytes written: 256 values to F16 start with
    // 1024 bytes and end with 512.
    bytes out(values.size() * 4);
    std::vector<int64_t> hist(16, 0);
    out.resize(ggml_v3_quantize_chunk(type, values.data(), out.data(), 0, (int) values.size(), hist.data()));
    return out;
}

// The output file as the engine's loader reads it.
struct quantized_file {
    // Reads every tensor into memory at once, so a test can look up types and bytes by name
    // afterwards. The alignment check runs for each output file that any test opens this way.
    explicit quantized_file(const std::string & path) : loader(path, false) {
        for (auto & lt : loader.tensors_map.tensors) {
            bytes data(lt.size);
            // The loader reads into a buffer owned here. The pointer is cleared before the buffer
            // moves into `contents`, so the loader's record keeps no pointer to memory it does not
            // own.
            lt.data = data.data();
            loader.load_data_for(lt);
            lt.data = nullptr;
            EXPECT_EQ(lt.file_offset % 32, 0u) << lt.name;
            types[lt.name] = lt.type;
            contents[lt.name] = std::move(data);
        }
    }
    llama_v3_model_loader loader;
    // Keyed by name, so these lose the file's order; a test that checks the order goes to
    // loader.tensors_map.tensors instead.
    std::map<std::string, ggml_v3_type> types;
    std::map<std::string, bytes> contents;
};

// Each call of quantize() replaces it, so a test must check the text of one run before it starts
// the next.
std::string last_log; // the engine's log of the last quantize() below

// The reference points into `weights`, which must outlive it. A name that is not there throws, so
// a misspelt tensor fails the test instead of being compared with something else.
const tensor_record & named(const std::vector<tensor_record> & weights, const std::string & name) {
    for (const auto & t : weights) {
        if (t.name == name) {
            return t;
        }
    }
    throw std::runtime_error("no tensor " + name);
}

// Runs the quantiser with stderr captured and gives back its return code unchanged: the tests
// expect 0 for success and 1 for a refusal or failure.
int quantize(const std::string & in, const std::string & out, llama_v3_ftype ftype, int nthread = 4,
             bool requantize = false, bool output_too = true) {
    llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
    p.ftype = ftype;
    p.nthread = nthread;
    p.allow_requantize = requantize;
    p.quantize_output_tensor = output_too;
    // GoogleTest allows one stderr capture at a time, so nothing may return between this line and
    // the matching GetCapturedStderr().
    testing::internal::CaptureStderr();
    const int rc = llama_v3_model_quantize(in.c_str(), out.c_str(), &p);
    last_log = testing::internal::GetCapturedStderr();
    return rc;
}

// The types a one-layer model gets: the matrices at large, then the four tensors that may differ.
struct ftype_case {
    const char * name;
    llama_v3_ftype ftype;
    // `target` is for the matrices that the other four do not name, such as attention.wq or
    // tok_embeddings. One-dimensional tensors keep the input's type whatever the row says.
    ggml_v3_type target, wv, w2, wo, output;
};
TEST_ROW_NAME(ftype_case, name)

constexpr ggml_v3_type F32 = GGML_V3_TYPE_F32, F16 = GGML_V3_TYPE_F16, Q4_0 = GGML_V3_TYPE_Q4_0,
                       Q4_1 = GGML_V3_TYPE_Q4_1, Q5_0 = GGML_V3_TYPE_Q5_0, Q5_1 = GGML_V3_TYPE_Q5_1,
                       Q8_0 = GGML_V3_TYPE_Q8_0, Q2_K = GGML_V3_TYPE_Q2_K, Q3_K = GGML_V3_TYPE_Q3_K,
                       Q4_K = GGML_V3_TYPE_Q4_K, Q5_K = GGML_V3_TYPE_Q5_K, Q6_K = GGML_V3_TYPE_Q6_K;

// Apart from all_f32, every row expects Q6_K for the output matrix, even where the target is F16
// or Q8_0. The q2_k, q3_k_m and q3_k_l rows raise wv, w2 and wo together, while q4_k_m and q5_k_m
// raise wv and w2 and leave wo at the target.
const ftype_case k_ftype_cases[] = {
    {"all_f32", LLAMA_V3_FTYPE_ALL_F32, F32, F32, F32, F32, F32}, // an F32 input is already there
    {"f16", LLAMA_V3_FTYPE_MOSTLY_F16, F16, F16, F16, F16, Q6_K},
    {"q4_0", LLAMA_V3_FTYPE_MOSTLY_Q4_0, Q4_0, Q4_0, Q4_0, Q4_0, Q6_K},
    {"q4_1", LLAMA_V3_FTYPE_MOSTLY_Q4_1, Q4_1, Q4_1, Q4_1, Q4_1, Q6_K},
    {"q8_0", LLAMA_V3_FTYPE_MOSTLY_Q8_0, Q8_0, Q8_0, Q8_0, Q8_0, Q6_K},
    {"q5_0", LLAMA_V3_FTYPE_MOSTLY_Q5_0, Q5_0, Q5_0, Q5_0, Q5_0, Q6_K},
    {"q5_1", LLAMA_V3_FTYPE_MOSTLY_Q5_1, Q5_1, Q5_1, Q5_1, Q5_1, Q6_K},
    {"q2_k", LLAMA_V3_FTYPE_MOSTLY_Q2_K, Q2_K, Q4_K, Q4_K, Q4_K, Q6_K},
    {"q3_k_s", LLAMA_V3_FTYPE_MOSTLY_Q3_K_S, Q3_K, Q3_K, Q3_K, Q3_K, Q6_K},
    {"q3_k_m", LLAMA_V3_FTYPE_MOSTLY_Q3_K_M, Q3_K, Q4_K, Q4_K, Q4_K, Q6_K},
    {"q3_k_l", LLAMA_V3_FTYPE_MOSTLY_Q3_K_L, Q3_K, Q5_K, Q5_K, Q5_K, Q6_K},
    {"q4_k_s", LLAMA_V3_FTYPE_MOSTLY_Q4_K_S, Q4_K, Q4_K, Q4_K, Q4_K, Q6_K},
    {"q4_k_m", LLAMA_V3_FTYPE_MOSTLY_Q4_K_M, Q4_K, Q6_K, Q6_K, Q4_K, Q6_K}, // one layer: the last eighth
    {"q5_k_s", LLAMA_V3_FTYPE_MOSTLY_Q5_K_S, Q5_K, Q5_K, Q5_K, Q5_K, Q6_K},
    {"q5_k_m", LLAMA_V3_FTYPE_MOSTLY_Q5_K_M, Q5_K, Q6_K, Q6_K, Q5_K, Q6_K},
    {"q6_k", LLAMA_V3_FTYPE_MOSTLY_Q6_K, Q6_K, Q6_K, Q6_K, Q6_K, Q6_K},
};

// The rows that run in one process share one input file and the weights it was written from. The
// tests only read both, so no row depends on another.
class QuantizeFileType : public testing::TestWithParam<ftype_case> {
protected:
    // The weights are kept in memory beside the file because the expected bytes are computed from
    // them, not read back from the input.
    static void SetUpTestSuite() {
        weights_ = new std::vector<tensor_record>(v3_test::make_weights(wide_shape(), GGML_V3_TYPE_F32, 11));
        // ctest runs each row in a process of its own, all at once: one input file per process.
        input_ = new std::string(write_model("input-" + std::to_string(getpid()) + ".bin", wide_shape(), *weights_));
    }
    static void TearDownTestSuite() {
        // The file is removed while input_ still holds its path; the deletes must follow.
        std::remove(input_->c_str());
        delete weights_;
        delete input_;
    }
    // Static because the suite's set-up and tear-down are static functions that run without a
    // fixture object.
    static std::vector<tensor_record> * weights_;
    static std::string * input_;
};
std::vector<tensor_record> * QuantizeFileType::weights_ = nullptr;
std::string * QuantizeFileType::input_ = nullptr;

// Quantises the shared input to the row's file type, then checks the header, the vocabulary and
// each tensor of the result against values worked out here.
TEST_P(QuantizeFileType, TypesAndBytesOfEveryTensor) {
    const auto & row = GetParam();
    const std::string out = v3_test::temp_path("out.bin");
    // An assertion, not an expectation: after a failed run there may be no output for the loader
    // to open.
    ASSERT_EQ(quantize(*input_, out, row.ftype), 0) << last_log;
    quantized_file q(out);

    const auto & hp = q.loader.file_loader->hparams;
    EXPECT_EQ(q.loader.file_loader->file_version, LLAMA_V3_FILE_VERSION_GGJT_V3);
    EXPECT_EQ(hp.ftype, row.ftype) << "the file type as asked, not the block type";
    EXPECT_EQ(hp.n_vocab, 256u);
    EXPECT_EQ(hp.n_rot, 64u);
    // Token 7 stands for the whole vocabulary: its text and its score both carry the index, so a
    // shifted or dropped entry would show up here.
    EXPECT_EQ(q.loader.file_loader->vocab.id_to_token.at(7).text, "t7");
    EXPECT_EQ(q.loader.file_loader->vocab.id_to_token.at(7).score, -7.0f);
    // The loop below indexes the output's tensors by position in the input, so the counts must
    // agree before it starts.
    ASSERT_EQ(q.loader.tensors_map.tensors.size(), weights_->size());

    for (size_t i = 0; i < weights_->size(); i++) {
        const tensor_record & t = (*weights_)[i];
        EXPECT_EQ(q.loader.tensors_map.tensors[i].name, t.name) << "file order kept";
        // Starts from the general rule, the target for matrices and the old type for vectors, and
        // the name tests below then replace it for the four special matrices.
        ggml_v3_type want = t.ne.size() == 1 ? t.type : row.target;
        if (t.name.find("attention.wv") != std::string::npos) {
            want = row.wv;
        } else if (t.name.find("feed_forward.w2") != std::string::npos) {
            want = row.w2;
        } else if (t.name.find("attention.wo") != std::string::npos) {
            want = row.wo;
        } else if (t.name == "output.weight") {
            want = row.output;
        }
        EXPECT_EQ(q.types[t.name], want) << t.name;
        // A tensor that already has the wanted type must come through as the same bytes. In the
        // all_f32 row that holds for every tensor; in the others it holds for the one-dimensional
        // ones, and the matrices are compared with a fresh quantisation.
        const bytes expected = want == t.type ? v3_test::encode(t) : quantized(want, t.values);
        // Compared inside EXPECT_TRUE so that a mismatch prints the tensor's name and not two long
        // byte vectors.
        EXPECT_TRUE(q.contents[t.name] == expected) << t.name << ": bytes differ from the row quantisation";
    }
    std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Targets, QuantizeFileType, testing::ValuesIn(k_ftype_cases), test_names::param_name);

TEST(Quantize, ThreadCountsAndSourceTypesGiveTheSameBytes) {
    // F16 input: converted to f32 by 3 threads (rows split by elements), quantised by 1 or by 5.
    const auto shape = wide_shape();
    // F16 records make the quantiser convert to f32 first, a step that an F32 input would not
    // exercise.
    const auto weights = v3_test::make_weights(shape, GGML_V3_TYPE_F16, 5);
    const std::string in = write_model("in.bin", shape, weights);
    const std::string one = v3_test::temp_path("one.bin"), three = v3_test::temp_path("three.bin"),
                      five = v3_test::temp_path("five.bin");
    ASSERT_EQ(quantize(in, one, LLAMA_V3_FTYPE_MOSTLY_Q4_0, 1), 0) << last_log;
    ASSERT_EQ(quantize(in, three, LLAMA_V3_FTYPE_MOSTLY_Q4_0, 3), 0) << last_log;
    ASSERT_EQ(quantize(in, five, LLAMA_V3_FTYPE_MOSTLY_Q4_0, 5), 0) << last_log;
    quantized_file a(one), b(three), c(five);
    // Files two and three are each compared with the first, so all three agree on every tensor.
    for (const tensor_record & t : weights) {
        EXPECT_TRUE(a.contents[t.name] == b.contents[t.name]) << t.name;
        EXPECT_TRUE(a.contents[t.name] == c.contents[t.name]) << t.name;
    }
    // Equal outputs could still be equally wrong, so one matrix is also held against the
    // independent reference. It starts from stored_values() because the F16 file has already
    // rounded the numbers.
    const tensor_record & wq = named(weights, "layers.0.attention.wq.weight");
    EXPECT_TRUE(a.contents[wq.name] == quantized(Q4_0, stored_values(wq)));
    for (const auto & p : {in, one, three, five}) {
        std::remove(p.c_str());
    }
}

TEST(Quantize, OutputTensorKeptWhenAskedAndCopiedProjectionsDoNotCount) {
    // Two layers, the first value projection already Q4_K: it is copied and does not advance the
    // counter, so the second (index 0 of 2) is no "more bits" layer.
    const auto shape = wide_shape(2);
    // Not const: one record's type is changed before the file is written. Its values stay as they
    // are and are encoded as Q4_K on the way to disk.
    auto weights = v3_test::make_weights(shape, GGML_V3_TYPE_F32, 3);
    for (auto & t : weights) {
        if (t.name == "layers.0.attention.wv.weight") {
            t.type = Q4_K;
        }
    }
    const std::string in = write_model("in.bin", shape, weights), out = v3_test::temp_path("out.bin");
    // Requantising is off, yet the Q4_K projection passes, because the type chosen for it is Q4_K
    // too and nothing has to be converted.
    ASSERT_EQ(quantize(in, out, LLAMA_V3_FTYPE_MOSTLY_Q4_K_M, 2, false, false), 0) << last_log;
    quantized_file q(out);
    // The last argument above turned the output matrix's quantisation off, so it keeps the input's
    // F32 where it would otherwise become Q6_K.
    EXPECT_EQ(q.types["output.weight"], F32);
    EXPECT_EQ(q.types["norm.weight"], F32);
    EXPECT_EQ(q.types["layers.0.attention.wv.weight"], Q4_K);
    EXPECT_TRUE(q.contents["layers.0.attention.wv.weight"] ==
                v3_test::encode(named(weights, "layers.0.attention.wv.weight")));
    // Had the copied projection advanced the counter, this one would be index 1 of 2 and become
    // Q6_K, as the second down projection does below.
    EXPECT_EQ(q.types["layers.1.attention.wv.weight"], Q4_K) << "counted as index 0 of 2";
    // The down projections both count: index 0 of 2 is no "more bits" layer, index 1 (the last eighth) is.
    EXPECT_EQ(q.types["layers.0.feed_forward.w2.weight"], Q4_K);
    EXPECT_EQ(q.types["layers.1.feed_forward.w2.weight"], Q6_K);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// Pins the whole choice of layers for one depth, since the file-level tests above reach only
// models of one and two layers.
TEST(Quantize, MoreBitsLayersOfThirtyTwo) {
    std::vector<int> more;
    for (int i = 0; i < 32; i++) {
        if (llama_v3_use_more_bits(i, 32)) {
            more.push_back(i);
        }
    }
    // The first four layers, the last four, and every third one between them from 6 to 27: 4 + 8 +
    // 4, half of the 32.
    EXPECT_EQ(more, (std::vector<int>{0, 1, 2, 3, 6, 9, 12, 15, 18, 21, 24, 27, 28, 29, 30, 31}));
}

TEST(Quantize, KQuantFallbacksForSizesOffTheBlock) {
    // A vocabulary of 250: the embedding and output matrices cannot take 256-element blocks.
    const auto shape = wide_shape(1, 250);
    const auto weights = v3_test::make_weights(shape, GGML_V3_TYPE_F32, 8);
    const std::string in = write_model("in.bin", shape, weights), out = v3_test::temp_path("out.bin");
    ASSERT_EQ(quantize(in, out, LLAMA_V3_FTYPE_MOSTLY_Q4_K_S), 0) << last_log;
    // The rows are 256 long and would fill a block exactly; it is the 250 rows that fail the
    // check, so both dimensions count.
    EXPECT_NE(last_log.find("Tensor sizes 256 x 250 are not divisible by 256, required for k-quants.\n"),
              std::string::npos);
    EXPECT_NE(last_log.find("F16 will be used for this tensor instead.\n"), std::string::npos);
    EXPECT_NE(last_log.find("Q4_0 will be used for this tensor instead.\n"), std::string::npos);
    quantized_file q(out);
    // The two matrices fall back differently: the output matrix, which would have been Q6_K, goes
    // to F16, and the embeddings go to Q4_0, whose blocks of 32 divide a row of 256 into 8. The
    // layer's matrices have no side of 250 and keep the k-quant.
    EXPECT_EQ(q.types["output.weight"], F16);
    EXPECT_EQ(q.types["tok_embeddings.weight"], Q4_0);
    EXPECT_EQ(q.types["layers.0.attention.wq.weight"], Q4_K);
    // The fallback must change the bytes as well as the recorded type.
    EXPECT_TRUE(q.contents["tok_embeddings.weight"] == quantized(Q4_0, named(weights, "tok_embeddings.weight").values));

    // Any other matrix off the block fails the run.
    const model_shape narrow;
    // The default shape has matrices inside the layers that miss the block size, and for those no
    // fallback is expected.
    const std::string small = write_model("small.bin", narrow, v3_test::make_weights(narrow, GGML_V3_TYPE_F32, 8));
    // Replaces last_log, which is why the fallback messages were checked first. The same output
    // path is used again, and the clean-up below removes whatever is left there.
    EXPECT_EQ(quantize(small, out, LLAMA_V3_FTYPE_MOSTLY_Q4_K_S), 1);
    EXPECT_NE(last_log.find("llama_v3_model_quantize: failed to quantize: Unsupported tensor size encountered\n"),
              std::string::npos)
        << last_log;
    for (const auto & p : {in, out, small}) {
        std::remove(p.c_str());
    }
}

TEST(Quantize, RequantizingOnlyWhenAllowed) {
    const model_shape shape;
    // The matrices are already in a block type here, so a change of type means decoding and
    // quantising a second time.
    const auto weights = v3_test::make_weights(shape, Q4_0, 4);
    const std::string in = write_model("in.bin", shape, weights), out = v3_test::temp_path("out.bin");
    // The target must differ from q4_0 for the refusal to show, since a tensor that already has
    // its target type is copied.
    EXPECT_EQ(quantize(in, out, LLAMA_V3_FTYPE_MOSTLY_Q8_0, 2, false), 1);
    EXPECT_NE(last_log.find("failed to quantize: requantizing from type q4_0 is disabled\n"), std::string::npos)
        << last_log;

    ASSERT_EQ(quantize(in, out, LLAMA_V3_FTYPE_MOSTLY_Q8_0, 2, true), 0) << last_log;
    quantized_file q(out);
    EXPECT_EQ(q.types["layers.1.attention.wk.weight"], Q8_0);
    // Q4_0 has lost precision by now, so the reference is built from the decoded blocks and not
    // from the weights' original values.
    EXPECT_TRUE(q.contents["layers.1.attention.wk.weight"] ==
                quantized(Q8_0, stored_values(named(weights, "layers.1.attention.wk.weight"))));
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// A row that ends inside a block, on the way in (a block-type input converted) or out.
struct row_case {
    const char * name;
    ggml_v3_type input;
    // Row length first, then the number of rows.
    std::vector<uint32_t> ne;
    llama_v3_ftype ftype;
    int nthread;
    const char * message;
};
TEST_ROW_NAME(row_case, name)

const row_case k_row_cases[] = {
    {"one_row_of_48_to_q4_0", F32, {48, 1}, LLAMA_V3_FTYPE_MOSTLY_Q4_0, 1,
     "tensor 'x.weight' has rows of 48 values, not whole q4_0 blocks of 32"},
    {"two_rows_of_48_to_q8_0", F32, {48, 2}, LLAMA_V3_FTYPE_MOSTLY_Q8_0, 4,
     "tensor 'x.weight' has rows of 48 values, not whole q8_0 blocks of 32"},
    {"q4_0_row_of_48_converted_by_threads", Q4_0, {48, 1}, LLAMA_V3_FTYPE_MOSTLY_F16, 4,
     "tensor 'x.weight' has rows of 48 values, not whole q4_0 blocks of 32"},
    {"q4_0_rows_of_48_converted_alone", Q4_0, {48, 3}, LLAMA_V3_FTYPE_MOSTLY_F16, 1,
     "tensor 'x.weight' has rows of 48 values, not whole q4_0 blocks of 32"},
};

class QuantizeRows : public testing::TestWithParam<row_case> {};

// Each row's length of 48 is one and a half blocks of 32. In the two-row case the 96 values would
// fill three blocks exactly, so a check on the total alone would let it through: the refusal has
// to go by the row.
TEST_P(QuantizeRows, OffTheBlockAreRefused) {
    const row_case & c = GetParam();
    const model_shape shape;
    // The count is widened before the product, so it is computed in size_t and not in 32 bits.
    tensor_record t{"x.weight", c.ne, c.input, std::vector<float>((size_t) c.ne[0] * c.ne[1])};
    for (size_t i = 0; i < t.values.size(); ++i) {
        // Steps of 0.01 from -0.08 to 0.08, repeating every 17 values, so that the tensor has both
        // signs and is not constant.
        t.values[i] = 0.01f * float(i % 17) - 0.08f;
    }
    const std::string in = write_model("in.bin", shape, {t}), out = v3_test::temp_path("out.bin");
    // Requantising is allowed so that the q4_0 inputs get as far as the row check; otherwise they
    // would be refused for their type with another message.
    EXPECT_EQ(quantize(in, out, c.ftype, c.nthread, /*requantize=*/true), 1);
    EXPECT_NE(last_log.find(std::string("llama_v3_model_quantize: failed to quantize: ") + c.message + "\n"),
              std::string::npos)
        << last_log;
    std::remove(in.c_str());
    std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Shapes, QuantizeRows, testing::ValuesIn(k_row_cases), test_names::param_name);

struct refusal_case {
    const char * name;
    // An int, so that a row can hold numbers that the enum has no name for; the test casts it at
    // the call.
    int ftype;
};
TEST_ROW_NAME(refusal_case, name)

const refusal_case k_refusals[] = {{"four", 4}, {"five", 5}, {"six", 6}, {"nineteen", 19}, {"minus_one", -1}};

class QuantizeRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(QuantizeRefusal, UnknownFileTypeBeforeAnyOutput) {
    const model_shape shape;
    const std::string in = write_model("in.bin", shape, v3_test::make_weights(shape, GGML_V3_TYPE_F32, 1));
    const std::string out = v3_test::temp_path("never.bin");
    // A file left over from an earlier run would look like one created by this run.
    std::remove(out.c_str());
    EXPECT_EQ(quantize(in, out, static_cast<llama_v3_ftype>(GetParam().ftype)), 1);
    // The whole log is compared, not searched: the refusal must be the only thing printed, which
    // shows that it comes before any report on the model or its tensors.
    EXPECT_EQ(last_log, "llama_v3_model_quantize: failed to quantize: invalid output file type " +
                            std::to_string(GetParam().ftype) + "\n\n");
    // Opening for reading does not create the file, so the check cannot produce what it looks for.
    FILE * f = std::fopen(out.c_str(), "rb");
    EXPECT_EQ(f, nullptr) << "no output file is created";
    if (f) {
        std::fclose(f);
    }
    std::remove(in.c_str());
}

INSTANTIATE_TEST_SUITE_P(FileTypes, QuantizeRefusal, testing::ValuesIn(k_refusals), test_names::param_name);

// A chunk that throws, on a worker or on the calling thread: the error reaches the caller once
// every thread is joined, instead of ending the process.
struct chunk_failure_case {
    const char * name;
    // Chooses which side throws; the other side returns normally.
    bool on_worker;
};
TEST_ROW_NAME(chunk_failure_case, name)

const chunk_failure_case k_chunk_failures[] = {
    { "Worker", true },
    { "Caller", false },
};

class QuantizeChunkFailure : public testing::TestWithParam<chunk_failure_case> {};

TEST_P(QuantizeChunkFailure, ReachesTheCaller) {
    // Taken on the test's own thread, so the callback can tell whether it runs here or on a
    // worker.
    const std::thread::id caller = std::this_thread::get_id();
    const bool on_worker = GetParam().on_worker;
    // Atomic because workers and the caller read and write it at the same time. Both sides have to
    // get a chunk for the test to end, since the side that does not fail spins until the other has
    // started.
    std::atomic<bool> failing_side_ran{ false };
    // Declared outside the call and passed by reference, so that the threads' state can be checked
    // afterwards and the vector used again.
    std::vector<std::thread> workers;
    std::vector<int64_t> hist(16, 0);
    const size_t nelements = 64 * 16384;
    EXPECT_THROW(llama_v3_quantize_in_chunks(nelements, 4, workers, hist.data(),
                                             [&](size_t, size_t n, int64_t *) -> size_t {
                                                 const bool worker = std::this_thread::get_id() != caller;
                                                 // In the Worker case every worker that gets a chunk
                                                 // throws, so one call may meet several errors and
                                                 // still has to deliver a single exception.
                                                 if (worker == on_worker) {
                                                     failing_side_ran = true;
                                                 } else {
                                                     // the failing side takes a chunk before the other
                                                     // finishes them all
                                                     while (!failing_side_ran) {
                                                         std::this_thread::yield();
                                                     }
                                                 }
                                                 if (worker == on_worker) {
                                                     throw std::runtime_error("chunk failed");
                                                 }
                                                 // Stands in for the number of bytes written, which
                                                 // makes the total of a complete run equal to the
                                                 // number of elements.
                                                 return n;
                                             }),
                 std::runtime_error);
    // A thread that is still joinable calls std::terminate when it is destroyed or assigned over,
    // so the vector can be reused only if each one was joined before the error came out.
    for (const std::thread & w : workers) {
        EXPECT_FALSE(w.joinable());
    }
    // The same threads' slots serve a later call.
    EXPECT_EQ(llama_v3_quantize_in_chunks(nelements, 4, workers, hist.data(),
                                          [](size_t, size_t n, int64_t *) { return n; }),
              nelements);
}

INSTANTIATE_TEST_SUITE_P(Threads, QuantizeChunkFailure, testing::ValuesIn(k_chunk_failures), test_names::param_name);

// The row functions count values in int: a tensor past 2^31 values (a vocabulary of 262144 by
// 8192) reaches every chunk in pieces that fit, one thread or several; a tensor that fits is one
// chunk on one thread, as before.
struct chunk_count_case {
    const char * name;
    size_t nelements;
    int nthread;
    size_t calls; // 0: any number
};
TEST_ROW_NAME(chunk_count_case, name)

const size_t k_past_int = size_t(INT_MAX) + 1 + 3 * 16384;

// One thread needs two calls past the limit, as a single piece cannot hold more than INT_MAX
// values. With four threads the number of calls is left open and only the coverage is checked.
const chunk_count_case k_chunk_counts[] = {
    { "FitsOneThread", 64 * 16384, 1, 1 },
    { "PastIntOneThread", k_past_int, 1, 2 },
    { "PastIntThreads", k_past_int, 4, 0 },
};

class QuantizeChunkCounts : public testing::TestWithParam<chunk_count_case> {};

// The callback records the ranges and touches no data, so a tensor that would take more than 8 GB
// as floats costs no memory here.
TEST_P(QuantizeChunkCounts, FitAnInt) {
    const chunk_count_case & c = GetParam();
    std::mutex mutex;
    std::vector<std::pair<size_t, size_t>> seen;
    std::vector<std::thread> workers;
    std::vector<int64_t> hist(16, 0);
    const size_t total = llama_v3_quantize_in_chunks(c.nelements, c.nthread, workers, hist.data(),
                                                     [&](size_t first, size_t n, int64_t *) {
                                                         // Several threads may call this at once, and a
                                                         // vector's emplace_back is not protected against
                                                         // that.
                                                         std::lock_guard<std::mutex> lock(mutex);
                                                         seen.emplace_back(first, n);
                                                         return n;
                                                     });
    EXPECT_EQ(total, c.nelements);
    if (c.calls != 0) {
        EXPECT_EQ(seen.size(), c.calls);
    }
    // Threads record their chunks in whatever order they finish. Sorting the pairs puts them in
    // order of their first element, as the walk below needs.
    std::sort(seen.begin(), seen.end());
    size_t next = 0;
    for (const auto & [first, n] : seen) {
        // Equality with the end of the previous chunk rules out a gap and an overlap alike; the
        // final check against nelements covers the tail.
        EXPECT_EQ(first, next);
        EXPECT_LE(n, size_t(INT_MAX));
        // 16384 is 512 blocks of 32 and 64 blocks of 256, so a chunk that starts on such a
        // multiple splits no block.
        EXPECT_EQ(first % 16384, 0u); // whole blocks of every type
        next = first + n;
    }
    EXPECT_EQ(next, c.nelements);
}

INSTANTIATE_TEST_SUITE_P(Sizes, QuantizeChunkCounts, testing::ValuesIn(k_chunk_counts), test_names::param_name);

// The same pieces serve the conversion to f32 (converters count in int too): whole blocks, in order.
TEST(Quantize, IntPiecesOfAConversionPastInt) {
    for (const size_t align : { size_t(1), size_t(32), size_t(256) }) {
        // Comes to 2^31 + align for each of the three: with 32, INT_MAX / 32 is 67108863, and two
        // more blocks give 67108865 * 32 = 2147483680. That is just too much for one int count and
        // still a whole number of blocks.
        const size_t n = (size_t(INT_MAX) / align + 2) * align;
        std::vector<std::pair<size_t, int>> pieces;
        llama_v3_in_int_pieces(n, align, [&](size_t first, int count) { pieces.emplace_back(first, count); });
        ASSERT_EQ(pieces.size(), 2u) << align;
        EXPECT_EQ(pieces[0].first, 0u);
        // With the first piece made of whole blocks and n a multiple of align, the second piece is
        // whole blocks too.
        EXPECT_EQ(size_t(pieces[0].second) % align, 0u);
        EXPECT_EQ(pieces[1].first, size_t(pieces[0].second));
        EXPECT_EQ(pieces[1].first + size_t(pieces[1].second), n);
    }
    std::vector<std::pair<size_t, int>> one;
    // 4096 values fit an int and must not be split, although they are 128 blocks.
    llama_v3_in_int_pieces(4096, 32, [&](size_t first, int count) { one.emplace_back(first, count); });
    EXPECT_EQ(one, (std::vector<std::pair<size_t, int>>{ { 0, 4096 } }));
}

// A chunk that starts past 2^31 values is encoded at its own blocks, byte for byte as the same
// values at the start of a tensor. Source and output are address space touched only there.
struct far_chunk_case {
    const char * name;
    ggml_v3_type type;
};
TEST_ROW_NAME(far_chunk_case, name)

const far_chunk_case k_far_chunks[] = {
    { "F16", GGML_V3_TYPE_F16 },
    { "Q4_0", GGML_V3_TYPE_Q4_0 },
    { "Q6_K", GGML_V3_TYPE_Q6_K },
};

class QuantizeFarChunk : public testing::TestWithParam<far_chunk_case> {};

TEST_P(QuantizeFarChunk, LandsAtItsBlocks) {
    const ggml_v3_type type = GetParam().type;
    const size_t n = 16384;
    // 2^31 + 16384 = 2147500032: already beyond int, and on a block boundary for each of the types
    // in the table.
    const size_t first = size_t(INT_MAX) + 1 + n;
    const size_t row_bytes = n / size_t(ggml_v3_blck_size(type)) * ggml_v3_type_size(type);
    // Byte offset of the chunk's first block, by whole blocks times the bytes of one. For F16,
    // with one value a block and two bytes each, it is 4295000064, past 32 bits as well.
    const size_t at = first / size_t(ggml_v3_blck_size(type)) * ggml_v3_type_size(type);
    // Sized as if the tensor ended with this chunk: the source spans (first + n) * 4 = 8590065664
    // bytes, of which the test fills only the last 65536.
    sparse_mapping src((first + n) * sizeof(float));
    sparse_mapping dst(at + row_bytes);
    if (!src.ok() || !dst.ok()) {
        GTEST_SKIP() << "the system refused the address space";
    }
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        // The remainder runs from 0 to 100, giving values from -6.25 to 6.25 in steps of an
        // eighth, which float holds exactly. The conversion to int comes before the subtraction,
        // which in size_t would wrap below zero.
        values[i] = float(int(i * 37 % 101) - 50) / 8.0f;
    }
    float * far = reinterpret_cast<float *>(src.base) + first;
    std::copy(values.begin(), values.end(), far);

    std::vector<int64_t> hist(16, 0), hist_ref(16, 0);
    std::vector<uint8_t> ref(row_bytes);
    // The reference takes the same values from offset 0, where no index comes near the limit.
    const size_t ref_size = ggml_v3_quantize_chunk(type, values.data(), ref.data(), 0, int(n), hist_ref.data());
    // Gets the base of both buffers and the index of the first value, so the function itself has
    // to work out both offsets. An index cut to 32 bits would read or write elsewhere.
    const size_t size = llama_v3_quantize_values(type, reinterpret_cast<const float *>(src.base),
                                                 reinterpret_cast<uint8_t *>(dst.base), first, n, hist.data());
    EXPECT_EQ(size, ref_size);
    EXPECT_EQ(hist, hist_ref);
    // The size and the histogram would match even if the blocks had landed in the wrong place;
    // only the bytes at this offset show that they did not.
    EXPECT_EQ(memcmp(dst.base + at, ref.data(), row_bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, QuantizeFarChunk, testing::ValuesIn(k_far_chunks), test_names::param_name);

// A run that cannot put the whole output on disk fails, wherever the writing stops: at the open,
// on a full device, in the header, or in the last bytes, which the stream still holds when every
// tensor has been handed over.
TEST(Quantize, AnOutputCutShortIsAFailure) {
    const model_shape shape;
    const std::string in = write_model("cut-in.bin", shape, v3_test::make_weights(shape, GGML_V3_TYPE_F32, 3));
    const std::string out = v3_test::temp_path("cut-out.bin");
    // A complete run comes first, both to show that this input quantises and to learn the full
    // size, from which the last case takes its limit of one byte less.
    ASSERT_EQ(quantize(in, out, LLAMA_V3_FTYPE_MOSTLY_F16), 0) << last_log;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    const size_t whole = (size_t) st.st_size;

    struct output_failure {
        const char * name;
        std::string path;
        // Counted from the start of the output, so 30 stops the run early and whole - 1 leaves out
        // only the final byte.
        size_t limit; // bytes the output may reach, 0 for no limit
        const char * message;
    };
    // The second path uses the input, a regular file, as a directory, so it cannot be opened.
    // /dev/full opens normally and fails on writing with "No space left", which tests the write
    // path without filling a disk.
    for (const output_failure & f : { output_failure{ "a directory", "/tmp", 0, "failed to open /tmp" },
                                      output_failure{ "under a file", in + "/x", 0, "failed to open" },
                                      output_failure{ "a full device", "/dev/full", 0, "write error: No space left" },
                                      output_failure{ "in the header", out, 30, "write error: File too large" },
                                      output_failure{ "in the last byte", out, whole - 1,
                                                      "write error: File too large" } }) {
        llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
        p.ftype = LLAMA_V3_FTYPE_MOSTLY_F16;
        v3_test::log_capture log;
        int rc;
        {
            // Held in an inner block so that the limit object is gone before the checks run and
            // print. A null pointer means that the case runs without a limit.
            std::unique_ptr<file_size_limit> limit(f.limit ? new file_size_limit(f.limit) : nullptr);
            rc = llama_v3_model_quantize(in.c_str(), f.path.c_str(), &p);
        }
        EXPECT_EQ(rc, 1) << f.name;
        // Only the start of the message is given, since the rest may hold the path or the system's
        // own wording.
        EXPECT_TRUE(log.has(std::string("llama_v3_model_quantize: failed to quantize: ") + f.message))
            << f.name << ": " << log.text();
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// Records without data: an empty weight still converted to the target type, and an empty last
// record whose data starts at a multiple of 32 past its header, which the file must reach for the
// loader to take it.
TEST(Quantize, EmptyRecordsAreWrittenWhole) {
    const model_shape shape;
    auto weights = v3_test::make_weights(shape, GGML_V3_TYPE_F32, 6);
    // No rows, hence no values. This record has "weight" at the end of its name and the next one
    // does not, and that decides which of the two is converted.
    weights.push_back({ "layers.0.empty.weight", { 32, 0 }, GGML_V3_TYPE_F16, {} });
    weights.push_back({ "empty", { 32, 0 }, GGML_V3_TYPE_F16, {} });
    const std::string in = write_model("empty-in.bin", shape, weights), out = v3_test::temp_path("empty-out.bin");
    ASSERT_EQ(quantize(in, out, LLAMA_V3_FTYPE_ALL_F32), 0) << last_log;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // With no data after the last header, the file ends on a multiple of 32 only if the padding
    // itself was written.
    EXPECT_EQ(st.st_size % 32, 0);
    std::unique_ptr<quantized_file> q;
    // The object is built through a pointer because it has to outlive the macro's own scope, while
    // an exception from the loader is still reported as a failure of this test.
    ASSERT_NO_THROW(q.reset(new quantized_file(out)));
    // The target is all F32: the empty weight takes the new type though there is nothing to
    // convert, and the other record keeps F16.
    EXPECT_EQ(q->types["layers.0.empty.weight"], F32);
    EXPECT_EQ(q->types["empty"], F16);
    // The last record's offset equals the file's size, as zero bytes follow it; a file one byte
    // shorter would leave the offset beyond its end.
    EXPECT_EQ(q->loader.tensors_map.tensors.back().file_offset, (size_t) st.st_size);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// An output that names the input, by its path or by another link to it, would truncate the model
// while it is still to be read: the run is refused and the model stays as it was.
TEST(Quantize, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
    const model_shape shape;
    const std::string in = write_model("same-in.bin", shape, v3_test::make_weights(shape, GGML_V3_TYPE_F32, 5));
    const std::string link = v3_test::temp_path("same-in-link.bin");
    // link() fails if the new name exists, so a leftover from an earlier run has to go first.
    std::remove(link.c_str());
    // A hard link is a second name for the same file, so comparing the two paths as text would not
    // reveal that they are one.
    ASSERT_EQ(::link(in.c_str(), link.c_str()), 0);
    const auto contents = [](const std::string & path) {
        bytes b;
        FILE * f = std::fopen(path.c_str(), "rb");
        // The result of fgetc is kept in an int, so that the byte 0xFF stays distinct from EOF. A
        // file that cannot be opened gives an empty vector.
        for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) {
            b.push_back((uint8_t) c);
        }
        if (f != nullptr) {
            std::fclose(f);
        }
        return b;
    };
    // Read before the first attempt; later it would record any damage as the expected content.
    const bytes before = contents(in);
    for (const std::string & out : { in, link }) {
        EXPECT_EQ(quantize(in, out, LLAMA_V3_FTYPE_MOSTLY_F16), 1) << out;
        EXPECT_NE(last_log.find("failed to quantize: output file " + out + " is the input file " + in),
                  std::string::npos)
            << last_log;
        // Checked after each attempt, so a failure names the output path that caused it.
        EXPECT_TRUE(contents(in) == before) << out;
    }
    // The model still quantises.
    const std::string out = v3_test::temp_path("same-out.bin");
    // Shows that the refusal depends on the output path and not on this input, which still has its
    // second link at this point.
    EXPECT_EQ(quantize(in, out, LLAMA_V3_FTYPE_MOSTLY_F16), 0) << last_log;
    std::remove(out.c_str());
    std::remove(link.c_str());
    std::remove(in.c_str());
}

TEST(Quantize, MissingInputAndDefaults) {
    // The directory does not exist, so the run fails when it opens its input.
    EXPECT_EQ(quantize("/nonexistent/model.bin", v3_test::temp_path("out.bin"), LLAMA_V3_FTYPE_MOSTLY_Q4_0), 1);
    EXPECT_NE(last_log.find("failed to quantize: failed to open /nonexistent/model.bin"), std::string::npos);
    // The quantize() helper overrides these four fields, so this is where their defaults are
    // checked. The test of outputs cut short changes only the file type and relies on the others.
    const auto p = llama_v3_model_quantize_default_params();
    EXPECT_EQ(p.nthread, 0);
    EXPECT_EQ(p.ftype, LLAMA_V3_FTYPE_MOSTLY_Q5_1);
    EXPECT_FALSE(p.allow_requantize);
    EXPECT_TRUE(p.quantize_output_tensor);
}

} // namespace
