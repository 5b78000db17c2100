// The MPT engine on the v3 tensor library (format 500): loader and evaluation. The cache holds
// min(requested context, max_seq_len) positions, keys and values both position-major.
#include "mpt.h"

#include "gpt-eval-parts.h"
#include "gpt-eval-v3.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Entries of the evaluation graph (see gpt_graph_cost).
constexpr gpt_graph_cost k_graph_cost = { 5, 37, 5, 9 };

constexpr const char * k_load = "mpt_model_load";
constexpr const char * k_eval = "mpt_eval";

constexpr size_t MiB = 1024 * 1024;

// Needs model.ctx to be set and sized for all of this. The context owns the tensors; the layers
// and the name map only hold pointers into it.
void create_tensors(mpt_model & model, enum ggml_v3_type wtype) {
    const mpt_hparams & hp = model.hparams;
    const int64_t e = hp.d_model;
    struct ggml_v3_context * ctx = model.ctx;
    auto vector = [ctx](int64_t n) { return ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, n); };
    auto matrix = [ctx, wtype](int64_t ne0, int64_t ne1) { return ggml_v3_new_tensor_2d(ctx, wtype, ne0, ne1); };

    // Sized before the loop takes references to its elements.
    model.layers.resize(hp.n_layers);
    // Serves twice: as the embedding table at the start of evaluation and as the output matrix at
    // its end, so there is no separate output weight.
    model.wte      = matrix(e, hp.n_vocab);
    model.norm_f_w = vector(e);
    // A record reused after a larger model still names that model's layers, in a freed context.
    model.tensors.clear();
    // The keys are the names under which the file's records are looked up, so they must match the
    // file's spelling exactly.
    model.tensors["transformer.wte.weight"]    = model.wte;
    model.tensors["transformer.norm_f.weight"] = model.norm_f_w;

    for (int i = 0; i < hp.n_layers; ++i) {
        mpt_layer & layer = model.layers[i];
        layer.norm_1_w        = vector(e);
        // A single matrix yields queries, keys and values side by side: for e = 4096 each token
        // gets 12,288 outputs, which evaluation cuts into three.
        layer.attn_wqkv_w     = matrix(e, 3 * e);
        layer.attn_out_proj_w = matrix(e, e);
        layer.norm_2_w        = vector(e);
        layer.ffn_up_proj_w   = matrix(e, 4 * e);
        layer.ffn_down_proj_w = matrix(4 * e, e);

        const std::string prefix = "transformer.blocks." + std::to_string(i);
        model.tensors[prefix + ".norm_1.weight"]        = layer.norm_1_w;
        model.tensors[prefix + ".attn.Wqkv.weight"]     = layer.attn_wqkv_w;
        model.tensors[prefix + ".attn.out_proj.weight"] = layer.attn_out_proj_w;
        model.tensors[prefix + ".norm_2.weight"]        = layer.norm_2_w;
        model.tensors[prefix + ".ffn.up_proj.weight"]   = layer.ffn_up_proj_w;
        model.tensors[prefix + ".ffn.down_proj.weight"] = layer.ffn_down_proj_w;
    }

    // Counts positions over all layers, in 64 bits. With 32 layers and a context of 2048 that is
    // 65,536; at e = 4096 and 2 bytes an element, each cache tensor takes 512 MiB.
    const int64_t n_mem = (int64_t) hp.n_layers * hp.n_ctx;
    model.memory_k = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, n_mem * e);
    model.memory_v = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, n_mem * e);
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", k_load,
           (ggml_v3_nbytes(model.memory_k) + ggml_v3_nbytes(model.memory_v)) / 1024.0 / 1024.0, (long) n_mem);
}

} // namespace

// The caller must set n_ctx beforehand, as it is not among the stored fields. The return value is
// a plain bool, so no kind of failure is told apart from another.
bool mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int gpulayers) {
    mpt_hparams & hp = model.hparams;
    // The eight stored fields; n_ctx, after them, keeps the caller's value.
    gpt_file_reader reader(fname);
    if (!gpt_file_start(reader, k_load, fname, true, &hp, 8)) {
        return false;
    }
    // Caps the request at what the file declares: 8192 asked with a max_seq_len of 2048 gives
    // 2048. The cache and its size estimate below both use the result.
    hp.n_ctx = std::min(hp.n_ctx, hp.max_seq_len);
    printf("%s: d_model        = %d\n", k_load, hp.d_model);
    printf("%s: max_seq_len    = %d\n", k_load, hp.max_seq_len);
    printf("%s: n_ctx          = %d\n", k_load, hp.n_ctx);
    printf("%s: n_heads        = %d\n", k_load, hp.n_heads);
    printf("%s: n_layers       = %d\n", k_load, hp.n_layers);
    printf("%s: n_vocab        = %d\n", k_load, hp.n_vocab);
    printf("%s: alibi_bias_max = %f\n", k_load, hp.alibi_bias_max);
    printf("%s: clip_qkv       = %f\n", k_load, hp.clip_qkv);
    printf("%s: ftype          = %d\n", k_load, hp.ftype);
    // The stored word carries two numbers: 2002 prints as qntvr 2 and leaves ftype 2 after the
    // remainder below. The division has to come first, as the remainder discards the thousands.
    printf("%s: qntvr          = %d\n", k_load, hp.ftype / 1000);
    hp.ftype %= 1000;

    if (!gpt_file_read_vocab(reader, vocab, hp.n_vocab, false, k_load, fname)) {
        return false;
    }
    const enum ggml_v3_type wtype = gpt_v3_weight_type(k_load, fname, hp.ftype);
    if (wtype == GGML_V3_TYPE_COUNT) {
        return false;
    }
    // The 0 stands where the GPT-J loaders pass n_rot; this model has no rotary embedding.
    if (!gpt_check_shape(k_load, fname, hp.n_vocab, hp.d_model, hp.n_heads, hp.n_layers, 0, hp.n_ctx) ||
        !gpt_check_blocks(k_load, fname, hp.d_model, wtype)) {
        return false;
    }
    // a clamp of the projected Q, K and V in every layer
    gpt_graph_cost cost = k_graph_cost;
    // Must use the same condition as the clamp in mpt_eval, so that the estimate counts the extra
    // node exactly when it is built.
    cost.nodes_per_layer += hp.clip_qkv > 0.0f ? 1 : 0;
    if (!gpt_check_graph_room(k_load, fname, hp.n_layers, cost, k_gpt_v3_graph_size)) {
        return false;
    }

    // The context-size estimate in double precision, truncated after every term.
    const double e = hp.d_model, L = hp.n_layers, w = ggml_v3_type_sizef(wtype);
    uint64_t ctx_size = 0;
    auto add = [&ctx_size](double term) { ctx_size = gpt_add_bytes(ctx_size, term); };
    add((double) hp.n_vocab * e * w); // wte
    add(e * 4);                       // norm_f_w
    add(L * e * 4);                   // norm_1_w
    add(L * 3 * e * e * w);           // attn_wqkv_w
    add(L * e * e * w);               // attn_out_proj_w
    add(L * e * 4);                   // norm_2_w
    add(L * 4 * e * e * w);           // ffn_up_proj_w
    add(L * 4 * e * e * w);           // ffn_down_proj_w
    // Taken before the cache terms, since the cache is not stored in the file whose size is passed
    // along with this number.
    const uint64_t weights = ctx_size;
    // The 2 is the size of an F16 element and has to follow the type create_tensors gives the
    // cache. For e = 4096, n_ctx = 2048 and 32 layers, each of the two terms is 536,870,912 bytes.
    add(e * hp.n_ctx * L * 2); // memory_k
    add(e * hp.n_ctx * L * 2); // memory_v
    // Room beyond the tensor data: 3 x 1024 bytes a layer comes to 512 for each of its six
    // tensors. With 32 layers the whole term is 99 x 1024 = 101,376 bytes.
    ctx_size += (uint64_t) (3 + 3 * (int64_t) hp.n_layers) * 1024;
    model.ctx = gpt_v3_model_context(k_load, fname, ctx_size, weights, reader.size());
    if (model.ctx == nullptr) {
        return false;
    }
    // Has to run before the records are read, because it fills the name map and provides the
    // memory they are read into.
    create_tensors(model, wtype);

    gpt_record_rules rules;
    rules.shape_message = gpt_shape_message::padded_d;
    // Each record is matched by name through model.tensors. The second lambda gives the address of
    // a tensor's data, and the last one does nothing because this model needs no extra step per
    // tensor.
    const LoadResult result = gpt_read_tensors(
        reader, model.tensors, rules, true, k_load,
        [](const ggml_v3_tensor * t, const gpt_tensor_record & rec, gpt_model_tensor & expected, size_t & file_bytes) {
            return gpt_v3_describe(t, rec, expected, file_bytes);
        },
        [](ggml_v3_tensor * t) { return t->data; }, [](ggml_v3_tensor *, const std::string &) {});
    if (result != LOAD_SUCCESS) {
        return false;
    }

    std::vector<std::vector<struct ggml_v3_tensor *>> offloaded;
    // Just the four weight matrices of each layer are listed; the norms, wte and the cache are
    // not.
    for (const mpt_layer & layer : model.layers) {
        offloaded.push_back({ layer.ffn_up_proj_w, layer.ffn_down_proj_w, layer.attn_wqkv_w, layer.attn_out_proj_w });
    }
    gpt_v3_offload(k_load, gpulayers, offloaded);
    return true;
}

// Works on positions n_past to n_past + N - 1 and expects the earlier ones in the cache. With
// logits_all the caller gets scores for every token of the batch, otherwise for the last one.
bool mpt_eval(const mpt_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
              std::vector<float> & embd_w, bool logits_all, uint64_t & mem_per_token, bool use_scratch) {
    const int N = (int) embd_inp.size();
    const mpt_hparams & hp = model.hparams;
    const int d_model = hp.d_model, n_layer = hp.n_layers, n_ctx = hp.n_ctx, n_head = hp.n_heads;
    const int d = d_model / n_head;
    if (!gpt_check_positions(k_eval, n_past, N, n_ctx) || !gpt_check_ids(k_eval, embd_inp, model.hparams.n_vocab)) {
        return false;
    }

    const bool   is_wide = d_model >= 7168;
    const size_t gib     = 1024 * MiB;
    // Width and context each double the first area, while only width doubles the second. A d_model
    // of 8192 with a context of 16,384 gives 4 GiB and 2 GiB; 4096 with 8192 gives 1 GiB each.
    const size_t scratch0_bytes = (is_wide ? 2 : 1) * (n_ctx > 8192 ? 2 : 1) * gib;
    const size_t scratch1_bytes = (is_wide ? 2 : 1) * gib;
    // Outlives the call and is shared by all MPT models, so evaluations must not overlap.
    static gpt_v3_eval_memory memory;
    // A batch whose graph would overflow the scratch areas (without them, the work buffer) is
    // evaluated in parts that fit; each of the product, the scaled, the masked and the soft-maxed
    // scores is a new tensor.
    const auto fits = [&](int n, int at) {
        return gpt_v3_batch_fits(memory, mem_per_token, 320 * MiB, scratch0_bytes, scratch1_bytes, use_scratch, n_layer,
                                 d_model, n_head, 4, n, at);
    };
    if (!fits(N, n_past)) {
        // logits_all goes both to each part and to the joining helper, so the two agree on how
        // many rows a part returns.
        const auto part_eval = [&](int at, const std::vector<int32_t> & part, std::vector<float> & rows) {
            return mpt_eval(model, n_threads, at, part, rows, logits_all, mem_per_token, use_scratch);
        };
        return gpt_eval_in_parts(k_eval, n_past, embd_inp, fits, part_eval, logits_all, embd_w);
    }
    gpt_v3_eval_frame frame(memory, k_eval, mem_per_token, N, 320 * MiB, scratch0_bytes, scratch1_bytes);
    if (!frame.is_ready()) {
        return false;
    }
    struct ggml_v3_context * ctx0 = frame.ctx();
    struct ggml_v3_cgraph *  gf   = frame.graph();

    struct ggml_v3_tensor * embd = gpt_v3_ids(ctx0, embd_inp);

    const size_t es = ggml_v3_element_size(model.memory_k);
    const int    T  = n_past + N;
    struct ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx0, model.wte, embd);

    for (int il = 0; il < n_layer; ++il) {
        const mpt_layer & layer = model.layers[il];
        const size_t layer_start = es * (size_t) il * n_ctx * d_model;
        frame.use_scratch(use_scratch, 0);

        // The missing bias is passed as nullptr; all three kinds of norm in this model have a
        // weight only.
        struct ggml_v3_tensor * cur = gpt_v3_norm(ctx0, inpL, layer.norm_1_w, nullptr);
        cur = ggml_v3_mul_mat(ctx0, layer.attn_wqkv_w, cur);
        // Done on the joint product, before it is split, so one operation bounds queries, keys and
        // values alike. With clip_qkv = 8 a value of 9.5 becomes 8 and -9.5 becomes -8; zero or
        // less turns it off.
        if (hp.clip_qkv > 0.0f) {
            cur = ggml_v3_clamp(ctx0, cur, -hp.clip_qkv, hp.clip_qkv);
        }

        // Three windows onto the same rows. The stride nb[1] steps over a token's whole triple,
        // and the offsets select its third: 0, 16,384 and 32,768 bytes for d_model = 4096.
        // sizeof(float) fits because the library's matrix product is F32.
        struct ggml_v3_tensor * Qcur = ggml_v3_view_2d(ctx0, cur, d_model, N, cur->nb[1], 0 * sizeof(float) * d_model);
        struct ggml_v3_tensor * Kcur = ggml_v3_view_2d(ctx0, cur, d_model, N, cur->nb[1], 1 * sizeof(float) * d_model);
        struct ggml_v3_tensor * Vcur = ggml_v3_view_2d(ctx0, cur, d_model, N, cur->nb[1], 2 * sizeof(float) * d_model);

        // One offset serves both caches because keys and values share the position-major layout;
        // the GPT-J engines need a separate one for their transposed values.
        const size_t slot = es * (size_t) d_model * n_past + layer_start;
        // Both copies go into the graph now, ahead of the reads below. K and V refer to the cache
        // tensors, not to these copies, so nothing but the insertion order makes the writes come
        // first.
        ggml_v3_build_forward_expand(
            gf, ggml_v3_cpy(ctx0, Kcur, ggml_v3_view_1d(ctx0, model.memory_k, (int64_t) N * d_model, slot)));
        ggml_v3_build_forward_expand(
            gf, ggml_v3_cpy(ctx0, Vcur, ggml_v3_view_1d(ctx0, model.memory_v, (int64_t) N * d_model, slot)));

        // Qcur has gaps between its rows, where the keys and values lie. Copying it into a new
        // tensor packs it and splits it into heads in one step.
        struct ggml_v3_tensor * Q = ggml_v3_permute(
            ctx0, ggml_v3_cpy(ctx0, Qcur, ggml_v3_new_tensor_3d(ctx0, GGML_V3_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);
        struct ggml_v3_tensor * K = gpt_v3_cached_keys(ctx0, model.memory_k, layer_start, d_model, n_head, T);

        struct ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
        // Divides by the square root of the head width. For 4096 over 32 heads the width is 128
        // and the factor about 0.088.
        KQ = ggml_v3_scale(ctx0, KQ, 1.0f / sqrtf(float(d_model) / n_head));
        // The one place where token order enters the scores, besides the mask: no position tensor
        // or rotation is used. It must be added before the soft-max.
        KQ = ggml_v3_alibi(ctx0, KQ, n_past, n_head, hp.alibi_bias_max);
        // Hides later tokens: with n_past = 10 the first new token sees columns 0 to 10, the
        // second 0 to 11. The minus infinities become zero weights only if the soft-max follows.
        KQ = ggml_v3_diag_mask_inf(ctx0, KQ, n_past);
        KQ = ggml_v3_soft_max(ctx0, KQ);

        // Position-major values are not laid out as the rows the product needs, hence a rearranged
        // copy where GPT-J can use a view.
        struct ggml_v3_tensor * V = gpt_v3_cached_values_copy(ctx0, model.memory_v, layer_start, d_model, n_head, T);
        cur = gpt_v3_merge_heads(ctx0, V, KQ, d_model, N);
        inpL = ggml_v3_add(ctx0, inpL, ggml_v3_mul_mat(ctx0, layer.attn_out_proj_w, cur));

        // The halves alternate between the areas, and each reads the inpL left by the other, so
        // switching areas does not overwrite the input still in use.
        frame.use_scratch(use_scratch, 1);
        // Normalises the sum that already includes attention. Unlike in GPT-J, the two halves run
        // one after the other and cannot share a normed input.
        cur = gpt_v3_norm(ctx0, inpL, layer.norm_2_w, nullptr);
        cur = ggml_v3_mul_mat(ctx0, layer.ffn_down_proj_w, ggml_v3_gelu(ctx0, ggml_v3_mul_mat(ctx0, layer.ffn_up_proj_w, cur)));
        inpL = ggml_v3_add(ctx0, inpL, cur);
    }

    frame.use_scratch(use_scratch, 0);
    struct ggml_v3_tensor * x = gpt_v3_norm(ctx0, inpL, model.norm_f_w, nullptr);
    // The logits are built outside the scratch areas, whose contents are reused during the run.
    frame.use_scratch(use_scratch, -1);
    // Scores each token by the product of its embedding row with the final state, giving n_vocab
    // values per position.
    struct ggml_v3_tensor * logits = ggml_v3_mul_mat(ctx0, model.wte, x);
    frame.compute(logits, n_threads, hp.n_vocab, logits_all, embd_w, mem_per_token);
    return true;
}
