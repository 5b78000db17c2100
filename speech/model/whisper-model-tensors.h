// The tensors of a whisper model: names, shapes and element types from the hyper-parameters, each
// bound to its field of the model record.
#pragma once

#include "model/whisper-model.h"

#include <string>
#include <vector>

struct whisper_tensor_spec {
    std::string   name;
    int           n_dims;
    int64_t       ne[4];
    ggml_type     type;
    ggml_tensor ** field;
};

// Every tensor of the model, sizing its layer lists first. wtype is the type of the large matrices;
// the convolution kernels are F32 when it is F32 and F16 otherwise.
std::vector<whisper_tensor_spec> whisper_model_tensor_specs(whisper_model & model, ggml_type wtype);

// Bytes of one tensor, or -1 when the count overflows 64 bits.
int64_t whisper_tensor_spec_bytes(const whisper_tensor_spec & spec);
