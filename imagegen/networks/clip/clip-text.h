// The CLIP text transformer: token and position embeddings, the layer stack with clip skip, the
// final norm and, for the largest encoder, the projection of the pooled token. Sizes come from a
// configuration: the three published encoders by CLIPVersion, or narrow ones of the same structure.
#pragma once

#include "networks/clip/clip-encoder.h"

enum CLIPVersion {
    OPENAI_CLIP_VIT_L_14  = 0, // 768 wide, the 1.x and first XL encoder
    OPEN_CLIP_VIT_H_14    = 1, // 1024 wide, 2.x
    OPEN_CLIP_VIT_BIGG_14 = 2, // 1280 wide, the second XL encoder, with a text projection
};

struct clip_text_config {
    int64_t vocab_size        = 49408;
    int64_t n_token           = 77;
    int64_t hidden_size       = 768;
    int64_t intermediate_size = 3072;
    int64_t n_head            = 12;
    int64_t n_layer           = 12;
    int64_t projection_dim    = 1280;
    bool    use_gelu          = false; // the 768-wide encoder uses the quick GELU
    bool    has_projection    = false;
};

clip_text_config clip_text_config_of(CLIPVersion version);

// Token rows beyond the vocabulary (textual-inversion embeddings) for one sequence: F32 rows
// [embed_dim, count + 1], the last all zeros; for each position the row index (I32 [n_token]; the
// zero row for ordinary tokens, so no value of a custom row, finite or not, reaches them) and the
// masks choosing ordinary (1) or custom (0) and the reverse (F32 [1, n_token] each). Selecting by
// masks keeps every type of token table usable and ordinary positions bit-exact.
struct clip_custom_tokens {
    ggml_tensor * rows        = nullptr;
    ggml_tensor * row_ids     = nullptr;
    ggml_tensor * is_ordinary = nullptr;
    ggml_tensor * is_custom   = nullptr;
};

class CLIPEmbeddings : public GGMLBlock {
public:
    CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions);
    // ids: I32 [n_token] of the vocabulary (custom positions hold any valid id).
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * ids, const clip_custom_tokens * custom);
    ggml_tensor * token_table() const { return param("token_embedding.weight"); }

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

private:
    int64_t embed_dim, vocab_size, num_positions;
};

class CLIPTextModel : public GGMLBlock {
public:
    CLIPTextModel(const clip_text_config & config, int clip_skip = -1, bool use_final_layer_norm = true);

    // Hidden states [hidden, n_token] of one sequence, or with pooled the projection of the state
    // at pool_index [projection_dim] (all layers and the final norm then apply).
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * input_ids, const clip_custom_tokens * custom,
                          size_t pool_index, bool pooled);

    void                     set_clip_skip(int skip) { clip_skip = skip >= 1 ? skip : -1; }
    int                      get_clip_skip() const { return clip_skip; }
    const clip_text_config & config() const { return cfg; }
    ggml_tensor *            token_table() const { return child<CLIPEmbeddings>("embeddings")->token_table(); }

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

private:
    clip_text_config cfg;
    int              clip_skip;
    bool             use_final_layer_norm;
};
