// The GPT-2 engines of the first two tensor libraries when the host refuses a batch's graph record
// (about 100 KB on the heap): the evaluation fails with false and touches nothing, and the next one
// gives the logits of a model never refused.
#include "failing-requests.h"
#include "gpt2.h"
#include "gpt-test-load.h"
#include "gpt2-test-model.h"
#include "test-sanitizers.h"

#include <gtest/gtest.h>

namespace {

using namespace gpt_test;

// More refusals than a library holds contexts at once, so a frame that kept its context would
// leave none for the evaluation after them.
template <typename Graph, typename Eval> void expect_refusals_then_the_same_logits(Eval eval) {
    const std::vector<int32_t> ids = { 3, 17, 26 };
    std::vector<float> expected;
    ASSERT_TRUE(eval(ids, expected));
    for (int i = 0; i < 70; ++i) {
        std::vector<float> logits;
        testing::internal::CaptureStderr();
        failing_requests::only_thread = std::this_thread::get_id();
        failing_requests::next_of_size = sizeof(Graph);
        const bool ok = eval(ids, logits);
        const size_t left = failing_requests::next_of_size.exchange(0);
        failing_requests::only_thread = std::thread::id();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(left, 0u) << "no graph record was asked for";
        ASSERT_FALSE(ok) << "refusal " << i;
        ASSERT_NE(err.find("failed to allocate the graph record"), std::string::npos) << err;
    }
    std::vector<float> logits;
    ASSERT_TRUE(eval(ids, logits));
    EXPECT_EQ(logits, expected);
}

TEST(GraphRecord, RefusedOnTheFirstLibraryFailsTheEval) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new of its own");
    loaded_model<gpt2_v1_model> g(gpt2_file(make_gpt2_weights(stored::f16, 9, true)), k_ctx,
                                  [](const std::string & path, gpt2_v1_model & m, gpt_vocab & v) {
                                      return legacy_gpt2_model_load(path, m, v, 200);
                                  });
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    expect_refusals_then_the_same_logits<ggml_v1_cgraph>([&](const std::vector<int32_t> & ids, std::vector<float> & out) {
        uint64_t mem_per_token = 0;
        return legacy_gpt2_eval(g.model, 2, 0, ids, out, mem_per_token, 200);
    });
}

TEST(GraphRecord, RefusedOnTheSecondLibraryFailsTheEval) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new of its own");
    loaded_model<gpt2_v2_model> g(gpt2_file(make_gpt2_v2_weights(stored::f16, 11)), k_ctx,
                                  [](const std::string & path, gpt2_v2_model & m, gpt_vocab & v) {
                                      return gpt2_v2_model_load(path, m, v, 201, 0);
                                  });
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    expect_refusals_then_the_same_logits<ggml_v2_cgraph>([&](const std::vector<int32_t> & ids, std::vector<float> & out) {
        uint64_t mem_per_token = 0;
        return gpt2_v2_eval(g.model, 2, 0, ids, out, mem_per_token, 201);
    });
}

} // namespace
