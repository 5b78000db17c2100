// The CLIP text transformer (see clip-text.h).
#include "networks/clip/clip-text.h"

#include <memory>

// Builds the graph that turns one sequence of token ids into hidden states or a single projected
// vector. A version picks the sizes, the model creates its blocks from them, and forward runs
// embeddings, encoder and final norm in that order. Both outputs share the same blocks and
// weights; the pooled flag decides whether clip skip applies and whether the projection follows.
clip_text_config clip_text_config_of(CLIPVersion version) {
    clip_text_config c;
    if (version == OPEN_CLIP_VIT_H_14) {
        c.hidden_size = 1024, c.intermediate_size = 4096, c.n_head = 16, c.n_layer = 24, c.use_gelu = true;
    } else if (version == OPEN_CLIP_VIT_BIGG_14) {
        c.hidden_size = 1280, c.intermediate_size = 5120, c.n_head = 20, c.n_layer = 32, c.use_gelu = true;
        c.has_projection = true;
    }
    return c;
}

CLIPEmbeddings::CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions)
    : embed_dim(embed_dim), vocab_size(vocab_size), num_positions(num_positions) {}

void CLIPEmbeddings::init_params(ggml_context * ctx, ggml_type wtype) {
    params["token_embedding.weight"]    = ggml_new_tensor_2d(ctx, wtype, embed_dim, vocab_size);
    params["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

ggml_tensor * CLIPEmbeddings::forward(ggml_context * ctx, ggml_tensor * ids, const clip_custom_tokens * custom) {
    ggml_tensor * x = ggml_get_rows(ctx, param("token_embedding.weight"), ids);
    if (custom != nullptr) {
        // Both tables are read at every position, so a custom position still needs a valid
        // vocabulary id. The [1, n_token] masks broadcast over the width: a custom position
        // becomes x * 0 + c * 1.
        ggml_tensor * c = ggml_get_rows(ctx, custom->rows, custom->row_ids);
        x = ggml_add(ctx, ggml_mul(ctx, x, custom->is_ordinary), ggml_mul(ctx, c, custom->is_custom));
    }
    // The whole position table is added, so ids must fill all num_positions entries; a shorter
    // sequence cannot broadcast.
    return ggml_add(ctx, x, param("position_embedding.weight"));
}

CLIPTextModel::CLIPTextModel(const clip_text_config & config, int clip_skip, bool use_final_layer_norm)
    : cfg(config), clip_skip(clip_skip >= 1 ? clip_skip : -1), use_final_layer_norm(use_final_layer_norm) {
    blocks["embeddings"] = std::make_shared<CLIPEmbeddings>(cfg.hidden_size, cfg.vocab_size, cfg.n_token);
    blocks["encoder"] = std::make_shared<CLIPEncoder>(cfg.n_layer, cfg.hidden_size, cfg.n_head, cfg.intermediate_size,
                                                      cfg.use_gelu);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(cfg.hidden_size);
}

void CLIPTextModel::init_params(ggml_context * ctx, ggml_type /*wtype*/) {
    if (cfg.has_projection) {
        params["text_projection"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cfg.projection_dim, cfg.hidden_size);
    }
}

ggml_tensor * CLIPTextModel::forward(ggml_context * ctx, ggml_tensor * input_ids, const clip_custom_tokens * custom,
                                     size_t pool_index, bool pooled) {
    ggml_tensor * x = child<CLIPEmbeddings>("embeddings")->forward(ctx, input_ids, custom);
    x               = child<CLIPEncoder>("encoder")->forward(ctx, x, pooled ? -1 : clip_skip, true);
    if (pooled || use_final_layer_norm) {
        x = child<LayerNorm>("final_layer_norm")->forward(ctx, x);
    }
    if (!pooled) {
        return x;
    }
    // The offset is in bytes: at width 1280 in F32 a row takes 5120, so pool_index 5 starts at
    // 25600. The index must stay below the sequence length.
    ggml_tensor * v = ggml_view_1d(ctx, x, cfg.hidden_size, x->nb[1] * pool_index);
    // ggml_mul_mat contracts over dimension 0, hence the transpose to [hidden_size,
    // projection_dim]. The parameter exists only when has_projection is set, which pooled
    // therefore requires.
    return ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, param("text_projection"))), v);
}
