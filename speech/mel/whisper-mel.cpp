// The log-mel spectrogram and its entries. The padded signal keeps only what a frame can read (the
// reflected head and the audio): the 30 s tail is zeros by definition and is never stored.
#include "mel/whisper-mel.h"

#include "mel/whisper-fft.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace {

// log10 of the power floor 1e-10: the value of every band of a silent frame.
constexpr float WHISPER_MEL_SILENT = -10.0f;

// Threads take frames in runs of 16: the spectrogram is band-major, so 16 neighbouring frames share
// one cache line in every band row, and a line written by two threads would bounce between them.
constexpr int WHISPER_MEL_FRAME_BLOCK = 16;

} // namespace

std::vector<float> whisper_hann_window(int frame_size) {
    std::vector<float> hann(frame_size);
    for (int i = 0; i < frame_size; i++) {
        const float angle = (float) (2.0 * M_PI * i / frame_size);
        hann[i] = (float) (0.5 * (1.0 - (double) cosf(angle)));
    }
    return hann;
}

double whisper_mel_band_dot(const float * power, const float * filter, int n_fft) {
    double sum = 0.0;
    int k = 0;
    for (; k + 3 < n_fft; k += 4) {
        sum += (double) (power[k + 0] * filter[k + 0] + power[k + 1] * filter[k + 1] +
                         power[k + 2] * filter[k + 2] + power[k + 3] * filter[k + 3]);
    }
    for (; k < n_fft; k++) {
        sum += (double) (power[k] * filter[k]);
    }
    return sum;
}

whisper_mel_bank whisper_mel_bank_init(const whisper_filters & filters, int n_mel, int width) {
    whisper_mel_bank bank;
    bank.n_mel = n_mel;
    bank.n_fft = filters.n_fft;
    bank.width = width;
    bank.n_mel_pad = (n_mel + width - 1) / width * width;
    bank.data.assign((size_t) bank.n_mel_pad * bank.n_fft, 0.0f);
    for (int b = 0; b < bank.n_mel; b++) {
        float * dst = bank.data.data() + (size_t) (b / width) * width * bank.n_fft + b % width;
        const float * src = filters.data.data() + (size_t) b * bank.n_fft;
        for (int k = 0; k < bank.n_fft; k++) {
            dst[(size_t) k * width] = src[k];
        }
    }
    return bank;
}

void whisper_log_mel_worker(int ith, const float * hann, const std::vector<float> & samples, int64_t n_samples_w,
                            int frame_size, int frame_step, int n_threads, const whisper_mel_bank & bank,
                            whisper_mel & mel) {
    std::vector<float> fft_in(frame_size, 0.0f);
    std::vector<float> fft_out(2 * (size_t) frame_size);
    std::vector<double> sums(bank.n_mel_pad);
    const int n_fft = bank.n_fft;
    const size_t n_len = (size_t) mel.n_len;

    // Frames up to this one start inside the padded signal; the rest lie wholly in the silent tail.
    const int64_t n_frames_audio = std::min<int64_t>(n_samples_w / frame_step + 1, mel.n_len);

    for (int64_t first = (int64_t) ith * WHISPER_MEL_FRAME_BLOCK; first < mel.n_len;
         first += (int64_t) n_threads * WHISPER_MEL_FRAME_BLOCK) {
        const int64_t last = std::min<int64_t>(first + WHISPER_MEL_FRAME_BLOCK, mel.n_len);
        for (int64_t i = first; i < last; i++) {
            if (i >= n_frames_audio) {
                // Wholly in the silent tail: nothing to transform.
                for (int b = 0; b < mel.n_mel; b++) {
                    mel.data[(size_t) b * n_len + i] = WHISPER_MEL_SILENT;
                }
                continue;
            }
            const int64_t offset = i * frame_step;
            const int n_in = (int) std::min<int64_t>(frame_size, n_samples_w - offset);
            for (int j = 0; j < n_in; j++) {
                fft_in[j] = hann[j] * samples[offset + j];
            }
            std::fill(fft_in.begin() + n_in, fft_in.end(), 0.0f);

            whisper_fft(fft_in.data(), frame_size, fft_out);

            // Power of bin j overwrites the front of the array: j never passes the pair 2j it reads.
            for (int j = 0; j < n_fft; j++) {
                fft_out[j] = fft_out[2 * j + 0] * fft_out[2 * j + 0] + fft_out[2 * j + 1] * fft_out[2 * j + 1];
            }

            whisper_mel_bands<simd::native>(bank, fft_out.data(), sums.data());
            for (int b = 0; b < mel.n_mel; b++) {
                mel.data[(size_t) b * n_len + i] = (float) log10(std::max(sums[b], 1e-10));
            }
        }
    }
}

bool whisper_compute_log_mel(whisper_state & state, const float * samples, int n_samples, int frame_size,
                             int frame_step, int n_mel, int n_threads, const whisper_filters & filters,
                             whisper_mel & mel) {
    const int64_t t_start_us = ggml_time_us();

    if (n_samples < 0 || (n_samples > 0 && samples == nullptr)) {
        WHISPER_LOG_ERROR("%s: invalid audio: %d samples at %p\n", __func__, n_samples, (const void *) samples);
        return false;
    }
    // A frame has frame_size power bins; a wider bank, or one with fewer weights than it claims,
    // would be read past its end.
    if (n_mel < 0 || filters.n_fft < 0 || filters.n_fft > frame_size ||
        filters.data.size() < (size_t) n_mel * (size_t) filters.n_fft) {
        WHISPER_LOG_ERROR("%s: mel filter bank of %d x %d (%zu weights) does not fit a %d-point frame\n", __func__,
                          n_mel, filters.n_fft, filters.data.size(), frame_size);
        return false;
    }
    if (n_threads < 1) {
        n_threads = 1;
    }

    whisper_fill_sin_cos_table();
    const std::vector<float> hann = whisper_hann_window(frame_size);

    // Padded signal: pad reflected samples (samples pad .. 1, sample 0 not repeated), the audio, then
    // the silent tail, which is only counted. A head longer than the audio is zero where the
    // reflection would run past the last sample.
    const int pad = frame_size / 2;
    const int64_t n_samples_w = (int64_t) n_samples + pad;
    std::vector<float> padded((size_t) n_samples_w);
    for (int k = 0; k < pad; k++) {
        const int src = pad - k;
        padded[k] = src < n_samples ? samples[src] : 0.0f;
    }
    std::copy(samples, samples + n_samples, padded.begin() + pad);

    const int64_t n_padded = n_samples_w + WHISPER_MEL_TAIL_SAMPLES + pad;
    mel.n_mel = n_mel;
    mel.n_len = (int) ((n_padded - frame_size) / frame_step);
    // C++ division truncates toward zero, so an input shorter than half a frame still has one frame.
    mel.n_len_audio = (int) (1 + ((int64_t) n_samples + pad - frame_size) / frame_step);
    mel.data.resize((size_t) n_mel * (size_t) mel.n_len);

    // A thread beyond the number of frame runs would have nothing to do.
    const int n_blocks = (mel.n_len + WHISPER_MEL_FRAME_BLOCK - 1) / WHISPER_MEL_FRAME_BLOCK;
    n_threads = std::min(n_threads, std::max(n_blocks, 1));

    const whisper_mel_bank bank = whisper_mel_bank_init(filters, n_mel, simd::native::width);

    // A share that throws (its frame buffers find no memory) must not end the process from a
    // worker thread, nor leave the workers unjoined: the first exception is thrown on the calling
    // thread once every worker has finished.
    std::mutex         failure_mutex;
    std::exception_ptr failure;
    const auto run = [&](int ith) {
        try {
            whisper_log_mel_worker(ith, hann.data(), padded, n_samples_w, frame_size, frame_step, n_threads, bank,
                                   mel);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> workers;
    std::vector<int> unstarted; // shares of workers the system refused; the calling thread takes them
    workers.reserve(n_threads - 1);
    unstarted.reserve(n_threads - 1);
    for (int ith = 1; ith < n_threads; ith++) {
        try {
            workers.emplace_back(run, ith);
        } catch (const std::exception &) { // no thread, or no memory for its start
            unstarted.push_back(ith);
        }
    }
    run(0);
    for (int ith : unstarted) {
        run(ith);
    }
    for (std::thread & worker : workers) {
        worker.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }

    // Clamp to 8 decades below the peak, then scale to about [-1, 1].
    double mmax = -1e20;
    for (const float v : mel.data) {
        if (v > mmax) {
            mmax = v;
        }
    }
    const double floor_value = mmax - 8.0;
    for (float & v : mel.data) {
        if (v < floor_value) {
            v = (float) floor_value;
        }
        v = (float) (((double) v + 4.0) * 0.25);
    }

    state.t_mel_us += ggml_time_us() - t_start_us;
    return true;
}

namespace {

// The energy that token timestamps read belongs to the samples of the spectrogram it came with: a
// later transcription without samples must not time the new spectrogram's tokens by it.
void store_mel(whisper_state & state, whisper_mel && mel) {
    state.mel = std::move(mel);
    state.energy.clear();
}

int whisper_pcm_to_mel_impl(const char * entry, whisper_context * ctx, whisper_state * state, const float * samples,
                            int n_samples, int n_threads, whisper_mel_framing framing) {
    if (!whisper_check_n_threads(entry, "n_threads", n_threads)) {
        return -1;
    }
    // Built apart and moved in whole: a computation that fails halfway would otherwise leave the
    // new frame count over the old frames, which the encoder then reads past their end.
    whisper_mel mel;
    bool ok = false;
    try {
        ok = ctx != nullptr && state != nullptr &&
             whisper_compute_log_mel(*state, samples, n_samples, framing.frame_size, framing.frame_step,
                                     ctx->model.filters.n_mel, n_threads, ctx->model.filters, mel);
    } catch (const std::bad_alloc &) {
        // long audio: the padded samples or the spectrogram do not fit in memory
        ok = false;
    }
    if (!ok) {
        WHISPER_LOG_ERROR("%s: failed to compute mel spectrogram\n", entry);
        return -1;
    }
    store_mel(*state, std::move(mel));
    return 0;
}

} // namespace

int whisper_pcm_to_mel_with_state(whisper_context * ctx, whisper_state * state, const float * samples, int n_samples,
                                  int n_threads) {
    return whisper_pcm_to_mel_impl(__func__, ctx, state, samples, n_samples, n_threads, WHISPER_MEL_STANDARD);
}

int whisper_pcm_to_mel(whisper_context * ctx, const float * samples, int n_samples, int n_threads) {
    whisper_state * state = whisper_default_state(__func__, ctx);
    return state ? whisper_pcm_to_mel_with_state(ctx, state, samples, n_samples, n_threads) : -1;
}

int whisper_pcm_to_mel_phase_vocoder_with_state(whisper_context * ctx, whisper_state * state, const float * samples,
                                                int n_samples, int n_threads) {
    return whisper_pcm_to_mel_impl(__func__, ctx, state, samples, n_samples, n_threads, WHISPER_MEL_PHASE_VOCODER);
}

int whisper_pcm_to_mel_phase_vocoder(whisper_context * ctx, const float * samples, int n_samples, int n_threads) {
    whisper_state * state = whisper_default_state(__func__, ctx);
    return state ? whisper_pcm_to_mel_phase_vocoder_with_state(ctx, state, samples, n_samples, n_threads) : -1;
}

int whisper_set_mel_with_state(whisper_context * ctx, whisper_state * state, const float * data, int n_len,
                               int n_mel) {
    if (ctx == nullptr || state == nullptr) {
        WHISPER_LOG_ERROR("%s: no context or state\n", __func__);
        return -1;
    }
    if (n_mel != ctx->model.filters.n_mel) {
        WHISPER_LOG_ERROR("%s: invalid number of mel bands: %d (expected %d)\n", __func__, n_mel,
                          ctx->model.filters.n_mel);
        return -1;
    }
    if (n_len < 0 || (n_len > 0 && n_mel > 0 && data == nullptr)) {
        WHISPER_LOG_ERROR("%s: invalid spectrogram: %d frames at %p\n", __func__, n_len, (const void *) data);
        return -1;
    }
    // Copied before the state changes: a spectrogram too large for memory leaves the old one.
    std::vector<float> copy;
    if (!whisper_run_step(__func__, [&] {
            copy.assign(data, data + (size_t) n_len * (size_t) n_mel);
            return true;
        })) {
        return -1;
    }
    whisper_mel mel;
    mel.n_len = n_len;
    mel.n_len_audio = n_len;
    mel.n_mel = n_mel;
    mel.data = std::move(copy);
    store_mel(*state, std::move(mel));
    return 0;
}

int whisper_set_mel(whisper_context * ctx, const float * data, int n_len, int n_mel) {
    whisper_state * state = whisper_default_state(__func__, ctx);
    return state ? whisper_set_mel_with_state(ctx, state, data, n_len, n_mel) : -1;
}
