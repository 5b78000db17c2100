// LoraModel: a LoRA file as a module. Its tensors (low-rank factor pairs "lora_up"/"lora_down" with
// an optional "alpha" or "scale" per weight) load into one buffer; apply adds
// multiplier * scale * (up x down) onto the matching model weights in place, in one graph on the
// model's backend.
#pragma once

#include "model/model-loader.h"
#include "module/ggml-module.h"

#include <map>
#include <string>
#include <vector>

class LoraModel : public GGMLModule {
public:
    LoraModel(ggml_backend_t backend, ggml_type wtype, const std::string & file_path);

    size_t      get_params_mem_size() override;
    size_t      get_params_num() override { return 10240; }
    std::string get_desc() override { return "lora"; }

    bool load_from_file();
    // model_tensors: the model's weights by internal name. False when the graph cannot run.
    bool apply(std::map<std::string, ggml_tensor *> model_tensors, int n_threads);

    float multiplier = 1.0f;

private:
    // A model weight with its two factors and the scale of their product.
    struct factor_pair {
        ggml_tensor * weight;
        ggml_tensor * up;
        ggml_tensor * down;
        int64_t       rank;
        int64_t       out;
        float         scale;
    };
    // The weights whose factors fit them (the rest logged), and each name of the file not used.
    std::vector<factor_pair> match_pairs(const std::map<std::string, ggml_tensor *> & model_tensors);
    ggml_cgraph *            build_graph(const std::vector<factor_pair> & pairs);

    std::map<std::string, ggml_tensor *> lora_tensors;
    std::string                          file_path;
    ModelLoader                          model_loader;
    bool                                 load_failed = false;
};

std::string lora_tensor_prefix(const std::string & name); // "lora." + name
