// The quantiser's two row passes over one weight, each spread over worker threads that are
// joined before they return: conversion of the stored data to single precision, and
// quantisation of whole-row chunks with every chunk validated.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

using llama_worker_threads = std::vector<std::thread>;

// Converts the first nelements values of tensor's data (F16, BF16 or a block-quantised type) to
// F32 in output, which grows to nelements. Throws for a type that cannot be converted.
void llama_tensor_dequantize_internal(const ggml_tensor * tensor, std::vector<float> & output,
                                      llama_worker_threads & workers, int64_t nelements, int nthread);

// Quantises nrows rows of n_per_row values from src (shape: nrows x n_per_row floats) into dst,
// chunk_size values (whole rows) per task, and validates every chunk. imatrix: n_per_row
// weights or null. Returns the bytes written; throws "quantized data validation failed".
size_t llama_tensor_quantize_internal(ggml_type new_type, const float * src, void * dst, int64_t chunk_size,
                                      int64_t nrows, int64_t n_per_row, const float * imatrix,
                                      llama_worker_threads & workers, int nthread);
