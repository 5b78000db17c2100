// The token step (see token-step.h).
#include "generate/token-step.h"

#include "adapter-state.h"
#include "format/by-file-format.h"
#include "sampling/sample-logits.h"
#include "util/stopwatch.h"
#include "util/string-replace.h"

#include <algorithm>
#include <cstdio>

namespace {

bool is_vocab_id(int32_t id) {
    return id >= 0 && id < n_vocab;
}

// Banned and suppressed tokens get this rather than -inf: they keep a small chance.
float floor_logit(const float * row, int32_t n) {
    if (n <= 0) {
        return 0.0f;
    }
    float lowest = row[0];
    for (int32_t i = 1; i < n; ++i) {
        lowest = std::min(lowest, row[i]);
    }
    return lowest < 0.0f ? lowest - 8.0f : 0.0f;
}

// Takes one token off the budget unless an abort already emptied it.
void spend_one_token() {
    int32_t left = tokens_left.load(std::memory_order_relaxed);
    while (left > 0 && !tokens_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
}

// Ends the request at this step with the given reason.
void stop_request(int32_t reason) {
    unused_tokens = tokens_left.exchange(0);
    last_stop_reason = reason;
}

sampling_settings settings_of(const request_state & rq) {
    const gpt_params & p = *adapter_params;
    sampling_settings s;
    s.n_ctx             = rq.n_ctx;
    s.n_vocab           = n_vocab;
    s.rep_penalty_range = p.rep_penalty_range;
    s.rep_penalty       = p.rep_penalty;
    s.rep_penalty_slope = p.rep_penalty_slope;
    s.presence_penalty  = p.presence_penalty;
    s.top_k             = (float) p.top_k;
    s.top_a             = rq.top_a;
    s.top_p             = p.top_p;
    s.min_p             = p.min_p;
    s.typical_p         = p.typical_p;
    s.tfs               = p.tfs;
    s.temp              = p.temp;
    s.mirostat          = p.mirostat;
    s.mirostat_tau      = p.mirostat_tau;
    s.mirostat_eta      = p.mirostat_eta;
    s.dynatemp_range    = p.dynatemp_range;
    s.dynatemp_exponent = p.dynatemp_exponent;
    s.smoothing_factor  = p.smoothing_factor;
    return s;
}

void print_top_picks() {
    std::string line = " [";
    for (size_t i = 0; i < top_picks.size(); ++i) {
        std::string text = token_to_text_by_file_format(top_picks[i].id, file_format, true);
        utreplace(text, "\n", "\\n");
        text.erase(std::remove(text.begin(), text.end(), '\a'), text.end());
        char entry[64];
        snprintf(entry, sizeof(entry), " %.2f%%)", top_picks[i].p * 100.0f);
        line += (i > 0 ? " (" : "(") + text + entry;
    }
    printf("%s]\n", line.c_str());
}

} // namespace

int32_t find_stop_text(const std::string & output, size_t from) {
    for (size_t i = 0; i < stop_texts.size(); ++i) {
        const std::string & stop = stop_texts[i];
        // A match ending at or after `from` starts at most stop.size() - 1 bytes before it.
        const size_t start = from >= stop.size() - 1 ? from - (stop.size() - 1) : 0;
        if (output.find(stop, start) != std::string::npos) {
            return (int32_t) i;
        }
    }
    return -1;
}

void run_token_step(const request_state & rq, token_step_state & st, float * logits_row) {
    if (!st.has_started_sampling) {
        st.prompt_time_s = timer_check();
        timer_start();
        if (rq.show_progress) {
            printf("\n");
        }
    }

    const int32_t eos = eos_token_by_file_format(file_format, n_vocab);
    const int32_t eot = file_format == FF_GGUF ? eot_token_by_file_format(file_format) : -1;

    const float floor = floor_logit(logits_row, n_vocab);
    // A default end id of a vocabulary can lie outside it: only ids the row has are touched.
    if (!rq.eos_allowed && !rq.eos_ignored) {
        if (is_vocab_id(eos)) {
            logits_row[eos] = floor;
        }
        if (eot != -1 && is_vocab_id(eot)) {
            logits_row[eot] = floor;
        }
    }
    for (const int32_t id : banned_ids) {
        logits_row[id] = floor;
    }

    const int32_t id = SampleLogits(logits_row, settings_of(rq), st.rng, rq.sampler_order, grammar);
    st.has_started_sampling = true;
    if (id < 0) {
        // Nothing can be drawn (a grammar that accepts no token here): the text ends.
        stop_request(STOP_EOS);
        if (rq.show_progress) {
            printf("\n(No token can be sampled: generation ended)");
        }
        fflush(stdout);
        return;
    }

    if (grammar != nullptr && !grammar_accept_by_file_format(file_format, n_vocab, grammar, id)) {
        // The grammar cannot follow the drawn token (its limits ran out on it, or it does not fit):
        // kept, the token would take the text outside the grammar, so the text ends before it.
        stop_request(STOP_EOS);
        if (rq.show_progress) {
            printf("\n(The grammar cannot follow token %d: generation ended)", id);
        }
        fflush(stdout);
        return;
    }

    if (!last_n_tokens.empty()) {
        last_n_tokens.erase(last_n_tokens.begin());
        last_n_tokens.push_back(id);
    }
    context_tokens.push_back(id);
    st.batch_tokens.push_back(id);
    spend_one_token();
    st.n_sampled++;

    const bool is_end_id = id == eos || (eot != -1 && id == eot);
    std::string text = token_to_text_by_file_format(id, file_format, rq.show_special_tokens);
    if (!rq.show_special_tokens && (is_end_id || std::find(stop_token_ids.begin(), stop_token_ids.end(), id) != stop_token_ids.end())) {
        text.clear();
    }
    // The caller reads every text as a NUL-terminated string: a NUL byte (a byte token's piece)
    // would hide everything generated after it.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    const size_t search_from = st.stop_search_from;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        if (rq.stream_tokens) {
            generated_tokens.push_back(text);
        }
        stream_output += text;
        st.stop_search_from = stream_output.size();
    }

    if (rq.show_progress) {
        printf("\rGenerating (%d / %d tokens)", rq.n_predict - tokens_left.load(), rq.n_predict);
    }
    if (debug_mode == 1 && !top_picks.empty()) {
        print_top_picks();
    }

    if (!rq.eos_ignored && rq.eos_allowed && is_end_id) {
        stop_request(STOP_EOS);
        if (rq.show_progress) {
            printf("\n(EOS token triggered! ID:%d)", id);
        }
    } else if (std::find(stop_token_ids.begin(), stop_token_ids.end(), id) != stop_token_ids.end()) {
        stop_request(STOP_EOS);
        if (rq.show_progress) {
            printf("\n(Special Stop Token Triggered! ID:%d)", id);
        }
    } else if (!text.empty()) {
        // Earlier steps found no stop text, so a match must end in the text just appended.
        const int32_t hit = find_stop_text(stream_output, search_from);
        if (hit >= 0) {
            stop_request(STOP_SEQUENCE);
            if (rq.show_progress) {
                std::string shown = stop_texts[hit];
                utreplace(shown, "\n", "\\n");
                printf("\n(Stop sequence triggered: %s)", shown.c_str());
            }
        }
    }
    fflush(stdout);
}
