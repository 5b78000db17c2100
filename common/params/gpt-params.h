// The general parameter record of a text-generation run: every setting a front end or the
// text-generation adapter hands to the engine set-up, with its default. A plain value record; the
// option parser fills it from a command line, the adapter writes it directly.
#pragma once

#include "sampling-params.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

// One control-vector file and the factor applied to every value in it.
struct llama_control_vector_load_info {
    float       strength;
    std::string fname;
};

struct gpt_params {
    gpt_params();

    uint32_t seed                  = 0xFFFFFFFF; // 0xFFFFFFFF: random
    int32_t  n_threads;                          // default: the performance-core count
    int32_t  n_threads_draft       = -1;
    int32_t  n_threads_batch       = -1;         // -1: same as n_threads
    int32_t  n_threads_batch_draft = -1;
    int32_t  n_predict             = -1;         // -1: unlimited
    int32_t  ctx_size              = 512;
    int32_t  batch_size            = 2048;       // logical maximum batch
    int32_t  ubatch_size           = 512;        // physical maximum batch
    int32_t  keep                  = 0;          // prompt tokens kept when the context is shifted
    int32_t  draft                 = 5;          // tokens drafted per speculative step
    int32_t  chunks                = -1;         // -1: all
    int32_t  parallel              = 1;
    int32_t  sequences             = 1;
    float    p_split               = 0.1f;       // speculative split probability
    int32_t  n_gpu_layers          = -1;         // -1: engine default
    int32_t  n_gpu_layers_draft    = -1;
    llama_split_mode split_mode    = LLAMA_SPLIT_MODE_LAYER;
    int32_t  main_gpu              = 0;
    float    tensor_split[128]     = {0};        // only the first llama_max_devices entries are used
    int32_t  grp_attn_n            = 1;          // group-attention factor
    int32_t  grp_attn_w            = 512;        // group-attention width
    int32_t  print_token_count     = -1;         // -1: off
    float    rope_freq_base        = 0.0f;       // 0: from the model
    float    rope_freq_scale       = 0.0f;       // 0: from the model
    float    yarn_ext_factor       = -1.0f;
    float    yarn_attn_factor      = 1.0f;
    float    yarn_beta_fast        = 32.0f;
    float    yarn_beta_slow        = 1.0f;
    int32_t  yarn_orig_ctx         = 0;          // 0: training context
    float    defrag_thold          = -1.0f;      // < 0: off
    std::string rpc_servers;

    ggml_backend_sched_eval_callback eval_callback = nullptr;
    void *                           eval_callback_user_data = nullptr;

    ggml_numa_strategy      numa         = GGML_NUMA_STRATEGY_DISABLED;
    llama_rope_scaling_type rope_scaling = LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED;
    enum llama_pooling_type pooling      = LLAMA_POOLING_TYPE_UNSPECIFIED;

    // The text-generation adapter's own sampling values, apart from sparams: it copies a
    // request's values here for its sampling pipeline. No option sets them.
    int32_t top_k             = 40;
    float   top_p             = 0.95f;
    float   min_p             = 0.0f;
    float   tfs               = 1.0f;
    float   typical_p         = 1.0f;
    float   temp              = 0.8f;
    float   smoothing_factor  = 0.0f; // handed to the temperature step
    float   rep_penalty       = 1.1f;
    int32_t rep_penalty_range = 64;
    float   rep_penalty_slope = 1.0f;
    float   presence_penalty  = 0.0f;
    int32_t mirostat          = 0;    // 0 off; 1 or 2 select the version
    float   mirostat_tau      = 5.0f; // target surprise
    float   mirostat_eta      = 0.1f; // learning rate
    float   dynatemp_range    = 0.0f; // > 0: dynamic temperature around temp
    float   dynatemp_exponent = 1.0f;

    llama_sampling_params sparams;

    std::string model;                // filled by the option parser's defaults when still empty
    std::string model_draft;
    std::string alias = "unknown";
    std::string model_url;
    std::string hf_repo;
    std::string hf_file;
    std::string prompt;
    std::string prompt_file;
    std::string prompt_cache;
    std::string in_prefix;
    std::string in_suffix;
    std::vector<std::string> reverse_prompt;
    std::string logdir;               // empty: no logging; otherwise ends in '/'
    std::string lookup_cache_static;
    std::string lookup_cache_dynamic;
    std::string logits_file;

    std::vector<llama_model_kv_override> kv_overrides; // once parsed, ends with an empty-key entry

    std::vector<std::tuple<std::string, float>> lora_adapters; // (path, scale)
    std::string lora_base;

    std::vector<llama_control_vector_load_info> control_vectors;
    int32_t control_vector_layer_start = -1;
    int32_t control_vector_layer_end   = -1;

    int32_t ppl_stride      = 0;
    int32_t ppl_output_type = 0;

    bool   hellaswag             = false;
    size_t hellaswag_tasks       = 400;
    bool   winogrande            = false;
    size_t winogrande_tasks      = 0;
    bool   multiple_choice       = false;
    size_t multiple_choice_tasks = 0;
    bool   kl_divergence         = false;

    bool random_prompt        = false;
    bool color                = false;
    bool interactive          = false;
    bool interactive_specials = false;
    bool special              = false;
    bool conversation         = false;
    bool chatml               = false;
    bool prompt_cache_all     = false;
    bool prompt_cache_ro      = false;
    bool embedding            = false;
    bool escape               = false;
    bool interactive_first    = false;
    bool multiline_input      = false;
    bool simple_io            = false;
    bool cont_batching        = true;
    bool flash_attn           = false;
    bool in_prefix_bos        = false;
    bool ignore_eos           = false;
    bool instruct             = false;
    bool logits_all           = false;
    bool use_mmap             = true;
    bool mlock                = false;
    bool verbose_prompt       = false;
    bool display_prompt       = true;
    bool infill               = false;
    bool dump_kv_cache        = false;
    bool no_kv_offload        = false;
    bool warmup               = true;  // one warm-up decode after the context is made
    bool check_tensors        = false;

    std::string cache_type_k = "f16";
    std::string cache_type_v = "f16";

    std::string              mmproj;
    std::vector<std::string> image;
};

// Devices a model can be split over, and what the platform offers; the option parser and the
// usage text ask these rather than the engine, which does not report them yet.
constexpr size_t gpt_params_max_devices = 16;
bool gpt_params_supports_mlock();
bool gpt_params_supports_mmap();
