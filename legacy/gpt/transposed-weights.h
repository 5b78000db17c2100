// The transposed-weights test of the oldest GPT-J and GPT-2 loaders.
#pragma once

#include <string>

// True for the tensor names whose weights the oldest GPT-J and GPT-2 files store transposed.
bool should_transpose_layer(const std::string & name);
