// The emphasis syntax of prompts: "(text)" weighs text 1.1, "[text]" 1/1.1, "(text:1.5)" 1.5;
// nesting multiplies, "\(" is a literal parenthesis. A prompt becomes (text, weight) pieces.
#pragma once

#include <string>
#include <utility>
#include <vector>

std::vector<std::pair<std::string, float>> parse_prompt_attention(const std::string & text);
