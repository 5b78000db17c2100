// The GGUF reader: tensor descriptions only, through the container reader in no-allocation mode
// (which validates the header), each tensor's data range checked against the file; key-value
// metadata is not looked at.
#include "model/gguf-owner.h"
#include "model/model-loader.h"
#include "tensor/work-context.h"
#include "util/log.h"

#include "gguf.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

bool is_gguf_file(const std::string & path) {
    FILE * f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char magic[4];
    const bool ok = fread(magic, 1, sizeof(magic), f) == sizeof(magic) && memcmp(magic, GGUF_MAGIC, 4) == 0;
    fclose(f);
    return ok;
}

bool ModelLoader::init_from_gguf_file(const std::string & path, const std::string & prefix) {
    log_message("init from '%s'", path.c_str());
    const size_t file_index = files_.size();
    files_.push_back(path);

    ggml_context *   meta_ctx = nullptr;
    gguf_init_params params   = {true, &meta_ctx};
    // Both freed however the reading ends: a record that fails to allocate throws, and the
    // description context left behind would keep one of the process's context slots.
    const sd_gguf_ptr    gguf(gguf_init_from_file(path.c_str(), params));
    const sd_context_ptr meta(meta_ctx);
    if (gguf == nullptr) {
        log_message("failed to open '%s'", path.c_str());
        return false;
    }
    // The reader reads no data in this mode, so nothing has matched the tensors' ranges against the
    // file: a size no file backs would otherwise be recorded, and overflow the sizing of the load.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        log_message("failed to open '%s'", path.c_str());
        return false;
    }
    const uint64_t file_size  = (uint64_t) st.st_size;
    const size_t   data_start = gguf_get_data_offset(gguf.get());
    const int    n_tensors  = gguf_get_n_tensors(gguf.get());
    // The reader makes one description per tensor, in the file's order: walked in step, since a
    // search by name for each would make a file of many tensors quadratic.
    ggml_tensor * desc = ggml_get_first_tensor(meta.get());
    for (int i = 0; i < n_tensors; ++i, desc = ggml_get_next_tensor(meta.get(), desc)) {
        const char * name = gguf_get_tensor_name(gguf.get(), i);
        // The tensor record keeps only GGML_MAX_NAME - 1 bytes of a name, so a longer one would no
        // longer be the description's.
        if (strlen(name) >= GGML_MAX_NAME) {
            log_message("tensor name '%s' is too long (%d bytes at most): '%s'", name, GGML_MAX_NAME - 1, path.c_str());
            return false;
        }
        TensorStorage       ts;
        ts.name   = prefix + name;
        ts.type   = desc->type;
        ts.n_dims = ggml_n_dims(desc);
        for (int d = 0; d < ts.n_dims; ++d) {
            ts.ne[d] = desc->ne[d];
        }
        ts.file_index = file_index;
        ts.offset     = data_start + gguf_get_tensor_offset(gguf.get(), i);
        GGML_ASSERT(ts.nbytes() == ggml_nbytes(desc));
        if (ts.offset > file_size || ts.nbytes() > file_size - ts.offset) {
            log_message("tensor '%s' lies past the end of '%s'", name, path.c_str());
            return false;
        }
        storages_.push_back(ts);
    }
    return true;
}
