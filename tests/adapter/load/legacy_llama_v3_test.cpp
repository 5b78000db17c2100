// GGJT v3 LLaMA files through the exported text API: a tiny v3 model loaded on the v3 engine (with
// its warm-up), counted with the v3 tokenizer and continued greedily, checked against the
// double-precision forward pass of the file's weights; a damaged file leaves no model loaded.
#include "adapter-state.h"
#include "text_api_fixture.h"
#include "v3-model-file.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace v3_test;

std::vector<vocab_entry> letter_vocab() {
    std::vector<vocab_entry> v;
    for (const auto & [text, score] : text_api_test::letter_vocab()) {
        v.push_back({ text, score });
    }
    return v;
}

struct v3_file_on_disk {
    model_shape shape;
    std::vector<vocab_entry> vocab = letter_vocab();
    std::vector<tensor_record> tensors = make_weights(shape, GGML_V3_TYPE_Q8_0, 17);
    std::string path = temp_path("adapter-llama-v3.bin");

    v3_file_on_disk() { write_file(path, file_bytes(shape, vocab, tensors)); }
    ~v3_file_on_disk() { std::remove(path.c_str()); }
};

load_model_inputs v3_inputs(const std::string & path) {
    load_model_inputs in = text_api_test::load_inputs(path);
    in.requested_context = 64;
    return in;
}

TEST(LegacyLlamaV3Api, GeneratesTheGreedyContinuationOfTheReferencePass) {
    const v3_file_on_disk file;
    ASSERT_TRUE(load_model(v3_inputs(file.path)));
    EXPECT_EQ(file_format, FF_LLAMA_GGJT_V3);
    EXPECT_EQ(n_vocab, 32);

    // beginning of sequence, then "ab" (the better merge) and "c"
    const token_count_outputs counted = token_count("abc");
    ASSERT_EQ(counted.count, 3);
    EXPECT_EQ(std::vector<int32_t>(counted.ids, counted.ids + 3), (std::vector<int32_t>{ 1, 30, 5 }));

    // Greedy; the end of stream (id 2) is not allowed by the request.
    std::vector<int> ids = { 1, 30, 5 };
    std::string want;
    for (int step = 0; step < 4; ++step) {
        const std::vector<double> all = reference_logits(file.shape, file.tensors, ids);
        std::vector<double> last(all.end() - file.shape.n_vocab, all.end());
        last[2] = -INFINITY;
        const int next = int(std::max_element(last.begin(), last.end()) - last.begin());
        ids.push_back(next);
        want += file.vocab[next].text;
    }

    generation_inputs rq = text_api_test::request("abc", 4);
    rq.context_length = 64;
    const text_api_test::result got = text_api_test::run(rq);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.count, 4);
    EXPECT_EQ(got.text, want);
    // The same request again reuses the evaluated prompt and gives the same text.
    EXPECT_EQ(text_api_test::run(rq).text, want);
}

TEST(LegacyLlamaV3Api, APromptCutToItsBosIsEvaluatedAgainAndGivesTheSameText) {
    // A budget of all but one position cuts the prompt to the BOS alone, the first id of the
    // context the first request leaves: reuse keeps it all, and the first draw must still come
    // from its own logits, not the last evaluation's.
    const v3_file_on_disk file;
    ASSERT_TRUE(load_model(v3_inputs(file.path)));
    generation_inputs rq = text_api_test::request("abc", 7);
    rq.context_length = 8;
    const text_api_test::result first = text_api_test::run(rq);
    ASSERT_EQ(first.status, 1);
    ASSERT_EQ(first.count, 7);
    const text_api_test::result again = text_api_test::run(rq);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.text, first.text);
}

TEST(LegacyLlamaV3Api, AContextOfZeroDoesNotTakeAnEarlierGgufModelsLength) {
    // A GGUF model trained on 8192 positions leaves that length in the identification record; the
    // v3 file states none, so a load asking for its training context gets what a fresh process
    // gives it.
    tiny_gguf gguf;
    tiny_fixed_logit_model(gguf, tiny_fixed_default_logits(), 8192);
    ASSERT_TRUE(text_api_test::load_captured(text_api_test::load_inputs(gguf.write())).loaded);
    ASSERT_EQ(file_format_meta.n_ctx_train, 8192);

    const v3_file_on_disk file;
    load_model_inputs in = v3_inputs(file.path);
    in.requested_context = 0;
    const auto [loaded, out, err] = text_api_test::load_captured(in);
    ASSERT_TRUE(loaded) << err;
    EXPECT_EQ(adapter_params->ctx_size, FileFormatExtraMeta{}.n_ctx_train);
    EXPECT_NE(out.find("Using automatic RoPE scaling"), std::string::npos) << out;
    EXPECT_EQ(out.find("Max context lowered"), std::string::npos) << out;
}

TEST(LegacyLlamaV3Api, ADamagedFileLeavesNoModelLoaded) {
    v3_file_on_disk file;
    bytes cut = file_bytes(file.shape, file.vocab, file.tensors);
    cut.resize(cut.size() / 2);
    write_file(file.path, cut);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model(v3_inputs(file.path)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gpttype_load_model: error: failed to load model"), std::string::npos) << err;
    EXPECT_EQ(llama_ctx_v3, nullptr);
    EXPECT_EQ(generate(text_api_test::request("abc")).status, 0);
}

TEST(LegacyLlamaV3Api, AModelOfFewerTokensThanTheWarmUpIdsLoadsAndGenerates) {
    // The warm-up evaluates ids 1 to 4; a three-token model has no rows for two of them.
    v3_file_on_disk file;
    file.shape.n_vocab = 3;
    file.vocab   = { { "", 0.0f }, { "", 0.0f }, { "a", 0.0f } };
    file.tensors = make_weights(file.shape, GGML_V3_TYPE_F32, 5);
    write_file(file.path, file_bytes(file.shape, file.vocab, file.tensors));
    const auto [loaded, out, err] = text_api_test::load_captured(v3_inputs(file.path));
    ASSERT_TRUE(loaded) << err;
    EXPECT_EQ(n_vocab, 3);
    EXPECT_NE(err.find("llama_v3_eval: token id 3 is outside the vocabulary of 3"), std::string::npos) << err;
    generation_inputs rq = text_api_test::request("aa", 3);
    rq.context_length = 64;
    const text_api_test::result got = text_api_test::run(rq);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.count, 3);
}

} // namespace
