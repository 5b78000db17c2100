// Row passes of the model quantiser (see quantize-rows.h). Threads take row chunks from a
// shared counter, so a slow chunk (the lattice searches vary a lot) does not hold the others up;
// each chunk is checked, widened to F32 and quantised while its rows are still in the cache.
#include "quantize/quantize-rows.h"

#include "llama-impl.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace {

void convert_to_f32(ggml_type type, ggml_to_float_t to_float, const void * src, float * dst, int64_t n) {
    if (type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) src, dst, n);
    } else if (type == GGML_TYPE_BF16) {
        ggml_bf16_to_fp32_row((const ggml_bf16_t *) src, dst, n);
    } else {
        to_float(src, dst, n);
    }
}

// Joins every started worker when the pass ends, also when starting one more thread failed.
class join_guard {
public:
    explicit join_guard(llama_worker_threads & workers) : workers_(workers) {}
    ~join_guard() {
        for (std::thread & w : workers_) {
            w.join();
        }
        workers_.clear();
    }
    join_guard(const join_guard &) = delete;
    join_guard & operator=(const join_guard &) = delete;

private:
    llama_worker_threads & workers_;
};

} // namespace

bool llama_tensor_validate_internal(ggml_type type, const void * data, size_t nbytes,
                                    llama_worker_threads & workers, int nthread) {
    const size_t block_bytes = ggml_type_size(type);
    // below a few megabytes a thread costs more than it saves
    constexpr size_t min_bytes_per_thread = 4u << 20;
    const size_t nblocks = block_bytes ? nbytes / block_bytes : 0;
    const int    n = (int) std::max<size_t>(1, std::min<size_t>((size_t) nthread, nbytes / min_bytes_per_thread));
    if (n < 2 || nblocks * block_bytes != nbytes) {
        return ggml_validate_row_data(type, data, nbytes);
    }
    std::vector<char> valid(n, 1);
    {
        join_guard guard(workers);
        const size_t per = nblocks / n;
        for (int t = 0; t < n; ++t) {
            const size_t first = per * t * block_bytes;
            const size_t size  = (t == n - 1 ? nblocks - per * t : per) * block_bytes;
            const uint8_t * part = (const uint8_t *) data + first;
            char * ok = &valid[t];
            workers.emplace_back([=] { *ok = ggml_validate_row_data(type, part, size); });
        }
    }
    return std::find(valid.begin(), valid.end(), 0) == valid.end();
}

ggml_to_float_t llama_tensor_f32_routine(ggml_type type) {
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);
    if (type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) {
        return traits.to_float; // the row converters, also used directly by convert_to_f32
    }
    if (!ggml_is_quantized(type)) {
        throw std::runtime_error(llama_format("cannot dequantize/convert tensor type %s", ggml_type_name(type)));
    }
    if (traits.to_float == nullptr) {
        throw std::runtime_error(llama_format("type %s unsupported for integer quantization: no dequantization available",
                                              ggml_type_name(type)));
    }
    return traits.to_float;
}

size_t llama_tensor_quantize_internal(ggml_type new_type, ggml_type src_type, const void * src, void * dst,
                                      int64_t chunk_size, int64_t nrows, int64_t n_per_row, const float * imatrix,
                                      const char * name, llama_worker_threads & workers, int nthread) {
    const ggml_to_float_t to_float     = src_type == GGML_TYPE_F32 ? nullptr : llama_tensor_f32_routine(src_type);
    const size_t          src_row_size = ggml_row_size(src_type, n_per_row);
    const size_t          row_size     = ggml_row_size(new_type, n_per_row);
    const int64_t         rows_per_chunk = chunk_size / n_per_row;

    enum class failure { none, source, result, exception };
    std::mutex         mutex;
    int64_t            counter    = 0;
    size_t             total_size = 0;
    failure            failed     = failure::none;
    std::exception_ptr error;

    auto compute = [&]() {
        std::vector<float> f32(to_float ? (size_t) (rows_per_chunk * n_per_row) : 0);
        size_t local_size = 0;
        auto fail = [&](failure f) {
            std::lock_guard<std::mutex> lock(mutex);
            failed = failed == failure::none ? f : failed;
        };
        while (true) {
            int64_t first;
            {
                std::lock_guard<std::mutex> lock(mutex);
                first = counter;
                counter += rows_per_chunk;
                if (first >= nrows || failed != failure::none) {
                    total_size += local_size;
                    return;
                }
            }
            const int64_t   n    = std::min(nrows - first, rows_per_chunk);
            const uint8_t * rows = (const uint8_t *) src + first * src_row_size;
            if (!ggml_validate_row_data(src_type, rows, n * src_row_size)) {
                fail(failure::source);
                return;
            }
            const float * f32_rows = (const float *) rows;
            if (to_float) {
                convert_to_f32(src_type, to_float, rows, f32.data(), n * n_per_row);
                f32_rows = f32.data();
            }
            char * out = (char *) dst + first * row_size;
            const size_t size = ggml_quantize_chunk(new_type, f32_rows, out, 0, n, n_per_row, imatrix);
            // a short count means the rows were not written (tables that could not be built)
            if (size != (size_t) n * row_size || !ggml_validate_row_data(new_type, out, size)) {
                fail(failure::result);
                return;
            }
            local_size += size;
        }
    };

    // An exception leaving a worker (a failed allocation) would end the process: the first one
    // stops the others and is raised again once every worker is joined.
    auto guarded = [&]() {
        try {
            compute();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) {
                error  = std::current_exception();
                failed = failure::exception;
            }
        }
    };

    if (nthread < 2) {
        compute();
    } else {
        join_guard guard(workers);
        for (int t = 0; t < nthread - 1; ++t) {
            workers.emplace_back(guarded);
        }
        guarded();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if (failed == failure::source) {
        throw std::runtime_error(llama_format("tensor '%s' has invalid data", name));
    }
    if (failed == failure::result) {
        throw std::runtime_error("quantized data validation failed");
    }
    return total_size;
}
