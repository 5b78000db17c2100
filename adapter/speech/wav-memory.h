// A WAV file held in memory, read through libsndfile's virtual I/O: RIFF WAVE (plain or
// extensible) only, its channel count, sample size, rate and frame count, and its frames as
// interleaved 16-bit samples. The adapter's conversion to 16 kHz mono floats sits beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class wav_memory {
public:
    wav_memory();
    ~wav_memory();
    wav_memory(const wav_memory &) = delete;
    wav_memory & operator=(const wav_memory &) = delete;

    // False when the bytes are not a WAV file libsndfile can read.
    bool open(const uint8_t * data, size_t size);

    int     channels() const;
    int     bits_per_sample() const; // 16 only for 16-bit PCM; 0 for encodings without a PCM size
    int     sample_rate() const;
    int64_t total_frames() const;

    // Up to n_frames interleaved frames into out (n_frames * channels() samples); the frames read.
    size_t read_pcm_frames_s16(size_t n_frames, int16_t * out);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Interleaved 16-bit frames to mono floats: mono s / 32768, stereo (l + r) / 65536.
std::vector<float> speech_to_mono(const std::vector<int16_t> & pcm, int channels);

// The audio of a WAV file as 16 kHz mono samples: mono or stereo 16-bit PCM at 1 kHz to 384 kHz,
// its frame count taken from the byte length (the frames past the file's end are silence). False
// after the adapter's message on standard output; debug prints the resampling.
bool speech_decode_wav(const std::vector<uint8_t> & bytes, bool debug, std::vector<float> & samples);

// Linear resampling from rate to 16 kHz: floor(n * 16000 / rate) samples, each between the two
// nearest input samples (the last input copied where it has no right neighbour).
std::vector<float> speech_resample_16k(const std::vector<float> & in, int rate);
