// Filling created weight tensors with their data: bound into the file mapping (no copy), copied
// from it, or read from the file; memory locks grow as data arrives; with tensor checks on, each
// tensor's bytes are validated on a thread of its own while loading goes on. After the model's
// last byte, the parts of each mapping that no tensor uses are given back.
#include "llama-impl.h"
#include "loader/llama-model-loader.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using validation_result = std::pair<ggml_tensor *, bool>;

// Validation runs on threads of its own while loading goes on. At most one task per hardware
// thread is in flight, so a model of thousands of tensors does not start thousands of threads;
// results keep the order the tasks were started in. Futures of std::async wait in their
// destructor, so leaving early (a read error, a cancellation) still joins every task.
class validation_tasks {
public:
    void start(ggml_tensor * cur, const void * data, size_t n) {
        if (pending_.size() >= max_in_flight_) {
            done_.push_back(pending_.front().get());
            pending_.pop_front();
        }
        pending_.push_back(std::async(std::launch::async, [cur, data, n] {
            return std::make_pair(cur, ggml_validate_row_data(cur->type, data, n));
        }));
    }

    // Waits for every task; a failure raised inside one is raised again here.
    std::vector<validation_result> finish() {
        while (!pending_.empty()) {
            done_.push_back(pending_.front().get());
            pending_.pop_front();
        }
        return std::move(done_);
    }

private:
    const size_t max_in_flight_ = std::max(1u, std::thread::hardware_concurrency());
    std::deque<std::future<validation_result>> pending_;
    std::vector<validation_result> done_;
};

} // namespace

bool llama_model_loader::load_all_data(ggml_context * ctx, llama_buf_map & bufs_mmap, llama_mlocks * lmlocks,
                                       llama_progress_callback progress_callback, void * progress_callback_user_data) {
    LLAMA_ASSERT(size_data != 0 && "call init_mappings() first");

    std::vector<uint8_t> read_buf;
    validation_tasks validation;

    for (ggml_tensor * cur = ggml_get_first_tensor(ctx); cur != nullptr; cur = ggml_get_next_tensor(ctx, cur)) {
        const llama_tensor_weight * weight = find_weight(ggml_get_name(cur));
        if (weight == nullptr) {
            continue; // made here, not read (merged experts)
        }

        if (progress_callback) {
            if (!progress_callback((float) size_loaded / (float) size_data, progress_callback_user_data)) {
                return false;
            }
        }

        const size_t n_size = ggml_nbytes(cur);
        // a tensor made here whose name a file tensor happens to carry must not read past it
        if (n_size != ggml_nbytes(weight->tensor)) {
            throw std::runtime_error(llama_format("tensor '%s' has %zu bytes in the file but %zu in the model",
                                                  ggml_get_name(cur), ggml_nbytes(weight->tensor), n_size));
        }

        if (use_mmap) {
            const auto & mapping = mappings.at(weight->idx);
            ggml_backend_buffer_t buf_mmap = nullptr;
            if (const auto it = bufs_mmap.find(weight->idx); it != bufs_mmap.end()) {
                buf_mmap = it->second;
            }
            uint8_t * data = (uint8_t *) mapping->addr + weight->offset;

            if (check_tensors) {
                validation.start(cur, data, n_size);
            }

            LLAMA_ASSERT(buf_mmap || cur->data); // either we have a buffer to allocate the tensor in, or it is already allocated
            if (buf_mmap && cur->data == nullptr) {
                ggml_backend_tensor_alloc(buf_mmap, cur, data);
                if (lmlocks) {
                    const auto & lmlock = lmlocks->at(weight->idx);
                    lmlock->extend_to(weight->offset + n_size);
                }
                auto & mmap_used = mapping_used_ranges[weight->idx];
                mmap_used.first  = std::min(mmap_used.first,  weight->offset);
                mmap_used.second = std::max(mmap_used.second, weight->offset + n_size);
            } else {
                ggml_backend_tensor_set(cur, data, 0, n_size);
            }
        } else {
            LLAMA_ASSERT(weight->idx < files.size());
            const auto & file = files.at(weight->idx);
            if (ggml_backend_buffer_is_host(cur->buffer)) {
                file->seek(weight->offset, SEEK_SET);
                file->read_raw(cur->data, n_size);
                if (check_tensors) {
                    validation.start(cur, cur->data, n_size);
                }
            } else {
                read_buf.resize(n_size);
                file->seek(weight->offset, SEEK_SET);
                file->read_raw(read_buf.data(), n_size);
                ggml_backend_tensor_set(cur, read_buf.data(), 0, n_size);
                if (check_tensors && !ggml_validate_row_data(cur->type, read_buf.data(), n_size)) {
                    throw std::runtime_error(llama_format("tensor '%s' has invalid data", ggml_get_name(cur)));
                }
            }
        }

        size_loaded += n_size;
    }

    bool validation_failed = false;
    for (const validation_result & result : validation.finish()) {
        if (!result.second) {
            llama_log_error("%s: tensor '%s' has invalid data\n", __func__, ggml_get_name(result.first));
            validation_failed = true;
        }
    }
    if (validation_failed) {
        throw std::runtime_error("found tensors with invalid data");
    }

    // more contexts follow
    if (size_loaded < size_data) {
        return true;
    }

    if (use_mmap) {
        for (uint32_t idx = 0; idx < mappings.size(); ++idx) {
            const auto & mmap_used = mapping_used_ranges.at(idx);
            auto & mapping = mappings.at(idx);
            mapping->unmap_fragment(0, mmap_used.first);
            if (lmlocks) {
                // the lock grew from the mapping's start, over the head just given back
                lmlocks->at(idx)->drop_front(mmap_used.first / llama_page_size() * llama_page_size());
            }
            if (mmap_used.second != 0) {
                mapping->unmap_fragment(mmap_used.second, mapping->size);
            }
        }
    }
    if (progress_callback) {
        // a cancellation at this point still counts; the caller frees everything
        return progress_callback(1.0f, progress_callback_user_data);
    }
    return true;
}

void llama_model_loader::load_data_for(ggml_tensor * cur) const {
    const llama_tensor_weight & w = require_weight(ggml_get_name(cur));
    // the caller's tensor must not take more bytes than the file holds for it
    if (ggml_nbytes(cur) != ggml_nbytes(w.tensor)) {
        throw std::runtime_error(llama_format("tensor '%s' has %zu bytes in the file but %zu are asked for",
                                              ggml_get_name(cur), ggml_nbytes(w.tensor), ggml_nbytes(cur)));
    }

    if (use_mmap) {
        const auto & mapping = mappings.at(w.idx);
        if (cur->data == nullptr) {
            cur->data = (uint8_t *) mapping->addr + w.offset;
        } else {
            memcpy(cur->data, (uint8_t *) mapping->addr + w.offset, ggml_nbytes(cur));
        }
    } else {
        LLAMA_ASSERT(cur->data != nullptr);
        LLAMA_ASSERT(w.idx < files.size());
        const auto & file = files.at(w.idx);
        file->seek(w.offset, SEEK_SET);
        file->read_raw(cur->data, ggml_nbytes(cur));
    }

    if (check_tensors && !ggml_validate_row_data(cur->type, cur->data, ggml_nbytes(cur))) {
        throw std::runtime_error(llama_format("tensor '%s' has invalid data", ggml_get_name(cur)));
    }
}
