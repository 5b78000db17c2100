// Token times of transcribed segments, in 10 ms units. The energy method places tokens by the
// timestamp probabilities recorded while sampling, splits the stretches between them by how long
// each token's text takes to say and moves the edges to where the signal rises and falls. The DTW
// method decodes the segments again, takes the cross-attention weights of the alignment heads and
// aligns tokens to audio positions by dynamic time warping.
#pragma once

#include "whisper-impl.h"

#include <string>
#include <vector>

// Fills t0, t1 and vlen of the tokens of segment i_segment from the state's signal energy.
void whisper_exp_compute_token_level_timestamps(whisper_context & ctx, whisper_state & state, int i_segment,
                                                float thold_pt, float thold_ptsum);

// Fills t_dtw of the text tokens of segments i_segment .. i_segment + n_segments - 1, decoded in the
// window of n_frames frames from seek. Leaves them as they were when the window is too short for
// the median filter (under 16 frames) or the re-decoding fails.
void whisper_dtw_token_timestamps(whisper_context & ctx, whisper_state & state, const char * lang, int i_segment,
                                  int n_segments, int seek, int n_frames, int n_threads);

// The time a text takes to say, in arbitrary units: punctuation and digits are slow, spaces free.
// Every byte counts, a zero byte (the text of a byte token) as any other.
float whisper_voice_length(const std::string & text);

// The median of a[i, j, k - w/2 .. k + w/2] into d[i, j, k] for every element, reflecting the window
// at both ends of dimension 2 (without repeating the edge); a NaN counts above every number. A
// custom operation on one thread; userdata is a whisper_median_filter_params.
struct whisper_median_filter_params {
    int filter_width;
};
void whisper_median_filter_op(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void * userdata);

// The alignment path of dynamic time warping over the costs x of n tokens at m audio positions
// (x[i + j * n] for token i at position j): (token, position) pairs from (0, 0) to (n - 1, m - 1).
// The diagonal is taken when it is strictly cheapest or ties the token step below the position
// step, the token step only when it is strictly cheapest; every other tie takes the position step.
std::vector<std::pair<int, int>> whisper_dtw_path(const float * x, int n, int m);
