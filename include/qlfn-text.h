// The exported text-generation API: what a front end calls to load one GGUF language model and run
// streamed generation requests on it. C linkage; the option records go in by value and the small
// result records come back by value. Their layouts (x86-64, natural alignment) are a contract with
// the front end: the sizes and offsets noted below never change.
//
// One text model per process and one request at a time: load_model and generate block the calling
// thread. While generate runs, another thread may poll new_token, get_stream_count,
// get_pending_output and has_finished, and may call abort_generate. Texts returned point into the
// library's storage (see each function for how long they stay valid). No function lets an error
// escape: failures come back as false, status 0 or a null pointer, with a message saying why.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define QLFN_TEXT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// How a request ended.
enum qlfn_stop_reason {
    STOP_NONE     = -1, // nothing has finished yet, or the request failed or was refused
    STOP_BUDGET   = 0,  // the token budget was used up, or the request was aborted
    STOP_EOS      = 1,  // an end-of-stream, end-of-turn or special stop token was generated
    STOP_SEQUENCE = 2,  // a stop text appeared in the output
};

// Sampler codes of generation_inputs.sampler_sequence, run in the order given.
enum qlfn_samplers {
    SAMPLER_TOP_K   = 0,
    SAMPLER_TOP_A   = 1,
    SAMPLER_TOP_P   = 2, // top-p, then min-p
    SAMPLER_TFS     = 3, // tail-free
    SAMPLER_TYP     = 4, // locally typical
    SAMPLER_TEMP    = 5, // temperature; dynamic temperature when dyn_temp_range > 0
    SAMPLER_REP_PEN = 6, // repetition and presence penalties
};

// Options of load_model (184 bytes). Texts are NUL-terminated, owned by the caller for the call;
// an empty text (or null) means "none".
struct load_model_inputs {
    int32_t threads;           //   0: threads for single-token evaluation; 0 or less: the default
    int32_t batch_threads;     //   4: threads for batch evaluation; 0 or less: the default
    int32_t requested_context; //   8: context size in positions
    bool    kv_cache_on_host;  //  12: keep the KV cache off the GPU
    bool    quantised_matmul;  //  13: quantised matrix kernels on CUDA
    bool    row_split;         //  14: split weights across GPUs by rows, not by layers
    const char * executable_path; // 16: the program's directory, ending in a separator
    const char * model_file;      // 24
    const char * lora_filename;   // 32: LoRA adapter file
    const char * lora_base;       // 40: base model the LoRA adapter was made against
    const char * mmproj_filename; // 48: multimodal projector file (GGUF models only)
    bool    use_mmap;          //  56
    bool    use_mlock;         //  57
    bool    smart_context;     //  58: smart-context reuse between requests
    bool    context_shift;     //  59: erase vanished middle blocks from the context (GGUF)
    int32_t opencl_selection;  //  60: platform * 10 + device; above 0 when set
    int32_t gpu_device;        //  64: main GPU; negative means 0
    const char * vulkan_devices;  // 72: one digit per device
    int32_t eval_batch_size;   //  80: batch size; 0 or less: 16
    int32_t debug_level;       //  84: 1 verbose, -1 quiet, other values normal
    int32_t forced_version;    //  88: non-zero: load as this file-format code
    int32_t gpu_layers;        //  92: layers placed on the GPU
    float   rope_freq_scale;   //  96: above 0 selects this RoPE scale and rope_freq_base
    float   rope_freq_base;    // 100
    bool    flash_attention;   // 104
    float   tensor_split[16];  // 108: share of the model per GPU; all zero means no split
    int32_t k_cache_type;      // 172: 0 or less F16, 1 Q8_0, above 1 Q4_0
    int32_t v_cache_type;      // 176: the same codes
};

// One logit bias (8 bytes): added to that token's logit.
struct logit_bias {
    int32_t token_id;
    float   bias;
};

// Options of one request (576 bytes). Texts are NUL-terminated; empty (or null) means none.
struct generation_inputs {
    int32_t      seed;              //   0: 0 and -1 ask for a time-based seed
    const char * prompt;            //   8
    const char * memory_text;       //  16: placed before the prompt, kept when the prompt is cut
    const char * images[4];         //  24: base64-encoded images (with a projector loaded)
    int32_t      context_length;    //  56: context size of the request
    int32_t      token_budget;      //  60: tokens to generate
    float        temperature;       //  64
    int32_t      top_k;             //  68: 0 or less means the whole vocabulary
    float        top_a;             //  72
    float        top_p;             //  76
    float        min_p;             //  80
    float        typical_p;         //  84
    float        tail_free_z;       //  88
    float        repeat_penalty;    //  92
    int32_t      repeat_window;     //  96: 0 or less becomes 1
    float        repeat_slope;      // 100: above 1 or not above 0 becomes 1
    float        presence_penalty;  // 104
    int32_t      mirostat_mode;     // 108: 0 off, 1 mirostat, 2 mirostat v2
    float        mirostat_eta;      // 112
    float        mirostat_tau;      // 116
    int32_t      sampler_sequence[7]; // 120: qlfn_samplers codes
    int32_t      sampler_count;     // 148: entries in use; 0 or less: 6, 0, 1, 3, 4, 2, 5
    bool         eos_allowed;       // 152: end-of-stream tokens may be drawn and end the request
    bool         eos_ignored;       // 153: end-of-stream tokens are neither lowered nor a stop
    bool         show_special_tokens; // 154: special tokens appear as text
    const char * stop_texts[16];    // 160: the output stops once one appears (it stays in the text)
    bool         stream_tokens;     // 288: each token's text is also kept for new_token
    const char * grammar_text;      // 296: grammar the output must follow
    bool         keep_grammar_state; // 304: an unchanged grammar continues from where it stood
    bool         quiet;             // 305: no progress lines
    float        dyn_temp_range;    // 308: 0 is off
    float        dyn_temp_exponent; // 312
    float        smoothing_factor;  // 316
    struct logit_bias logit_biases[16]; // 320: ids outside the vocabulary and biases of 0 are ignored
    const char * banned_texts[16];  // 448: tokens whose text holds one of these are nearly impossible
};

// Result of generate (16 bytes). text is null when status is 0; otherwise it stays valid until the
// next request starts.
struct generation_outputs {
    int32_t      status;      // 1 the request ran to its end, 0 it did not run or failed
    int32_t      stop_reason; // a qlfn_stop_reason
    const char * text;
};

// Result of token_count (16 bytes); ids stay valid until the next token_count call.
struct token_count_outputs {
    int32_t         count;
    const int32_t * ids;
};

// Loads the text model, replacing (and releasing) any model loaded before. True when the model is
// loaded and warmed up; false leaves no model loaded, except when it is refused because a request
// or another load is still running (the loaded model then stays).
QLFN_TEXT_API bool load_model(const struct load_model_inputs inputs);

// Runs one request to its end. Refused (status 0, stop reason -1) when no model is loaded or
// another request or a load is still running.
QLFN_TEXT_API struct generation_outputs generate(const struct generation_inputs inputs);

// The token ids of a text under the loaded model's tokenizer, with the leading BOS. Refused (count
// 0, no ids) while a model load runs.
QLFN_TEXT_API struct token_count_outputs token_count(const char * input);

// Polling during a request. new_token gives the text of streamed token idx (null when idx is out of
// range), valid until the next request; get_pending_output everything generated so far, valid until
// its next call or the next request.
QLFN_TEXT_API const char * new_token(int32_t idx);
QLFN_TEXT_API int32_t      get_stream_count(void);
QLFN_TEXT_API const char * get_pending_output(void);
QLFN_TEXT_API bool         has_finished(void);
// Ends the running request at its next token (stop reason 0); always true.
QLFN_TEXT_API bool         abort_generate(void);

// Figures of the last completed request: milliseconds per generated and per prompt token, tokens
// generated, the seed used, how it stopped; and the completed text and image requests so far.
QLFN_TEXT_API float   get_last_eval_time(void);
QLFN_TEXT_API float   get_last_process_time(void);
QLFN_TEXT_API int32_t get_last_token_count(void);
QLFN_TEXT_API int32_t get_last_seed(void);
QLFN_TEXT_API int32_t get_last_stop_reason(void);
QLFN_TEXT_API int32_t get_total_gens(void);
QLFN_TEXT_API int32_t get_total_img_gens(void);

#ifdef __cplusplus
}
#endif
