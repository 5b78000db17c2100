// The computation of one LoRA weight update, and the whole application behind
// llama_model_apply_lora_from_file.
#pragma once

#include "llama.h"

#include "ggml.h"

// Builds, in ctx, the sum start + scaling * B*A (a: [k, n_in], b: [k, n_out], start: [n_in,
// n_out]) held in start's type, then converted to out_type when that differs. Nodes are named
// "BA", "BA_scaled" (only when scaling is not exactly 1), "r_add" and "r_cast". Returns the
// result; start is updated in place.
ggml_tensor * lora_build_update(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * start,
                                float scaling, ggml_type out_type);

// Same arguments and results as llama_model_apply_lora_from_file; read errors of the files are
// runtime errors, everything else is logged and gives 1.
int llama_apply_lora_from_file_internal(llama_model & model, const char * path_lora, float scale,
                                        const char * path_base_model, int n_threads);
