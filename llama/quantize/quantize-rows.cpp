// Row passes of the model quantiser (see quantize-rows.h). Conversion gives each thread one
// contiguous share of blocks; quantisation lets threads take row chunks from a shared counter,
// so a slow chunk (the lattice searches vary a lot) does not hold the others up.
#include "quantize/quantize-rows.h"

#include "llama-impl.h"

#include <algorithm>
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

void llama_tensor_dequantize_internal(const ggml_tensor * tensor, llama_growing_buffer<float> & output,
                                      llama_worker_threads & workers, int64_t nelements, int nthread) {
    float * f32_output = output.reserve((size_t) nelements);

    const ggml_type          type   = tensor->type;
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);
    if (ggml_is_quantized(type)) {
        if (traits.to_float == nullptr) {
            throw std::runtime_error(llama_format("type %s unsupported for integer quantization: no dequantization available",
                                                  ggml_type_name(type)));
        }
    } else if (type != GGML_TYPE_F16 && type != GGML_TYPE_BF16) {
        throw std::runtime_error(llama_format("cannot dequantize/convert tensor type %s", ggml_type_name(type)));
    }

    if (nthread < 2) {
        convert_to_f32(type, traits.to_float, tensor->data, f32_output, nelements);
        return;
    }

    const int64_t block_size  = ggml_is_quantized(type) ? ggml_blck_size(type) : 1;
    const size_t  block_bytes = ggml_type_size(type);
    LLAMA_ASSERT(nelements % block_size == 0);
    const int64_t nblocks           = nelements / block_size;
    const int64_t blocks_per_thread = nblocks / nthread;
    const int64_t spare_blocks      = nblocks - blocks_per_thread * nthread;

    join_guard guard(workers);
    int64_t in_off_bytes = 0;
    int64_t out_off      = 0;
    for (int t = 0; t < nthread; ++t) {
        const int64_t thr_blocks = blocks_per_thread + (t == nthread - 1 ? spare_blocks : 0);
        const int64_t thr_elems  = thr_blocks * block_size;
        const size_t  thr_bytes  = thr_blocks * block_bytes;
        const uint8_t * in  = (const uint8_t *) tensor->data + in_off_bytes;
        float *         out = f32_output + out_off;
        workers.emplace_back([=] { convert_to_f32(type, traits.to_float, in, out, thr_elems); });
        in_off_bytes += thr_bytes;
        out_off      += thr_elems;
    }
}

size_t llama_tensor_quantize_internal(ggml_type new_type, const float * src, void * dst, int64_t chunk_size,
                                      int64_t nrows, int64_t n_per_row, const float * imatrix,
                                      llama_worker_threads & workers, int nthread) {
    const size_t row_size = ggml_row_size(new_type, n_per_row);
    if (nthread < 2) {
        const size_t size = ggml_quantize_chunk(new_type, src, dst, 0, nrows, n_per_row, imatrix);
        // a short count means the rows were not written (tables that could not be built)
        if (size != (size_t) nrows * row_size || !ggml_validate_row_data(new_type, dst, size)) {
            throw std::runtime_error("quantized data validation failed");
        }
        return size;
    }

    std::mutex mutex;
    int64_t    counter    = 0;
    size_t     total_size = 0;
    bool       valid      = true;
    const int64_t rows_per_chunk = chunk_size / n_per_row;

    auto compute = [&]() {
        size_t local_size = 0;
        while (true) {
            int64_t first;
            {
                std::lock_guard<std::mutex> lock(mutex);
                first = counter;
                counter += rows_per_chunk;
                if (first >= nrows) {
                    total_size += local_size;
                    return;
                }
            }
            const int64_t this_nrows = std::min(nrows - first, rows_per_chunk);
            char * chunk = (char *) dst + first * row_size;
            const size_t this_size =
                ggml_quantize_chunk(new_type, src, dst, first * n_per_row, this_nrows, n_per_row, imatrix);
            if (this_size != (size_t) this_nrows * row_size || !ggml_validate_row_data(new_type, chunk, this_size)) {
                std::lock_guard<std::mutex> lock(mutex);
                valid = false;
                return;
            }
            local_size += this_size;
        }
    };

    {
        join_guard guard(workers);
        for (int t = 0; t < nthread - 1; ++t) {
            workers.emplace_back(compute);
        }
        compute();
    }
    if (!valid) {
        throw std::runtime_error("quantized data validation failed");
    }
    return total_size;
}
