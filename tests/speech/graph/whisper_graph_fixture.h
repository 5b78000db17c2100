// What the encoder and decoder tests share: the engine's encoding of the reference spectrogram and
// the double-precision reference's, computed once per model and attention kind.
#pragma once

#include "abs-diff.h"
#include "graph/whisper_reference.h"
#include "whisper_fixture.h"

#include <map>
#include <tuple>

// The reference spectrogram: 3000 frames (one 30 s window) of 80 bands.
constexpr int k_mel_frames = 3000;

inline const std::vector<float> & reference_mel() {
    static const std::vector<float> mel = whisper_reference_mel(80, k_mel_frames);
    return mel;
}

// The reference's embd_enc ([A, n], position-major) of the tiny model of that file type.
inline const std::vector<double> & reference_encoding(int32_t ftype, bool is_flash, int n = 1500) {
    static std::map<std::tuple<int32_t, bool, int>, std::vector<double>> cache;
    const auto key = std::make_tuple(ftype, is_flash, n);
    auto it = cache.find(key);
    if (it == cache.end()) {
        tiny_whisper_config c;
        c.ftype = ftype;
        const whisper_reference ref{ tiny_whisper_model(ftype), c, is_flash };
        it = cache.emplace(key, ref.encode(reference_mel(), k_mel_frames, n)).first;
    }
    return it->second;
}

// Sets the reference spectrogram and encodes the window at offset in the default state.
inline void engine_encode(whisper_context * ctx, int n_threads, int audio_ctx = 0, int offset = 0) {
    whisper_state * state = ctx->state;
    ASSERT_EQ(whisper_set_mel_with_state(ctx, state, reference_mel().data(), k_mel_frames, 80), 0);
    state->audio_ctx_override = audio_ctx;
    ASSERT_EQ(whisper_encode_with_state(ctx, state, offset, n_threads), 0);
}

// A graph result as position-major rows: the engine's [n, A] tensors (embd_conv) are transposed.
inline std::vector<float> tensor_values(const ggml_tensor * t, bool transpose = false) {
    std::vector<float> v(ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    if (!transpose) {
        return v;
    }
    std::vector<float> out(v.size());
    const int64_t n0 = t->ne[0], n1 = t->ne[1];
    for (int64_t i1 = 0; i1 < n1; ++i1) {
        for (int64_t i0 = 0; i0 < n0; ++i0) {
            out[(size_t) (i0 * n1 + i1)] = v[(size_t) (i1 * n0 + i0)];
        }
    }
    return out;
}

// The RMS of got - want over the RMS of want.
inline double relative_rms_error(const std::vector<float> & got, const std::vector<double> & want) {
    EXPECT_EQ(got.size(), want.size());
    std::vector<double> d(std::min(got.size(), want.size()));
    for (size_t i = 0; i < d.size(); ++i) {
        d[i] = got[i] - want[i];
    }
    return whisper_rms(d) / whisper_rms(want);
}

// The largest |got - want| over the RMS of want.
inline double relative_max_error(const std::vector<float> & got, const std::vector<double> & want) {
    double e = 0.0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        e = std::max(e, abs_diff(got[i], want[i]));
    }
    return e / whisper_rms(want);
}
