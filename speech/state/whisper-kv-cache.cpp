// Key/value cache set-up and cell bookkeeping.
#include "state/whisper-kv-cache.h"

#include <climits>

bool kv_cache_init(whisper_kv_cache & cache, ggml_backend_t backend, ggml_type type, int64_t n_state,
                   int64_t n_layer, int n_cells) {
    // Multiplied in 64 bits, as n_state and n_layer are int64_t; the product may exceed an int
    // even though n_cells fits one.
    const int64_t n_elements = n_state * n_layer * n_cells;

    cache.head = 0;
    cache.size = (uint32_t) n_cells;
    cache.cells.assign(n_cells, whisper_kv_cell());

    // Room for exactly two tensor records, k and v; their data comes from the backend buffer.
    ggml_init_params params = { 2 * ggml_tensor_overhead(), nullptr, true };
    cache.ctx.reset(ggml_init(params));
    if (!cache.ctx) {
        WHISPER_LOG_ERROR("%s: failed to allocate memory for the kv cache context\n", __func__);
        return false;
    }
    cache.k = ggml_new_tensor_1d(cache.ctx.get(), type, n_elements);
    cache.v = ggml_new_tensor_1d(cache.ctx.get(), type, n_elements);

    cache.buffer.reset(ggml_backend_alloc_ctx_tensors(cache.ctx.get(), backend));
    if (!cache.buffer) {
        WHISPER_LOG_ERROR("%s: failed to allocate memory for the kv cache\n", __func__);
        return false;
    }
    ggml_backend_buffer_clear(cache.buffer.get(), 0);
    return true;
}

// Resets the bookkeeping only; old keys and values stay in the tensors until overwritten. Position
// and sequences are cleared together, since the slot search looks at the position alone.
void whisper_kv_cache_reset(whisper_kv_cache & cache) {
    for (whisper_kv_cell & cell : cache.cells) {
        cell.pos = -1;
        cell.seq_id.clear();
    }
    cache.head = 0;
}

void whisper_kv_cache_copy_sequence(whisper_kv_cache & cache, whisper_seq_id seq_src, whisper_seq_id seq_dst) {
    cache.head = 0;
    for (whisper_kv_cell & cell : cache.cells) {
        // Copies no tensor data: both sequences share the same cells from here on.
        if (cell.has_seq_id(seq_src) && cell.pos >= 0 && cell.pos < INT_MAX) {
            cell.seq_id.insert(seq_dst);
        }
    }
}

void whisper_kv_cache_remove_sequence(whisper_kv_cache & cache, whisper_seq_id seq_id, whisper_pos p0) {
    // Clamping to 0 also makes the test below skip free cells, whose position is -1.
    if (p0 < 0) {
        p0 = 0;
    }
    int64_t first_freed = -1;
    for (size_t i = 0; i < cache.cells.size(); ++i) {
        whisper_kv_cell & cell = cache.cells[i];
        if (cell.pos < p0 || cell.pos >= INT_MAX) {
            continue;
        }
        if (seq_id < 0) {
            cell.seq_id.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_id.erase(seq_id);
        } else {
            continue;
        }
        // A shared cell survives until its last sequence leaves. If cells 3 and 4 belong to
        // sequences 0 and 1, removing 1 frees nothing; removing 0 afterwards frees both and moves
        // head to 3.
        if (cell.seq_id.empty()) {
            cell.pos = -1;
            if (first_freed < 0) {
                first_freed = (int64_t) i;
            }
        }
    }
    if (first_freed >= 0) {
        cache.head = (uint32_t) first_freed;
    }
}

bool whisper_kv_cache_find_slot(whisper_kv_cache & cache, const whisper_batch & batch) {
    const uint32_t n_ctx = cache.size;
    const uint32_t n_tokens = (uint32_t) batch.n_tokens;
    if (n_tokens > n_ctx) {
        WHISPER_LOG_ERROR("%s: n_tokens=%d > n_ctx=%d\n", __func__, n_tokens, n_ctx);
        return false;
    }
    uint32_t n_tested = 0;
    for (;;) {
        // The run must be contiguous, so a tail that is too short counts as tested and the search
        // wraps. With 8 cells, head 6 and 4 tokens, n_tested grows by 2 and head becomes 0. The
        // size check above guarantees that the batch fits there, so this cannot repeat endlessly.
        if (cache.head + n_tokens > n_ctx) {
            n_tested += n_ctx - cache.head;
            cache.head = 0;
            continue;
        }
        bool is_found = true;
        for (uint32_t i = 0; i < n_tokens; ++i) {
            if (cache.cells[cache.head + i].pos >= 0) {
                is_found = false;
                // No run can include the busy cell, so the search resumes just past it.
                cache.head += i + 1;
                n_tested += i + 1;
                break;
            }
        }
        if (is_found) {
            break;
        }
        if (n_tested >= n_ctx) {
            return false;
        }
    }
    // Cells are written only once the whole run is known to be free, so a failed search claims
    // nothing, though it may have moved head. On success head stays at the first claimed cell.
    for (uint32_t i = 0; i < n_tokens; ++i) {
        whisper_kv_cell & cell = cache.cells[cache.head + i];
        cell.pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; ++j) {
            cell.seq_id.insert(batch.seq_id[i][j]);
        }
    }
    return true;
}

uint32_t whisper_kv_cache_cell_max(const whisper_kv_cache & cache) {
    // The size test keeps the unsigned subtraction from wrapping on an empty cache. With cells 0
    // to 4 in use the scan stops at 4 and returns 5; gaps below that cell do not matter.
    for (uint32_t i = cache.size > 0 ? cache.size - 1 : 0; i > 0; --i) {
        if (cache.cells[i].pos >= 0 && !cache.cells[i].seq_id.empty()) {
            return i + 1;
        }
    }
    return 1;
}
