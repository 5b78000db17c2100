// The context's noise: the generator the load chooses (the counter generator for code 1, the
// standard one otherwise), the schedule kind (discrete, Karras, an unknown code keeping the
// denoiser's own), and the trained table taken from the model file when it stores one.
#include "../networks/network_helpers.h"
#include "pipeline/denoiser.h"
#include "pipeline_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using namespace pipeline_test;

// One load per row. The "discrete" and "unknown" rows both expect is_karras false, so only the
// logged line tells them apart.
struct schedule_case {
    const char * name;
    int          schedule;
    bool         is_karras;
    const char * line; // logged by the load
};
TEST_ROW_NAME(schedule_case, name)

class ScheduleChoice : public testing::TestWithParam<schedule_case> {};

// Loads a context with the row's code and checks the choice three ways: by the log, by the
// schedule's dynamic type, and by a whole text-to-image request that has to run on it.
TEST_P(ScheduleChoice, GivesTheDenoiserItsSchedule) {
    const schedule_case & c = GetParam();
    sd_ctx_params         params;
    params.model_path = tiny_sd1().path;
    params.n_threads  = 2;
    params.schedule   = c.schedule;
    // Must exist before the load, since the line looked for is logged while the context is being
    // built. The text is read before the first assertion so that a failed load prints its log.
    log_capture log;
    ctx_ptr     ctx  = ctx_ptr(new_sd_ctx_with(params, &tiny_sd1().layout));
    const std::string text = log.text();
    ASSERT_NE(ctx, nullptr) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    const SigmaSchedule * s = ctx->sd->denoiser->schedule.get();
    // A dynamic_cast to the wrong class gives null, so this pair of checks requires exactly one of
    // the two casts to succeed in each row.
    EXPECT_EQ(dynamic_cast<const KarrasSchedule *>(s) != nullptr, c.is_karras);
    EXPECT_EQ(dynamic_cast<const DiscreteSchedule *>(s) != nullptr, !c.is_karras);
    // Either kind holds the trained table.
    EXPECT_EQ(s->alphas_cumprod[0], 0.99915f);
    // With alpha 0.99915 this is sqrt(0.00085 / 0.99915), about 0.0292. Exact equality holds only
    // if the table is computed in float in the same way.
    EXPECT_EQ(s->sigmas[0], std::sqrt((1.0f - 0.99915f) / 0.99915f));
    sd_image_t * made = txt2img(ctx.get(), "a cat", "", -1, 7.0f, 64, 64, EULER, 2, 3, 1, nullptr, 0.0f);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made[0].data, nullptr);
    // The pixels go first: their pointer lives in the array that the next call frees.
    free(made[0].data);
    free(made);
}

INSTANTIATE_TEST_SUITE_P(Codes, ScheduleChoice,
                         testing::Values(schedule_case{"discrete", 1, false, "running with discrete schedule"},
                                         schedule_case{"karras", 2, true, "running with Karras schedule"},
                                         schedule_case{"unknown", 7, false, "Unknown schedule 7"}),
                         test_names::param_name);

struct rng_case {
    const char * name;
    int          rng_type;
    bool         is_philox;
};
TEST_ROW_NAME(rng_case, name)

class RngChoice : public testing::TestWithParam<rng_case> {};

// The generator is an object behind a base pointer, so its dynamic type is what shows which code
// path the load took.
TEST_P(RngChoice, GivesTheContextItsGenerator) {
    const rng_case & c = GetParam();
    sd_ctx_params    params;
    params.model_path = tiny_sd1().path;
    params.n_threads  = 2;
    params.rng_type   = c.rng_type;
    ctx_ptr ctx       = ctx_ptr(new_sd_ctx_with(params, &tiny_sd1().layout));
    ASSERT_NE(ctx, nullptr);
    const RNG * rng = ctx->sd->rng.get();
    EXPECT_EQ(dynamic_cast<const PhiloxRNG *>(rng) != nullptr, c.is_philox);
    EXPECT_EQ(dynamic_cast<const STDDefaultRNG *>(rng) != nullptr, !c.is_philox);
}

// Codes 2 and -1 catch a choice that takes any nonzero code for the counter generator; only 1 may
// select it.
INSTANTIATE_TEST_SUITE_P(Codes, RngChoice,
                         testing::Values(rng_case{"standard", 0, false}, rng_case{"philox", 1, true},
                                         rng_case{"two", 2, false}, rng_case{"negative", -1, false}),
                         test_names::param_name);

// A file that stores "alphas_cumprod" gives the table its values, and sigmas and log sigmas
// follow from them.
TEST(ScheduleTable, ComesFromTheFileWhenItStoresOne) {
    // The edit adds one tensor to the tiny model's own set. Its values are the ones weight_value
    // gives for that name, which is why the loop below can recompute them without reading the
    // file.
    const tiny_model model = write_tiny_edited("tiny-sd1-alphas.gguf", tiny_sd1(),
                                               [](std::map<std::string, ggml_tensor *> & params, ggml_context * ctx) {
                                                   params["alphas_cumprod"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, TIMESTEPS);
                                               });
    log_capture log;
    ctx_ptr     ctx  = load_tiny(model);
    const std::string text = log.text();
    ASSERT_NE(ctx, nullptr) << text;
    // The name has to be recognised by the load; a table that was merely skipped would be reported
    // here.
    EXPECT_EQ(text.find("unknown tensor"), std::string::npos) << text;
    network_test::host_ctx shapes(1 << 16);
    // Repeats the type and length of the stored tensor, so that weight_value gives the same
    // element for the same index.
    const ggml_tensor *    shape = ggml_new_tensor_1d(shapes, GGML_TYPE_F32, TIMESTEPS);
    const SigmaSchedule *  s     = ctx->sd->denoiser->schedule.get();
    int                    checked = 0;
    for (int i = 0; i < TIMESTEPS; ++i) {
        const float a = network_test::weight_value("alphas_cumprod", shape, i);
        ASSERT_EQ(s->alphas_cumprod[i], a) << i;
        // Generated values need not be valid alphas. Outside 0..1 the root is of a negative number
        // and gives NaN, which equals nothing; at 0 the division fails, and at 1 sigma is 0 with
        // an infinite logarithm. An alpha of 0.5 gives sigma 1 and log sigma 0.
        if (a > 0.0f && a < 1.0f) {
            const float sigma = std::sqrt((1.0f - a) / a);
            ASSERT_EQ(s->sigmas[i], sigma) << i;
            ASSERT_EQ(s->log_sigmas[i], std::log(sigma)) << i;
            ++checked;
        }
    }
    // Keeps the test from passing with nearly every entry skipped by the range check above.
    EXPECT_GT(checked, 100);
}

} // namespace
