// LoRA for image models (see lora.h). Factors come from outside: each pair is checked against its
// weight (matching rank, product of the weight's element count, float alpha and scale) and skipped
// with a log line when it does not fit, and the compute context and graph are sized for the pairs
// that do.
#include "module/lora.h"
#include "tensor/tensor-access.h"
#include "util/log.h"
#include "util/strings.h"

#include <algorithm>
#include <set>

std::string lora_tensor_prefix(const std::string & name) {
    return "lora." + name;
}

LoraModel::LoraModel(ggml_backend_t backend, ggml_type wtype, const std::string & file_path)
    : GGMLModule(backend, wtype), file_path(file_path) {
    load_failed = !model_loader.init_from_file(file_path);
}

size_t LoraModel::get_params_mem_size() {
    return (size_t) model_loader.get_params_mem_size(nullptr);
}

bool LoraModel::load_from_file() {
    log_message("loading LoRA from '%s'", file_path.c_str());
    if (load_failed) {
        log_message("init lora model loader from file failed: '%s'", file_path.c_str());
        return false;
    }
    bool is_filling   = false;
    auto on_new_tensor = [&](const TensorStorage & ts, ggml_tensor ** dst) -> bool {
        if (is_filling) {
            *dst = lora_tensors[ts.name];
            return true;
        }
        // A block-type projection that loading made a 1x1 kernel has rows of one value, which no
        // block tiles: kept in its own type it would get no bytes. It is held as F16, as the
        // parameter size counts it.
        const ggml_type type = storage_type_for(GGML_TYPE_COUNT, ts.type, ts.ne[0]);
        const int       dims = std::max(1, std::min(ts.n_dims, 4));
        ggml_tensor *   t    = ggml_new_tensor(params_ctx, type, dims, ts.ne);
        if (t == nullptr) {
            log_message("lora tensor '%s' does not fit the parameter context", ts.name.c_str());
            return false;
        }
        lora_tensors[ts.name] = t;
        return true;
    };
    if (!model_loader.load_tensors(on_new_tensor, backend()) || !alloc_params_buffer()) {
        return false;
    }
    is_filling = true;
    if (!model_loader.load_tensors(on_new_tensor, backend())) {
        return false;
    }
    log_message("finished loaded lora");
    return true;
}

namespace {

ggml_tensor * find(const std::map<std::string, ggml_tensor *> & tensors, const std::string & name) {
    const auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : it->second;
}

// A value to read: an F32 or F16 tensor holding at least one element.
bool is_float_scalar(const ggml_tensor * t) {
    return (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) && ggml_nelements(t) > 0;
}

// Tensor records one pair adds to the graph (reshapes, transposes, copies, product, scale, sum).
constexpr size_t k_records_per_pair = 12;

} // namespace

std::vector<LoraModel::factor_pair> LoraModel::match_pairs(const std::map<std::string, ggml_tensor *> & model_tensors) {
    std::vector<factor_pair> pairs;
    std::set<std::string>    used;
    for (const auto & entry : model_tensors) {
        const size_t at = entry.first.find(".weight");
        if (at == std::string::npos) {
            continue;
        }
        std::string key = entry.first.substr(0, at);
        replace_all_chars(key, '.', '_');
        std::string up_name = lora_tensor_prefix(key) + ".lora_up.weight";
        if (lora_tensors.count(up_name) == 0 && key == "model_diffusion_model_output_blocks_2_2_conv") {
            key     = "model_diffusion_model_output_blocks_2_1_conv";
            up_name = lora_tensor_prefix(key) + ".lora_up.weight";
        }
        const std::string down_name  = lora_tensor_prefix(key) + ".lora_down.weight";
        const std::string alpha_name = lora_tensor_prefix(key) + ".alpha";
        const std::string scale_name = lora_tensor_prefix(key) + ".scale";
        ggml_tensor *     up         = find(lora_tensors, up_name);
        ggml_tensor *     down       = find(lora_tensors, down_name);
        if (up == nullptr || down == nullptr) {
            continue;
        }
        used.insert({up_name, down_name, alpha_name, scale_name});

        ggml_tensor * weight = entry.second;
        ggml_tensor * alpha  = find(lora_tensors, alpha_name);
        ggml_tensor * scale  = find(lora_tensors, scale_name);
        // up is [rank, out] and down [in, rank] (fastest first); the product must be the weight's.
        // A factor of no values has rank or out 0. A rank of 1 leaves down ending in a size of 1 that
        // the dimension count drops; it shows as an up of out values only, with down holding the rest
        // of the weight's.
        const int64_t out      = up->ne[ggml_n_dims(up) - 1];
        const bool    rank_one = out > 0 && ggml_nelements(up) == out && ggml_nelements(weight) % out == 0 &&
                              ggml_nelements(weight) / out == ggml_nelements(down);
        const int64_t rank     = rank_one ? 1 : down->ne[ggml_n_dims(down) - 1];
        const int64_t in       = rank > 0 ? ggml_nelements(down) / rank : 0;
        if (rank < 1 || out < 1 || ggml_nelements(up) != rank * out || in * out != ggml_nelements(weight) ||
            (alpha && !is_float_scalar(alpha)) || (scale && !is_float_scalar(scale)) || ggml_is_quantized(up->type) ||
            ggml_is_quantized(down->type)) {
            log_message("lora factors of '%s' do not fit its weight (up of %lld values, down of %lld with rank %lld, "
                        "weight of %lld); skipped",
                        key.c_str(), (long long) ggml_nelements(up), (long long) ggml_nelements(down), (long long) rank,
                        (long long) ggml_nelements(weight));
            continue;
        }
        float factor = 1.0f;
        if (scale != nullptr) {
            factor = sd_backend_tensor_get_f32(scale);
        } else if (alpha != nullptr) {
            factor = sd_backend_tensor_get_f32(alpha) / rank;
        }
        pairs.push_back({weight, up, down, rank, out, factor * multiplier});
    }
    for (const auto & entry : lora_tensors) {
        if (used.count(entry.first) == 0) {
            log_message("unused lora tensor %s", entry.first.c_str());
        }
    }
    return pairs;
}

ggml_cgraph * LoraModel::build_graph(const std::vector<factor_pair> & pairs) {
    ggml_cgraph * graph = ggml_new_graph_custom(compute_ctx, compute_graph_size, false);
    for (const factor_pair & p : pairs) {
        ggml_tensor * up   = ggml_reshape_2d(compute_ctx, p.up, ggml_nelements(p.up) / p.out, p.out);
        ggml_tensor * down = ggml_reshape_2d(compute_ctx, p.down, ggml_nelements(p.down) / p.rank, p.rank);
        // The product takes its second factor in F32 or in the first factor's own type.
        down = down->type == up->type ? ggml_cont(compute_ctx, ggml_transpose(compute_ctx, down))
                                      : ggml_cast(compute_ctx, ggml_transpose(compute_ctx, down), GGML_TYPE_F32);
        ggml_tensor * updown = ggml_mul_mat(compute_ctx, up, down);
        updown               = ggml_cont(compute_ctx, ggml_transpose(compute_ctx, updown));
        ggml_tensor * weight = p.weight;
        updown               = ggml_reshape(compute_ctx, updown, weight);
        GGML_ASSERT(ggml_nelements(updown) == ggml_nelements(weight));
        updown = ggml_scale_inplace(compute_ctx, updown, p.scale);
        ggml_build_forward_expand(graph, ggml_add_inplace(compute_ctx, weight, updown));
    }
    return graph;
}

bool LoraModel::apply(std::map<std::string, ggml_tensor *> model_tensors, int n_threads) {
    const std::vector<factor_pair> pairs = match_pairs(model_tensors);
    // A file may match every weight of a large model: the context and graph grow with the pairs.
    compute_records    = std::max(SD_MAX_MODULE_TENSORS, k_records_per_pair * pairs.size() + 16);
    compute_graph_size = std::max<size_t>(10240, 16 * pairs.size() + 16);
    return compute([&]() { return build_graph(pairs); }, n_threads, true);
}
