// Tensor-name conversion: every case of the dispatch and every diffusers rule, with the expected
// internal names worked out by hand from the rules.
#include "model/name-conversion.h"

#include "test-names.h"

#include <gtest/gtest.h>

namespace {

// Pins down how tensor names from various checkpoint layouts become the internal names. A table of
// fixed pairs drives convert_tensor_name through its cases, and further tests give it names of
// extreme length. The prefix step for LoRA names, convert_sdxl_lora_name, is checked on its own
// against a simple reference written here, first on chosen names and then on generated ones. The
// last test covers the regex and lookup helpers, whose behaviour on a miss lets unknown names pass
// through.
struct name_case {
    const char * label;
    std::string  in;
    std::string  out;
};
TEST_ROW_NAME(name_case, label)

class ConvertTensorName : public testing::TestWithParam<name_case> {};

// A name that no rule takes has to come back as it was, so a number of rows expect their own
// input: unknown layer parts, a LoRA name without a dot, schedule tensors, and block numbers such
// as 4294967296, which is one more than 32 bits can hold.
TEST_P(ConvertTensorName, GivesTheInternalName) {
    EXPECT_EQ(convert_tensor_name(GetParam().in), GetParam().out);
}

// The block numbers follow from three slots per block. Down block 1, resnet 1 is input block 1 + 3
// * 1 + 1 = 5, and the downsampler of block 2 is 3 * (2 + 1) = 9. Up block 2, resnet 1 is output
// block 3 * 2 + 1 = 7. An upsampler shares the block of the third resnet, at index 1 in up block 0
// and index 2 in up block 1. Middle resnets 0 and 1 take places 0 and 2 around the attention at 1.
// VAE up blocks count backwards from 3, so 0 becomes 3 and 1 becomes 2.
const name_case name_cases[] = {
    // open_clip and transformers text encoders (latent-diffusion and SDXL checkpoints)
    {"clip_in_proj", "cond_stage_model.model.transformer.resblocks.0.attn.in_proj_weight",
     "cond_stage_model.transformer.text_model.encoder.layers.0.attn.in_proj_weight"},
    {"clip_second_encoder", "conditioner.embedders.1.model.transformer.resblocks.31.ln_2.bias",
     "cond_stage_model.1.transformer.text_model.encoder.layers.31.layer_norm2.bias"},
    {"clip_first_encoder_hf", "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight",
     "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"},
    {"clip_open_clip_prefix", "conditioner.embedders.0.open_clip.model.ln_final.weight",
     "cond_stage_model.transformer.text_model.final_layer_norm.weight"},
    {"clip_visual_layer", "cond_stage_model.model.visual.transformer.resblocks.5.mlp.c_fc.bias",
     "cond_stage_model.transformer.visual_model.encoder.layers.5.mlp.fc1.bias"},
    {"svd_visual_projection", "conditioner.embedders.0.open_clip.model.visual.proj",
     "cond_stage_model.transformer.visual_model.visual_projection"},
    {"svd_visual_patches", "conditioner.embedders.0.open_clip.model.visual.conv1.weight",
     "cond_stage_model.transformer.visual_model.embeddings.patch_embedding.weight"},
    {"clip_layer_without_part", "cond_stage_model.model.transformer.resblocks.7",
     "cond_stage_model.model.transformer.resblocks.7"},
    {"clip_unknown_part", "cond_stage_model.model.transformer.resblocks.3.attn.unknown",
     "cond_stage_model.model.transformer.resblocks.3.attn.unknown"},
    {"clip_projection", "cond_stage_model.model.text_projection", "cond_stage_model.transformer.text_model.text_projection"},
    {"clip_visual_projection", "clip.vision_model.visual_projection.weight", "clip.visual_projection.weight"},
    // VAE attention in diffusers names
    {"vae_decoder_attention", "first_stage_model.decoder.mid.attn_1.to_k.weight",
     "first_stage_model.decoder.mid.attn_1.k.weight"},
    {"vae_decoder_other", "first_stage_model.decoder.up.0.block.0.conv1.weight",
     "first_stage_model.decoder.up.0.block.0.conv1.weight"},
    // ControlNet
    {"controlnet", "control_model.input_blocks.0.0.weight", "input_blocks.0.0.weight"},
    // LoRA, underscore style
    {"lora_unet", "lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight",
     "lora.model_diffusion_model_input_blocks_1_1_proj_in.lora_down.weight"},
    {"lora_te1", "lora_te1_text_model_encoder_layers_0_mlp_fc1.alpha",
     "lora.cond_stage_model_transformer_text_model_encoder_layers_0_mlp_fc1.alpha"},
    {"lora_te2", "lora_te2_text_model_encoder_layers_3_self_attn_q_proj.lora_down.weight",
     "lora.cond_stage_model_1_transformer_text_model_encoder_layers_3_self_attn_q_proj.lora_down.weight"},
    {"lora_mid_resnet", "lora_unet_mid_block_resnets_1_time_emb_proj.lora_up.weight",
     "lora.model_diffusion_model_middle_block_2_emb_layers_1.lora_up.weight"},
    {"lora_te_sd1", "lora_te_text_model_encoder_layers_11_mlp_fc2.lora_up.weight",
     "lora.cond_stage_model_transformer_text_model_encoder_layers_11_mlp_fc2.lora_up.weight"},
    {"lora_no_dot", "lora_unet_conv_in", "lora_unet_conv_in"},
    // LoRA, dotted style
    {"lora_dotted_processor", "unet.down_blocks.0.attentions.0.transformer_blocks.0.attn1.processor.to_out_lora.down.weight",
     "lora.model_diffusion_model_input_blocks_1_1_transformer_blocks_0_attn1_to_out_0.lora_down.weight"},
    {"lora_dotted_linear_layer", "text_encoder.text_model.encoder.layers.0.self_attn.q_proj.lora_linear_layer.up.weight",
     "lora.cond_stage_model_transformer_text_model_encoder_layers_0_self_attn_q_proj.lora_up.weight"},
    {"lora_dotted_at_start", "lora.up.weight", "lora.up.weight"},
    // diffusers directories, one row per rule
    {"rule01_conv_in", "unet.conv_in.weight", "model.diffusion_model.input_blocks.0.0.weight"},
    {"rule01_wildcard_separator", "unetXconv_in.weight", "model.diffusion_model.input_blocks.0.0.weight"},
    {"rule02_conv_out", "unet.conv_out.bias", "model.diffusion_model.out.2.bias"},
    {"rule03_conv_norm_out", "unet.conv_norm_out.weight", "model.diffusion_model.out.0.weight"},
    {"rule04_time_embedding", "unet.time_embedding.linear_2.weight", "model.diffusion_model.time_embed.2.weight"},
    {"rule05_down_attention", "unet.down_blocks.1.attentions.0.proj_in.weight",
     "model.diffusion_model.input_blocks.4.1.proj_in.weight"},
    {"rule05_down_resnet", "unet.down_blocks.1.resnets.1.conv1.bias", "model.diffusion_model.input_blocks.5.0.in_layers.2.bias"},
    {"rule05_to_out", "unet.down_blocks.0.attentions.0.transformer_blocks.0.attn1.to_out.0.weight",
     "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_out.0.weight"},
    {"rule06_mid_resnet", "unet.mid_block.resnets.1.norm2.weight", "model.diffusion_model.middle_block.2.out_layers.0.weight"},
    {"rule06_mid_attention", "unet.mid_block.attentions.0.proj_out.weight", "model.diffusion_model.middle_block.1.proj_out.weight"},
    {"rule07_up_resnet", "unet.up_blocks.2.resnets.1.conv_shortcut.weight",
     "model.diffusion_model.output_blocks.7.0.skip_connection.weight"},
    {"rule08_downsampler", "unet.down_blocks.2.downsamplers.0.conv.weight", "model.diffusion_model.input_blocks.9.0.op.weight"},
    {"rule09_upsampler_first", "unet.up_blocks.0.upsamplers.0.conv.weight", "model.diffusion_model.output_blocks.2.1.conv.weight"},
    {"rule09_upsampler_later", "unet.up_blocks.1.upsamplers.0.conv.weight", "model.diffusion_model.output_blocks.5.2.conv.weight"},
    {"rule10_text_layer", "te.text_model.encoder.layers.11.mlp.fc1.weight",
     "cond_stage_model.transformer.text_model.encoder.layers.11.mlp.fc1.weight"},
    {"rule11_text_model", "te.text_model.final_layer_norm.bias", "cond_stage_model.transformer.text_model.final_layer_norm.bias"},
    {"rule12_vae_norm_out", "vae.decoder.conv_norm_out.weight", "first_stage_model.decoder.norm_out.weight"},
    {"rule13_vae_mid_attention", "vae.encoder.mid_block.attentions.0.to_q.bias", "first_stage_model.encoder.mid.attn_1.q.bias"},
    {"rule13_vae_mid_to_out", "vae.decoder.mid_block.attentions.0.to_out.0.weight",
     "first_stage_model.decoder.mid.attn_1.proj_out.weight"},
    {"rule13_vae_mid_resnet", "vae.decoder.mid_block.resnets.1.norm1.weight", "first_stage_model.decoder.mid.block_2.norm1.weight"},
    {"rule14_vae_up_resnet", "vae.decoder.up_blocks.0.resnets.2.conv_shortcut.weight",
     "first_stage_model.decoder.up.3.block.2.nin_shortcut.weight"},
    {"rule15_vae_downsampler", "vae.encoder.down_blocks.1.downsamplers.0.conv.bias",
     "first_stage_model.encoder.down.1.downsample.conv.bias"},
    {"rule16_vae_down_resnet", "vae.encoder.down_blocks.3.resnets.0.norm1.weight", "first_stage_model.encoder.down.3.block.0.norm1.weight"},
    {"rule17_vae_upsampler", "vae.decoder.up_blocks.1.upsamplers.0.conv.weight", "first_stage_model.decoder.up.2.upsample.conv.weight"},
    {"rule18_vae_other", "vae.quant_conv.weight", "first_stage_model.quant_conv.weight"},
    {"rule19_no_rule", "unet.foo.weight", "unet.foo.weight"},
    {"diffusers_without_dot", "unet", "unet"},
    // numbers past 32 bits make their rule not match
    {"huge_block_number", "unet.down_blocks.99999999999.resnets.0.conv1.weight", "unet.down_blocks.99999999999.resnets.0.conv1.weight"},
    {"huge_layer_number", "unet.mid_block.resnets.4294967296.norm1.weight", "unet.mid_block.resnets.4294967296.norm1.weight"},
    // untouched
    {"schedule_tensor", "alphas_cumprod", "alphas_cumprod"},
    {"internal_name", "model.diffusion_model.input_blocks.0.0.weight", "model.diffusion_model.input_blocks.0.0.weight"},
};

INSTANTIATE_TEST_SUITE_P(Families, ConvertTensorName, testing::ValuesIn(name_cases),
                         test_names::param_name);

TEST(ConvertTensorName, NamesFarBeyondRealLengthsPassUnchanged) {
    // A regex matcher that recurses for each character could exhaust the stack on a name this
    // long. The part after the resnet number is unknown, so the name has to come back whole.
    const std::string name = "unet.down_blocks.0.resnets.0." + std::string(200000, 'a') + ".weight";
    EXPECT_EQ(convert_tensor_name(name), name);
    const std::string lora = "lora_unet_down_blocks_0_" + std::string(200000, '1') + ".alpha";
    // The first 9 characters, "lora_unet", are what gets replaced. The block rule can't use the
    // endless number, so the rest of the name is kept and only the prefix changes.
    EXPECT_EQ(convert_tensor_name(lora), "lora.model_diffusion_model" + lora.substr(9));
}

// The start of the name decides whether anything is replaced; once it matches, later occurrences
// of the same prefix change too. That is why "other_unet" stays as it is.
TEST(ConvertTensorName, SdxlLoraPrefixIsReplacedEverywhere) {
    EXPECT_EQ(convert_sdxl_lora_name("unet_a_unet"), "model_diffusion_model_a_model_diffusion_model");
    // The longer prefix has to win here. Taking "text_encoder" first would give
    // "cond_stage_model_transformer_2_x", a name in the first text encoder.
    EXPECT_EQ(convert_sdxl_lora_name("text_encoder_2_x"), "cond_stage_model_1_transformer_x");
    EXPECT_EQ(convert_sdxl_lora_name("other_unet"), "other_unet");
}

// The prefix replacement as first written, in place: each replacement moved the rest of the name.
std::string sdxl_lora_name_in_place(const std::string & name) {
    // The order matters: "text_encoder_2" also starts with "text_encoder", so the longer one has
    // to be tried first.
    static const std::pair<std::string, std::string> prefixes[] = {
        {"unet", "model_diffusion_model"},
        {"te2", "cond_stage_model_1_transformer"},
        {"te1", "cond_stage_model_transformer"},
        {"text_encoder_2", "cond_stage_model_1_transformer"},
        {"text_encoder", "cond_stage_model_transformer"},
    };
    for (const auto & [from, to] : prefixes) {
        // compare cuts the range at the end of the name, so an empty name or one shorter than the
        // prefix is simply unequal.
        if (name.compare(0, from.size(), from) == 0) {
            std::string text = name;
            // The search goes on behind the inserted text. For "unet_a_unet" the first replacement
            // ends at 21 and the next match is found at 24.
            for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
                text.replace(pos, from.size(), to);
            }
            // Only the first prefix that matches is applied. "te2_text_encoder_2" becomes
            // "cond_stage_model_1_transformer_text_encoder_2", with the later "text_encoder_2"
            // left alone.
            return text;
        }
    }
    return name;
}

// A row has no expected result, because sdxl_lora_name_in_place works it out during the test.
struct sdxl_case {
    const char * label;
    std::string  name;
};
TEST_ROW_NAME(sdxl_case, label)

class SdxlLoraName : public testing::TestWithParam<sdxl_case> {};

TEST_P(SdxlLoraName, MatchesTheInPlaceReplacement) {
    EXPECT_EQ(convert_sdxl_lora_name(GetParam().name), sdxl_lora_name_in_place(GetParam().name));
}

// The rows aim at places where a one-pass replacement could differ from the reference.
// "unetunetunet" has matches with nothing between them, "ununet" holds the prefix but doesn't
// start with it and stays unchanged, and "unet_une" ends in a piece of the prefix that must be
// copied as it is.
const sdxl_case sdxl_cases[] = {
    {"empty", ""},
    {"prefix_only", "unet"},
    {"prefix_twice", "unet_a_unet"},
    {"adjacent", "unetunetunet"},
    {"overlapping_start", "ununet"},
    {"replacement_holds_no_prefix_again", "te1te1_te1"},
    {"longer_prefix_first_in_order", "te2_text_encoder_2"},
    {"text_encoder_2", "text_encoder_2_x_text_encoder_2"},
    {"text_encoder", "text_encoder_x_text_encoder"},
    {"no_prefix_at_start", "other_unet"},
    {"part_of_prefix_at_end", "unet_une"},
};
INSTANTIATE_TEST_SUITE_P(Names, SdxlLoraName, testing::ValuesIn(sdxl_cases), test_names::param_name);

TEST(SdxlLoraName, GeneratedNamesMatchTheInPlaceReplacement) {
    // Names from pieces of the prefixes, so occurrences meet, nest and break off.
    const char * const pieces[] = {"unet", "un", "et", "te1", "te2", "te", "text_encoder", "_2", "_", "x"};
    // A fixed start value makes each run test the same 3000 names, so a failure can be repeated.
    uint32_t           state    = 12345;
    for (int n = 0; n < 3000; ++n) {
        std::string name;
        // Names have 0 to 11 pieces, 250 names of each length, and the empty name is among them.
        const int   length = n % 12;
        for (int i = 0; i < length; ++i) {
            // The unsigned arithmetic wraps at 32 bits, which is well defined and part of the
            // generator.
            state = state * 1664525u + 1013904223u;
            // The upper half of the state picks the piece, since the low bits of such a generator
            // repeat after short periods. "un" followed by "et" forms a prefix across two pieces,
            // and "text_encoder" followed by "_2" turns into the longer prefix.
            name += pieces[(state >> 16) % (sizeof(pieces) / sizeof(pieces[0]))];
        }
        // ASSERT stops at the first difference and prints the name, instead of reporting thousands
        // of them.
        ASSERT_EQ(convert_sdxl_lora_name(name), sdxl_lora_name_in_place(name)) << name;
    }
}

// A LoRA layer name of very many prefix repeats is replaced in one pass over it.
TEST(SdxlLoraName, LongNameOfRepeatedPrefixes) {
    // The input layer name is 20 million characters and the result 105 million. Moving the rest of
    // the name at each of the 5 million replacements would copy about 10 million characters a
    // time, so only a single pass finishes in reasonable time. For the same reason the expected
    // text is built by appending and not with sdxl_lora_name_in_place.
    std::string repeats;
    for (int i = 0; i < 5000000; ++i) {
        repeats += "unet";
    }
    std::string expected;
    for (int i = 0; i < 5000000; ++i) {
        expected += "model_diffusion_model";
    }
    // Going through convert_tensor_name also covers the steps around the replacement: "lora_"
    // becomes "lora." and the ".alpha" suffix is kept.
    EXPECT_EQ(convert_tensor_name("lora_" + repeats + ".alpha"), "lora." + expected + ".alpha");
}

TEST(ConvertTensorName, MatchGroupsAreReplacedOnlyOnAMatch) {
    // The old content shows whether a failed match touches the vector. A caller can then try one
    // pattern after another with the same vector and keep its groups until one matches.
    std::vector<std::string> groups = {"kept"};
    EXPECT_FALSE(regex_match_groups(std::regex("a(b)"), "xab", groups)); // whole text, not a search
    EXPECT_EQ(groups, std::vector<std::string>{"kept"});
    EXPECT_TRUE(regex_match_groups(std::regex("a(b)?(c)"), "ac", groups));
    // The whole match is not among the groups. The optional (b) took no part but keeps its place
    // as an empty string, so (c) stays at index 1 whether or not b is present.
    EXPECT_EQ(groups, (std::vector<std::string>{"", "c"}));

    const nested_name_map map = {{"resnets", {{"conv1", "in_layers.2"}}}};
    EXPECT_EQ(lookup_nested_name(map, "resnets", "conv1"), "in_layers.2");
    // A miss at either level returns the inner key itself. An unknown part such as "conv9"
    // therefore stays in the name instead of vanishing from it.
    EXPECT_EQ(lookup_nested_name(map, "resnets", "conv9"), "conv9");
    EXPECT_EQ(lookup_nested_name(map, "attentions", "conv1"), "conv1");
}

} // namespace
