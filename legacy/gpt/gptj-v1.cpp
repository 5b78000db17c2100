// The GPT-J engine on the first-generation tensor library (formats 100 and 101). Format 100 stores
// the feed-forward input weight 4e x e and multiplies the four attention matrices and that weight
// as their transposes. Keys and values are cached as projected, position-major; each call turns the
// keys it has just stored inside the cache (the library's rotary mode 1 leaves earlier ones alone).
#include "gptj.h"

#include "gpt-eval-parts.h"
#include "gpt-eval-v1.h"
#include "gptj-tensors.h"

#include <cmath>
#include <cstring>

namespace {

// Entries of the evaluation graph (see gpt_graph_cost).
constexpr gpt_graph_cost k_graph_cost = { 9, 39, 8, 16 };

constexpr const char * k_load = "legacy_gptj_model_load";
constexpr const char * k_eval = "legacy_gptj_eval";

// The f16 word's weight types, and the record type codes of the same numbering.
bool v1_type_of(int32_t code, enum ggml_v1_type & type) {
    // The code is the index, so the order of the entries is part of the file format: 0 is F32, 1
    // F16, 2 Q4_0 and 3 Q4_1.
    static const enum ggml_v1_type k_types[] = { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0,
                                                 GGML_V1_TYPE_Q4_1 };
    // The unsigned cast lets one comparison reject negative codes too: -1 becomes 4294967295. On
    // false, type is left unchanged.
    if ((uint32_t) code > 3) {
        return false;
    }
    type = k_types[code];
    return true;
}

} // namespace

// Checks the header, sizes and creates the context, then fills the tensors. After LOAD_RETRY the
// context is already released and model.ctx is null; after a plain failure while reading tensors
// it is still set.
LoadResult legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                  int32_t file_format) {
    gptj_hparams & hp = model.hparams;
    gpt_file_reader reader(fname);
    if (!gpt_file_start(reader, k_load, fname, true, &hp, 7)) {
        return LOAD_FAIL;
    }
    char n_ctx_line[96];
    snprintf(n_ctx_line, sizeof n_ctx_line, "%s: n_ctx   = %d\n", k_load, hp.n_ctx);
    gptj_print_header(k_load, hp, n_ctx_line);
    printf("%s: f16     = %d\n", k_load, hp.ftype);

    if (!gpt_file_read_vocab(reader, vocab, hp.n_vocab, true, k_load, fname)) {
        return LOAD_FAIL;
    }
    enum ggml_v1_type wtype = GGML_V1_TYPE_F32;
    if (!v1_type_of(hp.ftype, wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad f16 value %d)\n", k_load, fname.c_str(), hp.ftype);
        return LOAD_FAIL;
    }
    // Decides the shape of the feed-forward input weight here and the way matrices are multiplied
    // in legacy_gptj_eval, so both calls must get the same file_format.
    const bool is_transposed = file_format == 100;
    if (!gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot, hp.n_ctx)) {
        return LOAD_FAIL;
    }
    // The library's graph has a fixed number of node slots, so a layer count that needs more is
    // refused at load time and not met during evaluation.
    if (!gpt_check_graph_room(k_load, fname, hp.n_layer, k_graph_cost, GGML_V1_MAX_NODES)) {
        return LOAD_FAIL;
    }
    // The library multiplies 16-bit columns (the value cache, transposed matrices) in steps of 32 and
    // stops the process on a remainder; transposed 4-bit rows have no meaning at all.
    if ((hp.n_embd / hp.n_head) % 32 != 0 || (is_transposed && wtype != GGML_V1_TYPE_F32 && wtype != GGML_V1_TYPE_F16) ||
        hp.n_embd % GGML_V1_BLCK_SIZE[wtype] != 0) {
        // For example, n_embd = 768 with 16 heads gives a head width of 48, which leaves 16 over
        // and is refused; 4096 with 16 heads gives 256 and passes.
        fprintf(stderr, "%s: invalid model file '%s' (head width %d, f16 %d: this engine needs a head width of a "
                        "multiple of 32, and 16- or 32-bit matrices in transposed files)\n",
                k_load, fname.c_str(), hp.n_embd / hp.n_head, hp.ftype);
        return LOAD_FAIL;
    }

    // Single precision, as the format's converter sized it.
    const uint64_t weights = gptj_weight_bytes<float>(hp, ggml_v1_type_sizef(wtype), 4.0f);
    // The weights' total stays separate because only it is compared with the file's size; the
    // caches are not stored in the file.
    uint64_t ctx_size = weights;
    // One round for keys, one for values. The element count is multiplied out in 64 bits before it
    // becomes a float: 2048 positions, 28 layers and n_embd = 4096 give 234,881,024 elements, or
    // 469,762,048 bytes per round.
    for (int i = 0; i < 2; ++i) {
        ctx_size = gpt_add_bytes(ctx_size, ggml_v1_type_sizef(GGML_V1_TYPE_F16) *
                                               (float) ((int64_t) hp.n_ctx * hp.n_layer * hp.n_embd));
    }
    // Adds 256 bytes for each of the five model-level weights and the ten of each layer; 28 layers
    // give 285 * 256 = 72,960.
    ctx_size += (uint64_t) (5 + 10 * (int64_t) hp.n_layer) * 256;
    printf("%s: ggml ctx size = %6.2f MB\n", k_load, ctx_size / (1024.0 * 1024.0));
    // Done before ggml_v1_init, so a header whose weights do not suit the file's size is refused
    // before the memory is requested.
    if (!gpt_check_estimate(k_load, fname, (double) weights, reader.size())) {
        return LOAD_FAIL;
    }

    // With a null buffer the library allocates the memory itself, and ggml_v1_free releases it.
    struct ggml_v1_init_params params = { (size_t) ctx_size, nullptr };
    model.ctx = ggml_v1_init(params);
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v1_init() failed\n", k_load);
        return LOAD_FAIL;
    }
    struct ggml_v1_context * ctx = model.ctx;
    gptj_create_tensors(
        model, [ctx](int32_t n) { return ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n); },
        [ctx, wtype](int32_t ne0, int32_t ne1) { return ggml_v1_new_tensor_2d(ctx, wtype, ne0, ne1); }, is_transposed);
    gptj_create_cache(k_load, model, [ctx](int64_t n) { return ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, n); },
                      ggml_v1_nbytes);
    return gptj_read_tensors(
        reader, model, k_load, gpt_shape_message::d,
        [](const ggml_v1_tensor * t, const gpt_tensor_record & rec, gpt_model_tensor & expected, size_t & file_bytes) {
            expected = { ggml_v1_nelements(t), t->ne[0], t->ne[1], ggml_v1_nbytes(t) };
            enum ggml_v1_type stored = GGML_V1_TYPE_F32;
            // An unknown type code in a record makes the callback return false, leaving file_bytes
            // unset.
            if (!v1_type_of(rec.ttype, stored)) {
                return false;
            }
            // A 4-bit type's size is that of a whole block, hence the division by the block
            // length; for F16 the block length is 1, so 1000 elements make 2000 bytes.
            file_bytes = (size_t) rec.nelements * GGML_V1_TYPE_SIZE[stored] / GGML_V1_BLCK_SIZE[t->type];
            return true;
        },
        ggml_v1_free);
}

// Attention and feed-forward both start from the same normalised input, and their results are
// added to the layer's input together. Entries before n_past must already be in the cache, with
// their keys turned by the calls that stored them.
bool legacy_gptj_eval(const gptj_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token,
                      int32_t file_format) {
    const int N = (int) embd_inp.size();
    const gptj_hparams & hp = model.hparams;
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head, n_rot = hp.n_rot;
    const int d = n_embd / n_head;
    const bool is_transposed = file_format == 100;
    if (!gpt_check_positions(k_eval, n_past, N, n_ctx) || !gpt_check_ids(k_eval, embd_inp, model.hparams.n_vocab)) {
        return false;
    }

    // Outlives the call and serves every model evaluated here, so calls must not overlap.
    static gpt_v1_eval_memory memory;
    // A batch whose graph would overflow the work buffer is evaluated in parts that fit. The widest
    // product by columns is the transposed feed-forward weight's (4 n_embd rows per id), or else
    // the values' (n_embd).
    const int  by_columns_rows = is_transposed ? 4 * n_embd : n_embd;
    const auto fits = [&](int n, int at) {
        return gpt_v1_batch_fits(memory, mem_per_token, n_threads, n_layer, n_embd, n_head, hp.n_vocab,
                                 by_columns_rows, n, at);
    };
    if (!fits(N, n_past)) {
        // file_format is passed on because each part must multiply the matrices in the same
        // orientation.
        const auto part_eval = [&](int at, const std::vector<int32_t> & part, std::vector<float> & rows) {
            return legacy_gptj_eval(model, n_threads, at, part, rows, mem_per_token, file_format);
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

    const size_t es = ggml_v1_element_size(model.memory_k);
    const int    T  = n_past + N;
    struct ggml_v1_tensor * inpL = ggml_v1_get_rows(ctx0, model.wte, embd);

    for (int il = 0; il < n_layer; ++il) {
        const gptj_layer_v1 & layer = model.layers[il];
        // es is a size_t and comes first, so the whole product is formed in that type. Layer 1
        // with n_ctx = 2048 and n_embd = 4096 starts at byte 2 * 2048 * 4096 = 16,777,216.
        const size_t layer_start = es * (size_t) il * n_ctx * n_embd;

        struct ggml_v1_tensor * normed = gpt_v1_norm(ctx0, inpL, layer.ln_1_g, layer.ln_1_b);
        struct ggml_v1_tensor * Qcur = gpt_v1_project(ctx0, layer.c_attn_q_proj_w, is_transposed, nullptr, normed);
        struct ggml_v1_tensor * Kcur = gpt_v1_project(ctx0, layer.c_attn_k_proj_w, is_transposed, nullptr, normed);
        struct ggml_v1_tensor * Vcur = gpt_v1_project(ctx0, layer.c_attn_v_proj_w, is_transposed, nullptr, normed);

        // Stored as projected; the key copy must run before the turn inside the cache below.
        const size_t slot = es * (size_t) n_embd * n_past + layer_start;
        // Within the layer the slot skips n_past whole positions: n_past = 5 with n_embd = 4096
        // skips 40,960 bytes. The cache reads below do not depend on these copies in the graph, so
        // only adding them here fixes the order.
        ggml_v1_build_forward_expand(gf, ggml_v1_cpy(ctx0, Kcur, ggml_v1_view_1d(ctx0, model.memory_k, N * n_embd, slot)));
        ggml_v1_build_forward_expand(gf, ggml_v1_cpy(ctx0, Vcur, ggml_v1_view_1d(ctx0, model.memory_v, N * n_embd, slot)));

        // Mode 0 turns every entry, counting from n_past. With n_past = 5 and N = 3 the three
        // queries are turned as positions 5, 6 and 7.
        struct ggml_v1_tensor * Q = ggml_v1_permute(
            ctx0,
            ggml_v1_rope(ctx0, ggml_v1_cpy(ctx0, Qcur, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, d, n_head, N)),
                         n_past, n_rot, 0),
            0, 2, 1, 3);
        // Runs over all T keys, but mode 1 starts at entry n_past and uses the entry's own index
        // as its position. In the same example entries 5 to 7 are turned and 0 to 4 stay as they
        // are, so keys and queries agree on positions and no stored key is turned twice.
        struct ggml_v1_tensor * K = ggml_v1_permute(
            ctx0, ggml_v1_rope(ctx0, gpt_v1_cache_heads(ctx0, model.memory_k, layer_start, n_embd, n_head, T), n_past, n_rot, 1),
            0, 2, 1, 3);
        struct ggml_v1_tensor * KQ = gpt_v1_attention(ctx0, K, Q, n_embd, n_head, n_past);
        // Reorders [d, n_head, T] to [T, d, n_head], which puts positions first to meet the
        // attention weights. It stays a view on the F16 cache, which is why this product runs by
        // columns.
        struct ggml_v1_tensor * V =
            ggml_v1_permute(ctx0, gpt_v1_cache_heads(ctx0, model.memory_v, layer_start, n_embd, n_head, T), 1, 2, 0, 3);
        struct ggml_v1_tensor * merged = gpt_v1_merge_heads(ctx0, V, KQ, n_embd, N);
        struct ggml_v1_tensor * attn = gpt_v1_project(ctx0, layer.c_attn_proj_w, is_transposed, nullptr, merged);

        // Takes normed, not the attention result, so there is no second norm in a layer.
        struct ggml_v1_tensor * ff = gpt_v1_project(ctx0, layer.c_mlp_fc_w, is_transposed, layer.c_mlp_fc_b, normed);
        ff = ggml_v1_gelu(ctx0, ff);
        // Not transposed in either format: gptj_create_tensors makes this weight 4e x e regardless
        // of fc_swapped.
        ff = gpt_v1_project(ctx0, layer.c_mlp_proj_w, false, layer.c_mlp_proj_b, ff);
        inpL = ggml_v1_add(ctx0, ggml_v1_add(ctx0, ff, attn), inpL);
    }

    struct ggml_v1_tensor * x = gpt_v1_norm(ctx0, inpL, model.ln_f_g, model.ln_f_b);
    // The output matrix is e x V in both formats, so it is multiplied directly; unlike the
    // attention projections it has a bias, one value per vocabulary entry.
    struct ggml_v1_tensor * logits = gpt_v1_project(ctx0, model.lmh_g, false, model.lmh_b, x);
    frame.compute(logits, hp.n_vocab, embd_w, mem_per_token);
    return true;
}
