// TensorStorage: one tensor as a model source holds it (name, element type, sizes and where its
// bytes lie), with the shape operations the loader applies before reading. No file access here.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int SD_MAX_DIMS = 5;

struct TensorStorage {
    std::string name;              // as in the file with the loader prefix; converted when loading
    ggml_type   type    = GGML_TYPE_F32; // BF16 data is recorded as F32 with is_bf16 set
    bool        is_bf16 = false;         // file bytes are BF16, widened to F32 when read
    int64_t     ne[SD_MAX_DIMS] = {1, 1, 1, 1, 1}; // ne[0] fastest; sizes past n_dims are 1
    int         n_dims     = 0;
    size_t      file_index = 0;  // position in the loader's file list
    int         zip_entry  = -1; // archive entry holding the data; -1 for a plain file
    uint64_t    offset     = 0;  // first data byte, from the start of the file or the zip entry

    int64_t  element_count() const;
    uint64_t nbytes() const;        // bytes in the recorded type (F32 size for BF16 data)
    uint64_t stored_nbytes() const; // bytes to read from the file

    void reverse_dims();
    void as_conv1x1(); // [a, b] -> [1, 1, a, b]; other ranks unchanged

    // n records, each one n-th of the slowest dimension, at consecutive offsets in stored bytes.
    std::vector<TensorStorage> split_outer(int n) const;

    std::string to_string() const;
};
