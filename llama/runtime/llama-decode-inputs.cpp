// The inputs of a micro-batch graph (see llama-decode-inputs.h). The mask and the index inputs
// are written in place, so they must live in host memory; the others go through the backend.
#include "runtime/llama-decode-inputs.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Mask over the cache cells: token j attends cell i when the cell holds j's first sequence, with
// causal attention only at a position not after j's. Rows past n_tokens (up to the padding) are
// all -inf.
void fill_cell_mask(const llama_context & lctx, const llama_batch & batch, bool causal, float * data) {
    const llama_kv_cache & kv = lctx.kv_self;
    const bool alibi = lctx.model->hparams.alibi_enabled;
    const int32_t n_kv = (int32_t) kv.n_kv;
    const int32_t n_tokens = batch.n_tokens;

    // which cells hold the current sequence: recomputed only when the sequence changes
    std::vector<uint8_t> holds(n_kv);
    // Consecutive tokens usually share a sequence, so one scan of the cells serves the whole run;
    // a batch that alternates sequences rescans at each change.
    llama_seq_id holds_seq = -1;

    for (int32_t j = 0; j < n_tokens; ++j) {
        const llama_pos pos = batch.pos[j];
        const llama_seq_id seq_id = batch.seq_id[j][0];
        // The j == 0 test forces the first scan even if the first id equals the initial -1;
        // without it holds would stay all zero and mask every cell.
        if (j == 0 || seq_id != holds_seq) {
            for (int32_t i = 0; i < n_kv; ++i) {
                holds[i] = kv.cells[i].has_seq_id(seq_id);
            }
            holds_seq = seq_id;
        }
        // Row j starts j * n_kv floats in; the cast makes the product size_t, so a large batch
        // over a large cache does not overflow 32 bits.
        float * row = data + (size_t) j * n_kv;
        for (int32_t i = 0; i < n_kv; ++i) {
            const llama_pos cell_pos = kv.cells[i].pos;
            // The comparison is strict, so a token at position 5 still attends the cell at
            // position 5, its own included, but not one at position 6.
            if (!holds[i] || (causal && cell_pos > pos)) {
                row[i] = -INFINITY;
            } else {
                // With ALiBi the mask also carries the distance: a token at position 7 looking at
                // a cell at position 3 gets -4. Otherwise 0 leaves the attention score unchanged.
                row[i] = alibi ? -(float) std::abs(cell_pos - pos) : 0.0f;
            }
        }
    }
    // The row count is rounded up to a multiple of 32: 40 tokens give 64 rows, and rows 40 to 63
    // are masked here instead of keeping whatever the buffer held.
    const int32_t n_rows = GGML_PAD(n_tokens, GGML_KQ_MASK_PAD);
    for (int32_t j = n_tokens; j < n_rows; ++j) {
        float * row = data + (size_t) j * n_kv;
        for (int32_t i = 0; i < n_kv; ++i) {
            row[i] = -INFINITY;
        }
    }
}

// Mask of an embedding model, which keeps nothing in the cache: token j attends every batch
// token i that shares j's first sequence.
void fill_full_mask(const llama_context & lctx, const llama_batch & batch, float * data) {
    const bool alibi = lctx.model->hparams.alibi_enabled;
    const int32_t n_tokens = batch.n_tokens;
    const int32_t n_stride = n_tokens;

    for (int32_t j = 0; j < n_tokens; ++j) {
        const llama_seq_id seq_id = batch.seq_id[j][0];
        float * row = data + (size_t) j * n_stride;
        for (int32_t i = 0; i < n_tokens; ++i) {
            // Token i may belong to several sequences while j counts by its first alone, so the
            // mask need not be symmetric: if i is in 0 and 1 and j in 1, j attends i, but i,
            // judged by 0, does not attend j.
            float f = -INFINITY;
            for (int32_t s = 0; s < batch.n_seq_id[i]; ++s) {
                if (batch.seq_id[i][s] == seq_id) {
                    f = alibi ? -(float) std::abs(batch.pos[i] - batch.pos[j]) : 0.0f;
                    break;
                }
            }
            row[i] = f;
        }
        for (int32_t i = n_tokens; i < n_stride; ++i) {
            row[i] = -INFINITY;
        }
    }
}

// Lists, in ascending order, the batch positions whose outputs are kept. lctx.n_outputs must
// already be the count for this micro-batch: flags 0,1,0,1 with n_outputs 2 give 1,3.
void fill_out_ids(const llama_context & lctx, const llama_batch & batch) {
    LLAMA_ASSERT(lctx.inp_out_ids && "every model that can must skip unused outputs");
    LLAMA_ASSERT(ggml_backend_buffer_is_host(lctx.inp_out_ids->buffer));
    int32_t * data = (int32_t *) lctx.inp_out_ids->data;
    const int32_t n_tokens  = batch.n_tokens;
    const int32_t n_outputs = lctx.n_outputs;

    // Tested before batch.logits, which may be null when every token gives an output.
    if (n_outputs == n_tokens) {
        for (int32_t i = 0; i < n_tokens; ++i) {
            data[i] = i;
        }
    } else if (batch.logits) {
        int32_t n = 0;
        for (int32_t i = 0; i < n_tokens; ++i) {
            if (batch.logits[i]) {
                data[n++] = i;
            }
        }
        LLAMA_ASSERT(lctx.n_outputs == n);
    } else if (n_outputs == 1) {
        data[0] = n_tokens - 1; // only the last token
    } else {
        LLAMA_ASSERT(lctx.n_outputs == 0);
    }
}

// Pooling goes by each token's first sequence id, which doubles as the row index of the result.
// Other pooling types write nothing.
void fill_pooling(const llama_context & lctx, const llama_batch & batch) {
    const int32_t n_tokens = batch.n_tokens;
    if (lctx.cparams.pooling_type == LLAMA_POOLING_TYPE_MEAN) {
        LLAMA_ASSERT(lctx.inp_mean && ggml_backend_buffer_is_host(lctx.inp_mean->buffer));
        float * data = (float *) lctx.inp_mean->data;
        // The loops below set one entry per token, so all other weights must already be zero.
        memset(data, 0, (size_t) n_tokens * n_tokens * sizeof(float));
        std::vector<uint64_t> count(n_tokens, 0);
        for (int32_t i = 0; i < n_tokens; ++i) {
            const llama_seq_id seq_id = batch.seq_id[i][0];
            // The id indexes both count and the matrix rows, so three tokens allow ids up to 2.
            LLAMA_ASSERT(seq_id < n_tokens && "seq_id cannot be larger than n_tokens with pooling_type == MEAN");
            count[seq_id] += 1;
        }
        for (int32_t i = 0; i < n_tokens; ++i) {
            const llama_seq_id seq_id = batch.seq_id[i][0];
            // Row seq_id averages its own tokens: sequences 0,0,1 give row 0 as 0.5,0.5,0, row 1
            // as 0,0,1 and an all-zero row 2.
            data[(size_t) seq_id * n_tokens + i] = 1.0f / (float) count[seq_id];
        }
    } else if (lctx.cparams.pooling_type == LLAMA_POOLING_TYPE_CLS) {
        LLAMA_ASSERT(lctx.inp_cls && ggml_backend_buffer_is_host(lctx.inp_cls->buffer));
        int32_t * data = (int32_t *) lctx.inp_cls->data;
        memset(data, 0, (size_t) n_tokens * sizeof(int32_t));
        for (int32_t i = 0; i < n_tokens; ++i) {
            const llama_seq_id seq_id = batch.seq_id[i][0];
            LLAMA_ASSERT(seq_id < n_tokens && "seq_id cannot be larger than n_tokens with pooling_type == CLS");
            // The token at position 0 stands for its sequence; a sequence without one keeps index
            // 0 from the memset, and with several the last wins.
            if (batch.pos[i] == 0) {
                data[seq_id] = i;
            }
        }
    }
}

// Besides filling inputs this changes the cache: cells gain owners, so a second call for the same
// batch would give a different mask.
void fill_recurrent(llama_context & lctx, const llama_batch & batch) {
    llama_kv_cache & kv = lctx.kv_self;
    const int32_t n_kv = (int32_t) kv.n_kv;

    if (lctx.inp_s_mask) {
        LLAMA_ASSERT(ggml_backend_buffer_is_host(lctx.inp_s_mask->buffer));
        float * data = (float *) lctx.inp_s_mask->data;
        // a state cell not yet owned by its sequence starts from zero, and is owned from now on
        for (int32_t i = 0; i < n_kv; ++i) {
            // Cell index and sequence id are the same number here: with head 2, entry 1 is cell 3
            // and belongs to sequence 3.
            const llama_seq_id seq_id = (llama_seq_id) (i + kv.head);
            llama_kv_cell & cell = kv.cells[i + kv.head];
            const bool has = cell.has_seq_id(seq_id);
            // Uses the ownership read before the insert below, so a newly claimed cell gets 0 this
            // time and 1 next time, when its state must be carried on.
            data[i] = has ? 1.0f : 0.0f;
            if (!has && cell.pos >= 0) {
                cell.seq_id.insert(seq_id);
            }
        }
    }
    if (lctx.inp_s_seq) {
        LLAMA_ASSERT(ggml_backend_buffer_is_host(lctx.inp_s_seq->buffer));
        int32_t * data = (int32_t *) lctx.inp_s_seq->data;
        for (int32_t j = 0; j < batch.n_tokens; ++j) {
            const int32_t n_seq = batch.n_seq_id[j];
            LLAMA_ASSERT(0 < n_seq);
            for (int32_t i = 0; i < n_kv; ++i) {
                // Ids become offsets from head, with -1 for unused slots: head 2, n_kv 4 and ids
                // 2,5 give 0,3,-1,-1.
                data[(size_t) j * n_kv + i] = i < n_seq ? batch.seq_id[j][i] - (int32_t) kv.head : -1;
            }
        }
    }
}

} // namespace

// Needs the graph's inputs to have memory, and n_outputs and the cache cells to be set for this
// micro-batch, since the helpers read them.
void llama_fill_inputs(llama_context & lctx, const llama_batch & batch) {
    const llama_hparams & hparams = lctx.model->hparams;
    const llama_cparams & cparams = lctx.cparams;
    const int32_t n_tokens = batch.n_tokens;

    if (batch.token && lctx.inp_tokens) {
        ggml_backend_tensor_set(lctx.inp_tokens, batch.token, 0, (size_t) n_tokens * sizeof(llama_token));
    }
    if (batch.embd && lctx.inp_embd) {
        ggml_backend_tensor_set(lctx.inp_embd, batch.embd, 0, (size_t) n_tokens * hparams.n_embd * sizeof(float));
    }
    if (lctx.inp_pos) {
        ggml_backend_tensor_set(lctx.inp_pos, batch.pos, 0, (size_t) n_tokens * sizeof(llama_pos));
    }

    // Skipped just for a non-causal model that pools, whose results are rows per sequence, not per
    // token.
    if (hparams.causal_attn || cparams.pooling_type == LLAMA_POOLING_TYPE_NONE) {
        fill_out_ids(lctx, batch);
    }

    if (lctx.inp_KQ_mask) {
        LLAMA_ASSERT(ggml_backend_buffer_is_host(lctx.inp_KQ_mask->buffer));
        float * data = (float *) lctx.inp_KQ_mask->data;
        // The model's own flag picks the mask's layout, while the context's flag merely lifts the
        // position limit: switching causal attention off on a causal model still masks over cache
        // cells.
        if (hparams.causal_attn) {
            // the batch's tokens were placed among the cells, after what the cache already holds
            fill_cell_mask(lctx, batch, cparams.causal_attn, data);
        } else {
            fill_full_mask(lctx, batch, data);
        }
    }

    fill_pooling(lctx, batch);

    if (lctx.kv_self.recurrent) {
        fill_recurrent(lctx, batch);
    }
}

