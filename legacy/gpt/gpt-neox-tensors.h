// What the two GPT-NeoX generations share of their loaders: the weight tensors (names, shapes,
// order) and the terms of the context-size estimate. The records differ only in the tensor
// library their handles belong to, so both take the library's constructors as callables.
#pragma once

#include "gpt-neox.h"

#include <cstdint>
#include <cstdio>
#include <string>

// Creates every weight of `model` (record of either generation) in the loaders' order and
// registers each under its file name. vector(n) makes an F32 vector, matrix(ne0, ne1) a matrix of
// the weight type.
template <typename Model, typename Vector, typename Matrix>
void gpt_neox_create_weights(Model & model, Vector vector, Matrix matrix) {
    const gpt_neox_hparams & hp = model.hparams;
    const int64_t e = hp.n_embd, V = hp.n_vocab;

    model.layers.resize(hp.n_layer);
    model.embed_in           = matrix(e, V);
    model.final_layer_norm_w = vector(e);
    model.final_layer_norm_b = vector(e);
    model.embed_out          = matrix(e, V);
    // A record reused after a larger model still names that model's layers, in a freed context.
    model.tensors.clear();
    model.tensors["gpt_neox.embed_in.weight"]         = model.embed_in;
    model.tensors["gpt_neox.final_layer_norm.weight"] = model.final_layer_norm_w;
    model.tensors["gpt_neox.final_layer_norm.bias"]   = model.final_layer_norm_b;
    model.tensors["embed_out.weight"]                 = model.embed_out;

    for (int i = 0; i < hp.n_layer; ++i) {
        auto & layer = model.layers[i];
        layer.input_layernorm_w          = vector(e);
        layer.input_layernorm_b          = vector(e);
        layer.query_key_value_w          = matrix(e, 3 * e);
        layer.query_key_value_b          = vector(3 * e);
        layer.dense_w                    = matrix(e, e);
        layer.dense_b                    = vector(e);
        layer.post_attention_layernorm_w = vector(e);
        layer.post_attention_layernorm_b = vector(e);
        layer.dense_h_to_4h_w            = matrix(e, 4 * e);
        layer.dense_h_to_4h_b            = vector(4 * e);
        layer.dense_4h_to_h_w            = matrix(4 * e, e);
        layer.dense_4h_to_h_b            = vector(e);

        const std::string prefix = "gpt_neox.layers." + std::to_string(i);
        model.tensors[prefix + ".input_layernorm.weight"]           = layer.input_layernorm_w;
        model.tensors[prefix + ".input_layernorm.bias"]             = layer.input_layernorm_b;
        model.tensors[prefix + ".attention.query_key_value.weight"] = layer.query_key_value_w;
        model.tensors[prefix + ".attention.query_key_value.bias"]   = layer.query_key_value_b;
        model.tensors[prefix + ".attention.dense.weight"]           = layer.dense_w;
        model.tensors[prefix + ".attention.dense.bias"]             = layer.dense_b;
        model.tensors[prefix + ".post_attention_layernorm.weight"]  = layer.post_attention_layernorm_w;
        model.tensors[prefix + ".post_attention_layernorm.bias"]    = layer.post_attention_layernorm_b;
        model.tensors[prefix + ".mlp.dense_h_to_4h.weight"]         = layer.dense_h_to_4h_w;
        model.tensors[prefix + ".mlp.dense_h_to_4h.bias"]           = layer.dense_h_to_4h_b;
        model.tensors[prefix + ".mlp.dense_4h_to_h.weight"]         = layer.dense_4h_to_h_w;
        model.tensors[prefix + ".mlp.dense_4h_to_h.bias"]           = layer.dense_4h_to_h_b;
    }
}

// The context-size estimate: each term in `Real` arithmetic (the v2 loader single, the v3 loader
// double precision), the running total truncated to an unsigned integer after every term, the
// caches at cache_elem_bytes per element, then (6 + 16 n_layer) x allowance_unit bytes.
// `weight_bytes` receives the total before the caches.
template <typename Real>
uint64_t gpt_neox_ctx_size(const gpt_neox_hparams & hp, Real w, Real cache_elem_bytes, uint64_t allowance_unit,
                           uint64_t & weight_bytes) {
    // Element counts in 64 bits: the file's header is outside input and 32-bit products wrap; the
    // e x e ones go through double, as a forged header can pass even the 64-bit range (double holds
    // every count of a real model exactly).
    const int64_t e = hp.n_embd, V = hp.n_vocab, L = hp.n_layer;
    const double  ee = (double) e * e;
    uint64_t ctx_size = 0;
    auto add = [&ctx_size](double n, Real bytes_per_elem) {
        ctx_size = gpt_add_bytes(ctx_size, (Real) n * bytes_per_elem);
    };
    add(e, 4);              // final norm weight
    add(e, 4);              // final norm bias
    add(V * e, w);          // embed_in
    add(V * e, w);          // embed_out
    add(L * e, 4);          // input norm weight
    add(L * e, 4);          // input norm bias
    add(L * 3 * ee, w);     // query_key_value_w
    add(L * 3 * e, 4);      // query_key_value_b
    add(L * ee, w);         // dense_w
    add(L * e, 4);          // dense_b
    add(L * e, 4);          // post-attention norm weight
    add(L * e, 4);          // post-attention norm bias
    add(L * 4 * ee, w);     // dense_h_to_4h_w
    add(L * 4 * e, 4);      // dense_h_to_4h_b
    add(L * 4 * ee, w);     // dense_4h_to_h_w
    add(L * e, 4);          // dense_4h_to_h_b
    weight_bytes = ctx_size;
    add((int64_t) hp.n_ctx * L * e, cache_elem_bytes); // memory_k
    add((int64_t) hp.n_ctx * L * e, cache_elem_bytes); // memory_v
    const uint64_t allowance = (uint64_t) (6 + 16 * L) * allowance_unit;
    return ctx_size <= UINT64_MAX - allowance ? ctx_size + allowance : UINT64_MAX;
}

// The header printout of both loaders; the v3 loader also names the preset context length
// (preset_ctx, null for the v2 loader, which caches the file's length).
inline void gpt_neox_print_hparams(const char * fn, const gpt_neox_hparams & hp, const int32_t * preset_ctx) {
    printf("%s: n_vocab = %d\n", fn, hp.n_vocab);
    if (preset_ctx != nullptr) {
        printf("%s: n_ctx   = %d (%d)\n", fn, hp.n_ctx, *preset_ctx);
    } else {
        printf("%s: n_ctx   = %d\n", fn, hp.n_ctx);
    }
    printf("%s: n_embd  = %d\n", fn, hp.n_embd);
    printf("%s: n_head  = %d\n", fn, hp.n_head);
    printf("%s: n_layer = %d\n", fn, hp.n_layer);
    printf("%s: n_rot   = %d\n", fn, hp.n_rot);
    printf("%s: par_res = %d\n", fn, hp.par_res);
    printf("%s: ftype   = %d\n", fn, hp.ftype);
    printf("%s: qntvr   = %d\n", fn, hp.ftype / 1000);
}
