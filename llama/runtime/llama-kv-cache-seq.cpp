// The sequence operations on the KV cache: remove a range, share cells with another sequence,
// keep one sequence, shift or divide positions, the last position, clear, and the compaction
// request. They edit cell metadata only; moved positions are applied to the stored keys by the
// next update. The exported forms refuse sequence ids the context was not made for.
#include "runtime/llama-kv-cache.h"

#include "llama-impl.h"
#include "runtime/llama-context.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// The positions p0 <= pos < p1. A negative p0 starts the range at 0; a negative p1 leaves it
// open above, one past the largest position, so that (-1, -1) holds a cell at INT32_MAX too.
struct pos_range {
    llama_pos p0;
    int64_t   p1;
};

constexpr int64_t k_open_end = (int64_t) INT32_MAX + 1;

pos_range normalise_range(llama_pos p0, llama_pos p1) {
    return { p0 < 0 ? 0 : p0, p1 < 0 ? k_open_end : (int64_t) p1 };
}

// A shifted position or shift, held to what a llama_pos can take.
llama_pos clamp_pos(int64_t value) {
    return (llama_pos) std::clamp<int64_t>(value, INT32_MIN, INT32_MAX);
}

bool in_range(const llama_kv_cell & cell, const pos_range & r) {
    return cell.pos >= r.p0 && cell.pos < r.p1;
}

// Empties a cell and remembers the lowest freed index in first_freed; counted says whether the
// cell was one of the used ones.
void free_cell(llama_kv_cache & cache, uint32_t i, uint32_t & first_freed, bool counted) {
    llama_kv_cell & cell = cache.cells[i];
    if (counted) {
        cache.used--;
    }
    cell.pos = -1;
    cell.seq_id.clear();
    if (first_freed == cache.size) {
        first_freed = i;
    }
}

bool seq_id_valid(const llama_context * ctx, llama_seq_id seq_id, const char * func) {
    if (seq_id >= 0 && (uint32_t) seq_id < ctx->cparams.n_seq_max) {
        return true;
    }
    llama_log_error("%s: invalid seq_id %d, the context holds sequences 0 to %u\n", func, seq_id,
                    ctx->cparams.n_seq_max - 1);
    return false;
}

} // namespace

void llama_kv_cache_clear_cells(llama_kv_cache & cache) {
    for (llama_kv_cell & cell : cache.cells) {
        cell.pos = -1;
        cell.seq_id.clear();
    }
    cache.head = 0;
    cache.used = 0;
    for (ggml_backend_buffer_t buf : cache.bufs) {
        ggml_backend_buffer_clear(buf, 0);
    }
}

bool llama_kv_cache_seq_rm_cells(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    const pos_range r = normalise_range(p0, p1);

    if (cache.recurrent) {
        if (seq_id >= (int64_t) cache.size) {
            return false;
        }
        if (seq_id >= 0) {
            // a state holds its whole history: it cannot lose only a part of it
            const llama_kv_cell & cell = cache.cells[seq_id];
            if ((r.p0 > 0 && cell.pos >= r.p0) || (r.p1 > 0 && cell.pos >= r.p1)) {
                return false;
            }
        } else if (r.p0 != r.p1 && (r.p0 != 0 || r.p1 < INT_MAX)) {
            return false;
        }
    }

    uint32_t first_freed = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (!in_range(cell, r)) {
            continue;
        }
        if (seq_id < 0) {
            cell.seq_id.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_id.erase(seq_id);
        } else {
            continue;
        }
        if (cell.is_empty()) {
            free_cell(cache, i, first_freed, true);
        }
    }
    if (first_freed != cache.size && first_freed < cache.head) {
        cache.head = first_freed;
    }
    return true;
}

void llama_kv_cache_seq_cp_cells(llama_kv_cache & cache, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                                 llama_pos p0, llama_pos p1) {
    const pos_range r = normalise_range(p0, p1);
    if (seq_id_src == seq_id_dst) {
        return;
    }

    if (cache.recurrent) {
        if (seq_id_src < 0 || seq_id_dst < 0 || (uint32_t) seq_id_src >= cache.size ||
            (uint32_t) seq_id_dst >= cache.size) {
            return;
        }
        // copy the data from where the source itself will be copied from, so pending copies
        // chain; whether the destination holds a state, and at which position, is the source's
        // own: the origin may have been removed or moved since, or the source emptied
        const llama_kv_cell & source = cache.cells[seq_id_src];
        const llama_seq_id src = source.src;
        LLAMA_ASSERT((uint32_t) src < cache.size);
        llama_kv_cell & dst = cache.cells[seq_id_dst];
        dst.src = src;
        if (source.has_seq_id(seq_id_src)) {
            dst.seq_id.insert(seq_id_dst);
        } else {
            dst.seq_id.erase(seq_id_dst);
        }
        cache.copy_pending = true;
        // used counts the states holding a position, which the removals take back one by one
        if (dst.pos < 0 && source.pos >= 0) {
            cache.used++;
        } else if (dst.pos >= 0 && source.pos < 0) {
            cache.used--;
        }
        dst.pos = source.pos;
        return;
    }

    cache.head = 0;
    for (llama_kv_cell & cell : cache.cells) {
        if (cell.has_seq_id(seq_id_src) && in_range(cell, r)) {
            cell.seq_id.insert(seq_id_dst);
        }
    }
}

void llama_kv_cache_seq_keep_cells(llama_kv_cache & cache, llama_seq_id seq_id) {
    uint32_t first_freed = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id)) {
            free_cell(cache, i, first_freed, cell.pos >= 0);
        } else {
            cell.seq_id.clear();
            cell.seq_id.insert(seq_id);
        }
    }
    if (first_freed != cache.size && first_freed < cache.head) {
        cache.head = first_freed;
    }
}

void llama_kv_cache_seq_add_cells(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                  llama_pos delta) {
    const pos_range r = normalise_range(p0, p1);
    if (delta == 0) {
        return;
    }

    if (cache.recurrent) {
        if (seq_id >= 0 && (uint32_t) seq_id < cache.size) {
            llama_kv_cell & cell = cache.cells[seq_id];
            if (cell.has_seq_id(seq_id) && in_range(cell, r)) {
                // the position is the state's last token: below 0 its whole history has left
                // the cache, as a normal cache's cells moved below 0 do
                const int64_t pos = (int64_t) cell.pos + delta;
                if (pos < 0) {
                    uint32_t first_freed = cache.size;
                    free_cell(cache, (uint32_t) seq_id, first_freed, true);
                } else {
                    cell.pos = clamp_pos(pos);
                }
            }
        }
        return;
    }

    uint32_t first_freed = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id) || !in_range(cell, r)) {
            continue;
        }
        cache.shift_pending = true;
        // in 64 bits: positions restored from a file or placed by a batch reach INT32_MAX, and a
        // position moved past it leaves the cache as one moved below 0 does
        const int64_t pos = (int64_t) cell.pos + delta;
        cell.delta = clamp_pos((int64_t) cell.delta + delta);
        if (pos < 0 || pos > INT32_MAX) {
            free_cell(cache, i, first_freed, !cell.is_empty());
        } else {
            cell.pos = (llama_pos) pos;
        }
    }
    // the search restarts from the first hole, or from the beginning
    cache.head = first_freed != cache.size ? first_freed : 0;
}

void llama_kv_cache_seq_div_cells(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d) {
    const pos_range r = normalise_range(p0, p1);
    if (d == 1) {
        return;
    }

    if (cache.recurrent) {
        if (seq_id >= 0 && (uint32_t) seq_id < cache.size) {
            llama_kv_cell & cell = cache.cells[seq_id];
            if (cell.has_seq_id(seq_id) && in_range(cell, r)) {
                cell.pos /= d;
            }
        }
        return;
    }

    for (llama_kv_cell & cell : cache.cells) {
        if (!cell.has_seq_id(seq_id) || !in_range(cell, r)) {
            continue;
        }
        cache.shift_pending = true;
        const llama_pos p_old = cell.pos;
        cell.pos /= d;
        // a freed cell's pending shift stays with it, so a reused one may already hold a large one
        cell.delta = clamp_pos((int64_t) cell.delta + cell.pos - p_old);
    }
}

llama_pos llama_kv_cache_seq_pos_max_cells(const llama_kv_cache & cache, llama_seq_id seq_id) {
    llama_pos result = 0;
    for (const llama_kv_cell & cell : cache.cells) {
        if (cell.has_seq_id(seq_id)) {
            result = std::max(result, cell.pos);
        }
    }
    return result;
}

void llama_kv_cache_clear(struct llama_context * ctx) {
    llama_kv_cache_clear_cells(ctx->kv_self);
    // the zeroed tensors agree with the empty cells again
    ctx->is_kv_inconsistent = false;
}

bool llama_kv_cache_seq_rm(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    if (seq_id >= 0 && !seq_id_valid(ctx, seq_id, "llama_kv_cache_seq_rm")) {
        return false;
    }
    return llama_kv_cache_seq_rm_cells(ctx->kv_self, seq_id, p0, p1);
}

void llama_kv_cache_seq_cp(struct llama_context * ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                           llama_pos p0, llama_pos p1) {
    if (!seq_id_valid(ctx, seq_id_src, "llama_kv_cache_seq_cp") ||
        !seq_id_valid(ctx, seq_id_dst, "llama_kv_cache_seq_cp")) {
        return;
    }
    llama_kv_cache_seq_cp_cells(ctx->kv_self, seq_id_src, seq_id_dst, p0, p1);
}

void llama_kv_cache_seq_keep(struct llama_context * ctx, llama_seq_id seq_id) {
    if (!seq_id_valid(ctx, seq_id, "llama_kv_cache_seq_keep")) {
        return;
    }
    llama_kv_cache_seq_keep_cells(ctx->kv_self, seq_id);
}

void llama_kv_cache_seq_add(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                            llama_pos delta) {
    if (!seq_id_valid(ctx, seq_id, "llama_kv_cache_seq_add")) {
        return;
    }
    llama_kv_cache_seq_add_cells(ctx->kv_self, seq_id, p0, p1, delta);
}

void llama_kv_cache_seq_div(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d) {
    if (!seq_id_valid(ctx, seq_id, "llama_kv_cache_seq_div")) {
        return;
    }
    if (d <= 0) {
        llama_log_error("%s: invalid divisor %d, positions are divided by 1 or more\n", "llama_kv_cache_seq_div", d);
        return;
    }
    llama_kv_cache_seq_div_cells(ctx->kv_self, seq_id, p0, p1, d);
}

llama_pos llama_kv_cache_seq_pos_max(struct llama_context * ctx, llama_seq_id seq_id) {
    if (!seq_id_valid(ctx, seq_id, "llama_kv_cache_seq_pos_max")) {
        return 0;
    }
    return llama_kv_cache_seq_pos_max_cells(ctx->kv_self, seq_id);
}

void llama_kv_cache_defrag(struct llama_context * ctx) {
    ctx->kv_self.defrag_pending = true;
}
