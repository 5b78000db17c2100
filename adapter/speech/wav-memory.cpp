// libsndfile over a byte buffer: the virtual I/O callbacks read from memory and refuse writes.
#include "speech/wav-memory.h"

#include <sndfile.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

// Lets libsndfile parse a WAV file that sits in a caller's buffer, and turns its audio into 16 kHz
// mono floats. The library gets the address of this state as its user pointer, and the callbacks
// serve its reads and seeks from the buffer through one shared position. A successful open has to
// come before frames are read. speech_decode_wav runs the whole path: open, check the format, read
// 16-bit frames, mix to mono, then resample unless the rate is already 16000.
struct wav_memory::impl {
    const uint8_t * data = nullptr;
    sf_count_t      size = 0;
    sf_count_t      at   = 0;
    SNDFILE *       file = nullptr;
    SF_INFO         info = {};

    static sf_count_t get_filelen(void * user) { return static_cast<impl *>(user)->size; }
    static sf_count_t seek(sf_count_t offset, int whence, void * user) {
        impl * m = static_cast<impl *>(user);
        sf_count_t to = offset;
        if (whence == SEEK_CUR) {
            to = m->at + offset;
        } else if (whence == SEEK_END) {
            to = m->size + offset;
        }
        // A position equal to size is valid and means end of data. With size 100, an offset of -10
        // from SEEK_END gives 90, while +1 gives 101 and returns -1 with the position unchanged.
        if (to < 0 || to > m->size) {
            return -1;
        }
        m->at = to;
        return to;
    }
    static sf_count_t read(void * ptr, sf_count_t count, void * user) {
        impl * m = static_cast<impl *>(user);
        // Clamps the request to the bytes left: at position 90 of 100, a request for 4096 copies
        // 10 and the next one returns 0, which the library takes as the end.
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, m->size - m->at));
        if (n > 0) {
            memcpy(ptr, m->data + m->at, (size_t) n);
        }
        m->at += n;
        return n;
    }
    static sf_count_t write(const void *, sf_count_t, void *) { return 0; }
    static sf_count_t tell(void * user) { return static_cast<impl *>(user)->at; }
};

wav_memory::wav_memory() : impl_(new impl) {}

// The handle is closed while impl_ still exists, since the library holds a pointer to it. The
// destructor sits here because unique_ptr needs the complete impl type to delete it.
wav_memory::~wav_memory() {
    if (impl_->file != nullptr) {
        sf_close(impl_->file);
    }
}

bool wav_memory::open(const uint8_t * data, size_t size) {
    if (impl_->file != nullptr || data == nullptr || size == 0) {
        return false;
    }
    // RIFF WAVE only: the bytes never reach the library's decoders of other formats.
    if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
        return false;
    }
    // Only the pointer is kept, so the caller's buffer must stay alive and unchanged for as long
    // as this object reads from it.
    impl_->data = data;
    impl_->size = (sf_count_t) size;
    impl_->at = 0;
    // One callback table serves all objects; what differs between them is the user pointer, whose
    // heap address stays fixed.
    static SF_VIRTUAL_IO io = { impl::get_filelen, impl::seek, impl::read, impl::write, impl::tell };
    impl_->file = sf_open_virtual(&io, SFM_READ, &impl_->info, impl_.get());
    if (impl_->file == nullptr) {
        return false;
    }
    const int major = impl_->info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
        sf_close(impl_->file);
        // A null file marks the object as not open, which keeps the destructor from closing the
        // handle a second time.
        impl_->file = nullptr;
        return false;
    }
    return true;
}

int wav_memory::channels() const {
    return impl_->info.channels;
}

int wav_memory::bits_per_sample() const {
    switch (impl_->info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32:
        // Float shares the answer 32 with 32-bit PCM, so the size alone doesn't tell those two
        // apart.
        case SF_FORMAT_FLOAT: return 32;
        case SF_FORMAT_DOUBLE: return 64;
        default: return 0;
    }
}

int wav_memory::sample_rate() const {
    return impl_->info.samplerate;
}

int64_t wav_memory::total_frames() const {
    return impl_->info.frames;
}

size_t wav_memory::read_pcm_frames_s16(size_t n_frames, int16_t * out) {
    if (impl_->file == nullptr || n_frames == 0) {
        return 0;
    }
    // Counts here are frames, not samples: 100 stereo frames fill 200 elements of out.
    const sf_count_t n = sf_readf_short(impl_->file, out, (sf_count_t) n_frames);
    return n > 0 ? (size_t) n : 0;
}

std::vector<float> speech_to_mono(const std::vector<int16_t> & pcm, int channels) {
    // The division drops an incomplete last frame: 5 stereo samples give 2 values. A channel count
    // of zero or less gives an empty result.
    std::vector<float> mono(channels > 0 ? pcm.size() / channels : 0);
    for (size_t i = 0; i < mono.size(); ++i) {
        if (channels == 1) {
            mono[i] = (float) pcm[i] * (1.0f / 32768.0f);
        } else {
            // The sum is computed in int, so two full-scale samples can't overflow. Dividing by
            // 65536 averages and scales at once: 16384 and 0 give 0.25.
            mono[i] = (float) (pcm[2 * i] + pcm[2 * i + 1]) * (1.0f / 65536.0f);
        }
    }
    return mono;
}

std::vector<float> speech_resample_16k(const std::vector<float> & in, int rate) {
    const double ratio = 16000.0 / rate;
    const size_t n = in.size();
    const size_t m = (size_t) (n * ratio);
    std::vector<float> out(m);
    for (size_t i = 0; i < m; ++i) {
        const double p = i / ratio;
        const size_t k = (size_t) p;
        const double f = p - k;
        // From 8000 Hz the ratio is 2, so 4 inputs give 8 outputs: output 3 falls at 1.5 and
        // averages in[1] and in[2], while output 7 falls at 3.5 and copies in[3]. With empty input
        // m is 0, so n - 1 is never evaluated.
        out[i] = k + 1 < n ? (float) ((1.0 - f) * in[k] + f * in[k + 1]) : in[std::min(k, n - 1)];
    }
    return out;
}

namespace {

// Rates the conversion accepts: below, a second of audio would become a huge buffer at 16 kHz.
constexpr int k_min_rate = 1000;
constexpr int k_max_rate = 384000;

} // namespace

bool speech_decode_wav(const std::vector<uint8_t> & bytes, bool debug, std::vector<float> & samples) {
    wav_memory wav;
    if (!wav.open(bytes.data(), bytes.size())) {
        printf("error: failed to open WAV file from stdin\n");
        return false;
    }
    const int channels = wav.channels();
    if (channels != 1 && channels != 2) {
        printf("WAV file must be mono or stereo\n");
        return false;
    }
    if (wav.bits_per_sample() != 16) {
        printf("WAV file must be 16-bit\n");
        return false;
    }
    const int rate = wav.sample_rate();
    if (rate < k_min_rate || rate > k_max_rate) {
        printf("WAV sample rate %d is outside %d to %d\n", rate, k_min_rate, k_max_rate);
        return false;
    }
    // The header bytes count as audio here, so n is an upper bound for 16-bit frames: 32044 bytes
    // of mono give 16022, of which a 44-byte header accounts for 22.
    const size_t n = bytes.size() / (2 * (size_t) channels);
    const double m = (double) n * (16000.0 / rate);
    // Both counts must fit an int, because the debug line below casts them.
    if (m > (double) INT_MAX || n > (size_t) INT_MAX) {
        printf("WAV file too long: %.0f samples at 16 kHz\n", m);
        return false;
    }
    // The zero fill matters: frames the read doesn't deliver stay silent, and its return value
    // isn't used.
    std::vector<int16_t> pcm(n * channels, 0);
    wav.read_pcm_frames_s16(n, pcm.data());
    samples = speech_to_mono(pcm, channels);
    if (rate != 16000) {
        if (debug) {
            printf("\nResample wav from %d to %d (in size: %d, out size: %d)", rate, 16000, (int) n, (int) m);
        }
        samples = speech_resample_16k(samples, rate);
    }
    // No samples would make the transcription run again on the spectrogram of the last request.
    if (samples.empty()) {
        // Reached when resampling rounds down to nothing: 11 frames at 384000 Hz give 0.46, hence
        // 0 samples. By now the caller's vector has been overwritten, whereas the earlier failures
        // leave it untouched.
        printf("WAV file holds no audio at 16 kHz\n");
        return false;
    }
    return true;
}
