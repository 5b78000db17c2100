// The CLIP conditioning modules. FrozenCLIPEmbedderWithCustomWords turns a prompt into 77
// weighted token ids (emphasis, textual-inversion embeddings from a directory) and ids into the
// UNet's cross-attention context: one text encoder for 1.x and 2.x, two joined per token for XL,
// plus the pooled vector of the second. FrozenCLIPVisionEmbedder turns a 224x224 image into the
// video model's CLIP embedding.
#pragma once

#include "model/sd-version.h"
#include "module/ggml-module.h"
#include "networks/clip/clip-text.h"
#include "networks/clip/clip-tokenizer.h"
#include "networks/clip/clip-vision.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class FrozenCLIPEmbedderWithCustomWords : public GGMLModule {
public:
    // first / second: encoder sizes other than the version's (narrow models of the same structure).
    FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, ggml_type wtype, SDVersion version, int clip_skip = -1,
                                      const clip_text_config * first = nullptr, const clip_text_config * second = nullptr);

    size_t      get_params_mem_size() override;
    size_t      get_params_num() override;
    std::string get_desc() override { return "clip"; }

    void get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix);
    void set_clip_skip(int clip_skip); // a value of 0 or less keeps the current ones

    // ids and one weight per id: 49406, the pieces' tokens, 49407 and pads up to max_length (0: no
    // end token, no limit).
    std::pair<std::vector<int>, std::vector<float>> tokenize(const std::string & text, size_t max_length = 0,
                                                              bool padding = false);

    // input_ids (and input_ids2 for XL): I32 [n_token] host tensors. Result [hidden, n_token] (XL:
    // [768 + 1280, n_token]) or, pooled, the second encoder's projection. False when an id has no
    // row or the graph fails.
    bool compute(int n_threads, ggml_tensor * input_ids, ggml_tensor * input_ids2, size_t pool_index, bool pooled,
                 ggml_tensor ** output, ggml_context * output_ctx = nullptr);

    CLIPTokenizer tokenizer;
    std::string   embd_dir; // textual-inversion files; empty: none

    int custom_embedding_count() const { return num_custom_embeddings; }

private:
    bool          embedding_word_callback(const std::string & text, size_t & pos, std::vector<int32_t> & ids);
    bool          load_embedding(const std::string & name, const std::string & path, std::vector<int32_t> & ids);
    ggml_cgraph * build_graph(ggml_tensor * input_ids, ggml_tensor * input_ids2, size_t pool_index, bool pooled);

    SDVersion                      version;
    std::unique_ptr<CLIPTextModel> text_model;
    std::unique_ptr<CLIPTextModel> text_model2; // XL only
    int32_t                        num_custom_embeddings = 0;
    std::vector<float>             custom_rows; // F32 [hidden, num_custom_embeddings + 1]: the rows, then zeros
    std::map<std::string, std::vector<int32_t>> loaded_embeddings; // name -> its ids

    // Per compute: the custom-row selection of the first sequence; empty when it names no custom row.
    std::vector<int32_t> row_ids;
    std::vector<float>   is_ordinary, is_custom;
    std::vector<int32_t> ordinary_ids;
    size_t               comma_from = std::string::npos, comma_at = std::string::npos; // callback's comma cache
};

class FrozenCLIPVisionEmbedder : public GGMLModule {
public:
    FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype, const clip_vision_config & config = clip_vision_config_of(OPEN_CLIP_VIT_H_14));

    size_t      get_params_mem_size() override { return vision_model.get_params_mem_size(); }
    size_t      get_params_num() override { return vision_model.get_params_num(); }
    std::string get_desc() override { return "clip_vision"; }

    void get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix) {
        vision_model.get_param_tensors(tensors, prefix + "transformer.visual_model");
    }
    int64_t image_size() const { return vision_model.config().image_size; }
    int64_t projection_dim() const { return vision_model.config().projection_dim; }

    // pixel_values F32 [224, 224, 3, 1] -> [projection_dim]
    bool compute(int n_threads, ggml_tensor * pixel_values, ggml_tensor ** output, ggml_context * output_ctx = nullptr);

private:
    CLIPVisionModel vision_model;
};
