// The loader's file mappings: one read-only mapping (and optionally one lock) per model file,
// made before tensor data is loaded; and the byte total that load progress is measured against.
#include "loader/llama-model-loader.h"
#include "ggml-cpu.h"

#include <cstdint>

void llama_model_loader::init_mappings(bool prefetch, llama_mlocks * mlock_mmaps) {
    if (use_mmap) {
        mappings.reserve(files.size());
        mapping_used_ranges.reserve(files.size());
        for (const auto & file : files) {
            std::unique_ptr<llama_mmap> mapping(new llama_mmap(file.get(), prefetch ? SIZE_MAX : 0, ggml_is_numa()));
            // Lowest offset starts at the end and highest at 0, so the first bound tensor sets both.
            mapping_used_ranges.emplace_back(mapping->size, 0);
            if (mlock_mmaps) {
                std::unique_ptr<llama_mlock> mlock_mmap(new llama_mlock());
                mlock_mmap->init(mapping->addr);
                mlock_mmaps->emplace_back(std::move(mlock_mmap));
            }
            mappings.emplace_back(std::move(mapping));
        }
    }

    // Tensors created a second time from the same data may already be counted in size_data.
    for (const llama_tensor_weight & w : weights) {
        size_data += ggml_nbytes(w.tensor);
    }
}
