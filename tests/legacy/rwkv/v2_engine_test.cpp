// The RWKV v2 engine end to end on tiny version-100 models (tiny-rwkv.h: fixed-seed random weights):
// one-token steps against the double-precision reference computed from the loaded weights (FP32,
// FP16 and, through the v2 quantiser, block formats), the fresh state, state carried across calls,
// refused evaluations, the graph's size, and a table of malformed files with their messages and
// location lines.
#include "ggml_v2-impl.h"
#include "irregular-paths.h"
#include "rwkv-reference.h"
#include "rwkv-test-files.h"
#include "rwkv-v2-context.h"
#include "test-names.h"
#include "tiny-rwkv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <unistd.h>

using namespace rwkv_test;

namespace {

constexpr uint32_t k_vocab = 16;
constexpr uint32_t k_embed = 32;
constexpr uint32_t k_layer = 2; // the shape of engine_model_file

bytes v2_model_file(uint32_t matrix_type, uint32_t n_layer = k_layer, const tiny_rwkv_edit & edit = nullptr) {
    return engine_model_file(RWKV_V2_FILE_VERSION, matrix_type, n_layer, edit);
}

vec to_doubles(const ggml_v2_tensor * t) {
    const size_t       n = size_t(ggml_v2_nelements(t));
    std::vector<float> f(n);
    if (t->type == GGML_V2_TYPE_F32) {
        memcpy(f.data(), t->data, n * sizeof(float));
    } else if (t->type == GGML_V2_TYPE_F16) {
        ggml_v2_fp16_to_fp32_row(static_cast<const ggml_v2_fp16_t *>(t->data), f.data(), n);
    } else {
        // The layout in force, which is the one the engine computes with.
        ggml_v2_get_quantize_fns(t->type).dequantize_row_q(t->data, f.data(), int(n));
    }
    return vec(f.begin(), f.end());
}

reference_model reference_of(const rwkv_v2_context * ctx) {
    return reference_of_weights(*ctx->model, ctx->model->layers.size(), to_doubles);
}

struct v2_context_deleter {
    void operator()(rwkv_v2_context * ctx) const { rwkv_v2_free(ctx); }
};
using v2_context_ptr = std::unique_ptr<rwkv_v2_context, v2_context_deleter>;

class RwkvV2Files : public testing::Test {
  protected:
    std::string path(const std::string & name) const { return folder_.path(name); }

    rwkv_v2_context * load(const bytes & file) {
        EXPECT_TRUE(write_file(path("model.bin"), file));
        return rwkv_v2_init_from_file(path("model.bin").c_str(), 2);
    }

    // Loads with standard error captured into `messages`.
    rwkv_v2_context * load_capturing(const bytes & file, std::string & messages) {
        testing::internal::CaptureStderr();
        rwkv_v2_context * ctx = load(file);
        messages              = testing::internal::GetCapturedStderr();
        return ctx;
    }

    test_folder folder_{ "rwkv-v2" };
};

// ---------------------------------------------------------------------------------------------
// Evaluation against the reference, per weight format.

struct v2_format_case {
    const char * name;
    uint32_t     file_type; // of the written file
    const char * quantise;  // quantised from it with the v2 quantiser, or null
    double       tolerance; // of logits and state, relative to the largest reference value
};
TEST_ROW_NAME(v2_format_case, name)

// The reference uses the loaded (rounded) weights, so only the arithmetic differs: F32 sums of
// 32-64 terms (about 2.5e-7 seen); F16 products round the activations to F16 (2.5e-4 seen); block
// formats round them to 8 bits, and the two blocks compound it (6e-3 to 1.2e-2 seen). Each bound
// is about ten times, for the block formats four times, the largest error seen.
const v2_format_case k_v2_formats[] = {
    { "fp32", 0, nullptr, 2e-6 }, { "fp16", 1, nullptr, 2e-3 },   { "q4_0", 0, "Q4_0", 4e-2 },
    { "q4_1", 1, "Q4_1", 4e-2 },  { "q4_2", 0, "Q4_2", 4e-2 },    { "q5_0", 0, "Q5_0", 4e-2 },
    { "q5_1", 1, "Q5_1", 4e-2 },  { "q8_0", 0, "Q8_0", 4e-2 },
};

class RwkvV2Formats : public RwkvV2Files, public testing::WithParamInterface<v2_format_case> {};

TEST_P(RwkvV2Formats, OneTokenStepsMatchDoubleReference) {
    const v2_format_case & row  = GetParam();
    bytes                  file = v2_model_file(row.file_type);
    if (row.quantise != nullptr) {
        ASSERT_TRUE(write_file(path("in.bin"), file));
        testing::internal::CaptureStdout();
        const bool ok = rwkv_v2_quantize_model_file(path("in.bin").c_str(), path("q.bin").c_str(), row.quantise);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        file = read_file(path("q.bin"));
    }
    v2_context_ptr ctx(load(file));
    ASSERT_NE(ctx, nullptr);
    const reference_model ref = reference_of(ctx.get());

    // One buffer as input and output: each step continues from the last.
    std::vector<float> state(rwkv_v2_get_state_buffer_element_count(ctx.get()));
    std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(ctx.get()));
    vec                ref_state = fresh_reference_state(k_layer, k_embed);
    const float *      state_in  = nullptr;
    for (int32_t token : { 3, 0, 15, 3 }) {
        ASSERT_TRUE(rwkv_v2_eval(ctx.get(), token, state_in, state.data(), logits.data()));
        const vec want = reference_step(ref, uint32_t(token), ref_state);
        EXPECT_LE(max_relative_error(logits, want), row.tolerance) << "token " << token;
        EXPECT_LE(max_relative_error(state, ref_state), row.tolerance * 3) << "state after token " << token;
        state_in = state.data();
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, RwkvV2Formats, testing::ValuesIn(k_v2_formats), test_names::param_name);

// ---------------------------------------------------------------------------------------------
// State, repeatability, refusals, sizes.

TEST_F(RwkvV2Files, FreshStateFirstTokenSetsSumToValue) {
    v2_context_ptr ctx(load(v2_model_file(0)));
    ASSERT_NE(ctx, nullptr);
    const reference_model ref = reference_of(ctx.get());
    std::vector<float>    state(5 * k_layer * k_embed), logits(k_vocab);
    ASSERT_TRUE(rwkv_v2_eval(ctx.get(), 5, nullptr, state.data(), logits.data()));

    // The -1e30 start makes the old sum vanish: den is 1 exactly, num the value vector, max the key.
    vec ref_state = fresh_reference_state(k_layer, k_embed);
    reference_step(ref, 5, ref_state);
    for (size_t i = 0; i < k_layer; ++i) {
        const float * block = &state[5 * i * k_embed];
        for (size_t j = 0; j < k_embed; ++j) {
            EXPECT_EQ(block[ATT_DEN * k_embed + j], 1.0F) << i << " " << j;
            EXPECT_NEAR(block[ATT_NUM * k_embed + j], ref_state[(5 * i + ATT_NUM) * k_embed + j], 1e-5) << i << " " << j;
            EXPECT_NEAR(block[ATT_MAX * k_embed + j], ref_state[(5 * i + ATT_MAX) * k_embed + j], 1e-5) << i << " " << j;
        }
    }
}

TEST_F(RwkvV2Files, SameTokenFromFreshStateGivesSameResults) {
    v2_context_ptr ctx(load(v2_model_file(1)));
    ASSERT_NE(ctx, nullptr);
    std::vector<float> state_a(5 * k_layer * k_embed), logits_a(k_vocab);
    std::vector<float> state_b(state_a.size()), logits_b(k_vocab), scratch_state(state_a.size()), scratch(k_vocab);
    ASSERT_TRUE(rwkv_v2_eval(ctx.get(), 7, nullptr, state_a.data(), logits_a.data()));
    // Another token in between leaves nothing behind in the context.
    ASSERT_TRUE(rwkv_v2_eval(ctx.get(), 2, state_a.data(), scratch_state.data(), scratch.data()));
    ASSERT_TRUE(rwkv_v2_eval(ctx.get(), 7, nullptr, state_b.data(), logits_b.data()));
    EXPECT_EQ(state_a, state_b);
    EXPECT_EQ(logits_a, logits_b);
    EXPECT_NE(scratch, logits_a);
}

TEST_F(RwkvV2Files, RefusedEvaluationsLeaveBuffersUntouched) {
    v2_context_ptr ctx(load(v2_model_file(0)));
    ASSERT_NE(ctx, nullptr);
    std::vector<float> state(5 * k_layer * k_embed, 4.0F), logits(k_vocab, 4.0F);
    const struct {
        int32_t      token;
        bool         has_state, has_logits;
        const char * message;
        const char * condition;
    } refusals[] = {
        { 1, false, true, "state_out is NULL", "state_out != NULL" },
        { 1, true, false, "logits_out is NULL", "logits_out != NULL" },
        { -1, true, true, "Token is out of range 0..15", "token >= 0 && token < n_vocab" },
        { int32_t(k_vocab), true, true, "Token is out of range 0..15", "token >= 0 && token < n_vocab" },
    };
    for (const auto & r : refusals) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_v2_eval(ctx.get(), r.token, nullptr, r.has_state ? state.data() : nullptr,
                                  r.has_logits ? logits.data() : nullptr));
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text.rfind(r.message, 0), 0u) << text;
        EXPECT_NE(text.find("\n./otherarch/rwkv_v2.cpp:"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(": ") + r.condition + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(state, std::vector<float>(state.size(), 4.0F));
    EXPECT_EQ(logits, std::vector<float>(logits.size(), 4.0F));
    // The context is still usable.
    EXPECT_TRUE(rwkv_v2_eval(ctx.get(), 15, nullptr, state.data(), logits.data()));
}

TEST_F(RwkvV2Files, SizesGraphAndSystemInfo) {
    for (uint32_t n_layer : { 1u, 3u }) {
        v2_context_ptr ctx(load(v2_model_file(0, n_layer)));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(rwkv_v2_get_state_buffer_element_count(ctx.get()), 5 * n_layer * k_embed);
        EXPECT_EQ(rwkv_v2_get_logits_buffer_element_count(ctx.get()), k_vocab);
        const ggml_v2_cgraph & graph = *ctx->graph.cgraph;
        EXPECT_EQ(graph.n_nodes, k_rwkv_v2_graph_nodes_fixed + int(n_layer) * k_rwkv_v2_graph_nodes_per_block);
        EXPECT_EQ(graph.n_leafs, k_rwkv_v2_graph_leafs_fixed + int(n_layer) * k_rwkv_v2_graph_leafs_per_block);
        EXPECT_EQ(graph.n_threads, 2);
        EXPECT_EQ(ctx->graph.state_parts.size(), size_t(5 * n_layer));
        EXPECT_EQ(ctx->state_in, nullptr);
    }
    // The most blocks one graph holds still fit; one more is refused (the file table below).
    EXPECT_LE(k_rwkv_v2_graph_nodes_fixed + rwkv_v2_max_layers() * k_rwkv_v2_graph_nodes_per_block, GGML_V2_MAX_NODES);

    const std::string info = rwkv_v2_get_system_info_string();
    EXPECT_EQ(info.rfind("AVX = ", 0), 0u) << info;
    size_t groups = 0;
    for (size_t at = info.find(" | "); at != std::string::npos; at = info.find(" | ", at + 1)) {
        ++groups;
    }
    EXPECT_EQ(groups, 12u) << info;
    EXPECT_EQ(info.substr(info.size() - 3), " | ");
    EXPECT_NE(info.find("VSX = 0 | "), std::string::npos) << info;
}

TEST_F(RwkvV2Files, UnknownRecordsIgnoredLaterNamesWinTrailingBytesIgnored) {
    bytes file = v2_model_file(0);
    put_record(file, 1, "blocks.0.att.unused", 0, 4, 1, bytes(16, 0));
    // A second embedding of all zeros replaces the first: every token then looks the same.
    put_record(file, 2, "emb.weight", 0, k_embed, k_vocab, bytes(4 * k_embed * k_vocab, 0));
    for (size_t extra : { 0, 1, 3 }) {
        bytes with_tail = file;
        with_tail.insert(with_tail.end(), extra, 2); // the start of a further record's first field
        v2_context_ptr ctx(load(with_tail));
        ASSERT_NE(ctx, nullptr) << extra;
        std::vector<float> state(5 * k_layer * k_embed), a(k_vocab), b(k_vocab);
        ASSERT_TRUE(rwkv_v2_eval(ctx.get(), 1, nullptr, state.data(), a.data()));
        ASSERT_TRUE(rwkv_v2_eval(ctx.get(), 9, nullptr, state.data(), b.data()));
        EXPECT_EQ(a, b);
    }
}

// ---------------------------------------------------------------------------------------------
// Malformed files: null, with the message and the location line of the check.

using file_edit = std::function<void(bytes &)>;

struct v2_load_failure_case {
    const char *   name;
    tiny_rwkv_edit records; // applied while writing the model, or null
    file_edit      bytes_edit; // applied to the written file, or null
    const char *   message;
    const char *   condition;
};
TEST_ROW_NAME(v2_load_failure_case, name)

file_edit set_header_field(size_t index, uint32_t value) {
    return [=](bytes & file) {
        for (int i = 0; i < 4; ++i) {
            file[4 * index + size_t(i)] = uint8_t(value >> (8 * i));
        }
    };
}

// Offset of the first record (the embedding): its dimension count, key length, type, shape.
constexpr size_t k_first_record = 24;

const v2_load_failure_case k_v2_load_failures[] = {
    { "bad_magic", nullptr, set_header_field(0, 0x67676a74), "Unexpected magic value 1734830708",
      "magic == RWKV_V2_FILE_MAGIC" },
    { "version_101", nullptr, set_header_field(1, 101), "Unsupported file version 101",
      "version == RWKV_V2_FILE_VERSION" },
    { "no_vocab", nullptr, set_header_field(2, 0), "Non-positive n_vocab 0", "model->n_vocab > 0" },
    { "negative_embed", nullptr, set_header_field(3, uint32_t(-32)), "Non-positive n_embed -32",
      "model->n_embed > 0" },
    { "no_blocks", nullptr, set_header_field(4, 0), "Non-positive n_layer 0", "model->n_layer > 0" },
    { "model_type_10", nullptr, set_header_field(5, 10), "Unsupported model data type 10",
      "model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT" },
    { "model_type_q4_1_o", nullptr, set_header_field(5, 4), "Models in Q4_1_O format cannot be loaded anymore",
      "model->data_type != 4" },
    { "model_type_q4_3", nullptr, set_header_field(5, 6), "Models in Q4_3 format cannot be loaded anymore",
      "model->data_type != 6" },
    { "header_cut_short", nullptr, [](bytes & f) { f.resize(14); }, "Failed to read an int32 value from a file",
      "fread(dest, 4, 1, file) == 1" },
    { "dimension_count_3", nullptr, [](bytes & f) { f[k_first_record] = 3; }, "Unsupported dimension count 3",
      "dim_count == 1 || dim_count == 2" },
    { "key_length_0", nullptr, [](bytes & f) { f[k_first_record + 4] = 0; }, "Non-positive key length 0",
      "key_length > 0" },
    { "record_type_12", nullptr, [](bytes & f) { f[k_first_record + 8] = 12; },
      "Unsupported parameter data type 12", "data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT" },
    { "record_type_q4_3", edit_record("blocks.0.att.key.weight", [](tiny_rwkv_record & r) { r.type = 6; }), nullptr,
      "Unsupported parameter data type 6", "ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN" },
    // A further record, cut short: after two bytes of its key length; inside its name.
    { "cut_in_record_header", nullptr, [](bytes & f) { f.insert(f.end(), { 1, 0, 0, 0, 9, 0 }); },
      "Failed to read an int32 value from a file", "fread(dest, 4, 1, file) == 1" },
    { "cut_in_key", nullptr, [](bytes & f) { f.insert(f.end(), { 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'x' }); },
      "Failed to read parameter key",
      "fread(&key[0], 1, key_length, file) == uint32_t(key_length)" },
    { "cut_in_data", nullptr, [](bytes & f) { f.pop_back(); }, "Failed to read parameter data",
      "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)" },
    { "huge_key_length", nullptr, set_header_field(7, 0x7fffffff), "Failed to read parameter key",
      "fread(&key[0], 1, key_length, file) == uint32_t(key_length)" },
    { "no_head", [](tiny_rwkv_record & r) { return r.name != "head.weight"; }, nullptr,
      "Parameter head.weight not found in model file", "parameter != NULL" },
    { "embedding_transposed",
      edit_record("emb.weight", [](tiny_rwkv_record & r) { std::swap(r.width, r.height); }), nullptr,
      "Unexpected dimension of embedding matrix 16", "emb->ne[0] == model->n_embed" },
    { "embedding_a_vector", edit_record("emb.weight", [](tiny_rwkv_record & r) { r.height = 0; }), nullptr,
      "Unexpected dimension count of embedding matrix 1", "emb->n_dims == 2" },
    { "embedding_row_too_many", edit_record("emb.weight", [](tiny_rwkv_record & r) { r.height += 1; }), nullptr,
      "Unexpected dimension of embedding matrix 17", "emb->ne[1] == model->n_vocab" },
    // Beyond the format's own checks: what the v2 kernels would otherwise stop the process on.
    { "vector_in_fp16", edit_record("blocks.1.att.time_decay", [](tiny_rwkv_record & r) { r.type = 1; }), nullptr,
      "Parameter blocks.1.att.time_decay is f16, not f32", "t->type == GGML_V2_TYPE_F32" },
    { "vector_too_short", edit_record("ln_out.bias", [](tiny_rwkv_record & r) { r.width = 31; }), nullptr,
      "Parameter ln_out.bias has 31 x 1 values, not 32", "t->ne[0] == n_embed && ggml_v2_nelements(t) == n_embed" },
    { "ffn_value_too_narrow", edit_record("blocks.1.ffn.value.weight", [](tiny_rwkv_record & r) { r.width = 32; }),
      nullptr, "Parameter blocks.1.ffn.value.weight has 32 x 32 values, not 64 x 32",
      "t->n_dims == 2 && t->ne[0] == width && t->ne[1] == height" },
    { "head_a_vector", edit_record("head.weight", [](tiny_rwkv_record & r) { r.height = 0; }), nullptr,
      "Parameter head.weight has 32 x 1 values, not 32 x 16",
      "t->n_dims == 2 && t->ne[0] == width && t->ne[1] == height" },
    { "rows_not_whole_blocks", nullptr,
      [](bytes & f) {
          f[k_first_record + 8]  = 2; // the embedding as Q4_0 with rows of 33 values
          f[k_first_record + 12] = 33;
      },
      "Parameter rows of 33 values are not whole blocks of q4_0", "ne[0] % block == 0" },
    { "negative_shape", nullptr, [](bytes & f) { f[k_first_record + 19] = 0x80; }, "Non-positive parameter shape",
      "ne[0] > 0 && ne[1] > 0" },
    { "more_blocks_than_one_graph", nullptr, set_header_field(4, 60), "Model has 60 blocks, more than one graph can hold (59)",
      "model->n_layer <= max_layers" },
    { "header_larger_than_file", nullptr, set_header_field(2, 1u << 30),
      "Model of 2 blocks, 32 wide with 1073741824 tokens, needs more than the file's",
      "rwkv_v2_min_file_size(*model) <= file_size" },
};

class RwkvV2LoadFailures : public RwkvV2Files, public testing::WithParamInterface<v2_load_failure_case> {};

TEST_P(RwkvV2LoadFailures, ReturnNullWithMessageAndLocation) {
    const v2_load_failure_case & row  = GetParam();
    bytes                        file = v2_model_file(0, k_layer, row.records);
    if (row.bytes_edit) {
        row.bytes_edit(file);
    }
    std::string text;
    EXPECT_EQ(load_capturing(file, text), nullptr);
    EXPECT_EQ(text.rfind(row.message, 0), 0u) << text;
    EXPECT_NE(text.find("\n./otherarch/rwkv_v2.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(": ") + row.condition + "\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Files, RwkvV2LoadFailures, testing::ValuesIn(k_v2_load_failures), test_names::param_name);

// Under the unshuffled layout (a GPT-family v2 model's, left on) Q4_2 has no product: refused at load.
TEST_F(RwkvV2Files, BlockTypeTheLayoutCannotComputeIsRefused) {
    ASSERT_TRUE(write_file(path("in.bin"), v2_model_file(0)));
    testing::internal::CaptureStdout();
    const bool ok = rwkv_v2_quantize_model_file(path("in.bin").c_str(), path("q4_2.bin").c_str(), "Q4_2");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    const bytes file = read_file(path("q4_2.bin"));
    std::string text;
    SetQuantsUnshuffled(true);
    rwkv_v2_context * refused = load_capturing(file, text);
    SetQuantsUnshuffled(false);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(text.rfind("Parameter blocks.0.att.key.weight is q4_2, which the unshuffled block layout in force", 0), 0u)
        << text;
    EXPECT_NE(text.find(": is_computable\n"), std::string::npos) << text;
    v2_context_ptr ctx(load(file));
    EXPECT_NE(ctx, nullptr);
}

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait.
TEST(RwkvV2IrregularFiles, AreRefusedPromptly) {
    irregular_paths paths;
    const auto given = [&](const std::string & path) { return rwkv_v2_init_from_file(path.c_str(), 1) != nullptr; };
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_v2_init_from_file(paths.pipe.c_str(), 1), nullptr);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind(paths.pipe + " is not a regular file", 0), 0u) << text;
}

TEST_F(RwkvV2Files, MissingFileAndEveryMissingParameterReported) {
    std::string text;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_v2_init_from_file(path("absent.bin").c_str(), 1), nullptr);
    text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("Failed to open file " + path("absent.bin"), 0), 0u) << text;
    EXPECT_NE(text.find(": file != NULL\n"), std::string::npos) << text;

    const auto no_block_1_keys = [](tiny_rwkv_record & r) { return r.name.find("blocks.1.att.key") != 0 && r.name != "ln_out.bias"; };
    EXPECT_EQ(load_capturing(v2_model_file(0, k_layer, no_block_1_keys), text), nullptr);
    EXPECT_NE(text.find("Parameter blocks.1.att.key.weight not found in model file"), std::string::npos) << text;
    EXPECT_NE(text.find("Parameter ln_out.bias not found in model file"), std::string::npos) << text;
}

}  // namespace

// The largest model the fixed graph record holds loads and evaluates.
TEST_F(RwkvV2Files, MostBlocksTheGraphHoldsEvaluate) {
    v2_context_ptr ctx(load(v2_model_file(0, uint32_t(rwkv_v2_max_layers()))));
    ASSERT_NE(ctx, nullptr);
    EXPECT_LE(ctx->graph.cgraph->n_nodes, GGML_V2_MAX_NODES);
    std::vector<float> state(rwkv_v2_get_state_buffer_element_count(ctx.get()));
    std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(ctx.get()));
    EXPECT_TRUE(rwkv_v2_eval(ctx.get(), 3, nullptr, state.data(), logits.data()));
    EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float v) { return std::isfinite(v); }));
}
