// The KV cache's tensors and buffers, the slot search that places a micro-batch, the used
// extent, the debugging view and the cell print.
#include "runtime/llama-kv-cache.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "runtime/llama-cparams.h"

#include "ggml-cuda.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

// The two lists own different halves of the cache: the contexts hold tensor descriptions created
// with no_alloc, the buffers hold the tensor data. Both are raw pointers that the vectors would
// not free by themselves, which is also why the type cannot be copied: two copies would free the
// same memory twice.
llama_kv_cache::~llama_kv_cache() {
    for (ggml_context * ctx : ctxs) {
        ggml_free(ctx);
    }
    for (ggml_backend_buffer_t buf : bufs) {
        ggml_backend_buffer_free(buf);
    }
}

size_t llama_kv_cache::total_size() const {
    size_t size = 0;
    for (ggml_backend_buffer_t buf : bufs) {
        size += ggml_backend_buffer_get_size(buf);
    }
    return size;
}

namespace {

// Host memory for what stays on the CPU: pinned when the CUDA runtime offers it.
ggml_backend_buffer_type_t host_buffer_type() {
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_host_buffer_type();
    return buft ? buft : ggml_backend_cpu_buffer_type();
}

} // namespace

// Works in three passes: pick a buffer type per layer, create the K and V tensors in one context
// per buffer type, then allocate one buffer per context. After a false return the cache still owns
// whatever was handed over before the failure and frees it in its destructor, but the tensor lists
// may point into a context that is already gone, so the cache must not be used.
bool llama_kv_cache_init(llama_kv_cache & cache, const llama_model & model, const llama_cparams & cparams,
                         ggml_type type_k, ggml_type type_v, uint32_t kv_size, bool offload) {
    const llama_hparams & hparams = model.hparams;
    const int64_t n_layer = hparams.n_layer;

    cache.shift_pending = false;
    cache.recurrent     = model.arch == LLM_ARCH_MAMBA;
    cache.v_trans       = !cparams.flash_attn;
    cache.head          = 0;
    cache.size          = kv_size;
    cache.used          = 0;
    cache.type_k        = type_k;
    cache.type_v        = type_v;

    // a normal cell holds one token's keys and values, a recurrent one a sequence's states
    const uint32_t n_embd_k_gqa = hparams.n_embd_k_gqa() + hparams.n_embd_k_s();
    const uint32_t n_embd_v_gqa = hparams.n_embd_v_gqa() + hparams.n_embd_v_s();
    // The widths above are plain sums, which works because one addend has to be zero: a recurrent
    // model may have no attention keys or values, any other model no recurrent states. A model
    // with both would stop here instead of getting cells of mixed content.
    LLAMA_ASSERT(!cache.recurrent || n_embd_k_gqa == hparams.n_embd_k_s());
    LLAMA_ASSERT(!cache.recurrent || n_embd_v_gqa == hparams.n_embd_v_s());
    LLAMA_ASSERT(cache.recurrent || n_embd_k_gqa == hparams.n_embd_k_gqa());
    LLAMA_ASSERT(cache.recurrent || n_embd_v_gqa == hparams.n_embd_v_gqa());

    cache.cells.clear();
    cache.cells.resize(kv_size);
    if (cache.recurrent) {
        // Each cell starts as its own copy source. The state-copy graph reads src for every cell,
        // so leaving the default 0 would overwrite all states with that of cell 0.
        for (uint32_t i = 0; i < kv_size; ++i) {
            cache.cells[i].src = (int32_t) i;
        }
    }

    std::vector<ggml_backend_buffer_type_t> layer_buft(n_layer);
    std::map<ggml_backend_buffer_type_t, int> layers_per_buft;
    for (int64_t il = 0; il < n_layer; ++il) {
        layer_buft[il] = offload ? model.buft_layer[il].buft_other : host_buffer_type();
        layers_per_buft[layer_buft[il]]++;
    }

    std::map<ggml_backend_buffer_type_t, llama_ggml_context_ptr> ctx_map;
    for (const auto & [buft, count] : layers_per_buft) {
        // Room for descriptions only, one K and one V per layer: 20 layers on one buffer type need
        // 40 tensor overheads.
        ggml_init_params params = {
            /*.mem_size   =*/ 2u * count * ggml_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        llama_ggml_context_ptr ctx(ggml_init(params));
        if (!ctx) {
            llama_log_error("%s: failed to allocate context for kv cache\n", "llama_kv_cache_init");
            return false;
        }
        ctx_map[buft] = std::move(ctx);
    }

    cache.k_l.clear();
    cache.v_l.clear();
    for (int64_t il = 0; il < n_layer; ++il) {
        ggml_context * ctx = ctx_map.at(layer_buft[il]).get();
        // One flat tensor covers all cells of the layer. The cast makes the product 64-bit: 4096
        // values per cell times 1,048,576 cells is 2^32, which would wrap to 0 in 32 bits.
        ggml_tensor * k = ggml_new_tensor_1d(ctx, type_k, (int64_t) n_embd_k_gqa * kv_size);
        ggml_tensor * v = ggml_new_tensor_1d(ctx, type_v, (int64_t) n_embd_v_gqa * kv_size);
        ggml_format_name(k, "cache_k_l%d", (int) il);
        ggml_format_name(v, "cache_v_l%d", (int) il);
        cache.k_l.push_back(k);
        cache.v_l.push_back(v);
    }

    // room first, so that a buffer, once made, is handed to the cache without a throw between
    cache.ctxs.reserve(cache.ctxs.size() + ctx_map.size());
    cache.bufs.reserve(cache.bufs.size() + ctx_map.size());
    for (auto & [buft, ctx] : ctx_map) {
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft);
        if (!buf) {
            llama_log_error("%s: failed to allocate buffer for kv cache\n", "llama_kv_cache_init");
            return false;
        }
        // Ownership moves to the cache only once the buffer exists; on the failure path above,
        // ctx_map still frees the context.
        cache.ctxs.push_back(ctx.release());
        cache.bufs.push_back(buf);
        // New buffer memory has no defined contents; zeroing gives recurrent states a defined
        // start.
        ggml_backend_buffer_clear(buf, 0);
        llama_log_info("%s: %10s KV buffer size = %8.2f MiB\n", "llama_kv_cache_init", ggml_backend_buffer_name(buf),
                       ggml_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
    }
    return true;
}

namespace {

// No search takes place: the sequence id is the cell index, so a token updates one cell per
// sequence it belongs to. Only the position is written; the cell's seq_id set is left as it is.
bool find_slot_recurrent(llama_kv_cache & cache, const llama_batch & batch) {
    const uint32_t n_tokens = batch.n_tokens;
    // The bounds start at opposite ends so that the first id sets both.
    llama_seq_id min = (llama_seq_id) cache.size - 1;
    llama_seq_id max = 0;

    for (uint32_t s = 0; s < n_tokens; ++s) {
        for (int32_t j = 0; j < batch.n_seq_id[s]; ++j) {
            const llama_seq_id seq_id = batch.seq_id[s][j];
            if (seq_id < 0 || (uint32_t) seq_id >= cache.size) {
                // the exported decode checks ids first; this guards the cells
                llama_log_error("%s: seq_id=%d >= kv_size=%d Try using a bigger --parallel value\n",
                                "llama_kv_cache_find_slot", seq_id, cache.size);
                return false;
            }
            llama_kv_cell & cell = cache.cells[seq_id];
            const llama_pos pos = batch.pos[s];
            // in 64 bits: a state may hold the largest position
            if ((int64_t) pos != (int64_t) cell.pos + 1) {
                // A gap or a step back is only reported, and the new position is stored all the
                // same. An unused cell has pos -1, so a sequence is expected to begin at 0.
                llama_log_warn("%s: non-consecutive token position %d after %d for sequence %d\n",
                               "llama_kv_cache_find_slot", pos, cell.pos, seq_id);
            }
            // Counts a cell once, when it goes from unused to used; later tokens of the same
            // sequence leave the count alone.
            if (cell.pos < 0 && pos >= 0) {
                cache.used += 1;
            }
            cell.pos = pos;
            min = std::min(min, seq_id);
            max = std::max(max, seq_id);
        }
    }

    // The span also covers untouched cells in between: ids 2 and 5 give head 2 and n_kv 4, which
    // includes cells 3 and 4.
    cache.head = min;
    cache.n_kv = max - min + 1;
    return min <= max;
}

} // namespace

// Outside recurrent mode, looks for n_tokens adjacent cells without a position, starting at head
// and wrapping around at the end. A false return changes no cell, though head may have moved.
bool llama_kv_cache_find_slot(llama_kv_cache & cache, const llama_batch & batch) {
    const uint32_t n_tokens = batch.n_tokens;

    if (cache.recurrent) {
        return find_slot_recurrent(cache, batch);
    }

    // This check also keeps the loop below finite: with more tokens than cells, the wrap branch
    // would be taken on every pass, and its continue skips the test that gives up.
    if (n_tokens > cache.size) {
        llama_log_error("%s: n_tokens=%d > cache.size=%d\n", "llama_kv_cache_find_slot", n_tokens, cache.size);
        return false;
    }

    // Counts the cells passed over, including a tail too short for the batch. With size 8, head 6
    // and 4 tokens, the tail adds 2 and head wraps to 0; if cell 1 is then in use, head moves to 2
    // and the count to 4.
    uint32_t n_tested = 0;
    for (;;) {
        if (cache.head + n_tokens > cache.size) {
            n_tested += cache.size - cache.head;
            cache.head = 0;
            continue;
        }
        bool found = true;
        for (uint32_t i = 0; i < n_tokens; ++i) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                // Any window starting at or before the occupied cell would contain it, so the
                // search resumes just after it.
                cache.head += i + 1;
                n_tested   += i + 1;
                break;
            }
        }
        if (found) {
            break;
        }
        if (n_tested >= cache.size) {
            return false;
        }
    }

    // The window is placed whole or not at all: a failed insert (memory running out) frees the
    // cells taken so far, since the caller has not recorded the placement it can undo.
    uint32_t i = 0;
    try {
        for (; i < n_tokens; ++i) {
            llama_kv_cell & cell = cache.cells[cache.head + i];
            cell.pos = batch.pos[i];
            for (int32_t j = 0; j < batch.n_seq_id[i]; ++j) {
                cell.seq_id.insert(batch.seq_id[i][j]);
            }
        }
    } catch (...) {
        // The bound k <= i includes the cell whose insert threw, since its pos was already set. If
        // that is i = 2, the three cells from head on are reset. They were free before, and used
        // has not been raised yet, so nothing else needs undoing.
        for (uint32_t k = 0; k <= i && k < n_tokens; ++k) {
            cache.cells[cache.head + k].pos = -1;
            cache.cells[cache.head + k].seq_id.clear();
        }
        throw;
    }
    cache.used += n_tokens;
    return true;
}

// Scans down from the top, so holes below the last used cell count: with cells 0, 1 and 5 in use
// the result is 6. The defragmentation planner sizes its plan by this value.
uint32_t llama_kv_cache_used_extent(const llama_kv_cache & cache) {
    for (uint32_t i = cache.size; i > 0; --i) {
        const llama_kv_cell & cell = cache.cells[i - 1];
        if (cell.pos >= 0 && !cell.is_empty()) {
            return i;
        }
    }
    return 0;
}

// Allocates nothing; the null cells pointer makes the first update create the arrays.
struct llama_kv_cache_view llama_kv_cache_view_init(const struct llama_context * ctx, int32_t n_seq_max) {
    llama_kv_cache_view view = {};
    view.n_cells            = 0;
    view.n_seq_max          = n_seq_max;
    view.token_count        = 0;
    view.used_cells         = (int32_t) ctx->kv_self.used;
    view.max_contiguous     = 0;
    view.max_contiguous_idx = -1;
    view.cells              = nullptr;
    view.cells_sequences    = nullptr;
    return view;
}

// Clearing the pointers makes a second call harmless and lets a later update allocate afresh.
void llama_kv_cache_view_free(struct llama_kv_cache_view * view) {
    free(view->cells);
    view->cells = nullptr;
    free(view->cells_sequences);
    view->cells_sequences = nullptr;
}

// Copies the cell metadata into the view, which then stays as it is until the next call. Sequence
// ids form one row of n_seq_max entries per cell, padded with -1; ids beyond that are dropped. The
// caller must not raise n_seq_max once the arrays exist, because they are resized only when the
// cell count grows.
void llama_kv_cache_view_update(const struct llama_context * ctx, struct llama_kv_cache_view * view) {
    const llama_kv_cache & cache = ctx->kv_self;
    const int32_t n_seq_max = std::max(view->n_seq_max, 0);

    if (uint32_t(view->n_cells) < cache.size || view->cells == nullptr) {
        view->n_cells = (int32_t) cache.size;
        void * p = realloc(view->cells, sizeof(llama_kv_cache_view_cell) * view->n_cells);
        LLAMA_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells");
        view->cells = (llama_kv_cache_view_cell *) p;
        // one spare byte: a view of zero sequences still gets an array
        p = realloc(view->cells_sequences, sizeof(llama_seq_id) * (size_t) n_seq_max * view->n_cells + 1);
        LLAMA_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells sequences");
        view->cells_sequences = (llama_seq_id *) p;
    }
    // a view last refreshed on a larger cache keeps its arrays but must not show the cells that
    // this cache does not have
    view->n_cells = (int32_t) cache.size;

    int32_t used_cells = 0;
    int32_t token_count = 0;
    int32_t curr_contig_idx = -1;
    uint32_t max_contig = 0;
    int32_t max_contig_idx = -1;

    for (int32_t i = 0; i < (int32_t) cache.size; ++i) {
        const llama_kv_cell & cell = cache.cells[i];
        const size_t curr_size = cell.seq_id.size();
        // A cell shared by three sequences counts as three tokens.
        token_count += (int32_t) curr_size;
        // a shift near the largest position can take the sum past it
        view->cells[i].pos = (llama_pos) std::clamp<int64_t>((int64_t) cell.pos + cell.delta, INT32_MIN, INT32_MAX);

        if (curr_size > 0) {
            // A used cell closes the current run of empty ones: a run from 2 met by a used cell 5
            // has length 3. The strict comparison keeps the first of equally long runs.
            if (curr_contig_idx >= 0 && uint32_t(i - curr_contig_idx) > max_contig) {
                max_contig = i - curr_contig_idx;
                max_contig_idx = curr_contig_idx;
            }
            curr_contig_idx = -1;
        } else if (curr_contig_idx < 0) {
            curr_contig_idx = i;
        }

        llama_seq_id * row = view->cells_sequences + (size_t) i * n_seq_max;
        int seq_idx = 0;
        for (const llama_seq_id id : cell.seq_id) {
            if (seq_idx >= n_seq_max) {
                break;
            }
            row[seq_idx++] = id;
        }
        if (seq_idx != 0) {
            used_cells++;
        }
        for (; seq_idx < n_seq_max; ++seq_idx) {
            row[seq_idx] = -1;
        }
    }
    // A run that reaches the last cell has no used cell to close it, so it is measured here: empty
    // from 5 in a cache of 8 gives 3.
    if (curr_contig_idx >= 0 && uint32_t(view->n_cells - curr_contig_idx) > max_contig) {
        max_contig_idx = curr_contig_idx;
        max_contig = view->n_cells - curr_contig_idx;
    }
    view->max_contiguous     = (int32_t) max_contig;
    view->max_contiguous_idx = max_contig_idx;
    view->token_count        = token_count;
    view->used_cells         = used_cells;
    // Compares the recount with the counter that cache operations keep up to date; a difference is
    // only logged.
    if (uint32_t(used_cells) != cache.used) {
        llama_log_error("%s: used cells mismatch. kv_cache says %d but we calculated %d\n",
                        "llama_kv_cache_view_update", cache.used, used_cells);
    }
}

// Walks all cells and counts one token per sequence in each, so shared cells can push the result
// above the number of used cells.
int32_t llama_get_kv_cache_token_count(const struct llama_context * ctx) {
    int32_t result = 0;
    for (const llama_kv_cell & cell : ctx->kv_self.cells) {
        result += (int32_t) cell.seq_id.size();
    }
    return result;
}

int32_t llama_get_kv_cache_used_cells(const struct llama_context * ctx) {
    return (int32_t) ctx->kv_self.used;
}

// Lists unused cells too, with pos -1, and collects the text first so that it goes out in one
// call.
void printcache(const llama_context * ctx) {
    std::string out = "\n";
    const llama_kv_cache & cache = ctx->kv_self;
    for (uint32_t i = 0; i < cache.size; ++i) {
        out += std::to_string(i) + "= pos:" + std::to_string(cache.cells[i].pos) +
               " delta:" + std::to_string(cache.cells[i].delta) + "\n";
    }
    printf("%s", out.c_str());
}
