// llm_load_tensors: which buffer type holds the input, each block and the output (host, one GPU,
// rows split over GPUs), one metadata-only context per buffer type, the architecture's weights,
// then the buffers: host weights of a mapped file are the mapped range itself, everything else is
// allocated; the loader fills them. Without CUDA devices every layer lands on the host type.
#include "weights/llama-load-tensors.h"
#include "weights/weights-of-arch.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"
#include "model/llama-model.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cuda.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using buft_t = ggml_backend_buffer_type_t;

buft_t host_buffer_type() {
    buft_t buft = ggml_backend_cuda_host_buffer_type();
    return buft ? buft : ggml_backend_cpu_buffer_type();
}

buft_t device_buffer_type(int gpu) {
    buft_t buft = nullptr;
    if (gpu >= 0 && gpu < ggml_backend_cuda_get_device_count()) {
        buft = ggml_backend_cuda_buffer_type(gpu);
    }
    return buft ? buft : host_buffer_type();
}

buft_t split_buffer_type(llama_split_mode split_mode, int main_gpu, const float * tensor_split) {
    buft_t buft = nullptr;
    if (split_mode == LLAMA_SPLIT_MODE_ROW && ggml_backend_cuda_get_device_count() >= 2) {
        buft = ggml_backend_cuda_split_buffer_type(tensor_split);
    }
    return buft ? buft : device_buffer_type(main_gpu);
}

// Layer mode: the offloaded layers are spread over the devices in proportion to the shares
// (the caller's, or each device's free memory).
void place_by_layer(llama_model & model, int64_t i_gpu_start, int n_gpu_layers, const float * tensor_split) {
    const int64_t n_layer = model.hparams.n_layer;
    const int device_count = ggml_backend_cuda_get_device_count();

    std::vector<float> shares(device_count);
    bool all_zero = true;
    if (tensor_split) {
        for (int d = 0; d < device_count; ++d) {
            all_zero = all_zero && tensor_split[d] == 0.0f; // NaN counts as a share
        }
    }
    for (int d = 0; d < device_count; ++d) {
        if (tensor_split == nullptr || all_zero) {
            size_t free = 0, total = 0;
            ggml_backend_cuda_get_device_memory(d, &free, &total);
            shares[d] = (float) free;
        } else {
            shares[d] = tensor_split[d];
        }
    }

    const std::vector<int> devices = llama_layer_devices(n_layer, n_gpu_layers, shares);
    for (int64_t i = i_gpu_start; i < n_layer; ++i) {
        const buft_t buft = device_buffer_type(devices[i]);
        model.buft_layer[i] = { buft, buft };
    }
    if (devices[n_layer] >= 0) {
        const buft_t buft = device_buffer_type(devices[n_layer]);
        model.buft_output = { buft, buft };
    } else {
        model.buft_output = { host_buffer_type(), host_buffer_type() };
    }
}

void place_layers(llama_model & model, int n_gpu_layers, llama_split_mode split_mode, int main_gpu,
                  const float * tensor_split) {
    const int64_t n_layer = model.hparams.n_layer;
    // a negative count places everything on the host
    const int64_t i_gpu_start = std::clamp<int64_t>(n_layer - (int64_t) n_gpu_layers, 0, n_layer);

    model.buft_input = { host_buffer_type(), host_buffer_type() };
    model.buft_layer.resize(n_layer);
    for (int64_t i = 0; i < i_gpu_start; ++i) {
        model.buft_layer[i] = { host_buffer_type(), host_buffer_type() };
    }

    if (split_mode == LLAMA_SPLIT_MODE_LAYER) {
        place_by_layer(model, i_gpu_start, n_gpu_layers, tensor_split);
        return;
    }
    // modes none and row: the offloaded part on main_gpu, matrices split by rows in row mode
    const llama_model::layer_buft offloaded = { split_buffer_type(split_mode, main_gpu, tensor_split),
                                                device_buffer_type(main_gpu) };
    for (int64_t i = i_gpu_start; i < n_layer; ++i) {
        model.buft_layer[i] = offloaded;
    }
    if (n_gpu_layers > n_layer) {
        model.buft_output = offloaded;
    } else {
        model.buft_output = { host_buffer_type(), host_buffer_type() };
    }
}

// The byte range [first, last) of file idx that the tensors of ctx span; empty when none lies there.
std::pair<size_t, size_t> file_range_of(const llama_model_loader & ml, ggml_context * ctx, uint32_t idx, size_t file_size) {
    size_t first = file_size;
    size_t last  = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        const auto * w = ml.find_weight(ggml_get_name(t));
        if (w == nullptr || w->idx != idx) {
            continue;
        }
        first = std::min(first, (size_t) w->offset);
        last  = std::max(last,  (size_t) (w->offset + ggml_nbytes(t)));
    }
    return { first, last };
}

// The CPU buffer over a mapped range needs 32-byte alignment, which a file with a smaller
// "general.alignment" may not give; such a context is allocated and copied into instead.
constexpr size_t mapped_buffer_alignment = 32;

bool map_context(llama_model_loader & ml, llama_model & model, ggml_context * ctx, llama_buf_map & bufs) {
    if (ml.mappings.empty()) {
        throw std::runtime_error("no file mappings to place the weights in");
    }
    std::vector<std::pair<size_t, size_t>> ranges(ml.files.size());
    for (uint32_t idx = 0; idx < ml.files.size(); ++idx) {
        const auto & mapping = ml.mappings.at(idx);
        ranges[idx] = file_range_of(ml, ctx, idx, mapping->size);
        const auto [first, last] = ranges[idx];
        if (last > first && ((uintptr_t) mapping->addr + first) % mapped_buffer_alignment != 0) {
            return false;
        }
    }
    const int64_t n_layer = model.hparams.n_layer;
    for (uint32_t idx = 0; idx < ml.files.size(); ++idx) {
        const auto [first, last] = ranges[idx];
        if (last <= first) {
            continue; // no tensor of this context lies in this file
        }
        void * addr = (uint8_t *) ml.mappings.at(idx)->addr + first;
        ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(addr, last - first);
        if (buf == nullptr) {
            throw std::runtime_error("unable to allocate backend CPU buffer");
        }
        model.bufs.push_back(buf);
        bufs.emplace(idx, buf);
        if (n_layer >= model.n_gpu_layers) {
            // part of the model runs on the host: let the GPU driver pin the range if configured to
            ggml_backend_cuda_register_host_buffer(ggml_backend_buffer_get_base(buf), ggml_backend_buffer_get_size(buf));
        }
    }
    return true;
}

void allocate_context(llama_model_loader & ml, llama_model & model, ggml_context * ctx, buft_t buft, bool use_mlock,
                      llama_buf_map & bufs) {
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    if (buf == nullptr) {
        throw std::runtime_error("unable to allocate backend buffer");
    }
    model.bufs.push_back(buf);
    if (use_mlock && ggml_backend_buffer_is_host(buf)) {
        model.mlock_bufs.emplace_back(std::make_unique<llama_mlock>());
        auto & mlock_buf = model.mlock_bufs.back();
        mlock_buf->init(ggml_backend_buffer_get_base(buf));
        mlock_buf->extend_to(ggml_backend_buffer_get_size(buf));
    }
    for (uint32_t idx = 0; idx < ml.files.size(); ++idx) {
        bufs.emplace(idx, buf);
    }
}

void log_offload(const llama_model & model, int n_gpu_layers) {
    if (!llama_supports_gpu_offload()) {
        return;
    }
    const int n_layer = (int) model.hparams.n_layer;
    // a negative request offloads nothing, and is reported so
    const int n_offload = std::max(n_gpu_layers, 0);
    llama_log_info("%s: offloading %d repeating layers to GPU\n", "llm_load_tensors", std::min(n_offload, n_layer));
    if (n_offload > n_layer) {
        llama_log_info("%s: offloading non-repeating layers to GPU\n", "llm_load_tensors");
    }
    llama_log_info("%s: offloaded %d/%d layers to GPU\n", "llm_load_tensors",
                   std::min(n_offload, n_layer + 1), n_layer + 1);
}

// Undoes the locks over the loader's mappings when loading stops early: the mappings then stay
// with the loader, which goes before the model, and unlocking them afterwards would meet freed
// address space.
struct mapping_locks_guard {
    llama_mlocks & locks;
    bool           loaded = false;

    ~mapping_locks_guard() {
        if (!loaded) {
            locks.clear();
        }
    }
};

} // namespace

std::vector<int> llama_layer_devices(int64_t n_layer, int n_gpu_layers, const std::vector<float> & shares) {
    const int device_count = (int) shares.size();
    const int64_t i_gpu_start = std::clamp<int64_t>(n_layer - (int64_t) n_gpu_layers, 0, n_layer);

    // split points: running sums over the total, the last one 1.0
    std::vector<float> splits = shares;
    for (int d = 1; d < device_count; ++d) {
        splits[d] += splits[d - 1];
    }
    for (int d = 0; d < device_count; ++d) {
        splits[d] /= splits[device_count - 1];
    }
    auto device_of = [&](float x) {
        return (int) (std::upper_bound(splits.begin(), splits.end(), x) - splits.begin());
    };

    const int64_t act_gpu_layers = std::min<int64_t>(n_gpu_layers, n_layer + 1);
    std::vector<int> devices(n_layer + 1, -1);
    for (int64_t i = i_gpu_start; i < n_layer; ++i) {
        devices[i] = device_of((float) (i - i_gpu_start) / (float) act_gpu_layers);
    }
    if (n_gpu_layers > n_layer) {
        devices[n_layer] = device_of((float) (act_gpu_layers - 1) / (float) act_gpu_layers);
    }
    return devices;
}

llama_weight_contexts llama_weight_contexts_of(const llama_model & model,
                                               const std::map<buft_t, ggml_context *> & ctx_map) {
    llama_weight_contexts contexts = {
        ctx_map.at(model.buft_input.buft_other),
        ctx_map.at(model.buft_output.buft_other),
        ctx_map.at(model.buft_output.buft_matrix),
        {}, {}, {},
    };
    for (const llama_model::layer_buft & lb : model.buft_layer) {
        contexts.layer.push_back(ctx_map.at(lb.buft_other));
        contexts.layer_split.push_back(ctx_map.at(lb.buft_matrix));
        // The expert product cannot read matrices whose rows are split over devices, so the
        // experts stay whole on the main device, where the block's other tensors are; in every
        // mode but row split that is the matrices' own buffer type.
        contexts.layer_experts.push_back(ctx_map.at(lb.buft_other));
    }
    return contexts;
}

bool llm_load_tensors(llama_model_loader & ml, llama_model & model, int n_gpu_layers, enum llama_split_mode split_mode,
                      int main_gpu, const float * tensor_split, bool use_mlock,
                      llama_progress_callback progress_callback, void * progress_callback_user_data) {
    model.t_start_us   = ggml_time_us();
    model.split_mode   = split_mode;
    model.main_gpu     = main_gpu;
    model.n_gpu_layers = n_gpu_layers;

    const llama_hparams & hp = model.hparams;
    const int64_t n_layer = hp.n_layer;

    // every block has at least one weight; a larger count is bad metadata, and would size the
    // per-layer records and contexts from it before any tensor check could refuse the file
    if (n_layer > ml.n_tensors) {
        throw std::runtime_error(llama_format("model declares %u blocks but holds only %d tensors",
                                              hp.n_layer, ml.n_tensors));
    }

    place_layers(model, n_gpu_layers, split_mode, main_gpu, tensor_split);

    std::map<buft_t, int> buft_layer_count;
    buft_layer_count[model.buft_input.buft_other]++;
    buft_layer_count[model.buft_input.buft_matrix]++;
    buft_layer_count[model.buft_output.buft_other]++;
    buft_layer_count[model.buft_output.buft_matrix]++;
    for (const auto & lb : model.buft_layer) {
        buft_layer_count[lb.buft_other]++;
        buft_layer_count[lb.buft_matrix]++;
    }

    // room for every file tensor, a token embedding duplicated as the output, and three merged
    // expert tensors per block
    const size_t ctx_size = ggml_tensor_overhead() * ((size_t) ml.n_tensors + 1)
                          + ggml_tensor_overhead() * (size_t) n_layer * 3;

    std::map<buft_t, ggml_context *> ctx_map;
    for (const auto & [buft, count] : buft_layer_count) {
        (void) count;
        // the model frees what its list holds: the list has room before the context is made
        model.ctxs.reserve(model.ctxs.size() + 1);
        ggml_init_params params = { ctx_size, nullptr, true };
        ggml_context * ctx = ggml_init(params);
        if (ctx == nullptr) {
            throw std::runtime_error("failed to create context");
        }
        model.ctxs.push_back(ctx);
        ctx_map[buft] = ctx;
    }
    llama_log_info("%s: ggml ctx size = %7.2f MiB\n", "llm_load_tensors",
                   model.ctxs.size() * ctx_size / 1024.0 / 1024.0);

    if (hp.n_expert > 0 && hp.n_expert_used == 0) {
        throw std::runtime_error("model has expert layers but no expert layers are used");
    }

    const llama_weight_contexts contexts = llama_weight_contexts_of(model, ctx_map);

    model.layers.resize(n_layer);

    const llama_create_weights_fn create_weights = llama_weights_of_arch(model.arch);
    if (model.arch == LLM_ARCH_GPTJ || model.arch >= LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown architecture");
    }
    if (create_weights == nullptr) {
        throw std::runtime_error(llama_format("the weights of architecture '%s' cannot be loaded yet",
                                              llm_arch_name(model.arch)));
    }
    llama_weight_builder builder = { ml, model, contexts, LLM_TN(model.arch) };
    create_weights(builder);

    // duplicated and merged tensors are not counted, views on merged tensors are
    if (ml.n_created != ml.n_tensors) {
        throw std::runtime_error(llama_format("%s: wrong number of tensors; expected %d, got %d",
                                              "done_getting_tensors", ml.n_tensors, ml.n_created));
    }

    ml.init_mappings(true, use_mlock ? &model.mlock_mmaps : nullptr);
    model.mappings.reserve(ml.mappings.size());
    mapping_locks_guard mapping_locks{ model.mlock_mmaps };

    std::vector<std::pair<ggml_context *, llama_buf_map>> ctx_bufs;
    ctx_bufs.reserve(ctx_map.size());
    model.bufs.reserve(ctx_map.size() * ml.files.size());

    for (const auto & [buft, ctx] : ctx_map) {
        llama_buf_map bufs;
        bufs.reserve(ml.files.size());

        const bool mapped = ml.use_mmap && builder.use_mmap_buffer && buft == host_buffer_type()
                         && map_context(ml, model, ctx, bufs);
        if (!mapped) {
            allocate_context(ml, model, ctx, buft, use_mlock, bufs);
        }
        if (bufs.empty()) {
            throw std::runtime_error("failed to allocate buffer");
        }
        for (const auto & [idx, buf] : bufs) {
            (void) idx;
            ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        ctx_bufs.emplace_back(ctx, std::move(bufs));
    }

    log_offload(model, n_gpu_layers);
    for (ggml_backend_buffer_t buf : model.bufs) {
        llama_log_info("%s: %10s buffer size = %8.2f MiB\n", "llm_load_tensors", ggml_backend_buffer_name(buf),
                       ggml_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
    }

    for (ggml_context * ctx : model.ctxs) {
        for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
            model.tensors_by_name.emplace_back(ggml_get_name(t), t);
        }
    }

    for (auto & [ctx, bufs] : ctx_bufs) {
        if (!ml.load_all_data(ctx, bufs, use_mlock ? &model.mlock_mmaps : nullptr, progress_callback,
                              progress_callback_user_data)) {
            return false;
        }
    }

    if (builder.use_mmap_buffer) {
        for (auto & mapping : ml.mappings) {
            model.mappings.emplace_back(std::move(mapping));
        }
    }

    mapping_locks.loaded = true;
    model.t_load_us = ggml_time_us() - model.t_start_us;
    return true;
}
