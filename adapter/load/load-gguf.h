// Loading GGUF files on the current engine (the older formats: load/legacy-load.h).
#pragma once

#include "load/load-model.h"
#include "load/load-setup.h"

// The GGUF branch of gpttype_load_model, after the common set-up filled adapter_params: model,
// context, LoRA adapter, projector, warm-up.
LoadResult load_gguf_model(const load_model_inputs & inputs, const rope_values & rope);
