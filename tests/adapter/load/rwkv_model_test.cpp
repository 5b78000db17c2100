// RWKV models of both generations (v3: file version 101, v2: 100) through the exported text API:
// load_model with the vocabulary file beside the program, then generate, against the engine driven
// directly (the same greedy path), across requests that reuse the context; and a damaged model file
// refused by the load.
#include "text_api_fixture.h"

#include "adapter-state.h"
#include "load/load-model.h"
#include "scratch_dir.h"
#include "tiny-rwkv.h"

#include "rwkv-v2.h"
#include "rwkv.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace text_api_test;

namespace {

constexpr uint32_t k_vocab = 16;

// One letter per id, "a" to "p": any text of those letters tokenises letter by letter.
std::string letters_vocab() {
    std::string text;
    for (uint32_t i = 0; i < k_vocab; ++i) {
        text += char('a' + i);
        if (i + 1 < k_vocab) {
            text += '\n';
        }
    }
    return text;
}

std::string model_bytes(uint32_t version, const tiny_rwkv_edit & edit = nullptr) {
    tiny_rwkv_options options;
    options.n_vocab = k_vocab;
    options.version = version;
    const std::vector<uint8_t> bytes = tiny_rwkv_model(options, edit);
    return std::string(bytes.begin(), bytes.end());
}

// The text the adapter must produce: the prompt's letters evaluated one by one, then the highest
// logit drawn again and again; id 0 ends the stream and is kept out when end of stream is off.
// `step` evaluates one id (from a fresh state the first time) and leaves its logits in `logits`.
std::string greedy_text_of(const std::function<void(uint32_t, bool)> & step, const std::vector<float> & logits,
                           const std::string & prompt, int budget) {
    bool fresh = true;
    for (char c : prompt) {
        step(uint32_t(c - 'a'), fresh);
        fresh = false;
    }
    std::string text;
    for (int i = 0; i < budget; ++i) {
        const uint32_t id = uint32_t(std::max_element(logits.begin() + 1, logits.end()) - logits.begin());
        text += char('a' + id);
        step(id, fresh);
        fresh = false;
    }
    return text;
}

std::string greedy_text(uint32_t version, const std::string & model_path, const std::string & prompt, int budget) {
    std::vector<float> logits(k_vocab), state;
    std::string        text;
    if (version == 101) {
        rwkv_context * ctx = rwkv_init_from_file(model_path.c_str(), 1);
        state.resize(rwkv_get_state_len(ctx));
        text = greedy_text_of(
            [&](uint32_t id, bool fresh) {
                EXPECT_TRUE(rwkv_eval(ctx, 1, id, fresh ? nullptr : state.data(), state.data(), logits.data()));
            },
            logits, prompt, budget);
        rwkv_free(ctx);
    } else {
        rwkv_v2_context * ctx = rwkv_v2_init_from_file(model_path.c_str(), 1);
        state.resize(rwkv_v2_get_state_buffer_element_count(ctx));
        text = greedy_text_of(
            [&](uint32_t id, bool fresh) {
                EXPECT_TRUE(rwkv_v2_eval(ctx, int32_t(id), fresh ? nullptr : state.data(), state.data(), logits.data()));
            },
            logits, prompt, budget);
        rwkv_v2_free(ctx);
    }
    return text;
}

struct generation_case {
    const char * name;
    uint32_t     version;
    FileFormat   format;
    const char * init_line;          // the buffer sizes printed at load
    const char * missing_parameter;  // the engine's message for a missing block matrix
};
TEST_ROW_NAME(generation_case, name)

// Both engines' counts: 2 blocks x 5 parts x 32 floats, 16 logits, each plus 512 bytes.
const generation_case k_generations[] = {
    { "v3", 101, FF_RWKV_2, "\nRWKV Init: State Buffer:1792, Logit Buffer:576\n",
      "Model parameter blocks.1.ffn.value.weight not found" },
    { "v2", 100, FF_RWKV_1, "\nRWKV old Init: State Buffer:1792, Logit Buffer:576\n",
      "Parameter blocks.1.ffn.value.weight not found in model file" },
};

class RwkvTextModel : public testing::TestWithParam<generation_case> {
  protected:
    void SetUp() override {
        dir_.write("rwkv_vocab.embd", letters_vocab());
        model_path_ = dir_.write("model.bin", model_bytes(GetParam().version));
    }
    std::string greedy(const std::string & prompt, int budget) const {
        return greedy_text(GetParam().version, model_path_, prompt, budget);
    }
    void TearDown() override { release_text_model(); }

    bool load(const std::string & model_path) {
        load_model_inputs in = load_inputs(model_path);
        in.executable_path   = dir_.dir().c_str();
        testing::internal::CaptureStdout();
        const bool ok = load_model(in);
        stdout_       = testing::internal::GetCapturedStdout();
        return ok;
    }

    scratch_dir dir_;
    std::string model_path_;
    std::string stdout_;
};

TEST_P(RwkvTextModel, GeneratesTheEnginesGreedyText) {
    ASSERT_TRUE(load(model_path_)) << stdout_;
    EXPECT_EQ(file_format, GetParam().format);
    EXPECT_EQ(n_vocab, int32_t(k_vocab));
    // Only the newer engine reports the header's vocabulary (it may choose the world list).
    EXPECT_EQ(stdout_.find("\nDetected Vocab: 16") != std::string::npos, GetParam().version == 101) << stdout_;
    EXPECT_NE(stdout_.find("\nRWKV Vocab: 16\n"), std::string::npos) << stdout_;
    EXPECT_NE(stdout_.find(GetParam().init_line), std::string::npos) << stdout_;

    const result first = run(request("abc", 6));
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.text, greedy("abc", 6));

    // The next request continues the text: the context is reused and the state carried on.
    const std::string continued = "abc" + first.text + "dd";
    const result      second    = run(request(continued.c_str(), 4));
    EXPECT_EQ(second.text, greedy(continued, 4));

    // A prompt that is not a continuation starts from a fresh state.
    const result other = run(request("pop", 4));
    EXPECT_EQ(other.text, greedy("pop", 4));

    // A prompt equal to the context (the last draw was never evaluated): nothing to evaluate,
    // the draws go on from the last evaluation's logits.
    const std::string whole = "pop" + other.text.substr(0, 3);
    const result      again = run(request(whole.c_str(), 4));
    EXPECT_EQ(again.text, greedy(whole, 4));

    // Going on from that request: its last draw was never evaluated, so the state the next
    // request continues from must not count it.
    const std::string going_on = whole + again.text + "b";
    EXPECT_EQ(run(request(going_on.c_str(), 4)).text, greedy(going_on, 4));
}

// A request without budget evaluates nothing; when its prompt is the whole context, the context's
// last id still moves back to be evaluated again, so the context ends one id shorter and the state
// with it. Requests after it go on from there, one that shortens the context again included.
TEST_P(RwkvTextModel, RequestsWithoutBudgetLeaveContextAndStateInStep) {
    ASSERT_TRUE(load(model_path_)) << stdout_;
    const result first = run(request("ab", 2));
    ASSERT_EQ(first.status, 1);
    const std::string context = "ab" + first.text.substr(0, 1); // the last draw was never evaluated

    EXPECT_EQ(run(request(context.c_str(), 0)).status, 1);
    EXPECT_EQ(run(request("ab", 0)).status, 1);
    // (From the state after "ab" this model would draw another text.)
    EXPECT_EQ(run(request("ab", 4)).text, greedy("ab", 4));
}

// A vocabulary file that ends with a newline has one more (empty) entry than the model has logits;
// that id has no logit of the model and must never be drawn (its evaluation would be refused).
TEST_P(RwkvTextModel, OnlyIdsTheModelScoresAreDrawn) {
    dir_.write("rwkv_vocab.embd", letters_vocab() + "\n");
    ASSERT_TRUE(load(model_path_)) << stdout_;
    EXPECT_NE(stdout_.find("\nRWKV Vocab: 17\n"), std::string::npos) << stdout_;

    generation_inputs in = request("abc", 64);
    in.seed        = 1;
    in.top_k       = 0; // every id
    in.temperature = 1.0f;
    const result sampled = run(in);
    EXPECT_EQ(sampled.status, 1);
    EXPECT_EQ(sampled.text.size(), 64u);
    EXPECT_TRUE(std::all_of(sampled.text.begin(), sampled.text.end(), [](char c) { return c >= 'a' && c <= 'p'; }))
        << sampled.text;
}

TEST_P(RwkvTextModel, DamagedModelIsRefused) {
    const std::string damaged = dir_.write("damaged.bin", model_bytes(GetParam().version, [](tiny_rwkv_record & r) {
        return r.name != "blocks.1.ffn.value.weight";
    }));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load(damaged));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(GetParam().missing_parameter), std::string::npos) << err;
    EXPECT_NE(err.find("gpttype_load_model: error: failed to load model '" + damaged + "'"), std::string::npos) << err;
    EXPECT_EQ(adapter_params, nullptr);
}

// A prompt equal to the whole context gives the context's last id back to be evaluated again.
// The repetition window already took it in with the reused ids: it must not count it twice (and
// lose its oldest id for it), or the penalties differ from those of a fresh context.
TEST_P(RwkvTextModel, PenaltiesAfterAWholeContextPromptAreAFreshContexts) {
    const auto penalised = [](const std::string & prompt) {
        generation_inputs in = request(prompt.c_str(), 6);
        in.repeat_penalty    = 3.0f;
        in.repeat_slope      = 0.2f;
        in.repeat_window     = 6;
        in.presence_penalty  = 0.5f;
        return in;
    };
    ASSERT_TRUE(load(model_path_)) << stdout_;
    const result      first = run(penalised("abc"));
    const std::string whole = "abc" + first.text.substr(0, 5); // the last draw was never evaluated
    const std::string again = run(penalised(whole)).text;

    ASSERT_TRUE(load(model_path_)) << stdout_;
    EXPECT_EQ(again, run(penalised(whole)).text);
}

INSTANTIATE_TEST_SUITE_P(Generations, RwkvTextModel, testing::ValuesIn(k_generations), test_names::param_name);

}  // namespace
