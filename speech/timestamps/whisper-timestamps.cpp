// Token times by signal energy and by dynamic time warping over the alignment heads' attention.
#include "timestamps/whisper-timestamps.h"

#include "ggml-cpu.h"
#include "graph/whisper-graph.h"
#include "mel/whisper-mel.h"
#include "state/whisper-kv-cache.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// t * sample_rate / 100, clamped to the samples. A product past 64 bits lies beyond one end of any
// signal: its sign tells which.
int64_t clamped_sample(int64_t t, int n_samples, int sample_rate) {
    // An empty signal gives 0 on each path, although no sample 0 exists, so a caller must rule it
    // out before indexing.
    const int64_t last = std::max<int64_t>(0, (int64_t) n_samples - 1);
    int64_t product = 0;
    if (__builtin_mul_overflow(t, (int64_t) sample_rate, &product)) {
        return (t < 0) != (sample_rate < 0) ? 0 : last;
    }
    // At 16000 Hz t = 250 gives 40000; with 30000 samples that is cut to 29999, the last valid
    // index.
    return std::max<int64_t>(0, std::min<int64_t>((int64_t) n_samples - 1, product / 100));
}

} // namespace

int64_t timestamp_to_sample(int64_t t, int n_samples) {
    return clamped_sample(t, n_samples, WHISPER_SAMPLE_RATE);
}

int64_t timestamp_to_sample(int64_t t, int n_samples, int sample_rate) {
    return clamped_sample(t, n_samples, sample_rate);
}

namespace {

// Inverse of timestamp_to_sample, truncated to whole units. At 16000 Hz a unit spans 160 samples,
// so samples 16000 to 16159 give 100.
int64_t sample_to_timestamp(int64_t i_sample) {
    return 100 * i_sample / WHISPER_SAMPLE_RATE;
}

} // namespace

// Only the ratio between tokens matters, since the caller divides by the sum over a stretch. "a,
// 1." comes to 1 + 2 + 0.01 + 3 + 3 = 9.01.
float whisper_voice_length(const std::string & text) {
    float res = 0.0f;
    for (const char c : text) {
        if (c == ' ') {
            res += 0.01f;
        } else if (c == ',') {
            res += 2.0f;
        } else if (c == '.' || c == '!' || c == '?' || (c >= '0' && c <= '9')) {
            res += 3.0f;
        } else {
            res += 1.0f;
        }
    }
    return res;
}

// Works in four passes: anchor tokens whose timestamp is probable enough, share the gaps between
// anchors by voice length, remove overlaps, then fit the edges to the energy. The state carries
// the time base and the last accepted timestamp from one segment to the next, so segments must be
// handled in order.
void whisper_exp_compute_token_level_timestamps(whisper_context & ctx, whisper_state & state, int i_segment,
                                                float thold_pt, float thold_ptsum) {
    const int n_samples = (int) state.energy.size();
    if (n_samples == 0) {
        WHISPER_LOG_ERROR("%s: no signal data available\n", __func__);
        return;
    }
    whisper_segment & segment = state.result_all[i_segment];
    std::vector<whisper_token_data> & tokens = segment.tokens;
    const int n = (int) tokens.size();
    const int64_t t0 = segment.t0;
    const int64_t t1 = segment.t1;
    if (n == 0) {
        return;
    }
    // The passes below write to tokens[j + 1] and tokens[n - 2], so they rely on at least two
    // tokens.
    if (n == 1) {
        tokens[0].t0 = t0;
        tokens[0].t1 = t1;
        return;
    }

    const whisper_token beg = ctx.vocab.token_beg;
    int64_t & tt_begin = state.timestamp_begin;
    int64_t & tt_last = state.timestamp_last;
    whisper_token & tid_last = state.last_timestamp_token;

    for (int j = 0; j < n; ++j) {
        whisper_token_data & token = tokens[j];
        if (j == 0) {
            // A segment that opens with the first timestamp token sets a new time base, and that
            // token gets no length. Any other opening token starts where the previous segment
            // ended.
            if (token.id == beg) {
                tokens[j].t0 = t0;
                tokens[j].t1 = t0;
                tokens[j + 1].t0 = t0;
                tt_begin = t0;
                tt_last = t0;
                tid_last = beg;
            } else {
                tokens[j].t0 = tt_last;
            }
        }
        // Timestamp ids advance by 20 ms, two units each: a tid of beg + 50 lies 100 units, one
        // second, after tt_begin.
        const int64_t tt = tt_begin + 2 * (int64_t) (token.tid - beg);
        const std::string * text = ctx.vocab.text(token.id);
        token.vlen = text != nullptr ? whisper_voice_length(*text) : 0.0f;
        // The time must be later than the last accepted one and not past the segment's end, which
        // keeps the anchors in order. It closes the previous token and opens this one. A t1 that
        // is still negative marks a token without a time for the split below.
        if (token.pt > thold_pt && token.ptsum > thold_ptsum && token.tid > tid_last && tt <= t1) {
            if (j > 0) {
                tokens[j - 1].t1 = tt;
            }
            tokens[j].t0 = tt;
            tid_last = token.tid;
        }
    }
    // The last token becomes a point at the segment's end and the one before it runs up to that
    // end, which gives the split loop a known time to stop at.
    tokens[n - 2].t1 = t1;
    tokens[n - 1].t0 = t1;
    tokens[n - 1].t1 = t1;
    tt_last = t1;

    // Stretches without a time are split by voice length.
    int p0 = 0;
    int p1 = 0;
    while (true) {
        while (p1 < n && tokens[p1].t1 < 0) {
            p1++;
        }
        if (p1 >= n) {
            p1 = n - 1;
        }
        if (p1 > p0) {
            double psum = 0.0;
            for (int j = p0; j <= p1; ++j) {
                psum += tokens[j].vlen;
            }
            // For a stretch from 100 to 200 with voice lengths 1, 3 and 1 the cuts fall at 100 +
            // 20 = 120 and 120 + 60 = 180; the last token keeps its end at 200.
            const double dt = (double) (tokens[p1].t1 - tokens[p0].t0);
            for (int j = p0 + 1; j <= p1; ++j) {
                // Texts that take no time to say (all empty) share the stretch evenly. The cut is
                // truncated as a whole, which differs when the stretch runs backwards.
                const double part = psum > 0.0 ? dt * tokens[j - 1].vlen / psum : dt / (p1 - p0 + 1);
                const int64_t ct = (int64_t) ((double) tokens[j - 1].t0 + part);
                tokens[j - 1].t1 = ct;
                tokens[j].t0 = ct;
            }
        }
        p1++;
        p0 = p1;
        if (p1 >= n) {
            break;
        }
    }

    for (int j = 0; j < n - 1; ++j) {
        if (tokens[j].t1 < 0) {
            tokens[j + 1].t0 = tokens[j].t1;
        }
        // No token may start before its predecessor ends: after an end at 120, a token at 110 to
        // 115 becomes 120 to 120, and the push is passed on to the right.
        if (j > 0 && tokens[j - 1].t1 > tokens[j].t0) {
            tokens[j].t0 = tokens[j - 1].t1;
            tokens[j].t1 = std::max(tokens[j].t0, tokens[j].t1);
        }
    }

    // Edges move to where the energy crosses half its mean around the token.
    const int hw = WHISPER_SAMPLE_RATE / 8;
    const std::vector<float> & energy = state.energy;
    for (int j = 0; j < n; ++j) {
        whisper_token_data & token = tokens[j];
        if (token.id >= ctx.vocab.token_eot) {
            continue;
        }
        int64_t s0 = timestamp_to_sample(token.t0, n_samples);
        int64_t s1 = timestamp_to_sample(token.t1, n_samples);
        // The window reaches hw, 2000 samples at 16000 Hz, beyond both edges. ss1 is exclusive and
        // s1 is at most n_samples - 1, so ns is at least 1 for a token that does not end before it
        // starts, and the mean has a divisor.
        const int64_t ss0 = std::max<int64_t>(s0 - hw, 0);
        const int64_t ss1 = std::min<int64_t>(s1 + hw, n_samples);
        const int64_t ns = ss1 - ss0;
        float sum = 0.0f;
        for (int64_t k = ss0; k < ss1; ++k) {
            sum += energy[k];
        }
        const float thold = (float) (0.5 * sum / (double) ns);

        {
            int64_t k = s0;
            // A loud start walks back until the energy is no longer above the threshold, but not
            // into the previous token, whose end is already settled. Where s0 moves, it also moves
            // the limit for the backward walk of the end below.
            if (energy[k] > thold && j > 0) {
                while (k > 0 && energy[k] > thold) {
                    k--;
                }
                token.t0 = sample_to_timestamp(k);
                if (token.t0 < tokens[j - 1].t1) {
                    token.t0 = tokens[j - 1].t1;
                } else {
                    s0 = k;
                }
            } else {
                // A quiet start walks forward, at most to s1. The first token comes here even when
                // loud, and then the loop stops at once.
                while (energy[k] < thold && k < s1) {
                    k++;
                }
                s0 = k;
                token.t0 = sample_to_timestamp(k);
            }
        }
        {
            int64_t k = s1;
            // A loud end grows forward up to the next token's start, which this pass has not moved
            // yet; a quiet end shrinks back, at most to s0.
            if (energy[k] > thold) {
                while (k < n_samples - 1 && energy[k] > thold) {
                    k++;
                }
                token.t1 = sample_to_timestamp(k);
                if (j < n - 1 && token.t1 > tokens[j + 1].t0) {
                    token.t1 = tokens[j + 1].t0;
                }
            } else {
                while (energy[k] < thold && k > s0) {
                    k--;
                }
                token.t1 = sample_to_timestamp(k);
            }
        }
    }
}

void whisper_median_filter_op(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void * userdata) {
    const int filter_width = static_cast<const whisper_median_filter_params *>(userdata)->filter_width;
    WHISPER_ASSERT(nth == 1);
    WHISPER_ASSERT(ith == 0);
    // A width below the length keeps reflected indexes inside the tensor, and an odd width gives
    // the window a middle element.
    WHISPER_ASSERT(filter_width < a->ne[2]);
    WHISPER_ASSERT(filter_width % 2);
    WHISPER_ASSERT(ggml_n_dims(a) == 3);
    WHISPER_ASSERT(a->type == GGML_TYPE_F32);

    const int half = filter_width / 2;
    const int64_t L = a->ne[2];
    std::vector<float> window(filter_width);
    for (int64_t i = 0; i < a->ne[0]; ++i) {
        for (int64_t j = 0; j < a->ne[1]; ++j) {
            const auto at = [&](int64_t k) {
                return *(const float *) ((const char *) a->data + i * a->nb[0] + j * a->nb[1] + k * a->nb[2]);
            };
            for (int64_t k = 0; k < L; ++k) {
                for (int o = -half; o <= half; ++o) {
                    int64_t idx = k + o;
                    // With L = 8 and a width of 7, index -3 becomes 3 and index 10 becomes 14 - 10
                    // = 4.
                    if (idx < 0) {
                        idx = -idx;
                    } else if (idx >= L) {
                        idx = 2 * (L - 1) - idx;
                    }
                    window[o + half] = at(idx);
                }
                // Sorting destroys the window's order, so it is refilled for each k. Plain < would
                // not be a valid ordering for std::sort with a NaN in the window.
                std::sort(window.begin(), window.end(), whisper_sorts_before);
                *(float *) ((char *) dst->data + i * dst->nb[0] + j * dst->nb[1] + k * dst->nb[2]) =
                    window[window.size() / 2];
            }
        }
    }
}

// Fills a table of cheapest total costs, then walks the recorded steps back from the end. With n =
// m = 2 and costs -1, 0 at position 0 and 0, -1 at position 1, the last cell ties in all three
// directions and takes the position step, giving (0, 0), (1, 0), (1, 1).
std::vector<std::pair<int, int>> whisper_dtw_path(const float * x, int n, int m) {
    const float inf = std::numeric_limits<float>::infinity();
    const size_t stride = (size_t) n + 1; // cost(i, j) at i + j * stride
    std::vector<float> cost(stride * (m + 1), inf);
    std::vector<int8_t> trace(stride * (m + 1), -1);
    // Only the corner is free and the rest of the border is infinite, so with finite costs the
    // path has to enter through token 0 at position 0.
    cost[0] = 0.0f;
    for (int j = 1; j <= m; ++j) {
        for (int i = 1; i <= n; ++i) {
            const float c0 = cost[(i - 1) + (j - 1) * stride];
            const float c1 = cost[(i - 1) + j * stride];
            const float c2 = cost[i + (j - 1) * stride];
            float c;
            int8_t t;
            if (c0 < c1 && c0 < c2) {
                c = c0;
                t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1;
                t = 1;
            } else if (c0 == c1 && c0 < c2) {
                // Cheapest together: the cell must still take the minimum, not the dearer position step.
                c = c0;
                t = 0;
            } else {
                c = c2;
                t = 2;
            }
            cost[i + j * stride] = x[(i - 1) + (size_t) (j - 1) * n] + c;
            trace[i + j * stride] = t;
        }
    }
    for (int j = 0; j <= m; ++j) {
        trace[j * stride] = 2;
    }
    for (int i = 0; i <= n; ++i) {
        trace[i] = 1;
    }

    std::vector<std::pair<int, int>> path;
    int i = n;
    int j = m;
    while (i > 0 || j > 0) {
        path.emplace_back(i - 1, j - 1);
        const int8_t t = trace[i + j * stride];
        if (t == 0) {
            i--;
            j--;
        } else if (t == 1) {
            i--;
        } else {
            j--;
        }
    }
    std::reverse(path.begin(), path.end());
    return path;
}

// Decodes the text again as one sequence, turns the alignment heads' attention into a cost per
// token and position, and reads each token's time off the cheapest path. It overwrites the state's
// batch and self-attention cache and, for a multilingual vocabulary, lang_id.
void whisper_dtw_token_timestamps(whisper_context & ctx, whisper_state & state, const char * lang, int i_segment,
                                  int n_segments, int seek, int n_frames, int n_threads) {
    const int n_audio_ctx = whisper_n_audio_ctx_of(ctx, state);
    WHISPER_ASSERT(n_frames <= n_audio_ctx * 2);
    WHISPER_ASSERT(ctx.params.dtw_aheads_preset != WHISPER_AHEADS_NONE);

    // The median filter of width 7 needs 8 audio positions.
    const int filter_width = 7;
    const int n_audio_tokens = n_frames / 2;
    if (n_audio_tokens <= filter_width) {
        WHISPER_LOG_WARN("%s: a window of %d frames is too short for the alignment - skipping\n", __func__, n_frames);
        return;
    }
    const int i_end = std::min<int>(i_segment + n_segments, (int) state.result_all.size());

    // sot [lang] not text... eot
    const whisper_vocab & vocab = ctx.vocab;
    std::vector<whisper_token> tokens = { vocab.token_sot };
    if (vocab.is_multilingual()) {
        const int lang_id = whisper_lang_id(lang);
        state.lang_id = lang_id;
        tokens.push_back(whisper_token_lang(&ctx, lang_id));
    }
    const int sot_len = (int) tokens.size();
    tokens.push_back(vocab.token_not);
    for (int i = i_segment; i < i_end; ++i) {
        for (const whisper_token_data & t : state.result_all[i].tokens) {
            // Must stay the same test as in next_text_token below, or the rows of the path no
            // longer match the result tokens.
            if (t.id < vocab.token_eot) {
                tokens.push_back(t.id);
            }
        }
    }
    tokens.push_back(vocab.token_eot);
    if (!whisper_batch_prepare(state.batch, tokens.data(), (int) tokens.size(), 0)) {
        WHISPER_LOG_WARN("%s: %d tokens do not fit the text context - skipping\n", __func__, (int) tokens.size());
        return;
    }

    whisper_kv_cache_reset(state.kv_self);
    whisper_kv_cache_remove_sequence(state.kv_self, 0, 0);
    // A decode that saved no alignment weights is reported as a failed one: nothing to align.
    state.aheads_cross_QKs = nullptr;
    if (!whisper_run_decoder(ctx, state, state.batch, n_threads, true, nullptr, nullptr) ||
        state.aheads_cross_QKs == nullptr) {
        WHISPER_LOG_INFO("DECODER FAILED\n");
        return;
    }

    const ggml_tensor * QKs = state.aheads_cross_QKs;
    WHISPER_ASSERT(n_audio_tokens <= QKs->ne[1]);
    WHISPER_ASSERT(QKs->type == GGML_TYPE_F32);
    WHISPER_ASSERT(ggml_is_contiguous(QKs));
    const int n_tokens = (int) QKs->ne[0];
    const int n_heads = (int) QKs->ne[2];

    // w, its filtered copy and the reductions, with the graph's records.
    const size_t w_bytes = (size_t) n_tokens * n_audio_tokens * n_heads * sizeof(float);
    const size_t need = 4 * w_bytes + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 16);
    // A ggml context has a fixed size, so the need is worked out before anything is built in it.
    // With 50 tokens, 500 positions and 10 heads, w takes 1000000 bytes and the four copies
    // 4000000, before overheads.
    if (need > ctx.params.dtw_memory_size) {
        WHISPER_LOG_ERROR("%s: the alignment needs %zu bytes, dtw_memory_size is %zu - skipping\n", __func__, need,
                          ctx.params.dtw_memory_size);
        return;
    }
    ggml_init_params params = { ctx.params.dtw_memory_size, nullptr, false };
    whisper_ggml_context_ptr gctx(ggml_init(params));
    if (!gctx) {
        WHISPER_LOG_ERROR("%s: failed to allocate %zu bytes for the alignment\n", __func__,
                          ctx.params.dtw_memory_size);
        return;
    }

    state.aheads_cross_QKs_data.resize(ggml_nelements(QKs));
    ggml_backend_tensor_get(QKs, state.aheads_cross_QKs_data.data(), 0, ggml_nbytes(QKs));

    ggml_tensor * w = ggml_new_tensor_3d(gctx.get(), GGML_TYPE_F32, n_tokens, n_audio_tokens, n_heads);
    float * w_data = (float *) w->data;
    for (int k = 0; k < n_heads; ++k) {
        for (int m = 0; m < n_audio_tokens; ++m) {
            // The source holds QKs->ne[1] rows per head, the target only n_audio_tokens. With 1500
            // and 500, head 1 starts at row 1500 here and at row 500 in w.
            const float * src = state.aheads_cross_QKs_data.data() + ((size_t) k * QKs->ne[1] + m) * n_tokens;
            std::copy(src, src + n_tokens, w_data + ((size_t) k * n_audio_tokens + m) * n_tokens);
        }
    }

    // The graph keeps a pointer to this struct, so it must live until the graph has been computed.
    whisper_median_filter_params filter = { filter_width };
    // ggml_norm works along dimension 0, so the weights are normalised across the tokens at each
    // position and head.
    w = ggml_norm(gctx.get(), w, 1e-9f);
    // From [tokens, positions, heads] to [heads, tokens, positions]: the median filter then runs
    // along the positions and the mean over the heads.
    w = ggml_permute(gctx.get(), ggml_permute(gctx.get(), w, 2, 1, 0, 3), 0, 2, 1, 3);
    w = ggml_map_custom1(gctx.get(), w, whisper_median_filter_op, 1, &filter);
    w = ggml_mean(gctx.get(), w);
    // The path search minimises, so strong attention must become a low cost.
    w = ggml_scale(gctx.get(), w, -1.0f);
    w = ggml_reshape_2d(gctx.get(), w, w->ne[1], w->ne[2]);

    ggml_cgraph * gf = ggml_new_graph(gctx.get());
    ggml_build_forward_expand(gf, w);
    if (ggml_graph_compute_with_ctx(gctx.get(), gf, n_threads) != GGML_STATUS_SUCCESS) {
        WHISPER_LOG_ERROR("%s: failed to compute the alignment\n", __func__);
        return;
    }

    // Without the sot [lang] rows and the final eot: row 0 is the no-timestamps token.
    const int n = n_tokens - sot_len - 1;
    // With sot, language, no-timestamps, five text tokens and eot there are 9 rows; sot_len is 2,
    // so n = 9 - 2 - 1 = 6.
    std::vector<float> x((size_t) n * n_audio_tokens);
    for (int j = 0; j < n_audio_tokens; ++j) {
        const float * row = (const float *) ((const char *) w->data + j * w->nb[1]) + sot_len;
        std::copy(row, row + n, x.data() + (size_t) j * n);
    }
    const std::vector<std::pair<int, int>> path = whisper_dtw_path(x.data(), n, n_audio_tokens);

    // Each text token takes the first audio position at which the path reaches its row.
    int i_seg = i_segment;
    size_t i_tok = 0;
    // Returns the token at the cursor without moving past it; the caller advances i_tok once the
    // token has its time.
    const auto next_text_token = [&]() -> whisper_token_data * {
        while (i_seg < i_end) {
            std::vector<whisper_token_data> & seg_tokens = state.result_all[i_seg].tokens;
            while (i_tok < seg_tokens.size() && seg_tokens[i_tok].id >= vocab.token_eot) {
                i_tok++;
            }
            if (i_tok < seg_tokens.size()) {
                return &seg_tokens[i_tok];
            }
            i_seg++;
            i_tok = 0;
        }
        return nullptr;
    };
    int last = 0;
    for (const auto & step : path) {
        // Starting from 0 skips row 0, which has no result token. A step raises the row by at most
        // 1, so a change of row means the next text token.
        if (step.first == last) {
            continue;
        }
        last = step.first;
        whisper_token_data * token = next_text_token();
        if (token == nullptr) {
            break;
        }
        // Two units per position, counted from the window's start: position 30 with seek 3000
        // gives 3060, or 30.6 seconds.
        token->t_dtw = 2 * (int64_t) step.second + seek;
        i_tok++;
    }
}
