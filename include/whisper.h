// The speech engine's flat interface (C linkage, prefix whisper_). So far it holds the log-mel
// spectrogram entries and the engine's log callback; the model, state and transcription functions
// join it as they are built. Contexts and states are opaque to callers.
#pragma once

#include "ggml.h"

#define WHISPER_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct whisper_context;
struct whisper_state;

// Log-mel spectrogram of 16 kHz mono samples into the state (or the context's default state).
// 25 ms frames every 10 ms; the phase-vocoder forms use 50 ms frames every 20 ms.
// Return 0, or -1 after an error line in the log.
WHISPER_API int whisper_pcm_to_mel_with_state(struct whisper_context * ctx, struct whisper_state * state,
                                              const float * samples, int n_samples, int n_threads);
WHISPER_API int whisper_pcm_to_mel(struct whisper_context * ctx, const float * samples, int n_samples, int n_threads);
WHISPER_API int whisper_pcm_to_mel_phase_vocoder_with_state(struct whisper_context * ctx, struct whisper_state * state,
                                                            const float * samples, int n_samples, int n_threads);
WHISPER_API int whisper_pcm_to_mel_phase_vocoder(struct whisper_context * ctx, const float * samples, int n_samples,
                                                 int n_threads);

// Store a spectrogram computed elsewhere: n_mel bands of n_len frames, band-major, taken as they are.
// Return 0, or -1 when n_mel is not the model's band count (the state is then left as it was).
WHISPER_API int whisper_set_mel_with_state(struct whisper_context * ctx, struct whisper_state * state,
                                           const float * data, int n_len, int n_mel);
WHISPER_API int whisper_set_mel(struct whisper_context * ctx, const float * data, int n_len, int n_mel);

// Every speech message goes through one process-wide callback; null restores the standard-error one.
WHISPER_API void whisper_log_set(ggml_log_callback log_callback, void * user_data);

#ifdef __cplusplus
}

// A callback that discards every message (the speech adapter silences the engine with it).
WHISPER_API void cb_log_disable(enum ggml_log_level level, const char * text, void * user_data);
#endif
