// Read-only accessors of the model, the vocabulary and the results, the timing report, and the
// model-type names. Indexes and ids are the caller's to keep in range; the context forms of the
// result and spectrogram getters read the default state.
#include "whisper-impl.h"

#include "ggml-cpu.h"

#include <algorithm>

// Returns string literals, which the caller must not free; a type outside the five listed gives
// "unknown" rather than null.
const char * whisper_model_type_name(int type) {
    switch (type) {
        case MODEL_TINY:   return "tiny";
        case MODEL_BASE:   return "base";
        case MODEL_SMALL:  return "small";
        case MODEL_MEDIUM: return "medium";
        case MODEL_LARGE:  return "large";
        default:           return "unknown";
    }
}

// A null context and a context without a state both give null, after a log line that names the
// caller's entry point. The getters further down read ctx->state directly and so need a context
// that has one.
whisper_state * whisper_default_state(const char * entry, whisper_context * ctx) {
    if (ctx == nullptr || ctx->state == nullptr) {
        WHISPER_LOG_ERROR("%s: the context has no default state\n", entry);
        return nullptr;
    }
    return ctx->state;
}

// Accepts or rejects but never clamps, so the caller must stop on false itself; `entry` and `what`
// only word the message.
bool whisper_check_n_threads(const char * entry, const char * what, int n_threads) {
    if (!ggml_cpu_is_valid_n_threads(n_threads)) {
        WHISPER_LOG_ERROR("%s: %s %d is outside 1 to %d\n", entry, what, n_threads, GGML_CPU_MAX_N_THREADS);
        return false;
    }
    return true;
}

// The spectrogram belongs to a state, not to the model, so this length can differ between states
// that share a context.
int whisper_n_len(whisper_context * ctx) { return ctx->state->mel.n_len_audio; }
int whisper_n_len_from_state(whisper_state * state) { return state->mel.n_len_audio; }
int whisper_n_vocab(whisper_context * ctx) { return ctx->vocab.n_vocab; }
int whisper_n_text_ctx(whisper_context * ctx) { return ctx->model.hparams.n_text_ctx; }
int whisper_n_audio_ctx(whisper_context * ctx) { return ctx->model.hparams.n_audio_ctx; }
int whisper_is_multilingual(whisper_context * ctx) { return ctx->vocab.is_multilingual() ? 1 : 0; }

// This group reads the model's hyperparameters. whisper_n_vocab above takes the vocabulary's own
// count instead, while whisper_n_text_ctx and whisper_n_audio_ctx return the same fields as their
// counterparts here.
int whisper_model_n_vocab(whisper_context * ctx) { return ctx->model.hparams.n_vocab; }
int whisper_model_n_audio_ctx(whisper_context * ctx) { return ctx->model.hparams.n_audio_ctx; }
int whisper_model_n_audio_state(whisper_context * ctx) { return ctx->model.hparams.n_audio_state; }
int whisper_model_n_audio_head(whisper_context * ctx) { return ctx->model.hparams.n_audio_head; }
int whisper_model_n_audio_layer(whisper_context * ctx) { return ctx->model.hparams.n_audio_layer; }
int whisper_model_n_text_ctx(whisper_context * ctx) { return ctx->model.hparams.n_text_ctx; }
int whisper_model_n_text_state(whisper_context * ctx) { return ctx->model.hparams.n_text_state; }
int whisper_model_n_text_head(whisper_context * ctx) { return ctx->model.hparams.n_text_head; }
int whisper_model_n_text_layer(whisper_context * ctx) { return ctx->model.hparams.n_text_layer; }
int whisper_model_n_mels(whisper_context * ctx) { return ctx->model.hparams.n_mels; }
int whisper_model_ftype(whisper_context * ctx) { return ctx->model.hparams.ftype; }
int whisper_model_type(whisper_context * ctx) { return ctx->model.type; }
const char * whisper_model_type_readable(whisper_context * ctx) { return whisper_model_type_name(ctx->model.type); }

// Points into the state's own buffer: nothing is copied, writes change the state, and a
// reallocation of the vector ends the pointer's life.
float * whisper_get_logits(whisper_context * ctx) { return ctx->state->logits.data(); }
float * whisper_get_logits_from_state(whisper_state * state) { return state->logits.data(); }

// Gives null for an id without a text. The string belongs to the vocabulary, and read as a C
// string it ends at its first zero byte.
const char * whisper_token_to_str(whisper_context * ctx, whisper_token token) {
    const std::string * text = ctx->vocab.text(token);
    return text ? text->c_str() : nullptr;
}

// These ids come from the loaded vocabulary, so fetch them per context instead of writing
// constants. The timestamp code takes ids below eot as text and leaves the rest out.
whisper_token whisper_token_eot(whisper_context * ctx) { return ctx->vocab.token_eot; }
whisper_token whisper_token_sot(whisper_context * ctx) { return ctx->vocab.token_sot; }
whisper_token whisper_token_solm(whisper_context * ctx) { return ctx->vocab.token_solm; }
whisper_token whisper_token_prev(whisper_context * ctx) { return ctx->vocab.token_prev; }
whisper_token whisper_token_nosp(whisper_context * ctx) { return ctx->vocab.token_nosp; }
whisper_token whisper_token_not(whisper_context * ctx) { return ctx->vocab.token_not; }
// The base for timestamp ids: whisper_exp_compute_token_level_timestamps counts 20 ms per id above
// it, so beg + 50 is one second.
whisper_token whisper_token_beg(whisper_context * ctx) { return ctx->vocab.token_beg; }
whisper_token whisper_token_translate(whisper_context * ctx) { return ctx->vocab.token_translate; }
whisper_token whisper_token_transcribe(whisper_context * ctx) { return ctx->vocab.token_transcribe; }

// Valid segment indexes run from 0 to this count less 1. The getters below index with [], which
// checks nothing.
int whisper_full_n_segments_from_state(whisper_state * state) { return (int) state->result_all.size(); }
int whisper_full_n_segments(whisper_context * ctx) { return whisper_full_n_segments_from_state(ctx->state); }
// whisper_dtw_token_timestamps also writes this field when the vocabulary is multilingual, from
// the language it is given.
int whisper_full_lang_id_from_state(whisper_state * state) { return state->lang_id; }
int whisper_full_lang_id(whisper_context * ctx) { return ctx->state->lang_id; }

// In units of 10 ms: 250 is 2.5 seconds. Here and in the getters that follow, the state form does
// the lookup and the context form hands it the default state.
int64_t whisper_full_get_segment_t0_from_state(whisper_state * state, int i_segment) {
    return state->result_all[i_segment].t0;
}
int64_t whisper_full_get_segment_t0(whisper_context * ctx, int i_segment) {
    return whisper_full_get_segment_t0_from_state(ctx->state, i_segment);
}
int64_t whisper_full_get_segment_t1_from_state(whisper_state * state, int i_segment) {
    return state->result_all[i_segment].t1;
}
int64_t whisper_full_get_segment_t1(whisper_context * ctx, int i_segment) {
    return whisper_full_get_segment_t1_from_state(ctx->state, i_segment);
}
bool whisper_full_get_segment_speaker_turn_next_from_state(whisper_state * state, int i_segment) {
    return state->result_all[i_segment].speaker_turn_next;
}
bool whisper_full_get_segment_speaker_turn_next(whisper_context * ctx, int i_segment) {
    return whisper_full_get_segment_speaker_turn_next_from_state(ctx->state, i_segment);
}
// The pointer leads into the segment's own string, so copy the text if it must outlast a change of
// the results.
const char * whisper_full_get_segment_text_from_state(whisper_state * state, int i_segment) {
    return state->result_all[i_segment].text.c_str();
}
const char * whisper_full_get_segment_text(whisper_context * ctx, int i_segment) {
    return whisper_full_get_segment_text_from_state(ctx->state, i_segment);
}
// Counts each stored token, special ones included, so it can exceed the number of text tokens.
int whisper_full_n_tokens_from_state(whisper_state * state, int i_segment) {
    return (int) state->result_all[i_segment].tokens.size();
}
int whisper_full_n_tokens(whisper_context * ctx, int i_segment) {
    return whisper_full_n_tokens_from_state(ctx->state, i_segment);
}

// Needs the context too, because a result token holds only an id and the text is in the
// vocabulary. Unlike whisper_token_to_str, an id without a text gives an empty string, not null.
const char * whisper_full_get_token_text_from_state(whisper_context * ctx, whisper_state * state, int i_segment,
                                                    int i_token) {
    const std::string * text = ctx->vocab.text(state->result_all[i_segment].tokens[i_token].id);
    return text ? text->c_str() : "";
}
const char * whisper_full_get_token_text(whisper_context * ctx, int i_segment, int i_token) {
    return whisper_full_get_token_text_from_state(ctx, ctx->state, i_segment, i_token);
}
whisper_token whisper_full_get_token_id_from_state(whisper_state * state, int i_segment, int i_token) {
    return state->result_all[i_segment].tokens[i_token].id;
}
whisper_token whisper_full_get_token_id(whisper_context * ctx, int i_segment, int i_token) {
    return whisper_full_get_token_id_from_state(ctx->state, i_segment, i_token);
}
// Returns a copy, so token times filled in later do not reach it.
whisper_token_data whisper_full_get_token_data_from_state(whisper_state * state, int i_segment, int i_token) {
    return state->result_all[i_segment].tokens[i_token];
}
whisper_token_data whisper_full_get_token_data(whisper_context * ctx, int i_segment, int i_token) {
    return whisper_full_get_token_data_from_state(ctx->state, i_segment, i_token);
}
float whisper_full_get_token_p_from_state(whisper_state * state, int i_segment, int i_token) {
    return state->result_all[i_segment].tokens[i_token].p;
}
float whisper_full_get_token_p(whisper_context * ctx, int i_segment, int i_token) {
    return whisper_full_get_token_p_from_state(ctx->state, i_segment, i_token);
}

void whisper_print_timings(whisper_context * ctx) {
    // Read before the first log line, so that the report's own output is not counted in the total.
    const int64_t t_end_us = ggml_time_us();

    WHISPER_LOG_INFO("\n");
    WHISPER_LOG_INFO("%s:     load time = %8.2f ms\n", __func__, ctx->t_load_us / 1000.0f);
    if (ctx->state != nullptr) {
        const whisper_state & s = *ctx->state;
        // At least 1 to keep the averages from dividing by zero; a stage that never ran is
        // therefore shown with 1 run.
        const int32_t n_sample = std::max(1, s.n_sample);
        const int32_t n_encode = std::max(1, s.n_encode);
        const int32_t n_decode = std::max(1, s.n_decode);
        const int32_t n_batchd = std::max(1, s.n_batchd);
        const int32_t n_prompt = std::max(1, s.n_prompt);
        // The name is spelled out because __func__ inside a lambda names its call operator.
        // 4500000 microseconds over 300 runs print as 4500.00 ms and 15.00 ms per run.
        const auto line = [](const char * what, int64_t t_us, int32_t n) {
            WHISPER_LOG_INFO("%s: %8s time = %8.2f ms / %5d runs (%8.2f ms per run)\n", "whisper_print_timings", what,
                             1e-3f * t_us, n, 1e-3f * t_us / n);
        };
        WHISPER_LOG_INFO("%s:     fallbacks = %3d p / %3d h\n", __func__, s.n_fail_p, s.n_fail_h);
        WHISPER_LOG_INFO("%s:      mel time = %8.2f ms\n", __func__, s.t_mel_us / 1000.0f);
        line("sample", s.t_sample_us, n_sample);
        line("encode", s.t_encode_us, n_encode);
        line("decode", s.t_decode_us, n_decode);
        line("batchd", s.t_batchd_us, n_batchd);
        line("prompt", s.t_prompt_us, n_prompt);
    }
    // Elapsed time since t_start_us, waits between calls included, so it can exceed the sum of the
    // stages.
    WHISPER_LOG_INFO("%s:    total time = %8.2f ms\n", __func__, (t_end_us - ctx->t_start_us) / 1000.0f);
}

// Restarts the total from now. Stage times and run counts are cleared together, otherwise the
// averages would mix old and new runs. The load time is left as it was and appears again in the
// next report.
void whisper_reset_timings(whisper_context * ctx) {
    ctx->t_start_us = ggml_time_us();
    if (ctx->state != nullptr) {
        whisper_state & s = *ctx->state;
        s.t_sample_us = s.t_encode_us = s.t_decode_us = s.t_batchd_us = s.t_prompt_us = s.t_mel_us = 0;
        s.n_sample = s.n_encode = s.n_decode = s.n_batchd = s.n_prompt = 0;
    }
}

int whisper_ctx_init_openvino_encoder(whisper_context * ctx, const char * model_path, const char * device,
                                      const char * cache_dir) {
    (void) ctx;
    (void) model_path;
    (void) device;
    (void) cache_dir;
    return 1;
}
