// For fuzz targets of model readers that follow split sets: the fixed second file of a two-file
// set, beside the input written as its first. Its tensors are zero-filled, so their data is valid
// in every type.
#pragma once

#include "ggml.h"
#include "gguf.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

struct fuzz_split_tensor {
    const char * name;
    ggml_type    type;
    int64_t      ne0;
    int64_t      ne1;
};

// n_tensors: the tensors of the whole set, as the set's "split.tensors.count" says.
inline bool fuzz_write_second_split(const std::string & path, int32_t n_tensors,
                                    std::initializer_list<fuzz_split_tensor> tensors) {
    gguf_context * g = gguf_init_empty();
    const ggml_init_params params = { 1 << 16, nullptr, false };
    ggml_context * c = ggml_init(params);
    gguf_set_val_u16(g, "split.no", 1);
    gguf_set_val_u16(g, "split.count", 2);
    gguf_set_val_i32(g, "split.tensors.count", n_tensors);
    for (const fuzz_split_tensor & t : tensors) {
        ggml_tensor * x = ggml_new_tensor_2d(c, t.type, t.ne0, t.ne1);
        ggml_set_name(x, t.name);
        memset(x->data, 0, ggml_nbytes(x));
        gguf_add_tensor(g, x);
    }
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(c);
    return ok;
}
