// GPT-family files through the exported text API: a GPT-2 file of the v3 engine loaded (with its
// warm-up), counted with the GPT-family tokeniser and continued greedily, checked against the
// double-precision pass of the model's definition; the retry chains of GPT-2, GPT-J and GPT-NeoX;
// GPT-NeoX and MPT files loaded and continued (the GPT-J and GPT-2 v2 engines' own cases are in
// legacy_gpt_v2_test.cpp).
#include "gpt2-test-model.h"
#include "gptj-test-model.h"
#include "mpt-test-model.h"
#include "neox-test-model.h"
#include "test-names.h"
#include "text_api_fixture.h"

#include "ggml_v3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using namespace gpt_test;

struct gpt2_file_on_disk {
    gpt2_weights weights = make_gpt2_weights(stored::f32, 21);
    std::string  path    = save_file("adapter-gpt2.bin", gpt2_file(weights));
    ~gpt2_file_on_disk() { std::remove(path.c_str()); }
};

// The text of `steps` tokens continuing "abc" (ids 0, 1, 2) greedily by a reference pass (the
// last position's logits of the ids so far); the end of stream (id 0 in a vocabulary this small)
// is not allowed, so never drawn.
template <typename Reference>
std::string greedy_text(int steps, Reference last_logits) {
    std::vector<int32_t> ids = {0, 1, 2};
    std::string text;
    for (int step = 0; step < steps; ++step) {
        const vec logits = last_logits(ids);
        const int32_t next = int32_t(std::max_element(logits.begin() + 1, logits.end()) - logits.begin());
        ids.push_back(next);
        text += token_text(next);
    }
    return text;
}

load_model_inputs gpt2_inputs(const std::string & path) {
    load_model_inputs in = text_api_test::load_inputs(path);
    // The tiny vocabulary does not look like GPT-2's to the identification.
    in.forced_version    = 203;
    in.requested_context = k_ctx;
    return in;
}

TEST(LegacyGpt2Api, GeneratesTheGreedyContinuationOfTheReferencePass) {
    const gpt2_file_on_disk file;
    ASSERT_TRUE(load_model(gpt2_inputs(file.path)));

    const token_count_outputs counted = token_count("abc");
    ASSERT_EQ(counted.count, 3);
    EXPECT_EQ(std::vector<int32_t>(counted.ids, counted.ids + 3), (std::vector<int32_t>{ 0, 1, 2 }));

    const std::string want = greedy_text(
        4, [&](const std::vector<int32_t> & seen) { return gpt2_reference_logits(file.weights, seen, false); });

    generation_inputs rq = text_api_test::request("abc", 4);
    rq.context_length = k_ctx;
    const text_api_test::result got = text_api_test::run(rq);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.count, 4);
    EXPECT_EQ(got.text, want);

    // The same request again reuses the evaluated prompt and gives the same text.
    EXPECT_EQ(text_api_test::run(rq).text, want);
}

TEST(LegacyGpt2Api, AChosenGpuDeviceBecomesTheOlderEnginesMainDevice) {
    if (!ggml_v3_cpu_has_gpublas()) {
        GTEST_SKIP() << "the v3 library has no GPU path in this build";
    }
    const gpt2_file_on_disk file;
    for (const int32_t device : { 1, 0, -1 }) {
        load_model_inputs in = gpt2_inputs(file.path);
        in.gpu_device = device;
        const text_api_test::captured_load got = text_api_test::load_captured(in);
        ASSERT_TRUE(got.loaded) << got.err;
        const bool announced = got.out.find("CUBLAS v3: Set main device to 1\n") != std::string::npos;
        EXPECT_EQ(announced, device == 1) << "device " << device << ":\n" << got.out;
    }
}

TEST(LegacyGpt2Api, TheFirstLoadOfTheProcessAlreadyKnowsTheDevices) {
    // Without the CUDA layer the v3 library still reports its GPU path, but its stand-in counts
    // no devices and says nothing about the choice.
    if (!ggml_v3_cpu_has_gpublas() || !QLFN_TEST_CUDA_BUILT) {
        GTEST_SKIP() << "the v3 library has no GPU path in this build";
    }
    // A process of its own in which nothing has made a v3 context yet (so a GPT-2 header alone,
    // written by hand): the choice is weighed against the devices there are, and taken when there
    // are two, rather than refused before they are counted.
    const std::string path = testing::TempDir() + "qlfn-gpt2-header.bin";
    const uint32_t header[] = { 0x67676D6C, 50257, 16, 8, 2, 1, 2001 };
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(header, sizeof(header), 1, f);
    fclose(f);
    load_model_inputs in = text_api_test::load_inputs(path);
    in.gpu_device = 1;
    EXPECT_EXIT(
        {
            load_model(in);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "there are only [0-9]+ devices|using device 1 ");
    std::remove(path.c_str());
}

TEST(LegacyGpt2Api, AOneIdPromptReusedWholeIsEvaluatedAgainAndGivesTheSameText) {
    // The one id of "a" is the first of the context the first request leaves: reuse keeps it
    // all, and the first draw must still come from its own logits, not the last evaluation's.
    const gpt2_file_on_disk file;
    ASSERT_TRUE(load_model(gpt2_inputs(file.path)));
    generation_inputs rq = text_api_test::request("a", 4);
    rq.context_length = k_ctx;
    const text_api_test::result first = text_api_test::run(rq);
    ASSERT_EQ(first.status, 1);
    ASSERT_EQ(first.count, 4);
    const text_api_test::result again = text_api_test::run(rq);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.text, first.text);
}

TEST(LegacyGpt2Api, AContextLongerThanTheModelsPositionsIsCutToThem) {
    // The file holds k_ctx positions; the load asks for four times as many. A request of that
    // context has its prompt cut as for k_ctx, since no position beyond them can be evaluated.
    const gpt2_file_on_disk file;
    load_model_inputs in = gpt2_inputs(file.path);
    in.requested_context = 4 * k_ctx;
    ASSERT_TRUE(load_model(in));
    generation_inputs rq = text_api_test::request("abcdefghijklmnopqrst", 4);
    rq.context_length = 4 * k_ctx;
    const text_api_test::result got = text_api_test::run(rq);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.count, 4);

    ASSERT_TRUE(load_model(gpt2_inputs(file.path)));
    rq.context_length = k_ctx;
    EXPECT_EQ(got.text, text_api_test::run(rq).text);
}

TEST(LegacyGpt2Api, ADamagedFileLeavesNoModelLoaded) {
    gpt2_weights m = make_gpt2_weights(stored::f32, 3);
    bytes b = gpt2_file(m);
    b.resize(b.size() / 2);
    const std::string path = save_file("adapter-gpt2-cut.bin", b);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model(gpt2_inputs(path)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gpttype_load_model: failed to load model from"), std::string::npos) << err;
    EXPECT_EQ(generate(text_api_test::request("abc")).status, 0);
    std::remove(path.c_str());
}

TEST(LegacyGpt2Api, AFirstGenerationLoadOfALaterFileRetriesAlongTheChain) {
    file_options opt;
    opt.with_lm_head = false;
    const std::string path = save_file("adapter-gpt2-later.bin", gpt2_file(make_gpt2_weights(stored::f16, 3), opt));
    load_model_inputs in = gpt2_inputs(path);
    in.forced_version = 200;
    const auto [loaded, out, err] = text_api_test::load_captured(in);
    // 202 reads the later orientation, so 201 is not tried.
    EXPECT_TRUE(loaded);
    EXPECT_NE(out.find("Tensor Transposition Detected! Retrying GPT-2 model loading..."), std::string::npos) << out;
    EXPECT_NE(out.find("Retrying as GPT-2 model: (ver 202)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Retrying as GPT-2 model: (ver 201)"), std::string::npos) << out;
    std::remove(path.c_str());
}

TEST(LegacyGptjApi, LogitsThatIgnoreTheInputAreBadAndRetryAlongTheChain) {
    // No output weights: every input gives the bias as logits.
    gptj_weights m = make_gptj_weights(stored::f16, 5);
    std::fill(m.lmh_g.data.begin(), m.lmh_g.data.end(), 0);
    const std::string path = save_file("adapter-gptj-bad.bin", gptj_file(m));
    load_model_inputs in = gpt2_inputs(path);
    in.forced_version = 104;
    const auto [loaded, out, err] = text_api_test::load_captured(in);
    EXPECT_FALSE(loaded);
    EXPECT_NE(out.find("Bad Logits detected! Retrying GPT-J model loading..."), std::string::npos) << out;
    EXPECT_NE(out.find("Retrying as GPT-J model: (ver 102)"), std::string::npos) << out;
    std::remove(path.c_str());
}

TEST(LegacyGptjApi, ANanFromTheFirstCheckEvaluationAloneIsBad) {
    // Token 3 embeds as NaN: the first check evaluation (ids 0 to 3) ends on it, the second one
    // (ids 4 to 7, over the same positions) never meets it and gives finite logits.
    gptj_weights m = make_gptj_weights(stored::f32, 5);
    std::vector<float> wte = m.wte.values;
    std::fill(wte.begin() + (size_t) 3 * m.wte.cols, wte.begin() + (size_t) 4 * m.wte.cols, NAN);
    m.wte = v3_weight(wte, m.wte.cols, m.wte.rows, stored::f32);
    const std::string path = save_file("adapter-gptj-nan.bin", gptj_file(m));
    load_model_inputs in = gpt2_inputs(path);
    in.forced_version = 104;
    const auto [loaded, out, err] = text_api_test::load_captured(in);
    // 102 reads the same file and meets the same NaN; 101 cannot read its ftype word.
    EXPECT_FALSE(loaded);
    EXPECT_NE(out.find("Bad Logits detected! Retrying GPT-J model loading..."), std::string::npos) << out;
    EXPECT_NE(out.find("Retrying as GPT-J model: (ver 102)"), std::string::npos) << out;
    std::remove(path.c_str());
}

TEST(LegacyGptjApi, AVocabularyTooSmallForTheSecondCheckEvaluationStillLoads) {
    // Six tokens: the check's second evaluation (ids 4 to 7) is refused and leaves the first one's
    // logits in place, which say nothing about the file's layout.
    constexpr int n_vocab = 6;
    gptj_weights m = make_gptj_weights(stored::f32, 5);
    const auto first_rows = [](const weight & w, int rows) {
        const std::vector<float> x(w.values.begin(), w.values.begin() + (size_t) rows * w.cols);
        return v3_weight(x, w.cols, rows, stored::f32);
    };
    m.wte   = first_rows(m.wte, n_vocab);
    m.lmh_g = first_rows(m.lmh_g, n_vocab);
    m.lmh_b.resize(n_vocab);
    const std::string path = save_file("adapter-gptj-6.bin", gptj_file(m, n_vocab));
    load_model_inputs in = gpt2_inputs(path);
    in.forced_version = 104;
    const auto [loaded, out, err] = text_api_test::load_captured(in);
    EXPECT_TRUE(loaded) << out << err;
    EXPECT_EQ(out.find("Bad Logits detected!"), std::string::npos) << out;
    EXPECT_EQ(token_count("abc").count, 3);
    std::remove(path.c_str());
}

TEST(LegacyGptjApi, AGoodFileLoadsAndCountsTokens) {
    const std::string path = save_file("adapter-gptj.bin", gptj_file(make_gptj_weights(stored::f16, 5)));
    load_model_inputs in = gpt2_inputs(path);
    in.forced_version = 104;
    ASSERT_TRUE(load_model(in));
    EXPECT_EQ(token_count("ab c").count, 4); // a, b, " ", c: no " c" in the vocabulary
    generation_inputs rq = text_api_test::request("abc", 3);
    rq.context_length = k_ctx;
    EXPECT_EQ(text_api_test::run(rq).count, 3);
    std::remove(path.c_str());
}

TEST(LegacyNeoxApi, ARecordOfAnotherBlockLayoutRetriesAndAGoodFileGenerates) {
    neox_weights bad = make_neox_weights(stored::q4_0, 5, 1);
    bad.layers[0].dense.ttype = 3; // Q4_1 bytes where the model holds Q4_0
    bad.layers[0].dense.data.resize(bad.layers[0].dense.data.size() / 18 * 20);
    const std::string bad_path = save_file("adapter-neox-bad.bin", neox_file(bad));
    load_model_inputs in = gpt2_inputs(bad_path);
    in.forced_version = 405;
    const auto [loaded, out, err] = text_api_test::load_captured(in);
    EXPECT_FALSE(loaded);
    EXPECT_NE(out.find("Incorrect Tensor Size Detected! Retrying GPT-NeoX model loading..."), std::string::npos) << out;
    EXPECT_NE(out.find("Retrying as GPT-NEO-X model: (ver 404)"), std::string::npos) << out;
    std::remove(bad_path.c_str());

    // Sequential residuals, as the file's par_res word says.
    const neox_weights m = make_neox_weights(stored::f16, 5, 0);
    const std::string path = save_file("adapter-neox.bin", neox_file(m));
    in = gpt2_inputs(path);
    in.forced_version = 406;
    ASSERT_TRUE(load_model(in));
    const std::string want =
        greedy_text(3, [&](const std::vector<int32_t> & seen) { return neox_reference_logits(m, seen, 0); });
    generation_inputs rq = text_api_test::request("abc", 3);
    rq.context_length = k_ctx;
    const text_api_test::result got = text_api_test::run(rq);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.text, want);
    std::remove(path.c_str());
}

TEST(LegacyMptApi, GeneratesTheGreedyContinuationOfTheReferencePass) {
    const mpt_weights m = make_mpt_weights(stored::f32, 31, 0.0f);
    const std::string path = save_file("adapter-mpt.bin", mpt_file(m));
    load_model_inputs in = gpt2_inputs(path);
    in.forced_version = 500;
    ASSERT_TRUE(load_model(in));
    // MPT's end of stream is id 0 whatever the vocabulary: not allowed here, so never drawn.
    const std::string want =
        greedy_text(3, [&](const std::vector<int32_t> & seen) { return mpt_reference_logits(m, seen).back(); });
    generation_inputs rq = text_api_test::request("abc", 3);
    rq.context_length = k_ctx;
    EXPECT_EQ(text_api_test::run(rq).text, want);
    std::remove(path.c_str());
}

TEST(LegacyNeoxApi, AnUnshuffledV2FileGeneratesTheGreedyContinuationOfTheReferencePass) {
    const v2_stored q4_0_newer = {GGML_V2_TYPE_Q4_0, true};
    const neox_weights m =
        make_neox_weights([q4_0_newer](const std::vector<float> & x, int32_t cols,
                                       int32_t rows) { return v2_weight(x, cols, rows, q4_0_newer); },
                          2, 9, 1);
    const std::string path = save_file("adapter-neox-v2.bin", neox_file(m));
    load_model_inputs in = gpt2_inputs(path);
    in.forced_version = 403;
    ASSERT_TRUE(load_model(in));
    const std::string want =
        greedy_text(3, [&](const std::vector<int32_t> & seen) { return neox_reference_logits(m, seen, 1); });
    generation_inputs rq = text_api_test::request("abc", 3);
    rq.context_length = k_ctx;
    EXPECT_EQ(text_api_test::run(rq).text, want);
    std::remove(path.c_str());
}

struct redpajama_case {
    const char * name;
    const char * top_text; // the text of the token every input ranks first
    bool is_old_redpajama;
};
TEST_ROW_NAME(redpajama_case, name)

class LegacyNeoxRedPajama : public testing::TestWithParam<redpajama_case> {};

TEST_P(LegacyNeoxRedPajama, A401FileThatCountsOnToEightIsLoadedAgainAs402) {
    const redpajama_case & c = GetParam();
    constexpr int k_top = 37;
    neox_weights m = make_neox_weights(stored::f32, 7, 1);
    // Zero norm gains leave the bias alone in the last hidden state: the logits are the output
    // rows times it, whatever the input, and the all-ones row of k_top wins.
    std::fill(m.ln_f_w.begin(), m.ln_f_w.end(), 0.0f);
    std::fill(m.ln_f_b.begin(), m.ln_f_b.end(), 1.0f);
    std::fill(m.embed_out.values.begin() + (size_t) k_top * m.embed_out.cols,
              m.embed_out.values.begin() + (size_t) (k_top + 1) * m.embed_out.cols, 1.0f);
    m.embed_out = v3_weight(m.embed_out.values, m.embed_out.cols, m.embed_out.rows, stored::f32);
    neox_file_options opt;
    opt.has_par_res_word = false;
    for (int digit = 1; digit <= 7; ++digit) {
        opt.texts[29 + digit] = std::to_string(digit);
    }
    opt.texts[k_top] = c.top_text;
    const std::string path = save_file("adapter-neox-401.bin", neox_file(m, opt));
    load_model_inputs in = gpt2_inputs(path);
    in.forced_version = 401;
    const auto [loaded, out, err] = text_api_test::load_captured(in);
    EXPECT_TRUE(loaded);
    const bool retried = out.find("Retrying as GPT-NEO-X model: (ver 402)") != std::string::npos;
    EXPECT_EQ(out.find("Old RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)") !=
                  std::string::npos,
              c.is_old_redpajama)
        << out;
    EXPECT_EQ(retried, c.is_old_redpajama) << out;
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(TopTexts, LegacyNeoxRedPajama,
                         testing::Values(redpajama_case{"blank_eight", " 8", true},
                                         redpajama_case{"eighteen", "18", true},
                                         redpajama_case{"one_two_eight", "128", false}),
                         test_names::param_name);

} // namespace
