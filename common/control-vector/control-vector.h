// Control-vector files: GGUF files of one-dimensional F32 tensors of the model's width, the
// tensor "direction.<L>" holding the vector of layer L (from 1). Loading scales each file's
// vectors by its strength and sums the files into one layer-major array for
// llama_control_vector_apply. Problems are reported on standard error and by a width of -1.
#pragma once

#include "params/gpt-params.h"

#include <cstdint>
#include <vector>

// Layer numbers above this fail the file: no model has as many layers, and the result holds a
// row for every layer up to the highest.
constexpr int32_t LLAMA_CONTROL_VECTOR_MAX_LAYER = 4096;

struct llama_control_vector_load_result {
    int32_t            n_embd; // -1: nothing was loaded
    std::vector<float> data;   // n_embd values per layer 1 .. H, H the highest layer of the files
};

// One file: its width and its vectors times its strength ({-1, {}} with a message on failure).
llama_control_vector_load_result llama_control_vector_load_one(const llama_control_vector_load_info & load_info);

// The files in order, summed; a file that fails or does not match the dimensions of the ones
// before it ends the load with the sum so far.
llama_control_vector_load_result llama_control_vector_load(
    const std::vector<llama_control_vector_load_info> & load_infos);
