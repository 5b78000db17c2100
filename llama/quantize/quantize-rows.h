// The quantiser's two row passes over one weight, each spread over worker threads that are
// joined before they return: conversion of the stored data to single precision, and
// quantisation of whole-row chunks with every chunk validated.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

using llama_worker_threads = std::vector<std::thread>;

// A buffer that only grows and leaves new memory untouched: the worker threads that fill it take
// its page faults in parallel, instead of the caller zero-filling hundreds of megabytes first.
template <typename T>
class llama_growing_buffer {
public:
    T * data() { return data_.get(); }
    // At least n elements; the contents are not kept when it grows.
    T * reserve(size_t n) {
        if (n > size_) {
            data_.reset(new T[n]);
            size_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<T[]> data_;
    size_t               size_ = 0;
};

// ggml_validate_row_data over nbytes of type's data, split over up to nthread threads (whole
// blocks each); false when any part is invalid.
bool llama_tensor_validate_internal(ggml_type type, const void * data, size_t nbytes,
                                    llama_worker_threads & workers, int nthread);

// Converts the first nelements values of tensor's data (F16, BF16 or a block-quantised type) to
// F32 in output, which grows to nelements. Throws for a type that cannot be converted.
void llama_tensor_dequantize_internal(const ggml_tensor * tensor, llama_growing_buffer<float> & output,
                                      llama_worker_threads & workers, int64_t nelements, int nthread);

// Quantises nrows rows of n_per_row values from src (shape: nrows x n_per_row floats) into dst,
// chunk_size values (whole rows) per task, and validates every chunk. imatrix: n_per_row
// weights or null. Returns the bytes written; throws "quantized data validation failed".
size_t llama_tensor_quantize_internal(ggml_type new_type, const float * src, void * dst, int64_t chunk_size,
                                      int64_t nrows, int64_t n_per_row, const float * imatrix,
                                      llama_worker_threads & workers, int nthread);
