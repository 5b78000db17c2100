// What the GPT-2 loaders of the three generations share: the file names of a record's tensors,
// the creation of the v2 and v3 tensors (the first generation's shapes and types are its own),
// the header printout and the output projection that falls back to the token embedding.
#pragma once

#include "gpt2.h"

#include <cstring>
#include <string>

// Registers every tensor of the record under its file name but "model/lm_head", which only the
// v2 and v3 records have.
template <typename Model> void gpt2_register_tensors(Model & model) {
    // A record reused after a larger model still names that model's layers, in a freed context.
    model.tensors.clear();
    model.tensors["model/ln_f/g"] = model.ln_f_g;
    model.tensors["model/ln_f/b"] = model.ln_f_b;
    model.tensors["model/wte"]    = model.wte;
    model.tensors["model/wpe"]    = model.wpe;
    for (size_t i = 0; i < model.layers.size(); ++i) {
        const auto &      layer  = model.layers[i];
        const std::string prefix = "model/h" + std::to_string(i);
        model.tensors[prefix + "/ln_1/g"]        = layer.ln_1_g;
        model.tensors[prefix + "/ln_1/b"]        = layer.ln_1_b;
        model.tensors[prefix + "/ln_2/g"]        = layer.ln_2_g;
        model.tensors[prefix + "/ln_2/b"]        = layer.ln_2_b;
        model.tensors[prefix + "/attn/c_attn/w"] = layer.c_attn_attn_w;
        model.tensors[prefix + "/attn/c_attn/b"] = layer.c_attn_attn_b;
        model.tensors[prefix + "/attn/c_proj/w"] = layer.c_attn_proj_w;
        model.tensors[prefix + "/attn/c_proj/b"] = layer.c_attn_proj_b;
        model.tensors[prefix + "/mlp/c_fc/w"]    = layer.c_mlp_fc_w;
        model.tensors[prefix + "/mlp/c_fc/b"]    = layer.c_mlp_fc_b;
        model.tensors[prefix + "/mlp/c_proj/w"]  = layer.c_mlp_proj_w;
        model.tensors[prefix + "/mlp/c_proj/b"]  = layer.c_mlp_proj_b;
    }
}

// The v2 and v3 tensors, registered: vector(n) makes an F32 vector, floats(ne0, ne1) an F32
// matrix (the position table), matrix(ne0, ne1) a weight matrix; q is the fused projection's width.
template <typename Model, typename Vector, typename Floats, typename Matrix>
void gpt2_create_tensors(Model & model, Vector vector, Floats floats, Matrix matrix, int64_t q) {
    const gpt2_hparams & hp = model.hparams;
    const int64_t e = hp.n_embd, V = hp.n_vocab, Cf = hp.n_ctx;

    model.layers.resize(hp.n_layer);
    model.ln_f_g  = vector(e);
    model.ln_f_b  = vector(e);
    model.wte     = matrix(e, V);
    model.wpe     = floats(e, Cf);
    model.lm_head = matrix(e, V);
    for (auto & layer : model.layers) {
        layer.ln_1_g        = vector(e);
        layer.ln_1_b        = vector(e);
        layer.ln_2_g        = vector(e);
        layer.ln_2_b        = vector(e);
        layer.c_attn_attn_w = matrix(e, q);
        layer.c_attn_attn_b = vector(q);
        layer.c_attn_proj_w = matrix(e, e);
        layer.c_attn_proj_b = vector(e);
        layer.c_mlp_fc_w    = matrix(e, 4 * e);
        layer.c_mlp_fc_b    = vector(4 * e);
        layer.c_mlp_proj_w  = matrix(4 * e, e);
        layer.c_mlp_proj_b  = vector(e);
    }
    gpt2_register_tensors(model);
    model.tensors["model/lm_head"] = model.lm_head;
}

// The hyper-parameter lines up to the type lines; the n_ctx line is the caller's.
void gpt2_print_header(const char * fn, const gpt2_hparams & hp, const char * n_ctx_line);

// The tensor loop's hook of the v2 and v3 loaders: a file without an output projection gets a
// copy of the embedding; one that stores "model/lm_head" after "model/wte" keeps its own.
template <typename Model> auto gpt2_output_from_embedding(Model & model, size_t lm_head_bytes) {
    return [&model, lm_head_bytes, has_lm_head = false](auto * t, const std::string & name) mutable {
        if (name == "model/wte" && !has_lm_head) {
            memcpy(model.lm_head->data, t->data, lm_head_bytes);
        }
        if (name == "model/lm_head") {
            has_lm_head = true;
        }
    };
}
