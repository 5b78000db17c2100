// Splitting a long segment by its tokens' times, and the text of a time.
#include "decode/whisper-decode.h"

#include <cstdio>

// Formats a time counted in hundredths of a second as clock text (6150 gives 00:01:01.500), and
// cuts the newest segment into shorter ones in place. The cutting closes the last segment at a
// token's start time, appends the remainder as a new last segment and goes on with that, so the
// segment list must not be empty.
std::string to_timestamp(int64_t t, bool comma) {
    int64_t msec = t * 10;
    const int64_t hr = msec / (1000 * 60 * 60);
    msec -= hr * (1000 * 60 * 60);
    const int64_t min = msec / (1000 * 60);
    msec -= min * (1000 * 60);
    const int64_t sec = msec / 1000;
    msec -= sec * 1000;
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d%s%03d", (int) hr, (int) min, (int) sec, comma ? "," : ".", (int) msec);
    return buf;
}

// Returns how many segments the last one became, 1 if uncut. Lengths are bytes, and max_len can be
// exceeded: a longer single token stays whole, and split_on_word waits for a token starting with a
// space.
int whisper_split_long_segment(whisper_context & ctx, whisper_state & state, int max_len, bool split_on_word) {
    whisper_segment segment = state.result_all.back();
    int res = 1;
    int acc = 0;
    std::string text;
    for (int i = 0; i < (int) segment.tokens.size(); ++i) {
        const whisper_token_data & token = segment.tokens[i];
        if (token.id >= ctx.vocab.token_eot) {
            continue;
        }
        const std::string * txt_ptr = ctx.vocab.text(token.id);
        const std::string txt = txt_ptr != nullptr ? *txt_ptr : std::string();
        const int cur = (int) txt.size();
        // Only after some text: tokens before it (a leading timestamp) would make an empty piece.
        if (acc + cur > max_len && acc > 0 && (!split_on_word || (!txt.empty() && txt[0] == ' '))) {
            whisper_segment & last = state.result_all.back();
            last.text = text;
            last.t1 = token.t0;
            last.tokens.resize(i);
            last.speaker_turn_next = false;

            whisper_segment next;
            next.t0 = token.t0;
            next.t1 = segment.t1;
            next.tokens.assign(segment.tokens.begin() + i, segment.tokens.end());
            next.speaker_turn_next = segment.speaker_turn_next;
            state.result_all.push_back(next);

            acc = 0;
            text.clear();
            // The cut token is seen again with acc at 0, so it is taken and every cut makes
            // progress.
            segment = state.result_all.back();
            i = -1;
            res++;
        } else {
            acc += cur;
            text += txt;
        }
    }
    state.result_all.back().text = std::move(text);
    return res;
}
