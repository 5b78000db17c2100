// The older formats' engines behind the adapter: one case per engine in each of three switches
// (load with its retry tests and warm-up, evaluation of a batch, release). The records, the
// shared vocabulary (legacy_vocab) and mem_per_token are process-wide; one model is loaded at a
// time. See /work/notes/coord-adapter.md for adding a format.
#pragma once

#include "load/load-model.h"
#include "load/load-setup.h"

#include <cstdint>
#include <vector>

// Loads a file of an older format (the common set-up has run): the engine's loader, then its
// warm-up and check evaluations. LOAD_RETRY asks load_model to try the family's next format;
// formats without an engine here, and unknown files, answer LOAD_FAIL with a message.
LoadResult load_legacy_model(const load_model_inputs & inputs, FileFormat format, int32_t context_size,
                             const rope_values & rope);

// GGJT v3 LLaMA files (format 5) on the v3 engine (load/load-llama-v3.cpp): context, optional LoRA
// adapter, warm-up. Sets llama_ctx_v3 and n_vocab.
LoadResult load_llama_v3_model(const load_model_inputs & inputs, const rope_values & rope);

// Older LLaMA files (formats 1 to 4) on the llama_v2 engine (load/load-llama-v2.cpp): block layout,
// context, optional LoRA adapter, warm-up. Sets llama_ctx_v2 and n_vocab.
LoadResult load_llama_v2_model(const load_model_inputs & inputs, FileFormat format);

// Evaluates ids at position at with the loaded engine; the last position's logits land in
// `logits`. False when the engine refuses (the caller reports the position). Without
// `needs_logits` an engine that can (RWKV) only advances its state. A prompt batch in batch mode
// takes the batch mode's thread count.
bool evaluate_legacy(const std::vector<int32_t> & ids, int32_t at, bool needs_logits = true,
                     bool batch_mode = false);

// Before a request's first evaluation, after context reuse: RWKV starts from a fresh state at
// n_past 0, else from the state the last evaluation left; a prompt reused to its end gets the
// context's last id back, to be evaluated again from the state before it.
void start_legacy_request(std::vector<int32_t> & prompt_tokens);

// Frees the tensor context of whichever older model is loaded.
void release_legacy_models();

// The name of a format's family and version, for messages ("GGJT v3 LLaMA", "GPT-2", ...).
const char * file_format_name(FileFormat format);

// True for the formats whose tokens come from legacy_vocab (GPT-J, GPT-2, GPT-NeoX, MPT, RWKV).
bool uses_legacy_vocab(FileFormat format);
