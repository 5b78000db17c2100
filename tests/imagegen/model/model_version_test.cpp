// Model family and weight type from the recorded names, and the built-in merge list.
#include "model/model-loader.h"
#include "model_file_helpers.h"

#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Checks what ModelLoader concludes from the tensors it has recorded: the model family, the weight
// type and, separately, the form of its built-in merge list. Each table row lists tensors that
// safetensors_of turns into a small file in a scratch directory; a fresh loader reads it and its
// answer is compared with the row. The tensors hold only zero bytes, so names, dtypes and shapes
// decide the result. The family of a diffusers directory is checked on a committed fixture
// instead.
struct version_case {
    const char *           label;
    std::vector<st_tensor> model;
    std::vector<st_tensor> vae; // a second file read into the same loader, when not empty
    SDVersion              version;
};
TEST_ROW_NAME(version_case, label)

class SdVersion : public testing::TestWithParam<version_case> {};

TEST_P(SdVersion, FromTheNames) {
    scratch_dir dir;
    ModelLoader loader;
    // A row without model tensors writes no file, so the row with both lists empty asks a loader
    // that has read nothing.
    if (!GetParam().model.empty()) {
        write_bytes(dir.file("m"), safetensors_of(GetParam().model));
        ASSERT_TRUE(loader.init_from_file(dir.file("m")));
    }
    if (!GetParam().vae.empty()) {
        write_bytes(dir.file("v"), safetensors_of(GetParam().vae));
        // The same loader reads the second file, so its records add to those of the first. The
        // prefix marks its names as VAE tensors.
        ASSERT_TRUE(loader.init_from_file(dir.file("v"), "vae."));
    }
    EXPECT_EQ(loader.get_sd_version(), GetParam().version);
}

// These strings stand above the table because globals of one file are initialized in order and the
// rows copy them.
const std::string te1 = "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight";
const std::string te_open_clip = "cond_stage_model.model.token_embedding.weight";

// The second dimension of the token embedding is its width: 768 gives 1.x, 1024 gives 2.x, and 512
// matches no family. SD_VERSION_COUNT stands for no family found, as with LoRA or VAE tensors
// alone. Names of a second text encoder give XL even when a 768 wide embedding is present.
const version_case version_cases[] = {
    {"sd1", {{te1, "F16", {3, 768}, ""}}, {}, SD_VERSION_1X},
    {"sd1_with_vae", {{te1, "F16", {3, 768}, ""}}, {{"decoder.conv_in.weight", "F32", {4}, ""}}, SD_VERSION_1X},
    {"sd2_open_clip", {{te_open_clip, "F16", {3, 1024}, ""}}, {}, SD_VERSION_2X},
    {"later_embedding_wins", {{te_open_clip, "F16", {3, 1024}, ""}, {te1, "F16", {3, 768}, ""}}, {}, SD_VERSION_1X},
    {"xl_despite_768_embedding",
     {{"conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight", "F16", {3, 768}, ""},
      {"conditioner.embedders.1.model.ln_final.weight", "F32", {4}, ""}},
     {},
     SD_VERSION_XL},
    {"xl_converted_names", {{"cond_stage_model.1.transformer.x", "F32", {4}, ""}}, {}, SD_VERSION_XL},
    {"svd", {{"model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor", "F32", {1}, ""}}, {}, SD_VERSION_SVD},
    {"other_width", {{te1, "F16", {3, 512}, ""}}, {}, SD_VERSION_COUNT},
    {"lora_only", {{"lora_unet_conv_in.alpha", "F32", {1}, ""}}, {}, SD_VERSION_COUNT},
    {"vae_only", {}, {{"decoder.conv_in.weight", "F32", {4}, ""}}, SD_VERSION_COUNT},
    {"empty", {}, {}, SD_VERSION_COUNT},
};

INSTANTIATE_TEST_SUITE_P(Names, SdVersion, testing::ValuesIn(version_cases),
                         test_names::param_name);

// Here the family has to come out of a directory of parts rather than one file. The name table is
// indexed by the enum's values, so the two string checks would catch an entry out of step with the
// enum.
TEST(SdVersion, DiffusersTextEncoderWidthGivesTwoX) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture_path("diffusers")));
    EXPECT_EQ(loader.get_sd_version(), SD_VERSION_2X);
    EXPECT_STREQ(model_version_to_str[SD_VERSION_2X], "2.x");
    EXPECT_STREQ(model_version_to_str[SD_VERSION_SVD], "SVD");
}

struct wtype_case {
    const char *           label;
    std::vector<st_tensor> model;
    ggml_type              wtype;
};
TEST_ROW_NAME(wtype_case, label)

class SdWtype : public testing::TestWithParam<wtype_case> {};

TEST_P(SdWtype, FromTheFirstTimeEmbeddingWeight) {
    scratch_dir dir;
    write_bytes(dir.file("m"), safetensors_of(GetParam().model));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("m")));
    EXPECT_EQ(loader.get_sd_wtype(), GetParam().wtype);
}

// In the first row an F32 weight comes earlier, yet the F16 time embedding weight decides. BF16 is
// reported as F32. A time embedding bias, or a weight elsewhere in the diffusion model, leaves
// GGML_TYPE_COUNT, meaning no type was found.
const wtype_case wtype_cases[] = {
    {"f16_first", {{"a.weight", "F32", {4}, ""}, {"model.diffusion_model.time_embed.0.weight", "F16", {4}, ""}}, GGML_TYPE_F16},
    {"bf16_reports_f32", {{"model.diffusion_model.time_embed.2.weight", "BF16", {4}, ""}}, GGML_TYPE_F32},
    {"bias_is_not_a_weight", {{"model.diffusion_model.time_embed.0.bias", "F16", {4}, ""}}, GGML_TYPE_COUNT},
    {"none", {{"model.diffusion_model.out.2.weight", "F16", {4}, ""}}, GGML_TYPE_COUNT},
};

INSTANTIATE_TEST_SUITE_P(Names, SdWtype, testing::ValuesIn(wtype_cases),
                         test_names::param_name);

TEST(Merges, BuiltInListHasTheClipForm) {
    const std::string merges = ModelLoader().load_merges();
    EXPECT_EQ(merges.size(), 524619u);
    EXPECT_EQ(merges.rfind("#version: 0.2\n", 0), 0u);
    EXPECT_EQ(merges.back(), '\n');
    // One newline ends the version line and one ends each of the 48894 merges.
    EXPECT_EQ(std::count(merges.begin(), merges.end(), '\n'), 1 + 48894);
    // Every merge line is two symbols and one space; "</w>" only ends the second.
    size_t begin = merges.find('\n') + 1;
    // The walk starts at offset 14, just past the version line, and relies on the closing newline
    // checked above to find the end of the last merge.
    while (begin < merges.size()) {
        const size_t      end  = merges.find('\n', begin);
        const std::string line = merges.substr(begin, end - begin);
        const size_t      sp   = line.find(' ');
        ASSERT_NE(sp, std::string::npos) << line;
        ASSERT_EQ(line.find(' ', sp + 1), std::string::npos) << line;
        // The end-of-word mark may close the second symbol only: "t he</w>" passes, while "he</w>
        // t" fails.
        ASSERT_EQ(line.substr(0, sp).find("</w>"), std::string::npos) << line;
        begin = end + 1;
    }
}

} // namespace
