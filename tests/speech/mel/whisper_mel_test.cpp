// The log-mel spectrogram against a plain double-precision reference (direct DFT, explicit mel
// matrix), on generated tones and chirps, short inputs placed against unmapped pages, both framings;
// frame counts, the silent tail, thread-count independence, the band-count check of set_mel, and
// the errors of malformed input.
#include "mel/whisper-mel.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int N_MEL = 80;
constexpr int N_FFT = 201; // power bins of a 400-point frame, 0 to 8 kHz

// Triangular filters evenly spaced on the mel scale over 0 .. 8 kHz, on bins 40 Hz apart.
whisper_filters make_filters(int n_mel, int n_fft) {
    const auto hz_to_mel = [](double hz) { return 2595.0 * log10(1.0 + hz / 700.0); };
    const auto mel_to_hz = [](double mel) { return 700.0 * (pow(10.0, mel / 2595.0) - 1.0); };
    whisper_filters f;
    f.n_mel = n_mel;
    f.n_fft = n_fft;
    f.data.assign((size_t) n_mel * n_fft, 0.0f);
    const double mel_max = hz_to_mel(8000.0);
    for (int b = 0; b < n_mel; b++) {
        const double lo = mel_to_hz(mel_max * b / (n_mel + 1));
        const double mid = mel_to_hz(mel_max * (b + 1) / (n_mel + 1));
        const double hi = mel_to_hz(mel_max * (b + 2) / (n_mel + 1));
        for (int k = 0; k < n_fft; k++) {
            const double hz = 40.0 * k;
            const double w = hz < mid ? (hz - lo) / (mid - lo) : (hi - hz) / (hi - mid);
            f.data[(size_t) b * n_fft + k] = (float) std::max(0.0, w) * 2.0f / (float) (hi - lo) * 100.0f;
        }
    }
    return f;
}

enum class signal_kind { tone, chirp, silence };

// 16 kHz test signals: a 440 Hz tone, or a chirp sweeping 100 Hz .. 7 kHz over the input.
std::vector<float> make_signal(signal_kind kind, int n) {
    std::vector<float> x(n, 0.0f);
    const double duration = n / 16000.0;
    for (int i = 0; i < n; i++) {
        const double t = i / 16000.0;
        if (kind == signal_kind::tone) {
            x[i] = (float) (0.5 * sin(2.0 * M_PI * 440.0 * t));
        } else if (kind == signal_kind::chirp) {
            const double phase = 2.0 * M_PI * (100.0 * t + (7000.0 - 100.0) * t * t / (2.0 * duration));
            x[i] = (float) (0.5 * sin(phase));
        }
    }
    return x;
}

// The spectrogram as defined, in double precision: reflected head (zero where the input is too
// short), the audio, 30 s of zeros; Hann-windowed frames, direct DFT, power, mel matrix, log10 with
// the 1e-10 floor, clamp 8 below the peak, (v + 4) / 4.
whisper_mel reference_mel(const std::vector<float> & x, int frame_size, int frame_step, const whisper_filters & f) {
    const int n = (int) x.size();
    const int pad = frame_size / 2;
    std::vector<double> padded((size_t) n + 480000 + 2 * pad, 0.0);
    for (int k = 0; k < pad; k++) {
        padded[k] = pad - k < n ? x[pad - k] : 0.0;
    }
    for (int i = 0; i < n; i++) {
        padded[pad + i] = x[i];
    }
    whisper_mel mel;
    mel.n_mel = f.n_mel;
    mel.n_len = (int) ((padded.size() - frame_size) / frame_step);
    mel.n_len_audio = 1 + (n + pad - frame_size) / frame_step;
    mel.data.assign((size_t) mel.n_len * f.n_mel, 0.0f);

    std::vector<double> window(frame_size);
    for (int i = 0; i < frame_size; i++) {
        window[i] = 0.5 * (1.0 - cos(2.0 * M_PI * i / frame_size));
    }
    std::vector<double> power(f.n_fft);
    double peak = -1e20;
    std::vector<double> raw(mel.data.size());
    for (int i = 0; i < mel.n_len; i++) {
        const double * seg = padded.data() + (size_t) i * frame_step;
        const bool silent = std::all_of(seg, seg + frame_size, [](double v) { return v == 0.0; });
        for (int j = 0; j < f.n_fft; j++) {
            double re = 0.0;
            double im = 0.0;
            if (!silent) {
                for (int t = 0; t < frame_size; t++) {
                    const double angle = 2.0 * M_PI * (double) ((long long) j * t % frame_size) / frame_size;
                    re += seg[t] * window[t] * cos(angle);
                    im -= seg[t] * window[t] * sin(angle);
                }
            }
            power[j] = re * re + im * im;
        }
        for (int b = 0; b < f.n_mel; b++) {
            double sum = 0.0;
            for (int j = 0; j < f.n_fft; j++) {
                sum += power[j] * f.data[(size_t) b * f.n_fft + j];
            }
            const double v = log10(std::max(sum, 1e-10));
            raw[(size_t) b * mel.n_len + i] = v;
            peak = std::max(peak, v);
        }
    }
    for (size_t i = 0; i < raw.size(); i++) {
        mel.data[i] = (float) ((std::max(raw[i], peak - 8.0) + 4.0) / 4.0);
    }
    return mel;
}

// Samples copied so that the first sits right after an unmapped page and, separately, so that the
// last sits right before one: a read outside the input faults.
class guarded_samples {
public:
    explicit guarded_samples(const std::vector<float> & x) {
        page_ = (size_t) sysconf(_SC_PAGESIZE);
        // Room for two copies that do not overlap.
        data_pages_ = 2 * ((x.size() * sizeof(float) + page_ - 1) / page_) + 1;
        size_ = (data_pages_ + 2) * page_;
        base_ = (char *) mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base_, MAP_FAILED);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + (data_pages_ + 1) * page_, page_, PROT_NONE);
        n_ = x.size();
        at_start_ = (float *) (base_ + page_);
        at_end_ = (float *) (base_ + (data_pages_ + 1) * page_) - n_;
        std::copy(x.begin(), x.end(), at_start_);  // an empty signal has no data pointer to copy from
        std::copy(x.begin(), x.end(), at_end_);
    }
    ~guarded_samples() { munmap(base_, size_); }
    const float * at_start() const { return at_start_; }
    const float * at_end() const { return at_end_; }

private:
    size_t page_ = 0;
    size_t data_pages_ = 0;
    size_t size_ = 0;
    size_t n_ = 0;
    char * base_ = nullptr;
    float * at_start_ = nullptr;
    float * at_end_ = nullptr;
};

// Collects the engine's log lines while alive.
class log_capture {
public:
    log_capture() { whisper_log_set(&log_capture::sink, this); }
    ~log_capture() { whisper_log_set(nullptr, nullptr); }
    const std::vector<std::string> & lines() const { return lines_; }

private:
    static void sink(enum ggml_log_level level, const char * text, void * user_data) {
        if (level == GGML_LOG_LEVEL_ERROR) {
            static_cast<log_capture *>(user_data)->lines_.push_back(text);
        }
    }
    std::vector<std::string> lines_;
};

class WhisperMel : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.model.filters = make_filters(N_MEL, N_FFT);
        ctx.state = &state;
    }
    // The state is the fixture's own: the context must not release it.
    void TearDown() override { ctx.state = nullptr; }
    whisper_state state;
    whisper_context ctx;
};

struct mel_case {
    const char * name;
    signal_kind kind;
    int n_samples;
    bool phase_vocoder;
};

TEST_ROW_NAME(mel_case, name)

class WhisperMelReference : public WhisperMel, public ::testing::WithParamInterface<mel_case> {};

TEST_P(WhisperMelReference, MatchesDoubleReference) {
    const mel_case & c = GetParam();
    const whisper_mel_framing framing = c.phase_vocoder ? WHISPER_MEL_PHASE_VOCODER : WHISPER_MEL_STANDARD;
    const std::vector<float> x = make_signal(c.kind, c.n_samples);
    const whisper_mel expected = reference_mel(x, framing.frame_size, framing.frame_step, ctx.model.filters);

    const guarded_samples guarded(x);
    for (const float * samples : { guarded.at_start(), guarded.at_end() }) {
        const int rc = c.phase_vocoder ? whisper_pcm_to_mel_phase_vocoder(&ctx, samples, c.n_samples, 3)
                                       : whisper_pcm_to_mel(&ctx, samples, c.n_samples, 3);
        ASSERT_EQ(rc, 0);
        const whisper_mel & mel = state.mel;
        ASSERT_EQ(mel.n_mel, N_MEL);
        // 30 s of tail at H samples per frame, plus the audio's own frames.
        EXPECT_EQ(mel.n_len, (c.n_samples + 480000) / framing.frame_step);
        EXPECT_EQ(mel.n_len, expected.n_len);
        EXPECT_EQ(mel.n_len_audio, expected.n_len_audio);
        ASSERT_EQ(mel.data.size(), expected.data.size());

        // Single-precision rounding is about 1e-7 of a frame's peak amplitude; a band above the
        // clamp (8 decades below the peak power) carries at least 1e-4 of it, so its power is good
        // to about 1e-3 relative: under 1e-3 in log10, under 3e-4 after the scaling by 1/4 (4e-5
        // is seen on these signals).
        for (size_t i = 0; i < mel.data.size(); i++) {
            ASSERT_NEAR(mel.data[i], expected.data[i], 3e-4)
                << "band " << i / mel.n_len << ", frame " << i % mel.n_len;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, WhisperMelReference,
    ::testing::Values(mel_case{ "empty", signal_kind::tone, 0, false },
                      mel_case{ "one_sample", signal_kind::chirp, 1, false },
                      mel_case{ "shorter_than_head", signal_kind::tone, 150, false },
                      mel_case{ "head_exactly", signal_kind::tone, 200, false },
                      mel_case{ "head_plus_one", signal_kind::tone, 201, false },
                      mel_case{ "one_frame", signal_kind::chirp, 400, false },
                      mel_case{ "tone_half_second", signal_kind::tone, 8000, false },
                      mel_case{ "chirp_one_second", signal_kind::chirp, 16000, false },
                      mel_case{ "chirp_odd_length", signal_kind::chirp, 12345, false },
                      mel_case{ "vocoder_head_plus_one", signal_kind::tone, 401, true },
                      mel_case{ "vocoder_head_short", signal_kind::chirp, 300, true },
                      mel_case{ "vocoder_chirp", signal_kind::chirp, 16000, true }),
    test_names::param_name);

TEST_F(WhisperMel, ResultDoesNotDependOnThreadCount) {
    const std::vector<float> x = make_signal(signal_kind::chirp, 3 * 16000 + 77);
    ASSERT_EQ(whisper_pcm_to_mel(&ctx, x.data(), (int) x.size(), 1), 0);
    const std::vector<float> single = state.mel.data;
    // 300 is more threads than runs of frames.
    for (int n_threads : { 2, 3, 8, 300 }) {
        ASSERT_EQ(whisper_pcm_to_mel(&ctx, x.data(), (int) x.size(), n_threads), 0);
        ASSERT_EQ(state.mel.data, single) << n_threads << " threads";
    }
}

TEST_F(WhisperMel, ThirtySecondsTransformTheAudioFramesOnly) {
    const std::vector<float> x = make_signal(signal_kind::chirp, 480000);
    ASSERT_EQ(whisper_pcm_to_mel(&ctx, x.data(), (int) x.size(), 4), 0);
    const whisper_mel & mel = state.mel;
    EXPECT_EQ(mel.n_len, 6000);
    EXPECT_EQ(mel.n_len_audio, 2999);

    // Frames from 3002 on are silent: raw -10, which lies under the clamp of a loud input, so they
    // hold the clamp value (m - 8 + 4) / 4 = the spectrogram's minimum. Frame 3001 still holds audio.
    const float lowest = *std::min_element(mel.data.begin(), mel.data.end());
    const float highest = *std::max_element(mel.data.begin(), mel.data.end());
    EXPECT_NEAR(highest - lowest, 2.0f, 1e-6f);
    float frame_3001_max = lowest;
    for (int b = 0; b < N_MEL; b++) {
        frame_3001_max = std::max(frame_3001_max, mel.data[(size_t) b * mel.n_len + 3001]);
        for (int i = 3002; i < mel.n_len; i++) {
            ASSERT_EQ(mel.data[(size_t) b * mel.n_len + i], lowest) << b << " " << i;
        }
    }
    EXPECT_GT(frame_3001_max, lowest);
}

TEST_F(WhisperMel, SilenceIsMinusOneAndAHalf) {
    const std::vector<float> x = make_signal(signal_kind::silence, 5000);
    ASSERT_EQ(whisper_pcm_to_mel(&ctx, x.data(), (int) x.size(), 2), 0);
    for (float v : state.mel.data) {
        ASSERT_EQ(v, -1.5f);
    }
}

TEST_F(WhisperMel, TimeIsAddedToTheState) {
    state.t_mel_us = 5;
    const std::vector<float> x = make_signal(signal_kind::tone, 16000);
    ASSERT_EQ(whisper_pcm_to_mel_with_state(&ctx, &state, x.data(), (int) x.size(), 1), 0);
    EXPECT_GE(state.t_mel_us, 5);
}

TEST_F(WhisperMel, SetMelStoresValuesUnchanged) {
    std::vector<float> data((size_t) 7 * N_MEL);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (float) i * 0.5f - 3.0f;
    }
    ASSERT_EQ(whisper_set_mel(&ctx, data.data(), 7, N_MEL), 0);
    EXPECT_EQ(state.mel.n_len, 7);
    EXPECT_EQ(state.mel.n_len_audio, 7);
    EXPECT_EQ(state.mel.n_mel, N_MEL);
    EXPECT_EQ(state.mel.data, data);
}

TEST_F(WhisperMel, SetMelRejectsWrongBandCountAndKeepsTheState) {
    const std::vector<float> x = make_signal(signal_kind::tone, 4000);
    ASSERT_EQ(whisper_pcm_to_mel(&ctx, x.data(), (int) x.size(), 1), 0);
    const whisper_mel before = state.mel;

    const std::vector<float> data((size_t) 10 * 79, 1.0f);
    const log_capture log;
    EXPECT_EQ(whisper_set_mel_with_state(&ctx, &state, data.data(), 10, 79), -1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "whisper_set_mel_with_state: invalid number of mel bands: 79 (expected 80)\n");
    // A negative frame count, or frames without data, is no spectrogram either.
    EXPECT_EQ(whisper_set_mel_with_state(&ctx, &state, data.data(), -1, N_MEL), -1);
    EXPECT_EQ(whisper_set_mel_with_state(&ctx, &state, nullptr, 3, N_MEL), -1);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[1].rfind("whisper_set_mel_with_state: invalid spectrogram: -1 frames at ", 0), 0u);
    EXPECT_EQ(log.lines()[2].rfind("whisper_set_mel_with_state: invalid spectrogram: 3 frames at ", 0), 0u);
    EXPECT_EQ(whisper_set_mel_with_state(&ctx, nullptr, data.data(), 10, N_MEL), -1);
    EXPECT_EQ(log.lines().back(), "whisper_set_mel_with_state: no context or state\n");
    EXPECT_EQ(state.mel.n_len, before.n_len);
    EXPECT_EQ(state.mel.n_len_audio, before.n_len_audio);
    EXPECT_EQ(state.mel.data, before.data);
}

struct failure_case {
    const char * name;
    int n_samples;
    bool null_samples;
    int n_fft;        // of the context's filter bank
    bool phase_vocoder;
    bool has_state;   // of the context
    const char * last_line;
};

TEST_ROW_NAME(failure_case, name)

class WhisperMelFailure : public WhisperMel, public ::testing::WithParamInterface<failure_case> {};

TEST_P(WhisperMelFailure, ReportsAndReturnsMinusOne) {
    const failure_case & c = GetParam();
    ctx.model.filters = make_filters(N_MEL, c.n_fft);
    if (!c.has_state) {
        ctx.state = nullptr;
    }
    const std::vector<float> x = make_signal(signal_kind::tone, 1000);
    const float * samples = c.null_samples ? nullptr : x.data();
    const log_capture log;
    const int rc = c.phase_vocoder ? whisper_pcm_to_mel_phase_vocoder(&ctx, samples, c.n_samples, 2)
                                   : whisper_pcm_to_mel(&ctx, samples, c.n_samples, 2);
    EXPECT_EQ(rc, -1);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), c.last_line);
    EXPECT_TRUE(state.mel.data.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WhisperMelFailure,
    ::testing::Values(
        failure_case{ "negative_count", -1, false, N_FFT, false, true,
                      "whisper_pcm_to_mel_with_state: failed to compute mel spectrogram\n" },
        failure_case{ "null_samples", 1000, true, N_FFT, true, true,
                      "whisper_pcm_to_mel_phase_vocoder_with_state: failed to compute mel spectrogram\n" },
        failure_case{ "bank_wider_than_frame", 1000, false, 401, false, true,
                      "whisper_pcm_to_mel_with_state: failed to compute mel spectrogram\n" },
        failure_case{ "no_default_state", 1000, false, N_FFT, false, false,
                      "whisper_pcm_to_mel: the context has no default state\n" }),
    test_names::param_name);

TEST_F(WhisperMel, PhaseVocoderTakesABankUpToItsFrameSize) {
    // 800-point frames have 800 bins: a 401-bin bank fits them though not the standard frames.
    ctx.model.filters = make_filters(N_MEL, 401);
    const std::vector<float> x = make_signal(signal_kind::chirp, 4000);
    EXPECT_EQ(whisper_pcm_to_mel_phase_vocoder(&ctx, x.data(), (int) x.size(), 2), 0);
    EXPECT_EQ(state.mel.n_len, (4000 + 480000) / 320);
}

TEST(WhisperMelBands, VectorLanesSumLikeTheScalarDot) {
    // Band counts around the vector width and bin counts with 0 to 3 leftovers after the groups.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(0.0f, 50.0f);
    for (int n_mel : { 1, 7, 8, 9, 80 }) {
        for (int n_fft : { 0, 1, 4, 6, 201 }) {
            whisper_filters f = make_filters(n_mel, n_fft);
            std::vector<float> power(n_fft);
            for (float & p : power) {
                p = dist(rng) * dist(rng);
            }
            const whisper_mel_bank wide = whisper_mel_bank_init(f, n_mel, simd::native::width);
            const whisper_mel_bank narrow = whisper_mel_bank_init(f, n_mel, simd::scalar::width);
            std::vector<double> wide_sums(wide.n_mel_pad);
            std::vector<double> narrow_sums(narrow.n_mel_pad);
            whisper_mel_bands<simd::native>(wide, power.data(), wide_sums.data());
            whisper_mel_bands<simd::scalar>(narrow, power.data(), narrow_sums.data());
            for (int b = 0; b < n_mel; b++) {
                const double expected = whisper_mel_band_dot(power.data(), f.data.data() + (size_t) b * n_fft, n_fft);
                ASSERT_EQ(wide_sums[b], expected) << n_mel << " bands, " << n_fft << " bins, band " << b;
                ASSERT_EQ(narrow_sums[b], expected) << n_mel << " bands, " << n_fft << " bins, band " << b;
            }
            for (int b = n_mel; b < wide.n_mel_pad; b++) {
                ASSERT_EQ(wide_sums[b], 0.0) << "padding band " << b;
            }
        }
    }
}

TEST_F(WhisperMel, BandDotGroupsByFour) {
    // Products rounded to float, groups of four summed in float, groups and leftovers in double.
    const float power[6] = { 1.0f, 1e8f, -1e8f, 1.0f, 3.0f, 0.25f };
    const float filter[6] = { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    // (1 + 1e8) rounds to 1e8 in float, so the first group is 1; then 3 and 0.25 in double.
    EXPECT_EQ(whisper_mel_band_dot(power, filter, 6), 1.0 + 3.0 + 0.25);
    EXPECT_EQ(whisper_mel_band_dot(power, filter, 0), 0.0);
}

} // namespace
