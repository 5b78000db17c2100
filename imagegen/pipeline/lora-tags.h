// Prompt LoRA tags "<lora:name:multiplier>": found by a scanner of the tag's grammar (the first tag
// of the remaining prompt each time, so text around a removed tag can form a new one), removed from
// the prompt and summed per name.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

// (name -> summed multiplier, the prompt without its tags). Tags with a zero multiplier, one that
// is not a number, or a name that could leave the LoRA folder ("/", "\", "..") are removed from the
// prompt and not counted (the last two logged).
std::pair<std::unordered_map<std::string, float>, std::string> extract_and_remove_lora(std::string text);

// Whether a tag's name stays inside the LoRA folder when joined to it.
bool lora_name_is_safe(const std::string & name);
