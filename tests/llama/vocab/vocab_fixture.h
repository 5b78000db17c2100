// Loading the tiny vocabularies (tools/fixtures/tiny-vocab.h) through the exported model load,
// vocabulary only, and the tokenise / detokenise round trip the tests share.
#pragma once

#include "../tiny_model.h"
#include "tiny-vocab.h"

#include "llama.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using model_ptr = std::unique_ptr<llama_model, decltype(&llama_free_model)>;

// Writes the vocabulary (edit may add or change keys), loads it and returns the model; null when
// the load failed. The load's log goes to *log when given.
model_ptr load_tiny_vocab(const tiny_vocab & v, const std::function<void(gguf_context *)> & edit = {},
                          std::string * log = nullptr, const std::string & arch = "llama");

std::vector<llama_token> tokenize(const llama_model * model, const std::string & text, bool add_special = false,
                                  bool parse_special = false);
// The pieces of the tokens joined (special output as asked).
std::string detokenize(const llama_model * model, const std::vector<llama_token> & tokens, bool special = true);

// The id of the token with that text, or -1; the ids of several.
llama_token token_id(const llama_model * model, const std::string & text);
std::vector<llama_token> token_ids(const llama_model * model, const std::vector<std::string> & texts);

// U+2581, the word-start mark of SentencePiece-style and WordPiece texts.
extern const std::string WORD_START;
