// The state blob of a context: the random generator as text, the outputs of the last decode
// (batch position of each output row, logits, embeddings) and the KV cache (the K and V data of
// the cells up to the last used one, then each cell's position and sequences). It carries no
// element types or widths: a restore checks every count against this context and refuses what
// does not fit, before it changes anything.
#include "runtime/llama-state.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "runtime/llama-kv-cache-update.h"
#include "runtime/llama-outputs.h"
#include "runtime/llama-state-io.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

uint32_t llama_cache_k_width(const llama_hparams & hparams) {
    return hparams.n_embd_k_gqa() + hparams.n_embd_k_s();
}

uint32_t llama_cache_v_width(const llama_hparams & hparams) {
    return hparams.n_embd_v_gqa() + hparams.n_embd_v_s();
}

namespace {

// u64 rng_size, n_outputs, logits_size, embeddings_size, kv_buf_size; u32 kv_head, kv_size,
// kv_used, v_trans
constexpr size_t k_fixed_fields_bytes = 5 * 8 + 4 * 4;

// The bytes of the K and V data of the first n_cells cells: per layer the K rows, then the V rows
// (or, transposed, the first n_cells elements of each V channel).
size_t kv_data_bytes(const llama_kv_cache & kv, const llama_hparams & hparams, uint32_t n_cells) {
    const uint32_t w_k = llama_cache_k_width(hparams);
    const uint32_t w_v = llama_cache_v_width(hparams);
    size_t bytes = 0;
    for (size_t il = 0; il < kv.k_l.size(); ++il) {
        bytes += ggml_row_size(kv.k_l[il]->type, (int64_t) w_k * n_cells);
        if (kv.v_trans && !kv.recurrent) {
            bytes += (size_t) w_v * ggml_row_size(kv.v_l[il]->type, n_cells);
        } else {
            bytes += ggml_row_size(kv.v_l[il]->type, (int64_t) w_v * n_cells);
        }
    }
    return bytes;
}

// Calls fn(tensor, offset, bytes) for every piece of the K and V data of the first n_cells cells,
// in blob order.
template <typename Fn>
void for_each_kv_piece(const llama_kv_cache & kv, const llama_hparams & hparams, uint32_t n_cells, Fn fn) {
    const uint32_t w_k = llama_cache_k_width(hparams);
    const uint32_t w_v = llama_cache_v_width(hparams);
    for (size_t il = 0; il < kv.k_l.size(); ++il) {
        fn(kv.k_l[il], (size_t) 0, ggml_row_size(kv.k_l[il]->type, (int64_t) w_k * n_cells));
        ggml_tensor * v = kv.v_l[il];
        if (kv.v_trans && !kv.recurrent) {
            const size_t piece  = ggml_row_size(v->type, n_cells);
            const size_t stride = ggml_row_size(v->type, kv.size);
            for (uint32_t j = 0; j < w_v; ++j) {
                fn(v, j * stride, piece);
            }
        } else {
            fn(v, (size_t) 0, ggml_row_size(v->type, (int64_t) w_v * n_cells));
        }
    }
}

// The generator's standard text form, checked strictly: 624 state words below 2^32 and a
// position of at most 624, decimal, separated by white space. The stream alone would take
// words of 64 bits and signs, which give a generator outside its range.
std::mt19937 parse_rng(const uint8_t * text, size_t n) {
    constexpr size_t n_numbers = std::mt19937::state_size + 1;
    size_t count = 0;
    size_t i = 0;
    while (i < n) {
        if (isspace(text[i])) {
            ++i;
            continue;
        }
        uint64_t value = 0;
        size_t digits = 0;
        for (; i < n && isdigit(text[i]); ++i, ++digits) {
            value = value * 10 + (text[i] - '0');
            if (value > UINT32_MAX) {
                throw llama_state_refusal("a random-state number exceeds 32 bits");
            }
        }
        if (digits == 0 || (i < n && !isspace(text[i]))) {
            throw llama_state_refusal("the random state is not a list of decimal numbers");
        }
        if (++count > n_numbers) {
            throw llama_state_refusal("the random state has more than 625 numbers");
        }
        if (count == n_numbers && value > std::mt19937::state_size) {
            throw llama_state_refusal(llama_format("the random-state position %llu is beyond 624",
                                                   (unsigned long long) value));
        }
    }
    if (count != n_numbers) {
        throw llama_state_refusal(llama_format("the random state has %zu numbers, not 625", count));
    }
    std::mt19937 rng;
    std::istringstream ss(std::string((const char *) text, n));
    ss.imbue(std::locale::classic());
    ss >> rng;
    if (ss.fail()) {
        throw llama_state_refusal("the random state does not parse");
    }
    return rng;
}

// What a blob holds, checked against the context; the byte fields point into the input.
struct parsed_state {
    std::mt19937 rng;

    std::vector<int32_t> output_pos; // batch position of each output row
    const uint8_t *      logits   = nullptr;
    size_t               n_logits = 0;
    const uint8_t *      embd     = nullptr;
    size_t               n_embd   = 0;

    const uint8_t *            kv_data = nullptr;
    uint32_t                   kv_head = 0;
    uint32_t                   kv_size = 0; // of the saving cache
    std::vector<llama_kv_cell> cells; // the first kv_head cells
    uint32_t                   used = 0;
};

parsed_state parse_state(const llama_context & ctx, llama_data_reader & in) {
    const llama_hparams & hparams = ctx.model->hparams;
    const llama_cparams & cparams = ctx.cparams;
    const llama_kv_cache & kv = ctx.kv_self;
    parsed_state st;

    const uint64_t rng_size = in.read<uint64_t>("the random-state length");
    if (rng_size > LLAMA_MAX_RNG_STATE) {
        throw llama_state_refusal(llama_format("the random state of %llu bytes exceeds %d",
                                               (unsigned long long) rng_size, LLAMA_MAX_RNG_STATE));
    }
    st.rng = parse_rng(in.take(rng_size, "the random state"), rng_size);

    const uint64_t n_outputs = in.read<uint64_t>("the output count");
    if (n_outputs > cparams.n_batch) {
        throw llama_state_refusal(llama_format("%llu output rows exceed the batch size %u",
                                               (unsigned long long) n_outputs, cparams.n_batch));
    }
    const uint8_t * pos = in.take_items(n_outputs, sizeof(int32_t), "the output positions");
    st.output_pos.resize(n_outputs);
    if (n_outputs > 0) {  // an empty list has no bytes to copy from
        memcpy(st.output_pos.data(), pos, n_outputs * sizeof(int32_t));
    }
    for (int32_t p : st.output_pos) {
        if ((uint32_t) p >= cparams.n_batch) {
            throw llama_state_refusal(llama_format("output batch position %d is outside [0, %u)", p, cparams.n_batch));
        }
    }

    size_t logits_room = 0;
    size_t embd_room   = 0;
    llama_output_capacity(ctx, n_outputs, &logits_room, &embd_room);
    const uint64_t logits_size = in.read<uint64_t>("the logits count");
    if (logits_size > logits_room) {
        throw llama_state_refusal(llama_format("%llu logits exceed the %zu this context keeps for %llu rows",
                                               (unsigned long long) logits_size, logits_room,
                                               (unsigned long long) n_outputs));
    }
    st.logits   = in.take_items(logits_size, sizeof(float), "the logits");
    st.n_logits = logits_size;
    const uint64_t embd_size = in.read<uint64_t>("the embeddings count");
    if (embd_size > embd_room) {
        throw llama_state_refusal(llama_format("%llu embedding values exceed the %zu this context keeps for %llu rows",
                                               (unsigned long long) embd_size, embd_room,
                                               (unsigned long long) n_outputs));
    }
    st.embd   = in.take_items(embd_size, sizeof(float), "the embeddings");
    st.n_embd = embd_size;

    const uint64_t kv_buf_size = in.read<uint64_t>("the KV data size");
    const uint32_t kv_head     = in.read<uint32_t>("the KV cell count");
    const uint32_t kv_size     = in.read<uint32_t>("the KV cache size");
    in.read<uint32_t>("the KV used count"); // recounted from the cells below
    const uint32_t v_trans     = in.read<uint32_t>("the V layout");
    // a recurrent cache keeps its states in cell rows whatever the flag says (it only follows
    // flash attention, which such a model never runs)
    if (!kv.recurrent && kv.v_trans != (v_trans != 0)) {
        const auto layout = [](bool transposed) { return transposed ? "transposed" : "in rows"; };
        throw llama_state_refusal(
            llama_format("the state keeps V %s, this cache %s", layout(v_trans != 0), layout(kv.v_trans)));
    }
    if (kv_head > kv.size) {
        throw llama_state_refusal(llama_format("%u cells do not fit this cache of %u", kv_head, kv.size));
    }
    const size_t kv_bytes = kv_data_bytes(kv, hparams, kv_head);
    if (kv_buf_size != kv_bytes) {
        throw llama_state_refusal(llama_format("%llu bytes of K and V data for %u cells; this cache's types and "
                                               "widths take %zu", (unsigned long long) kv_buf_size, kv_head, kv_bytes));
    }
    st.kv_data = in.take(kv_bytes, "the K and V data");
    st.kv_head = kv_head;
    st.kv_size = kv_size;

    st.cells.resize(kv_head);
    for (uint32_t i = 0; i < kv_head; ++i) {
        llama_kv_cell & cell = st.cells[i];
        cell.src = kv.recurrent ? (int32_t) i : 0;
        cell.pos = in.read<int32_t>("a cell's position");
        const uint64_t n_seq = in.read<uint64_t>("a cell's sequence count");
        if (n_seq > cparams.n_seq_max) {
            throw llama_state_refusal(llama_format("cell %u holds %llu sequences, this context at most %u", i,
                                                   (unsigned long long) n_seq, cparams.n_seq_max));
        }
        const uint8_t * ids = in.take_items(n_seq, sizeof(int32_t), "a cell's sequence ids");
        llama_seq_id prev = -1;
        for (uint64_t s = 0; s < n_seq; ++s) {
            llama_seq_id id;
            memcpy(&id, ids + s * sizeof(id), sizeof(id));
            if (id < 0 || (uint32_t) id >= cparams.n_seq_max || id <= prev) {
                throw llama_state_refusal(llama_format("cell %u: sequence id %d is not in ascending order inside "
                                                       "[0, %u)", i, id, cparams.n_seq_max));
            }
            // a recurrent cell is the state of the sequence of its own index
            if (kv.recurrent && (uint32_t) id != i) {
                throw llama_state_refusal(llama_format("state cell %u holds sequence %d", i, id));
            }
            cell.seq_id.insert(cell.seq_id.end(), id);
            prev = id;
        }
        // a cell of a normal cache holds a position exactly while a sequence uses it; a
        // recurrent copy may leave a position on a state no sequence owns
        const bool pos_ok = n_seq > 0 ? cell.pos >= 0 : (cell.pos == -1 || (kv.recurrent && cell.pos >= 0));
        if (!pos_ok) {
            throw llama_state_refusal(llama_format("cell %u: position %d with %llu sequences", i, cell.pos,
                                                   (unsigned long long) n_seq));
        }
        st.used += cell.pos >= 0 ? 1 : 0;
    }
    return st;
}

void apply_state(llama_context & ctx, const parsed_state & st) {
    const llama_hparams & hparams = ctx.model->hparams;
    llama_kv_cache & kv = ctx.kv_self;

    // the one step that can fail for want of memory comes first, before anything else changes
    const size_t n_outputs = st.output_pos.size();
    if (llama_output_reserve(ctx, n_outputs) < n_outputs) {
        throw llama_state_refusal(llama_format("cannot reserve %zu output rows", n_outputs));
    }
    // The blob holds no pooled rows: those of the batch decoded before belong to another state.
    ctx.embd_by_seq.clear();
    for (size_t r = 0; r < n_outputs; ++r) {
        ctx.output_ids[st.output_pos[r]] = (int32_t) r;
    }
    ctx.n_outputs = (int32_t) n_outputs;
    if (st.n_logits > 0) {
        memcpy(ctx.logits, st.logits, st.n_logits * sizeof(float));
    }
    if (st.n_embd > 0) {
        memcpy(ctx.embd, st.embd, st.n_embd * sizeof(float));
    }

    ctx.rng = st.rng;

    if (st.kv_size != kv.size) {
        llama_log_info("%s: state contains %d KV cells, was saved with kv_size=%d, but is loaded with kv_size=%d "
                       "(fine, but different)\n", "llama_state_set_data", st.kv_head, st.kv_size, kv.size);
    }

    // the cache as saved: no pending shift, copy or compaction, zeros past the saved cells
    for (ggml_backend_buffer_t buf : kv.bufs) {
        ggml_backend_buffer_clear(buf, 0);
    }
    const uint8_t * src = st.kv_data;
    for_each_kv_piece(kv, hparams, st.kv_head, [&](ggml_tensor * t, size_t offset, size_t bytes) {
        ggml_backend_tensor_set(t, src, offset, bytes);
        src += bytes;
    });
    for (uint32_t i = 0; i < kv.size; ++i) {
        llama_kv_cell cell;
        cell.src = kv.recurrent ? (int32_t) i : 0;
        kv.cells[i] = i < st.kv_head ? st.cells[i] : cell;
    }
    kv.head           = st.kv_head;
    kv.used           = st.used;
    kv.shift_pending  = false;
    kv.copy_pending   = false;
    kv.defrag_pending = false;
    ctx.is_kv_inconsistent = false;
}

} // namespace

size_t llama_state_get_size(const struct llama_context * ctx) {
    const llama_hparams & hparams = ctx->model->hparams;
    const llama_cparams & cparams = ctx->cparams;
    const size_t n_batch = cparams.n_batch;

    size_t size = LLAMA_MAX_RNG_STATE + k_fixed_fields_bytes + n_batch * sizeof(int32_t);
    if (ctx->logits_size != 0) {
        size += n_batch * hparams.n_vocab * sizeof(float);
    }
    if (ctx->embd_size != 0) {
        size += n_batch * hparams.n_embd * sizeof(float);
    }
    size += ctx->kv_self.total_size();
    // a cell record: position, count, ids; a saved cell may hold more ids than a fresh one can
    for (const llama_kv_cell & cell : ctx->kv_self.cells) {
        size += sizeof(int32_t) + sizeof(uint64_t) +
                sizeof(int32_t) * std::max((size_t) cparams.n_seq_max, cell.seq_id.size());
    }
    return size;
}

void llama_state_settle_cache(llama_context & ctx) {
    if (ctx.is_kv_inconsistent) {
        throw std::runtime_error("a failed cache update left the KV cache inconsistent; clear it first");
    }
    const llama_kv_cache & kv = ctx.kv_self;
    if ((kv.shift_pending || (kv.recurrent && kv.copy_pending)) && llama_kv_cache_update_internal(ctx) != 0) {
        throw std::runtime_error("the cache's pending shift or copy could not be applied");
    }
}

void llama_state_get_data_internal(llama_context * ctx, llama_data_context * data_ctx) {
    llama_synchronize(ctx);
    llama_state_settle_cache(*ctx);
    const llama_hparams & hparams = ctx->model->hparams;
    const llama_kv_cache & kv = ctx->kv_self;

    // plain digits whatever the program's global locale: a grouping one puts separators in them
    std::ostringstream rng_ss;
    rng_ss.imbue(std::locale::classic());
    rng_ss << ctx->rng;
    const std::string rng_text = rng_ss.str();
    const size_t rng_size = rng_text.size();
    LLAMA_ASSERT(rng_size <= LLAMA_MAX_RNG_STATE);
    data_ctx->write_value<uint64_t>(rng_size);
    data_ctx->write(rng_text.data(), rng_size);

    // output row -> batch position; rows no position maps to stay 0
    std::vector<int32_t> batch_pos(ctx->output_size, 0);
    uint64_t n_outputs = 0;
    for (size_t i = 0; i < ctx->output_ids.size(); ++i) {
        const int32_t pos = ctx->output_ids[i];
        if (pos < 0) {
            continue;
        }
        LLAMA_ASSERT((size_t) pos < ctx->output_size);
        batch_pos[pos] = (int32_t) i;
        n_outputs = std::max(n_outputs, (uint64_t) pos + 1);
    }
    data_ctx->write_value<uint64_t>(n_outputs);
    data_ctx->write(batch_pos.data(), n_outputs * sizeof(int32_t));

    const uint64_t logits_size = std::min((uint64_t) ctx->logits_size, n_outputs * hparams.n_vocab);
    data_ctx->write_value<uint64_t>(logits_size);
    data_ctx->write(ctx->logits, logits_size * sizeof(float));
    const uint64_t embd_size = std::min((uint64_t) ctx->embd_size, n_outputs * hparams.n_embd);
    data_ctx->write_value<uint64_t>(embd_size);
    data_ctx->write(ctx->embd, embd_size * sizeof(float));

    const uint32_t kv_head = llama_kv_cache_used_extent(kv);
    const uint64_t kv_buf_size = kv_data_bytes(kv, hparams, kv_head);
    data_ctx->write_value<uint64_t>(kv_buf_size);
    data_ctx->write_value<uint32_t>(kv_head);
    data_ctx->write_value<uint32_t>(kv.size);
    data_ctx->write_value<uint32_t>(kv.used);
    data_ctx->write_value<uint32_t>(kv.v_trans ? 1 : 0);

    const size_t pre_kv_buf_size = data_ctx->get_size_written();
    for_each_kv_piece(kv, hparams, kv_head, [&](ggml_tensor * t, size_t offset, size_t bytes) {
        data_ctx->write_tensor_data(t, offset, bytes);
    });
    LLAMA_ASSERT(kv_buf_size == data_ctx->get_size_written() - pre_kv_buf_size);

    for (uint32_t i = 0; i < kv_head; ++i) {
        const llama_kv_cell & cell = kv.cells[i];
        data_ctx->write_value<int32_t>(cell.pos);
        data_ctx->write_value<uint64_t>(cell.seq_id.size());
        for (llama_seq_id id : cell.seq_id) {
            data_ctx->write_value<int32_t>(id);
        }
    }
}

size_t llama_state_get_data(struct llama_context * ctx, uint8_t * dst) {
    llama_data_buffer_context out(dst, llama_state_get_size(ctx));
    try {
        llama_state_get_data_internal(ctx, &out);
    } catch (const std::exception & e) {
        llama_log_error("%s: failed to save the state: %s\n", "llama_state_get_data", e.what());
        return 0;
    }
    return out.get_size_written();
}

size_t llama_state_set_data_internal(llama_context & ctx, const uint8_t * src, size_t size, bool must_use_all) {
    llama_synchronize(&ctx);
    llama_data_reader in(src, size);
    const parsed_state st = parse_state(ctx, in);
    if (must_use_all) {
        in.expect_end("the state");
    }
    apply_state(ctx, st);
    return in.consumed();
}

size_t llama_state_set_data(struct llama_context * ctx, const uint8_t * src) {
    // the blob carries no length: a valid one is never longer than this context's bound
    try {
        return llama_state_set_data_internal(*ctx, src, llama_state_get_size(ctx), false);
    } catch (const std::exception & e) {
        llama_log_error("%s: failed to restore the state: %s\n", "llama_state_set_data", e.what());
        return 0;
    }
}

size_t llama_get_state_size(const struct llama_context * ctx) {
    return llama_state_get_size(ctx);
}

size_t llama_copy_state_data(struct llama_context * ctx, uint8_t * dst) {
    return llama_state_get_data(ctx, dst);
}

size_t llama_set_state_data(struct llama_context * ctx, const uint8_t * src) {
    return llama_state_set_data(ctx, src);
}
