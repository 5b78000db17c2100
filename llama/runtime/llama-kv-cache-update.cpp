// The cache update: makes the stored tensors agree with the cells the sequence operations
// edited. It re-rotates shifted keys, copies recurrent states, compacts the cache by moving
// used cells into holes (the planner here, the copy graph in graph/llm-defrag.cpp), then
// reserves the worst-case compute buffers again because the scheduler ran another graph.
//
// A graph that fails or is aborted leaves the tensors out of step with the cells: the context
// is marked so that decoding is refused until the cache is cleared, instead of silently using
// half-rotated keys or half-moved cells.
#include "runtime/llama-kv-cache-update.h"

#include "graph/llm-build-context.h"
#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <exception>

namespace {

constexpr const char * k_update_name = "llama_kv_cache_update_internal";

// Runs one maintenance graph: allocate, fill its one input, compute. False on any failure.
template <typename Fill>
bool run_maintenance_graph(llama_context & lctx, ggml_cgraph * graph, const char * what, Fill fill) {
    if (!ggml_backend_sched_alloc_graph(lctx.sched, graph)) {
        llama_log_error("%s: failed to allocate the %s graph\n", k_update_name, what);
        return false;
    }
    fill();
    const ggml_status status = llama_run_graph(lctx, graph, (int) lctx.cparams.n_threads);
    if (status != GGML_STATUS_SUCCESS) {
        llama_log_error("%s: the %s graph %s\n", k_update_name, what,
                        status == GGML_STATUS_ABORTED ? "was aborted" : "failed");
        return false;
    }
    return true;
}

// Writes value(i) of every cell i into a graph input of one int32 per cell.
template <typename Value>
void set_per_cell(ggml_tensor * input, uint32_t n_cells, Value value) {
    std::vector<int32_t> values(n_cells);
    for (uint32_t i = 0; i < n_cells; ++i) {
        values[i] = value(i);
    }
    ggml_backend_tensor_set(input, values.data(), 0, values.size() * sizeof(int32_t));
}

bool apply_k_shift(llama_context & lctx) {
    const llama_kv_cache & kv = lctx.kv_self;
    ggml_backend_sched_reset(lctx.sched);
    ggml_cgraph * graph = llama_build_graph_k_shift(lctx);
    return run_maintenance_graph(lctx, graph, "K-shift", [&] {
        set_per_cell(lctx.inp_K_shift, kv.size, [&](uint32_t i) { return kv.cells[i].delta; });
        if (lctx.inp_K_rows) {
            set_per_cell(lctx.inp_K_rows, kv.size, [](uint32_t i) { return (int32_t) i; });
        }
    });
}

bool apply_state_copy(llama_context & lctx) {
    const llama_kv_cache & kv = lctx.kv_self;
    ggml_backend_sched_reset(lctx.sched);
    ggml_cgraph * graph = llama_build_graph_s_copy(lctx);
    return run_maintenance_graph(lctx, graph, "state-copy", [&] {
        set_per_cell(lctx.inp_s_copy, kv.size, [&](uint32_t i) { return kv.cells[i].src; });
    });
}

bool apply_defrag(llama_context & lctx) {
    const llama_defrag_plan plan = llama_kv_cache_plan_defrag(lctx.kv_self, (int) lctx.model->hparams.n_layer);
    if (plan.n_moves == 0) {
        return true;
    }
    ggml_backend_sched_reset(lctx.sched);
    ggml_cgraph * graph = llama_build_graph_defrag(lctx, plan.ids);
    return run_maintenance_graph(lctx, graph, "defragmentation", [] {});
}

} // namespace

llama_defrag_plan llama_kv_cache_plan_defrag(llama_kv_cache & cache, int n_layer) {
    const uint32_t n_kv   = llama_kv_cache_used_extent(cache);
    const uint32_t n_used = cache.used;

    // each run of moved cells costs six graph entries per layer (two views and a copy, for K
    // and for V); the graph holds LLAMA_MAX_NODES. A model without layers copies nothing.
    const uint32_t max_moves = n_layer > 0 ? (LLAMA_MAX_NODES - 2 * n_layer) / (6 * n_layer) : cache.size;

    llama_defrag_plan plan;
    plan.ids.assign(n_kv, n_kv);
    std::vector<uint32_t> & ids = plan.ids;
    uint32_t & n_moves = plan.n_moves;

    // A filled hole leaves every cell from its `is` up empty or moved, so the next search for
    // movable cells may start just below it: without that, every hole would rescan the emptied
    // top of the cache, and a cache of many holes would take time quadratic in its size.
    uint32_t top = n_kv;

    for (uint32_t i0 = 0; i0 < n_used; ++i0) {
        if (!cache.cells[i0].is_empty()) {
            ids[i0] = i0;
            continue;
        }

        // a hole: count its empty cells below n_used
        uint32_t nh = 1;
        while (i0 + nh < n_used && cache.cells[i0 + nh].is_empty()) {
            nh++;
        }

        // the lowest of the last nh movable cells is where the moves start
        uint32_t nf = 0;
        uint32_t is = top - 1;
        for (; is > i0; --is) {
            if (cache.cells[is].is_empty() || ids[is] != n_kv) {
                continue;
            }
            if (++nf == nh) {
                break;
            }
        }
        LLAMA_ASSERT(nf == nh && "KV defrag bug: nf != nh");

        nf = 0;
        bool stop = false;
        bool cont = false; // continuing a run of adjacent moved cells
        for (uint32_t i1 = is; i1 < n_kv; ++i1) {
            if (cache.cells[i1].is_empty() || ids[i1] != n_kv) {
                if (n_moves == max_moves) {
                    stop = true;
                    break;
                }
                cont = false;
                continue;
            }
            ids[i1] = i0 + nf;
            cache.cells[i0 + nf] = cache.cells[i1];
            cache.cells[i1] = llama_kv_cell();
            cache.head = n_used;
            if (!cont) {
                n_moves++;
                cont = true;
            }
            if (++nf == nh) {
                break;
            }
        }
        if (stop || n_moves == max_moves) {
            break;
        }
        top = is;
        i0 += nh - 1;
    }
    return plan;
}

int llama_kv_cache_update_internal(llama_context & lctx) {
    llama_kv_cache & kv = lctx.kv_self;
    bool reserve = lctx.needs_reserve;

    // a vocabulary-only context has no tensors to update and no scheduler to run graphs on
    if (!lctx.sched) {
        return 0;
    }

    try {
        // Keys no block rotated stay as they are: rotating them would corrupt them.
        if (kv.shift_pending && llama_model_rotates_keys(*lctx.model)) {
            if (!apply_k_shift(lctx)) {
                lctx.is_kv_inconsistent = true;
                return -3;
            }
            kv.shift_pending = false;
            for (llama_kv_cell & cell : kv.cells) {
                cell.delta = 0;
            }
            reserve = true;
        }

        if (kv.recurrent && kv.copy_pending) {
            if (!apply_state_copy(lctx)) {
                lctx.is_kv_inconsistent = true;
                return -3;
            }
            kv.copy_pending = false;
            for (uint32_t i = 0; i < kv.size; ++i) {
                kv.cells[i].src = (int32_t) i;
            }
            reserve = true;
        }

        if (kv.defrag_pending) {
            // a recurrent cell is its sequence's state at a fixed index: nothing may move it
            if (!kv.recurrent && !apply_defrag(lctx)) {
                lctx.is_kv_inconsistent = true;
                kv.defrag_pending = false;
                return -3;
            }
            kv.defrag_pending = false;
            reserve = true;
        }

        if (reserve) {
            if (!llama_reserve_worst_case(lctx)) {
                llama_log_error("%s: failed to allocate compute buffers\n", k_update_name);
                lctx.needs_reserve = true;
                return -3;
            }
            lctx.needs_reserve = false;
        }
    } catch (const std::exception & e) {
        llama_log_error("%s: failed to update the KV cache: %s\n", k_update_name, e.what());
        lctx.is_kv_inconsistent = true;
        return -3;
    }
    return 0;
}

void llama_kv_cache_update(struct llama_context * ctx) {
    // a failure is kept in the context and refuses the next decode
    llama_kv_cache_update_internal(*ctx);
}
