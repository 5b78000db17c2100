// The batch record's constructors: a view over caller tokens, and an allocated batch with room
// for tokens (or embeddings), positions, sequence ids and output flags.
#include "llama.h"
#include "llama-impl.h"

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

// All or nothing: when any array cannot be had (a huge count or width), what was taken is given
// back and the batch comes without arrays, which the caller sees as null token and embd.
struct llama_batch llama_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max) {
    llama_batch batch = {};
    const size_t n = n_tokens_alloc > 0 ? (size_t) n_tokens_alloc : 0;
    bool is_complete = true;
    if (embd) {
        batch.embd = (float *) malloc(sizeof(float) * n * (size_t) embd);
        is_complete = batch.embd != nullptr;
    } else {
        batch.token = (llama_token *) malloc(sizeof(llama_token) * n);
        is_complete = batch.token != nullptr;
    }
    batch.pos      = (llama_pos *) malloc(sizeof(llama_pos) * n);
    batch.n_seq_id = (int32_t *) malloc(sizeof(int32_t) * n);
    batch.logits   = (int8_t *) malloc(sizeof(int8_t) * n);
    batch.seq_id   = (llama_seq_id **) malloc(sizeof(llama_seq_id *) * (n + 1));
    is_complete = is_complete && batch.pos && batch.n_seq_id && batch.logits && batch.seq_id;
    size_t n_seq_arrays = 0;
    if (is_complete) {
        for (; n_seq_arrays < n; ++n_seq_arrays) {
            // at least one id each, so that no array is a null pointer before the end mark
            const size_t   n_ids = (size_t) (n_seq_max > 0 ? n_seq_max : 1);
            llama_seq_id * ids   = (llama_seq_id *) malloc(sizeof(llama_seq_id) * n_ids);
            if (ids == nullptr) {
                is_complete = false;
                break;
            }
            batch.seq_id[n_seq_arrays] = ids;
        }
    }
    if (batch.seq_id) {
        batch.seq_id[n_seq_arrays] = nullptr; // the end mark llama_batch_free stops at
    }
    if (!is_complete) {
        llama_log_error("%s: cannot allocate a batch of %d tokens (embd %d, n_seq_max %d)\n", "llama_batch_init",
                        n_tokens_alloc, embd, n_seq_max);
        llama_batch_free(batch);
        return llama_batch{};
    }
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
