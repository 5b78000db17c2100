// The checking pass of a LoRA application: which model weights an adapter changes, with every
// condition the computation relies on checked for all of them before the first weight is
// written, so a refused adapter leaves the model unchanged.
#pragma once

#include "lora/lora-file.h"

#include "ggml.h"

#include <vector>

struct llama_model;
struct llama_model_loader;

// One weight to change: W (in the model) += scaling * B*A, starting from the base model's
// weight when there is one.
struct lora_weight_update {
    ggml_tensor *            weight; // the model's tensor, written at the end
    const ggml_tensor *      start;  // the tensor whose values the sum starts from: base or weight
    const lora_tensor_meta * a;
    const lora_tensor_meta * b;
};

// Pairs each model weight (in the model's list order) that has both factors in the index with
// them. False, with the reason on the log, when any pair cannot be applied: factor ranks that
// differ, shapes that do not fit a two-dimensional weight, a weight missing from the base model
// or shaped differently there, a type whose rows cannot be written back, or weights that lie in
// the read-only file mapping. base may be null.
bool lora_plan_updates(const llama_model & model, const lora_file_index & index, const llama_model_loader * base,
                       std::vector<lora_weight_update> & plan);
