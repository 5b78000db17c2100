// A plain double-precision encoder and decoder of the whisper model, computed from the tensor values
// a tiny model file holds. Where the engine stores or multiplies values in half precision by
// definition it rounds the same way, so that an F32 model can be checked closely:
//   - the key/value caches are F16 (every key and value is rounded when stored);
//   - the convolutions take kernel and input in half precision;
//   - GELU is looked up in a table of half-precision results (input and output rounded, with the
//     cut-offs at -10 and 10);
//   - without fused attention, the query and the attention weights meet the F16 keys and values in
//     half precision (a product takes its second operand in the first one's type).
// Sizes: A encoder width, n positions of the window, T decoder width, V vocabulary.
#pragma once

#include "tiny-whisper.h"

#include <vector>

struct whisper_reference {
    const tiny_whisper_file &   file;
    const tiny_whisper_config & config;
    bool                        is_flash = false; // the rounding of the fused-attention path

    // embd_conv of the window: [A, n] (position-major).
    std::vector<double> conv_front(const std::vector<float> & mel, int n_len, int n) const;

    // embd_enc of the window of 2 * n frames starting at frame 0 of mel ([n_len, n_mels], band-major).
    // Result: [A, n] (position-major rows of A values).
    std::vector<double> encode(const std::vector<float> & mel, int n_len, int n) const;

    // The logits rows [V, n_tokens] of tokens at positions 0.. on sequence 0, attending to the
    // encoder output enc ([A, n]).
    std::vector<double> decode(const std::vector<double> & enc, int n, const std::vector<int> & tokens) const;
};

// The test input spectrogram: band b at frame i is 0.5 sin(0.013 i (b + 1) + 0.1 b) - 0.2.
std::vector<float> whisper_reference_mel(int n_mels, int n_len);

// sqrt(mean(x^2)).
double whisper_rms(const std::vector<double> & x);
