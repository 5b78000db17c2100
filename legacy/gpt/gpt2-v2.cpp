// The GPT-2 engine on the v2 tensor library (formats 201 and 202, which differ only in the block
// layout the caller selects before loading). As the v3 engine but for the file's context (the
// cache holds 1.5 times it, strided by it), a single-precision size estimate, the attention scale
// as a tensor, and no chat markers, scratch areas or GPU.
#include "gpt2.h"

#include "gpt-eval-parts.h"
#include "gpt-eval-v2.h"
#include "gpt2-tensors.h"

#include <algorithm>
#include <cstring>

namespace {

// Entries of the evaluation graph (see gpt_graph_cost).
constexpr gpt_graph_cost k_graph_cost = { 9, 48, 9, 17 };

constexpr const char * k_load = "gpt2_v2_model_load";
constexpr const char * k_eval = "gpt2_v2_eval";

constexpr size_t MiB = 1024 * 1024;

// The context-size estimate of the weights, in single precision, the running total truncated
// after every term; w the weight type's bytes per element.
uint64_t weight_bytes(const gpt2_hparams & hp, float w) {
    const int64_t e = hp.n_embd, V = hp.n_vocab, Cf = hp.n_ctx, L = hp.n_layer;
    const double  ee = (double) e * e; // a forged header's L x e x e passes the 64-bit range
    uint64_t total = 0;
    auto add = [&total](float term) { total = gpt_add_bytes(total, term); };
    add(e * 4.0f);            // ln_f_g
    add(e * 4.0f);            // ln_f_b
    add((float) (V * e) * w); // wte
    add(Cf * e * 4.0f);       // wpe
    add((float) (V * e) * w); // lm_head
    add(L * 4 * e * 4.0f);    // the four norm vectors of each layer
    add((float) (L * 3 * ee) * w);
    add(L * 3 * e * 4.0f);
    add((float) (L * ee) * w);
    add(L * e * 4.0f);
    add((float) (L * 4 * ee) * w);
    add(L * 4 * e * 4.0f);
    add((float) (L * 4 * ee) * w);
    add(L * e * 4.0f);
    return total;
}

} // namespace

LoadResult gpt2_v2_model_load(const std::string & fname, gpt2_v2_model & model, gpt_vocab & vocab,
                              int32_t file_format, int gpulayers) {
    (void) file_format;
    (void) gpulayers;
    gpt2_hparams & hp = model.hparams;
    gpt_file_reader reader(fname);
    if (!gpt_file_start(reader, k_load, fname, false, &hp, 6)) {
        return LOAD_FAIL;
    }
    char n_ctx_line[64];
    snprintf(n_ctx_line, sizeof n_ctx_line, "%s: n_ctx   = %d\n", k_load, hp.n_ctx);
    gpt2_print_header(k_load, hp, n_ctx_line);
    hp.ftype = gpt_print_ftype(k_load, hp.ftype);

    if (!gpt_file_read_vocab(reader, vocab, hp.n_vocab, true, k_load, fname)) {
        return LOAD_FAIL;
    }
    const enum ggml_v2_type wtype = gpt_v2_weight_type(k_load, fname, hp.ftype);
    if (wtype == GGML_V2_TYPE_COUNT) {
        return LOAD_FAIL;
    }
    // The cache holds half as many positions again as the file's context; its count must fit (and a
    // negative context stay negative, so the check refuses it).
    const int32_t cached = (int32_t) std::clamp<int64_t>((int64_t) hp.n_ctx * 3 / 2, INT32_MIN, INT32_MAX);
    if (!gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, 0, cached) ||
        !gpt_v2_check_weight_type(k_load, fname, hp.n_embd, wtype)) {
        return LOAD_FAIL;
    }
    if (!gpt_check_graph_room(k_load, fname, hp.n_layer, k_graph_cost, GGML_V2_MAX_NODES)) {
        return LOAD_FAIL;
    }

    const uint64_t weights  = weight_bytes(hp, ggml_v2_type_sizef(wtype));
    uint64_t       ctx_size = weights;
    const float    cache    = 1.5f * hp.n_layer * hp.n_ctx * hp.n_embd * 4.0f; // counted at 4 bytes per element
    ctx_size = gpt_add_bytes(ctx_size, cache);
    ctx_size = gpt_add_bytes(ctx_size, cache);
    ctx_size += (uint64_t) (6 + 12 * (int64_t) hp.n_layer) * 512;
    printf("%s: ggml tensor size = %d bytes\n", k_load, 224);
    model.ctx = gpt_v2_model_context(k_load, fname, ctx_size, weights, reader.size());
    if (model.ctx == nullptr) {
        return LOAD_FAIL;
    }
    struct ggml_v2_context * ctx = model.ctx;
    gpt2_create_tensors(
        model, [ctx](int64_t n) { return ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n); },
        [ctx](int64_t ne0, int64_t ne1) { return ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne0, ne1); },
        [ctx, wtype](int64_t ne0, int64_t ne1) { return ggml_v2_new_tensor_2d(ctx, wtype, ne0, ne1); },
        3 * (int64_t) hp.n_embd);
    const int64_t n_elements = (int64_t) (1.5 * ((double) ((int64_t) hp.n_layer * hp.n_ctx * hp.n_embd)));
    model.memory_k = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_elements);
    model.memory_v = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_elements);
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", k_load,
           (ggml_v2_nbytes(model.memory_k) + ggml_v2_nbytes(model.memory_v)) / 1024.0 / 1024.0,
           hp.n_layer * hp.n_ctx);

    gpt_record_rules rules;
    rules.shape_message = gpt_shape_message::ld;
    return gpt_read_tensors(
        reader, model.tensors, rules, false, k_load,
        [](const ggml_v2_tensor * t, const gpt_tensor_record & rec, gpt_model_tensor & expected, size_t & file_bytes) {
            return gpt_v2_describe(t, rec.ttype, rec.nelements, expected, file_bytes);
        },
        [](ggml_v2_tensor * t) { return t->data; }, gpt2_output_from_embedding(model, ggml_v2_nbytes(model.lm_head)));
}

bool gpt2_v2_eval(const gpt2_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token,
                  int32_t file_format) {
    (void) file_format;
    const int N = (int) embd_inp.size();
    const gpt2_hparams & hp = model.hparams;
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int d = n_embd / n_head;
    // The position table and the cache stride both hold the file's n_ctx positions.
    if (!gpt_check_positions(k_eval, n_past, N, n_ctx) || !gpt_check_ids(k_eval, embd_inp, model.hparams.n_vocab)) {
        return false;
    }

    static gpt_v2_eval_memory memory;
    const size_t k_extra_bytes = 256 * MiB;
    // A batch whose graph would overflow the work buffer is evaluated in parts that fit.
    const auto fits = [&](int n, int at) {
        return gpt_v2_batch_fits(memory, mem_per_token, k_extra_bytes, n_threads, n_layer, n_embd, n_head, hp.n_vocab,
                                 n, at);
    };
    if (!fits(N, n_past)) {
        const auto part_eval = [&](int at, const std::vector<int32_t> & part, std::vector<float> & rows) {
            return gpt2_v2_eval(model, n_threads, at, part, rows, mem_per_token, file_format);
        };
        return gpt_eval_in_parts(k_eval, n_past, embd_inp, fits, part_eval, false, embd_w);
    }
    gpt_v2_eval_frame frame(memory, k_eval, mem_per_token, N, n_threads, k_extra_bytes);
    if (!frame.is_ready()) {
        return false;
    }
    struct ggml_v2_context * ctx0 = frame.ctx();
    struct ggml_v2_cgraph *  gf   = frame.graph();

    std::vector<int32_t> positions(N);
    for (int i = 0; i < N; ++i) {
        positions[i] = n_past + i;
    }
    const size_t es = ggml_v2_element_size(model.memory_k);
    const int    T  = n_past + N;
    struct ggml_v2_tensor * inpL = ggml_v2_add(ctx0, ggml_v2_get_rows(ctx0, model.wte, gpt_v2_ids(ctx0, embd_inp)),
                                               ggml_v2_get_rows(ctx0, model.wpe, gpt_v2_ids(ctx0, positions)));

    for (int il = 0; il < n_layer; ++il) {
        const gpt2_layer_v2 & layer = model.layers[il];
        const size_t layer_start = (size_t) il * n_ctx * es * n_embd;

        struct ggml_v2_tensor * cur = gpt_v2_norm(ctx0, inpL, layer.ln_1_g, layer.ln_1_b);
        cur = gpt_v2_project(ctx0, layer.c_attn_attn_w, layer.c_attn_attn_b, cur);

        // [e, N] views of the fused projection: queries, keys, values.
        struct ggml_v2_tensor * Qcur = ggml_v2_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
        struct ggml_v2_tensor * Kcur = ggml_v2_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
        struct ggml_v2_tensor * Vcur = ggml_v2_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        // The new positions go into the cache before anything reads it.
        const size_t slot = layer_start + es * n_embd * (size_t) n_past;
        ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Kcur, ggml_v2_view_1d(ctx0, model.memory_k, N * n_embd, slot)));
        ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Vcur, ggml_v2_view_1d(ctx0, model.memory_v, N * n_embd, slot)));

        struct ggml_v2_tensor * Q = ggml_v2_permute(
            ctx0, ggml_v2_cpy(ctx0, Qcur, ggml_v2_new_tensor_3d(ctx0, GGML_V2_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);
        struct ggml_v2_tensor * K  = gpt_v2_cached_keys(ctx0, model.memory_k, layer_start, n_embd, n_head, T);
        struct ggml_v2_tensor * KQ = gpt_v2_attention(ctx0, K, Q, n_embd, n_head, n_past);
        struct ggml_v2_tensor * V  = gpt_v2_cached_values_copy(ctx0, model.memory_v, layer_start, n_embd, n_head, T);
        cur = gpt_v2_merge_heads(ctx0, V, KQ, n_embd, N);
        cur = gpt_v2_project(ctx0, layer.c_attn_proj_w, layer.c_attn_proj_b, cur);

        struct ggml_v2_tensor * inpFF = ggml_v2_add(ctx0, cur, inpL);
        cur = gpt_v2_norm(ctx0, inpFF, layer.ln_2_g, layer.ln_2_b);
        cur = gpt_v2_project(ctx0, layer.c_mlp_fc_w, layer.c_mlp_fc_b, cur);
        cur = ggml_v2_gelu(ctx0, cur);
        cur = gpt_v2_project(ctx0, layer.c_mlp_proj_w, layer.c_mlp_proj_b, cur);
        inpL = ggml_v2_add(ctx0, cur, inpFF);
    }

    inpL = gpt_v2_norm(ctx0, inpL, model.ln_f_g, model.ln_f_b);
    frame.compute(ggml_v2_mul_mat(ctx0, model.lm_head, inpL), hp.n_vocab, embd_w, mem_per_token);
    return true;
}
