// The committed default model (tools/models): it loads through the exported load function with
// the hyper-parameters and vocabulary its generator wrote, the library tokenises the reference
// texts exactly as the generator did, its logits follow the generator's torch model within the
// reference's stated tolerance, and damaged copies fail with a message, not a crash.
#include "abs-diff.h"
#include "llama.h"
#include "test-names.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kModel = std::string(QLFN_MODELS_DIR) + "/tiny-english-q8_0.gguf";
const std::string kReference = std::string(QLFN_MODELS_DIR) + "/tiny-english-q8_0-reference.json";

using model_ptr = std::unique_ptr<llama_model, decltype(&llama_free_model)>;

// The engine's log for the duration of one load.
struct log_text {
    std::string text;
    log_text() { llama_log_set(&collect, this); }
    ~log_text() { llama_log_set(nullptr, nullptr); }
    static void collect(ggml_log_level, const char * line, void * self) {
        static_cast<log_text *>(self)->text += line;
    }
};

model_ptr load(const std::string & path) {
    return model_ptr(llama_load_model_from_file(path.c_str(), llama_model_default_params()), llama_free_model);
}

std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

nlohmann::json reference() {
    return nlohmann::json::parse(read_file(kReference));
}

std::vector<llama_token> tokenize(const llama_model * model, const std::string & text) {
    std::vector<llama_token> ids(text.size() + 2);
    const int32_t n = llama_tokenize(model, text.data(), static_cast<int32_t>(text.size()), ids.data(),
                                     static_cast<int32_t>(ids.size()), true, false);
    EXPECT_GE(n, 0);
    ids.resize(n < 0 ? 0 : n);
    return ids;
}

class DefaultModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model_ = llama_load_model_from_file(kModel.c_str(), llama_model_default_params()); }
    static void TearDownTestSuite() { llama_free_model(model_); }
    static llama_model * model_;
};
llama_model * DefaultModel::model_ = nullptr;

TEST_F(DefaultModel, LoadsWithItsVocabulary) {
    ASSERT_NE(model_, nullptr);
    EXPECT_EQ(llama_rope_type(model_), LLAMA_ROPE_TYPE_NORM);
    EXPECT_EQ(llama_token_bos(model_), 1);
    EXPECT_EQ(llama_token_eos(model_), 2);
    EXPECT_EQ(llama_add_bos_token(model_), 1);
    EXPECT_EQ(llama_add_eos_token(model_), 0);
    EXPECT_EQ(llama_token_get_type(model_, 0), LLAMA_TOKEN_TYPE_UNKNOWN);
    EXPECT_EQ(llama_token_get_type(model_, 1), LLAMA_TOKEN_TYPE_CONTROL);
    EXPECT_STREQ(llama_token_get_text(model_, 3 + 0x0A), "<0x0A>");
    EXPECT_EQ(llama_token_get_type(model_, 3 + 0x0A), LLAMA_TOKEN_TYPE_BYTE);
    EXPECT_EQ(llama_token_nl(model_), 3 + 0x0A);
    EXPECT_EQ(llama_token_get_type(model_, 4095), LLAMA_TOKEN_TYPE_NORMAL);
}

// Every reference text (the prompts, the continued prompts and the longer tokeniser samples).
TEST_F(DefaultModel, TokenisesAsTheGenerator) {
    ASSERT_NE(model_, nullptr);
    const nlohmann::json ref = reference();
    ASSERT_EQ(ref["n_vocab"], 4096);
    size_t checked = 0;
    for (const char * list : {"prompts", "continuations", "tokenizer_samples"}) {
        for (const auto & item : ref[list]) {
            const std::string text = item["text"];
            const auto & expected = item.contains("tokens") ? item["tokens"] : item["prompt_tokens"];
            EXPECT_EQ(tokenize(model_, text), expected.get<std::vector<llama_token>>()) << text;
            ++checked;
        }
    }
    EXPECT_GE(checked, 12u);
}

// Decodes a reference text's tokens and compares the logits of every recorded step with torch's:
// each recorded logit within the reference's tolerance, and torch's top token on top wherever
// torch's first two are not a near tie. The prompt goes in as one batch; the continuation then
// follows one token per decode (teacher forcing), as generation feeds it.
class DefaultModelLogits : public DefaultModel {
protected:
    void SetUp() override {
        ASSERT_NE(model_, nullptr);
        ref_ = reference();
        tolerance_ = ref_["logit_tolerance"];
        near_tie_ = ref_["near_tie"];
        llama_context_params p = llama_context_default_params();
        p.seed = 1;
        p.n_threads = p.n_threads_batch = 1; // ctest runs programs side by side: spare the cores
        ctx_ = llama_new_context_with_model(model_, p);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { llama_free(ctx_); }

    const float * decode(std::vector<llama_token> tokens, llama_pos pos) {
        if (llama_decode(ctx_, llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()), pos, 0)) != 0) {
            ADD_FAILURE() << "decode failed at position " << pos;
            return nullptr;
        }
        return llama_get_logits_ith(ctx_, -1);
    }

    void compare(const float * logits, const nlohmann::json & step, const std::string & where) {
        ASSERT_NE(logits, nullptr) << where;
        const auto top_ids = step["top_ids"].get<std::vector<int>>();
        const auto top_logits = step["top_logits"].get<std::vector<float>>();
        const auto probe_ids = ref_["probe_ids"].get<std::vector<int>>();
        const auto probe_logits = step["probe_logits"].get<std::vector<float>>();
        for (size_t i = 0; i < top_ids.size(); ++i) {
            check(logits[top_ids[i]], top_logits[i], where + " top " + std::to_string(i));
        }
        for (size_t i = 0; i < probe_ids.size(); ++i) {
            check(logits[probe_ids[i]], probe_logits[i], where + " probe " + std::to_string(probe_ids[i]));
        }
        if (top_logits[0] - top_logits[1] >= near_tie_) {
            const int n_vocab = llama_n_vocab(model_);
            EXPECT_EQ(std::max_element(logits, logits + n_vocab) - logits, top_ids[0]) << where;
        }
    }

    void check(float got, float want, const std::string & where) {
        worst_ = std::max(worst_, abs_diff(got, want));
        EXPECT_NEAR(got, want, tolerance_) << where;
    }

    nlohmann::json ref_;
    float tolerance_ = 0, near_tie_ = 0;
    double worst_ = 0;
    llama_context * ctx_ = nullptr;
};

TEST_F(DefaultModelLogits, AfterEachPrompt) {
    for (const auto & prompt : ref_["prompts"]) {
        llama_kv_cache_clear(ctx_);
        compare(decode(prompt["tokens"], 0), prompt, prompt["text"]);
    }
    RecordProperty("largest_logit_difference", std::to_string(worst_));
}

TEST_F(DefaultModelLogits, AlongTheGreedyContinuations) {
    for (const auto & c : ref_["continuations"]) {
        llama_kv_cache_clear(ctx_);
        const auto prompt = c["prompt_tokens"].get<std::vector<llama_token>>();
        const auto cont = c["continuation"].get<std::vector<llama_token>>();
        const auto & steps = c["steps"];
        ASSERT_EQ(steps.size(), cont.size());
        compare(decode(prompt, 0), steps[0], std::string(c["text"]) + " step 0");
        for (size_t s = 1; s < steps.size(); ++s) {
            compare(decode({cont[s - 1]}, static_cast<llama_pos>(prompt.size() + s - 1)), steps[s],
                    std::string(c["text"]) + " step " + std::to_string(s));
        }
    }
    RecordProperty("largest_logit_difference", std::to_string(worst_));
}

// A damaged copy: where the file ends, or which byte is inverted.
struct damage {
    const char * name;
    size_t keep;    // bytes kept from the start (SIZE_MAX: all)
    size_t cut;     // bytes removed from the end
    size_t flip_at; // byte inverted (SIZE_MAX: none)
};

TEST_ROW_NAME(damage, name)

class DamagedDefaultModel : public ::testing::TestWithParam<damage> {};

TEST_P(DamagedDefaultModel, FailsWithAMessage) {
    const damage d = GetParam();
    std::string bytes = read_file(kModel);
    ASSERT_GT(bytes.size(), 1000000u);
    bytes.resize(std::min(d.keep, bytes.size() - d.cut));
    if (d.flip_at != SIZE_MAX) {
        bytes[d.flip_at] = static_cast<char>(~bytes[d.flip_at]);
    }
    const std::string path = ::testing::TempDir() + "damaged-" + d.name + ".gguf";
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    log_text log;
    const model_ptr model = load(path);
    std::remove(path.c_str());
    EXPECT_EQ(model, nullptr);
    EXPECT_NE(log.text.find("llama_load_model_from_file: failed to load model"), std::string::npos) << log.text;
}

// The header is magic (4 bytes), version (4), tensor count (8), pair count (8), then the first key
// with its 8-byte length; the flips hit the highest byte of each count.
INSTANTIATE_TEST_SUITE_P(
    Copies, DamagedDefaultModel,
    ::testing::Values(damage{"empty", 0, 0, SIZE_MAX}, damage{"header_only", 24, 0, SIZE_MAX},
                      damage{"inside_the_vocabulary", 4096, 0, SIZE_MAX},
                      damage{"weights_cut_short", SIZE_MAX, 1000000, SIZE_MAX},
                      damage{"last_byte_missing", SIZE_MAX, 1, SIZE_MAX},
                      damage{"magic", SIZE_MAX, 0, 0}, damage{"tensor_count", SIZE_MAX, 0, 15},
                      damage{"pair_count", SIZE_MAX, 0, 23}, damage{"first_key_length", SIZE_MAX, 0, 31}),
    test_names::param_name);

} // namespace
