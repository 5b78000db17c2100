// The processed tensor list (see tensor-preprocess.h).
#include "model/tensor-preprocess.h"
#include "model/model-loader.h"
#include "model/name-conversion.h"
#include "util/strings.h"

#include <algorithm>
#include <unordered_map>

// Turns the records of the model files into the list of tensors to load, changing names, sizes and
// offsets without reading tensor data. processed_storages drops unused names, has
// preprocess_tensor append each remaining record's renamed, reshaped or split form, and on request
// passes the list through remove_duplicates. The unused check sees names as recorded, while
// duplicates are compared after conversion, so two source names that convert to the same one count
// as duplicates.
void preprocess_tensor(TensorStorage storage, std::vector<TensorStorage> & processed) {
    const std::string name = convert_tensor_name(storage.name);

    if (starts_with(name, "model.diffusion_model.") &&
        (ends_with(name, "proj_in.weight") || ends_with(name, "proj_out.weight"))) {
        // A [320, 640] matrix becomes a [1, 1, 320, 640] kernel; a record that already has four
        // dimensions passes unchanged.
        storage.as_conv1x1();
    }
    if (starts_with(name, "first_stage_model.") && contains(name, "attn_1")) {
        storage.as_conv1x1();
    }
    storage.name = name;

    static const struct {
        const char * fused;
        const char * parts[3];
    } fused_projections[] = {
        {"attn.in_proj_weight", {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight"}},
        {"attn.in_proj_bias", {"self_attn.q_proj.bias", "self_attn.k_proj.bias", "self_attn.v_proj.bias"}},
    };
    if (contains(name, "cond_stage_model")) {
        for (const auto & f : fused_projections) {
            if (!ends_with(name, f.fused)) {
                continue;
            }
            // Rows that do not split in three would be read out of place: the record is kept whole,
            // unknown to the networks, and the load reports q, k and v missing.
            if (storage.ne[std::max(storage.n_dims, 1) - 1] % 3 != 0) {
                break;
            }
            // Keeps what precedes the fused suffix: "x.attn.in_proj_weight" yields
            // "x.self_attn.q_proj.weight" and its k and v siblings.
            const std::string          prefix = name.substr(0, name.find(f.fused));
            std::vector<TensorStorage> parts  = storage.split_outer(3);
            for (int i = 0; i < 3; ++i) {
                parts[i].name = prefix + f.parts[i];
                processed.push_back(parts[i]);
            }
            return;
        }
    }
    processed.push_back(storage);
}

std::vector<TensorStorage> remove_duplicates(const std::vector<TensorStorage> & storages) {
    std::vector<TensorStorage>              out;
    std::unordered_map<std::string, size_t> position;
    for (const TensorStorage & ts : storages) {
        const auto it = position.find(ts.name);
        if (it == position.end()) {
            position.emplace(ts.name, out.size());
            out.push_back(ts);
        } else {
            // Overwriting keeps the first position, so the stored indices stay valid: a, b, a
            // gives the second a, then b.
            out[it->second] = ts;
        }
    }
    return out;
}

std::vector<TensorStorage> ModelLoader::processed_storages(bool dedup) const {
    std::vector<TensorStorage> processed;
    for (const TensorStorage & ts : storages_) {
        if (!is_unused_tensor(ts.name)) {
            preprocess_tensor(ts, processed);
        }
    }
    // Without dedup, repeated names stay in the list and get_params_mem_size counts each of them.
    return dedup ? remove_duplicates(processed) : processed;
}
