// An RWKV v3 model through the exported text API: load_model with its vocabulary file beside the
// program, then generate, against the engine driven directly (the same greedy path), across
// requests that reuse the context; and a damaged model file refused by the load.
#include "text_api_fixture.h"

#include "adapter-state.h"
#include "load/load-model.h"
#include "scratch_dir.h"
#include "tiny-rwkv.h"

#include "rwkv.h"

#include <gtest/gtest.h>

#include <algorithm>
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

std::string model_bytes(const tiny_rwkv_edit & edit = nullptr) {
    tiny_rwkv_options options;
    options.n_vocab = k_vocab;
    options.version = 101;
    const std::vector<uint8_t> bytes = tiny_rwkv_model(options, edit);
    return std::string(bytes.begin(), bytes.end());
}

// The text the adapter must produce: the prompt's letters evaluated one by one, then the highest
// logit drawn again and again; id 0 ends the stream and is kept out when end of stream is off.
std::string greedy_text(const std::string & model_path, const std::string & prompt, int budget) {
    rwkv_context *     ctx = rwkv_init_from_file(model_path.c_str(), 1);
    std::vector<float> state(rwkv_get_state_len(ctx)), logits(k_vocab);
    bool               fresh = true;
    auto step = [&](uint32_t id) {
        EXPECT_TRUE(rwkv_eval(ctx, 1, id, fresh ? nullptr : state.data(), state.data(), logits.data()));
        fresh = false;
    };
    for (char c : prompt) {
        step(uint32_t(c - 'a'));
    }
    std::string text;
    for (int i = 0; i < budget; ++i) {
        const uint32_t id = uint32_t(std::max_element(logits.begin() + 1, logits.end()) - logits.begin());
        text += char('a' + id);
        step(id);
    }
    rwkv_free(ctx);
    return text;
}

class RwkvTextModel : public testing::Test {
  protected:
    void SetUp() override {
        dir_.write("rwkv_vocab.embd", letters_vocab());
        model_path_ = dir_.write("model.bin", model_bytes());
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

TEST_F(RwkvTextModel, GeneratesTheEnginesGreedyText) {
    ASSERT_TRUE(load(model_path_)) << stdout_;
    EXPECT_EQ(file_format, FF_RWKV_2);
    EXPECT_EQ(n_vocab, int32_t(k_vocab));
    EXPECT_NE(stdout_.find("\nDetected Vocab: 16"), std::string::npos) << stdout_;
    EXPECT_NE(stdout_.find("\nRWKV Vocab: 16\n"), std::string::npos) << stdout_;
    // The engine's counts: 2 blocks x 5 parts x 32 floats, 16 logits, each plus 512 bytes.
    EXPECT_NE(stdout_.find("\nRWKV Init: State Buffer:1792, Logit Buffer:576\n"), std::string::npos) << stdout_;

    const result first = run(request("abc", 6));
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.text, greedy_text(model_path_, "abc", 6));

    // The next request continues the text: the context is reused and the state carried on.
    const std::string continued = "abc" + first.text + "dd";
    const result      second    = run(request(continued.c_str(), 4));
    EXPECT_EQ(second.text, greedy_text(model_path_, continued, 4));

    // A prompt that is not a continuation starts from a fresh state.
    const result other = run(request("pop", 4));
    EXPECT_EQ(other.text, greedy_text(model_path_, "pop", 4));

    // A prompt equal to the context (the last draw was never evaluated): nothing to evaluate,
    // the draws go on from the last evaluation's logits.
    const std::string whole = "pop" + other.text.substr(0, 3);
    const result      again = run(request(whole.c_str(), 4));
    EXPECT_EQ(again.text, greedy_text(model_path_, whole, 4));
}

TEST_F(RwkvTextModel, DamagedModelIsRefused) {
    const std::string damaged = dir_.write("damaged.bin", model_bytes([](tiny_rwkv_record & r) {
        return r.name != "blocks.1.ffn.value.weight";
    }));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load(damaged));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Model parameter blocks.1.ffn.value.weight not found"), std::string::npos) << err;
    EXPECT_NE(err.find("gpttype_load_model: error: failed to load model '" + damaged + "'"), std::string::npos) << err;
    EXPECT_EQ(adapter_params, nullptr);
}

}  // namespace
