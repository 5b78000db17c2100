// Tensor-name conversion: every supported naming of image-model weights (latent-diffusion and SDXL
// checkpoints, open_clip text encoders, diffusers directories, diffusers-style VAE attention,
// ControlNet, and LoRA files in underscore and dotted styles) to the one internal naming the
// networks are built under. Pure string work over fixed tables; unknown names pass unchanged.
#pragma once

#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

using nested_name_map = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

std::string convert_tensor_name(const std::string & name);

std::string convert_open_clip_to_hf_clip(const std::string & name);
std::string convert_vae_decoder_name(const std::string & name);
// sep is "." or "_"; with "." every separator of a rule's pattern matches any one character.
std::string convert_diffusers_name_to_compvis(std::string key, char sep);
std::string convert_sdxl_lora_name(const std::string & name);

// The mapped layer name, or layer itself when the block kind or the layer is not in the map.
std::string lookup_nested_name(const nested_name_map & map, const std::string & block, const std::string & layer);

// Whole-text match; on success groups holds groups 1..n (empty texts for groups that took no
// part), on failure it is left as it was.
bool regex_match_groups(const std::regex & pattern, const std::string & text, std::vector<std::string> & groups);
