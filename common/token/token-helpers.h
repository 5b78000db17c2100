// Token helpers over the engine's flat interface for callers that work with strings: each tries
// a buffer sized for the common case and retries once with the size the engine reports.
#pragma once

#include "llama.h"

#include <string>

// The text of one token; special renders control tokens as their text too.
std::string llama_token_to_piece(const struct llama_context * ctx, llama_token token, bool special);
