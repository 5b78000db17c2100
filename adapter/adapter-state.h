// Process-wide state of the text adapter: one text model per process, so what the loader learns
// about it and what a request leaves behind lives here for every later call. All of it is written
// on the caller's thread by the load and generate entries and read by the loaders, the generation
// loop and the polling calls. Two threads meet here: the request thread and a front end's poller.
// The poller touches only the atomics and, under output_mutex, the streamed texts.
//
// Every object is defined in adapter-state.cpp in one translation unit, in the order the library
// builds them at load, so each holds its start-up value (empty, or the constant given here)
// before the first exported call; none is read by a load-time initialiser.
#pragma once

#include "load/file-format.h"

#include "gpt-vocab.h"
#include "grammar/grammar-parser.h"
#include "params/gpt-params.h"
#include "llama.h"
#include "qlfn-text.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct clip_context;
struct clip_image_u8;

// The embedding floats come from the C runtime's heap (the projector hands them over that way).
struct c_heap_deleter {
    void operator()(float * p) const { free(p); }
};

// One image of a request: its base64 text, the context positions its embedding takes (0 until
// embedded) and the embedding's floats (null until embedded). The record owns them: the next
// request, a model release or the process end frees them with the record.
struct llava_image {
    std::string                            base64_text;
    int32_t                                position_count = 0;
    std::unique_ptr<float, c_heap_deleter> embedding;
};

// Ids that stand for the positions of image embeddings in a prompt; the one in use switches each
// time the image set changes, so context reuse stops at the first image position.
constexpr int32_t IMAGE_PLACEHOLDER_A = -998;
constexpr int32_t IMAGE_PLACEHOLDER_B = -999;

// Filled in place by each identification and never reset (the loader relies on it:
// a field an identification does not write keeps the earlier value).
extern FileFormatExtraMeta file_format_meta;

// Token texts of an RWKV model, index = token id. Both vocabulary readers append to it.
extern std::vector<std::string> rwkv_vocab;

// The program's directory, ending in a separator; the RWKV vocabulary files are read from it.
// The text and image loads both set it and may run at once on two threads: each write and read
// holds executable_path_mutex.
extern std::string executable_path;
extern std::mutex  executable_path_mutex;
// Files named by the load request: LoRA adapter, its base model, multimodal projector.
extern std::string lora_filename;
extern std::string lora_base;
extern std::string mmproj_filename;

// Texts of the tokens streamed in the current request. Guarded by output_mutex; a deque, so the
// text new_token handed out stays where it is while the list grows.
extern std::deque<std::string> generated_tokens;
// The texts of the request before, kept (unmoved) until the next request starts.
extern std::deque<std::string> retired_tokens;

// The active grammar text's parse and that text.
extern grammar_parser::parse_state parsed_grammar;
extern std::string                 grammar_source;

// The request's images, and their base64 texts joined (a change invalidates the reused context).
extern std::vector<llava_image> request_images;
extern std::string              image_signature;

// The loaded model file.
extern std::string model_path;

// The repetition window, the ids the engine context holds, and the logits of the last legacy
// or RWKV evaluation.
extern std::vector<int32_t> last_n_tokens;
extern std::vector<int32_t> context_tokens;
extern std::vector<float>   logits;
// The vocabulary of the GPT-J, GPT-2, GPT-NeoX, MPT and RWKV models, and what their evaluations
// learn on the first call of a load (the context bytes one position takes).
extern gpt_vocab legacy_vocab;
extern uint64_t  legacy_mem_per_token;
// The buffered second half of a prompt kept by smart-context reuse.
extern std::vector<int32_t> smart_buffer;

// The request's stop texts and banned texts (non-empty ones), the control-token stops and every
// id whose text holds a banned text.
extern std::vector<std::string> stop_texts;
extern std::vector<int32_t>     stop_token_ids;
extern std::vector<std::string> banned_texts;
extern std::vector<int32_t>     banned_ids;

// Candidates of the last sampled token, for the debug print.
extern std::vector<llama_token_data> top_picks;

// Guarded by output_mutex: the text generated so far, the copy handed to a polling caller (written
// only by get_pending_output, so it stays put while the poller reads it), and the whole text of
// the last completed request.
extern std::mutex  output_mutex;
extern std::string stream_output;
extern std::string pending_output;
extern std::string final_output;

extern std::vector<logit_bias> logit_biases;

// The ids of the last token_count call.
extern std::vector<int32_t> token_count_ids;

// Read by the poller while a request runs (relaxed order is enough: single values, no data
// published through them).
extern std::atomic<bool>    generation_finished;
extern std::atomic<float>   last_eval_time;    // ms per generated token
extern std::atomic<float>   last_process_time; // ms per prompt token
extern std::atomic<int32_t> last_token_count;
extern std::atomic<int32_t> last_seed;         // -1 before the first request
extern std::atomic<int32_t> total_gens;
extern std::atomic<int32_t> total_img_gens;
extern std::atomic<int32_t> last_stop_reason;  // a qlfn_stop_reason; STOP_NONE before the first request

// The budget the running request may still sample, and what a stop or an abort left of it.
// abort_generate moves the first into the second from the polling thread.
extern std::atomic<int32_t> tokens_left;
extern std::atomic<int32_t> unused_tokens;
// Raised by abort_generate as well, cleared when a request's set-up starts: an abort that comes
// while the set-up runs, before the request gives tokens_left its budget, still ends the request.
extern std::atomic<bool>    abort_requested;

// The loaded model's parameter record; null means no text model is loaded.
extern std::unique_ptr<gpt_params> adapter_params;
// Whether adapter_params is set, for the polling entries: a load replaces the record on its own
// thread while a poller asks (relaxed order is enough: nothing is read through the record there).
extern std::atomic<bool> has_adapter_params;
extern int32_t    debug_mode;  // 1 verbose, -1 quiet, other values normal
extern FileFormat file_format; // of the loaded model
extern bool       use_smart_context;
extern bool       use_context_shift;
extern int32_t    loaded_context_size; // the context size the model was loaded with

// The engine handles of a GGUF model, its projector and the image record the projector decodes
// into; null when not loaded.
extern llama_model *   gguf_model;
extern llama_context * llama_ctx;
// The v3 LLaMA engine's context of a GGJT v3 file (format 5); it owns its model.
extern struct llama_v3_context * llama_ctx_v3;
// The llama_v2 engine's context of an older LLaMA file (formats 1 to 4); it holds its model.
extern struct llama_v2_context * llama_ctx_v2;
extern clip_context *  clip_ctx;
extern clip_image_u8 * clip_img;
extern int32_t         n_vocab;

// The active grammar (null when none); it outlives requests.
extern llama_grammar * grammar;
extern int32_t         image_placeholder_id;
extern int32_t         n_past;

// Shared by both mirostat samplers for the life of the process; set on its first use.
extern float adapter_mirostat_mu;
extern bool  adapter_mirostat_mu_set;
