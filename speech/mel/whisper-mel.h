// The log-mel spectrogram: Hann-windowed frames of 16 kHz audio, their power spectra through the
// model's mel filter bank, log10 with a floor, then clamped to 8 decades below the peak and scaled.
// The spectrogram covers the audio plus a 30 s silent tail; frames wholly in the tail are not
// transformed. Frames are shared among short-lived worker threads in runs of 16, taken in turn.
#pragma once

#include "mel/whisper-mel-bands.h"
#include "whisper-impl.h"

#include <cstdint>
#include <vector>

constexpr int WHISPER_SAMPLE_RATE = 16000;
constexpr int WHISPER_MEL_TAIL_SAMPLES = 30 * WHISPER_SAMPLE_RATE; // zero samples after the audio

// A framing: F samples per frame every H samples. The head is padded with F/2 reflected samples.
struct whisper_mel_framing {
    int frame_size; // F
    int frame_step; // H
};
constexpr whisper_mel_framing WHISPER_MEL_STANDARD      = { 400, 160 }; // 25 ms every 10 ms
constexpr whisper_mel_framing WHISPER_MEL_PHASE_VOCODER = { 800, 320 }; // 50 ms every 20 ms

// w[i] = 0.5 * (1 - cos(2*pi*i/F)), periodic.
std::vector<float> whisper_hann_window(int frame_size);

// The whole computation into mel (the state's spectrogram); adds its time to state.t_mel_us.
// False, after an error line, for a negative sample count, a null sample array with samples, or a
// filter bank that does not fit the frame (more than F bins, or fewer weights than its size says).
bool whisper_compute_log_mel(whisper_state & state, const float * samples, int n_samples, int frame_size,
                             int frame_step, int n_mel, int n_threads, const whisper_filters & filters,
                             whisper_mel & mel);

// Thread ith's frames: the runs of 16 numbered ith, ith + n_threads, ... The padded signal holds n_samples_w samples
// (reflected head, then the audio); frames that start past them are the silent tail. The filter
// bank comes in the band-vector layout of simd::native.
void whisper_log_mel_worker(int ith, const float * hann, const std::vector<float> & samples, int64_t n_samples_w,
                            int frame_size, int frame_step, int n_threads, const whisper_mel_bank & bank,
                            whisper_mel & mel);

// sum over k < n_fft of power[k] * filter[k]: products in single precision added four at a time in
// single precision, each group (and each leftover product) into a double sum.
double whisper_mel_band_dot(const float * power, const float * filter, int n_fft);
