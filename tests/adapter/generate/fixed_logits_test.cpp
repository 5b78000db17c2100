// Requests on the fixed-logit model, whose every position gives the same logits ("a" 5, "b" 4,
// "ab" 3, end of stream 0, end of turn -2, the rest -10): with greedy draws the output is known
// token by token, so each row shows one rule of the token step exactly.
#include "text_api_fixture.h"

#include <gtest/gtest.h>

using namespace text_api_test;

TEST(FixedLogits, GreedyRequestRepeatsTheTopToken) {
    ensure_loaded(fixed_logit_model_path());
    const result r = run(request("ab", 5));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stop_reason, STOP_BUDGET);
    EXPECT_EQ(r.text, "aaaaa");
    EXPECT_EQ(r.count, 5);
}
