// The state of one sequence: the positions of its cells and, per layer, the element type, the row
// size and the K and V rows of those cells, so that a restore can refuse data of another model or
// cache type with a message. Sequence files ("ggsq", version 1) add a token history. A restore
// checks the whole input and finds room for the cells before it changes the cache; the cells of
// the destination sequence are replaced only then. Recurrent caches keep no sequence state.
#include "runtime/llama-state.h"

#include "llama-impl.h"
#include "loader/llama-file.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "runtime/llama-state-io.h"

#include <exception>
#include <vector>

namespace {

// Copies the cells of one sequence out of the KV cache and puts them back, possibly under another
// sequence id. Saving gathers scattered cells as runs and writes the header, positions, K rows by
// layer and then V rows by layer. Restoring goes through three steps whose order matters:
// parse_seq checks the input without touching the cache, place_sequence claims a block of
// neighbouring cells, and write_rows fills it. The buffer and file functions share these internals
// and differ in how they bound the input and report failure, which for the public ones is a logged
// message and 0.
constexpr uint32_t k_seq_magic   = 0x67677371; // "ggsq" on disk
constexpr uint32_t k_seq_version = 1;

constexpr const char * k_set_name  = "llama_state_seq_set_data";
constexpr const char * k_load_name = "llama_state_seq_load_file_internal";

// The cells of a sequence, as runs of neighbouring cells (first cell, count) in cell order.
std::vector<std::pair<uint32_t, uint32_t>> sequence_runs(const llama_kv_cache & kv, llama_seq_id seq_id,
                                                        uint32_t * n_cells) {
    // Cells 3, 4, 5 and 9 give the runs (3, 3) and (9, 1) and a count of 4. Working by runs lets
    // the save copy neighbouring rows in one piece.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    *n_cells = 0;
    for (uint32_t i = 0; i < kv.size; ++i) {
        if (!kv.cells[i].has_seq_id(seq_id)) {
            continue;
        }
        ++*n_cells;
        // A run ends just before first + count: (3, 2) covers cells 3 and 4, so cell 5 extends it
        // and cell 9 would start a new one.
        if (!runs.empty() && runs.back().first + runs.back().second == i) {
            runs.back().second++;
        } else {
            runs.emplace_back(i, 1);
        }
    }
    return runs;
}

// An upper bound on what the save writes, used both to size buffers and to limit input. It must
// grow with every field added to the format.
size_t seq_state_size(const llama_context & ctx, uint32_t n_cells) {
    const llama_hparams & hparams = ctx.model->hparams;
    const llama_kv_cache & kv = ctx.kv_self;
    const uint32_t w_k = llama_cache_k_width(hparams);
    const uint32_t w_v = llama_cache_v_width(hparams);
    // The four 32-bit words are the size_t size, the cell count, the layer count and the V width,
    // 16 bytes together, followed by one position for each cell.
    size_t size = 4 * sizeof(uint32_t) + n_cells * sizeof(llama_pos);
    for (size_t il = 0; il < kv.k_l.size(); ++il) {
        // type and row size of K and of V; a V element bounds its row share from above
        size += 2 * (sizeof(int32_t) + sizeof(uint64_t));
        // For a block type ggml_type_size is the size of a whole block, so the V term
        // overestimates; for a type with one element to a block it is exact. The cast keeps the
        // product in size_t.
        size += (size_t) n_cells * (ggml_row_size(kv.k_l[il]->type, w_k) + ggml_type_size(kv.v_l[il]->type) * w_v);
    }
    return size;
}

// What a sequence state holds, checked against the context; rows point into the input.
struct parsed_seq {
    // Copied out of the input, unlike the rows, so that they can be handed on as a proper array of
    // llama_pos.
    std::vector<llama_pos>      pos;
    // Pointers into the caller's bytes, which must stay alive and unchanged until write_rows is
    // done.
    std::vector<const uint8_t *> k_rows; // per layer: cell_count rows
    std::vector<const uint8_t *> v_rows; // per layer: cell_count rows, or w_V runs of cell_count elements
};

// Reads the fields in the order the save writes them and throws llama_state_refusal at the first
// one that does not fit the context. It indexes the cache's tensors by layer and relies on
// check_cache having run first.
parsed_seq parse_seq(const llama_context & ctx, llama_data_reader & in) {
    const llama_hparams & hparams = ctx.model->hparams;
    const llama_kv_cache & kv = ctx.kv_self;
    const uint32_t n_layer = hparams.n_layer;
    const uint32_t w_k = llama_cache_k_width(hparams);
    const uint32_t w_v = llama_cache_v_width(hparams);
    parsed_seq st;

    // The save writes a fixed 8 here, so any other value means a different format.
    if (in.read<uint32_t>("the size_t size") != sizeof(uint64_t)) {
        throw llama_state_refusal("size_t size mismatch");
    }
    const uint32_t cell_count = in.read<uint32_t>("the cell count");
    const uint32_t n_layer_in = in.read<uint32_t>("the layer count");
    const uint32_t w_v_in     = in.read<uint32_t>("the V width");
    // Both loops below run over the context's own layers, so a different count would read the rest
    // of the input out of step.
    if (n_layer_in != n_layer) {
        throw llama_state_refusal(llama_format("mismatched n_layer (%d != %d)", n_layer, n_layer_in));
    }
    if (w_v_in != w_v) {
        throw llama_state_refusal(llama_format("mismatched n_embd_v_gqa (%d != %d)", w_v, w_v_in));
    }
    // Refused before the positions are allocated; more cells than the cache has could never be
    // placed.
    if (cell_count > kv.size) {
        throw llama_state_refusal(llama_format("%u cells do not fit a cache of %u", cell_count, kv.size));
    }
    const uint8_t * pos = in.take_items(cell_count, sizeof(llama_pos), "the positions");
    st.pos.resize(cell_count);
    if (cell_count > 0) { // an empty sequence has no position array to copy into
        memcpy(st.pos.data(), pos, cell_count * sizeof(llama_pos));
    }
    for (uint32_t i = 0; i < cell_count; ++i) {
        // One negative position refuses the whole state while the cache is still as it was.
        if (st.pos[i] < 0) {
            throw llama_state_refusal(llama_format("negative position %d of cell %u", st.pos[i], i));
        }
    }

    for (uint32_t il = 0; il < n_layer; ++il) {
        const ggml_type type_k = kv.k_l[il]->type;
        const int32_t type_in = in.read<int32_t>("a key type");
        // Compared before the row size, because the expected row size is derived from this type.
        if (type_in != (int32_t) type_k) {
            throw llama_state_refusal(llama_format("mismatched key type (%d != %d, layer %d)", (int) type_k, type_in,
                                                   (int) il));
        }
        const uint64_t row_in = in.read<uint64_t>("a key row size");
        const size_t row = ggml_row_size(type_k, w_k);
        if (row_in != row) {
            throw llama_state_refusal(llama_format("mismatched key row size (%zu != %zu, layer %d)", row,
                                                   (size_t) row_in, (int) il));
        }
        // An entry is pushed even for zero cells, so the index stays the layer number.
        st.k_rows.push_back(in.take_items(cell_count, row, "the key rows"));
    }

    for (uint32_t il = 0; il < n_layer; ++il) {
        const ggml_type type_v = kv.v_l[il]->type;
        const int32_t type_in = in.read<int32_t>("a value type");
        if (type_in != (int32_t) type_v) {
            throw llama_state_refusal(llama_format("mismatched value type (%d != %d, layer %d)", (int) type_v,
                                                   type_in, (int) il));
        }
        // The layout of V decides what this number means: a whole row per cell, or a single
        // element when V is transposed. A state saved with the other layout is normally refused by
        // the size check that follows.
        const uint64_t size_in = in.read<uint64_t>(kv.v_trans ? "a value element size" : "a value row size");
        if (!kv.v_trans) {
            const size_t row = ggml_row_size(type_v, w_v);
            if (size_in != row) {
                throw llama_state_refusal(llama_format("mismatched value row size (%zu != %zu, layer %d)", row,
                                                       (size_t) size_in, (int) il));
            }
            st.v_rows.push_back(in.take_items(cell_count, row, "the value rows"));
        } else {
            const size_t el = ggml_type_size(type_v);
            if (size_in != el) {
                throw llama_state_refusal(llama_format("mismatched value element size (%zu != %zu, layer %d)", el,
                                                       (size_t) size_in, (int) il));
            }
            // Transposed V holds w_v runs of cell_count elements. The count is widened before
            // multiplying, since 100000 cells of width 50000 make 5000000000 elements, more than
            // 32 bits hold.
            st.v_rows.push_back(in.take_items((uint64_t) cell_count * w_v, el, "the value components"));
        }
    }
    return st;
}

// Replaces dest_seq_id's cells by cell_count new neighbouring ones at the stored positions and
// returns the first; false, with the cache as it was, when there is no room.
bool place_sequence(llama_kv_cache & kv_self, const std::vector<llama_pos> & pos,
                    llama_seq_id dest_seq_id, uint32_t * head) {
    // The whole cell array is copied first, because the removal below happens before it is known
    // whether the new cells fit, and a failure has to undo it.
    const std::vector<llama_kv_cell> cells = kv_self.cells;
    const uint32_t old_head = kv_self.head;
    const uint32_t old_used = kv_self.used;

    // Done before the search so that the cells of the old sequence count as room. In a full cache
    // the state may fit only because of this.
    llama_kv_cache_seq_rm_cells(kv_self, dest_seq_id, -1, -1);
    const uint32_t cell_count = (uint32_t) pos.size();
    // An empty state is a success that leaves the destination without cells. The head has no
    // meaning then, and write_rows returns before using it.
    if (cell_count == 0) {
        *head = 0;
        return true;
    }
    std::vector<llama_pos>      positions(pos);
    std::vector<int32_t>        n_seq_id(cell_count, 1);
    llama_seq_id                dest = dest_seq_id;
    // Each cell belongs to one sequence, so every entry can point at the same local id. The batch
    // only borrows these local arrays and must not outlive this function.
    std::vector<llama_seq_id *> seq_ids(cell_count, &dest);
    llama_batch batch = {};
    batch.n_tokens = (int32_t) cell_count;
    batch.pos      = positions.data();
    batch.n_seq_id = n_seq_id.data();
    batch.seq_id   = seq_ids.data();
    // The search claims cells as it would for a batch to be evaluated, but no tokens are attached;
    // the rows come later from write_rows.
    if (!llama_kv_cache_find_slot(kv_self, batch)) {
        kv_self.cells = cells;
        kv_self.head  = old_head;
        kv_self.used  = old_used;
        return false;
    }
    // write_rows treats the cells as one block starting at head. These checks test its bounds and
    // its first and last cell, since a block elsewhere would put rows under the wrong positions.
    LLAMA_ASSERT(kv_self.head + cell_count <= kv_self.size);
    LLAMA_ASSERT(kv_self.cells[kv_self.head].pos == batch.pos[0]);
    LLAMA_ASSERT(kv_self.cells[kv_self.head + cell_count - 1].pos == batch.pos[cell_count - 1]);
    LLAMA_ASSERT(kv_self.cells[kv_self.head].has_seq_id(dest_seq_id));
    LLAMA_ASSERT(kv_self.cells[kv_self.head + cell_count - 1].has_seq_id(dest_seq_id));
    // freed cells may still carry the shift of a pending update: the restored keys need none
    for (uint32_t i = kv_self.head; i < kv_self.head + cell_count; ++i) {
        kv_self.cells[i].delta = 0;
    }
    *head = kv_self.head;
    return true;
}

// Copies the parsed rows into the cells from head on. It has no way to refuse, so whatever can be
// wrong with the input must have been caught earlier.
void write_rows(llama_context & ctx, const parsed_seq & st, uint32_t head) {
    const llama_hparams & hparams = ctx.model->hparams;
    const llama_kv_cache & kv = ctx.kv_self;
    const size_t n = st.pos.size();
    if (n == 0) {
        return;
    }
    const uint32_t w_k = llama_cache_k_width(hparams);
    const uint32_t w_v = llama_cache_v_width(hparams);
    for (size_t il = 0; il < kv.k_l.size(); ++il) {
        const size_t k_row = ggml_row_size(kv.k_l[il]->type, w_k);
        // The cells are neighbours, so one copy serves a whole layer: with head 10, 3 cells and
        // rows of 256 bytes it writes 768 bytes at offset 2560.
        ggml_backend_tensor_set(kv.k_l[il], st.k_rows[il], head * k_row, n * k_row);
        ggml_tensor * v = kv.v_l[il];
        if (!kv.v_trans) {
            const size_t v_row = ggml_row_size(v->type, w_v);
            ggml_backend_tensor_set(v, st.v_rows[il], head * v_row, n * v_row);
            continue;
        }
        const size_t el = ggml_type_size(v->type);
        // Transposed V stores each component for all kv.size cells side by side, so the block is
        // split into one short piece per component.
        for (uint32_t j = 0; j < w_v; ++j) {
            // With a cache of 512 cells, head 10, 3 cells and 2-byte elements, component 1 is read
            // at byte 6 of the input and written at (10 + 512) * 2 = 1044, 6 bytes long.
            ggml_backend_tensor_set(v, st.v_rows[il] + j * n * el, (head + (size_t) j * kv.size) * el, n * el);
        }
    }
}

// A sequence state needs a normal cache: a recurrent one keeps a sequence's whole history in one
// state, a vocabulary-only context has none.
void check_cache(const llama_context & ctx) {
    if (ctx.kv_self.recurrent) {
        throw llama_state_refusal("a recurrent cache keeps no sequence state");
    }
    // The functions that follow index k_l and v_l by layer, so a cache with fewer tensors than
    // layers has to be stopped here.
    if (ctx.kv_self.k_l.size() != ctx.model->hparams.n_layer) {
        throw llama_state_refusal("the context has no KV cache");
    }
}

// Reads the header, the tokens and the state, restores, and only then fills the three outputs. A
// refused file gives false with the reason logged; read errors are thrown to the caller.
bool load_seq_file(llama_context & ctx, const char * path, llama_seq_id dest_seq_id, llama_token * tokens_out,
                   size_t n_token_capacity, size_t * n_token_count_out, size_t * n_read) {
    llama_file file(path, "rb");

    const uint32_t magic   = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != k_seq_magic || version != k_seq_version) {
        llama_log_error("%s: unknown (magic, version) for sequence state file: %08x, %08x\n", k_load_name, magic,
                        version);
        return false;
    }
    std::vector<llama_token> tokens;
    if (!llama_state_read_tokens(file, (std::string(k_load_name) + ": ").c_str(), "sequence state file",
                                 n_token_capacity, ctx.model->hparams.n_vocab, &tokens)) {
        return false;
    }

    // The rest of the file is the state. With 10 tokens of 4 bytes it starts at 12 + 4 * 10 = 52.
    const size_t n_state = file.size - file.tell();
    const size_t n_state_max = llama_state_seq_max_size(ctx);
    // Nothing larger than the state of a full cache can be valid, so this also limits the
    // allocation below.
    if (n_state > n_state_max) {
        llama_log_error("%s: the sequence state of %zu bytes exceeds the %zu this context can hold\n", k_load_name,
                        n_state, n_state_max);
        return false;
    }
    std::vector<uint8_t> state(n_state);
    file.read_raw(state.data(), state.size());
    try {
        // The last argument demands that the state use up every byte, since nothing may follow it
        // in the file.
        llama_state_seq_set_data_internal(ctx, state.data(), state.size(), dest_seq_id, true);
    } catch (const llama_state_refusal & e) {
        // The reason is logged under the setter's name and the failed load under the loader's, so
        // the log shows both levels.
        llama_log_error("%s: %s\n", k_set_name, e.what());
        llama_log_error("%s: failed to restore sequence state\n", k_load_name);
        return false;
    }

    std::copy(tokens.begin(), tokens.end(), tokens_out);
    *n_token_count_out = tokens.size();
    *n_read = file.tell();
    return true;
}

} // namespace

// The bound for any sequence of this context, reached at most when one sequence owns every cell.
size_t llama_state_seq_max_size(const llama_context & ctx) {
    return seq_state_size(ctx, ctx.kv_self.size);
}

// A buffer of this size is large enough for llama_state_seq_get_data, which may write less; its
// return value is the real length.
size_t llama_state_seq_get_size(struct llama_context * ctx, llama_seq_id seq_id) {
    // Counted without the run list: this size cannot fail, and llama_state_seq_get_data needs it
    // before its own failures are caught.
    uint32_t n_cells = 0;
    for (uint32_t i = 0; i < ctx->kv_self.size; ++i) {
        n_cells += ctx->kv_self.cells[i].has_seq_id(seq_id) ? 1 : 0;
    }
    return seq_state_size(*ctx, n_cells);
}

size_t llama_state_seq_get_data_internal(llama_context & ctx, llama_data_context & out, llama_seq_id seq_id) {
    // Queued evaluations may still be writing the cache, so they are waited for before anything is
    // read. The runs are likewise collected only after the cache has been settled.
    llama_synchronize(&ctx);
    check_cache(ctx);
    llama_state_settle_cache(ctx);
    const llama_hparams & hparams = ctx.model->hparams;
    const llama_kv_cache & kv = ctx.kv_self;
    const uint32_t w_k = llama_cache_k_width(hparams);
    const uint32_t w_v = llama_cache_v_width(hparams);
    // The writer may already hold bytes from before this call; the result counts only those added
    // here.
    const size_t start = out.get_size_written();

    uint32_t cell_count = 0;
    const auto runs = sequence_runs(kv, seq_id, &cell_count);
    out.write_value<uint32_t>(sizeof(uint64_t));
    out.write_value<uint32_t>(cell_count);
    out.write_value<uint32_t>(hparams.n_layer);
    out.write_value<uint32_t>(w_v);
    // Positions and rows are both written by walking the runs in the same order, which is what
    // ties the n-th position to the n-th row on restoring.
    for (const auto & [first, n] : runs) {
        for (uint32_t i = first; i < first + n; ++i) {
            out.write_value<llama_pos>(kv.cells[i].pos);
        }
    }

    auto copy = [&](ggml_tensor * t, size_t offset, size_t bytes) { out.write_tensor_data(t, offset, bytes); };
    for (size_t il = 0; il < kv.k_l.size(); ++il) {
        ggml_tensor * k = kv.k_l[il];
        const size_t row = ggml_row_size(k->type, w_k);
        out.write_value<int32_t>(k->type);
        out.write_value<uint64_t>(row);
        for (const auto & [first, n] : runs) {
            // For the runs (3, 3) and (9, 1) and rows of 256 bytes this copies 768 bytes from
            // offset 768 and 256 bytes from offset 2304, so the gaps between runs do not reach the
            // output.
            copy(k, first * row, n * row);
        }
    }
    for (size_t il = 0; il < kv.v_l.size(); ++il) {
        ggml_tensor * v = kv.v_l[il];
        out.write_value<int32_t>(v->type);
        if (!kv.v_trans) {
            const size_t row = ggml_row_size(v->type, w_v);
            out.write_value<uint64_t>(row);
            for (const auto & [first, n] : runs) {
                copy(v, first * row, n * row);
            }
            continue;
        }
        const size_t el = ggml_type_size(v->type);
        out.write_value<uint64_t>(el);
        // Components form the outer loop, so the elements of all saved cells for one component end
        // up together. parse_seq and write_rows expect exactly this order.
        for (uint32_t j = 0; j < w_v; ++j) {
            for (const auto & [first, n] : runs) {
                // In a cache of 512 cells with 2-byte elements, component 2 of a run starting at
                // cell 3 lies at (3 + 2 * 512) * 2 = 2054.
                copy(v, (first + (size_t) j * kv.size) * el, n * el);
            }
        }
    }
    return out.get_size_written() - start;
}

// The caller must provide at least llama_state_seq_get_size bytes, because that is the capacity
// assumed here. On failure the result is 0, and dst may already hold part of a state.
size_t llama_state_seq_get_data(struct llama_context * ctx, uint8_t * dst, llama_seq_id seq_id) {
    llama_data_buffer_context out(dst, llama_state_seq_get_size(ctx, seq_id));
    try {
        return llama_state_seq_get_data_internal(*ctx, out, seq_id);
    } catch (const std::exception & e) {
        llama_log_error("%s: failed to save the sequence state: %s\n", "llama_state_seq_get_data", e.what());
        return 0;
    }
}

size_t llama_state_seq_set_data_internal(llama_context & ctx, const uint8_t * src, size_t size,
                                         llama_seq_id dest_seq_id, bool must_use_all) {
    llama_synchronize(&ctx);
    check_cache(ctx);
    // The sign is tested before the cast to unsigned. With n_seq_max 4 the ids 0 to 3 are
    // accepted.
    if (dest_seq_id < 0 || (uint32_t) dest_seq_id >= ctx.cparams.n_seq_max) {
        throw llama_state_refusal(llama_format("invalid destination seq_id %d, the context holds sequences 0 to %u",
                                               dest_seq_id, ctx.cparams.n_seq_max - 1));
    }
    llama_data_reader in(src, size);
    const parsed_seq st = parse_seq(ctx, in);
    // Trailing bytes are refused before the cache is touched, so this refusal too leaves the
    // sequence as it was.
    if (must_use_all) {
        in.expect_end("the sequence state");
    }
    uint32_t head = 0;
    // The last point at which a restore can be refused; place_sequence has then put the old cells
    // back.
    if (!place_sequence(ctx.kv_self, st.pos, dest_seq_id, &head)) {
        throw llama_state_refusal("failed to find available cells in kv cache");
    }
    write_rows(ctx, st, head);
    // The number of bytes parsed, which tells a caller that passed only an upper bound how long
    // the state was.
    return in.consumed();
}

size_t llama_state_seq_set_data(struct llama_context * ctx, const uint8_t * src, llama_seq_id dest_seq_id) {
    // the state carries no length: a valid one is never longer than a state of every cell
    try {
        // Bytes left over are accepted here, because the size passed is a limit and not the length
        // of the state.
        return llama_state_seq_set_data_internal(*ctx, src, llama_state_seq_max_size(*ctx), dest_seq_id, false);
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", k_set_name, e.what());
        return 0;
    }
}

// Returns the size of the whole file, header and tokens included, or 0 when anything failed.
size_t llama_state_seq_save_file(struct llama_context * ctx, const char * filepath, llama_seq_id seq_id,
                                 const llama_token * tokens, size_t n_token_count) {
    try {
        if (n_token_count > UINT32_MAX) {
            throw std::runtime_error(llama_format("%zu tokens do not fit the file's 32-bit count", n_token_count));
        }
        size_t res = 0;
        llama_state_write_file(filepath, [&](llama_file & file) {
            file.write_u32(k_seq_magic);
            file.write_u32(k_seq_version);
            file.write_u32((uint32_t) n_token_count);
            file.write_raw(tokens, sizeof(llama_token) * n_token_count);
            llama_data_file_context data_ctx(&file);
            llama_state_seq_get_data_internal(*ctx, data_ctx, seq_id);
            // Taken inside the callback, while the file is still open, and passed out through the
            // captured variable.
            res = file.tell();
            // The position must equal 12 header bytes, the tokens and the state bytes counted by
            // the writer.
            LLAMA_ASSERT(res == sizeof(uint32_t) * 3 + sizeof(llama_token) * n_token_count
                                    + data_ctx.get_size_written());
        });
        return res;
    } catch (const std::exception & e) {
        llama_log_error("error saving sequence state file: %s\n", e.what());
        return 0;
    }
}

size_t llama_state_seq_load_file(struct llama_context * ctx, const char * filepath, llama_seq_id dest_seq_id,
                                 llama_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        size_t n_read = 0;
        // Both a refusal, already logged, and a caught exception end as 0. A successful load never
        // gives 0, since the header alone takes 12 bytes.
        return load_seq_file(*ctx, filepath, dest_seq_id, tokens_out, n_token_capacity, n_token_count_out, &n_read)
                   ? n_read
                   : 0;
    } catch (const std::exception & e) {
        llama_log_error("error loading sequence state file: %s\n", e.what());
        return 0;
    }
}
