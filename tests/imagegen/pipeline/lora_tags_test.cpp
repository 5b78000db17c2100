// Prompt LoRA tags: the tag grammar and its sums, and their application to a tiny model's weights
// (the update m * up * down, differences between requests, dropped tags, unsafe names).
#include "pipeline/lora-tags.h"
#include "pipeline_helpers.h"

#include "../model/model_file_helpers.h"
#include "../networks/network_helpers.h"
#include "lora-rescan-reference.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace pipeline_test;
using network_test::count_of;

// One prompt with its expected outcome: `tags` holds the summed multiplier for each name, and
// `rest` is the text left once the tags are cut out, spaces around them included.
struct tag_case {
    const char *                 name;
    const char *                 prompt;
    std::map<std::string, float> tags;
    const char *                 rest;
};
TEST_ROW_NAME(tag_case, name)

class LoraTags : public testing::TestWithParam<tag_case> {};

TEST_P(LoraTags, AreSummedAndRemoved) {
    const auto result = extract_and_remove_lora(GetParam().prompt);
    // Copying into a std::map lets one EXPECT_EQ compare names and sums together. Floats compare
    // exactly here, so the rows that add use values such as 0.5 + 0.25, which binary floats hold
    // without rounding.
    std::map<std::string, float> got(result.first.begin(), result.first.end());
    EXPECT_EQ(got, GetParam().tags);
    EXPECT_EQ(result.second, GetParam().rest);
}

// Tags that cancel leave an entry of 0, while a lone zero multiplier leaves no entry. Two of 3e38
// would sum to 6e38, past the float maximum of about 3.4e38, so the sum stays at the first 3e38. A
// refused name or number still has its tag cut from the text, but a tag with an empty field is not
// a tag and stays. Cutting `<lora:a:1>` out of `<lo<lora:a:1>ra:b:2>` joins the ends into
// `<lora:b:2>`, which must be found too.
const tag_case k_tag_cases[] = {
    {"one_tag", "a cat <lora:style:0.8>", {{"style", 0.8f}}, "a cat "},
    {"two_tags_add_up", "<lora:a:0.5>x<lora:a:0.25>", {{"a", 0.75f}}, "x"},
    {"two_tags_cancel", "<lora:a:0.5><lora:a:-0.5>", {{"a", 0.0f}}, ""},
    {"sum_past_float_range", "<lora:a:3e38><lora:a:3e38>", {{"a", 3e38f}}, ""},
    {"zero_adds_nothing", "x <lora:a:0>y", {}, "x y"},
    {"trailing_characters", "<lora:a:0.8q>", {{"a", 0.8f}}, ""},
    {"name_with_spaces", "<lora:my style:1>", {{"my style", 1.0f}}, ""},
    {"not_a_number", "<lora:a:big>!", {}, "!"},
    {"out_of_range", "<lora:a:1e999>", {}, ""},
    {"path_refused", "<lora:../x:1><lora:d/e:1><lora:c\\f:1>", {}, ""},
    {"empty_fields", "<lora::1> <lora:a:>", {}, "<lora::1> <lora:a:>"},
    {"removal_forms_a_new_tag", "<lo<lora:a:1>ra:b:2>", {{"a", 1.0f}, {"b", 2.0f}}, ""},
    {"no_tags", "plain text", {}, "plain text"},
};
INSTANTIATE_TEST_SUITE_P(Prompts, LoraTags, testing::ValuesIn(k_tag_cases), test_names::param_name);

void expect_as_rescanned(const std::string & prompt) {
    const auto expected = lora_rescanning_reference(prompt);
    const auto result   = extract_and_remove_lora(prompt);
    const std::map<std::string, float> sums(result.first.begin(), result.first.end());
    // The prompt is the failure message because generated prompts have no row name to identify
    // them.
    EXPECT_EQ(sums, expected.first) << prompt;
    EXPECT_EQ(result.second, expected.second) << prompt;
}

// Rows carry no expected result; the reference scan computes it from the same prompt.
struct rescan_case {
    const char * name;
    const char * prompt;
};
TEST_ROW_NAME(rescan_case, name)

class LoraTagsRescan : public testing::TestWithParam<rescan_case> {};

TEST_P(LoraTagsRescan, FindsWhatARescanFinds) {
    expect_as_rescanned(GetParam().prompt);
}

// Each row puts a cut where the text before and after it matters to what is found next. In
// `nested_new_tags`, cutting a leaves `<l<lora:b:1>ora:c:1>`, and cutting b then leaves
// `<lora:c:1>`, so a scan must be able to step back before each cut more than once.
const rescan_case k_rescan_cases[] = {
    {"plain", "x <lora:a:1> y <lora:b:2> z"},
    {"new_tag_across_a_cut", "<lo<lora:a:1>ra:b:1>"},
    {"nested_new_tags", "<l<lo<lora:a:1>ra:b:1>ora:c:1>"},
    {"earlier_colon_moves_past_a_cut", "<lora:x<lora:>:1>:1>"},
    {"chain_of_moved_colons", "<lora:x<lora:><lora:><lora:>:1>:1>:1>:1>"},
    {"empty_name_then_tag", "<lora::<lora:a:1>"},
    {"empty_multiplier_then_tag", "<lora:a:><lora:b:1>"},
    {"cut_at_text_start", "<lora:a:1><lora:b:1>rest"},
    {"no_close_after_empty_name", "<lora::<lora:a:1"},
    {"colon_right_before_a_cut", "<lora:q:<lora:a:1>>"},
    {"close_right_after_a_cut", "<lora:q<lora:a:1>:>1>"},
};
INSTANTIATE_TEST_SUITE_P(Prompts, LoraTagsRescan, testing::ValuesIn(k_rescan_cases), test_names::param_name);

// Prompts of tag pieces in random order, so cuts keep joining text into new tags.
TEST(LoraTagsRescan, GeneratedPromptsFindWhatARescanFinds) {
    const char * pieces[] = {"<lora:", "<lo", "<l", "ra:", "ora:", ":", ">", "1", "2", "x", "y", "<", ":1>", "<lora:>"};
    // The fixed seed gives the same prompts on every run, so a failure can be repeated.
    std::mt19937 rng(337);
    for (int n = 0; n < 5000; ++n) {
        std::string prompt;
        const int   count = 1 + (int) (rng() % 24);
        for (int i = 0; i < count; ++i) {
            prompt += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        }
        expect_as_rescanned(prompt);
        // EXPECT failures do not stop a test, so this ends the loop at the first differing prompt
        // instead of logging thousands.
        if (HasFailure()) {
            return;
        }
    }
}

// Thousands of empty-name "<lora::" before thousands of tags: a rescan after each cut passes
// every "<lora::" again, each read up to the next '>', which takes hours at this size.
TEST(LoraTags, ManyCutsAfterManyEmptyTagsScanOnce) {
    std::string prompt;
    for (int i = 0; i < 20000; ++i) {
        prompt += "<lora::";
    }
    const std::string empties = prompt;
    for (int i = 0; i < 20000; ++i) {
        prompt += "<lora:a:1>";
    }
    const auto result = extract_and_remove_lora(prompt);
    // An ASSERT, since at("a") below would throw if the tag were not there.
    ASSERT_EQ(result.first.size(), 1u);
    // Whole numbers up to 2^24 are exact in a float, so adding 1 twenty thousand times loses
    // nothing.
    EXPECT_FLOAT_EQ(result.first.at("a"), 20000.0f);
    EXPECT_EQ(result.second, empties);
}

TEST(LoraTags, LongPromptsScanInLinearSpace) {
    std::string prompt(200000, '<');
    const auto  result = extract_and_remove_lora(prompt + "<lora:a:1>");
    EXPECT_EQ(result.first.size(), 1u);
    EXPECT_EQ(result.second, prompt);
}

// A LoRA pair for the UNet's first query projection (an F32 linear weight 32 -> 32), rank 2.
const char * k_weight = "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight";

// The explicit length keeps zero bytes, which a C string would end at.
std::string f32_bytes(const std::vector<float> & v) {
    return std::string((const char *) v.data(), v.size() * sizeof(float));
}

// Writes the pair to style.safetensors before each test and keeps both factors, so the expected
// change can be computed independently of the loader.
struct LoraApplication : testing::Test {
    std::vector<float> up, down;
    void SetUp() override {
        up.resize(32 * 2);
        down.resize(2 * 32);
        // Values vary from entry to entry and take both signs, so swapped axes or a transposed
        // factor would change the product.
        for (size_t i = 0; i < up.size(); ++i) up[i] = 0.01f * (float) ((i * 7) % 13) - 0.05f;
        for (size_t i = 0; i < down.size(); ++i) down[i] = 0.02f * (float) ((i * 5) % 11) - 0.1f;
        // The file holds no alpha tensor, so the expected update has no factor besides the
        // multiplier.
        const std::string key = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
        write_bytes(scratch() + "/style.safetensors",
                    safetensors_of({{key + ".lora_up.weight", "F32", {32, 2}, f32_bytes(up)},
                                    {key + ".lora_down.weight", "F32", {2, 32}, f32_bytes(down)}}));
    }
    static std::vector<float> weight(sd_ctx_t * ctx) {
        ggml_tensor * w = ctx->sd->model_tensors.at(k_weight);
        // The buffer is sized in floats but filled by byte count, so the two agree only for F32.
        EXPECT_EQ(w->type, GGML_TYPE_F32);
        std::vector<float> v(ggml_nelements(w));
        ggml_backend_tensor_get(w, v.data(), 0, ggml_nbytes(w));
        return v;
    }
    // m * up * down at (out o, in i): up is [out, rank], down [rank, in] (slowest first).
    float update(float m, int o, int i) const {
        // For o = 0, i = 0 the factors are up -0.05 and 0.02, down -0.1 and 0.02: 0.005 + 0.0004 =
        // 0.0054, or 0.00432 at m = 0.8.
        return m * (up[o * 2] * down[i] + up[o * 2 + 1] * down[32 + i]);
    }
};

TEST_F(LoraApplication, TagsChangeTheWeightsByTheirDifferences) {
    ctx_ptr ctx = load_tiny_sd1(2, scratch());
    ASSERT_NE(ctx, nullptr);
    StableDiffusionGGML * sd = ctx->sd;
    const auto            original = weight(ctx.get());
    ASSERT_EQ(original.size(), 32u * 32u);

    log_capture log;
    EXPECT_EQ(sd->apply_loras("a cat <lora:style:0.8>"), "a cat ");
    const auto after = weight(ctx.get());
    for (int o = 0; o < 32; ++o) {
        for (int i = 0; i < 32; ++i) {
            ASSERT_NEAR(after[o * 32 + i] - original[o * 32 + i], update(0.8f, o, i), 1e-6f) << o << " " << i;
        }
    }
    sd->apply_loras("a cat <lora:style:0.8>"); // the same tags: nothing more
    EXPECT_EQ(weight(ctx.get()), after);
    // Going from 0.8 to 0.5 must add -0.3 times the product; adding 0.5 on top would leave 1.3.
    sd->apply_loras("<lora:style:0.5>");
    const auto half = weight(ctx.get());
    for (size_t k = 0; k < half.size(); ++k) {
        ASSERT_NEAR(half[k] - original[k], update(0.5f, (int) k / 32, (int) k % 32), 1e-6f);
    }
    sd->apply_loras("no tags"); // a dropped tag is taken out again
    const auto restored = weight(ctx.get());
    // Adding and then subtracting rounds, so the weights return only to within a tolerance. The
    // exact check further down therefore compares with `restored`, not `original`.
    for (size_t k = 0; k < restored.size(); ++k) ASSERT_NEAR(restored[k], original[k], 1e-6f);
    EXPECT_TRUE(sd->applied_loras.empty());

    sd->apply_loras("<lora:missing:1>"); // no file: logged, nothing recorded
    EXPECT_TRUE(sd->applied_loras.empty());
    sd->apply_loras("<lora:../style:1>");
    EXPECT_EQ(weight(ctx.get()), restored);
    const std::string text = log.text();
    // Three changes are logged: to 0.8, to 0.5 and back to none. The repeated tag and the two
    // refused names add no such line.
    EXPECT_EQ(count_of(text, "lora 'style' applied"), 3u) << text;
    EXPECT_NE(text.find("can not find " + scratch() + "/missing.safetensors or " + scratch() + "/missing.ckpt"),
              std::string::npos);
    EXPECT_NE(text.find("lora name '../style' names no file of the lora folder"), std::string::npos);
}

TEST_F(LoraApplication, AFileAppliesOnceAtItsMultiplier) {
    ctx_ptr ctx = load_tiny_sd1(2);
    ASSERT_NE(ctx, nullptr);
    const auto original = weight(ctx.get());
    EXPECT_TRUE(ctx->sd->apply_lora_from_file(scratch() + "/style.safetensors", 0.5f));
    const auto after = weight(ctx.get());

    for (size_t k = 0; k < after.size(); ++k) {
        ASSERT_NEAR(after[k] - original[k], update(0.5f, (int) k / 32, (int) k % 32), 1e-6f);
    }
    // A direct call changes the weights without recording it among the applied tags.
    EXPECT_TRUE(ctx->sd->applied_loras.empty());
    EXPECT_FALSE(ctx->sd->apply_lora_from_file(scratch() + "/none.safetensors", 1.0f));

    // A multiplier past the float range would leave the weights it touches inf or NaN for good.
    log_capture log;
    // The same file applied at 0.5 above, so only the multiplier can be the reason for refusal.
    EXPECT_FALSE(ctx->sd->apply_lora_from_file(scratch() + "/style.safetensors", INFINITY));
    EXPECT_FALSE(ctx->sd->apply_lora_from_file(scratch() + "/style.safetensors", NAN));
    // Exact equality shows that the refusal comes before any weight is written.
    EXPECT_EQ(weight(ctx.get()), after);
    EXPECT_EQ(count_of(log.text(), "is not finite; not applied"), 2u);
}

} // namespace
