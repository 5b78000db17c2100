// The decode step: checks the batch, reserves its output rows, cuts it into micro-batches and,
// for each, runs the pending cache update, places it in the cache, builds and computes its
// graph and copies the requested logits or embeddings into the output buffer.
//
// A call keeps nothing of its batch when it fails: the cells placed by its earlier micro-batches
// are freed again, so that a retry (after shrinking the batch or freeing cells) stores each token
// once. A recurrent cache gets its cells back as they were; once a graph of the call has run on
// its states, which cannot be undone, the failure leaves it marked inconsistent instead.
#include "llama.h"

#include "graph/llm-build-context.h"
#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "runtime/llama-decode-inputs.h"
#include "runtime/llama-kv-cache-update.h"
#include "runtime/llama-outputs.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <vector>

namespace {

constexpr const char * k_decode = "llama_decode_internal";

// Rejects what the graphs cannot take: ids outside the vocabulary stop the embedding lookup, as
// do positions past a model's learned position rows (gpt2, starcoder, bert, mpt with them: as
// many as its trained context); negative positions and foreign sequence ids corrupt the cache cells.
bool check_batch(const llama_context & lctx, const llama_batch & batch) {
    const llama_cparams & cparams = lctx.cparams;
    const int32_t n_vocab = (int32_t) lctx.model->hparams.n_vocab;
    const int32_t n_tokens = batch.n_tokens;

    if ((batch.token == nullptr) == (batch.embd == nullptr)) {
        llama_log_error("%s: a batch carries either token ids or embeddings, not %s\n", k_decode,
                        batch.token ? "both" : "neither");
        return false;
    }
    if ((uint32_t) n_tokens > cparams.n_batch) {
        llama_log_error("%s: n_tokens = %d exceeds n_batch = %u\n", k_decode, n_tokens, cparams.n_batch);
        return false;
    }
    if (!cparams.causal_attn && (uint32_t) n_tokens > cparams.n_ubatch) {
        llama_log_error("%s: non-causal attention requires n_ubatch >= n_tokens (%d > %u)\n", k_decode, n_tokens,
                        cparams.n_ubatch);
        return false;
    }
    if (cparams.causal_attn && !lctx.model->hparams.causal_attn) {
        llama_log_error("%s: causal attention with embedding models is not supported\n", k_decode);
        return false;
    }
    if (batch.token) {
        for (int32_t i = 0; i < n_tokens; ++i) {
            if (batch.token[i] < 0 || batch.token[i] >= n_vocab) {
                llama_log_error("%s: token %d at batch position %d is outside the vocabulary [0, %d)\n", k_decode,
                                batch.token[i], i, n_vocab);
                return false;
            }
        }
    }
    const ggml_tensor * pos_rows = lctx.model->position_embd;
    const int64_t n_pos = pos_rows ? pos_rows->ne[1] : (int64_t) INT32_MAX + 1;
    auto check_learned = [&](int64_t pos, int32_t i) {
        if (pos < n_pos) {
            return true;
        }
        llama_log_error("%s: position %" PRId64 " at batch position %d is past the model's %" PRId64
                        " learned positions\n", k_decode, pos, i, n_pos);
        return false;
    };
    if (batch.pos) {
        for (int32_t i = 0; i < n_tokens; ++i) {
            if (batch.pos[i] < 0) {
                llama_log_error("%s: negative position %d at batch position %d\n", k_decode, batch.pos[i], i);
                return false;
            }
            if (!check_learned(batch.pos[i], i)) {
                return false;
            }
        }
    } else {
        const int64_t last = (int64_t) batch.all_pos_0 + (int64_t) batch.all_pos_1 * (n_tokens - 1);
        if (batch.all_pos_0 < 0 || last < 0 || last > INT32_MAX) {
            llama_log_error("%s: positions %d + i * %d leave [0, %d]\n", k_decode, batch.all_pos_0, batch.all_pos_1,
                            INT32_MAX);
            return false;
        }
        if (!check_learned(batch.all_pos_0, 0) || !check_learned(last, n_tokens - 1)) {
            return false;
        }
    }

    const int32_t n_seq_max = (int32_t) cparams.n_seq_max;
    // pooled embeddings are gathered per sequence into rows of the batch; the graph pools (and
    // its inputs are filled) whether or not the embeddings flag is on
    const bool pooled = cparams.pooling_type != LLAMA_POOLING_TYPE_NONE;
    const int32_t seq_limit = pooled ? std::min(n_seq_max, n_tokens) : n_seq_max;
    auto check_seq = [&](llama_seq_id id, int32_t i) {
        if (id >= 0 && id < seq_limit) {
            return true;
        }
        llama_log_error("%s: seq_id %d at batch position %d is outside [0, %d)\n", k_decode, id, i, seq_limit);
        return false;
    };
    if (batch.seq_id) {
        if (!batch.n_seq_id) {
            llama_log_error("%s: a batch with sequence ids needs their counts (n_seq_id)\n", k_decode);
            return false;
        }
        for (int32_t i = 0; i < n_tokens; ++i) {
            if (batch.n_seq_id[i] < 1) {
                llama_log_error("%s: token at batch position %d belongs to %d sequences, at least 1 is needed\n",
                                k_decode, i, batch.n_seq_id[i]);
                return false;
            }
            for (int32_t s = 0; s < batch.n_seq_id[i]; ++s) {
                if (!check_seq(batch.seq_id[i][s], i)) {
                    return false;
                }
            }
        }
    } else if (!check_seq(batch.all_seq_id, 0)) {
        return false;
    }

    // the rows a batch asks for need a place in the output buffer: logits come only with causal
    // attention, and the rows of an embedding model that does not pool only with the embeddings
    bool has_outputs = batch.logits == nullptr;
    for (int32_t i = 0; !has_outputs && i < n_tokens; ++i) {
        has_outputs = batch.logits[i] != 0;
    }
    if (has_outputs && !cparams.embeddings) {
        if (lctx.model->hparams.causal_attn && !cparams.causal_attn) {
            llama_log_error("%s: without causal attention this context gives embeddings only, and they are off\n",
                            k_decode);
            return false;
        }
        if (!lctx.model->hparams.causal_attn && cparams.pooling_type == LLAMA_POOLING_TYPE_NONE) {
            llama_log_error("%s: an embedding model without pooling gives embeddings only, and they are off\n",
                            k_decode);
            return false;
        }
    }
    return true;
}

// What a failed call undoes: the cells it placed (so that a retry stores each token once), its
// queued tokens and its output rows. A recurrent cache's cells are put back as they were before
// the micro-batch being placed; the states of micro-batches already computed cannot be, so a
// failure after one marks the cache inconsistent rather than let a retry feed them twice.
struct decode_undo {
    llama_context &                            lctx;
    std::vector<std::pair<uint32_t, uint32_t>> placed; // (first cell, count)
    int32_t                                    queued = 0;

    // recurrent cache: the cells before the current micro-batch's slot search
    std::vector<llama_kv_cell> cells_before;
    uint32_t                   used_before = 0, head_before = 0, n_kv_before = 0;
    bool                       has_cells_before = false;
    bool                       is_state_changed = false; // a graph of this call ran on the states

    explicit decode_undo(llama_context & ctx) : lctx(ctx) {}

    // Taken whole before it replaces the last one, so a copy that throws leaves that one.
    void keep_recurrent_cells() {
        const llama_kv_cache &     kv = lctx.kv_self;
        std::vector<llama_kv_cell> copy = kv.cells;
        cells_before.swap(copy);
        used_before      = kv.used;
        head_before      = kv.head;
        n_kv_before      = kv.n_kv;
        has_cells_before = true;
    }

    int fail(int code) {
        llama_kv_cache & kv = lctx.kv_self;
        if (has_cells_before) {
            kv.cells         = std::move(cells_before);
            kv.used          = used_before;
            kv.head          = head_before;
            kv.n_kv          = n_kv_before;
            has_cells_before = false;
        }
        if (is_state_changed) {
            lctx.is_kv_inconsistent = true;
        }
        uint32_t first = kv.size;
        for (const auto & [head, n] : placed) {
            for (uint32_t i = head; i < head + n; ++i) {
                llama_kv_cell & cell = kv.cells[i];
                if (cell.pos >= 0) {
                    kv.used--;
                }
                cell.pos = -1;
                cell.seq_id.clear();
            }
            first = std::min(first, head);
        }
        if (first < kv.size) {
            kv.head = first;
        }
        placed.clear();

        lctx.queued_tokens -= queued;
        queued = 0;
        if (lctx.queued_tokens <= 0) {
            lctx.queued_tokens = 0;
            lctx.t_queue_start_us = 0;
        }
        std::fill(lctx.output_ids.begin(), lctx.output_ids.end(), -1);
        lctx.n_outputs = 0;
        return code;
    }
};

// The graph's result tensors: logits and/or embeddings (null when not taken).
struct graph_results {
    ggml_tensor * logits = nullptr;
    ggml_tensor * embd   = nullptr;
};

graph_results choose_results(const llama_context & lctx, ggml_cgraph * graph, int32_t n_outputs_new) {
    graph_results r;
    if (n_outputs_new == 0) {
        return r;
    }
    const llama_hparams & hparams = lctx.model->hparams;
    ggml_tensor * res = graph->nodes[graph->n_nodes - 1];
    if (!hparams.causal_attn) {
        LLAMA_ASSERT(strcmp(res->name, "result_embd") == 0 ||
                     strcmp(res->name, "result_embd_pooled") == 0);
        r.embd = res;
        return r;
    }
    if (lctx.cparams.embeddings) {
        int i_embd = graph->n_nodes - 2;
        while (i_embd >= 0 && strcmp(graph->nodes[i_embd]->name, "result_norm") != 0) {
            --i_embd;
        }
        LLAMA_ASSERT(i_embd >= 0 && "missing result_norm tensor");
        r.embd = graph->nodes[i_embd];
        if (lctx.cparams.causal_attn) {
            // read after the head: without the flag a head node (minicpm's scaling) may be
            // computed in place over it
            ggml_set_output(r.embd);
            r.logits = res;
        } else {
            graph->n_nodes = i_embd + 1; // embeddings only: the output head is not computed
        }
        return r;
    }
    LLAMA_ASSERT(strcmp(res->name, "result_output") == 0 && "missing result_output tensor");
    r.logits = res;
    return r;
}

bool has_first_token(const llama_batch & ubatch, llama_seq_id seq_id) {
    for (int32_t i = 0; i < ubatch.n_tokens; ++i) {
        if (ubatch.seq_id[i][0] == seq_id && ubatch.pos[i] == 0) {
            return true;
        }
    }
    return false;
}

void read_outputs(llama_context & lctx, const graph_results & r, const llama_batch & ubatch, int32_t n_outputs_prev,
                  int32_t n_outputs_new, int32_t n_outputs) {
    const int64_t n_vocab = lctx.model->hparams.n_vocab;
    const int64_t n_embd  = lctx.model->hparams.n_embd;

    if (r.logits) {
        ggml_backend_t backend_res = ggml_backend_sched_get_tensor_backend(lctx.sched, r.logits);
        LLAMA_ASSERT(backend_res != nullptr);
        LLAMA_ASSERT(lctx.logits != nullptr);
        LLAMA_ASSERT(n_outputs_prev + n_outputs_new <= n_outputs);
        LLAMA_ASSERT((n_outputs_prev + n_outputs_new)*n_vocab <= (int64_t) lctx.logits_size);
        ggml_backend_tensor_get_async(backend_res, r.logits, lctx.logits + n_outputs_prev * n_vocab, 0,
                                      n_outputs_new * n_vocab * sizeof(float));
    }

    if (!r.embd) {
        return;
    }
    ggml_backend_t backend_embd = ggml_backend_sched_get_tensor_backend(lctx.sched, r.embd);
    LLAMA_ASSERT(backend_embd != nullptr);
    switch (lctx.cparams.pooling_type) {
        case LLAMA_POOLING_TYPE_NONE:
            LLAMA_ASSERT(lctx.embd != nullptr);
            LLAMA_ASSERT(n_outputs_prev + n_outputs_new <= n_outputs);
            LLAMA_ASSERT((n_outputs_prev + n_outputs_new)*n_embd <= (int64_t) lctx.embd_size);
            ggml_backend_tensor_get_async(backend_embd, r.embd, lctx.embd + n_outputs_prev * n_embd, 0,
                                          n_outputs_new * n_embd * sizeof(float));
            break;
        case LLAMA_POOLING_TYPE_MEAN:
        case LLAMA_POOLING_TYPE_CLS:
            LLAMA_ASSERT(strcmp(r.embd->name, "result_embd_pooled") == 0);
            lctx.embd_by_seq.clear();
            for (int32_t i = 0; i < ubatch.n_tokens; ++i) {
                const llama_seq_id seq_id = ubatch.seq_id[i][0];
                if (lctx.embd_by_seq.count(seq_id)) {
                    continue;
                }
                // a sequence without its first token in the batch has no CLS row (its row would
                // be another sequence's token)
                if (lctx.cparams.pooling_type == LLAMA_POOLING_TYPE_CLS && !has_first_token(ubatch, seq_id)) {
                    continue;
                }
                std::vector<float> & row = lctx.embd_by_seq[seq_id];
                row.resize(n_embd);
                ggml_backend_tensor_get_async(backend_embd, r.embd, row.data(), n_embd * seq_id * sizeof(float),
                                              n_embd * sizeof(float));
            }
            break;
        default:
            LLAMA_ASSERT(false && "unknown pooling type");
    }
}

int32_t count_flags(const int8_t * logits, int32_t n) {
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        count += logits[i] != 0;
    }
    return count;
}

int decode(llama_context & lctx, const llama_batch & batch_all, decode_undo & undo) {
    const llama_model & model = *lctx.model;
    const llama_hparams & hparams = model.hparams;
    const llama_cparams & cparams = lctx.cparams;
    llama_kv_cache & kv = lctx.kv_self;

    const int32_t n_tokens_all = batch_all.n_tokens;
    if (n_tokens_all == 0) {
        llama_log_error("%s: n_tokens == 0", k_decode);
        return -1;
    }
    if (n_tokens_all < 0) {
        llama_log_error("%s: negative n_tokens %d\n", k_decode, n_tokens_all);
        return -1;
    }
    if (!check_batch(lctx, batch_all)) {
        return -1;
    }
    if (!lctx.sched) {
        llama_log_error("%s: the context of a vocabulary-only model cannot decode\n", k_decode);
        return -1;
    }
    if (lctx.is_kv_inconsistent) {
        llama_log_error("%s: a failed cache update left the KV cache inconsistent; clear it first\n", k_decode);
        return -3;
    }

    const int64_t n_embd = hparams.n_embd;

    if (lctx.t_queue_start_us == 0) {
        lctx.t_queue_start_us = ggml_time_us();
    }
    lctx.queued_tokens += n_tokens_all;
    undo.queued = n_tokens_all;

    // outputs of the whole batch
    int32_t n_outputs;
    if (batch_all.logits) {
        n_outputs = count_flags(batch_all.logits, n_tokens_all);
    } else if (lctx.logits_all || (cparams.embeddings && cparams.pooling_type != LLAMA_POOLING_TYPE_NONE)) {
        n_outputs = n_tokens_all;
    } else {
        n_outputs = 1; // the last token
    }

    // pooled rows belong to the batch that made them, like the rows of the output buffer
    lctx.embd_by_seq.clear();
    if (llama_output_reserve(lctx, n_outputs) < (size_t) n_outputs) {
        llama_log_error("%s: could not reserve space for batch with %u outputs\n", k_decode, (unsigned) n_outputs);
        return undo.fail(-2);
    }

    if (batch_all.logits) {
        int32_t row = 0;
        for (int32_t i = 0; i < n_tokens_all; ++i) {
            if (batch_all.logits[i]) {
                lctx.output_ids[i] = row++;
            }
        }
    } else {
        for (int32_t i = 0; i < n_outputs; ++i) {
            lctx.output_ids[i] = i;
        }
    }

    // positions and sequence ids of batches that give them by rule
    std::vector<llama_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    std::vector<llama_seq_id *> seq_id_arr;
    llama_seq_id                all_seq_id = batch_all.all_seq_id;

    // room for every placement's record first: a record that could not be kept once its cells
    // are placed would leave them outside what a failure frees
    undo.placed.reserve((size_t) ((n_tokens_all + (int32_t) cparams.n_ubatch - 1) / (int32_t) cparams.n_ubatch));

    int32_t n_outputs_prev = 0;
    for (int32_t cur = 0; cur < n_tokens_all; cur += (int32_t) cparams.n_ubatch) {
        const int32_t n_tokens = std::min((int32_t) cparams.n_ubatch, n_tokens_all - cur);
        llama_batch u = {
            /* .n_tokens   = */ n_tokens,
            /* .token      = */ batch_all.token ? batch_all.token + cur : nullptr,
            /* .embd       = */ batch_all.embd ? batch_all.embd + (size_t) cur * n_embd : nullptr,
            /* .pos        = */ batch_all.pos ? batch_all.pos + cur : nullptr,
            /* .n_seq_id   = */ batch_all.n_seq_id ? batch_all.n_seq_id + cur : nullptr,
            /* .seq_id     = */ batch_all.seq_id ? batch_all.seq_id + cur : nullptr,
            /* .logits     = */ batch_all.logits ? batch_all.logits + cur : nullptr,
            /* .all_pos_0  = */ batch_all.all_pos_0 + (llama_pos) cur * batch_all.all_pos_1,
            /* .all_pos_1  = */ batch_all.all_pos_1,
            /* .all_seq_id = */ batch_all.all_seq_id,
        };

        int32_t n_outputs_new;
        if (u.logits) {
            n_outputs_new = count_flags(u.logits, n_tokens);
        } else if (n_outputs == n_tokens_all) {
            n_outputs_new = n_tokens;
        } else {
            n_outputs_new = cur + n_tokens >= n_tokens_all ? 1 : 0;
        }
        lctx.n_outputs = n_outputs_new;

        int n_threads = (int) (n_tokens >= 32 ? cparams.n_threads_batch : cparams.n_threads);
        LLAMA_ASSERT(n_threads > 0);

        if (!u.pos) {
            pos.resize(n_tokens);
            for (int32_t i = 0; i < n_tokens; ++i) {
                pos[i] = u.all_pos_0 + i * u.all_pos_1;
            }
            u.pos = pos.data();
        }
        if (!u.seq_id) {
            n_seq_id.assign(n_tokens, 1);
            seq_id_arr.assign(n_tokens, &all_seq_id);
            u.n_seq_id = n_seq_id.data();
            u.seq_id   = seq_id_arr.data();
        }

        if (hparams.causal_attn) {
            if (llama_kv_cache_update_internal(lctx) != 0) {
                return undo.fail(-3);
            }
            // with enough room before the head, search from the beginning
            if (kv.head > kv.used + 2 * (uint32_t) n_tokens) {
                kv.head = 0;
            }
            if (kv.recurrent) {
                undo.keep_recurrent_cells();
            }
            if (!llama_kv_cache_find_slot(kv, u)) {
                return undo.fail(1);
            }
            if (!kv.recurrent) {
                undo.placed.emplace_back(kv.head, (uint32_t) n_tokens);
                // attend to the used cells only, in steps the attention kernels read at once
                const uint32_t pad = cparams.flash_attn ? 256u : 32u;
                kv.n_kv = std::min(kv.size, std::max(pad, GGML_PAD(llama_kv_cache_used_extent(kv), pad)));
            }
        }

        ggml_backend_sched_reset(lctx.sched);
        ggml_backend_sched_set_eval_callback(lctx.sched, cparams.eval_callback, cparams.eval_callback_data);

        ggml_cgraph * graph = llama_build_graph(lctx, u, false);
        const graph_results results = choose_results(lctx, graph, n_outputs_new);

        // with a CPU BLAS path (and no GPU one) large products run in the library's own
        // threads: more than a few callers only compete with them
        if (n_tokens >= 32 && hparams.n_expert == 0 && ggml_cpu_has_blas() && !ggml_cpu_has_gpublas()) {
            n_threads = std::min(4, n_threads);
        }

        if (!ggml_backend_sched_alloc_graph(lctx.sched, graph)) {
            llama_log_error("%s: failed to allocate the graph of %d tokens\n", k_decode, n_tokens);
            return undo.fail(-3);
        }
        llama_fill_inputs(lctx, u);

        // the scan writes the sequences' states in place, also when the computation stops part-way
        undo.is_state_changed = undo.is_state_changed || kv.recurrent;
        const ggml_status status = llama_run_graph(lctx, graph, n_threads);
        if (status != GGML_STATUS_SUCCESS) {
            llama_log_error("%s: the graph computation %s\n", k_decode,
                            status == GGML_STATUS_ABORTED ? "was aborted" : "failed");
            return undo.fail(-3);
        }
        undo.has_cells_before = false; // the cells now say what the states hold

        kv.head += n_tokens;
        if (kv.head >= kv.size) {
            kv.head = 0;
        }

        read_outputs(lctx, results, u, n_outputs_prev, n_outputs_new, n_outputs);
        n_outputs_prev += n_outputs_new;
    }

    lctx.n_outputs = n_outputs;

    if (cparams.causal_attn && cparams.defrag_thold >= 0.0f) {
        const float fragmentation = kv.n_kv >= 128 ? 1.0f - float(kv.used) / float(kv.n_kv) : 0.0f;
        if (fragmentation > cparams.defrag_thold) {
            kv.defrag_pending = true;
        }
    }

    // lets the scheduler's bookkeeping overlap the device work still running
    ggml_backend_sched_reset(lctx.sched);
    return 0;
}

} // namespace

int32_t llama_decode(struct llama_context * ctx, struct llama_batch batch) {
    decode_undo undo(*ctx);
    int ret;
    try {
        ret = decode(*ctx, batch, undo);
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", k_decode, e.what());
        ret = undo.fail(-3);
    }
    if (ret < 0) {
        llama_log_error("%s: failed to decode, ret = %d\n", "llama_decode", ret);
    }
    return ret;
}
