// Saving and restoring a context's state: the whole-context blob (generator, outputs, cache) and
// the state of one sequence, each with an internal form that the file formats build on. Restores
// read from a known number of bytes and change nothing unless the whole input is accepted.
#pragma once

#include "llama.h"

#include <cstddef>
#include <cstdint>

struct llama_context;
struct llama_data_context;
struct llama_hparams;

// Elements of one cache cell's K and V rows: the attention widths of a normal cache, the
// convolution and scan states of a recurrent one.
uint32_t llama_cache_k_width(const llama_hparams & hparams);
uint32_t llama_cache_v_width(const llama_hparams & hparams);

// Applies a pending K shift or state copy, as the next decode would: the saved forms carry no
// pending update, so without it a restore would get keys rotated for the old positions, or a
// copied sequence without its state. Throws std::runtime_error when the update fails, and for a
// cache an earlier failed update left inconsistent: its tensors may be half rotated or half moved,
// and a restore would hand them on as a sound cache.
void llama_state_settle_cache(llama_context & ctx);

// Writes the blob through data_ctx, after waiting for pending evaluation and settling the cache;
// throws what the writer throws.
void llama_state_get_data_internal(llama_context * ctx, llama_data_context * data_ctx);

// Restores the blob in the size bytes at src and returns the bytes it took; with must_use_all the
// blob must end exactly at src + size (the file forms), otherwise it may end before. A refused
// blob throws llama_state_refusal and leaves the context as it was.
size_t llama_state_set_data_internal(llama_context & ctx, const uint8_t * src, size_t size, bool must_use_all);

// The same for the state of one sequence, restored into dest_seq_id.
size_t llama_state_seq_get_data_internal(llama_context & ctx, llama_data_context & data_ctx, llama_seq_id seq_id);
size_t llama_state_seq_set_data_internal(llama_context & ctx, const uint8_t * src, size_t size,
                                         llama_seq_id dest_seq_id, bool must_use_all);
// The most bytes a sequence state of this context can take (every cell in the sequence).
size_t llama_state_seq_max_size(const llama_context & ctx);
