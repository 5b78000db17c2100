// The cache update (K shift, recurrent state copy, defragmentation, re-reservation) and its
// defragmentation planner.
#pragma once

#include <cstdint>
#include <vector>

struct llama_context;
struct llama_kv_cache;

struct llama_defrag_plan {
    std::vector<uint32_t> ids;     // per cell below the used extent: its new index, itself, or ids.size()
    uint32_t              n_moves = 0; // runs of adjacent moved cells
};

// Plans the moves that pack the used cells into the holes below them and applies them to the
// cell metadata (the tensors move in the defragmentation graph). At most as many runs as fit
// one graph of n_layer layers.
llama_defrag_plan llama_kv_cache_plan_defrag(llama_kv_cache & cache, int n_layer);

// Runs whatever the sequence operations left pending; 0, or -3 when a graph or the
// re-reservation failed (the reason on the log).
int llama_kv_cache_update_internal(llama_context & lctx);
