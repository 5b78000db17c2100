// The tensor step of a model load: placement of every layer, one weight context per buffer
// type, the architecture's weights, the backend buffers (mapped or allocated) and their data.
#pragma once

#include "llama.h"

#include <cstdint>
#include <vector>

struct llama_model;
struct llama_model_loader;

// False when the progress callback asked to stop; every other failure is a std::runtime_error.
bool llm_load_tensors(llama_model_loader & ml, llama_model & model, int n_gpu_layers, enum llama_split_mode split_mode,
                      int main_gpu, const float * tensor_split, bool use_mlock,
                      llama_progress_callback progress_callback, void * progress_callback_user_data);

// Layer mode: the device of each block (entries 0 .. n_layer - 1) and of the output (entry
// n_layer) for per-device shares; -1 is the host. A device index equal to the share count (no
// split point above) also means the host once mapped to a buffer type.
std::vector<int> llama_layer_devices(int64_t n_layer, int n_gpu_layers, const std::vector<float> & shares);
