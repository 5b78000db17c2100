// Language detection: encode one window, decode the start-of-transcript token alone and rank the
// model's language tokens by their logits.
#include "graph/whisper-graph.h"
#include "whisper-lang.h"

#include <algorithm>
#include <cmath>

int whisper_lang_auto_detect_with_state(whisper_context * ctx, whisper_state * state, int offset_ms, int n_threads,
                                        float * lang_probs) {
    const char * fn = "whisper_lang_auto_detect_with_state";
    if (ctx == nullptr || state == nullptr) {
        WHISPER_LOG_ERROR("%s: no context or state\n", fn);
        return -6;
    }
    if (!whisper_check_n_threads(fn, "n_threads", n_threads)) {
        return -6;
    }
    // Truncates toward zero: less than one frame before the start still reads frame 0.
    const int seek = offset_ms / 10;
    if (seek < 0) {
        WHISPER_LOG_ERROR("%s: offset %dms is before the start of the audio\n", fn, offset_ms);
        return -1;
    }
    if (seek >= state->mel.n_len_audio) {
        WHISPER_LOG_ERROR("%s: offset %dms is past the end of the audio (%dms)\n", fn, offset_ms,
                          state->mel.n_len_audio * 10);
        return -2;
    }
    if (whisper_encode_with_state(ctx, state, seek, n_threads) != 0) {
        WHISPER_LOG_ERROR("%s: failed to encode\n", fn);
        return -6;
    }
    // Only the languages the model has tokens for: an English-sized vocabulary ends its language
    // range one short of the table, where the translate token follows.
    const int n_langs = std::min(ctx->vocab.num_languages(), whisper_lang_max_id() + 1);
    if (n_langs < 1) {
        WHISPER_LOG_ERROR("%s: the model has no language tokens\n", fn);
        return -7;
    }
    const whisper_token sot = whisper_token_sot(ctx);
    if (whisper_decode_with_state(ctx, state, &sot, 1, 0, n_threads) != 0) {
        WHISPER_LOG_ERROR("%s: failed to decode\n", fn);
        return -7;
    }

    auto & logits_id = state->decoders[0].logits_id;
    logits_id.clear();
    // Room for every language before the ranking: a list that cannot grow fails like the decoding.
    if (!whisper_run_step(fn, [&] {
            logits_id.reserve((size_t) n_langs);
            return true;
        })) {
        return -7;
    }
    for (const auto & kv : whisper_lang_table()) {
        const int id = kv.second.first;
        if (id < n_langs) {
            logits_id.emplace_back(state->logits[whisper_token_lang(ctx, id)], id);
        }
    }
    std::sort(logits_id.begin(), logits_id.end(),
              [](const std::pair<double, whisper_token> & a, const std::pair<double, whisper_token> & b) {
                  return whisper_ranks_before(a.first, b.first);
              });

    const double max = logits_id.front().first;
    double sum = 0.0;
    for (auto & p : logits_id) {
        p.first = std::exp(p.first - max);
        sum += p.first;
    }
    for (auto & p : logits_id) {
        p.first /= sum;
    }
    if (lang_probs != nullptr) {
        std::fill(lang_probs, lang_probs + whisper_lang_max_id() + 1, 0.0f);
        for (const auto & p : logits_id) {
            lang_probs[p.second] = (float) p.first;
        }
    }
    return logits_id.front().second;
}

int whisper_lang_auto_detect(whisper_context * ctx, int offset_ms, int n_threads, float * lang_probs) {
    whisper_state * state = whisper_default_state(__func__, ctx);
    if (state == nullptr) {
        return -6;
    }
    return whisper_lang_auto_detect_with_state(ctx, state, offset_ms, n_threads, lang_probs);
}
