// The spectrogram's Fourier transform and its sine and cosine tables. The fast form recurses on
// strided views of the input and builds each level's halves in place in the output, so a frame
// costs no allocation; its arithmetic, term by term and in the same order, is that of the plain
// recursion whisper_fft_ref, which it must match exactly (the layer is built without fused
// multiply-add for that reason).
#include "mel/whisper-fft.h"

#include "whisper-impl.h"

#include "simd.h"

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

// The direct transform of an odd length that divides 400 (5 and 25) as two matrices of table
// entries, cos and sin of 2*pi*k*n/N at [n][k], with k padded to a whole number of vectors.
struct whisper_dft_matrix {
    int n     = 0;
    int n_pad = 0;
    std::vector<float> cos_m; // [n_pad, n]
    std::vector<float> sin_m; // [n_pad, n]
};

constexpr int WHISPER_DFT_MAX = 25; // the largest odd divisor of 400 (the others: 1 and 5)

const whisper_dft_matrix * whisper_dft_matrix_for(int N) {
    static const std::vector<whisper_dft_matrix> matrices = [] {
        const whisper_sin_cos_table & table = whisper_sin_cos();
        constexpr int W = simd::native::width;
        std::vector<whisper_dft_matrix> all(WHISPER_DFT_MAX + 1);
        for (int n_count = 3; n_count <= WHISPER_DFT_MAX; n_count += 2) {
            if (WHISPER_SIN_COS_N_COUNT % n_count != 0) {
                continue;
            }
            whisper_dft_matrix & m = all[n_count];
            m.n = n_count;
            m.n_pad = (n_count + W - 1) / W * W;
            m.cos_m.assign((size_t) n_count * m.n_pad, 0.0f);
            m.sin_m.assign((size_t) n_count * m.n_pad, 0.0f);
            for (int n = 0; n < n_count; n++) {
                for (int k = 0; k < n_count; k++) {
                    whisper_twiddle(table, (long long) k * n, n_count, m.cos_m[n * m.n_pad + k], m.sin_m[n * m.n_pad + k]);
                }
            }
        }
        return all;
    }();
    return N <= WHISPER_DFT_MAX && matrices[N].n == N ? &matrices[N] : nullptr;
}

// The butterflies of the 800-point phase-vocoder frame, whose angles 2*pi*k/800 (k < 400) are not
// table entries: computed once, exactly as whisper_twiddle computes them.
const whisper_sin_cos_table & whisper_phase_vocoder_twiddles() {
    static const whisper_sin_cos_table twiddles = [] {
        whisper_sin_cos_table t;
        for (int k = 0; k < WHISPER_SIN_COS_N_COUNT; k++) {
            whisper_twiddle(whisper_sin_cos(), k, 2 * WHISPER_SIN_COS_N_COUNT, t.cos_vals[k], t.sin_vals[k]);
        }
        return t;
    }();
    return twiddles;
}

// Each lane is one output bin k, summing its n terms in order, as the scalar loop does; all the
// vectors of bins advance together so that their addition chains overlap.
template <class S, int N>
void whisper_dft_odd_matrix(const whisper_dft_matrix & m, const float * in, int stride, float * out) {
    using vf = typename S::vf;
    constexpr int W = S::width;
    constexpr int NV = (N + W - 1) / W;
    vf vre[NV];
    vf vim[NV];
    for (int v = 0; v < NV; v++) {
        vre[v] = S::zero();
        vim[v] = S::zero();
    }
    for (int n = 0; n < N; n++) {
        const vf x = S::set1(in[(long long) n * stride]);
        const float * c = &m.cos_m[n * m.n_pad];
        const float * s = &m.sin_m[n * m.n_pad];
        for (int v = 0; v < NV; v++) {
            vre[v] = S::add(vre[v], S::mul(x, S::load(c + v * W)));
            vim[v] = S::add(vim[v], S::mul(x, S::load(s + v * W)));
        }
    }
    float re[NV * W];
    float im[NV * W];
    for (int v = 0; v < NV; v++) {
        S::store(re + v * W, vre[v]);
        S::store(im + v * W, vim[v]);
    }
    for (int k = 0; k < N; k++) {
        out[2 * k + 0] = re[k];
        out[2 * k + 1] = -im[k];
    }
}

// Direct transform of an odd length N, one bin at a time; in is read as in[n * stride]. out: [2, N].
void whisper_dft_odd_ref(const whisper_sin_cos_table & table, const float * in, int stride, int N, float * out) {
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

// Direct transform of an odd length N; the odd divisors of 400 (the only odd lengths a spectrogram
// frame reaches) go through their matrices.
void whisper_dft_odd(const whisper_sin_cos_table & table, const float * in, int stride, int N, float * out) {
    if (const whisper_dft_matrix * m = whisper_dft_matrix_for(N)) {
        if (N == 25) {
            whisper_dft_odd_matrix<simd::native, 25>(*m, in, stride, out);
        } else {
            whisper_dft_odd_matrix<simd::native, 5>(*m, in, stride, out);
        }
        return;
    }
    whisper_dft_odd_ref(table, in, stride, N, out);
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
    const bool use_table = WHISPER_SIN_COS_N_COUNT % N == 0;
    const int step = use_table ? WHISPER_SIN_COS_N_COUNT / N : 0;
    const whisper_sin_cos_table & top = whisper_phase_vocoder_twiddles();
    const bool use_top = N == 2 * WHISPER_SIN_COS_N_COUNT;
    for (int k = 0; k < half; k++) {
        float c;
        float s;
        if (use_table) {
            c = table.cos_vals[k * step];
            s = table.sin_vals[k * step];
        } else if (use_top) {
            c = top.cos_vals[k];
            s = top.sin_vals[k];
        } else {
            whisper_twiddle(table, k, N, c, s);
        }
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
        whisper_dft_odd_ref(table, in.data(), 1, N, out.data());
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
