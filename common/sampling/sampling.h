// The sampling context: turns one output row of an inference context into the next token under a
// llama_sampling_params record (logit biases, guidance, penalties, an optional grammar, then
// greedy, mirostat or the sampler chain and a random draw), and keeps the history of accepted
// tokens and the grammar's state between tokens. Per token a caller runs llama_sampling_sample,
// then llama_sampling_accept with the chosen id, then evaluates the id.
#pragma once

#include "grammar/grammar-parser.h"
#include "params/sampling-params.h"

#include "llama.h"

#include <random>
#include <string>
#include <vector>

struct llama_sampling_context {
    llama_sampling_params params;

    float mirostat_mu = 0.0f; // 2 x mirostat_ent from creation; changed only by the mirostat draws

    llama_grammar *             grammar = nullptr; // owned; null without a grammar
    grammar_parser::parse_state parsed_grammar;

    std::vector<llama_token>      prev;        // the last n_prev accepted ids, oldest first
    std::vector<llama_token_data> cur;         // candidates of the last preparation, in id order
    size_t                        n_valid = 0; // candidates left by the last selection

    std::mt19937 rng;
};

// A context for the settings, or null when the grammar text does not parse, has no "root" rule or
// is refused by the grammar engine, or the history cannot be allocated (each with a line on
// standard error).
llama_sampling_context * llama_sampling_init(const llama_sampling_params & params);
void llama_sampling_free(llama_sampling_context * ctx);

// The grammar back at its start, the history zeroed, the candidates cleared. Throws
// std::bad_alloc, with the context as it was, when the new grammar cannot be had.
void llama_sampling_reset(llama_sampling_context * ctx);
// 0xFFFFFFFF asks for a seed from the system's random device.
void llama_sampling_set_rng_seed(llama_sampling_context * ctx, uint32_t seed);
// The grammar state and the history of src into dst.
void llama_sampling_cp(llama_sampling_context * src, llama_sampling_context * dst);

// The newest accepted id; -1 when the context keeps no history.
llama_token llama_sampling_last(llama_sampling_context * ctx);
// The text of the newest n accepted ids, oldest first, special tokens rendered.
std::string llama_sampling_prev_str(llama_sampling_context * ctx_sampling, llama_context * ctx_main, int n);

std::string llama_sampling_print(const llama_sampling_params & params);
std::string llama_sampling_order_print(const llama_sampling_params & params);

// Candidates for output row idx of ctx_main, after biases and guidance (both written into that
// row's logits) and penalties and, with apply_grammar, the grammar (both on the candidates only).
// Without apply_grammar and with a grammar, the row's logits are first copied to original_logits.
// The array points into ctx_sampling->cur; it is empty when the row has no logits.
llama_token_data_array llama_sampling_prepare(llama_sampling_context * ctx_sampling, llama_context * ctx_main,
                                              llama_context * ctx_cfg, int idx = 0, bool apply_grammar = true,
                                              std::vector<float> * original_logits = nullptr);

// The next token; -1 when nothing can be chosen. A grammar filters all candidates only when the
// freely chosen token is one it rejects, and then the choice is made once more.
llama_token llama_sampling_sample(llama_sampling_context * ctx_sampling, llama_context * ctx_main,
                                  llama_context * ctx_cfg, int idx = 0);

// Records the token in the history and, with apply_grammar, advances the grammar; -1 is ignored.
void llama_sampling_accept(llama_sampling_context * ctx_sampling, llama_context * ctx_main, llama_token id,
                           bool apply_grammar);
