// The spectrogram's Fourier transform: a radix-2 recursion down to odd lengths, which are transformed
// directly. Angles of lengths that divide 400 come from process-wide 400-entry sine and cosine
// tables, so the standard 400-point frame never calls a trigonometric function.
// Output: N complex values as interleaved (real, imaginary) pairs.
#pragma once

#include <vector>

constexpr int WHISPER_SIN_COS_N_COUNT = 400;

// Entry i holds sin and cos of 2*pi*i/400. Built once, on first use, safely from any thread;
// read-only afterwards.
struct whisper_sin_cos_table {
    float sin_vals[WHISPER_SIN_COS_N_COUNT];
    float cos_vals[WHISPER_SIN_COS_N_COUNT];
};
const whisper_sin_cos_table & whisper_sin_cos();

// Makes sure the tables exist before any transform runs (state creation calls it).
void whisper_fill_sin_cos_table();

// cos and sin of 2*pi*m/N: the table entry (m * 400/N) mod 400 when N divides 400, else the
// single-precision functions of the angle.
void whisper_twiddle(const whisper_sin_cos_table & table, long long m, int N, float & c, float & s);

// The transform used by the spectrogram: out is resized to 2N. No allocation beyond out.
void whisper_fft(const float * in, int N, std::vector<float> & out); // in: [N], out: [2, N]

// The same recursion written plainly, with a fresh vector at every level: the oracle the
// transform above must match bit for bit.
void whisper_fft_ref(const std::vector<float> & in, std::vector<float> & out); // in: [N], out: [2, N]
