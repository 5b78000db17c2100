// The tiny model and context the state fuzz target restores into, shared with its seed writer so
// that the seeds are valid states of this very context. An input's first byte picks the reader:
// 0 state blob, 1 session file, 2 sequence state, 3 sequence file; the rest is the input.
#pragma once

#include "tiny-model.h"

#include "llama.h"

#include <string>
#include <vector>

namespace state_fuzz {

enum reader : uint8_t { BLOB = 0, SESSION = 1, SEQ = 2, SEQ_FILE = 3, N_READERS = 4 };

constexpr llama_seq_id k_dest_seq = 1;

inline void write_model(tiny_gguf & g) {
    tiny_llama_config cfg;
    cfg.n_embd    = 8;
    cfg.n_ff      = 16;
    cfg.n_head    = 2;
    cfg.n_head_kv = 1;
    cfg.n_vocab   = 8;
    tiny_llama(g, cfg);
}

inline llama_context * new_context(llama_model * model) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx     = 32;
    p.n_batch   = 32;
    p.n_ubatch  = 32;
    p.n_seq_max = 2;
    p.seed      = 1;
    p.n_threads = p.n_threads_batch = 1;
    return llama_new_context_with_model(model, p);
}

// Five tokens of sequence 0 and three of sequence 1, the last of each an output.
inline bool decode_history(llama_context * ctx) {
    const llama_token tokens[8]   = { 1, 2, 3, 4, 5, 6, 7, 1 };
    const llama_pos   pos[8]      = { 0, 1, 2, 3, 4, 0, 1, 2 };
    llama_seq_id      seq0 = 0, seq1 = 1;
    llama_seq_id *    seq_ids[8]  = { &seq0, &seq0, &seq0, &seq0, &seq0, &seq1, &seq1, &seq1 };
    int32_t           n_seq_id[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
    int8_t            logits[8]   = { 0, 0, 0, 0, 1, 0, 0, 1 };
    llama_batch batch = {};
    batch.n_tokens = 8;
    batch.token    = const_cast<llama_token *>(tokens);
    batch.pos      = const_cast<llama_pos *>(pos);
    batch.n_seq_id = n_seq_id;
    batch.seq_id   = seq_ids;
    batch.logits   = logits;
    return llama_decode(ctx, batch) == 0;
}

} // namespace state_fuzz
