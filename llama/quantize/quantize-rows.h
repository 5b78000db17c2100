// The quantiser's row passes over one weight, spread over worker threads that are joined before
// they return: validation of data that is copied, and the conversion of a weight (check, widen to
// single precision, quantise, check again) in chunks of whole rows.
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

// The routine that widens rows of type to F32 (F16, BF16 and block types with one). Throws
// "cannot dequantize/convert tensor type %s" for other plain types and "type %s unsupported for
// integer quantization: no dequantization available" for block types without one.
ggml_to_float_t llama_tensor_f32_routine(ggml_type type);

// Quantises nrows rows of n_per_row values stored as src_type (F32, or any type
// llama_tensor_f32_routine accepts) into dst as new_type, chunk_size values (whole rows) per
// task on up to nthread threads. Each chunk of the source is validated before it is converted and
// each quantised chunk after. imatrix: n_per_row weights or null. Returns the bytes written;
// throws "tensor '%s' has invalid data" (with name) or "quantized data validation failed".
size_t llama_tensor_quantize_internal(ggml_type new_type, ggml_type src_type, const void * src, void * dst,
                                      int64_t chunk_size, int64_t nrows, int64_t n_per_row, const float * imatrix,
                                      const char * name, llama_worker_threads & workers, int nthread);
