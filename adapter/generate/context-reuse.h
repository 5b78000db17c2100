// Context reuse between requests: how much of what the engine context holds (context_tokens) a
// new prompt can keep. Prefix matching, smart context (when the context is nearly full, half of
// the new prompt is dropped and found again later) and context shifting (a block the front end
// cut out of the middle of the conversation is erased from the KV cache and the rest moved down).
#pragma once

#include "llama.h"

#include <cstdint>
#include <vector>

// Keeps the common prefix of context and prompt: n_past counts the kept positions (in and out),
// the kept ids leave prompt_tokens and join last_n_tokens (which keeps its length). The last
// prompt id is never kept unless the prompt is that one id. whole_context_only keeps nothing
// unless the whole context is a prefix of the prompt.
void ContextFastForward(const std::vector<int32_t> & context_tokens, std::vector<int32_t> & prompt_tokens,
                        int32_t & n_past, std::vector<int32_t> & last_n_tokens, int32_t n_ctx,
                        std::vector<int32_t> & smart_buffer, bool smart_mode, bool whole_context_only);

// Undoes the last id's slide into the repetition window when reuse gives that id back to be
// evaluated again (evaluation slides it in once more): the window becomes what reusing only the
// first n_past ids of context_tokens gives, as a fresh context would have it.
void ForgetLastReused(std::vector<int32_t> & last_n_tokens, const std::vector<int32_t> & context_tokens, int32_t n_past);

// Erases from ctx's cache (sequence 0; null: the list only) the block of context_tokens that the
// prompt no longer has after their common prefix, when the rest of the context follows in the
// prompt as one long run, and moves the later positions down.
void PurgeMissingTokens(llama_context * ctx, std::vector<int32_t> & context_tokens,
                        const std::vector<int32_t> & prompt_tokens, int32_t budget, int32_t n_ctx);

// The longest run of consecutive ids both lists hold (the one ending first in a on ties), copied
// from a. Memory grows with b only.
std::vector<int32_t> LongestCommonSubseq(const std::vector<int32_t> & a, const std::vector<int32_t> & b);
// Whether list starts with sequence (true for an empty sequence).
bool ArrStartWith(const std::vector<int32_t> & list, const std::vector<int32_t> & sequence);
// The first index at which sequence occurs in list; -1 when none (also for an empty list), 0
// for an empty sequence in a non-empty list.
int32_t ArrFindIndexOf(const std::vector<int32_t> & list, const std::vector<int32_t> & sequence);
