// GGUF export: a filled loader's tensors, processed and converted through the loading path, into
// one host-memory context registered with an empty GGUF context, then written with their data.
// The output carries the internal names and no key-value metadata.
#include "imagegen.h"
#include "model/gguf-owner.h"
#include "model/model-loader.h"
#include "model/tensor-convert.h"
#include "tensor/work-context.h"
#include "util/log.h"

#include "ggml-backend.h"
#include "gguf.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <sys/stat.h>

namespace {

struct backend_deleter {
    void operator()(ggml_backend * backend) const { ggml_backend_free(backend); }
};

} // namespace

bool ModelLoader::save_to_gguf_file(const std::string & path, ggml_type type) {
    if (type != GGML_TYPE_COUNT && !is_convertible_destination(type)) {
        log_message("cannot export to type %s", (unsigned) type < GGML_TYPE_COUNT ? ggml_type_name(type) : "?");
        return false;
    }
    // For its alignment only; freed however the export ends.
    const std::unique_ptr<ggml_backend, backend_deleter> backend_owner(ggml_backend_cpu_init());
    ggml_backend_t                                       backend = backend_owner.get();
    if (backend == nullptr) {
        log_message("ggml_backend_cpu_init failed");
        return false;
    }
    const size_t n_tensors = std::max(storages_.size(), processed_storages(false).size());
    const size_t mem_size  = n_tensors * ggml_tensor_overhead() + (size_t) get_params_mem_size(backend, type) + (1u << 20);
    log_message("model tensors mem size: %.2fMB", mem_size / 1024.0 / 1024.0);

    // Both freed however the export ends: the messages and records on the way can throw.
    ggml_init_params     params = {mem_size, nullptr, false};
    const sd_context_ptr ctx_owner(ggml_init(params));
    const sd_gguf_ptr    gguf_owner(gguf_init_empty());
    ggml_context *       ctx  = ctx_owner.get();
    gguf_context *       gguf = gguf_owner.get();
    if (ctx == nullptr) {
        log_message("cannot allocate %zu bytes for the exported tensors", mem_size);
        return false;
    }

    auto on_new_tensor = [&](const TensorStorage & ts, ggml_tensor ** dst) -> bool {
        // Longer names would be cut by the tensor record and could collide in the output.
        if (ts.name.size() >= GGML_MAX_NAME) {
            log_message("tensor name '%s' is too long for GGUF (%d bytes at most)", ts.name.c_str(), GGML_MAX_NAME - 1);
            return false;
        }
        // The record's name ends at a zero byte: the rest would be lost and the cut name could be
        // another tensor's, which the GGUF context cannot hold twice.
        if (ts.name.find('\0') != std::string::npos) {
            log_message("tensor name '%s' has a zero byte, which GGUF cannot store", ts.name.c_str());
            return false;
        }
        // GGUF has no zero extents: the writer would find no data and a reader would refuse the file.
        if (ts.element_count() == 0) {
            log_message("tensor '%s' has no elements, which GGUF cannot store", ts.name.c_str());
            return false;
        }
        const ggml_type t      = storage_type_for(type, ts.type, ts.ne[0]);
        const int       n_dims = std::min(std::max(ts.n_dims, 1), GGML_MAX_DIMS);
        ggml_tensor *   tensor = ggml_new_tensor(ctx, t, n_dims, ts.ne);
        if (tensor == nullptr) {
            log_message("ggml_new_tensor failed");
            return false;
        }
        ggml_set_name(tensor, ts.name.c_str());
        *dst = tensor;
        gguf_add_tensor(gguf, tensor);
        return true;
    };
    const bool is_loaded = load_tensors(on_new_tensor, backend);
    log_message("load tensors done");
    log_message("trying to save tensors to %s", path.c_str());

    return is_loaded && gguf_write_to_file(gguf, path.c_str(), false);
}

namespace {

// Whether both paths name one existing file (by device and inode: a link counts).
bool is_same_file(const char * a, const char * b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

bool convert(const char * input_path, const char * vae_path, const char * output_path, enum ggml_type output_type) {
    if (input_path == nullptr || output_path == nullptr) {
        log_message("convert: no input or output path");
        return false;
    }
    // Writing an input would truncate it, and a failed write would then remove it.
    const bool has_vae = vae_path != nullptr && vae_path[0] != '\0';
    if (is_same_file(output_path, input_path) || (has_vae && is_same_file(output_path, vae_path))) {
        log_message("convert: output file %s is an input file", output_path);
        return false;
    }
    try {
        ModelLoader loader;
        if (!loader.init_from_file(input_path)) {
            log_message("init model loader from file failed: '%s'", input_path);
            return false;
        }
        if (has_vae && !loader.init_from_file(vae_path, "vae.")) {
            log_message("init model loader from file failed: '%s'", vae_path);
            return false;
        }
        return loader.save_to_gguf_file(output_path, output_type);
    } catch (const std::exception & e) {
        log_message("convert failed: %s", e.what());
        return false;
    }
}
