// A loaded speech model: weights and hyper-parameters, vocabulary, the creation parameters, the
// backend holding the weights (and every state's caches and compute buffers), and the optional
// default state. Read-only once loaded, so several states may run on it at once.
#pragma once

#include "model/whisper-model.h"
#include "state/whisper-state.h"

#include <string>

struct whisper_context {
    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;

    ggml_type wtype = GGML_TYPE_F16; // of the large weight matrices
    ggml_type itype = GGML_TYPE_F16; // of the key/value caches

    whisper_context_params params;

    whisper_model model;
    whisper_vocab vocab;

    whisper_state * state = nullptr; // the default state, or null

    whisper_backend_ptr backend;

    std::string path_model;

    // The default state first: its caches and buffers live on this context's backend.
    ~whisper_context();
};
