// The mel filtering of one frame's power spectrum, vectorised across bands: the bank is laid out so
// that the weights of one bin for W neighbouring bands sit side by side, and each lane sums its own
// band in exactly the order of whisper_mel_band_dot (products in float, four at a time added in float,
// each group widened into a double sum), so the result does not depend on the vector width.
#pragma once

#include "whisper-impl.h"

#include "simd.h"

#include <vector>

// The filter bank in band-vector layout.
struct whisper_mel_bank {
    int n_mel     = 0;
    int n_fft     = 0;
    int n_mel_pad = 0; // n_mel rounded up to the vector width; the padding bands weigh nothing
    int width     = 1;
    std::vector<float> data; // [width, n_fft, n_mel_pad / width]
};

// The first n_mel rows of the bank (which must hold them), for vectors of width lanes.
whisper_mel_bank whisper_mel_bank_init(const whisper_filters & filters, int n_mel, int width);

// sums[b] for b < n_mel_pad: the double sum over the bins of power[k] * weight(b, k). power: [n_fft].
template <class S>
void whisper_mel_bands(const whisper_mel_bank & bank, const float * power, double * sums) {
    using vf = typename S::vf;
    constexpr int W = S::width;
    const int n_fft = bank.n_fft;
    for (int b0 = 0; b0 < bank.n_mel_pad; b0 += W) {
        const float * w = bank.data.data() + (size_t) b0 * n_fft; // [W, n_fft]
        typename S::vd acc = S::zero_d();
        int k = 0;
        for (; k + 3 < n_fft; k += 4) {
            vf group = S::mul(S::set1(power[k + 0]), S::load(w + (k + 0) * W));
            group = S::add(group, S::mul(S::set1(power[k + 1]), S::load(w + (k + 1) * W)));
            group = S::add(group, S::mul(S::set1(power[k + 2]), S::load(w + (k + 2) * W)));
            group = S::add(group, S::mul(S::set1(power[k + 3]), S::load(w + (k + 3) * W)));
            acc = S::add_d(acc, group);
        }
        for (; k < n_fft; k++) {
            acc = S::add_d(acc, S::mul(S::set1(power[k]), S::load(w + k * W)));
        }
        S::store_d(sums + b0, acc);
    }
}
