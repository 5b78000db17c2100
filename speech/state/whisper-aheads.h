// Alignment heads for DTW token timestamps: the built-in presets, the heads of one text layer under
// the context's choice, and the per-layer masks that select them in the decoder graph.
#pragma once

#include "whisper-impl.h"

#include <map>
#include <vector>

// The built-in presets (WHISPER_AHEADS_TINY_A to WHISPER_AHEADS_LARGE_C).
const std::map<int, whisper_aheads> & whisper_aheads_presets();

// The alignment heads of text layer il among n_text_layer layers of n_head heads, in table order.
std::vector<int32_t> whisper_aheads_by_layer(const whisper_context_params & params, int il, int n_text_layer,
                                             int n_head);

// One mask per text layer (null for a layer without alignment heads), in one buffer of backend.
bool aheads_masks_init(const whisper_context_params & params, const whisper_hparams & hparams,
                       whisper_aheads_masks & masks, ggml_backend_t backend);
