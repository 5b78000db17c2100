// Every tensor of a whole model file, in each naming the loader reads, must reach exactly one
// parameter of the full-size network after name conversion and splitting: a name that misses
// leaves a weight unloaded, one that lands twice overwrites another.
#include "network_helpers.h"
#include "test-names.h"

#include "model/model-loader.h"
#include "model/name-conversion.h"
#include "model/tensor-preprocess.h"
#include "networks/clip/clip-conditioner.h"
#include "networks/vae.h"
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

namespace {

using names = std::vector<std::string>;

// Lists by hand the tensor names that each model file layout contains and checks that conversion
// maps them one to one onto network parameters. Small helpers append the names of one layer or
// block to a shared list, and larger functions combine them into whole models. The parameterised
// test sends such a list through preprocess_tensor and compares the results, in both directions,
// with the parameter map of a network built without a backend. The LoRA test builds no network: it
// derives the expected key from a layer's own converted name and compares two LoRA spellings with
// it.
void weight_and_bias(names & out, const std::string & layer) {
    out.push_back(layer + ".weight");
    out.push_back(layer + ".bias");
}

// Appends 8 names, plus 2 for a time embedding and 2 for a shortcut. The shortcut convolution
// exists only where a block's input and output widths differ, so callers must pass the flag
// according to the channel plan.
void resnet(names & out, const std::string & p, bool time_embedding, bool shortcut) {
    for (const char * layer : {"norm1", "conv1", "norm2", "conv2"}) {
        weight_and_bias(out, p + "." + layer);
    }
    if (time_embedding) {
        weight_and_bias(out, p + ".time_emb_proj");
    }
    if (shortcut) {
        weight_and_bias(out, p + ".conv_shortcut");
    }
}

// Appends 26 names: 6 for the outer layers, 5 for each of the two attentions and 10 for the norms
// and feed-forward layers. The query, key and value projections have no bias, so only their
// weights are listed.
void spatial_transformer(names & out, const std::string & p) {
    for (const char * layer : {"norm", "proj_in", "proj_out"}) {
        weight_and_bias(out, p + "." + layer);
    }
    const std::string block = p + ".transformer_blocks.0.";
    for (const char * attn : {"attn1", "attn2"}) {
        for (const char * proj : {"to_q", "to_k", "to_v"}) {
            out.push_back(block + attn + "." + proj + ".weight");
        }
        weight_and_bias(out, block + attn + ".to_out.0");
    }
    for (const char * layer : {"norm1", "norm2", "norm3", "ff.net.0.proj", "ff.net.2"}) {
        weight_and_bias(out, block + layer);
    }
}

// The UNet of a 1.x diffusers directory: four levels of two resnets, attention on the first three.
names diffusers_unet() {
    names out;
    for (const char * layer : {"unet.conv_in", "unet.time_embedding.linear_1", "unet.time_embedding.linear_2",
                               "unet.conv_norm_out", "unet.conv_out"}) {
        weight_and_bias(out, layer);
    }
    for (int b = 0; b < 4; ++b) {
        const std::string down = "unet.down_blocks." + std::to_string(b);
        for (int i = 0; i < 2; ++i) {
            // The widths of the levels are 320, 640, 1280 and 1280, so only the first resnet of
            // levels 1 and 2 changes width and has a shortcut.
            resnet(out, down + ".resnets." + std::to_string(i), true, i == 0 && (b == 1 || b == 2));
            if (b < 3) {
                spatial_transformer(out, down + ".attentions." + std::to_string(i));
            }
        }
        if (b < 3) {
            weight_and_bias(out, down + ".downsamplers.0.conv");
        }
        // Up blocks are numbered from the deepest level, the reverse of the down blocks. The level
        // without attention is therefore block 0 here and block 3 on the way down.
        const std::string up = "unet.up_blocks." + std::to_string(b);
        for (int i = 0; i < 3; ++i) {
            // Each up resnet receives a skip connection joined to its input, which makes the input
            // wider than the output, so all of them have a shortcut.
            resnet(out, up + ".resnets." + std::to_string(i), true, true);
            if (b > 0) {
                spatial_transformer(out, up + ".attentions." + std::to_string(i));
            }
        }
        if (b < 3) {
            weight_and_bias(out, up + ".upsamplers.0.conv");
        }
    }
    resnet(out, "unet.mid_block.resnets.0", true, false);
    resnet(out, "unet.mid_block.resnets.1", true, false);
    spatial_transformer(out, "unet.mid_block.attentions.0");
    // The list holds 686 names: 10 outside the blocks, 246 in the down blocks, 384 in the up
    // blocks and 46 in the middle.
    return out;
}

// The VAE of a diffusers directory: channels 128, 256, 512, 512 down and back up.
names diffusers_vae() {
    names out;
    for (const std::string coder : {"vae.encoder", "vae.decoder"}) {
        for (const char * layer : {".conv_in", ".conv_out", ".conv_norm_out"}) {
            weight_and_bias(out, coder + layer);
        }
        // The autoencoder has no timestep, so its resnets are listed without the time projection.
        resnet(out, coder + ".mid_block.resnets.0", false, false);
        resnet(out, coder + ".mid_block.resnets.1", false, false);
        for (const char * layer : {"group_norm", "to_q", "to_k", "to_v", "to_out.0"}) {
            weight_and_bias(out, coder + ".mid_block.attentions.0." + layer);
        }
    }
    for (int b = 0; b < 4; ++b) {
        const std::string down = "vae.encoder.down_blocks." + std::to_string(b);
        // The width changes on entering levels 1 (128 to 256) and 2 (256 to 512), so only those
        // levels begin with a shortcut.
        resnet(out, down + ".resnets.0", false, b == 1 || b == 2);
        resnet(out, down + ".resnets.1", false, false);
        const std::string up = "vae.decoder.up_blocks." + std::to_string(b);
        for (int i = 0; i < 3; ++i) {
            // Decoder blocks also count from the deepest level, with widths 512, 512, 256 and 128,
            // so the changes fall on blocks 2 and 3. There are no skip connections here, so the
            // later resnets keep their width.
            resnet(out, up + ".resnets." + std::to_string(i), false, i == 0 && (b == 2 || b == 3));
        }
        if (b < 3) {
            weight_and_bias(out, down + ".downsamplers.0.conv");
            weight_and_bias(out, up + ".upsamplers.0.conv");
        }
    }
    weight_and_bias(out, "vae.quant_conv");
    weight_and_bias(out, "vae.post_quant_conv");
    return out;
}

// A text encoder in the transformers layout under prefix.
names transformers_text(const std::string & prefix, int layers) {
    names out;
    for (const char * name :
         {"text_model.final_layer_norm.bias", "text_model.final_layer_norm.weight",
          "text_model.embeddings.position_embedding.weight", "text_model.embeddings.token_embedding.weight"}) {
        out.push_back(prefix + name);
    }
    // Each layer adds 16 names to the 4 above, so 12 layers give 196.
    for (int i = 0; i < layers; ++i) {
        const std::string layer = prefix + "text_model.encoder.layers." + std::to_string(i) + ".";
        for (const char * part : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.out_proj",
                                  "layer_norm1", "layer_norm2", "mlp.fc1", "mlp.fc2"}) {
            weight_and_bias(out, layer + part);
        }
    }
    return out;
}

// A text encoder in the open_clip layout under prefix, with its fused attention projections.
names open_clip_text(const std::string & prefix, int layers) {
    names out;
    for (const char * name : {"model.ln_final.bias", "model.ln_final.weight", "model.positional_embedding",
                              "model.token_embedding.weight", "model.text_projection", "model.logit_scale"}) {
        out.push_back(prefix + name);
    }
    for (int i = 0; i < layers; ++i) {
        const std::string layer = prefix + "model.transformer.resblocks." + std::to_string(i) + ".";
        // One fused tensor holds query, key and value together, so these two names must become six
        // parameters after splitting. They are pushed directly because their suffixes are
        // "_weight" and "_bias", without the dot that weight_and_bias adds.
        for (const char * part : {"attn.in_proj_weight", "attn.in_proj_bias"}) {
            out.push_back(layer + part);
        }
        for (const char * part : {"attn.out_proj", "ln_1", "ln_2", "mlp.c_fc", "mlp.c_proj"}) {
            weight_and_bias(out, layer + part);
        }
    }
    return out;
}

// Takes the first list by value, so the caller's list is not changed by the append.
names joined(names a, const names & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using tree_fn = std::function<std::map<std::string, ggml_tensor *>()>;

// Returns a function that builds the network only when it is called. The rows below are created
// during static initialisation, so this delays the construction of full-size networks until a test
// asks for one.
template <class Module, class... Args>
tree_fn tree_of(Args... args) {
    return [=]() {
        static std::vector<std::shared_ptr<GGMLModule>> keep; // the tensor records live in the module
        auto module = std::make_shared<Module>(nullptr, GGML_TYPE_F16, args...);
        keep.push_back(module);
        std::map<std::string, ggml_tensor *> tensors;
        module->get_param_tensors(tensors);
        return tensors;
    };
}

// Every version is listed under the prefix "cond_stage_model.", so names that begin with "te." or
// "conditioner.embedders." pass only if conversion rewrites their prefix.
tree_fn text_tree(SDVersion version) {
    return [=]() {
        static std::vector<std::shared_ptr<FrozenCLIPEmbedderWithCustomWords>> keep;
        auto module = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(nullptr, GGML_TYPE_F16, version);
        keep.push_back(module);
        std::map<std::string, ggml_tensor *> tensors;
        module->get_param_tensors(tensors, "cond_stage_model.");
        return tensors;
    };
}

struct binding_row {
    const char * label;
    names file_names;
    tree_fn tree;
};
TEST_ROW_NAME(binding_row, label)

class NameBinding : public testing::TestWithParam<binding_row> {};

TEST_P(NameBinding, EveryFileTensorFillsOneParameterAndEveryParameterIsFilled) {
    const std::map<std::string, ggml_tensor *> params = GetParam().tree();
    std::set<std::string> filled;
    for (const std::string & name : GetParam().file_names) {
        // Names that the loader ignores have no parameter to fill, so they are left out of both
        // checks.
        if (is_unused_tensor(name)) {
            continue;
        }
        TensorStorage ts; // a slowest size of 3 lets fused projections split
        ts.name = name;
        // With a single dimension, ne[0] is also the slowest one, and its size of 3 divides into
        // one element each for query, key and value.
        ts.n_dims = 1;
        ts.ne[0] = 3;
        std::vector<TensorStorage> processed;
        preprocess_tensor(ts, processed);
        for (const TensorStorage & p : processed) {
            // The first check catches a converted name that the network does not have. The second
            // catches two file names that end on the same parameter, since insert reports false
            // for a name already in the set.
            EXPECT_EQ(params.count(p.name), 1u) << name << " became " << p.name;
            EXPECT_TRUE(filled.insert(p.name).second) << name << " filled " << p.name << " a second time";
        }
    }
    // Covers the other direction: a parameter that no file name reached would keep unloaded data.
    for (const auto & param : params) {
        EXPECT_EQ(filled.count(param.first), 1u) << param.first << " is not filled";
    }
}

const binding_row binding_rows[] = {
    {"diffusers_unet", diffusers_unet(), tree_of<UNetModel>(SD_VERSION_1X, nullptr)},
    {"diffusers_vae", diffusers_vae(), tree_of<AutoEncoderKL>(false, false, vae_layout())},
    {"diffusers_text_encoder", transformers_text("te.", 12), text_tree(SD_VERSION_1X)},
    {"checkpoint_1x_text_encoder", transformers_text("cond_stage_model.transformer.", 12), text_tree(SD_VERSION_1X)},
    {"checkpoint_2x_text_encoder", open_clip_text("cond_stage_model.", 24), text_tree(SD_VERSION_2X)},
    {"checkpoint_xl_text_encoders",
     joined(transformers_text("conditioner.embedders.0.transformer.", 12),
            open_clip_text("conditioner.embedders.1.", 32)),
     text_tree(SD_VERSION_XL)},
};

INSTANTIATE_TEST_SUITE_P(Families, NameBinding, testing::ValuesIn(binding_rows), test_names::param_name);

std::string with_underscores(std::string text) {
    replace_all_chars(text, '.', '_');
    return text;
}

// A LoRA factor for a diffusers layer, in the underscore style ("lora_unet_down_blocks_0_...") and
// the dotted one ("unet.down_blocks.0....lora.up.weight"), names the key of the network weight
// that layer's own tensor fills.
TEST(LoraNameBinding, BothStylesNameTheWeightTheLayerFills) {
    struct family {
        names layers; // diffusers names of the model's own tensors
        std::string file_prefix, underscore_prefix, dotted_prefix;
    };
    // The two text rows use the same file names and differ only in their LoRA prefixes, which
    // select the first or the second encoder.
    const family families[] = {
        {diffusers_unet(), "unet.", "lora_unet_", "unet."},
        {transformers_text("te.", 2), "te.", "lora_te1_", "text_encoder."},
        {transformers_text("te.", 2), "te.", "lora_te2_", "text_encoder_2."},
    };
    for (const family & f : families) {
        for (const std::string & name : f.layers) {
            if (!ends_with(name, ".weight")) {
                continue;
            }
            // The expected key is the converted name with dots turned into underscores and the
            // trailing "_weight" cut off. The cut relies on the check above that the name ends in
            // ".weight".
            std::string key = with_underscores(convert_tensor_name(name));
            key = key.substr(0, key.size() - strlen("_weight"));
            if (f.underscore_prefix == "lora_te2_") { // the same layers in the second encoder
                // Replaces the start of the key by length alone, so the converted name has to
                // begin with "cond_stage_model".
                key.replace(0, strlen("cond_stage_model"), "cond_stage_model_1");
            }
            // Cuts the file prefix and ".weight" from the name: "unet.conv_in.weight" has 19
            // characters, and 19 - 5 - 7 leaves the 7 of "conv_in". The two spellings tested are
            // then "lora_unet_conv_in.lora_up.weight" and "unet.conv_in.lora.up.weight".
            const std::string layer =
                name.substr(f.file_prefix.size(), name.size() - f.file_prefix.size() - strlen(".weight"));
            const std::string want = "lora." + key + ".lora_up.weight";
            EXPECT_EQ(convert_tensor_name(f.underscore_prefix + with_underscores(layer) + ".lora_up.weight"), want);
            EXPECT_EQ(convert_tensor_name(f.dotted_prefix + layer + ".lora.up.weight"), want);
        }
    }
}

} // namespace
