// Token helpers over the engine's flat interface for callers that work with strings and vectors:
// tokenising, token text and joining texts back, the leading-BOS rule, filling a decode batch, two
// printouts of the KV cache, and two vector operations on embeddings. The conversions try a
// buffer sized for the common case and retry once with the size the engine reports.
#pragma once

#include "llama.h"

#include <string>
#include <vector>

// The ids of a text; add_special adds the sequence-start and -end tokens the vocabulary asks for,
// parse_special lets the texts of special tokens become those tokens. Throws what the engine's
// tokeniser throws (text it cannot take).
std::vector<llama_token> llama_tokenize(const struct llama_model * model, const std::string & text, bool add_special,
                                        bool parse_special = false);
std::vector<llama_token> llama_tokenize(const struct llama_context * ctx, const std::string & text, bool add_special,
                                        bool parse_special = false);

// The text of one token; special renders control tokens as their text too.
std::string llama_token_to_piece(const struct llama_context * ctx, llama_token token, bool special);

// The texts of the tokens joined (special tokens rendered). The SentencePiece form drops one
// leading blank of the first token after an opening BOS (of the first token when there is none).
std::string llama_detokenize_spm(const struct llama_context * ctx, const std::vector<llama_token> & tokens);
std::string llama_detokenize_bpe(const struct llama_context * ctx, const std::vector<llama_token> & tokens);

// Whether a prompt should start with BOS: the model's own answer, else true for SentencePiece
// vocabularies.
bool llama_should_add_bos_token(const struct llama_model * model);

// Batch filling. Neither checks the capacity the batch was created with.
void llama_batch_clear(struct llama_batch & batch);
void llama_batch_add(struct llama_batch & batch, llama_token id, llama_pos pos, const std::vector<llama_seq_id> & seq_ids,
                     bool logits);

// The cache's cells on standard output, row_size cells a line: the number of sequences of each
// cell, or (the _seqs form) the sequences themselves, one character each.
void llama_kv_cache_dump_view(const struct llama_kv_cache_view & view, int row_size);
void llama_kv_cache_dump_view_seqs(const struct llama_kv_cache_view & view, int row_size);

// out = inp scaled to unit length (zeros for a zero vector); inp and out may be the same array.
void  llama_embd_normalize(const float * inp, float * out, int n);
// Cosine of the angle between two vectors (not a number when one of them is zero).
float llama_embd_similarity_cos(const float * embd1, const float * embd2, int n);
