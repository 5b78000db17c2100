// The key/value caches: set-up in one buffer, and the cell bookkeeping that lets several decoders
// share one self-attention cache (each cell holds a position and the set of sequences that see it).
#pragma once

#include "whisper-impl.h"

// Cells the self-attention cache needs for a window of every decoder (padded to 256); past the
// range of an int for very large text contexts.
int64_t whisper_kv_self_cells(const whisper_hparams & hparams);

// Cells cells of width values for n_layer layers, zeroed; false after error lines.
bool kv_cache_init(whisper_kv_cache & cache, ggml_backend_t backend, ggml_type type, int64_t n_state,
                   int64_t n_layer, int n_cells);

// Every cell free, head 0.
void whisper_kv_cache_reset(whisper_kv_cache & cache);
// Cells of seq_src (at real positions) also become cells of seq_dst; head 0.
void whisper_kv_cache_copy_sequence(whisper_kv_cache & cache, whisper_seq_id seq_src, whisper_seq_id seq_dst);
// Cells at positions p0 and later leave seq_id (every sequence when negative); cells left with no
// sequence become free and head moves to the first of them.
void whisper_kv_cache_remove_sequence(whisper_kv_cache & cache, whisper_seq_id seq_id, whisper_pos p0);
// Claims batch.n_tokens consecutive free cells from the head onward (wrapping) for the batch's
// positions and sequences; false when none are found after testing every cell once.
bool whisper_kv_cache_find_slot(whisper_kv_cache & cache, const whisper_batch & batch);
// One past the highest cell in use (cell 0 not examined), at least 1.
uint32_t whisper_kv_cache_cell_max(const whisper_kv_cache & cache);
