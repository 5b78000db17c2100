// The speech engine's flat interface (C linkage, prefix whisper_): loading whisper model files into
// contexts, creating the states that transcriptions run on, the spectrogram, the encoder and decoder,
// language detection, the tokenizer, the accessors of model, vocabulary and results, timings,
// logging and the machine benchmarks. Contexts and states are opaque to callers.
//
// Failures come back as a null handle, false or a negative code, after an error line in the engine's
// log; nothing is thrown across this interface. Times are integers in 10 ms units (one spectrogram
// frame of 16 kHz audio). A function taking a context and reading results or the spectrogram works
// on the context's default state (created by the init forms without _no_state). Thread counts are
// 1 to GGML_CPU_MAX_N_THREADS (ggml-cpu.h); a function given another fails.
#pragma once

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define WHISPER_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct whisper_context;
struct whisper_state;

typedef int32_t whisper_pos;
typedef int32_t whisper_token;
typedef int32_t whisper_seq_id;

// ---- records ----

// One attention head of one decoder layer, and a list of them (alignment heads for DTW timestamps).
typedef struct whisper_ahead {
    int32_t text_layer;
    int32_t head;
} whisper_ahead;

typedef struct whisper_aheads {
    size_t                n_heads;
    const whisper_ahead * heads;
} whisper_aheads;

// Which alignment heads the DTW timestamps read: none, every head of the dtw_n_top highest text
// layers, the caller's dtw_aheads, or a preset fitted to one model size.
enum whisper_alignment_heads_preset {
    WHISPER_AHEADS_NONE,
    WHISPER_AHEADS_N_TOP,
    WHISPER_AHEADS_CUSTOM,
    WHISPER_AHEADS_TINY_A,
    WHISPER_AHEADS_TINY_B,
    WHISPER_AHEADS_BASE_A,
    WHISPER_AHEADS_BASE_B,
    WHISPER_AHEADS_SMALL_A,
    WHISPER_AHEADS_SMALL_B,
    WHISPER_AHEADS_MEDIUM_A,
    WHISPER_AHEADS_MEDIUM_B,
    WHISPER_AHEADS_LARGE_A,
    WHISPER_AHEADS_LARGE_B,
    WHISPER_AHEADS_LARGE_C,
};

// How a context is created (whisper_context_default_params gives the defaults).
struct whisper_context_params {
    bool    use_gpu;              // weights on the CUDA device when one answers (true)
    bool    flash_attn;           // the fused-attention form of the graphs (false)
    int32_t gpu_device;           // CUDA device index (0)
    bool    dtw_token_timestamps; // DTW token times; cleared at creation when flash_attn is set (false)
    enum whisper_alignment_heads_preset dtw_aheads_preset; // (WHISPER_AHEADS_NONE)
    int32_t        dtw_n_top;       // text layers for WHISPER_AHEADS_N_TOP (-1)
    whisper_aheads dtw_aheads;      // heads for WHISPER_AHEADS_CUSTOM (none); read at each state's
                                    // creation, so the array must outlive the context
    size_t         dtw_memory_size; // bytes of the DTW's working tensor context (128 MiB)
};

// One token of a transcribed segment.
typedef struct whisper_token_data {
    whisper_token id;  // the token
    whisper_token tid; // the most probable timestamp token at its step

    float p;     // probability of the token
    float plog;  // its log probability
    float pt;    // probability of the timestamp token tid
    float ptsum; // summed probability of all timestamp tokens

    int64_t t0;    // token start (10 ms units), -1 when not computed
    int64_t t1;    // token end
    int64_t t_dtw; // DTW time

    float vlen; // voice length of the token's text
} whisper_token_data;

// A byte source for whisper_init_with_params: read returns the bytes delivered, eof tells that the
// source is exhausted, close releases it (called once by the init function).
typedef struct whisper_loader_source {
    void * context;
    size_t (*read)(void * ctx, void * output, size_t read_size);
    bool (*eof)(void * ctx);
    void (*close)(void * ctx);
} whisper_loader_source;

// Grammar rules are given as arrays of elements, each rule ended by WHISPER_GRETYPE_END.
enum whisper_gretype {
    WHISPER_GRETYPE_END            = 0, // end of a rule
    WHISPER_GRETYPE_ALT            = 1, // start of the next alternative of the same rule
    WHISPER_GRETYPE_RULE_REF       = 2, // the rule whose index is value
    WHISPER_GRETYPE_CHAR           = 3, // a character class matching its characters (value: code point)
    WHISPER_GRETYPE_CHAR_NOT       = 4, // a class matching every code point but its characters
    WHISPER_GRETYPE_CHAR_RNG_UPPER = 5, // the preceding character is the lower bound of a range up to value
    WHISPER_GRETYPE_CHAR_ALT       = 6, // one more character (or range start) of the current class
};

typedef struct whisper_grammar_element {
    enum whisper_gretype type;
    uint32_t             value; // code point or rule index
} whisper_grammar_element;

enum whisper_sampling_strategy {
    WHISPER_SAMPLING_GREEDY,
    WHISPER_SAMPLING_BEAM_SEARCH,
};

// Callbacks of a transcription: new segments were added (n_new of them); progress in percent; the
// encoder is about to run a window (false stops the transcription); the logits of one decoder may
// be changed before a token is chosen (called from several threads at once).
typedef void (*whisper_new_segment_callback)(struct whisper_context * ctx, struct whisper_state * state, int n_new,
                                             void * user_data);
typedef void (*whisper_progress_callback)(struct whisper_context * ctx, struct whisper_state * state, int progress,
                                          void * user_data);
typedef bool (*whisper_encoder_begin_callback)(struct whisper_context * ctx, struct whisper_state * state,
                                               void * user_data);
typedef bool (*whisper_abort_callback)(void * user_data); // true: abort
typedef void (*whisper_logits_filter_callback)(struct whisper_context * ctx, struct whisper_state * state,
                                               const whisper_token_data * tokens, int n_tokens, float * logits,
                                               void * user_data);

// How one transcription runs (whisper_full_default_params gives the defaults of a strategy). Texts
// are the caller's and must stay alive for the call.
struct whisper_full_params {
    enum whisper_sampling_strategy strategy;

    int n_threads;
    int max_text_context; // previous-text tokens a window may see
    int offset_ms;        // start of the audio to transcribe
    int duration_ms;      // length to transcribe, 0 for all

    bool translate;
    bool no_context;     // start without the text of an earlier call
    bool no_timestamps;  // decode without timestamp tokens
    bool single_segment; // one segment per window
    bool print_special;
    bool print_progress;
    bool print_realtime;
    bool print_timestamps;

    bool  token_timestamps; // energy-based token times
    float timestamp_threshold;
    float timestamp_sum_threshold;
    int   max_len;       // split segments longer than this many bytes (0: no limit)
    bool  split_on_word; // split only before a token that starts with a space
    int   max_tokens;    // tokens per window (0: no limit)

    bool double_speed;
    bool debug_mode;
    int  audio_ctx; // encoder positions to use (0: the model's)

    bool speaker_turn_detection;

    const char * suppress_regex; // tokens whose whole text matches are never chosen

    const char *          initial_prompt;
    const whisper_token * prompt_tokens;
    int                   prompt_token_count;

    const char * language; // a code, or null, empty or "auto" to detect it
    bool         detect_language;

    bool suppress_blank;
    bool suppress_non_speech_tokens;

    float temperature;
    float max_initial_timestamp;
    float length_penalty;

    float temperature_increment;
    float entropy_threshold;
    float logprob_threshold;
    float no_speech_threshold;

    struct {
        int best_of;
    } greedy;

    struct {
        int   beam_size;
        float patience;
    } beam_search;

    whisper_new_segment_callback new_segment_callback;
    void *                       new_segment_callback_user_data;

    whisper_progress_callback progress_callback;
    void *                    progress_callback_user_data;

    whisper_encoder_begin_callback encoder_begin_callback;
    void *                         encoder_begin_callback_user_data;

    whisper_abort_callback abort_callback;
    void *                 abort_callback_user_data;

    whisper_logits_filter_callback logits_filter_callback;
    void *                         logits_filter_callback_user_data;

    const whisper_grammar_element ** grammar_rules;
    size_t                           n_grammar_rules;
    size_t                           start_rule_index;
    float                            grammar_penalty;
};

// ---- parameters ----

WHISPER_API struct whisper_context_params   whisper_context_default_params(void);
WHISPER_API struct whisper_context_params * whisper_context_default_params_by_ref(void); // free with the function below
WHISPER_API void                            whisper_free_context_params(struct whisper_context_params * params);

WHISPER_API struct whisper_full_params   whisper_full_default_params(enum whisper_sampling_strategy strategy);
WHISPER_API struct whisper_full_params * whisper_full_default_params_by_ref(enum whisper_sampling_strategy strategy);
WHISPER_API void                         whisper_free_params(struct whisper_full_params * params);

// ---- contexts and states ----

// A model from a file, a caller's buffer (which must outlive the call) or a byte source, with its
// default state. Null after error lines in the log.
WHISPER_API struct whisper_context * whisper_init_from_file_with_params(const char * path_model,
                                                                        struct whisper_context_params params);
WHISPER_API struct whisper_context * whisper_init_from_buffer_with_params(void * buffer, size_t buffer_size,
                                                                          struct whisper_context_params params);
WHISPER_API struct whisper_context * whisper_init_with_params(struct whisper_loader_source * loader,
                                                              struct whisper_context_params params);
WHISPER_API struct whisper_context * whisper_init_from_file(const char * path_model);
WHISPER_API struct whisper_context * whisper_init_from_buffer(void * buffer, size_t buffer_size);
WHISPER_API struct whisper_context * whisper_init(struct whisper_loader_source * loader);

// The same without a default state: the caller creates states with whisper_init_state.
WHISPER_API struct whisper_context * whisper_init_from_file_with_params_no_state(const char * path_model,
                                                                                 struct whisper_context_params params);
WHISPER_API struct whisper_context * whisper_init_from_buffer_with_params_no_state(void * buffer, size_t buffer_size,
                                                                                   struct whisper_context_params params);
WHISPER_API struct whisper_context * whisper_init_with_params_no_state(struct whisper_loader_source * loader,
                                                                       struct whisper_context_params params);
WHISPER_API struct whisper_context * whisper_init_from_file_no_state(const char * path_model);
WHISPER_API struct whisper_context * whisper_init_from_buffer_no_state(void * buffer, size_t buffer_size);
WHISPER_API struct whisper_context * whisper_init_no_state(struct whisper_loader_source * loader);

// Everything one transcription changes: caches, spectrogram, decoders, compute buffers, results.
// Release states before their context. Both free functions accept null.
WHISPER_API struct whisper_state * whisper_init_state(struct whisper_context * ctx);
WHISPER_API void                   whisper_free_state(struct whisper_state * state);
WHISPER_API void                   whisper_free(struct whisper_context * ctx);

// No alternative encoder is built in: always 1.
WHISPER_API int whisper_ctx_init_openvino_encoder(struct whisper_context * ctx, const char * model_path,
                                                  const char * device, const char * cache_dir);

// ---- spectrogram ----

// Log-mel spectrogram of 16 kHz mono samples into the state (or the context's default state).
// 25 ms frames every 10 ms; the phase-vocoder forms use 50 ms frames every 20 ms.
// Return 0, or -1 after an error line in the log.
WHISPER_API int whisper_pcm_to_mel_with_state(struct whisper_context * ctx, struct whisper_state * state,
                                              const float * samples, int n_samples, int n_threads);
WHISPER_API int whisper_pcm_to_mel(struct whisper_context * ctx, const float * samples, int n_samples, int n_threads);
WHISPER_API int whisper_pcm_to_mel_phase_vocoder_with_state(struct whisper_context * ctx, struct whisper_state * state,
                                                            const float * samples, int n_samples, int n_threads);
WHISPER_API int whisper_pcm_to_mel_phase_vocoder(struct whisper_context * ctx, const float * samples, int n_samples,
                                                 int n_threads);

// Store a spectrogram computed elsewhere: n_mel bands of n_len frames, band-major, taken as they are.
// Return 0, or -1 when n_mel is not the model's band count or the copy cannot be allocated (the
// state is then left as it was).
WHISPER_API int whisper_set_mel_with_state(struct whisper_context * ctx, struct whisper_state * state,
                                           const float * data, int n_len, int n_mel);
WHISPER_API int whisper_set_mel(struct whisper_context * ctx, const float * data, int n_len, int n_mel);

// ---- encoder and decoder ----

// Encode the 30 s window of the spectrogram starting at frame offset (zeros past its end) into the
// cross-attention keys and values. 0, or -1 after "failed to eval".
WHISPER_API int whisper_encode_with_state(struct whisper_context * ctx, struct whisper_state * state, int offset,
                                          int n_threads);
WHISPER_API int whisper_encode(struct whisper_context * ctx, int offset, int n_threads);

// Decode n_tokens tokens at positions n_past.. of sequence 0 into the logits of the last one. 0; 1
// after "failed to eval" (also for an empty or oversized batch, positions past the text context or
// ids outside the vocabulary); whisper_decode gives -1 when the context has no default state.
WHISPER_API int whisper_decode_with_state(struct whisper_context * ctx, struct whisper_state * state,
                                          const whisper_token * tokens, int n_tokens, int n_past, int n_threads);
WHISPER_API int whisper_decode(struct whisper_context * ctx, const whisper_token * tokens, int n_tokens, int n_past,
                               int n_threads);

// ---- tokenizer ----

// The token ids of a UTF-8 text (null counts as empty): their number when it is at most
// n_max_tokens (the ids are then written), else minus that number, nothing written.
WHISPER_API int whisper_tokenize(struct whisper_context * ctx, const char * text, whisper_token * tokens,
                                 int n_max_tokens);
WHISPER_API int whisper_token_count(struct whisper_context * ctx, const char * text);

// ---- languages ----

WHISPER_API int          whisper_lang_max_id(void);                // 99
WHISPER_API int          whisper_lang_id(const char * lang);       // code or full name; -1 when unknown
WHISPER_API const char * whisper_lang_str(int id);                 // "de" for 2; null when unknown
WHISPER_API const char * whisper_lang_str_full(int id);            // "german" for 2; null when unknown

// The most probable language of the 30 s window at offset_ms (its id), with every language's
// probability in lang_probs (whisper_lang_max_id() + 1 floats) when given. -1 offset before the
// start, -2 past the end, -6 encoding failed (or no context, state or valid thread count), -7
// decoding failed.
WHISPER_API int whisper_lang_auto_detect_with_state(struct whisper_context * ctx, struct whisper_state * state,
                                                    int offset_ms, int n_threads, float * lang_probs);
WHISPER_API int whisper_lang_auto_detect(struct whisper_context * ctx, int offset_ms, int n_threads,
                                         float * lang_probs);

// ---- model and vocabulary ----

WHISPER_API int whisper_n_len(struct whisper_context * ctx); // spectrogram frames that carry audio
WHISPER_API int whisper_n_len_from_state(struct whisper_state * state);
WHISPER_API int whisper_n_vocab(struct whisper_context * ctx);
WHISPER_API int whisper_n_text_ctx(struct whisper_context * ctx);
WHISPER_API int whisper_n_audio_ctx(struct whisper_context * ctx);
WHISPER_API int whisper_is_multilingual(struct whisper_context * ctx);

WHISPER_API int          whisper_model_n_vocab(struct whisper_context * ctx);
WHISPER_API int          whisper_model_n_audio_ctx(struct whisper_context * ctx);
WHISPER_API int          whisper_model_n_audio_state(struct whisper_context * ctx);
WHISPER_API int          whisper_model_n_audio_head(struct whisper_context * ctx);
WHISPER_API int          whisper_model_n_audio_layer(struct whisper_context * ctx);
WHISPER_API int          whisper_model_n_text_ctx(struct whisper_context * ctx);
WHISPER_API int          whisper_model_n_text_state(struct whisper_context * ctx);
WHISPER_API int          whisper_model_n_text_head(struct whisper_context * ctx);
WHISPER_API int          whisper_model_n_text_layer(struct whisper_context * ctx);
WHISPER_API int          whisper_model_n_mels(struct whisper_context * ctx);
WHISPER_API int          whisper_model_ftype(struct whisper_context * ctx);
WHISPER_API int          whisper_model_type(struct whisper_context * ctx);
WHISPER_API const char * whisper_model_type_readable(struct whisper_context * ctx);

// Rows of n_vocab logits from the last decoder run.
WHISPER_API float * whisper_get_logits(struct whisper_context * ctx);
WHISPER_API float * whisper_get_logits_from_state(struct whisper_state * state);

WHISPER_API const char * whisper_token_to_str(struct whisper_context * ctx, whisper_token token);

WHISPER_API whisper_token whisper_token_eot(struct whisper_context * ctx);
WHISPER_API whisper_token whisper_token_sot(struct whisper_context * ctx);
WHISPER_API whisper_token whisper_token_solm(struct whisper_context * ctx);
WHISPER_API whisper_token whisper_token_prev(struct whisper_context * ctx);
WHISPER_API whisper_token whisper_token_nosp(struct whisper_context * ctx);
WHISPER_API whisper_token whisper_token_not(struct whisper_context * ctx);
WHISPER_API whisper_token whisper_token_beg(struct whisper_context * ctx);
WHISPER_API whisper_token whisper_token_lang(struct whisper_context * ctx, int lang_id);
WHISPER_API whisper_token whisper_token_translate(struct whisper_context * ctx);
WHISPER_API whisper_token whisper_token_transcribe(struct whisper_context * ctx);

// ---- results of the last transcription ----

WHISPER_API int whisper_full_n_segments(struct whisper_context * ctx);
WHISPER_API int whisper_full_n_segments_from_state(struct whisper_state * state);
WHISPER_API int whisper_full_lang_id(struct whisper_context * ctx);
WHISPER_API int whisper_full_lang_id_from_state(struct whisper_state * state);

WHISPER_API int64_t whisper_full_get_segment_t0(struct whisper_context * ctx, int i_segment);
WHISPER_API int64_t whisper_full_get_segment_t0_from_state(struct whisper_state * state, int i_segment);
WHISPER_API int64_t whisper_full_get_segment_t1(struct whisper_context * ctx, int i_segment);
WHISPER_API int64_t whisper_full_get_segment_t1_from_state(struct whisper_state * state, int i_segment);
WHISPER_API bool    whisper_full_get_segment_speaker_turn_next(struct whisper_context * ctx, int i_segment);
WHISPER_API bool    whisper_full_get_segment_speaker_turn_next_from_state(struct whisper_state * state, int i_segment);

// Texts stay valid until the next transcription on the state.
WHISPER_API const char * whisper_full_get_segment_text(struct whisper_context * ctx, int i_segment);
WHISPER_API const char * whisper_full_get_segment_text_from_state(struct whisper_state * state, int i_segment);

WHISPER_API int whisper_full_n_tokens(struct whisper_context * ctx, int i_segment);
WHISPER_API int whisper_full_n_tokens_from_state(struct whisper_state * state, int i_segment);

WHISPER_API const char * whisper_full_get_token_text(struct whisper_context * ctx, int i_segment, int i_token);
WHISPER_API const char * whisper_full_get_token_text_from_state(struct whisper_context * ctx,
                                                                struct whisper_state * state, int i_segment,
                                                                int i_token);
WHISPER_API whisper_token whisper_full_get_token_id(struct whisper_context * ctx, int i_segment, int i_token);
WHISPER_API whisper_token whisper_full_get_token_id_from_state(struct whisper_state * state, int i_segment,
                                                               int i_token);
WHISPER_API whisper_token_data whisper_full_get_token_data(struct whisper_context * ctx, int i_segment, int i_token);
WHISPER_API whisper_token_data whisper_full_get_token_data_from_state(struct whisper_state * state, int i_segment,
                                                                      int i_token);
WHISPER_API float whisper_full_get_token_p(struct whisper_context * ctx, int i_segment, int i_token);
WHISPER_API float whisper_full_get_token_p_from_state(struct whisper_state * state, int i_segment, int i_token);

// ---- transcription ----

// Parameters a transcription cannot run with (a strategy other than greedy and beam search, an
// invalid suppress_regex, malformed grammar rules, a negative offset or duration, n_threads or
// n_processors outside 1 to GGML_CPU_MAX_N_THREADS, prompt token ids outside the model's
// vocabulary, a temperature_increment too small to raise the temperature): the code of the call,
// after an error line.
#define WHISPER_ERR_INVALID_PARAMS (-9)

// Transcribes n_samples samples of 16 kHz mono audio into the state's segments (n_samples 0:
// the spectrogram already in the state). 0, also when the audio is under a second, the encoder
// begin callback stopped the run or only the language was asked for; otherwise -1 double_speed
// with samples, -2 no spectrogram or no memory, -3 no language, -4 more than 8 decoders, -5
// audio_ctx past the model's, -6 a window failed to encode, -7 its prompt or -8 a token step
// failed to decode, or WHISPER_ERR_INVALID_PARAMS.
WHISPER_API int whisper_full_with_state(struct whisper_context * ctx, struct whisper_state * state,
                                        struct whisper_full_params params, const float * samples, int n_samples);
// The same on the context's default state.
WHISPER_API int whisper_full(struct whisper_context * ctx, struct whisper_full_params params, const float * samples,
                             int n_samples);
// Equal chunks of the audio on n_processors states at once, their segments merged into the default
// state with their times shifted; the first negative code of any chunk, else 0. -2 also when a
// chunk's state, thread or memory cannot be had (after an error line; nothing is thrown).
WHISPER_API int whisper_full_parallel(struct whisper_context * ctx, struct whisper_full_params params,
                                      const float * samples, int n_samples, int n_processors);

// ---- timings, logging, machine ----

WHISPER_API void whisper_print_timings(struct whisper_context * ctx);
WHISPER_API void whisper_reset_timings(struct whisper_context * ctx);

// Every speech message goes through one process-wide callback; null restores the standard-error one.
WHISPER_API void whisper_log_set(ggml_log_callback log_callback, void * user_data);

// The tensor library's CPU and build features as one text (valid until the next call).
WHISPER_API const char * whisper_print_system_info(void);

// Memory-copy bandwidth and matrix-product throughput of this machine, as text kept until the next
// call of the same function; the plain forms write it to standard error and return 0. A thread
// count the CPU executor cannot run with gives a one-line text saying so.
WHISPER_API const char * whisper_bench_memcpy_str(int n_threads);
WHISPER_API int          whisper_bench_memcpy(int n_threads);
WHISPER_API const char * whisper_bench_ggml_mul_mat_str(int n_threads);
WHISPER_API int          whisper_bench_ggml_mul_mat(int n_threads);

#ifdef __cplusplus
}

// A callback that discards every message (the speech adapter silences the engine with it).
WHISPER_API void cb_log_disable(enum ggml_log_level level, const char * text, void * user_data);

// True when the file can be opened for reading.
WHISPER_API bool is_file_exist(const char * file_name);

// The sample of a time t (10 ms units) in n_samples samples at 16 kHz, or at sample_rate, clamped to
// [0, n_samples - 1].
WHISPER_API int64_t timestamp_to_sample(int64_t t, int n_samples);
WHISPER_API int64_t timestamp_to_sample(int64_t t, int n_samples, int sample_rate);
#endif
