// Spectrogram throughput: seconds of 16 kHz audio per second (and frames per second) for 30 s of a
// chirp with an 80-band bank, by thread count and framing; the transform alone in frames per second,
// beside the plain recursion it replaces.
#include "mel/whisper-fft.h"
#include "mel/whisper-mel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Triangular bands on the mel scale over the first n_fft bins; the values only need to be typical.
whisper_filters bench_filters(int n_mel, int n_fft) {
    whisper_filters f;
    f.n_mel = n_mel;
    f.n_fft = n_fft;
    f.data.assign((size_t) n_mel * n_fft, 0.0f);
    const auto mel_of_bin = [n_fft](int k) { return log10(1.0 + 8000.0 * k / (n_fft - 1) / 700.0); };
    const double top = mel_of_bin(n_fft - 1);
    for (int b = 0; b < n_mel; b++) {
        const double lo = top * b / (n_mel + 1);
        const double mid = top * (b + 1) / (n_mel + 1);
        const double hi = top * (b + 2) / (n_mel + 1);
        for (int k = 0; k < n_fft; k++) {
            const double m = mel_of_bin(k);
            const double w = m < mid ? (m - lo) / (mid - lo) : (hi - m) / (hi - mid);
            f.data[(size_t) b * n_fft + k] = (float) std::fmax(0.0, w);
        }
    }
    return f;
}

std::vector<float> bench_chirp(int n) {
    std::vector<float> x(n);
    const double duration = n / 16000.0;
    for (int i = 0; i < n; i++) {
        const double t = i / 16000.0;
        x[i] = (float) (0.5 * sin(2.0 * M_PI * (100.0 * t + 6900.0 * t * t / (2.0 * duration))));
    }
    return x;
}

// args: thread count, 1 for the phase-vocoder framing.
void BM_whisper_log_mel(benchmark::State & st) {
    const int n_threads = (int) st.range(0);
    const whisper_mel_framing framing = st.range(1) ? WHISPER_MEL_PHASE_VOCODER : WHISPER_MEL_STANDARD;
    const int n_samples = 30 * WHISPER_SAMPLE_RATE;
    const std::vector<float> x = bench_chirp(n_samples);
    const whisper_filters filters = bench_filters(80, 201);
    whisper_state state;
    for (auto _ : st) {
        whisper_compute_log_mel(state, x.data(), n_samples, framing.frame_size, framing.frame_step, filters.n_mel,
                                n_threads, filters, state.mel);
        benchmark::DoNotOptimize(state.mel.data.data());
    }
    // Frames that carry audio; the silent tail costs next to nothing.
    const double frames = (double) n_samples / framing.frame_step;
    st.counters["audio_s/s"] = benchmark::Counter(30.0 * st.iterations(), benchmark::Counter::kIsRate);
    st.counters["frames/s"] = benchmark::Counter(frames * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_whisper_log_mel)
    ->ArgNames({ "threads", "vocoder" })
    ->Args({ 1, 0 })
    ->Args({ 4, 0 })
    ->Args({ 8, 0 })
    ->Args({ 1, 1 })
    ->Args({ 4, 1 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// arg: transform length; second arg 1 for the plain recursion.
void BM_whisper_fft(benchmark::State & st) {
    const int n = (int) st.range(0);
    const bool plain = st.range(1) != 0;
    std::vector<float> x = bench_chirp(n);
    std::vector<float> out;
    for (auto _ : st) {
        if (plain) {
            whisper_fft_ref(x, out);
        } else {
            whisper_fft(x.data(), n, out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["frames/s"] = benchmark::Counter((double) st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_whisper_fft)->ArgNames({ "n", "plain" })->Args({ 400, 0 })->Args({ 400, 1 })->Args({ 800, 0 })->Args({ 800, 1 });

} // namespace
