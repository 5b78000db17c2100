// The GPT-2 engine on the first-generation tensor library (format 200): 16-bit matrices whatever
// the header says, three of them stored with rows and columns exchanged (the graph transposes
// them), the token embedding doubling as the output projection, no scratch and no GPU. A file in
// the later orientation answers LOAD_RETRY at its first exchanged matrix.
#include "gpt2.h"

#include "gpt-eval-parts.h"
#include "gpt-eval-v1.h"
#include "gpt2-tensors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Entries of the evaluation graph (see gpt_graph_cost).
constexpr gpt_graph_cost k_graph_cost = { 9, 50, 8, 16 };

constexpr const char * k_load = "legacy_gpt2_model_load";
constexpr const char * k_eval = "legacy_gpt2_eval";

// n_cached sizes only the key and value cache; the position table keeps the header's n_ctx rows.
// Every tensor is carved from model.ctx, so the size estimate in legacy_gpt2_model_load must grow
// with any tensor added here.
void create_tensors(gpt2_v1_model & model, int32_t n_cached) {
    const gpt2_hparams & hp = model.hparams;
    const int32_t e = hp.n_embd, V = hp.n_vocab, Cf = hp.n_ctx;
    struct ggml_v1_context * ctx = model.ctx;
    auto vector = [ctx](int32_t n) { return ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n); };
    auto matrix = [ctx](int32_t ne0, int32_t ne1) { return ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, ne0, ne1); };

    model.layers.resize(hp.n_layer);
    model.ln_f_g = vector(e);
    model.ln_f_b = vector(e);
    model.wte    = matrix(e, V);
    model.wpe    = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, e, Cf);

    for (int i = 0; i < hp.n_layer; ++i) {
        gpt2_v1_layer & layer = model.layers[i];
        layer.ln_1_g        = vector(e);
        layer.ln_1_b        = vector(e);
        layer.ln_2_g        = vector(e);
        layer.ln_2_b        = vector(e);
        // The first dimension is the row length, so n_embd = 768 gives 2304 x 768 here, where
        // gpt2_create_tensors makes 768 x 2304. The element count is equal either way; only the
        // shape tells the orientations apart.
        layer.c_attn_attn_w = matrix(3 * e, e);
        layer.c_attn_attn_b = vector(3 * e);
        layer.c_attn_proj_w = matrix(e, e);
        layer.c_attn_proj_b = vector(e);
        layer.c_mlp_fc_w    = matrix(4 * e, e);
        layer.c_mlp_fc_b    = vector(4 * e);
        // This one has the same shape as in the later generations, which is why the evaluation
        // projects through it without transposing.
        layer.c_mlp_proj_w  = matrix(4 * e, e);
        layer.c_mlp_proj_b  = vector(e);
    }
    // The map stores tensor pointers, so it is filled after they exist. The cache tensors below
    // stay out of it because they are not read from the file.
    gpt2_register_tensors(model);

    // With n_embd = 768, 12 layers and 1024 positions this is 9437184 elements, or 18 MB per cache
    // tensor at 2 bytes each.
    const int32_t n_elements = e * hp.n_layer * n_cached;
    model.memory_k = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, n_elements);
    model.memory_v = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, n_elements);
    const size_t memory_size = ggml_v1_nbytes(model.memory_k) + ggml_v1_nbytes(model.memory_v);
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", k_load, memory_size / 1024.0 / 1024.0, hp.n_layer * n_cached);
}

} // namespace

// The header, vocabulary and size checks all run before the tensor context is created, so a
// refusal there leaves model.ctx as it was.
LoadResult legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                  int32_t file_format) {
    (void) file_format;
    gpt2_hparams & hp = model.hparams;
    // Must be saved before gpt_file_start fills hp from the header and overwrites the caller's
    // value.
    const int32_t preset_ctx = hp.n_ctx;
    gpt_file_reader reader(fname);
    if (!gpt_file_start(reader, k_load, fname, false, &hp, 6)) {
        return LOAD_FAIL;
    }
    char n_ctx_line[64];
    snprintf(n_ctx_line, sizeof n_ctx_line, "%s: n_ctx   = %d\n", k_load, hp.n_ctx);
    gpt2_print_header(k_load, hp, n_ctx_line);
    printf("%s: f16     = %d\n", k_load, hp.ftype);

    if (!gpt_file_read_vocab(reader, vocab, hp.n_vocab, true, k_load, fname)) {
        return LOAD_FAIL;
    }
    // A preset of 2048 over a file context of 1024 gives a cache of 2048 positions. The second
    // shape check looks at the header's own n_ctx, since a negative one would be hidden by the
    // maximum.
    const int32_t C = std::max(preset_ctx, hp.n_ctx);
    if (!gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, 0, C) ||
        !gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, 0, hp.n_ctx)) {
        return LOAD_FAIL;
    }
    if (!gpt_check_graph_room(k_load, fname, hp.n_layer, k_graph_cost, GGML_V1_MAX_NODES)) {
        return LOAD_FAIL;
    }
    // For example 768 / 12 = 64 passes, while 600 / 12 = 50 leaves 18 and is refused.
    if ((hp.n_embd / hp.n_head) % 32 != 0) {
        // The library multiplies 16-bit columns (the value cache, the exchanged matrices) in steps
        // of 32 and stops the process on a remainder.
        fprintf(stderr, "%s: invalid model file '%s' (head width %d: this engine needs a multiple of 32)\n", k_load,
                fname.c_str(), hp.n_embd / hp.n_head);
        return LOAD_FAIL;
    }

    // The context-size estimate, in 64-bit integers (the 32-bit products of the format's time
    // would wrap for the widths the checks above still let through).
    const uint64_t e = hp.n_embd, V = hp.n_vocab, L = hp.n_layer, c = (uint64_t) C;
    // In order: the two final norm vectors, the embedding, the position table, then per layer the
    // fused projection and its bias, the attention output matrix, the four norm vectors, both
    // feed-forward matrices, and the remaining biases (4 + 1 + 1 = 6 widths). Matrices count 2
    // bytes per element, vectors and positions 4.
    const uint64_t weights = 2 * e * 4 + V * e * 2 + (uint64_t) hp.n_ctx * e * 4 +
                             L * (3 * e * e * 2 + 3 * e * 4 + e * e * 2 + 4 * e * 4 + 2 * 4 * e * e * 2 + 6 * e * 4);
    // C is at least n_ctx, so the unsigned difference cannot wrap. The last term allows 256 bytes
    // of overhead per tensor: 12 in each layer plus 6 others, the two cache tensors among them.
    const uint64_t ctx_size = weights + (c - hp.n_ctx) * e * 4 + 2 * L * c * e * 2 + (6 + 12 * L) * 256;
    printf("%s: ggml ctx size = %6.2f MB\n", k_load, ctx_size / (1024.0 * 1024.0));
    // Only the weights are compared with the file size, as the cache and the overhead have no
    // bytes in the file.
    if (!gpt_check_estimate(k_load, fname, (double) weights, reader.size())) {
        return LOAD_FAIL;
    }

    struct ggml_v1_init_params params = { (size_t) ctx_size, nullptr };
    model.ctx = ggml_v1_init(params);
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v1_init() failed\n", k_load);
        return LOAD_FAIL;
    }
    create_tensors(model, C);

    gpt_record_rules rules;
    rules.has_transposed_test = true;
    // The last hook does nothing: the embedding serves as output projection, so there is no
    // lm_head to fill.
    const LoadResult result = gpt_read_tensors(
        reader, model.tensors, rules, false, k_load,
        [](const ggml_v1_tensor * t, const gpt_tensor_record & rec, gpt_model_tensor & expected, size_t & file_bytes) {
            // The expected size comes from the created tensor, file_bytes from the record's
            // declared type. A 1000-element matrix stored as 32-bit floats gives 2000 against
            // 4000.
            expected   = { ggml_v1_nelements(t), t->ne[0], t->ne[1], ggml_v1_nbytes(t) };
            // The format knows two element types: 32-bit floats (0) and 16-bit ones (anything else).
            file_bytes = (size_t) rec.nelements * (rec.ttype == 0 ? 4 : 2);
            return true;
        },
        [](ggml_v1_tensor * t) { return t->data; }, [](ggml_v1_tensor *, const std::string &) {});
    // The context is released so that another engine can load the file; clearing the pointer keeps
    // it from being freed twice. Other results leave model.ctx set.
    if (result == LOAD_RETRY) {
        ggml_v1_free(model.ctx);
        model.ctx = nullptr;
    }
    return result;
}

// Evaluates the ids at positions n_past onwards. The cache must already hold positions 0 to n_past
// - 1 from earlier calls, since attention reads them from there.
bool legacy_gpt2_eval(const gpt2_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token,
                      int32_t file_format) {
    (void) file_format;
    const int N = (int) embd_inp.size();
    const gpt2_hparams & hp = model.hparams;
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int d = n_embd / n_head;
    // The limit is the file's n_ctx even when the cache was made larger, because the position
    // table has only that many rows and the cache is strided by it.
    if (!gpt_check_positions(k_eval, n_past, N, n_ctx) || !gpt_check_ids(k_eval, embd_inp, model.hparams.n_vocab)) {
        return false;
    }

    // One work memory serves every call, whatever the model, so evaluations must not overlap.
    static gpt_v1_eval_memory memory;
    // A batch whose graph would overflow the work buffer is evaluated in parts that fit. The widest
    // product by columns is the exchanged feed-forward matrix's, 4 n_embd rows per id.
    const int  by_columns_rows = 4 * n_embd;
    const auto fits = [&](int n, int at) {
        return gpt_v1_batch_fits(memory, mem_per_token, n_threads, n_layer, n_embd, n_head, hp.n_vocab,
                                 by_columns_rows, n, at);
    };
    if (!fits(N, n_past)) {
        // Each part re-enters this function at its own start position, so its keys and values are
        // cached before the next part reads them.
        const auto part_eval = [&](int at, const std::vector<int32_t> & part, std::vector<float> & rows) {
            return legacy_gpt2_eval(model, n_threads, at, part, rows, mem_per_token, file_format);
        };
        return gpt_eval_in_parts(k_eval, n_past, embd_inp, fits, part_eval, false, embd_w);
    }
    gpt_v1_eval_frame frame(memory, k_eval, mem_per_token, N, n_threads);
    if (!frame.is_ready()) {
        return false;
    }
    struct ggml_v1_context * ctx0 = frame.ctx();
    struct ggml_v1_cgraph *  gf   = frame.graph();

    struct ggml_v1_tensor * embd = gpt_v1_ids(ctx0, embd_inp);
    struct ggml_v1_tensor * position = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    for (int i = 0; i < N; ++i) {
        ((int32_t *) position->data)[i] = n_past + i;
    }

    const size_t es = ggml_v1_element_size(model.memory_k);
    struct ggml_v1_tensor * inpL =
        ggml_v1_add(ctx0, ggml_v1_get_rows(ctx0, model.wte, embd), ggml_v1_get_rows(ctx0, model.wpe, position));

    for (int il = 0; il < n_layer; ++il) {
        const gpt2_v1_layer & layer = model.layers[il];

        struct ggml_v1_tensor * cur = gpt_v1_norm(ctx0, inpL, layer.ln_1_g, layer.ln_1_b);
        cur = gpt_v1_project(ctx0, layer.c_attn_attn_w, true, layer.c_attn_attn_b, cur);

        // The three views split each row of 3 n_embd floats and keep the full row stride. For
        // n_embd = 768 they start at bytes 0, 3072 and 6144, with rows 9216 bytes apart.
        struct ggml_v1_tensor * Qcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
        struct ggml_v1_tensor * Kcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
        struct ggml_v1_tensor * Vcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        // Layer il owns n_ctx consecutive positions. With 2-byte elements, n_embd = 768, n_ctx =
        // 1024, il = 1 and n_past = 10 the offset is 1536 * 1034 = 1588224 bytes.
        const size_t slot = es * n_embd * ((size_t) il * n_ctx + n_past);
        struct ggml_v1_tensor * k = ggml_v1_view_1d(ctx0, model.memory_k, N * n_embd, slot);
        struct ggml_v1_tensor * v = ggml_v1_view_1d(ctx0, model.memory_v, N * n_embd, slot);
        // The copies enter the graph now because the reads below go through the cache tensors and
        // do not depend on them; added later or not at all, attention would see stale positions.
        ggml_v1_build_forward_expand(gf, ggml_v1_cpy(ctx0, Kcur, k));
        ggml_v1_build_forward_expand(gf, ggml_v1_cpy(ctx0, Vcur, v));

        const int T = n_past + N;
        const size_t layer_start = (size_t) il * n_ctx * es * n_embd;
        // The copy reshapes each query row into n_head heads of d floats; the permutation then
        // puts positions before heads.
        struct ggml_v1_tensor * Q = ggml_v1_permute(
            ctx0, ggml_v1_cpy(ctx0, Qcur, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);
        struct ggml_v1_tensor * K =
            ggml_v1_permute(ctx0, gpt_v1_cache_heads(ctx0, model.memory_k, layer_start, n_embd, n_head, T), 0, 2, 1, 3);
        struct ggml_v1_tensor * KQ = gpt_v1_attention(ctx0, K, Q, n_embd, n_head, n_past);
        // The values are read through the permuted cache view, not copied.
        struct ggml_v1_tensor * V =
            ggml_v1_permute(ctx0, gpt_v1_cache_heads(ctx0, model.memory_v, layer_start, n_embd, n_head, T), 1, 2, 0, 3);
        cur = gpt_v1_merge_heads(ctx0, V, KQ, n_embd, N);
        cur = gpt_v1_project(ctx0, layer.c_attn_proj_w, true, layer.c_attn_proj_b, cur);

        // The sum keeps the unnormalised input, and inpFF is added again after the feed-forward
        // block.
        struct ggml_v1_tensor * inpFF = ggml_v1_add(ctx0, cur, inpL);
        cur = gpt_v1_norm(ctx0, inpFF, layer.ln_2_g, layer.ln_2_b);
        cur = gpt_v1_project(ctx0, layer.c_mlp_fc_w, true, layer.c_mlp_fc_b, cur);
        cur = ggml_v1_gelu(ctx0, cur);
        cur = gpt_v1_project(ctx0, layer.c_mlp_proj_w, false, layer.c_mlp_proj_b, cur);
        inpL = ggml_v1_add(ctx0, cur, inpFF);
    }

    inpL = gpt_v1_norm(ctx0, inpL, model.ln_f_g, model.ln_f_b);
    struct ggml_v1_tensor * logits = ggml_v1_mul_mat(ctx0, model.wte, inpL);
    // mem_per_token is passed by reference, and the next call's fits test starts from whatever it
    // then holds.
    frame.compute(logits, hp.n_vocab, embd_w, mem_per_token);
    return true;
}
