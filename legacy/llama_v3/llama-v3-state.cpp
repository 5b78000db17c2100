// A context's mutable state as one byte image (generator, logits, embedding, the filled part of the
// KV cache), put back into a context of the same model and settings, and session files holding an
// image with the prompt's token ids. Images and session files are outside input: every field is
// checked before the context is changed, so a refused one leaves the context as it was.
#include "llama-v3-impl.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// Writes into a caller's buffer of llama_v3_get_state_size bytes (no bounds check: the bound is the
// caller's promise).
struct llama_v3_data_buffer_context : llama_v3_data_context {
    uint8_t * ptr;
    size_t size_written = 0;

    explicit llama_v3_data_buffer_context(uint8_t * p) : ptr(p) {}

    void write(const void * src, size_t size) override {
        if (size == 0) {
            return; // an empty block (the cache of a model without layers) may have no storage at all
        }
        memcpy(ptr, src, size);
        ptr += size;
        size_written += size;
    }
    size_t get_size_written() override { return size_written; }
};

// Streams into an open file, so a session's state is never held whole in memory.
struct llama_v3_data_file_context : llama_v3_data_context {
    llama_v3_file * file;
    size_t size_written = 0;

    explicit llama_v3_data_file_context(llama_v3_file * f) : file(f) {}

    void write(const void * src, size_t size) override {
        file->write_raw(src, size);
        size_written += size;
    }
    size_t get_size_written() override { return size_written; }
};

// The fixed fields: rng size, rng text, logits capacity and size, embedding size, kv size, kv count.
const size_t k_state_fixed_bytes = 8 + LLAMA_V3_MAX_RNG_STATE + 8 + 8 + 8 + 8 + 4;

// Copies the first kv_ntok positions of every layer between the cache and two packed blocks
// (K: per layer kv_ntok rows of E; V: per layer E rows of kv_ntok), in one graph on one thread.
void llama_v3_copy_kv(llama_v3_context * ctx, int kv_ntok, uint8_t * k_block, uint8_t * v_block, bool to_cache) {
    const auto & hparams = ctx->model.hparams;
    const auto & kv_self = ctx->kv_self;
    const int n_layer = hparams.n_layer;
    const int n_embd = hparams.n_embd_gqa();
    const int n_ctx = hparams.n_ctx;
    const size_t elt_size = ggml_v3_element_size(kv_self.k);

    struct ggml_v3_init_params params = { 6 * ggml_v3_tensor_overhead() + ggml_v3_graph_overhead(), nullptr, true };
    struct ggml_v3_context * cpy_ctx = ggml_v3_init(params);
    LLAMA_V3_ASSERT(cpy_ctx != nullptr);
    struct ggml_v3_cgraph * gf = ggml_v3_new_graph(cpy_ctx);

    struct ggml_v3_tensor * kpacked = ggml_v3_new_tensor_3d(cpy_ctx, kv_self.k->type, n_embd, kv_ntok, n_layer);
    kpacked->data = k_block;
    struct ggml_v3_tensor * vpacked = ggml_v3_new_tensor_3d(cpy_ctx, kv_self.v->type, kv_ntok, n_embd, n_layer);
    vpacked->data = v_block;

    struct ggml_v3_tensor * k3d = ggml_v3_view_3d(cpy_ctx, kv_self.k, n_embd, kv_ntok, n_layer, elt_size * n_embd,
                                                  elt_size * n_embd * n_ctx, 0);
    struct ggml_v3_tensor * v3d = ggml_v3_view_3d(cpy_ctx, kv_self.v, kv_ntok, n_embd, n_layer, elt_size * n_ctx,
                                                  elt_size * n_ctx * n_embd, 0);
    if (to_cache) {
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(cpy_ctx, kpacked, k3d));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(cpy_ctx, vpacked, v3d));
    } else {
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(cpy_ctx, k3d, kpacked));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(cpy_ctx, v3d, vpacked));
    }

    struct ggml_v3_cplan plan = ggml_v3_graph_plan(gf, 1);
    if (plan.work_size > 0) {
        ctx->work_buffer.resize(plan.work_size);
        plan.work_data = ctx->work_buffer.data();
    }
    ggml_v3_graph_compute(gf, &plan);
    ggml_v3_free(cpy_ctx);
}

// Reads the image's fields in order, never past `limit` bytes (the context's state size, or what a
// session file holds).
struct state_reader {
    const uint8_t * inp;
    size_t read = 0;
    size_t limit;

    const uint8_t * take(size_t n) {
        if (n > limit - read) {
            throw std::runtime_error(llama_v3_format("state data runs past its end (%zu bytes)", limit));
        }
        const uint8_t * p = inp + read;
        read += n;
        return p;
    }
    template <typename T> T value() {
        T v;
        memcpy(&v, take(sizeof(T)), sizeof(T));
        return v;
    }
};

// The whole restore, checked before anything of the context changes; raises on a refused image.
size_t llama_v3_set_state_data_internal(struct llama_v3_context * ctx, const uint8_t * src, size_t src_size) {
    state_reader in{ src, 0, std::min(src_size, llama_v3_get_state_size(ctx)) };

    // generator
    std::mt19937 rng;
    {
        const uint64_t rng_size = in.value<uint64_t>();
        const char * rng_buf = (const char *) in.take(LLAMA_V3_MAX_RNG_STATE);
        if (rng_size > LLAMA_V3_MAX_RNG_STATE) {
            throw std::runtime_error(llama_v3_format("state data: generator text of %llu bytes is longer than %d",
                                                     (unsigned long long) rng_size, LLAMA_V3_MAX_RNG_STATE));
        }
        std::istringstream rng_ss(std::string(rng_buf, rng_size));
        rng_ss >> rng;
        if (rng_ss.fail()) {
            throw std::runtime_error("state data: the generator text does not parse");
        }
    }

    // logits
    const uint64_t logits_cap = in.value<uint64_t>();
    const uint64_t logits_size = in.value<uint64_t>();
    if (logits_cap != ctx->logits.capacity()) {
        throw std::runtime_error(llama_v3_format("state data: logits capacity %llu, the context has %zu",
                                                 (unsigned long long) logits_cap, ctx->logits.capacity()));
    }
    if (logits_size > logits_cap) {
        throw std::runtime_error(llama_v3_format("state data: %llu logits exceed their capacity %llu",
                                                 (unsigned long long) logits_size, (unsigned long long) logits_cap));
    }
    const uint8_t * logits_src = in.take(logits_cap * sizeof(float));

    // embedding
    const uint64_t embedding_size = in.value<uint64_t>();
    if (embedding_size != ctx->embedding.capacity()) {
        throw std::runtime_error(llama_v3_format("state data: embedding of %llu floats, the context keeps %zu",
                                                 (unsigned long long) embedding_size, ctx->embedding.capacity()));
    }
    const uint8_t * embedding_src = in.take(embedding_size * sizeof(float));

    // KV cache
    const uint64_t kv_size = in.value<uint64_t>();
    const int32_t kv_ntok = in.value<int32_t>();
    const uint8_t * k_block = nullptr;
    const uint8_t * v_block = nullptr;
    const auto & hparams = ctx->model.hparams;
    // The count becomes the cache's fill even when no cache data comes with it, and the next save
    // or evaluation reads that many positions.
    if (kv_ntok < 0 || kv_ntok > (int64_t) hparams.n_ctx) {
        throw std::runtime_error(
            llama_v3_format("state data: %d cached positions in a context of %u", kv_ntok, hparams.n_ctx));
    }
    if (kv_size) {
        if (kv_size != ctx->kv_self.buf.size) {
            throw std::runtime_error(llama_v3_format("state data: KV cache of %llu bytes, the context has %zu",
                                                     (unsigned long long) kv_size, ctx->kv_self.buf.size));
        }
        const size_t elt_size = ggml_v3_element_size(ctx->kv_self.k);
        const size_t block_bytes = elt_size * hparams.n_embd_gqa() * (size_t) kv_ntok * hparams.n_layer;
        k_block = in.take(block_bytes);
        v_block = in.take(block_bytes);
    }

    // every check passed: the context changes now
    ctx->rng = rng;
    ctx->logits.resize(logits_size);
    if (logits_size) {
        memcpy(ctx->logits.data(), logits_src, logits_size * sizeof(float));
    }
    if (embedding_size) {
        memcpy(ctx->embedding.data(), embedding_src, embedding_size * sizeof(float));
    }
    if (kv_size && kv_ntok > 0) {
        llama_v3_copy_kv(ctx, kv_ntok, const_cast<uint8_t *>(k_block), const_cast<uint8_t *>(v_block), true);
    }
    ctx->kv_self.n = kv_ntok;
    return in.read;
}

bool llama_v3_load_session_file_internal(struct llama_v3_context * ctx, const char * path_session,
                                         llama_v3_token * tokens_out, size_t n_token_capacity,
                                         size_t * n_token_count_out) {
    llama_v3_file file(path_session, "rb");

    {
        const uint32_t magic = file.read_u32();
        const uint32_t version = file.read_u32();
        if (magic != LLAMA_V3_SESSION_MAGIC || version != LLAMA_V3_SESSION_VERSION) {
            LLAMA_V3_LOG_ERROR("%s : unknown (magic, version) for session file: %08x, %08x\n", __func__, magic,
                               version);
            return false;
        }
        llama_v3_hparams session_hparams;
        file.read_raw(&session_hparams, sizeof(llama_v3_hparams));
        if (memcmp(&ctx->model.hparams, &session_hparams, sizeof(llama_v3_hparams)) != 0) {
            LLAMA_V3_LOG_INFO("%s : model hparams didn't match from session file!\n", __func__);
            return false;
        }
    }

    {
        const uint32_t n_token_count = file.read_u32();
        if (n_token_count > n_token_capacity) {
            LLAMA_V3_LOG_ERROR("%s : token count in session file exceeded capacity! %u > %zu\n", __func__,
                               n_token_count, n_token_capacity);
            return false;
        }
        file.read_raw(tokens_out, sizeof(llama_v3_token) * n_token_count);
        *n_token_count_out = n_token_count;
    }

    {
        const size_t n_state_size_cur = file.size - file.tell();
        const size_t n_state_size_max = llama_v3_get_state_size(ctx);
        if (n_state_size_cur > n_state_size_max) {
            LLAMA_V3_LOG_ERROR("%s : the state size in session file is too big! max %zu, got %zu\n", __func__,
                               n_state_size_max, n_state_size_cur);
            return false;
        }
        std::vector<uint8_t> state_data(n_state_size_max);
        file.read_raw(state_data.data(), n_state_size_cur);
        // A file cut inside its state must not restore the zeros behind what it holds.
        llama_v3_set_state_data_internal(ctx, state_data.data(), n_state_size_cur);
    }
    return true;
}

} // namespace

size_t llama_v3_get_state_size(const struct llama_v3_context * ctx) {
    return k_state_fixed_bytes + ctx->logits.capacity() * sizeof(float) +
           ctx->embedding.size() * sizeof(float) + ctx->kv_self.buf.size;
}

void llama_v3_copy_state_data_internal(struct llama_v3_context * ctx, llama_v3_data_context * data_ctx) {
    // generator, as its standard text in a fixed-size field
    {
        std::ostringstream rng_ss;
        rng_ss << ctx->rng;
        const std::string rng_str = rng_ss.str();
        const uint64_t rng_size = rng_str.size();
        LLAMA_V3_ASSERT(rng_size <= LLAMA_V3_MAX_RNG_STATE);
        std::vector<char> rng_buf(LLAMA_V3_MAX_RNG_STATE, 0);
        memcpy(rng_buf.data(), rng_str.data(), rng_size);
        data_ctx->write(&rng_size, sizeof(rng_size));
        data_ctx->write(rng_buf.data(), LLAMA_V3_MAX_RNG_STATE);
    }

    // logits, padded with zeros to their capacity
    {
        const uint64_t logits_cap = ctx->logits.capacity();
        const uint64_t logits_size = ctx->logits.size();
        data_ctx->write(&logits_cap, sizeof(logits_cap));
        data_ctx->write(&logits_size, sizeof(logits_size));
        if (logits_size) {
            data_ctx->write(ctx->logits.data(), logits_size * sizeof(float));
        }
        const size_t padding_size = (logits_cap - logits_size) * sizeof(float);
        if (padding_size > 0) {
            std::vector<uint8_t> padding(padding_size, 0);
            data_ctx->write(padding.data(), padding_size);
        }
    }

    {
        const uint64_t embedding_size = ctx->embedding.size();
        data_ctx->write(&embedding_size, sizeof(embedding_size));
        if (embedding_size) {
            data_ctx->write(ctx->embedding.data(), embedding_size * sizeof(float));
        }
    }

    // only the filled positions of the cache
    {
        const auto & hparams = ctx->model.hparams;
        const uint64_t kv_size = ctx->kv_self.buf.size;
        const int32_t kv_ntok = llama_v3_get_kv_cache_token_count(ctx);
        data_ctx->write(&kv_size, sizeof(kv_size));
        data_ctx->write(&kv_ntok, sizeof(kv_ntok));
        if (kv_size && kv_ntok > 0) {
            const size_t block_bytes =
                ggml_v3_element_size(ctx->kv_self.k) * hparams.n_embd_gqa() * (size_t) kv_ntok * hparams.n_layer;
            std::vector<uint8_t> kout(block_bytes, 0);
            std::vector<uint8_t> vout(block_bytes, 0);
            llama_v3_copy_kv(ctx, kv_ntok, kout.data(), vout.data(), false);
            data_ctx->write(kout.data(), kout.size());
            data_ctx->write(vout.data(), vout.size());
        }
    }
}

// The copy needs temporary memory (the generator's text, the cache blocks); when the host refuses
// it, the failure is logged and reads as 0 bytes, which no complete image is.
size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst) {
    try {
        llama_v3_data_buffer_context data_ctx(dst);
        llama_v3_copy_state_data_internal(ctx, &data_ctx);
        return data_ctx.get_size_written();
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", __func__, err.what());
        return 0;
    }
}

// A refused image leaves the context as it was and reads as 0 bytes (a valid one is never shorter
// than its fixed fields).
size_t llama_v3_set_state_data(struct llama_v3_context * ctx, uint8_t * src) {
    try {
        return llama_v3_set_state_data_internal(ctx, src, llama_v3_get_state_size(ctx));
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", __func__, err.what());
        return 0;
    }
}

bool llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session,
                                llama_v3_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        return llama_v3_load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity,
                                                   n_token_count_out);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error loading session file: %s\n", err.what());
        return false;
    }
}

// A failure to open or write is logged and reported as false (nothing may leave a C function as an
// exception); a file written up to the failure stays on disk.
bool llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session,
                                const llama_v3_token * tokens, size_t n_token_count) {
    try {
        llama_v3_file file(path_session, "wb");
        file.write_u32(LLAMA_V3_SESSION_MAGIC);
        file.write_u32(LLAMA_V3_SESSION_VERSION);
        file.write_raw(&ctx->model.hparams, sizeof(llama_v3_hparams));
        file.write_u32((uint32_t) n_token_count);
        file.write_raw(tokens, sizeof(llama_v3_token) * n_token_count);

        llama_v3_data_file_context data_ctx(&file);
        llama_v3_copy_state_data_internal(ctx, &data_ctx);
        // the tail of the state is still buffered; a file cut short there is no saved session
        file.flush();
        return true;
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", __func__, err.what());
        return false;
    }
}
