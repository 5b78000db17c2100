// PROVISIONAL (v3tok): stands in for v3eng's header until it lands; only the last section is mine.
#pragma once

#include "ggml_v3.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

#define LLAMA_V3_API GGML_V3_API

typedef int llama_v3_token;

typedef struct llama_v3_token_data {
    llama_v3_token id;
    float          logit;
    float          p;
} llama_v3_token_data;

typedef struct llama_v3_token_data_array {
    llama_v3_token_data * data;
    size_t                size;
    bool                  sorted;
} llama_v3_token_data_array;

enum llama_v3_ftype {
    LLAMA_V3_FTYPE_ALL_F32 = 0,
    LLAMA_V3_FTYPE_MOSTLY_F16 = 1,
    LLAMA_V3_FTYPE_MOSTLY_Q4_0 = 2,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1 = 3,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V3_FTYPE_MOSTLY_Q8_0 = 7,
    LLAMA_V3_FTYPE_MOSTLY_Q5_0 = 8,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1 = 9,
    LLAMA_V3_FTYPE_MOSTLY_Q2_K = 10,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_S = 11,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M = 12,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_L = 13,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_S = 14,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M = 15,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_S = 16,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_M = 17,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K = 18,
};

struct llama_v3_model;
struct llama_v3_context;

LLAMA_V3_API int     llama_v3_n_vocab(const struct llama_v3_context * ctx);
LLAMA_V3_API float * llama_v3_get_logits(struct llama_v3_context * ctx);


// ---------------------------------------------------------------------------------------------
// Vocabulary, samplers, grammar, quantiser

// Tokenizer. Text is tokenised as given (no leading space added). The C forms write the ids into
// the buffer and return their number, or the negative of the number needed when it is too small.
LLAMA_V3_API int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text,
                                              llama_v3_token * tokens, int n_max_tokens, bool add_bos);
LLAMA_V3_API int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens,
                                   int n_max_tokens, bool add_bos);
// Up to `capacity` texts and scores of the vocabulary, in id order; returns min(capacity, n_vocab).
LLAMA_V3_API int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings,
                                               float * scores, int capacity);
LLAMA_V3_API int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores,
                                    int capacity);
// The token's stored text (raw bytes, empty for control tokens), or null for an id outside the vocabulary.
LLAMA_V3_API const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model, llama_v3_token token);
LLAMA_V3_API const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token);
// Fixed special ids, not read from the vocabulary.
LLAMA_V3_API llama_v3_token llama_v3_token_bos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_eos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_nl(void);

// Grammar: rules given as arrays of elements (alternatives split by ALT, closed by END).
enum llama_v3_gretype {
    LLAMA_V3_GRETYPE_END            = 0, // end of a rule
    LLAMA_V3_GRETYPE_ALT            = 1, // start of the next alternative
    LLAMA_V3_GRETYPE_RULE_REF       = 2, // reference to the rule of index `value`
    LLAMA_V3_GRETYPE_CHAR           = 3, // start of a character class; `value` a code point
    LLAMA_V3_GRETYPE_CHAR_NOT       = 4, // start of an inverted class
    LLAMA_V3_GRETYPE_CHAR_RNG_UPPER = 5, // the element before is a range's lower end, this its upper end
    LLAMA_V3_GRETYPE_CHAR_ALT       = 6, // a further code point (or range start) of the same class
};

typedef struct llama_v3_grammar_element {
    enum llama_v3_gretype type;
    uint32_t              value;
} llama_v3_grammar_element;

struct llama_v3_grammar;

// Copies the rules (the caller's arrays may go once this returns). Null, with an error logged, for
// rules it cannot run: a reference to no rule, a class not opened by CHAR or CHAR_NOT, an unknown
// element type, a start index outside the rules, or a rule that reaches itself before any character.
LLAMA_V3_API struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules, size_t n_rules,
                                                             size_t start_rule_index);
LLAMA_V3_API void llama_v3_grammar_free(struct llama_v3_grammar * grammar);
// Sets the logit of every candidate the grammar cannot take to minus infinity.
LLAMA_V3_API void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                          const struct llama_v3_grammar * grammar);
// Advances the grammar over the chosen token. A token it cannot take leaves it unchanged (logged).
LLAMA_V3_API void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                                llama_v3_token token);

// Samplers: filters edit the candidate array in place; the choosing functions return an id. The
// context is optional where it only gathers time (null records none); random choice, mirostat and
// guidance need it.
LLAMA_V3_API void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates);
LLAMA_V3_API void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, int k,
                                        size_t min_keep);
LLAMA_V3_API void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                                        size_t min_keep);
LLAMA_V3_API void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                            float z, size_t min_keep);
LLAMA_V3_API void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                          float p, size_t min_keep);
LLAMA_V3_API void llama_v3_sample_temperature(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              float temp);
LLAMA_V3_API void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx,
                                                     llama_v3_token_data_array * candidates,
                                                     const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                     float penalty);
LLAMA_V3_API void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                                   llama_v3_token_data_array * candidates,
                                                                   const llama_v3_token * last_tokens,
                                                                   size_t last_tokens_size, float alpha_frequency,
                                                                   float alpha_presence);
// Mixes in the guidance context's logits; the array must hold the whole vocabulary in id order
// (any other array is left unchanged).
LLAMA_V3_API void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates,
                                                           struct llama_v3_context * guidance_ctx, float scale);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context * ctx,
                                                         llama_v3_token_data_array * candidates);
LLAMA_V3_API llama_v3_token llama_v3_sample_token(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates, float tau, float eta,
                                                           int m, float * mu);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx,
                                                              llama_v3_token_data_array * candidates, float tau,
                                                              float eta, float * mu);

// Quantiser: rewrites a model file as a "ggjt" v3 file of the chosen file type; 0 on success, 1 on
// failure (logged).
typedef struct llama_v3_model_quantize_params {
    int                 nthread;                // worker threads; 0 or less: the hardware threads
    enum llama_v3_ftype ftype;                  // target file type
    bool                allow_requantize;       // quantised tensors may be dequantised and quantised again
    bool                quantize_output_tensor; // "output.weight" is quantised like the other weights
} llama_v3_model_quantize_params;

LLAMA_V3_API struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void);
LLAMA_V3_API int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                                         const llama_v3_model_quantize_params * params);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>

// The tokenizer on a standard string, as the adapter calls it.
LLAMA_V3_API std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context * ctx, const std::string & text,
                                                           bool add_bos);

// UTF-8 decoding state carried from one token's text to the next.
struct llama_v3_partial_utf8 {
    uint32_t value;     // bits of the code point decoded so far
    int32_t  remaining; // continuation bytes still expected; 0 when none is open, -1 after an invalid byte
};

// The code points of `src` (the list ends with 0), continuing the sequence `partial_start` left open.
LLAMA_V3_API std::pair<std::vector<uint32_t>, llama_v3_partial_utf8> decode_utf8(const char * src,
                                                                                 llama_v3_partial_utf8 partial_start);
#endif
