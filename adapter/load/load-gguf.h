// Loading by engine: GGUF files on the current engine, and the refusal of the older formats
// whose engines this library does not have.
#pragma once

#include "load/load-model.h"
#include "load/load-setup.h"

// The GGUF branch of gpttype_load_model, after the common set-up filled adapter_params: model,
// context, LoRA adapter, projector, warm-up.
LoadResult load_gguf_model(const load_model_inputs & inputs, const rope_values & rope);

// Formats of the older engines, and unknown files: LOAD_FAIL with a message naming the format.
LoadResult load_legacy_model(FileFormat format);

// The name of a format's family and version, for messages ("GGJT v3 LLaMA", "GPT-2", ...).
const char * file_format_name(FileFormat format);
