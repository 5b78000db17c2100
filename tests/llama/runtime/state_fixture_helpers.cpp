// The state tests' shared helpers (see state_fixture.h).
#include "state_fixture.h"

#include "runtime/llama-context.h"

#include "ggml-backend.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace state_test {

// The size call only bounds the buffer; the blob is cut to the bytes written, so two saves can be
// compared with ==. A save that gives 0 fails the test and leaves an empty blob.
std::vector<uint8_t> save_state(llama_context * ctx) {
    std::vector<uint8_t> blob(llama_state_get_size(ctx));
    const size_t n = llama_state_get_data(ctx, blob.data());
    EXPECT_GT(n, 0u);
    blob.resize(n);
    return blob;
}

std::vector<uint8_t> save_seq(llama_context * ctx, llama_seq_id seq_id) {
    std::vector<uint8_t> state(llama_state_seq_get_size(ctx, seq_id));
    const size_t n = llama_state_seq_get_data(ctx, state.data(), seq_id);
    EXPECT_GT(n, 0u);
    state.resize(n);
    return state;
}

std::vector<std::vector<float>> step(llama_context * ctx, const std::vector<llama_token> & tokens, llama_pos pos0,
                                     llama_seq_id seq) {
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // A fresh batch of one token makes its logits row 0. The decode check is an EXPECT because
        // gtest's ASSERT macros need a function that returns void.
        token_batch b;
        b.add(tokens[i], pos0 + (llama_pos) i, { seq }, true);
        EXPECT_EQ(llama_decode(ctx, b.view()), 0);
        rows.push_back(logits_row(ctx, 0));
    }
    return rows;
}

void decode_prompt(llama_context * ctx, const std::vector<llama_token> & tokens, llama_pos pos0, llama_seq_id seq) {
    token_batch b = sequence_batch(tokens, pos0, seq, true);
    // A failed ASSERT leaves only this helper; the calling test runs on, already marked as failed.
    ASSERT_EQ(llama_decode(ctx, b.view()), 0);
}

std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    // Stream-buffer iterators take raw bytes and skip no whitespace. A file that does not open
    // gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

temp_dir::temp_dir() {
    // mkdtemp writes the folder's name over the X's, so the template has to be a writable array.
    char templ[] = "/tmp/qlfn-state-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = templ;
}

temp_dir::~temp_dir() {
    // rmdir takes only an empty folder, so the files go first. entries() has the full list before
    // the first removal, so the folder does not change while it is read.
    for (const std::string & name : entries()) {
        std::remove(path(name).c_str());
    }
    rmdir(dir_.c_str());
}

std::vector<std::string> temp_dir::entries() const {
    std::vector<std::string> names;
    if (DIR * d = opendir(dir_.c_str())) {
        while (dirent * e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

// Needs an undamaged blob: each stored size decides where the next field is read. With 3 output
// rows, for example, logits_size lies 8 + 4 * 3 = 20 bytes after n_outputs.
blob_layout layout_of(const std::vector<uint8_t> & blob) {
    blob_layout l;
    size_t at = 0;
    l.rng_size = at;
    at += 8 + get<uint64_t>(blob, at);
    l.n_outputs = at;
    at += 8 + 4 * get<uint64_t>(blob, at);
    l.logits_size = at;
    at += 8 + 4 * get<uint64_t>(blob, at);
    l.embd_size = at;
    at += 8 + 4 * get<uint64_t>(blob, at);
    l.kv_buf_size = at;
    // After the u64 byte count come four u32 fields, so the tensor data starts 24 bytes past
    // kv_buf_size.
    l.kv_head = at + 8;
    l.kv_size = at + 12;
    l.kv_used = at + 16;
    l.v_trans = at + 20;
    l.kv_data = at + 24;
    l.cells = l.kv_data + get<uint64_t>(blob, l.kv_buf_size);
    return l;
}

std::vector<std::pair<llama_pos, std::vector<llama_seq_id>>> cells_of(const llama_context * ctx) {
    std::vector<std::pair<llama_pos, std::vector<llama_seq_id>>> cells;
    for (const llama_kv_cell & c : ctx->kv_self.cells) {
        cells.emplace_back(c.pos, std::vector<llama_seq_id>(c.seq_id.begin(), c.seq_id.end()));
    }
    return cells;
}

void append_tensor_bytes(const ggml_tensor * t, size_t offset, size_t n, std::vector<uint8_t> & out) {
    // Grown before the pointer is taken, since a resize may move the buffer; the new bytes are the
    // last n.
    out.resize(out.size() + n);
    if (n > 0) {
        ggml_backend_tensor_get(t, out.data() + out.size() - n, offset, n);
    }
}

std::vector<uint8_t> cache_bytes(const llama_context * ctx) {
    std::vector<uint8_t> all;
    for (size_t il = 0; il < ctx->kv_self.k_l.size(); ++il) {
        append_tensor_bytes(ctx->kv_self.k_l[il], 0, ggml_nbytes(ctx->kv_self.k_l[il]), all);
        append_tensor_bytes(ctx->kv_self.v_l[il], 0, ggml_nbytes(ctx->kv_self.v_l[il]), all);
    }
    return all;
}

// The model is written and loaded anew for each test, so no test sees contexts of another.
void StateModel::SetUp() {
    write_reference_llama(g_, reference_config());
    path_ = g_.write();
    model_ = load_model(path_);
    ASSERT_NE(model_, nullptr);
}

context_ptr StateModel::context(bool flash_attn, ggml_type type_k, uint32_t n_ctx, uint32_t n_seq_max) {
    llama_context_params p = small_params(n_ctx);
    p.flash_attn = flash_attn;
    p.type_k     = type_k;
    p.n_seq_max  = n_seq_max;
    // Holds the log of the context's creation, shown only when that fails.
    log_capture quiet;
    context_ptr ctx = new_context(model_.get(), p);
    EXPECT_NE(ctx, nullptr) << quiet.text;
    return ctx;
}

} // namespace state_test
