// What differs between file formats at the token level, behind one switch on the loaded format:
// tokenising, the text of a token, the end-of-stream and end-of-turn ids, and the grammar filter
// and acceptance over token texts. GGUF models use their engine's vocabulary; the GPT-J, GPT-2,
// GPT-NeoX, MPT and RWKV formats the shared legacy vocabulary; the older LLaMA formats their own
// engine's (llama_v2 for formats 1-4, llama_v3 for 5).
#pragma once

#include "load/file-format.h"

#include "llama.h"

#include <cstdint>
#include <string>
#include <vector>

// Replaces out with the ids of text. For GGUF, special-token texts become their tokens and, with
// add_bos, the model's BOS comes first. Throws what the engine's tokeniser throws.
void tokenize_by_file_format(const std::string & text, std::vector<int32_t> & out, FileFormat format, bool add_bos);

// The text of a token; render_special shows control tokens as text. Unknown ids give "".
std::string token_to_text_by_file_format(int32_t id, FileFormat format, bool render_special);

int32_t eos_token_by_file_format(FileFormat format, int32_t vocab_size);
// The end-of-turn id of a GGUF model, -1 for every other format and for models without one.
int32_t eot_token_by_file_format(FileFormat format);

// Sets the logit of every candidate the grammar cannot take next to -inf; the end-of-stream and
// end-of-turn ids only while no parse is complete. The grammar is read, not changed.
void sample_grammar(FileFormat format, int32_t vocab_size, llama_token_data_array * candidates,
                    const llama_grammar * grammar_in_use);
// Advances the grammar over a chosen token; false, with the grammar unchanged, when it cannot
// take the token.
bool grammar_accept_by_file_format(FileFormat format, int32_t vocab_size, llama_grammar * grammar_in_use, int32_t id);

// The token texts of the loaded GGUF model, with and without special rendering, read once at
// load: the generation loop asks for a token's text at every step and the grammar filter for
// every candidate's. Cleared when the model is released.
void cache_gguf_token_texts(const llama_context * ctx);
// The same for a model of the older formats, from legacy_vocab (ids below n_vocab).
void cache_legacy_token_texts();
void clear_gguf_token_texts();
