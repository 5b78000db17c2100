// Sampling settings of the general parameter record: the sampler kinds with their display and
// alternative names, and the settings record the sampling context copies. The sampling context
// itself builds on this header; nothing here touches an inference context.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// One truncating sampler (or the temperature step) of the chain, stored as its one-letter code.
enum class llama_sampler_type : char {
    TOP_K       = 'k',
    TFS_Z       = 'f',
    TYPICAL_P   = 'y',
    TOP_P       = 'p',
    MIN_P       = 'm',
    TEMPERATURE = 't',
};

struct llama_sampling_params {
    int32_t n_prev            = 64;    // accepted-token history kept by a context
    int32_t n_probs           = 0;     // top probabilities a front end may report
    int32_t min_keep          = 0;     // least candidates a truncating sampler keeps (< 1 counts as 1)
    int32_t top_k             = 40;
    float   top_p             = 0.95f;
    float   min_p             = 0.05f;
    float   tfs               = 1.00f; // tail-free parameter z
    float   typical_p         = 1.00f;
    float   temp              = 0.80f; // zero and negative select greedy modes
    float   dynatemp_range    = 0.00f; // half-width of the dynamic range; 0 disables it
    float   dynatemp_exp      = 1.00f;
    int32_t repeat_last_n     = 64;    // penalty window; 0 disables penalties, negative means n_prev
    float   repeat_penalty    = 1.00f;
    float   frequency_penalty = 0.00f;
    float   presence_penalty  = 0.00f;
    int32_t mirostat          = 0;     // 0 off, 1 mirostat, 2 mirostat 2.0
    float   mirostat_ent      = 5.00f; // target surprise (tau)
    float   mirostat_lr       = 0.10f; // learning rate (eta)
    bool    penalize_nl       = false; // false: the newline token keeps its logit through the penalties
    uint32_t seed             = 0xFFFFFFFF; // 0xFFFFFFFF asks for a random seed

    std::vector<llama_sampler_type> sampling_seq = {
        llama_sampler_type::TOP_K,
        llama_sampler_type::TFS_Z,
        llama_sampler_type::TYPICAL_P,
        llama_sampler_type::TOP_P,
        llama_sampler_type::MIN_P,
        llama_sampler_type::TEMPERATURE,
    };

    std::string grammar;             // grammar text; empty means no grammar
    std::string cfg_negative_prompt; // guidance prompt text
    float       cfg_scale = 1.0f;

    std::unordered_map<int32_t, float> logit_bias; // token id -> value added to its logit

    std::vector<int32_t> penalty_tokens;          // penalty history used instead of the context's own
    bool                 use_penalty_tokens = false;
};

// Display name ("top_k", "tfs_z", ...), or an empty string for a code outside the table.
std::string llama_sampling_type_to_str(llama_sampler_type type);

// Canonical names, and with allow_alt also the alternative spellings ("top-k", "nucleus", "temp",
// ...). Exact, case-sensitive; unknown names are skipped, duplicates stay.
std::vector<llama_sampler_type> llama_sampling_types_from_names(const std::vector<std::string> & names, bool allow_alt);

// Each of the characters k, p, y, m, f, t gives its kind, in order; others are skipped.
std::vector<llama_sampler_type> llama_sampling_types_from_chars(const std::string & chars);
