// Streaming tensor data from the recorded files into destination tensors, file by file: each
// processed record goes to the tensor its callback picks, read straight into host tensors of the
// stored type and converted (BF16 widened, types changed) otherwise. Every byte range is checked
// against its file or archive member, and a short read or failed conversion fails the load.
#include "model/model-loader.h"
#include "model/tensor-convert.h"
#include "model/tensor-preprocess.h"
#include "model/zip-reader.h"
#include "util/log.h"
#include "util/strings.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// One source file open for loading: a plain file, or also an archive whose members hold the data.
struct open_source {
    std::string                path;
    file_ptr                   file;
    int64_t                    size = 0;
    std::unique_ptr<ZipReader> zip;

    bool read(const TensorStorage & ts, void * target) const {
        const uint64_t n = ts.stored_nbytes();
        if (ts.zip_entry >= 0) {
            if (zip == nullptr || (size_t) ts.zip_entry >= zip->entries().size()) {
                log_message("tensor '%s' names no member of '%s'", ts.name.c_str(), path.c_str());
                return false;
            }
            return zip->read_range((size_t) ts.zip_entry, ts.offset, target, n);
        }
        const bool ok = ts.offset <= (uint64_t) size && n <= (uint64_t) size - ts.offset &&
                        fseeko(file.get(), (off_t) ts.offset, SEEK_SET) == 0 &&
                        (n == 0 || fread(target, 1, n, file.get()) == n);
        if (!ok) {
            log_message("read tensor data failed: '%s'", path.c_str());
        }
        return ok;
    }
};

// A 2.x text encoder's last layer may be missing from the files and still run (a request that skips
// no layer): zeros make it pass its input through instead of computing with whatever the buffer held.
void zero_tensor(ggml_tensor * t) {
    const size_t n = ggml_nbytes(t);
    if (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer)) {
        if (t->data != nullptr) {
            memset(t->data, 0, n);
        }
        return;
    }
    const std::vector<uint8_t> zeros(n, 0);
    ggml_backend_tensor_set(t, zeros.data(), 0, n);
}

void widen_bf16_in_place(const TensorStorage & ts, void * data) {
    if (ts.is_bf16) {
        bf16_to_f32_vec((const uint16_t *) data, (float *) data, ts.element_count());
    }
}

// Reads one record into its destination, converting on the way.
bool load_one(const open_source & src, const TensorStorage & ts, ggml_tensor * dst, std::vector<uint8_t> & read_buf,
              std::vector<uint8_t> & convert_buf) {
    GGML_ASSERT(ggml_nelements(dst) == ts.element_count());
    if (ts.element_count() == 0) {
        return true;
    }
    const bool    is_host = dst->buffer == nullptr || ggml_backend_buffer_is_host(dst->buffer);
    const int64_t per_row = ts.ne[0];
    const int64_t rows    = per_row > 0 ? ts.element_count() / per_row : 0;

    if (is_host && dst->data == nullptr) {
        log_message("tensor '%s' has no memory to load into", ts.name.c_str());
        return false;
    }
    if (is_host && ts.type == dst->type) {
        GGML_ASSERT(ggml_nbytes(dst) == ts.nbytes());
        if (!src.read(ts, dst->data)) {
            return false;
        }
        widen_bf16_in_place(ts, dst->data);
        return true;
    }
    read_buf.resize(ts.nbytes());
    if (!src.read(ts, read_buf.data())) {
        return false;
    }
    widen_bf16_in_place(ts, read_buf.data());
    if (is_host) {
        return convert_tensor(read_buf.data(), ts.type, dst->data, dst->type, rows, per_row);
    }
    if (ts.type == dst->type) {
        ggml_backend_tensor_set(dst, read_buf.data(), 0, ggml_nbytes(dst));
        return true;
    }
    convert_buf.resize(ggml_nbytes(dst));
    if (!convert_tensor(read_buf.data(), ts.type, convert_buf.data(), dst->type, rows, per_row)) {
        return false;
    }
    ggml_backend_tensor_set(dst, convert_buf.data(), 0, ggml_nbytes(dst));
    return true;
}

} // namespace

bool ModelLoader::load_tensors(const on_new_tensor_cb_t & on_new_tensor, ggml_backend_t /*backend*/) {
    try {
        const std::vector<TensorStorage> processed = processed_storages(true);
        for (size_t i = 0; i < files_.size(); ++i) {
            open_source src;
            src.path = files_[i];
            log_message("loading tensors from %s", src.path.c_str());
            src.file.reset(fopen(src.path.c_str(), "rb"));
            if (!src.file || fseeko(src.file.get(), 0, SEEK_END) != 0 || (src.size = ftello(src.file.get())) < 0) {
                log_message("failed to open '%s'", src.path.c_str());
                return false;
            }
            bool is_zip = false;
            for (const TensorStorage & ts : storages_) {
                is_zip = is_zip || (ts.file_index == i && ts.zip_entry >= 0);
            }
            if (is_zip && (src.zip = ZipReader::open(src.path)) == nullptr) {
                log_message("failed to open zip '%s'", src.path.c_str());
                return false;
            }
            // Reused by every tensor of the file; they only grow.
            std::vector<uint8_t> read_buf, convert_buf;
            for (const TensorStorage & ts : processed) {
                if (ts.file_index != i) {
                    continue;
                }
                ggml_tensor * dst = nullptr;
                if (!on_new_tensor(ts, &dst)) {
                    log_message("process tensor failed: '%s'", ts.name.c_str());
                    return false;
                }
                if (dst != nullptr && !load_one(src, ts, dst, read_buf, convert_buf)) {
                    log_message("load tensor '%s' failed", ts.name.c_str());
                    return false;
                }
            }
        }
        return true;
    } catch (const std::exception & e) {
        log_message("load tensors failed: %s", e.what());
        return false;
    }
}

bool ModelLoader::load_tensors(std::map<std::string, ggml_tensor *> & tensors, ggml_backend_t backend,
                               const std::set<std::string> & ignore_prefixes) {
    std::set<std::string> seen;
    auto on_new_tensor = [&](const TensorStorage & ts, ggml_tensor ** dst) -> bool {
        seen.insert(ts.name);
        const auto it = tensors.find(ts.name);
        if (it == tensors.end()) {
            for (const std::string & prefix : ignore_prefixes) {
                if (starts_with(ts.name, prefix)) {
                    return true;
                }
            }
            log_message("unknown tensor '%s' in model file", ts.to_string().c_str());
            return true;
        }
        ggml_tensor * t = it->second;
        if (t->ne[0] != ts.ne[0] || t->ne[1] != ts.ne[1] || t->ne[2] != ts.ne[2] || t->ne[3] != ts.ne[3]) {
            log_message("tensor '%s' has wrong shape in model file: got [%" PRId64 ", %" PRId64 ", %" PRId64
                        ", %" PRId64 "], expected [%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 "]",
                        ts.name.c_str(), ts.ne[0], ts.ne[1], ts.ne[2], ts.ne[3], t->ne[0], t->ne[1], t->ne[2],
                        t->ne[3]);
            return false;
        }
        *dst = t;
        return true;
    };
    if (!load_tensors(on_new_tensor, backend)) {
        log_message("load tensors from file failed");
        return false;
    }
    bool is_complete = true;
    for (const auto & entry : tensors) {
        const std::string & name = entry.first;
        const bool is_last_text_layer = contains(name, "cond_stage_model.transformer.text_model.encoder.layers.23");
        if (is_last_text_layer || contains(name, "alphas_cumprod")) {
            // A schedule the file lacks keeps the values the caller computed into it.
            if (is_last_text_layer && seen.count(name) == 0) {
                zero_tensor(entry.second);
            }
            continue;
        }
        if (seen.count(name) == 0) {
            log_message("tensor '%s' not in model file", name.c_str());
            is_complete = false;
        }
    }
    return is_complete;
}

ggml_type storage_type_for(ggml_type wanted, ggml_type own, int64_t ne0) {
    // A block-type record made a 1x1 kernel (its rows now of one value) keeps its bytes but no
    // longer tiles its own blocks either: such a tensor could not be created, so it falls back too.
    const ggml_type type = wanted == GGML_TYPE_COUNT ? own : wanted;
    if (ggml_is_quantized(type) && ne0 % ggml_blck_size(type) != 0) {
        return GGML_TYPE_F16;
    }
    return type;
}

int64_t ModelLoader::get_params_mem_size(ggml_backend_t backend, ggml_type type) const {
    const int64_t alignment = backend != nullptr ? (int64_t) ggml_backend_get_alignment(backend) : 128;
    int64_t       total     = 0;
    for (const TensorStorage & ts : processed_storages(false)) {
        const ggml_type t = storage_type_for(type, ts.type, ts.ne[0]);
        total += alignment + ts.element_count() * (int64_t) ggml_type_size(t) / ggml_blck_size(t);
    }
    return total;
}
