// The mutable state of a llama_v2 context as one byte image (generator text, logits, embedding, the
// filled part of the KV cache) and session files holding an image with the prompt's token ids. The
// cache is copied by a one-thread graph of views, so only the filled positions move. Images and
// session files are outside input: an image is checked whole before any of it is applied.
#include "llama-v2-impl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>

namespace {

// The fixed fields: rng_size, the generator text, logits_cap, logits_size, embedding_size, kv_size
// (8 bytes each but the text) and kv_ntok (4).
constexpr size_t k_state_fixed_bytes = 8 + LLAMA_V2_MAX_RNG_STATE + 8 + 8 + 8 + 8 + 4;

// Copies the first n_tok positions of every layer between the cache and a packed K block at
// k_packed (n_layer x n_tok x n_embd) followed by the V block (n_layer x n_embd x n_tok).
void copy_kv(const llama_v2_context & ctx, uint8_t * k_packed, int n_tok, bool to_cache) {
    const auto & hparams = ctx.model.hparams;
    const auto & kv_self = ctx.model.kv_self;
    const int n_layer = hparams.n_layer;
    const int n_embd = hparams.n_embd;
    const int n_ctx = hparams.n_ctx;
    const size_t elt_size = ggml_v2_element_size(kv_self.k);

    // The graph record first: a refused one then leaves no context slot behind.
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph{});
    gf->n_threads = 1;
    alignas(16) static thread_local char buffer[4096];
    struct ggml_v2_init_params params = { sizeof(buffer), buffer, true };
    struct ggml_v2_context * cpy_ctx = ggml_v2_init(params);
    LLAMA_V2_ASSERT(cpy_ctx != NULL);

    struct ggml_v2_tensor * kpacked = ggml_v2_new_tensor_3d(cpy_ctx, kv_self.k->type, n_embd, n_tok, n_layer);
    kpacked->data = k_packed;
    struct ggml_v2_tensor * vpacked = ggml_v2_new_tensor_3d(cpy_ctx, kv_self.v->type, n_tok, n_embd, n_layer);
    vpacked->data = k_packed + ggml_v2_nbytes(kpacked);

    struct ggml_v2_tensor * k3d =
        ggml_v2_view_3d(cpy_ctx, kv_self.k, n_embd, n_tok, n_layer, elt_size * n_embd, elt_size * n_embd * n_ctx, 0);
    struct ggml_v2_tensor * v3d =
        ggml_v2_view_3d(cpy_ctx, kv_self.v, n_tok, n_embd, n_layer, elt_size * n_ctx, elt_size * n_ctx * n_embd, 0);

    if (to_cache) {
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, kpacked, k3d));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, vpacked, v3d));
    } else {
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, k3d, kpacked));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, v3d, vpacked));
    }
    ggml_v2_graph_compute(cpy_ctx, gf.get());
    ggml_v2_free(cpy_ctx);
}

size_t kv_block_bytes(const llama_v2_context & ctx, int n_tok) {
    const auto & hparams = ctx.model.hparams;
    return 2 * ggml_v2_element_size(ctx.model.kv_self.k) * hparams.n_embd * hparams.n_layer * size_t(n_tok);
}

template <typename T> T read_value(const uint8_t *& in) {
    T v;
    memcpy(&v, in, sizeof(v));
    in += sizeof(v);
    return v;
}

template <typename T> void write_value(uint8_t *& out, T v) {
    memcpy(out, &v, sizeof(v));
    out += sizeof(v);
}

} // namespace

size_t llama_v2_get_state_size(const struct llama_v2_context * ctx) {
    return k_state_fixed_bytes + ctx->logits.capacity() * sizeof(float) + ctx->embedding.size() * sizeof(float) +
           ctx->model.kv_self.buf.size;
}

size_t llama_v2_copy_state_data(struct llama_v2_context * ctx, uint8_t * dst) {
    uint8_t * out = dst;

    // the generator as text, in a fixed-size field
    {
        std::stringstream rng_ss;
        rng_ss << ctx->rng;
        const std::string rng_text = rng_ss.str();
        const size_t rng_size = rng_text.size();
        LLAMA_V2_ASSERT(rng_size <= LLAMA_V2_MAX_RNG_STATE);
        write_value<uint64_t>(out, rng_size);
        memset(out, 0, LLAMA_V2_MAX_RNG_STATE);
        memcpy(out, rng_text.data(), rng_size);
        out += LLAMA_V2_MAX_RNG_STATE;
    }

    // logits; the gap up to the capacity is skipped, not written
    {
        const size_t logits_cap = ctx->logits.capacity();
        const size_t logits_size = ctx->logits.size();
        write_value<uint64_t>(out, logits_cap);
        write_value<uint64_t>(out, logits_size);
        if (logits_size) {
            memcpy(out, ctx->logits.data(), logits_size * sizeof(float));
        }
        out += logits_cap * sizeof(float);
    }

    // embedding
    {
        const size_t embedding_size = ctx->embedding.size();
        write_value<uint64_t>(out, embedding_size);
        if (embedding_size) {
            memcpy(out, ctx->embedding.data(), embedding_size * sizeof(float));
            out += embedding_size * sizeof(float);
        }
    }

    // the filled part of the KV cache
    {
        const size_t kv_size = ctx->model.kv_self.buf.size;
        const int kv_ntok = llama_v2_get_kv_cache_token_count(ctx);
        write_value<uint64_t>(out, kv_size);
        write_value<int32_t>(out, kv_ntok);
        if (kv_size) {
            copy_kv(*ctx, out, kv_ntok, false);
            out += kv_block_bytes(*ctx, kv_ntok);
        }
    }

    const size_t written = out - dst;
    const size_t max_size = llama_v2_get_state_size(ctx);
    LLAMA_V2_ASSERT(written <= max_size);
    return written;
}

namespace {

// Every field is checked against this context before anything is applied: an image of another
// model or context settings (or a damaged one) changes nothing and reads as 0 bytes. An image
// needing more than src_size bytes is refused with `past_end`.
size_t set_state_within(struct llama_v2_context * ctx, const uint8_t * src, size_t src_size, const char * past_end) {
    static const char * const func = "llama_v2_set_state_data";
    const uint8_t * in = src;
    auto refuse = [&](const char * what) {
        fprintf(stderr, "%s: %s; state not restored\n", func, what);
        return size_t(0);
    };

    std::mt19937 rng;
    {
        const uint64_t rng_size = read_value<uint64_t>(in);
        if (rng_size > LLAMA_V2_MAX_RNG_STATE) {
            return refuse("generator text longer than its field");
        }
        std::istringstream rng_ss(std::string((const char *) in, rng_size));
        rng_ss >> rng;
        if (rng_ss.fail()) {
            return refuse("generator text does not parse");
        }
        in += LLAMA_V2_MAX_RNG_STATE;
    }

    const uint64_t logits_cap = read_value<uint64_t>(in);
    const uint64_t logits_size = read_value<uint64_t>(in);
    if (logits_cap != ctx->logits.capacity() || logits_size > logits_cap) {
        return refuse("logits capacity differs from this context's");
    }
    const uint8_t * logits_src = in;
    in += logits_cap * sizeof(float);

    const uint64_t embedding_size = read_value<uint64_t>(in);
    if (embedding_size != ctx->embedding.capacity()) {
        return refuse("embedding size differs from this context's");
    }
    const uint8_t * embedding_src = in;
    in += embedding_size * sizeof(float);

    const uint64_t kv_size = read_value<uint64_t>(in);
    const int32_t kv_ntok = read_value<int32_t>(in);
    if (kv_size != 0 && kv_size != ctx->model.kv_self.buf.size) {
        return refuse("KV cache size differs from this context's");
    }
    if (kv_ntok < 0 || (uint32_t) kv_ntok > ctx->model.hparams.n_ctx || (kv_size != 0 && !ctx->model.kv_self.k)) {
        return refuse("KV token count outside the context");
    }
    const uint8_t * kv_src = in;
    if (kv_size) {
        in += kv_block_bytes(*ctx, kv_ntok);
    }
    const size_t nread = in - src;
    if (nread > std::min(src_size, llama_v2_get_state_size(ctx))) {
        return refuse(past_end);
    }

    ctx->rng = rng;
    ctx->logits.resize(logits_size);
    if (logits_size) {
        memcpy(ctx->logits.data(), logits_src, logits_size * sizeof(float));
    }
    if (embedding_size) {
        memcpy(ctx->embedding.data(), embedding_src, embedding_size * sizeof(float));
    }
    if (kv_size) {
        copy_kv(*ctx, const_cast<uint8_t *>(kv_src), kv_ntok, true);
    }
    ctx->model.kv_self.n = kv_ntok;
    return nread;
}

// The whole state image of a session (the cache with it, gigabytes for a long context) is held in
// memory while a session file is read or written; a host that cannot give it fails the call.
bool allocate_state_image(std::vector<uint8_t> & image, size_t n_bytes, const char * func) {
    try {
        image.resize(n_bytes);
        return true;
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s : failed to allocate %zu bytes for the state\n", func, n_bytes);
        return false;
    }
}

} // namespace

size_t llama_v2_set_state_data(struct llama_v2_context * ctx, const uint8_t * src) {
    return set_state_within(ctx, src, llama_v2_get_state_size(ctx), "image longer than this context's state");
}

bool llama_v2_load_session_file(struct llama_v2_context * ctx, const char * path_session, llama_v2_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    static const char * const func = "llama_v2_load_session_file";
    llama_v2_file file(path_session, "rb");

    // sanity checks
    {
        const uint32_t magic = file.read_u32();
        const uint32_t version = file.read_u32();
        if (magic != LLAMA_V2_SESSION_MAGIC || version != LLAMA_V2_SESSION_VERSION) {
            fprintf(stderr, "%s : unknown (magic, version) for session file: %08x, %08x\n", func, magic, version);
            return false;
        }
        llama_v2_hparams session_hparams;
        file.read_raw(&session_hparams, sizeof(llama_v2_hparams));
        if (memcmp(&session_hparams, &ctx->model.hparams, sizeof(llama_v2_hparams)) != 0) {
            fprintf(stderr, "%s : model hparams didn't match from session file!\n", func);
            return false;
        }
    }

    // load the prompt
    {
        const uint32_t n_token_count = file.read_u32();
        if (n_token_count > n_token_capacity) {
            fprintf(stderr, "%s : token count in session file exceeded capacity! %u > %zu\n", func, n_token_count,
                    n_token_capacity);
            return false;
        }
        file.read_raw(tokens_out, sizeof(llama_v2_token) * n_token_count);
        *n_token_count_out = n_token_count;
    }

    // restore the context state
    {
        const size_t n_state_size_cur = file.size - file.tell();
        const size_t n_state_size_max = llama_v2_get_state_size(ctx);
        if (n_state_size_cur > n_state_size_max) {
            fprintf(stderr, "%s : the state size in session file is too big! max %zu, got %zu\n", func,
                    n_state_size_max, n_state_size_cur);
            return false;
        }
        std::vector<uint8_t> state_data;
        if (!allocate_state_image(state_data, n_state_size_max, func)) {
            return false;
        }
        file.read_raw(state_data.data(), n_state_size_cur);
        // an image that fails its checks restores nothing; a file cut inside its state must not
        // restore the zeros behind what it holds
        if (set_state_within(ctx, state_data.data(), n_state_size_cur, "image runs past the end of the session file") ==
            0) {
            return false;
        }
    }
    return true;
}

bool llama_v2_save_session_file(struct llama_v2_context * ctx, const char * path_session,
                                const llama_v2_token * tokens, size_t n_token_count) {
    llama_v2_file file(path_session, "wb");
    file.write_u32(LLAMA_V2_SESSION_MAGIC);
    file.write_u32(LLAMA_V2_SESSION_VERSION);
    file.write_raw(&ctx->model.hparams, sizeof(llama_v2_hparams));

    // save the prompt
    file.write_u32((uint32_t) n_token_count);
    file.write_raw(tokens, sizeof(llama_v2_token) * n_token_count);

    // save the context state, built in memory first
    {
        const size_t n_state_size_max = llama_v2_get_state_size(ctx);
        std::vector<uint8_t> state_data;
        if (!allocate_state_image(state_data, n_state_size_max, "llama_v2_save_session_file")) {
            return false;
        }
        const size_t n_state_size_cur = llama_v2_copy_state_data(ctx, state_data.data());
        file.write_raw(state_data.data(), n_state_size_cur);
    }
    // the tail of the state is still buffered; a file cut short there is no saved session
    file.flush();
    return true;
}
