// The GPT-2 engine on the v3 tensor library (format 203): loader and evaluation. The fused
// attention projection is stored [e, 3e]; the output projection, when the file has none, is a
// copy of the token embedding; the cache is F16, sized for the longer of the requested and the
// file's context, and indexed with the file's context length as the layer stride.
#include "gpt2.h"

#include "gpt-eval-parts.h"
#include "gpt-eval-v3.h"
#include "gpt2-tensors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Entries of the evaluation graph (see gpt_graph_cost).
constexpr gpt_graph_cost k_graph_cost = { 9, 48, 9, 15 };

constexpr const char * k_load = "gpt2_model_load";
constexpr const char * k_eval = "gpt2_eval";

constexpr size_t MiB = 1024 * 1024;

// model.ctx must already exist, since every tensor is allocated in it. The last argument is the
// fused projection's width: the queries' e plus n_head heads of e / n_head each for keys and
// values, so e = 768 with 12 heads gives 768 + 2 * 12 * 64 = 2304.
void create_tensors(gpt2_model & model, enum ggml_v3_type wtype, int64_t n_cached) {
    const gpt2_hparams & hp = model.hparams;
    const int64_t e = hp.n_embd;
    struct ggml_v3_context * ctx = model.ctx;
    gpt2_create_tensors(
        model, [ctx](int64_t n) { return ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, n); },
        [ctx](int64_t ne0, int64_t ne1) { return ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, ne0, ne1); },
        [ctx, wtype](int64_t ne0, int64_t ne1) { return ggml_v3_new_tensor_2d(ctx, wtype, ne0, ne1); },
        e + 2 * hp.n_head * (e / hp.n_head));

    // The product is 64-bit because e is. With e = 768, 12 layers and 1024 positions each cache
    // has 9,437,184 elements of two bytes, and the line below prints 36.00 MB for the pair.
    const int64_t n_elements = e * hp.n_layer * n_cached;
    model.memory_k = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, n_elements);
    model.memory_v = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, n_elements);
    const size_t memory_size = ggml_v3_nbytes(model.memory_k) + ggml_v3_nbytes(model.memory_v);
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", k_load, memory_size / 1024.0 / 1024.0,
           (int) (hp.n_layer * n_cached));
}

// Needs the tensors created first: model.tensors is the table that record names are looked up in,
// and the size of lm_head is taken before the loop starts.
LoadResult read_tensors(gpt_file_reader & reader, gpt2_model & model) {
    gpt_record_rules rules;
    rules.shape_before_count = true;
    rules.count_with_numbers = true;
    return gpt_read_tensors(
        reader, model.tensors, rules, false, k_load,
        [](const ggml_v3_tensor * t, const gpt_tensor_record & rec, gpt_model_tensor & expected, size_t & file_bytes) {
            return gpt_v3_describe(t, rec, expected, file_bytes);
        },
        [](ggml_v3_tensor * t) { return t->data; }, gpt2_output_from_embedding(model, ggml_v3_nbytes(model.lm_head)));
}

} // namespace

// The file is consumed front to back (header, vocabulary, tensors), so these steps cannot be
// reordered. The shape, graph and block checks come before the context is allocated, because the
// size estimate and the tensor shapes are built from the same header values. A failure while
// reading tensors returns with model.ctx still set; releasing it is left to the owner of the
// record.
LoadResult gpt2_model_load(const std::string & fname, gpt2_model & model, gpt_vocab & vocab, int32_t file_format,
                           int gpulayers) {
    (void) file_format;
    gpt2_hparams & hp = model.hparams;
    // Saved now because reading the header replaces hp.n_ctx with the file's value; both are
    // needed later to size the cache.
    const int32_t preset_ctx = hp.n_ctx;
    gpt_file_reader reader(fname);
    if (!gpt_file_start(reader, k_load, fname, false, &hp, 6)) {
        return LOAD_FAIL;
    }
    char n_ctx_line[96];
    snprintf(n_ctx_line, sizeof n_ctx_line, "%s: n_ctx   = %d (%d)\n", k_load, hp.n_ctx, preset_ctx);
    gpt2_print_header(k_load, hp, n_ctx_line);
    // The value returned here replaces the header's word, and the weight type below is chosen from
    // it, so this must come first.
    hp.ftype = gpt_print_ftype(k_load, hp.ftype);

    if (!gpt_file_read_vocab(reader, vocab, hp.n_vocab, true, k_load, fname)) {
        return LOAD_FAIL;
    }
    // A marker is registered only when the vocabulary already holds it, so a vocabulary without
    // these strings is left as it was.
    for (const char * marker : { "<|system|>", "<|user|>", "<|assistant|>", "<|end|>" }) {
        if (vocab.token_to_id.find(marker) != vocab.token_to_id.end()) {
            vocab.add_special_token(marker);
        }
    }

    const enum ggml_v3_type wtype = gpt_v3_weight_type(k_load, fname, hp.ftype);
    // GGML_V3_TYPE_COUNT is no real tensor type; here it signals that the file's type gave no
    // usable weight type.
    if (wtype == GGML_V3_TYPE_COUNT) {
        return LOAD_FAIL;
    }

    // C sizes the cache, while the file's n_ctx sizes the position table and the layer stride. A
    // preset of 2048 with a file value of 1024 gives C = 2048. Both are checked because the
    // maximum hides a file value that is below the preset.
    const int64_t C = std::max(preset_ctx, hp.n_ctx);
    if (!gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, 0, (int32_t) C) ||
        !gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, 0, hp.n_ctx)) {
        return LOAD_FAIL;
    }
    if (!gpt_check_graph_room(k_load, fname, hp.n_layer, k_graph_cost, k_gpt_v3_graph_size)) {
        return LOAD_FAIL;
    }
    if (!gpt_check_blocks(k_load, fname, hp.n_embd, wtype)) {
        return LOAD_FAIL;
    }

    // The context-size estimate, term by term in double precision, truncated after every term.
    const double e = hp.n_embd, V = hp.n_vocab, Cf = hp.n_ctx, L = hp.n_layer;
    // The same width as the fused projection gets in create_tensors, integer division included;
    // the two must change together or the estimate no longer matches the tensors.
    const double q = e + 2.0 * hp.n_head * (hp.n_embd / hp.n_head);
    const double w = ggml_v3_type_sizef(wtype);
    uint64_t ctx_size = 0;
    // For e = 768, V = 50257 and F16 weights, the first term adds 3,072 bytes and the wte term
    // 50257 * 768 * 2 = 77,194,752.
    auto add_term = [&ctx_size](double term) { ctx_size = gpt_add_bytes(ctx_size, term); };
    add_term(e * 4);           // ln_f_g
    add_term(e * 4);           // ln_f_b
    add_term(V * e * w);       // wte
    add_term(Cf * e * 4);      // wpe
    add_term(V * e * w);       // lm_head
    add_term(L * e * 4);       // ln_1_g
    add_term(L * e * 4);       // ln_1_b
    add_term(L * e * 4);       // ln_2_g
    add_term(L * e * 4);       // ln_2_b
    add_term(L * e * q * w);   // c_attn_attn_w
    add_term(L * q * 4);       // c_attn_attn_b
    add_term(L * e * e * w);   // c_attn_proj_w
    add_term(L * e * 4);       // c_attn_proj_b
    add_term(L * 4 * e * e * w); // c_mlp_fc_w
    add_term(L * 4 * e * 4);   // c_mlp_fc_b
    add_term(L * 4 * e * e * w); // c_mlp_proj_w
    add_term(L * e * 4);       // c_mlp_proj_b
    // Taken before the cache terms, because the cache takes up no bytes in the file and this
    // figure is handed on next to the file's size.
    const uint64_t weight_bytes = ctx_size;
    // Uses C rather than Cf, matching the n_cached passed to create_tensors, at two bytes per F16
    // value.
    add_term(L * (double) C * e * 2); // memory_k
    add_term(L * (double) C * e * 2); // memory_v
    // An allowance on top of the tensor data that grows with the layer count: 12 layers give (6 +
    // 144) * 1024 = 153,600 bytes.
    ctx_size += (uint64_t) (6 + 12 * (int64_t) hp.n_layer) * 1024;
    model.ctx = gpt_v3_model_context(k_load, fname, ctx_size, weight_bytes, reader.size());
    if (model.ctx == nullptr) {
        return LOAD_FAIL;
    }
    create_tensors(model, wtype, C);

    const LoadResult result = read_tensors(reader, model);
    if (result != LOAD_SUCCESS) {
        return result;
    }

    // Each layer forms one group of its four matrices; norms, biases, embeddings and the output
    // matrix are not offered. This runs after the read because the matrices have no contents
    // before it.
    std::vector<std::vector<struct ggml_v3_tensor *>> offloaded;
    for (const gpt2_layer & layer : model.layers) {
        offloaded.push_back({ layer.c_attn_attn_w, layer.c_attn_proj_w, layer.c_mlp_fc_w, layer.c_mlp_proj_w });
    }
    gpt_v3_offload(k_load, gpulayers, offloaded);
    return LOAD_SUCCESS;
}

// Builds one graph for the N new ids and runs it. Positions before n_past are taken from the
// cache, so they must have been evaluated earlier with the same model; the new ones are written at
// n_past onwards.
bool gpt2_eval(const gpt2_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
               std::vector<float> & embd_w, uint64_t & mem_per_token, bool use_scratch) {
    const int N = (int) embd_inp.size();
    const gpt2_hparams & hp = model.hparams;
    const int n_embd  = hp.n_embd;
    const int n_layer = hp.n_layer;
    const int n_ctx   = hp.n_ctx;
    const int n_head  = hp.n_head;
    const int n_vocab = hp.n_vocab;
    const int d       = n_embd / n_head;
    // The position table and the cache stride both hold the file's n_ctx positions.
    if (!gpt_check_positions(k_eval, n_past, N, n_ctx) || !gpt_check_ids(k_eval, embd_inp, model.hparams.n_vocab)) {
        return false;
    }

    // Kept between calls and shared by every model evaluated here, so evaluations have to run one
    // after another.
    static gpt_v3_eval_memory memory;
    const size_t scratch0_bytes = gpt_v3_scratch0_bytes(n_embd, n_ctx), scratch1_bytes = gpt_v3_scratch1_bytes(n_embd);
    // A batch whose graph would overflow the scratch areas (without them, the work buffer) is
    // evaluated in parts that fit.
    const auto fits = [&](int n, int at) {
        return gpt_v3_batch_fits(memory, mem_per_token, 320 * MiB, scratch0_bytes, scratch1_bytes, use_scratch, n_layer,
                                 n_embd, n_head, 1, n, at);
    };
    if (!fits(N, n_past)) {
        // Each part calls back into this function with its own start position, so that the parts
        // fill the cache one after another and later parts attend to earlier ones.
        const auto part_eval = [&](int at, const std::vector<int32_t> & part, std::vector<float> & rows) {
            return gpt2_eval(model, n_threads, at, part, rows, mem_per_token, use_scratch);
        };
        return gpt_eval_in_parts(k_eval, n_past, embd_inp, fits, part_eval, false, embd_w);
    }
    gpt_v3_eval_frame frame(memory, k_eval, mem_per_token, N, 320 * MiB, scratch0_bytes, scratch1_bytes);
    if (!frame.is_ready()) {
        return false;
    }
    struct ggml_v3_context * ctx0 = frame.ctx();
    struct ggml_v3_cgraph *  gf   = frame.graph();

    struct ggml_v3_tensor * embd = gpt_v3_ids(ctx0, embd_inp);
    struct ggml_v3_tensor * position = gpt_v3_positions(ctx0, n_past, N);

    // Bytes per cache element, two for F16; the cache offsets below are formed in elements and
    // scaled by it.
    const size_t es = ggml_v3_element_size(model.memory_k);
    struct ggml_v3_tensor * inpL =
        ggml_v3_add(ctx0, ggml_v3_get_rows(ctx0, model.wte, embd), ggml_v3_get_rows(ctx0, model.wpe, position));

    // Each block adds attention to its input first, then adds the feed-forward result, computed
    // from that sum, to the sum.
    for (int il = 0; il < n_layer; ++il) {
        const gpt2_layer & layer = model.layers[il];
        // Attention works in area 0 and the feed-forward part in area 1. The previous layer's inpL
        // lies in area 1, so starting area 0 afresh does not overwrite it while it is still read;
        // inpFF is kept in the same way while area 1 is refilled.
        frame.use_scratch(use_scratch, 0);

        struct ggml_v3_tensor * cur = gpt_v3_norm(ctx0, inpL, layer.ln_1_g, layer.ln_1_b);
        cur = gpt_v3_project(ctx0, layer.c_attn_attn_w, layer.c_attn_attn_b, cur);

        // [e, N] views of the fused projection: queries, keys, values.
        struct ggml_v3_tensor * Qcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
        // Each row holds three runs of n_embd floats, so with n_embd = 768 keys start at byte 3072
        // and values at 6144. The row stride stays that of the whole fused row, 9216 bytes.
        struct ggml_v3_tensor * Kcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
        struct ggml_v3_tensor * Vcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        // The new positions go into the cache before anything reads it.
        struct ggml_v3_tensor * k =
            ggml_v3_view_1d(ctx0, model.memory_k, N * n_embd, es * n_embd * ((size_t) il * n_ctx + n_past));
        // For layer 1, n_past = 5, n_ctx = 1024 and n_embd = 768, the slot starts at element 768 *
        // (1024 + 5) = 790,272, which is byte 1,580,544.
        struct ggml_v3_tensor * v =
            ggml_v3_view_1d(ctx0, model.memory_v, N * n_embd, es * n_embd * ((size_t) il * n_ctx + n_past));
        // The cache views read below have no graph link to these copies. Adding the copies to the
        // graph now is what places them ahead of the reads.
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Vcur, v));

        const int    T           = n_past + N;
        const size_t layer_start = (size_t) il * n_ctx * es * n_embd;
        // Qcur is a strided view with gaps between its rows, so it is copied into a new tensor to
        // split the heads. The permute then turns [d, n_head, N] into [d, N, n_head], one matrix
        // per head.
        struct ggml_v3_tensor * Q = ggml_v3_permute(
            ctx0, ggml_v3_cpy(ctx0, Qcur, ggml_v3_new_tensor_3d(ctx0, GGML_V3_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);
        // Keys and values cover all T positions, the N just stored included, while there are only
        // N queries.
        struct ggml_v3_tensor * K  = gpt_v3_cached_keys(ctx0, model.memory_k, layer_start, n_embd, n_head, T);
        struct ggml_v3_tensor * KQ = gpt_v3_attention(ctx0, K, Q, n_embd, n_head, n_past);
        struct ggml_v3_tensor * V  = gpt_v3_cached_values_copy(ctx0, model.memory_v, layer_start, n_embd, n_head, T);
        cur = gpt_v3_merge_heads(ctx0, V, KQ, n_embd, N);
        cur = gpt_v3_project(ctx0, layer.c_attn_proj_w, layer.c_attn_proj_b, cur);

        struct ggml_v3_tensor * inpFF = ggml_v3_add(ctx0, cur, inpL);

        frame.use_scratch(use_scratch, 1);
        cur = gpt_v3_norm(ctx0, inpFF, layer.ln_2_g, layer.ln_2_b);
        cur = gpt_v3_project(ctx0, layer.c_mlp_fc_w, layer.c_mlp_fc_b, cur);
        cur = ggml_v3_gelu(ctx0, cur);
        cur = gpt_v3_project(ctx0, layer.c_mlp_proj_w, layer.c_mlp_proj_b, cur);
        inpL = ggml_v3_add(ctx0, cur, inpFF);
    }

    // The last layer's output is in area 1, so the final norm goes to area 0.
    frame.use_scratch(use_scratch, 0);
    inpL = gpt_v3_norm(ctx0, inpL, model.ln_f_g, model.ln_f_b);
    // The logits are built with neither area selected, so they live in the work buffer.
    frame.use_scratch(use_scratch, -1);

    // [e, V] times [e, N] gives a row of n_vocab scores for each new position.
    struct ggml_v3_tensor * logits = ggml_v3_mul_mat(ctx0, model.lm_head, inpL);
    frame.compute(logits, n_threads, n_vocab, false, embd_w, mem_per_token);
    return true;
}
