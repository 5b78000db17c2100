// The batch record's constructors: a view over caller tokens, and an allocated batch with room
// for tokens (or embeddings), positions, sequence ids and output flags.
#include "llama.h"

#include <cstdlib>

struct llama_batch llama_batch_get_one(llama_token * tokens, int32_t n_tokens, llama_pos pos_0, llama_seq_id seq_id) {
    llama_batch batch = {};
    batch.n_tokens   = n_tokens;
    batch.token      = tokens;
    batch.all_pos_0  = pos_0;
    batch.all_pos_1  = 1;
    batch.all_seq_id = seq_id;
    return batch;
}

struct llama_batch llama_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max) {
    llama_batch batch = {};
    const size_t n = n_tokens_alloc > 0 ? (size_t) n_tokens_alloc : 0;
    if (embd) {
        batch.embd = (float *) malloc(sizeof(float) * n * (size_t) embd);
    } else {
        batch.token = (llama_token *) malloc(sizeof(llama_token) * n);
    }
    batch.pos      = (llama_pos *) malloc(sizeof(llama_pos) * n);
    batch.n_seq_id = (int32_t *) malloc(sizeof(int32_t) * n);
    batch.seq_id   = (llama_seq_id **) malloc(sizeof(llama_seq_id *) * (n + 1));
    for (size_t i = 0; i < n; ++i) {
        // at least one id each, so that no array is a null pointer before the end mark
        batch.seq_id[i] = (llama_seq_id *) malloc(sizeof(llama_seq_id) * (size_t) (n_seq_max > 0 ? n_seq_max : 1));
    }
    batch.seq_id[n] = nullptr; // the end mark llama_batch_free stops at
    batch.logits = (int8_t *) malloc(sizeof(int8_t) * n);
    return batch;
}

void llama_batch_free(struct llama_batch batch) {
    free(batch.token);
    free(batch.embd);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id) {
        for (int i = 0; batch.seq_id[i]; ++i) {
            free(batch.seq_id[i]);
        }
        free(batch.seq_id);
    }
    free(batch.logits);
}
