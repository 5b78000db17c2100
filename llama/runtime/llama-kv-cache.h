// The context's key/value cache: a fixed array of cells (a token position and the sequences
// sharing it, or in recurrent mode one sequence's running state) with one K and one V tensor
// per layer, the slot search that places a micro-batch, the sequence operations that edit the
// cells, and the debugging view. The tensors' data changes only in the graphs (decode, and the
// update in llama-kv-cache-update.h); everything here edits metadata only.
#pragma once

#include "llama.h"

#include <cstdint>
#include <set>
#include <vector>

struct llama_model;
struct llama_context;
struct llama_cparams;

struct llama_kv_cell {
    llama_pos pos   = -1; // -1: holds nothing
    llama_pos delta = 0;  // position change since the last K shift
    int32_t   src   = 0;  // recurrent: the cell whose state this one copies at the next update

    std::set<llama_seq_id> seq_id;

    bool has_seq_id(llama_seq_id id) const { return seq_id.find(id) != seq_id.end(); }
    bool is_empty() const { return seq_id.empty(); }
};

struct llama_kv_cache {
    bool shift_pending  = false; // some cell has a non-zero delta
    bool defrag_pending = false;
    bool copy_pending   = false; // recurrent: some cell's src differs from its index
    bool recurrent      = false; // one cell per sequence (state-space models)
    bool v_trans        = true;  // V stored one row per channel (without flash attention)

    uint32_t head = 0; // where the slot search starts
    uint32_t size = 0; // cells
    uint32_t used = 0; // cells holding a position
    uint32_t n_kv = 0; // cells the current micro-batch attends to (recurrent: state cells it touches)

    ggml_type type_k = GGML_TYPE_F16;
    ggml_type type_v = GGML_TYPE_F16;

    std::vector<llama_kv_cell> cells;

    std::vector<ggml_tensor *> k_l; // per layer: size rows of K
    std::vector<ggml_tensor *> v_l; // per layer: size rows of V, or V channels of size cells

    std::vector<ggml_context *>        ctxs;
    std::vector<ggml_backend_buffer_t> bufs;

    llama_kv_cache() = default;
    llama_kv_cache(const llama_kv_cache &) = delete;
    llama_kv_cache & operator=(const llama_kv_cache &) = delete;
    ~llama_kv_cache();

    size_t total_size() const; // bytes of all buffers
};

// Creates the per-layer tensors of kv_size cells; false (with the reason on the log) when a
// context or buffer cannot be allocated.
bool llama_kv_cache_init(llama_kv_cache & cache, const llama_model & model, const llama_cparams & cparams,
                         ggml_type type_k, ggml_type type_v, uint32_t kv_size, bool offload);

// Places the micro-batch (positions and sequence ids filled in) and leaves head at its first
// cell; false when there is no room. In recurrent mode it sets head and n_kv to the span of
// state cells the batch touches.
bool llama_kv_cache_find_slot(llama_kv_cache & cache, const llama_batch & batch);

// The index after the last cell holding a position and a sequence; 0 for an empty cache.
uint32_t llama_kv_cache_used_extent(const llama_kv_cache & cache);

// The sequence operations on a cache (the exported forms check the ids against the context).
void      llama_kv_cache_clear_cells(llama_kv_cache & cache);
bool      llama_kv_cache_seq_rm_cells(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
void      llama_kv_cache_seq_cp_cells(llama_kv_cache & cache, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                                      llama_pos p0, llama_pos p1);
void      llama_kv_cache_seq_keep_cells(llama_kv_cache & cache, llama_seq_id seq_id);
void      llama_kv_cache_seq_add_cells(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                       llama_pos delta);
void      llama_kv_cache_seq_div_cells(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d);
llama_pos llama_kv_cache_seq_pos_max_cells(const llama_kv_cache & cache, llama_seq_id seq_id);

// Prints every cell's index, position and pending shift to standard output.
void printcache(const llama_context * ctx);
