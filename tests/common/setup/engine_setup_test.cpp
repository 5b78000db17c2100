// Engine set-up from the parameter record: the two parameter records it fills, the cache type
// names, and the one-call set-up on a tiny text model with its failures.
#include "setup/engine-setup.h"

#include "runtime/llama-context.h"

#include "ggml-backend.h"

#include "test-names.h"
#include "tiny-lora.h"
#include "tiny-text-models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Checks how a gpt_params record becomes model and context parameters, and how the one-call set-up
// turns the same record into a model and a context. The conversion tests need no file; the
// InitFromParams fixture writes a tiny model before its tests run and points a small record at it,
// which a test then alters. Bad input shows in three ways: an unknown cache type name throws,
// unterminated overrides abort the process, and a file that cannot be loaded or applied gives two
// nulls. A test that receives a pair must free it itself, context first, because the context
// refers to the model.
struct cache_name_case {
    const char * name;
    ggml_type    type;
};
TEST_ROW_NAME(cache_name_case, name)

class CacheTypeName : public testing::TestWithParam<cache_name_case> {};

TEST_P(CacheTypeName, NamesItsType) {
    EXPECT_EQ(cache_type_from_name(GetParam().name), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Names, CacheTypeName,
                         testing::Values(cache_name_case{ "f32", GGML_TYPE_F32 }, cache_name_case{ "f16", GGML_TYPE_F16 },
                                         cache_name_case{ "q8_0", GGML_TYPE_Q8_0 }, cache_name_case{ "q4_0", GGML_TYPE_Q4_0 },
                                         cache_name_case{ "q4_1", GGML_TYPE_Q4_1 },
                                         cache_name_case{ "iq4_nl", GGML_TYPE_IQ4_NL },
                                         cache_name_case{ "q5_0", GGML_TYPE_Q5_0 }, cache_name_case{ "q5_1", GGML_TYPE_Q5_1 }),
                         test_names::param_name);

TEST(EngineSetup, AnUnknownCacheTypeNameThrowsItsName) {
    try {
        // Names are matched by case: "q8_0" is accepted in the table above, while the same letters
        // in upper case are refused.
        cache_type_from_name("Q8_0");
        // Reached only when the call returned normally; without it a missing exception would let
        // the test pass.
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Invalid cache type: Q8_0");
    }
    gpt_params params;
    // The context conversion looks the name up itself and lets the exception through, so a caller
    // of the conversion must expect it too.
    params.cache_type_v = "q9";
    EXPECT_THROW(llama_context_params_from_gpt_params(params), std::runtime_error);
}

TEST(EngineSetup, ParameterRecordsTakeTheRecordsValues) {
    gpt_params params;
    EXPECT_EQ(llama_model_params_from_gpt_params(params).n_gpu_layers, llama_model_default_params().n_gpu_layers);
    // Zero layers is a real request and not "unset", so it has to arrive as 0 instead of falling
    // back to the library default checked just before.
    params.n_gpu_layers = 0;
    params.use_mmap = false;
    const llama_model_params mp = llama_model_params_from_gpt_params(params);
    EXPECT_EQ(mp.n_gpu_layers, 0);
    EXPECT_FALSE(mp.use_mmap);
    // The two addresses are compared, not the contents: the model parameters point into the
    // record's own array, so the record must outlive them.
    EXPECT_EQ(mp.tensor_split, params.tensor_split);
    EXPECT_EQ(mp.kv_overrides, nullptr);

    params.n_threads       = 3;
    // A negative batch thread count means "same as n_threads", so 3 is expected below; the later
    // value 5 is taken as it stands.
    params.n_threads_batch = -1;
    params.cache_type_k    = "q8_0";
    params.ctx_size        = 777;
    const llama_context_params cp = llama_context_params_from_gpt_params(params);
    EXPECT_EQ(cp.n_threads_batch, 3u);
    EXPECT_EQ(cp.type_k, GGML_TYPE_Q8_0);
    EXPECT_EQ(cp.n_ctx, 777u);
    params.n_threads_batch = 5;
    EXPECT_EQ(llama_context_params_from_gpt_params(params).n_threads_batch, 5u);
}

TEST(EngineSetupDeathTest, OverridesWithoutTheirTerminatorAbort) {
    gpt_params params;
    llama_model_kv_override entry = {};
    // The list ends up with one entry whose key is not empty. Its end is marked by an entry with
    // an empty key, so a reader would run past the vector; the conversion aborts first.
    entry.tag = LLAMA_KV_OVERRIDE_TYPE_INT;
    std::strcpy(entry.key, "llama.context_length");
    params.kv_overrides.push_back(entry);
    // The death test runs the call in a child process, so the abort does not end the test program,
    // and matches the text against what the child wrote to stderr.
    EXPECT_DEATH(llama_model_params_from_gpt_params(params), "KV overrides not terminated with empty key");
}

class InitFromParams : public testing::Test {
protected:
    void SetUp() override {
        tiny_text_model(model_file_);
        // write() puts the model on disk and gives back its path, so the model must be complete
        // before this line.
        params_.model      = model_file_.write();
        params_.ctx_size   = 128;
        params_.batch_size = 1;
        params_.n_threads  = 2;
    }
    tiny_gguf  model_file_;
    gpt_params params_;
};

TEST_F(InitFromParams, LoadsTheModelAndItsContextAndBansEndOfSequence) {
    params_.ignore_eos = true;
    tiny_lora lora;
    lora.add_factors("blk.1.attn_v.weight", 32, 16, 2);
    const std::string lora_path = testing::TempDir() + "qlfn-setup-lora.bin";
    lora.write(lora_path);
    // The pair is a path and a scale; this adapter is applied at half strength.
    params_.lora_adapters = { { lora_path, 0.5f } };

    auto [model, ctx] = llama_init_from_gpt_params(params_);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(llama_get_kv_cache_token_count(ctx), 0) << "the warm-up leaves nothing in the cache";
    // The set-up writes into the caller's record: ignore_eos becomes a bias of minus infinity on
    // the model's end-of-sequence token. The token id is known only once the model is loaded, and
    // at() throws if the entry was not made.
    EXPECT_EQ(params_.sparams.logit_bias.at(llama_token_eos(model)), -INFINITY);
    llama_free(ctx);
    llama_free_model(model);
    remove(lora_path.c_str());
}

TEST_F(InitFromParams, AppliesControlVectorsOverEveryLayerByDefault) {
    tiny_gguf vector_file;
    // One direction, for layer 1, with 32 values; the failure test below uses 16 to get a width
    // that does not fit this model.
    vector_file.add("direction.1", { 32 });
    params_.control_vectors = { { 0.5f, vector_file.write() } };
    auto [model, ctx] = llama_init_from_gpt_params(params_);
    ASSERT_NE(ctx, nullptr);
    // The test sets neither bound, so 1 and 2 were filled in by the set-up, which stores them in
    // the record as well as in the context.
    EXPECT_EQ(params_.control_vector_layer_start, 1);
    EXPECT_EQ(params_.control_vector_layer_end, 2);
    EXPECT_EQ(ctx->cvec.first_layer, 1);
    EXPECT_EQ(ctx->cvec.last_layer, 2);
    ASSERT_EQ(ctx->cvec.layer_vectors.size(), 2u);
    std::vector<float> got(32);
    // Tensor data may lie in a backend's own buffer, so it is copied out through the backend call
    // instead of being read through a pointer.
    ggml_backend_tensor_get(ctx->cvec.layer_vectors[1], got.data(), 0, got.size() * sizeof(float));
    // The strength is multiplied in when the vector is loaded: entry 5 is half of the file's
    // value, and halving is exact in binary, so plain equality holds.
    EXPECT_EQ(got[5], 0.5f * tiny_value("direction.1", 5));
    llama_free(ctx);
    llama_free_model(model);
}

TEST_F(InitFromParams, EveryFailureGivesTwoNulls) {
    // The record is taken by value, so whatever the set-up writes into it cannot leak into the
    // next case.
    auto expect_nulls = [](gpt_params p) {
        testing::internal::CaptureStderr();
        auto [model, ctx] = llama_init_from_gpt_params(p);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(ctx, nullptr);
    };
    gpt_params missing = params_;
    missing.model = "/nonexistent/model.gguf";
    expect_nulls(missing);

    // The model itself is good here and in the steering cases, so the nulls come from the later
    // step, after a model could already be loaded.
    gpt_params bad_lora = params_;
    bad_lora.lora_adapters = { { "/nonexistent/lora.bin", 1.0f } };
    expect_nulls(bad_lora);

    gpt_params steering = params_;
    steering.control_vectors = { { 1.0f, "/nonexistent/vector.gguf" } };
    expect_nulls(steering);

    // This file exists and is readable; only the length of its direction, 16 instead of 32, makes
    // it unusable.
    tiny_gguf narrow;
    narrow.add("direction.1", { 16 });
    gpt_params other_width = params_;
    other_width.control_vectors = { { 1.0f, narrow.write() } };
    expect_nulls(other_width);

    gpt_params remote = params_;
    // The local model path is still valid, so the URL alone causes the refusal. The message is
    // checked because two nulls do not tell which step failed.
    remote.model_url = "http://example.invalid/model.gguf";
    testing::internal::CaptureStderr();
    auto [model, ctx] = llama_init_from_gpt_params(remote);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(err.find("downloading from an url not supported"), std::string::npos) << err;
}

// The model is loaded before the cache type names are read; an unknown one must not leave it
// behind, unreachable, with its file still mapped.
TEST_F(InitFromParams, AnUnknownCacheTypeThrowsWithoutKeepingTheModel) {
    auto maps_model_file = [this] {
        // Linux lists the process's mappings here, with the path of a mapped file; the list is
        // read anew at each call, so it shows the state at that moment.
        std::ifstream maps("/proc/self/maps");
        const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        return all.find(params_.model) != std::string::npos;
    };
    // Without mapping, the model's path would not show in the list, and the check below could not
    // notice a model left behind.
    params_.use_mmap     = true;
    params_.cache_type_v = "Q8_0";
    testing::internal::CaptureStderr();
    try {
        llama_init_from_gpt_params(params_);
        // Unlike FAIL, this does not leave the test, so the stderr capture below is still ended.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Invalid cache type: Q8_0");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(maps_model_file()) << "the loaded model was not freed";

    // the check itself: a model that is still loaded keeps its file mapped
    llama_model_params mparams = llama_model_default_params();
    mparams.use_mmap = true;
    llama_model * model = llama_load_model_from_file(params_.model.c_str(), mparams);
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(maps_model_file());
    llama_free_model(model);
}

} // namespace
