// Loading the text model: the set-up rules of the load record (batch, context, RoPE, cache
// types, environment), the retry chains of the older families through a stand-in loader, and
// real loads of the tiny models with LoRA adapters, projectors, and files that must be refused.
#include "text_api_fixture.h"

#include "adapter-state.h"
#include "load/load-model.h"
#include "load/load-setup.h"
#include "scratch_dir.h"
#include "test-names.h"
#include "tiny-lora.h"
#include "tiny-projector.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

using namespace text_api_test;

#if QLFN_TEST_CUDA_BUILT
// The CUDA layer's switch for its quantised matrix-product kernels.
extern bool ggml_cuda_use_mul_mat_q;
#endif

namespace {

// The last two fields are what load_batch_sizes must return. A ubatch of -1 is compared like any
// other number; it does not mean that the row leaves the value unchecked.
struct batch_case {
    const char * name;
    FileFormat   format;
    int32_t      requested;
    int32_t      batch, ubatch;
};
TEST_ROW_NAME(batch_case, name)

class LoadBatchRule : public testing::TestWithParam<batch_case> {};

TEST_P(LoadBatchRule, GivesTheFormatsSizes) {
    const batch_sizes b = load_batch_sizes(GetParam().format, GetParam().requested);
    EXPECT_EQ(b.batch_size, GetParam().batch);
    EXPECT_EQ(b.ubatch_size, GetParam().ubatch);
}

// GGUF takes the requested size but not below a floor: 0 gives 16. Only the 2048 row expects a
// ubatch of its own, 1024; at 512 it stays -1. The older formats cap the same request of 2048 by
// format: 256 for FF_GPTJ_5, 16 for FF_GPTJ_1 and 1 for FF_RWKV_2, while FF_LLAMA_GGJT_V3 keeps a
// request of 100 as it is.
INSTANTIATE_TEST_SUITE_P(Formats, LoadBatchRule,
                         testing::Values(batch_case{ "gguf_2048", FF_GGUF, 2048, 2048, 1024 },
                                         batch_case{ "gguf_512", FF_GGUF, 512, 512, -1 },
                                         batch_case{ "gguf_0", FF_GGUF, 0, 16, -1 },
                                         batch_case{ "gptj_5_2048", FF_GPTJ_5, 2048, 256, -1 },
                                         batch_case{ "gptj_1_2048", FF_GPTJ_1, 2048, 16, -1 },
                                         batch_case{ "rwkv_2", FF_RWKV_2, 2048, 1, -1 },
                                         batch_case{ "ggjt_3_100", FF_LLAMA_GGJT_V3, 100, 100, -1 }),
                         test_names::param_name);

// `context` is the size expected after the rules have run on `requested_context`, and `base` is
// the frequency base expected for that resulting size, not for the request.
struct rope_case {
    const char * name;
    FileFormat   format;
    int32_t      requested_context;
    int32_t      n_ctx_train;
    int32_t      context;
    float        base;
};
TEST_ROW_NAME(rope_case, name)

class LoadRopeRule : public testing::TestWithParam<rope_case> {};

// Runs the two rules in the order they depend on each other: the context that load_context_size
// returns is the one load_rope_values gets. The two 0.0f arguments ask for no custom scale or
// base, so is_custom must stay false and the scale 1.0. What the rules print is captured only to
// keep it out of the test output.
TEST_P(LoadRopeRule, ChoosesTheBaseForTheContext) {
    const rope_case & c = GetParam();
    FileFormatExtraMeta meta;
    meta.n_ctx_train = c.n_ctx_train;
    testing::internal::CaptureStdout();
    const int32_t context = load_context_size(c.format, c.requested_context, meta);
    const rope_values rope = load_rope_values(c.format, context, 0.0f, 0.0f, meta);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(context, c.context);
    EXPECT_EQ(rope.freq_base, c.base);
    EXPECT_EQ(rope.freq_scale, 1.0f);
    EXPECT_FALSE(rope.is_custom);
}

// For GGUF the base grows with the context relative to the trained length: 8192 over 4096 is 2 and
// gives 32768, 8192 over 2048 is 4 and gives 65536. A ratio between the steps takes the higher
// one: 8192 over 3000 is about 2.7 and also gives 65536. A context no longer than the trained one
// keeps 10000. The GGJT v1 row shows that the base follows the lowered context: 20000 becomes
// 16384, which gives 131072.
INSTANTIATE_TEST_SUITE_P(
    Contexts, LoadRopeRule,
    testing::Values(rope_case{ "ggjt3_4096", FF_LLAMA_GGJT_V3, 4096, 2048, 4096, 32768.0f },
                    rope_case{ "ggjt3_2048", FF_LLAMA_GGJT_V3, 2048, 2048, 2048, 10000.0f },
                    rope_case{ "ggjt1_20000_lowered_to_16k", FF_LLAMA_GGJT_V1, 20000, 2048, 16384, 131072.0f },
                    rope_case{ "gguf_8192_trained_4096", FF_GGUF, 8192, 4096, 8192, 32768.0f },
                    rope_case{ "gguf_8192_trained_8192", FF_GGUF, 8192, 8192, 8192, 10000.0f },
                    rope_case{ "gguf_8192_trained_2048", FF_GGUF, 8192, 2048, 8192, 65536.0f },
                    rope_case{ "gguf_8192_trained_3000", FF_GGUF, 8192, 3000, 8192, 65536.0f },
                    rope_case{ "gguf_20000_kept", FF_GGUF, 20000, 32768, 20000, 10000.0f },
                    rope_case{ "context_0_is_the_trained_one", FF_GGUF, 0, 1024, 1024, 10000.0f },
                    // the record's 8192 is an earlier GGUF file's, not this one's
                    rope_case{ "ggjt3_0_is_the_start_value", FF_LLAMA_GGJT_V3, 0, 8192, 2048,
                               10000.0f }),
    test_names::param_name);

// The printed text is compared whole, so one more line from load_rope_values, such as a message
// about automatic scaling, would fail the test as well.
TEST(LoadSetup, CustomRopeAndCacheTypes) {
    testing::internal::CaptureStdout();
    const rope_values custom = load_rope_values(FF_GGUF, 4096, 0.5f, 20000.0f, FileFormatExtraMeta{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using Custom RoPE scaling (scale:0.500, base:20000.0).\n");
    EXPECT_TRUE(custom.is_custom);
    EXPECT_EQ(custom.freq_base, 20000.0f);
    EXPECT_EQ(custom.freq_scale, 0.5f);

    // The argument is a choice number of the load record, not a ggml type value: 1 gives Q8_0,
    // although ggml's own type 1 is F16. Numbers off either end still give a usable type, -1 the
    // same as 0, and 5 gives Q4_0.
    EXPECT_EQ(load_cache_type(-1), GGML_TYPE_F16);
    EXPECT_EQ(load_cache_type(0), GGML_TYPE_F16);
    EXPECT_EQ(load_cache_type(1), GGML_TYPE_Q8_0);
    EXPECT_EQ(load_cache_type(5), GGML_TYPE_Q4_0);
}

// `selection` and `vulkan` go into the load record; the four strings after them are the values the
// environment must hold afterwards.
struct env_case {
    const char * name;
    int32_t      selection;
    const char * vulkan;
    const char * configured, * platform, * device, * vulkan_value;
};
TEST_ROW_NAME(env_case, name)

class DeviceEnvironment : public testing::TestWithParam<env_case> {};

// No model is loaded here, so the empty path does not matter. The variables belong to the whole
// process and outlast the test, so each row must overwrite what the row before it left.
// EXPECT_STREQ treats a null from getenv as different from any text, so a variable that was not
// set fails too.
TEST_P(DeviceEnvironment, IsPublished) {
    const env_case & c = GetParam();
    load_model_inputs in = load_inputs("");
    in.opencl_selection = c.selection;
    in.vulkan_devices   = c.vulkan;
    publish_device_environment(in);
    EXPECT_STREQ(getenv("GGML_OPENCL_CONFIGURED"), c.configured);
    EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), c.platform);
    EXPECT_STREQ(getenv("GGML_OPENCL_DEVICE"), c.device);
    EXPECT_STREQ(getenv("GGML_VK_VISIBLE_DEVICES"), c.vulkan_value);
}

// The last digit of the selection is the device and the tens digit the platform: 123 gives
// platform 2 and device 3, 12 gives 1 and 2. With -7, C++ division gives platform 0 and a
// remainder of -7, which is published as it is, but configured stays 0. The Vulkan digits are
// split by commas, "012" to "0,1,2", and an empty or null text gives "0".
INSTANTIATE_TEST_SUITE_P(Records, DeviceEnvironment,
                         testing::Values(env_case{ "selection_0", 0, "", "0", "0", "0", "0" },
                                         env_case{ "selection_12", 12, "1", "1", "1", "2", "1" },
                                         env_case{ "selection_123", 123, "012", "1", "2", "3", "0,1,2" },
                                         env_case{ "null_vulkan_text", -7, nullptr, "0", "0", "-7", "0" }),
                         test_names::param_name);

// A stand-in loader that answers LOAD_RETRY a given number of times and records the formats.
std::vector<int32_t> g_tried;
// How many more calls of stand_in_loader answer LOAD_RETRY. Every test that uses the loader sets
// it, and clears g_tried, before it loads, because both keep their values from one test to the
// next.
int                  g_retries_left = 0;

// Notes the format before it answers, so the attempt that succeeds is in g_tried too. The record
// is ignored and no model is loaded, so a LOAD_SUCCESS from here leaves nothing to generate with.
LoadResult stand_in_loader(const load_model_inputs &, FileFormat format, FileFormatExtraMeta) {
    g_tried.push_back((int32_t) format);
    if (g_retries_left > 0) {
        --g_retries_left;
        return LOAD_RETRY;
    }
    return LOAD_SUCCESS;
}

// `tried` lists every format the loader must be called with, the forced one first. A `retries` of
// 9 is more than any chain here is long, so those rows run to the end of their chain and report a
// failed load.
struct chain_case {
    const char *         name;
    int32_t              forced;
    int                  retries;
    std::vector<int32_t> tried;
    bool                 loaded;
};
TEST_ROW_NAME(chain_case, name)

class RetryChain : public testing::TestWithParam<chain_case> {};

// The same file serves every row; forced_version is what selects the family, so what the file
// really is plays no part. The vectors are compared whole, which checks the order and also that no
// format is tried beyond the expected ones.
TEST_P(RetryChain, TriesTheFamilysFormatsInOrder) {
    const chain_case & c = GetParam();
    load_model_inputs in = load_inputs(text_model_path());
    in.forced_version = c.forced;
    g_tried.clear();
    g_retries_left = c.retries;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_text_model(in, stand_in_loader), c.loaded);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_tried, c.tried);
    EXPECT_NE(out.find("FILE FORMAT FORCED TO VER " + std::to_string(c.forced)), std::string::npos);
}

// The chain depends on the format it starts from: 104 goes on to 102 and 101 without 103, and 102
// is tried a second time before 101. In the last row the loader answers LOAD_RETRY to 100, which
// uses up the one retry, then LOAD_SUCCESS to 103, so 102 and 101 are never reached.
INSTANTIATE_TEST_SUITE_P(
    Families, RetryChain,
    testing::Values(chain_case{ "gptj_100", 100, 9, { 100, 103, 102, 101 }, false },
                    chain_case{ "gptj_104", 104, 9, { 104, 102, 101 }, false },
                    chain_case{ "gptj_102_again", 102, 9, { 102, 102, 101 }, false },
                    chain_case{ "gpt2_on_a_gguf_file", 200, 9, { 200, 202, 201 }, false },
                    chain_case{ "neox_401", 401, 9, { 401, 402, 400 }, false },
                    chain_case{ "neox_406", 406, 9, { 406, 404, 400 }, false },
                    chain_case{ "mpt_has_no_chain", 500, 9, { 500 }, false },
                    chain_case{ "ggjt_has_no_chain", 3, 9, { 3 }, false },
                    chain_case{ "ends_at_the_first_answer", 100, 1, { 100, 103 }, true }),
    test_names::param_name);

// With one retry the loader refuses 401 and accepts 402. The first attempt must be announced as
// "Identified as" and the second as "Retrying as", and 400, the chain's last format, must not be
// mentioned since it is never tried.
TEST(LoadRetry, MessagesNameEachAttempt) {
    load_model_inputs in = load_inputs(text_model_path());
    in.forced_version = 401;
    g_tried.clear();
    g_retries_left = 1;
    testing::internal::CaptureStdout();
    load_text_model(in, stand_in_loader);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n---\nIdentified as GPT-NEO-X model: (ver 401)\nAttempting to Load...\n---\n"), std::string::npos);
    EXPECT_NE(out.find("\n---\nRetrying as GPT-NEO-X model: (ver 402)\nAttempting to Load...\n---\n"), std::string::npos);
    EXPECT_EQ(out.find("(ver 400)"), std::string::npos);
}

// True if a request made with no model loaded is answered at once as finished and failed. The text
// must be a null pointer, not an empty string.
bool refuses_requests() {
    const generation_outputs out = generate(request("ab", 2));
    return out.status == 0 && out.stop_reason == STOP_NONE && out.text == nullptr && has_finished();
}

} // namespace

// The good load and the request come first so that there is a model and a used context to drop;
// without them the checks for null and empty would pass even if a failed load cleaned up nothing.
TEST(LoadModel, AFailedLoadAfterAGoodOneLeavesNoModel) {
    ASSERT_TRUE(load_model(load_inputs(text_model_path())));
    EXPECT_EQ(run(request("hello", 2)).status, 1);
    EXPECT_FALSE(load_model(load_inputs("/nonexistent/model.gguf")));
    EXPECT_EQ(adapter_params, nullptr);
    EXPECT_EQ(llama_ctx, nullptr);
    EXPECT_TRUE(context_tokens.empty());
    EXPECT_TRUE(refuses_requests());
}

TEST(LoadModel, AbsurdThreadCountsAreClampedAndTheModelGenerates) {
    load_model_inputs in = load_inputs(text_model_path());
    in.threads       = 25000;
    in.batch_threads = 25000;
    const captured_load got = load_captured(in);
    ASSERT_TRUE(got.loaded) << got.err;
    // The expected message is built from the count actually stored, so the test holds the clamp to
    // the range 1 to 1024 and not to one exact number.
    EXPECT_NE(got.out.find("Using " + std::to_string(adapter_params->n_threads) + " threads instead of 25000"),
              std::string::npos) << got.out;
    EXPECT_NE(got.out.find(" batch_threads instead of 25000"), std::string::npos) << got.out;
    EXPECT_GE(adapter_params->n_threads, 1);
    EXPECT_LE(adapter_params->n_threads, 1024);
    EXPECT_LE(adapter_params->n_threads_batch, 1024);
    const result r = run(request("hello hello hello", 4));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.count, 4);
    // The later tests expect the usual two threads.
    ASSERT_TRUE(load_model(load_inputs(text_model_path())));
}

TEST(LoadModel, LegacyAndUnknownFilesAreRefusedByName) {
    // An RWKV "ggmf" v100 header alone (format 300): the v2 engine refuses the cut file and the
    // loader names it.
    const std::string path = testing::TempDir() + "qlfn-legacy-rwkv.bin";
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The length is given as 8 because the text holds zero bytes, at which a string function would
    // stop. After the four magic bytes comes 100 (0x64) as a little-endian 32-bit integer, and the
    // file ends where the next header field should be.
    fwrite("fmgg\x64\x00\x00\x00", 1, 8, f);
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model(load_inputs(path)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to read an int32 value from a file"), std::string::npos) << err;
    EXPECT_NE(err.find("gpttype_load_model: error: failed to load model '" + path + "'"), std::string::npos) << err;
    EXPECT_TRUE(refuses_requests());
    remove(path.c_str());
}

TEST(LoadModel, ContextShiftAddsCellsButKeepsTheContextSize) {
    // A fatal assertion inside a helper only returns from that helper; the wrapper makes the test
    // stop here too, before it reads through adapter_params and llama_ctx.
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(text_model_path(), 1024, true));
    EXPECT_EQ(adapter_params->ctx_size, 1024);
    EXPECT_GE(llama_n_ctx(llama_ctx), 1024u + 80u);
}

// The extra cells are added to the largest context a record can ask for without wrapping; the
// file is no model, so the load then fails as usual.
TEST(LoadModel, ContextShiftOnTheLargestContextFailsCleanly) {
    const adapter_test::scratch_dir dir;
    const std::string path = dir.write("not-a-model.gguf", std::string("GGUF\x03\x00\x00\x00", 8));
    load_model_inputs in = load_inputs(path);
    // The largest 32-bit signed value: adding even one cell to it in that type would overflow.
    in.requested_context = INT32_MAX;
    in.context_shift     = true;
    const captured_load got = load_captured(in);
    EXPECT_FALSE(got.loaded);
    EXPECT_TRUE(refuses_requests());
}

// The assertion on use_mmap guards the premise: if load_inputs stopped asking for mapping, the
// load would still succeed but would no longer show that an adapter and mapping can be asked for
// together.
TEST(LoadModel, ALoraAdapterLoadsEvenWhenMappingIsAsked) {
    tiny_lora lora;
    lora.add_factors("blk.0.attn_q.weight", 32, 32, 2);
    const std::string path = testing::TempDir() + "qlfn-text-lora.bin";
    lora.write(path);
    load_model_inputs in = load_inputs(text_model_path());
    in.lora_filename = path.c_str();
    ASSERT_TRUE(in.use_mmap);
    EXPECT_TRUE(load_model(in)) << "applied to a model read without mapping";
    EXPECT_EQ(run(request("hello", 2)).status, 1);

    // An adapter that cannot be opened fails the whole load, though the model file itself is good;
    // the model is not loaded without it.
    in.lora_filename = "/nonexistent/lora.bin";
    EXPECT_FALSE(load_model(in));
    EXPECT_TRUE(refuses_requests());
    remove(path.c_str());
}

// The matching width goes first on purpose: it leaves a projector in clip_ctx, so the null check
// after the width of 16 also shows that a refused load does not keep the earlier one. The model's
// own width is 32, the second number in the expected message.
TEST(LoadModel, AProjectorMustMatchTheModelsWidth) {
    for (const uint32_t width : { 32u, 16u }) {
        tiny_gguf projector;
        tiny_projector_config cfg;
        cfg.n_out = width;
        tiny_projector(projector, cfg);
        load_model_inputs in = load_inputs(text_model_path());
        const std::string path = projector.write();
        // The record holds only a pointer into `path`, so the string has to stay alive until
        // load_model has returned.
        in.mmproj_filename = path.c_str();
        testing::internal::CaptureStderr();
        const bool loaded = load_model(in);
        const std::string err = testing::internal::GetCapturedStderr();
        if (width == 32) {
            EXPECT_TRUE(loaded);
            EXPECT_NE(clip_ctx, nullptr);
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_NE(err.find("mmproj embedding mismatch (16 and 32)"), std::string::npos) << err;
            EXPECT_EQ(clip_ctx, nullptr);
        }
    }
    load_model_inputs in = load_inputs(text_model_path());
    in.mmproj_filename = "/nonexistent/mmproj.gguf";
    EXPECT_FALSE(load_model(in));
    EXPECT_TRUE(refuses_requests());
}

TEST(LoadModel, TheRecordsQuantisedProductChoiceReachesTheCudaLayer) {
#if QLFN_TEST_CUDA_BUILT
    // The switch is a global that keeps its value between loads. Going from true to false and back
    // shows that each load sets it in both directions, whatever it held before the test.
    for (const bool wanted : { true, false, true }) {
        load_model_inputs in = load_inputs(text_model_path());
        in.quantised_matmul = wanted;
        ASSERT_TRUE(load_model(in));
        EXPECT_EQ(ggml_cuda_use_mul_mat_q, wanted);
    }
    // The later tests expect the usual load.
    ASSERT_TRUE(load_model(load_inputs(text_model_path())));
#else
    GTEST_SKIP() << "built without the CUDA layer";
#endif
}

// A model file may say it has no vocabulary; the text adapter can neither tokenise a prompt nor
// render a token for it, so the load is refused with the reason instead of stopping the process.
TEST(LoadModel, AModelWithoutAVocabularyIsRefused) {
    tiny_gguf g;
    tiny_text_model(g);
    // Set after tiny_text_model has filled in the metadata and before write(), so it replaces the
    // tokenizer entry of an otherwise complete model and the missing vocabulary is the only reason
    // to refuse it.
    gguf_set_val_str(g.meta, "tokenizer.ggml.model", "no_vocab");
    const std::string path = g.write();
    const captured_load got = load_captured(load_inputs(path));
    EXPECT_FALSE(got.loaded);
    EXPECT_NE(got.err.find("the model '" + path + "' has no vocabulary, so it cannot generate text"), std::string::npos)
        << got.err;
    EXPECT_TRUE(refuses_requests());
}
