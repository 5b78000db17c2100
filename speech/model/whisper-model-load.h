// Loading a model file into a context, and the backend its weights live on.
#pragma once

#include "whisper-impl.h"

// Reads the model, vocabulary and weights from the loader into ctx (whose parameters are set).
// source_size is the byte count the loader holds, or WHISPER_SOURCE_SIZE_UNKNOWN. False after error
// lines; what was created stays in ctx for its release.
bool whisper_model_load(whisper_loader_source * loader, whisper_context & ctx, int64_t source_size);

// The CUDA backend of params.gpu_device when use_gpu is set and one answers, else the CPU backend.
ggml_backend_t whisper_backend_init(const whisper_context_params & params);

// The shared end of every init form without a state: the context loaded from the loader (whose close
// has run by the time it returns), or null after "failed to load model".
whisper_context * whisper_init_with_params_no_state_sized(whisper_loader_source * loader,
                                                          whisper_context_params params, int64_t source_size);
