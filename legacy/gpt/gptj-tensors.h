// What the GPT-J loaders of the three generations share: the tensors of a record, created through
// the generation's library and registered under their file names, the caches, the header printout,
// the size estimate and the tensor loop.
#pragma once

#include "gptj.h"

#include <cstdint>
#include <cstdio>
#include <string>

// vector(n) makes an F32 vector, matrix(ne0, ne1) a weight matrix; with `fc_swapped` the
// feed-forward input weight is created 4e x e (format 100) instead of e x 4e.
template <typename Model, typename Vector, typename Matrix>
void gptj_create_tensors(Model & model, Vector vector, Matrix matrix, bool fc_swapped) {
    const gptj_hparams & hp = model.hparams;
    const int32_t e = hp.n_embd, V = hp.n_vocab;

    model.layers.resize(hp.n_layer);
    model.wte    = matrix(e, V);
    model.ln_f_g = vector(e);
    model.ln_f_b = vector(e);
    model.lmh_g  = matrix(e, V);
    model.lmh_b  = vector(V);
    // A record reused after a larger model still names that model's layers, in a freed context.
    model.tensors.clear();
    model.tensors["transformer.wte.weight"]  = model.wte;
    model.tensors["transformer.ln_f.weight"] = model.ln_f_g;
    model.tensors["transformer.ln_f.bias"]   = model.ln_f_b;
    model.tensors["lm_head.weight"]          = model.lmh_g;
    model.tensors["lm_head.bias"]            = model.lmh_b;

    for (int i = 0; i < hp.n_layer; ++i) {
        auto & layer = model.layers[i];
        layer.ln_1_g          = vector(e);
        layer.ln_1_b          = vector(e);
        layer.c_attn_q_proj_w = matrix(e, e);
        layer.c_attn_k_proj_w = matrix(e, e);
        layer.c_attn_v_proj_w = matrix(e, e);
        layer.c_attn_proj_w   = matrix(e, e);
        layer.c_mlp_fc_w      = fc_swapped ? matrix(4 * e, e) : matrix(e, 4 * e);
        layer.c_mlp_fc_b      = vector(4 * e);
        layer.c_mlp_proj_w    = matrix(4 * e, e);
        layer.c_mlp_proj_b    = vector(e);

        const std::string prefix = "transformer.h." + std::to_string(i);
        model.tensors[prefix + ".ln_1.weight"]          = layer.ln_1_g;
        model.tensors[prefix + ".ln_1.bias"]            = layer.ln_1_b;
        model.tensors[prefix + ".attn.q_proj.weight"]   = layer.c_attn_q_proj_w;
        model.tensors[prefix + ".attn.k_proj.weight"]   = layer.c_attn_k_proj_w;
        model.tensors[prefix + ".attn.v_proj.weight"]   = layer.c_attn_v_proj_w;
        model.tensors[prefix + ".attn.out_proj.weight"] = layer.c_attn_proj_w;
        model.tensors[prefix + ".mlp.fc_in.weight"]     = layer.c_mlp_fc_w;
        model.tensors[prefix + ".mlp.fc_in.bias"]       = layer.c_mlp_fc_b;
        model.tensors[prefix + ".mlp.fc_out.weight"]    = layer.c_mlp_proj_w;
        model.tensors[prefix + ".mlp.fc_out.bias"]      = layer.c_mlp_proj_b;
    }
}

// Both caches, n_embd x n_layer x n_ctx F16 values each (halves(n) makes an F16 vector), and the
// memory line; nbytes is the library's byte size of a tensor.
template <typename Model, typename Halves, typename Bytes>
void gptj_create_cache(const char * fn, Model & model, Halves halves, Bytes nbytes) {
    const gptj_hparams & hp = model.hparams;
    const int64_t n_mem = (int64_t) hp.n_layer * hp.n_ctx;
    model.memory_k = halves(n_mem * hp.n_embd);
    model.memory_v = halves(n_mem * hp.n_embd);
    printf("%s: memory_size = %8.2f MB, n_mem = %d\n", fn,
           (nbytes(model.memory_k) + nbytes(model.memory_v)) / 1024.0 / 1024.0, (int) n_mem);
}

// The tensor loop of every GPT-J loader: count, shape, bytes, progress dots, and the transposed
// weight's LOAD_RETRY after releasing the record's context (free_ctx).
template <typename Model, typename Describe, typename FreeContext>
LoadResult gptj_read_tensors(gpt_file_reader & reader, Model & model, const char * fn, gpt_shape_message shape_message,
                             Describe describe, FreeContext free_ctx) {
    gpt_record_rules rules;
    rules.has_transposed_test = true;
    rules.shape_message       = shape_message;
    const LoadResult result = gpt_read_tensors(
        reader, model.tensors, rules, true, fn, describe, [](auto * t) { return t->data; },
        [](auto *, const std::string &) {});
    if (result == LOAD_RETRY) {
        free_ctx(model.ctx);
        model.ctx = nullptr;
    }
    return result;
}

// The header printout of every generation, up to the type lines (the n_ctx line is the caller's).
void gptj_print_header(const char * fn, const gptj_hparams & hp, const char * n_ctx_line);

// The context-size estimate of the weights (terms 1 to 15), each term formed in `Real`, added to
// the running total converted to Real and truncated to 64 bits after every term; s_w and s_f32 the
// bytes per element of the weight type and of F32.
template <typename Real> uint64_t gptj_weight_bytes(const gptj_hparams & hp, Real s_w, Real s_f32) {
    const int32_t e = hp.n_embd, V = hp.n_vocab, L = hp.n_layer;
    uint64_t total = 0;
    auto add = [&total](Real term) { total = gpt_add_bytes(total, term); };
    add(s_f32 * e);                          // ln_f_g
    add(s_f32 * e);                          // ln_f_b
    add(s_w * (Real) ((int64_t) e * V));     // wte
    add(s_w * (Real) ((int64_t) e * V));     // lmh_g
    add(s_f32 * V);                          // lmh_b
    add(s_f32 * e * L);                      // ln_1_g
    add(s_f32 * e * L);                      // ln_1_b
    for (int i = 0; i < 4; ++i) {
        add(s_w * (Real) ((int64_t) e * e) * L); // q, k, v, out
    }
    add(s_w * 4 * (Real) ((int64_t) e * e) * L); // c_mlp_fc_w (4 e e can pass the 64-bit range)
    add(s_f32 * (Real) (4 * (int64_t) e) * L);   // c_mlp_fc_b
    add(s_w * 4 * (Real) ((int64_t) e * e) * L); // c_mlp_proj_w
    add(s_f32 * e * L);                          // c_mlp_proj_b
    return total;
}
