// Tensor-name conversion (see name-conversion.h): the case dispatch, open_clip and VAE tables, and
// the two LoRA styles. The diffusers rules are in diffusers-names.cpp.
#include "model/name-conversion.h"
#include "util/strings.h"

namespace {

using name_map = std::unordered_map<std::string, std::string>;

// Whole names after the encoder prefix is removed.
const name_map open_clip_to_hf_clip_model = {
    {"model.ln_final.bias", "transformer.text_model.final_layer_norm.bias"},
    {"model.ln_final.weight", "transformer.text_model.final_layer_norm.weight"},
    {"model.positional_embedding", "transformer.text_model.embeddings.position_embedding.weight"},
    {"model.token_embedding.weight", "transformer.text_model.embeddings.token_embedding.weight"},
    {"model.text_projection", "transformer.text_model.text_projection"},
    // The image encoder of video checkpoints, under the names the vision conditioner registers.
    {"model.visual.class_embedding", "transformer.visual_model.embeddings.class_embedding"},
    {"model.visual.conv1.weight", "transformer.visual_model.embeddings.patch_embedding.weight"},
    {"model.visual.ln_post.bias", "transformer.visual_model.post_layernorm.bias"},
    {"model.visual.ln_post.weight", "transformer.visual_model.post_layernorm.weight"},
    {"model.visual.ln_pre.bias", "transformer.visual_model.pre_layernorm.bias"},
    {"model.visual.ln_pre.weight", "transformer.visual_model.pre_layernorm.weight"},
    {"model.visual.positional_embedding", "transformer.visual_model.embeddings.position_embedding.weight"},
    {"model.visual.proj", "transformer.visual_model.visual_projection"},
};

// The part of a transformer-layer name after the layer number.
const name_map open_clip_to_hk_clip_resblock = {
    {"attn.out_proj.bias", "self_attn.out_proj.bias"},
    {"attn.out_proj.weight", "self_attn.out_proj.weight"},
    {"ln_1.bias", "layer_norm1.bias"},
    {"ln_1.weight", "layer_norm1.weight"},
    {"ln_2.bias", "layer_norm2.bias"},
    {"ln_2.weight", "layer_norm2.weight"},
    {"mlp.c_fc.bias", "mlp.fc1.bias"},
    {"mlp.c_fc.weight", "mlp.fc1.weight"},
    {"mlp.c_proj.bias", "mlp.fc2.bias"},
    {"mlp.c_proj.weight", "mlp.fc2.weight"},
};

// Adjacent literals join, so keys and values are both full names and the prefix is written once.
#define VAE_ATTN "first_stage_model.decoder.mid.attn_1."
const name_map vae_decoder_name_map = {
    {VAE_ATTN "to_k.bias", VAE_ATTN "k.bias"},
    {VAE_ATTN "to_k.weight", VAE_ATTN "k.weight"},
    {VAE_ATTN "to_out.0.bias", VAE_ATTN "proj_out.bias"},
    {VAE_ATTN "to_out.0.weight", VAE_ATTN "proj_out.weight"},
    {VAE_ATTN "to_q.bias", VAE_ATTN "q.bias"},
    {VAE_ATTN "to_q.weight", VAE_ATTN "q.weight"},
    {VAE_ATTN "to_v.bias", VAE_ATTN "v.bias"},
    {VAE_ATTN "to_v.weight", VAE_ATTN "v.weight"},
};
#undef VAE_ATTN

// Tried in order; the first whose prefix begins the name replaces it everywhere in the name.
const struct {
    // "text_encoder_2" has to stand before "text_encoder": otherwise "text_encoder_2_x" would
    // match the shorter prefix and become "cond_stage_model_transformer_2_x", a name in the first
    // encoder's space.
    const char * prefix;
    const char * replacement;
} sdxl_lora_prefixes[] = {
    {"unet", "model_diffusion_model"},
    {"te2", "cond_stage_model_1_transformer"},
    {"te1", "cond_stage_model_transformer"},
    {"text_encoder_2", "cond_stage_model_1_transformer"},
    {"text_encoder", "cond_stage_model_transformer"},
};

// A name without an entry comes back unchanged, which lets callers apply tables one after another
// without testing for a hit.
std::string lookup(const name_map & map, const std::string & name) {
    const auto it = map.find(name);
    return it == map.end() ? name : it->second;
}

// One open_clip transformer-layer name, "<open_clip prefix>N.<part>", to the transformers layout.
std::string convert_open_clip_layer_name(const std::string & name, const std::string & open_clip_prefix,
                                         const std::string & hf_prefix) {
    // Names of another kind pass through untouched, so the caller can try the text and the vision
    // prefix in turn.
    if (!starts_with(name, open_clip_prefix)) {
        return name;
    }
    // With "3.ln_1.weight" left after the prefix, number is "3" and part is "ln_1.weight", giving
    // hf_prefix + "3.layer_norm1.weight". The number is copied as text and not checked to be
    // digits.
    const std::string tail = name.substr(open_clip_prefix.size());
    const size_t      dot  = tail.find('.');
    if (dot == std::string::npos) {
        return name;
    }
    const std::string number = tail.substr(0, dot);
    const std::string part   = tail.substr(dot + 1);
    if (part == "attn.in_proj_weight" || part == "attn.in_proj_bias") {
        return hf_prefix + number + "." + part; // split into q, k, v when loading
    }
    const auto it = open_clip_to_hk_clip_resblock.find(part);
    // An unknown part returns the whole original name, open_clip prefix included, not a
    // half-converted one.
    return it == open_clip_to_hk_clip_resblock.end() ? name : hf_prefix + number + "." + it->second;
}

// Every occurrence of from, left to right, replaced. Built in one pass: replacing in place moves the
// rest of the text each time, quadratic in a name of many occurrences.
std::string replace_all(const std::string & text, const std::string & from, const std::string & to) {
    std::string out;
    size_t      pos = 0;
    // The search resumes behind each hit in the source text, so inserted text is never searched
    // again. from must not be empty: an empty match would leave pos where it is and the loop would
    // not end.
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// "lora_<layer>.<network part>": the layer written with underscores.
std::string convert_underscore_lora_name(const std::string & name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
        return name;
    }
    // Skips the five characters of "lora_", which convert_tensor_name has checked for; they hold
    // no dot, so dot is at least 5. "lora_unet_x.alpha" gives the layer "unet_x".
    const std::string layer = name.substr(5, dot - 5);
    const std::string key   = convert_sdxl_lora_name(convert_diffusers_name_to_compvis(layer, '_'));
    // Only the first dot splits the name, so a suffix such as "lora_up.weight" is kept whole. An
    // empty key would produce "lora..", hence the fallback to the input.
    return key.empty() ? name : "lora." + key + "." + name.substr(dot + 1);
}

// "<dotted layer>[.processor]<sep>lora.up.weight" and kin.
std::string convert_dotted_lora_name(std::string name) {
    const size_t processor = name.find(".processor");
    if (processor != std::string::npos) {
        // Ten is the length of ".processor". The name itself is edited, so the fallback returns
        // below also give it without that piece.
        name.erase(processor, 10);
    }
    // Searching from the end keeps an earlier "lora" inside the layer's own name from being taken
    // as the start of the network part.
    const size_t p = name.rfind("lora");
    if (p == std::string::npos) {
        return name;
    }
    // Drops the one separator before "lora", be it "." or "_": "a.to_q_lora.up.weight" gives the
    // layer "a.to_q" and the part "lora.up.weight". At p == 0 there is no separator, and p - 1
    // would wrap round and take the whole name.
    const std::string layer = p > 0 ? name.substr(0, p - 1) : std::string();
    std::string       part  = name.substr(p);
    std::string       key   = convert_sdxl_lora_name(convert_diffusers_name_to_compvis(layer, '.'));
    // Flattened only after the conversion, which is told to split at dots. The key then has the
    // underscore form that the other LoRA style yields.
    replace_all_chars(key, '.', '_');
    const size_t linear = part.rfind("_linear_layer");
    if (linear != std::string::npos) {
        // Thirteen is the length of "_linear_layer". This has to precede the next step:
        // "lora_linear_layer.up.weight" becomes "lora.up.weight", which only then begins with
        // "lora." and ends as "lora_up.weight".
        part.erase(linear, 13);
    }
    if (starts_with(part, "lora.")) {
        part.replace(0, 5, "lora_");
    }
    return key.empty() ? name : "lora." + key + "." + part;
}

// diffusers directories: "<layer>.<network part>", the network part after the last ".".
std::string convert_diffusers_tensor_name(const std::string & name) {
    // Without a dot there is no layer to separate from a suffix such as "weight", and the name is
    // kept.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return name;
    }
    const std::string key = convert_diffusers_name_to_compvis(name.substr(0, dot), '.');
    return key.empty() ? name : key + "." + name.substr(dot + 1);
}

} // namespace

std::string lookup_nested_name(const nested_name_map & map, const std::string & block, const std::string & layer) {
    const auto it = map.find(block);
    // An unknown block and an unknown layer within a known block both return layer itself, so a
    // caller cannot tell a miss from an entry that maps to itself.
    return it == map.end() ? layer : lookup(it->second, layer);
}

std::string convert_open_clip_to_hf_clip(const std::string & name) {
    static const struct {
        const char * prefix;
        const char * out;
    } encoder_prefixes[] = {
        {"conditioner.embedders.0.open_clip.", "cond_stage_model."},
        {"conditioner.embedders.0.", "cond_stage_model."},
        {"conditioner.embedders.1.", "cond_stage_model.1."},
        {"cond_stage_model.", "cond_stage_model."},
    };
    // The first matching prefix wins, so the ".open_clip." entry must come before the plain
    // "conditioner.embedders.0." one; otherwise "open_clip." would stay in front of the rest and
    // neither the table nor the layer prefixes would match. The last entry keeps its prefix but
    // still sends the rest through the conversion.
    for (const auto & e : encoder_prefixes) {
        if (!starts_with(name, e.prefix)) {
            continue;
        }
        // "conditioner.embedders.1.model.ln_final.bias" leaves "model.ln_final.bias", is found
        // here, and ends as "cond_stage_model.1.transformer.text_model.final_layer_norm.bias".
        // Converted names begin with "transformer.", so the two layer steps below pass them by.
        std::string rest = lookup(open_clip_to_hf_clip_model, name.substr(std::string(e.prefix).size()));
        rest = convert_open_clip_layer_name(rest, "model.transformer.resblocks.", "transformer.text_model.encoder.layers.");
        rest = convert_open_clip_layer_name(rest, "model.visual.transformer.resblocks.",
                                            "transformer.visual_model.encoder.layers.");
        return e.out + rest;
    }
    const std::string projection = "vision_model.visual_projection.weight";
    // Reached only by names without an encoder prefix. The "vision_model." level is dropped and
    // whatever stands before it is kept: "x.vision_model.visual_projection.weight" becomes
    // "x.visual_projection.weight".
    if (ends_with(name, projection)) {
        return name.substr(0, name.size() - projection.size()) + "visual_projection.weight";
    }
    return name;
}

std::string convert_vae_decoder_name(const std::string & name) {
    // Just the listed attention tensors change; other decoder names come back as they are.
    return lookup(vae_decoder_name_map, name);
}

std::string convert_sdxl_lora_name(const std::string & name) {
    for (const auto & p : sdxl_lora_prefixes) {
        if (starts_with(name, p.prefix)) {
            return replace_all(name, p.prefix, p.replacement);
        }
    }
    return name;
}

std::string convert_tensor_name(const std::string & name) {
    // The first matching case decides and its result is not passed to the later ones, so the order
    // of the tests matters.
    if (starts_with(name, "cond_stage_model.") || starts_with(name, "conditioner.embedders.") ||
        ends_with(name, ".vision_model.visual_projection.weight")) {
        return convert_open_clip_to_hf_clip(name);
    }
    if (starts_with(name, "first_stage_model.decoder")) {
        return convert_vae_decoder_name(name);
    }
    if (starts_with(name, "control_model.")) {
        return name.substr(name.find('.') + 1);
    }
    // Tested before the substrings below, since "lora_unet_x.lora_up.weight" contains "lora_up"
    // too but has its layer written with underscores.
    if (starts_with(name, "lora_")) {
        return convert_underscore_lora_name(name);
    }
    // Must precede the diffusers case: a dotted LoRA name can also begin with "unet" or "te", and
    // would there be split at its last dot as an ordinary weight.
    if (contains(name, "lora_up") || contains(name, "lora_down") || contains(name, "lora.up") ||
        contains(name, "lora.down") || contains(name, "lora_linear")) {
        return convert_dotted_lora_name(name);
    }
    // These prefixes have no trailing dot, so "te" also takes in names beginning with
    // "text_model." or "text_encoder.".
    if (starts_with(name, "unet") || starts_with(name, "vae") || starts_with(name, "te")) {
        return convert_diffusers_tensor_name(name);
    }
    return name;
}
