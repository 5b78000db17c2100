// Writes the generation fuzz target's seeds: one GGUF file of each version's narrow layout
// (tiny-layouts.h), made by the library's own writer from the parameters the modules register
// (layout-modules.h), with weights of F32 or F16 and the 1.x file carrying a noise schedule of its
// own; one 2.x file names its text encoder as published checkpoints do. Token tables are stored as
// F16 whatever the weights are (they are most of each file, and loading converts).
#include "layout-modules.h"
#include "tiny-layouts.h"

#include "ggml-cpu.h"
#include "gguf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include <sys/stat.h>

namespace {

// A small value for element k of a tensor, different from tensor to tensor.
float weight(size_t salt, int64_t k) {
    const uint64_t h = (uint64_t) (k + 1) * 2654435761u + salt * 40503u;
    return (float) ((int64_t) (h % 2001) - 1000) / 4000.0f;
}

// A text-encoder name as published 2.x checkpoints store it (open_clip's, which loading converts
// back); is_fused is set for the q, k and v projections, stored there as one in_proj tensor of
// three times the rows.
std::string checkpoint_name(const std::string & name, bool & is_fused) {
    static const std::string hf     = "cond_stage_model.transformer.text_model.";
    static const std::string layers = "encoder.layers.";
    static const std::map<std::string, std::string> whole = {
        {"embeddings.token_embedding.weight", "model.token_embedding.weight"},
        {"embeddings.position_embedding.weight", "model.positional_embedding"},
        {"final_layer_norm.weight", "model.ln_final.weight"},
        {"final_layer_norm.bias", "model.ln_final.bias"},
    };
    static const std::map<std::string, std::string> layer_parts = {
        {"self_attn.out_proj.weight", "attn.out_proj.weight"}, {"self_attn.out_proj.bias", "attn.out_proj.bias"},
        {"layer_norm1.weight", "ln_1.weight"},                 {"layer_norm1.bias", "ln_1.bias"},
        {"layer_norm2.weight", "ln_2.weight"},                 {"layer_norm2.bias", "ln_2.bias"},
        {"mlp.fc1.weight", "mlp.c_fc.weight"},                 {"mlp.fc1.bias", "mlp.c_fc.bias"},
        {"mlp.fc2.weight", "mlp.c_proj.weight"},               {"mlp.fc2.bias", "mlp.c_proj.bias"},
    };
    is_fused = false;
    if (name.rfind(hf, 0) != 0) {
        return name;
    }
    const std::string rest = name.substr(hf.size());
    const auto        it   = whole.find(rest);
    if (it != whole.end()) {
        return "cond_stage_model." + it->second;
    }
    const size_t dot = rest.find('.', layers.size());
    if (rest.rfind(layers, 0) != 0 || dot == std::string::npos) {
        return name;
    }
    const std::string number = rest.substr(layers.size(), dot - layers.size());
    const std::string prefix = "cond_stage_model.model.transformer.resblocks." + number + ".";
    const std::string part   = rest.substr(dot + 1);
    const auto        mapped = layer_parts.find(part);
    if (mapped != layer_parts.end()) {
        return prefix + mapped->second;
    }
    is_fused = true;
    return prefix + (part.find(".weight") != std::string::npos ? "attn.in_proj_weight" : "attn.in_proj_bias");
}

bool write_seed(const std::string & path, SDVersion version, ggml_type wtype, bool with_schedule,
                bool checkpoint_names) {
    const sd_model_layout l       = tiny_layouts::of(version);
    ggml_backend_t        backend = ggml_backend_cpu_init();
    if (backend == nullptr) {
        return false;
    }
    bool ok = false;
    {
        const layout_modules                         modules(backend, l, wtype);
        const std::map<std::string, ggml_tensor *> & params = modules.params;
        size_t bytes = (params.size() + 1) * (ggml_tensor_overhead() + 64) + 4 * 1000;
        for (const auto & p : params) {
            bytes += ggml_nbytes(p.second);
        }
        ggml_context * ctx  = ggml_init({bytes, nullptr, false});
        gguf_context * gguf = gguf_init_empty();
        size_t                salt = 0;
        std::set<std::string> fused;
        for (const auto & p : params) {
            bool              is_fused = false;
            const std::string name     = checkpoint_names ? checkpoint_name(p.first, is_fused) : p.first;
            if (is_fused && !fused.insert(name).second) {
                continue; // written with the first of its three parts
            }
            const int n_dims = ggml_n_dims(p.second);
            int64_t   ne[GGML_MAX_DIMS];
            std::copy(p.second->ne, p.second->ne + GGML_MAX_DIMS, ne);
            ne[n_dims - 1] *= is_fused ? 3 : 1;
            const bool      is_table = p.first.find("token_embedding") != std::string::npos;
            const ggml_type type     = is_table ? GGML_TYPE_F16 : p.second->type;
            ggml_tensor *   t        = ggml_new_tensor(ctx, type, n_dims, ne);
            ggml_set_name(t, name.c_str());
            ++salt;
            for (int64_t k = 0; k < ggml_nelements(t); ++k) {
                ggml_set_f32_1d(t, k, weight(salt, k));
            }
            gguf_add_tensor(gguf, t);
        }
        if (with_schedule) {
            ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1000);
            ggml_set_name(t, "alphas_cumprod");
            for (int64_t k = 0; k < 1000; ++k) {
                ggml_set_f32_1d(t, k, 1.0f - (float) (k + 1) / 1001.0f);
            }
            gguf_add_tensor(gguf, t);
        }
        ok = gguf_write_to_file(gguf, path.c_str(), false);
        gguf_free(gguf);
        ggml_free(ctx);
    }
    ggml_backend_free(backend);
    return ok;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
        return 1;
    }
    mkdir(argv[1], 0755);
    const struct {
        const char * name;
        SDVersion    version;
        ggml_type    wtype;
        bool         with_schedule;
        bool         checkpoint_names;
    } seeds[] = {
        {"sd1-f32.gguf", SD_VERSION_1X, GGML_TYPE_F32, true, false},
        {"sd2-f16.gguf", SD_VERSION_2X, GGML_TYPE_F16, false, false},
        {"sd2-checkpoint-names-f16.gguf", SD_VERSION_2X, GGML_TYPE_F16, false, true},
        {"xl-f16.gguf", SD_VERSION_XL, GGML_TYPE_F16, false, false},
        {"svd-f32.gguf", SD_VERSION_SVD, GGML_TYPE_F32, false, false},
    };
    for (const auto & s : seeds) {
        const std::string path = std::string(argv[1]) + "/" + s.name;
        if (!write_seed(path, s.version, s.wtype, s.with_schedule, s.checkpoint_names)) {
            fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
