// The RWKV v3 engine end to end on tiny models (tiny-rwkv.h: fixed-seed random weights): one-token
// evaluation against a double-precision reference of the recurrence computed from the loaded
// weights, sequences against token-by-token runs, state passing, clones, the estimate's counts, and
// the flags and results of failing loads and evaluations.
#include "abs-diff.h"
#include "irregular-paths.h"
#include "rwkv-errors.h"
#include "rwkv-graph.h"
#include "rwkv-instance.h"
#include "rwkv-reference.h"
#include "rwkv-test-files.h"
#include "rwkv.h"
#include "test-names.h"
#include "test-sanitizers.h"
#include "tiny-rwkv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

using namespace rwkv_test;

namespace {

constexpr uint32_t k_vocab = 16;
constexpr uint32_t k_embed = 32;
constexpr uint32_t k_layer = 2; // the shape of engine_model_file

// The tests' model: 2 blocks, n_embed 32, ffn 64, vocabulary 16.
bytes model_file(uint32_t matrix_type, uint32_t n_layer = k_layer, const tiny_rwkv_edit & edit = nullptr) {
    return engine_model_file(tiny_rwkv_options{}.version, matrix_type, n_layer, edit);
}

// ---------------------------------------------------------------------------------------------
// Double-precision reference of one token's step, from the loaded weights.

vec to_doubles(const ggml_v3_tensor * t) {
    const size_t       n = size_t(ggml_v3_nelements(t));
    std::vector<float> f(n);
    if (t->type == GGML_V3_TYPE_F32) {
        memcpy(f.data(), t->data, n * sizeof(float));
    } else {
        ggml_v3_internal_get_type_traits(t->type).to_float(t->data, f.data(), int(n));
    }
    return vec(f.begin(), f.end());
}

reference_model reference_of(const rwkv_context * ctx) {
    const rwkv_model & m = ctx->instance->model;
    return reference_of_weights(m, m.header.n_layer, to_doubles);
}

vec fresh_reference_state() {
    return rwkv_test::fresh_reference_state(k_layer, k_embed);
}

class RwkvFiles : public testing::Test {
  protected:
    std::string path(const std::string & name) const { return folder_.path(name); }

    // Writes `file` and loads it; with `quiet` printing is off for the load.
    rwkv_context * load(const bytes & file, bool quiet = false) {
        EXPECT_TRUE(write_file(path("model.bin"), file));
        global_print_errors = !quiet;
        rwkv_context * ctx  = rwkv_init_from_file(path("model.bin").c_str(), 2);
        global_print_errors = true;
        return ctx;
    }

    test_folder       folder_{ "rwkv-engine" };
    error_state_guard guard_;
};

struct context_deleter {
    void operator()(rwkv_context * ctx) const { rwkv_free(ctx); }
};
using context_ptr = std::unique_ptr<rwkv_context, context_deleter>;

// ---------------------------------------------------------------------------------------------
// Evaluation against the reference, per weight format.

struct format_case {
    const char * name;
    uint32_t     file_type;  // of the written file
    const char * quantise;   // quantised from it, or null
    double       tolerance;  // of logits and state, relative to the largest reference value
};
TEST_ROW_NAME(format_case, name)

// The reference uses the loaded (rounded) weights, so only the arithmetic differs: F32 sums of
// 32-64 terms (about 1e-7 seen); F16 and block-format products also round the activations to
// F16 or 8 bits (about 3e-4 and 4e-3 seen). Each bound is about ten times what was seen.
const format_case k_formats[] = {
    { "fp32", TYPE_FP32, nullptr, 2e-6 },
    { "fp16", TYPE_FP16, nullptr, 2e-3 },
    { "q5_1", TYPE_FP32, "Q5_1", 2e-2 },
};

class RwkvFormats : public RwkvFiles, public testing::WithParamInterface<format_case> {};

TEST_P(RwkvFormats, OneTokenStepsMatchDoubleReference) {
    const format_case & row = GetParam();
    bytes               file = model_file(row.file_type);
    if (row.quantise != nullptr) {
        ASSERT_TRUE(write_file(path("f32.bin"), file));
        global_print_errors = false;
        ASSERT_TRUE(rwkv_quantize_model_file(path("f32.bin").c_str(), path("q.bin").c_str(), row.quantise));
        global_print_errors = true;
        file = read_file(path("q.bin"));
    }
    context_ptr ctx(load(file));
    ASSERT_NE(ctx, nullptr) << rwkv_get_last_error(nullptr);
    const reference_model ref = reference_of(ctx.get());

    std::vector<float> state(rwkv_get_state_len(ctx.get())), logits(rwkv_get_logits_len(ctx.get()));
    vec                ref_state = fresh_reference_state();
    const float *      state_in  = nullptr;
    for (uint32_t token : { 3u, 0u, 15u, 3u }) {
        ASSERT_TRUE(rwkv_eval(ctx.get(), 2, token, state_in, state.data(), logits.data()));
        const vec want = reference_step(ref, token, ref_state);
        EXPECT_LE(max_relative_error(logits, want), row.tolerance) << "token " << token;
        // The state's sums are not normalised by the logits' norm: they carry a larger share of the rounding.
        EXPECT_LE(max_relative_error(state, ref_state), row.tolerance * 3) << "state after token " << token;
        state_in = state.data();
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, RwkvFormats, testing::ValuesIn(k_formats), test_names::param_name);

// ---------------------------------------------------------------------------------------------
// Sequences, state passing, clones.

TEST_F(RwkvFiles, FreshStateFirstTokenWkvIsItsValue) {
    context_ptr ctx(load(model_file(TYPE_FP32)));
    ASSERT_NE(ctx, nullptr);
    std::vector<float> fresh(rwkv_get_state_len(ctx.get()), 7.0f);
    rwkv_init_state(ctx.get(), fresh.data());
    const vec want_fresh = fresh_reference_state();
    for (size_t i = 0; i < fresh.size(); ++i) {
        ASSERT_EQ(double(fresh[i]), double(float(want_fresh[i]))) << i;
    }
    uint32_t bits;
    memcpy(&bits, &fresh[4 * k_embed], 4);
    EXPECT_EQ(bits, 0xf149f2cau);

    // After one token from a fresh state: num = v, den = 1, max = k, element by element.
    std::vector<float> state(fresh.size());
    ASSERT_TRUE(rwkv_eval(ctx.get(), 1, 5, nullptr, state.data(), nullptr));
    for (size_t j = 0; j < k_embed; ++j) {
        EXPECT_FLOAT_EQ(state[3 * k_embed + j], 1.0f) << j;
    }
}

TEST_F(RwkvFiles, SequenceEqualsTokenByToken) {
    context_ptr ctx(load(model_file(TYPE_FP32)));
    ASSERT_NE(ctx, nullptr);
    const size_t n_state = rwkv_get_state_len(ctx.get());

    const std::vector<uint32_t> tokens = { 1, 14, 2, 2, 9 };
    for (size_t len : { size_t(1), tokens.size() }) {
        std::vector<float> serial_state(n_state), serial_logits(k_vocab);
        for (size_t i = 0; i < len; ++i) {
            ASSERT_TRUE(rwkv_eval(ctx.get(), 3, tokens[i], i == 0 ? nullptr : serial_state.data(),
                                  serial_state.data(), serial_logits.data()));
        }
        std::vector<float> state(n_state), logits(k_vocab);
        ASSERT_TRUE(rwkv_eval_sequence(ctx.get(), 2, tokens.data(), len, nullptr, state.data(), logits.data()));
        EXPECT_EQ(ctx->sequence_len, len);
        for (size_t i = 0; i < n_state; ++i) {
            ASSERT_LE(rel_diff(state[i], serial_state[i], std::max(1.0f, std::abs(serial_state[i]))), 1e-4)
                << len << " " << i << ": " << state[i] << " against " << serial_state[i];
        }
        for (size_t i = 0; i < k_vocab; ++i) {
            ASSERT_NEAR(logits[i], serial_logits[i], 1e-4) << len << " " << i;
        }
    }

    // Prepared with null tokens, then reused for a run of that length: nothing touched before.
    std::vector<float> untouched(n_state, 3.0f);
    ASSERT_TRUE(rwkv_eval_sequence(ctx.get(), 1, nullptr, 4, nullptr, untouched.data(), nullptr));
    EXPECT_EQ(ctx->sequence_len, 4u);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float v) { return v == 3.0f; }));
    const ggml_v3_cgraph * prepared = ctx->sequence_graph.cgraph;
    ASSERT_TRUE(rwkv_eval_sequence(ctx.get(), 1, tokens.data(), 4, nullptr, untouched.data(), nullptr));
    EXPECT_EQ(ctx->sequence_graph.cgraph, prepared);
}

TEST_F(RwkvFiles, StateCarriesInPlaceAndWithoutLogits) {
    context_ptr ctx(load(model_file(TYPE_FP32)));
    ASSERT_NE(ctx, nullptr);
    const size_t       n_state = rwkv_get_state_len(ctx.get());
    std::vector<float> apart(n_state), in_place(n_state), no_logits(n_state), logits(k_vocab, -5.0f);
    std::vector<float> tmp(n_state);
    for (uint32_t token : { 4u, 8u, 12u }) {
        tmp = apart;
        ASSERT_TRUE(rwkv_eval(ctx.get(), 2, token, token == 4 ? nullptr : tmp.data(), apart.data(), logits.data()));
        ASSERT_TRUE(rwkv_eval(ctx.get(), 2, token, token == 4 ? nullptr : in_place.data(), in_place.data(), nullptr));
        ASSERT_TRUE(rwkv_eval_sequence(ctx.get(), 2, &token, 1, token == 4 ? nullptr : no_logits.data(),
                                       no_logits.data(), nullptr));
    }
    EXPECT_EQ(apart, in_place);
    for (size_t i = 0; i < n_state; ++i) {
        ASSERT_LE(rel_diff(no_logits[i], apart[i], std::max(1.0f, std::abs(apart[i]))), 1e-5)
            << i << ": " << no_logits[i] << " against " << apart[i];
    }
}

TEST_F(RwkvFiles, ClonesShareTheInstance) {
    rwkv_context * first = load(model_file(TYPE_FP16));
    ASSERT_NE(first, nullptr);
    rwkv_set_print_errors(first, false);
    context_ptr clone(rwkv_clone_context(first, 1));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->instance, first->instance);
    EXPECT_EQ(first->instance.use_count(), 2);
    EXPECT_FALSE(rwkv_get_print_errors(clone.get()));
    EXPECT_NE(clone->input_state, first->input_state);

    std::vector<float> a(k_vocab), b(k_vocab);
    ASSERT_TRUE(rwkv_eval(first, 4, 6, nullptr, nullptr, a.data()));
    std::weak_ptr<rwkv_instance> weights = first->instance;
    rwkv_free(first);
    EXPECT_FALSE(weights.expired());
    ASSERT_TRUE(rwkv_eval(clone.get(), 1, 6, nullptr, nullptr, b.data()));
    EXPECT_EQ(a, b);
    clone.reset();
    EXPECT_TRUE(weights.expired());
    rwkv_free(nullptr);
}

TEST_F(RwkvFiles, SizesAndSystemInfo) {
    context_ptr ctx(load(model_file(TYPE_FP32)));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(rwkv_get_n_vocab(ctx.get()), k_vocab);
    EXPECT_EQ(rwkv_get_n_embed(ctx.get()), k_embed);
    EXPECT_EQ(rwkv_get_n_layer(ctx.get()), k_layer);
    EXPECT_EQ(rwkv_get_state_len(ctx.get()), size_t(5 * k_embed * k_layer));
    EXPECT_EQ(rwkv_get_state_buffer_element_count(ctx.get()), rwkv_get_state_len(ctx.get()));
    EXPECT_EQ(rwkv_get_logits_buffer_element_count(ctx.get()), size_t(k_vocab));

    const std::string info = rwkv_get_system_info_string();
    EXPECT_EQ(info.rfind("AVX=", 0), 0u) << info;
    EXPECT_NE(info.find(" SSE3=1 VSX=0"), std::string::npos) << info;
    EXPECT_EQ(std::count(info.begin(), info.end(), '='), 12) << info;
    EXPECT_NE(info.back(), ' ');

    // No working GPU path here: nothing moves, whatever is asked.
    EXPECT_FALSE(rwkv_gpu_offload_layers(ctx.get(), 0));
    EXPECT_FALSE(rwkv_gpu_offload_layers(ctx.get(), 10));
    EXPECT_EQ(ctx->gpu_layers, 0u);
}

// The serial graph's estimate grows by the same counts with every block.
TEST_F(RwkvFiles, SerialEstimateCountsPerBlock) {
    context_ptr ctx(load(model_file(TYPE_FP32)));
    ASSERT_NE(ctx, nullptr);
    auto count = [&](size_t n_layer) {
        rwkv_future_ctx          future;
        const rwkv_future_tensor token = future.alloc(GGML_V3_TYPE_I32, 1, 1, false);
        rwkv_future_serial_graph(future, token, 1, n_layer, rwkv_future_declare_model(future, *ctx->instance),
                                 rwkv_future_declare_state(future, ctx->input_layers[0]));
        return future;
    };
    const rwkv_future_ctx one = count(1), two = count(2);
    EXPECT_EQ(two.objects - one.objects, 82u);
    EXPECT_EQ(two.memory - one.memory, 30384u);
}

// ---------------------------------------------------------------------------------------------
// Failures: flags on the context or the thread, outputs untouched.

TEST_F(RwkvFiles, EvaluationRefusesTokensOutOfRange) {
    context_ptr ctx(load(model_file(TYPE_FP32)));
    ASSERT_NE(ctx, nullptr);
    rwkv_set_print_errors(ctx.get(), false);
    std::vector<float> state(rwkv_get_state_len(ctx.get()), 2.0f), logits(k_vocab, 2.0f);

    EXPECT_FALSE(rwkv_eval(ctx.get(), 1, k_vocab, nullptr, state.data(), logits.data()));
    EXPECT_EQ(rwkv_get_last_error(ctx.get()), uint32_t(RWKV_ERR_ARGS));
    EXPECT_EQ(rwkv_get_last_error(ctx.get()), 0u);

    const uint32_t tokens[] = { 5, k_vocab, 7 };
    EXPECT_FALSE(rwkv_eval_sequence(ctx.get(), 1, tokens, 3, nullptr, state.data(), logits.data()));
    EXPECT_EQ(rwkv_get_last_error(ctx.get()), uint32_t(RWKV_ERR_ARGS));
    EXPECT_EQ(ctx->sequence_len, 0u); // refused before any graph was built
    EXPECT_FALSE(rwkv_eval_sequence(ctx.get(), 1, tokens, 0, nullptr, state.data(), logits.data()));
    EXPECT_EQ(rwkv_get_last_error(ctx.get()), uint32_t(RWKV_ERR_ARGS));
    // A run whose graph needs more nodes than a graph's int counts hold: 2 blocks of
    // 2 x (64 + 40 L) nodes each, plus 128, pass INT32_MAX from L = 13421771 on.
    EXPECT_FALSE(rwkv_eval_sequence(ctx.get(), 1, nullptr, 13421771, nullptr, nullptr, nullptr));
    EXPECT_EQ(rwkv_get_last_error(ctx.get()), uint32_t(RWKV_ERR_ARGS));
    EXPECT_EQ(ctx->sequence_len, 0u);
    EXPECT_TRUE(std::all_of(state.begin(), state.end(), [](float v) { return v == 2.0f; }));
    EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float v) { return v == 2.0f; }));
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);
}

// In a child whose address space ends just past what the graph's scratch area takes: the tensor
// context of a new sequence graph cannot be had, and the call fails with the thread's flags,
// keeping the context as it was, instead of stopping the process.
[[noreturn]] void build_sequence_graph_beyond_the_memory(rwkv_context * ctx) {
    long  pages = 0;
    FILE * statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) {
        _exit(2);
    }
    fclose(statm);
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (96u << 20);
    setrlimit(RLIMIT_AS, &limit);
    const bool     ok        = rwkv_eval_sequence(ctx, 1, nullptr, 3, nullptr, nullptr, nullptr);
    const uint32_t on_thread = rwkv_get_last_error(nullptr);
    const uint32_t on_ctx    = rwkv_get_last_error(ctx);
    _exit(!ok && on_thread == uint32_t(RWKV_ERR_CTX | RWKV_ERR_ALLOC) && on_ctx == 0 && ctx->sequence_len == 0 ? 0 : 1);
}

using RwkvFilesDeathTest = RwkvFiles;

TEST_F(RwkvFilesDeathTest, SequenceGraphThatCannotBeAllocatedFailsTheCall) {
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    context_ptr ctx(load(model_file(TYPE_FP32)));
    ASSERT_NE(ctx, nullptr);
    rwkv_set_print_errors(ctx.get(), false);
    EXPECT_EXIT(build_sequence_graph_beyond_the_memory(ctx.get()), testing::ExitedWithCode(0),
                "Failed to allocate sequence graph context");
}

struct load_failure_case {
    const char * name;
    uint32_t     n_layer; // written into the header of a 2-block file
    tiny_rwkv_edit edit;
    uint32_t     flags;
};
TEST_ROW_NAME(load_failure_case, name)

const load_failure_case k_load_failures[] = {
    { "no_ffn_key_of_block_0", k_layer,
      [](tiny_rwkv_record & r) { return r.name != "blocks.0.ffn.key.weight"; },
      RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING },
    { "missing_block_1_matrix", k_layer,
      [](tiny_rwkv_record & r) { return r.name != "blocks.1.att.key.weight"; },
      RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING },
    { "missing_head", k_layer, [](tiny_rwkv_record & r) { return r.name != "head.weight"; },
      RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING },
    { "embedding_one_row_too_many", k_layer,
      [](tiny_rwkv_record & r) {
          if (r.name == "emb.weight") {
              r.height += 1;
          }
          return true;
      },
      RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION },
    { "embedding_a_vector", k_layer,
      [](tiny_rwkv_record & r) {
          if (r.name == "emb.weight") {
              r.height = 0;
          }
          return true;
      },
      RWKV_ERR_MODEL_PARAMS | RWKV_ERR_SHAPE },
    { "block_matrix_too_narrow", k_layer,
      [](tiny_rwkv_record & r) {
          if (r.name == "blocks.1.ffn.value.weight") {
              r.width = 32;
          }
          return true;
      },
      RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION },
    { "vector_in_fp16", k_layer,
      [](tiny_rwkv_record & r) {
          if (r.name == "blocks.0.att.time_decay") {
              r.type = TYPE_FP16;
          }
          return true;
      },
      RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DATA_TYPE },
    { "no_blocks", 0, nullptr, RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION },
    // More blocks than the records could hold: refused before the layer array is sized by it.
    { "blocks_beyond_records", 1u << 30, nullptr, RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING },
};

class RwkvLoadFailures : public RwkvFiles, public testing::WithParamInterface<load_failure_case> {};

TEST_P(RwkvLoadFailures, FailWithFlagsOnTheThread) {
    const load_failure_case & row  = GetParam();
    bytes                     file = model_file(TYPE_FP32, k_layer, row.edit);
    for (int i = 0; i < 4; ++i) {
        file[16 + i] = uint8_t(row.n_layer >> (8 * i)); // the header's n_layer
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(file, true), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rwkv_get_last_error(nullptr), row.flags);
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, RwkvLoadFailures, testing::ValuesIn(k_load_failures), test_names::param_name);

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait.
TEST(RwkvIrregularFiles, AreRefusedPromptlyAsUnopenable) {
    irregular_paths paths;
    const auto given = [&](const std::string & path) { return rwkv_init_from_file(path.c_str(), 1) != nullptr; };
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    global_print_errors = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_init_from_file(paths.pipe.c_str(), 1), nullptr);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rwkv_get_last_error(nullptr), uint32_t(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN));
    EXPECT_NE(text.find(paths.pipe + " is not a regular file"), std::string::npos) << text;
}

TEST_F(RwkvFiles, LoadFailureMessagesAndLocations) {
    global_print_errors = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_init_from_file(path("absent.bin").c_str(), 1), nullptr);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rwkv_get_last_error(nullptr), uint32_t(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN));
    EXPECT_NE(text.find("Failed to open file " + path("absent.bin")), std::string::npos) << text;
    EXPECT_NE(text.find(": file.file\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": rwkv_instance_from_file(file_path, *instance.get())\n"), std::string::npos) << text;

    auto short_embedding = [](tiny_rwkv_record & r) {
        if (r.name == "emb.weight") {
            r.height += 1;
        }
        return true;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(model_file(TYPE_FP32, k_layer, short_embedding)), nullptr);
    const std::string dims = testing::internal::GetCapturedStderr();
    EXPECT_NE(dims.find("Unexpected dimension of embedding matrix 17"), std::string::npos) << dims;
    EXPECT_NE(dims.find(": emb->ne[1] == model.header.n_vocab\n"), std::string::npos) << dims;
}

TEST_F(RwkvFiles, UnknownRecordsStayAndLaterNamesWin) {
    bytes file = model_file(TYPE_FP32);
    put_record(file, 1, "blocks.0.att.unused", TYPE_FP32, 4, 1, bytes(16, 0));
    // A second embedding of all zeros replaces the first: every token then looks the same.
    put_record(file, 2, "emb.weight", TYPE_FP32, k_embed, k_vocab, bytes(4 * k_embed * k_vocab, 0));
    context_ptr ctx(load(file));
    ASSERT_NE(ctx, nullptr);
    std::vector<float> a(k_vocab), b(k_vocab);
    ASSERT_TRUE(rwkv_eval(ctx.get(), 1, 1, nullptr, nullptr, a.data()));
    ASSERT_TRUE(rwkv_eval(ctx.get(), 1, 9, nullptr, nullptr, b.data()));
    EXPECT_EQ(a, b);
}

// A record of 2^32 - 1 by 2^32 - 1 floats: its data size saturates at SIZE_MAX, which as a seek
// offset is -1, so the sizing pass stepped back a byte (passing its end-of-file check) and read the
// next header from inside the record's name; the estimate counted the record's size wrapped. The
// data is refused as a short file before anything is sized by it.
TEST_F(RwkvFiles, RecordLargerThanAnyFileIsAShortRead) {
    bytes file = model_file(TYPE_FP32);
    put_record(file, 2, "blocks.0.att.unused", TYPE_FP32, UINT32_MAX, UINT32_MAX, bytes(16, 0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(file, true), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rwkv_get_last_error(nullptr), uint32_t(RWKV_ERR_FILE | RWKV_ERR_FILE_READ));
}

}  // namespace

// Graphs of many blocks hold far more than the default room of nodes: the one-token graph of 200
// blocks over 12000, a run of 40 tokens over 200000. One thread: with more, nearly all the time
// goes to waiting between these tiny nodes, and a loaded machine stretches that by minutes.
TEST_F(RwkvFiles, ManyBlocksEvaluateOneTokenAndRuns) {
    constexpr uint32_t n_layer = 200;
    context_ptr        ctx(load(model_file(TYPE_FP32, n_layer)));
    ASSERT_NE(ctx, nullptr);
    EXPECT_GT(ctx->serial_graph.post_logits_nodes, size_t(RWKV_MAX_NODES));
    const size_t       n_state = rwkv_get_state_len(ctx.get());
    std::vector<float> serial_state(n_state), serial_logits(k_vocab);
    const std::vector<uint32_t> tokens(40, 5);
    for (size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_TRUE(rwkv_eval(ctx.get(), 1, tokens[i], i == 0 ? nullptr : serial_state.data(), serial_state.data(),
                              serial_logits.data()));
    }
    std::vector<float> state(n_state), logits(k_vocab);
    ASSERT_TRUE(rwkv_eval_sequence(ctx.get(), 1, tokens.data(), tokens.size(), nullptr, state.data(), logits.data()));
    for (size_t i = 0; i < k_vocab; ++i) {
        EXPECT_NEAR(logits[i], serial_logits[i], 1e-3) << i;
    }
}

// More blocks than a graph can count: refused when the context is made, before anything is
// allocated from the block count (only the header is forged here).
TEST_F(RwkvFiles, MoreBlocksThanAGraphHoldsAreRefused) {
    context_ptr ctx(load(model_file(TYPE_FP32)));
    ASSERT_NE(ctx, nullptr);
    const uint32_t n_layer = 20000000;
    ASSERT_EQ(rwkv_graph_room(n_layer, 1), 0u);
    rwkv_file_header & header = ctx->instance->model.header;
    header.n_layer            = n_layer;
    global_print_errors       = true;
    testing::internal::CaptureStderr();
    rwkv_context * clone = rwkv_clone_context(ctx.get(), 1);
    const std::string text = testing::internal::GetCapturedStderr();
    header.n_layer         = k_layer;
    EXPECT_EQ(clone, nullptr);
    rwkv_free(clone);
    EXPECT_EQ(rwkv_get_last_error(nullptr), uint32_t(RWKV_ERR_GRAPH));
    EXPECT_NE(text.find("Model has 20000000 blocks, more than a graph can hold"), std::string::npos) << text;
}
