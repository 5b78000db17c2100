// clip_model_load and clip_free: a projector file into a clip_context. The metadata is read and
// checked first (keys, hyper-parameters, every tensor's shape), so a bad file is refused before
// any weight memory is taken; then the weights are read into one backend buffer and the compute
// memory of one image's graph is reserved. Errors are raised inside and reported at the boundary.
#include "graph/clip-graph.h"
#include "model/clip-model.h"

#include "ggml-cuda.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

const char * k_fn = "clip_model_load";

constexpr double k_mib = 1024.0 * 1024.0;

struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};

projector_type projector_of(const gguf_context * meta) {
    std::string name;
    if (!clip_read_str(meta, "clip.projector_type", name)) {
        return gguf_find_tensor(meta, "mm.3.weight") >= 0 ? PROJECTOR_MLP_NORM : PROJECTOR_MLP;
    }
    for (projector_type kind : {PROJECTOR_MLP, PROJECTOR_LDP, PROJECTOR_LDPV2}) {
        if (name == clip_projector_name(kind)) {
            // Only a file that leaves the kind unnamed or names "mlp" may turn out to normalise.
            if (kind == PROJECTOR_MLP && gguf_find_tensor(meta, "mm.3.weight") >= 0) {
                return PROJECTOR_MLP_NORM;
            }
            return kind;
        }
    }
    return PROJECTOR_UNKNOWN;
}

void init_backend(clip_context & ctx) {
    ctx.backend.reset(ggml_backend_cuda_init(0));
    if (ctx.backend) {
        fprintf(stderr, "%s: CLIP using CUDA backend\n", k_fn);
        return;
    }
    ctx.backend.reset(ggml_backend_cpu_init());
    if (!ctx.backend) {
        throw std::runtime_error(clip_format("%s: failed to initialise the CPU backend\n", k_fn));
    }
    fprintf(stderr, "%s: CLIP using CPU backend\n", k_fn);
}

// Tensor records of the same types, shapes and names as the file's, without data.
void make_weight_records(clip_context & ctx, ggml_context * meta) {
    const gguf_context * gguf      = ctx.gguf_meta.get();
    const int            n_tensors = gguf_get_n_tensors(gguf);
    const ggml_init_params params  = {(size_t(n_tensors) + 1) * ggml_tensor_overhead(), nullptr, true};
    ctx.weights_ctx.reset(ggml_init(params));
    if (!ctx.weights_ctx) {
        throw std::runtime_error(clip_format("%s: ggml_init() failed\n", k_fn));
    }
    // The reader makes one record per description in file order, so the records are walked in
    // step with the descriptions: a search by name for each would make this quadratic.
    ggml_tensor * src = ggml_get_first_tensor(meta);
    for (int i = 0; i < n_tensors; i++, src = ggml_get_next_tensor(meta, src)) {
        ggml_tensor * cur = ggml_dup_tensor(ctx.weights_ctx.get(), src);
        ggml_set_name(cur, gguf_get_tensor_name(gguf, i));
    }
}

// A record keeps GGML_MAX_NAME - 1 characters of a name, so a longer name in the file finds no
// record (or another tensor's); everything after the reader looks tensors up by the file's names.
void check_tensor_names(const gguf_context * gguf) {
    for (int i = 0; i < gguf_get_n_tensors(gguf); i++) {
        const char * name = gguf_get_tensor_name(gguf, i);
        if (strlen(name) >= GGML_MAX_NAME) {
            throw std::runtime_error(clip_format("%s: tensor name '%.*s...' has %zu characters, more than the %d a "
                                                 "tensor holds\n", k_fn, GGML_MAX_NAME - 1, name, strlen(name),
                                                 GGML_MAX_NAME - 1));
        }
    }
}

// Reads every tensor's bytes into the weights buffer. The reader does not look at the data
// section, so each tensor is checked to lie inside the file before anything is read.
void read_weights(clip_context & ctx, const char * fname) {
    const gguf_context * gguf = ctx.gguf_meta.get();
    std::unique_ptr<FILE, file_closer> file(ggml_fopen(fname, "rb"));
    if (!file) {
        throw std::runtime_error("cannot open model file for loading tensors\n");
    }
    if (fseeko(file.get(), 0, SEEK_END) != 0) {
        throw std::runtime_error(clip_format("%s: cannot size %s\n", k_fn, fname));
    }
    const uint64_t file_size = uint64_t(ftello(file.get()));
    const uint64_t data      = gguf_get_data_offset(gguf);
    const int      n_tensors = gguf_get_n_tensors(gguf);
    // The records lie in the descriptions' order (make_weight_records).
    ggml_context * weights = ctx.weights_ctx.get();
    ggml_tensor * rec = ggml_get_first_tensor(weights);
    for (int i = 0; i < n_tensors; i++, rec = ggml_get_next_tensor(weights, rec)) {
        const uint64_t offset = gguf_get_tensor_offset(gguf, i);
        const uint64_t nbytes = ggml_nbytes(rec);
        if (data > file_size || offset > file_size - data || nbytes > file_size - data - offset) {
            throw std::runtime_error(clip_format("%s: tensor %s (%llu bytes at %llu) lies past the end of the file "
                                                 "(%llu bytes)\n", k_fn, rec->name, (unsigned long long) nbytes,
                                                 (unsigned long long) (data + offset), (unsigned long long) file_size));
        }
    }

    ctx.weights_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.weights_ctx.get(), ctx.backend.get()));
    if (!ctx.weights_buffer) {
        throw std::runtime_error(clip_format("%s: failed to allocate the weights buffer\n", k_fn));
    }
    ggml_backend_buffer_set_usage(ctx.weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const bool is_host = ggml_backend_buffer_is_host(ctx.weights_buffer.get());

    std::vector<uint8_t> staging;
    ggml_tensor * t = ggml_get_first_tensor(weights);
    for (int i = 0; i < n_tensors; i++, t = ggml_get_next_tensor(weights, t)) {
        const size_t  nbytes = ggml_nbytes(t);
        if (fseeko(file.get(), off_t(data + gguf_get_tensor_offset(gguf, i)), SEEK_SET) != 0) {
            throw std::runtime_error(clip_format("%s: failed to seek for tensor %s\n", k_fn, t->name));
        }
        if (!is_host) {
            staging.resize(nbytes);
        }
        void * dst = is_host ? t->data : staging.data();
        if (fread(dst, 1, nbytes, file.get()) != nbytes) {
            throw std::runtime_error(clip_format("%s: failed to read tensor %s\n", k_fn, t->name));
        }
        if (!is_host) {
            ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
        }
    }
}

// Graph memory and allocator, reserved for a batch of one image so that encoding grows nothing.
void reserve_compute(clip_context & ctx) {
    ctx.graph_size = clip_graph_size(ctx);
    ctx.compute_meta.resize(ggml_tensor_overhead() * ctx.graph_size + ggml_graph_overhead_custom(ctx.graph_size, false));
    ctx.allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(ctx.backend.get())));
    if (!ctx.allocator) {
        throw std::runtime_error(clip_format("%s: failed to create the graph allocator\n", k_fn));
    }
    ggml_cgraph * gf = clip_build_graph(ctx, 1);
    if (!ggml_gallocr_reserve(ctx.allocator.get(), gf)) {
        throw std::runtime_error(clip_format("%s: failed to reserve the compute memory\n", k_fn));
    }
    fprintf(stderr, "%s: compute allocated memory: %.2f MB\n", k_fn,
            double(ggml_gallocr_get_buffer_size(ctx.allocator.get(), 0)) / k_mib);
}

std::unique_ptr<clip_context> load(const char * fname, int verbosity) {
    ggml_context * meta_raw = nullptr;
    gguf_context * gguf     = gguf_init_from_file(fname, {/*no_alloc =*/ true, &meta_raw});
    if (gguf == nullptr) {
        throw std::runtime_error(clip_format("%s: failed to load CLIP model from %s. Does this file exist?\n", k_fn, fname));
    }
    auto ctx = std::make_unique<clip_context>();
    ctx->gguf_meta.reset(gguf);
    std::unique_ptr<ggml_context, clip_ggml_deleter> meta(meta_raw);

    check_tensor_names(gguf);
    clip_print_metadata(gguf, meta.get(), fname, verbosity);
    size_t model_size = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(meta.get()); t != nullptr; t = ggml_get_next_tensor(meta.get(), t)) {
        model_size += ggml_nbytes(t);
    }

    ctx->projector = projector_of(gguf);
    init_backend(*ctx);

    ctx->has_text_encoder    = clip_read_bool(gguf, "clip.has_text_encoder");
    ctx->has_vision_encoder  = clip_read_bool(gguf, "clip.has_vision_encoder");
    ctx->has_llava_projector = clip_read_bool(gguf, "clip.has_llava_projector", false);
    if (!ctx->has_llava_projector || !ctx->has_vision_encoder || ctx->has_text_encoder) {
        throw std::runtime_error(clip_format("%s: only a vision encoder with a LLaVA projector is supported (text "
                                             "encoder %d, vision encoder %d, LLaVA projector %d)\n", k_fn,
                                             ctx->has_text_encoder, ctx->has_vision_encoder,
                                             ctx->has_llava_projector));
    }
    ctx->use_gelu = clip_read_bool(gguf, "clip.use_gelu");

    const int n_tensors = gguf_get_n_tensors(gguf);
    if (verbosity >= 1) {
        fprintf(stderr, "%s: text_encoder:   %d\n", k_fn, ctx->has_text_encoder);
        fprintf(stderr, "%s: vision_encoder: %d\n", k_fn, ctx->has_vision_encoder);
        fprintf(stderr, "%s: llava_projector:  %d\n", k_fn, ctx->has_llava_projector);
        fprintf(stderr, "%s: model size:     %.2f MB\n", k_fn, double(model_size) / k_mib);
        fprintf(stderr, "%s: metadata size:  %.2f MB\n", k_fn, double(ggml_get_mem_size(meta.get())) / k_mib);
    }
    fprintf(stderr, "%s: params backend buffer size = % 6.2f MB (%i tensors)\n", k_fn, double(model_size) / k_mib,
            n_tensors);

    make_weight_records(*ctx, meta.get());
    meta.reset();

    clip_read_hparams(*ctx);
    if (verbosity >= 2) {
        clip_print_hparams(*ctx);
    }
    clip_check_hparams(*ctx);
    clip_bind_tensors(*ctx);

    read_weights(*ctx, fname);
    reserve_compute(*ctx);
    return ctx;
}

}  // namespace

const char * clip_projector_name(projector_type kind) {
    switch (kind) {
        case PROJECTOR_MLP:   return "mlp";
        case PROJECTOR_LDP:   return "ldp";
        case PROJECTOR_LDPV2: return "ldpv2";
        default:              return "";
    }
}

clip_context * clip_model_load(const char * fname, int verbosity) {
    if (fname == nullptr) {
        fprintf(stderr, "%s: failed to load: no file name\n", k_fn);
        return nullptr;
    }
    try {
        return load(fname, verbosity).release();
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: failed to load %s: out of memory\n", k_fn, fname);
    } catch (const std::exception & e) {
        const size_t n = strlen(e.what());
        fprintf(stderr, "%s%s", e.what(), n > 0 && e.what()[n - 1] == '\n' ? "" : "\n");
    }
    return nullptr;
}

void clip_free(clip_context * ctx) {
    delete ctx;
}
