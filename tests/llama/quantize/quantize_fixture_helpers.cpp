// Helpers of the quantiser tests (see quantize_fixture.h).
#include "quantize_fixture.h"

#include <filesystem>
#include <sys/stat.h>

namespace quantize_test {

tiny_llama_config tiny_config(uint32_t n_embd, ggml_type matrix_type) {
    tiny_llama_config c;
    c.n_embd      = n_embd;
    c.n_ff        = 256;
    c.n_head      = 4;
    c.n_head_kv   = 2;
    c.n_layer     = 2;
    c.matrix_type = matrix_type;
    return c;
}

gguf_read::gguf_read(const std::string & path) {
    // With no_alloc false the reader also loads the tensor data into a context it creates through
    // ctx_, which this object then owns; pointers from tensor() die with it.
    const gguf_init_params params = { /*no_alloc =*/ false, /*ctx =*/ &ctx_ };
    meta_ = gguf_init_from_file(path.c_str(), params);
}

gguf_read::~gguf_read() {
    gguf_free(meta_);
    if (ctx_ != nullptr) {
        ggml_free(ctx_);
    }
}

ggml_tensor * gguf_read::tensor(const std::string & name) const {
    return ctx_ ? ggml_get_tensor(ctx_, name.c_str()) : nullptr;
}

// Needs ok() to be true, since the key lookup reads meta_. The 64-bit result keeps -1 distinct
// from the u32 value 4294967295.
int64_t gguf_read::u32(const char * key) const {
    const int id = gguf_find_key(meta_, key);
    if (id < 0 || gguf_get_kv_type(meta_, id) != GGUF_TYPE_UINT32) {
        return -1;
    }
    return gguf_get_val_u32(meta_, id);
}

std::vector<float> tiny_values(const tiny_tensor & t, ggml_type stored) {
    int64_t n = 1;
    for (int64_t d : t.ne) {
        n *= d;
    }
    std::vector<float> v(n);
    // Values depend only on the tensor's name and the flat element index, so they can be rebuilt
    // without reading a file.
    const uint32_t h = tiny_name_hash(t.name);
    for (int64_t i = 0; i < n; ++i) {
        v[i] = tiny_value(h, i);
    }
    if (stored == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(n);
        ggml_fp32_to_fp16_row(v.data(), half.data(), n);
        ggml_fp16_to_fp32_row(half.data(), v.data(), n);
    }
    return v;
}

imatrix_map tiny_imatrix(const tiny_gguf & g) {
    imatrix_map m;
    for (const tiny_tensor & t : g.tensors) {
        if (t.ne.size() < 2) {
            continue;
        }
        // Extents {32, 2} give 32 weights; {32, 2, 2} give 64, a separate set of 32 for each index
        // of the third dimension.
        const int64_t n = t.ne[0] * (t.ne.size() > 2 ? t.ne[2] : 1);
        std::vector<float> w(n);
        for (int64_t j = 0; j < n; ++j) {
            // Repeats every seven columns from 0.5 to 2.0: j = 6 gives 2.0, j = 7 gives 0.5 again.
            w[j] = 0.5f + (float) (j % 7) * 0.25f;
        }
        m[t.name] = std::move(w);
    }
    return m;
}

bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> files_starting_with(const std::string & dir, const std::string & prefix) {
    std::vector<std::string> out;
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // A name shorter than the prefix compares unequal, and an empty prefix matches every
        // entry.
        if (name.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

} // namespace quantize_test
