// The speech graphs: the convolution front end, the encoder layers, the cross-attention projection
// and the decoder step, with the runs that fill their inputs and compute them on the state's
// backend. Graph records are built in the metadata buffer of the allocator that places them.
#pragma once

#include "whisper-impl.h"

// n rounded up to a multiple of 256: the cache rows fused attention works on.
template <typename Int> Int whisper_pad256(Int n) {
    return (n + 255) / 256 * 256;
}

// Encoder positions of the state's window: its override when above 0 (at most the model's), else the model's.
int whisper_n_audio_ctx_of(const whisper_context & ctx, const whisper_state & state);

// Nodes a graph of the model may need, and the metadata bytes such a graph takes.
size_t whisper_graph_capacity(const whisper_hparams & hparams);
size_t whisper_graph_meta_size(const whisper_hparams & hparams);

ggml_cgraph * whisper_build_conv_graph(whisper_context & ctx, whisper_state & state);
ggml_cgraph * whisper_build_encoder_graph(whisper_context & ctx, whisper_state & state);
ggml_cgraph * whisper_build_cross_graph(whisper_context & ctx, whisper_state & state);

// Encodes the 2 * n_audio_ctx frames from mel_offset (zeros past the spectrogram's end): front end,
// layers, cross projection into kv_cross. False on a negative offset or a failed allocation or
// compute; also when the abort callback asks for it after the run.
bool whisper_run_encoder(whisper_context & ctx, whisper_state & state, int mel_offset, int n_threads,
                         whisper_abort_callback abort_callback, void * abort_callback_data);

// Tokens at positions n_past.. of sequence 0, logits for the last only. tokens may be null (the ids
// already in the batch stay). False, with the batch untouched, when they do not fit its arrays.
bool whisper_batch_prepare(whisper_batch & batch, const whisper_token * tokens, int n_tokens, int n_past);

// The decoder step over the batch: the full-width graph of n_text_ctx tokens when is_worst_case.
ggml_cgraph * whisper_build_decoder_graph(whisper_context & ctx, whisper_state & state, const whisper_batch & batch,
                                          bool save_alignment_heads_QKs, bool is_worst_case);

// Claims cache cells for the batch, decodes it and copies the logits rows of the tokens that ask for
// them into state.logits. False when the batch is empty or oversized, holds an id outside the
// vocabulary or a position past the text context, finds no free cells, or fails to compute; also
// when the abort callback asks for it after the run.
bool whisper_run_decoder(whisper_context & ctx, whisper_state & state, const whisper_batch & batch, int n_threads,
                         bool save_alignment_heads_QKs, whisper_abort_callback abort_callback,
                         void * abort_callback_data);
