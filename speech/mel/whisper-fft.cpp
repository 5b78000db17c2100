// The spectrogram's Fourier transform and its sine and cosine tables. The fast form recurses on
// strided views of the input and builds each level's halves in place in the output, so a frame
// costs no allocation; its arithmetic, term by term and in the same order, is that of the plain
// recursion whisper_fft_ref, which it must match exactly (the layer is built without fused
// multiply-add for that reason).
#include "mel/whisper-fft.h"

#include "whisper-impl.h"

#include <cmath>

const whisper_sin_cos_table & whisper_sin_cos() {
    static const whisper_sin_cos_table table = [] {
        whisper_sin_cos_table t;
        t.sin_vals[0] = 0.0f;
        t.cos_vals[0] = 1.0f;
        for (int i = 1; i < WHISPER_SIN_COS_N_COUNT; i++) {
            const float theta = (float) ((double) i * 6.283185307179586 / WHISPER_SIN_COS_N_COUNT);
            t.sin_vals[i] = sinf(theta);
            t.cos_vals[i] = cosf(theta);
        }
        return t;
    }();
    return table;
}

void whisper_fill_sin_cos_table() {
    (void) whisper_sin_cos();
}

void whisper_twiddle(const whisper_sin_cos_table & table, long long m, int N, float & c, float & s) {
    const long long r = m % N;
    if (WHISPER_SIN_COS_N_COUNT % N == 0) {
        const int idx = (int) (r * (WHISPER_SIN_COS_N_COUNT / N));
        c = table.cos_vals[idx];
        s = table.sin_vals[idx];
    } else {
        const float theta = (float) (2.0 * M_PI * (double) r / N);
        c = cosf(theta);
        s = sinf(theta);
    }
}

namespace {

// Direct transform of an odd length N; in is read as in[n * stride]. out: [2, N].
void whisper_dft_odd(const whisper_sin_cos_table & table, const float * in, int stride, int N, float * out) {
    if (WHISPER_SIN_COS_N_COUNT % N == 0) {
        // Walk the table: entry (k*n*step) mod 400 advances by k*step per input sample.
        const int step = WHISPER_SIN_COS_N_COUNT / N;
        for (int k = 0; k < N; k++) {
            const int dk = k * step;
            int idx = 0;
            float re = 0.0f;
            float im = 0.0f;
            for (int n = 0; n < N; n++) {
                const float x = in[(long long) n * stride];
                re += x * table.cos_vals[idx];
                im += x * table.sin_vals[idx];
                idx += dk;
                if (idx >= WHISPER_SIN_COS_N_COUNT) {
                    idx -= WHISPER_SIN_COS_N_COUNT;
                }
            }
            out[2 * k + 0] = re;
            out[2 * k + 1] = -im;
        }
        return;
    }
    for (int k = 0; k < N; k++) {
        float re = 0.0f;
        float im = 0.0f;
        for (int n = 0; n < N; n++) {
            float c;
            float s;
            whisper_twiddle(table, (long long) k * n, N, c, s);
            const float x = in[(long long) n * stride];
            re += x * c;
            im += x * s;
        }
        out[2 * k + 0] = re;
        out[2 * k + 1] = -im;
    }
}

// One butterfly: E and O are the transforms of the even and odd samples, (c, s) the twiddle of bin k.
// Writes bins k and k + N/2 of the whole; the same expression serves both transforms.
inline void whisper_butterfly(float e_re, float e_im, float o_re, float o_im, float c, float s,
                              float * lo, float * hi) {
    lo[0] = e_re + c * o_re + s * o_im;
    lo[1] = e_im + c * o_im - s * o_re;
    hi[0] = e_re - c * o_re - s * o_im;
    hi[1] = e_im - c * o_im + s * o_re;
}

// Transform of N samples in[n * stride] into out: [2, N]. The even half lands in out[0, N) and the
// odd half in out[N, 2N), exactly where the butterflies of bins k and k + N/2 read and write them.
void whisper_fft_strided(const whisper_sin_cos_table & table, const float * in, int stride, int N, float * out) {
    if (N == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (N % 2 == 1) {
        whisper_dft_odd(table, in, stride, N, out);
        return;
    }
    const int half = N / 2;
    whisper_fft_strided(table, in, 2 * stride, half, out);
    whisper_fft_strided(table, in + stride, 2 * stride, half, out + N);
    for (int k = 0; k < half; k++) {
        float c;
        float s;
        whisper_twiddle(table, k, N, c, s);
        float * lo = out + 2 * k;
        float * hi = out + N + 2 * k;
        whisper_butterfly(lo[0], lo[1], hi[0], hi[1], c, s, lo, hi);
    }
}

} // namespace

void whisper_fft(const float * in, int N, std::vector<float> & out) {
    WHISPER_ASSERT(N >= 0);
    out.resize(2 * (size_t) N);
    if (N == 0) {
        return;
    }
    whisper_fft_strided(whisper_sin_cos(), in, 1, N, out.data());
}

void whisper_fft_ref(const std::vector<float> & in, std::vector<float> & out) {
    const whisper_sin_cos_table & table = whisper_sin_cos();
    const int N = (int) in.size();
    out.resize(2 * (size_t) N);
    if (N == 0) {
        return;
    }
    if (N == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (N % 2 == 1) {
        for (int k = 0; k < N; k++) {
            float re = 0.0f;
            float im = 0.0f;
            for (int n = 0; n < N; n++) {
                float c;
                float s;
                whisper_twiddle(table, (long long) k * n, N, c, s);
                re += in[n] * c;
                im += in[n] * s;
            }
            out[2 * k + 0] = re;
            out[2 * k + 1] = -im;
        }
        return;
    }
    const int half = N / 2;
    std::vector<float> even(half);
    std::vector<float> odd(half);
    for (int i = 0; i < half; i++) {
        even[i] = in[2 * i];
        odd[i]  = in[2 * i + 1];
    }
    std::vector<float> e;
    std::vector<float> o;
    whisper_fft_ref(even, e);
    whisper_fft_ref(odd, o);
    for (int k = 0; k < half; k++) {
        float c;
        float s;
        whisper_twiddle(table, k, N, c, s);
        whisper_butterfly(e[2 * k], e[2 * k + 1], o[2 * k], o[2 * k + 1], c, s, &out[2 * k], &out[2 * (k + half)]);
    }
}
