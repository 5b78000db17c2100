// Reading a LoRA adapter file's index (see lora-file.h). Every size is checked before it is
// used: a record cannot point its data outside the file or make a size wrap, so the factor
// reads later never go past what the file holds.
#include "lora/lora-file.h"

#include "llama-impl.h"
#include "loader/llama-file.h"

#include <cstring>

namespace {

// Messages name the applying function: this is one of its passes.
constexpr const char * k_func = "llama_apply_lora_from_file_internal";

constexpr size_t k_data_alignment = 32;
constexpr int32_t k_max_name_len  = 127;

int32_t read_i32(const llama_file & file) {
    int32_t v;
    file.read_raw(&v, sizeof(v));
    return v;
}

bool is_lora_name(const std::string & name) {
    static const size_t suffix_len = strlen(".loraA");
    if (name.size() <= suffix_len) {
        return false;
    }
    const std::string suffix = name.substr(name.size() - suffix_len);
    return suffix == ".loraA" || suffix == ".loraB";
}

// One record's description; the file is left at the record's data end.
bool read_record(const llama_file & file, lora_tensor_meta & meta) {
    const int32_t n_dims   = read_i32(file);
    const int32_t name_len = read_i32(file);
    const int32_t ftype    = read_i32(file);
    if (n_dims != 1 && n_dims != 2) {
        llama_log_error("%s: unsupported tensor dimension %d\n", k_func, n_dims);
        return false;
    }
    meta.ne[0] = 1;
    meta.ne[1] = 1;
    for (int i = 0; i < n_dims; ++i) {
        meta.ne[i] = read_i32(file);
    }
    if (name_len < 0 || name_len > k_max_name_len) {
        llama_log_error("%s: invalid tensor name length %d (at most %d)\n", k_func, name_len, k_max_name_len);
        return false;
    }
    char name[k_max_name_len + 1] = {};
    file.read_raw(name, (size_t) name_len);
    meta.name.assign(name, (size_t) name_len);
    if (!is_lora_name(meta.name)) {
        llama_log_error("%s: error: '%s' is not a lora tensor\n", k_func, meta.name.c_str());
        return false;
    }
    switch (ftype) {
        case 0: meta.type = GGML_TYPE_F32; break;
        case 1: meta.type = GGML_TYPE_F16; break;
        default:
            llama_log_error("%s: invalid tensor data type '%d'\n", k_func, ftype);
            return false;
    }
    if (meta.ne[0] < 1 || meta.ne[1] < 1) {
        llama_log_error("%s: tensor '%s' has invalid size [%d, %d]\n", k_func, meta.name.c_str(), meta.ne[0],
                        meta.ne[1]);
        return false;
    }

    const size_t row_size = ggml_row_size(meta.type, meta.ne[0]);
    meta.offset = GGML_PAD(file.tell(), k_data_alignment);
    size_t end = 0;
    if (__builtin_mul_overflow(row_size, (size_t) meta.ne[1], &meta.nbytes) ||
        __builtin_add_overflow(meta.offset, meta.nbytes, &end) || end > file.size) {
        llama_log_error("%s: tensor '%s' data of [%d, %d] values runs past the end of the file\n", k_func,
                        meta.name.c_str(), meta.ne[0], meta.ne[1]);
        return false;
    }
    file.seek(end, SEEK_SET);
    return true;
}

} // namespace

bool lora_read_header(const llama_file & file, lora_file_index & index) {
    const uint32_t magic = file.read_u32();
    if (magic != k_lora_file_magic) {
        llama_log_error("%s: bad file magic\n", k_func);
        return false;
    }
    const uint32_t version = file.read_u32();
    if (version != k_lora_file_version) {
        llama_log_error("%s: unsupported file version\n", k_func);
        return false;
    }
    index.r     = read_i32(file);
    index.alpha = read_i32(file);
    // the scaling divides by r: a rank of 0 would put infinities into every weight
    if (index.r <= 0) {
        llama_log_error("%s: invalid rank r = %d (must be at least 1)\n", k_func, index.r);
        return false;
    }
    return true;
}

bool lora_read_records(const llama_file & file, lora_file_index & index) {
    while (file.tell() < file.size) {
        lora_tensor_meta meta;
        if (!read_record(file, meta)) {
            return false;
        }
        index.tensors.emplace(meta.name, meta);
    }
    return true;
}
