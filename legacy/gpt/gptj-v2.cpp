// The GPT-J engine on the v2 tensor library (formats 102 and 103, which differ only in the block
// layout the caller selects before loading). As the v3 engine but for the file's context as the
// cached length, a single-precision size estimate, no position tensor (the library's rotary
// embedding takes n_past), the attention scale as a tensor, and no scratch areas or GPU.
#include "gptj.h"

#include "gpt-eval-parts.h"
#include "gpt-eval-v2.h"
#include "gptj-tensors.h"

#include <cstring>

namespace {

// Entries of the evaluation graph (see gpt_graph_cost).
constexpr gpt_graph_cost k_graph_cost = { 9, 39, 8, 15 };

constexpr const char * k_load = "gptj_v2_model_load";
constexpr const char * k_eval = "gptj_v2_eval";

constexpr size_t MiB = 1024 * 1024;

} // namespace

// Takes the file strictly in sequence: header, vocabulary, then tensor records, with the checks
// and the allocation in between because the records are read straight into the context's tensors.
// Until the context is created, each failure returns LOAD_FAIL with the model's ctx as it was,
// though hparams may already hold the file's values.
LoadResult gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab, int gpulayers) {
    (void) gpulayers;
    gptj_hparams & hp = model.hparams;
    gpt_file_reader reader(fname);
    // Fills the first seven int32 members of gptj_hparams, so their declaration order has to match
    // the header's. The file's n_ctx replaces the caller's preset here, and the two rotary floats
    // after them are not touched.
    if (!gpt_file_start(reader, k_load, fname, true, &hp, 7)) {
        return LOAD_FAIL;
    }
    char n_ctx_line[96];
    snprintf(n_ctx_line, sizeof n_ctx_line, "%s: n_ctx   = %d\n", k_load, hp.n_ctx);
    gptj_print_header(k_load, hp, n_ctx_line);
    hp.ftype = gpt_print_ftype(k_load, hp.ftype);

    if (!gpt_file_read_vocab(reader, vocab, hp.n_vocab, true, k_load, fname)) {
        return LOAD_FAIL;
    }
    // GGML_V2_TYPE_COUNT is the failure value, not a type. It has to be caught before the size
    // estimate asks the library for the size of an element.
    const enum ggml_v2_type wtype = gpt_v2_weight_type(k_load, fname, hp.ftype);
    if (wtype == GGML_V2_TYPE_COUNT) {
        return LOAD_FAIL;
    }
    // These checks come before anything multiplies the header's numbers, and before evaluation
    // divides n_embd by n_head.
    if (!gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot, hp.n_ctx) ||
        !gpt_v2_check_weight_type(k_load, fname, hp.n_embd, wtype)) {
        return LOAD_FAIL;
    }
    // A v2 graph has a fixed number of node slots, so too many layers are refused at load instead
    // of in the middle of building a graph. The cost constant has to follow any change to the
    // operations in gptj_v2_eval.
    if (!gpt_check_graph_room(k_load, fname, hp.n_layer, k_graph_cost, GGML_V2_MAX_NODES)) {
        return LOAD_FAIL;
    }

    // Single precision, truncated after every term, as the format's converter sized it.
    const uint64_t weights  = gptj_weight_bytes<float>(hp, ggml_v2_type_sizef(wtype), 4.0f);
    // The weights' share is kept apart because the context is created from both numbers together
    // with the file's size.
    uint64_t       ctx_size = weights;
    // One pass for the keys and one for the values. With the default shape, 2048 x 28 x 4096 =
    // 234,881,024 elements of 2 bytes, each pass adds 469,762,048 bytes. The int64_t cast keeps
    // the product out of 32-bit arithmetic.
    for (int i = 0; i < 2; ++i) {
        ctx_size = gpt_add_bytes(ctx_size, ggml_v2_type_sizef(GGML_V2_TYPE_F16) *
                                               (float) ((int64_t) hp.n_ctx * hp.n_layer * hp.n_embd));
    }
    // An allowance of 512 bytes for each weight tensor, five for the whole model and ten per
    // layer: 28 layers give 285 x 512 = 145,920 bytes.
    ctx_size += (uint64_t) (5 + 10 * (int64_t) hp.n_layer) * 512;
    model.ctx = gpt_v2_model_context(k_load, fname, ctx_size, weights, reader.size());
    if (model.ctx == nullptr) {
        return LOAD_FAIL;
    }
    struct ggml_v2_context * ctx = model.ctx;
    // The lambdas fix the element types: vectors (norms and biases) are F32, matrices take the
    // type chosen from ftype.
    gptj_create_tensors(
        model, [ctx](int64_t n) { return ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n); },
        [ctx, wtype](int64_t ne0, int64_t ne1) { return ggml_v2_new_tensor_2d(ctx, wtype, ne0, ne1); }, false);
    gptj_create_cache(k_load, model, [ctx](int64_t n) { return ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n); },
                      ggml_v2_nbytes);
    // The result goes back unchanged, so LOAD_RETRY reaches the caller. ggml_v2_free is handed
    // over because that outcome releases the context.
    return gptj_read_tensors(
        reader, model, k_load, gpt_shape_message::ld,
        [](const ggml_v2_tensor * t, const gpt_tensor_record & rec, gpt_model_tensor & expected, size_t & file_bytes) {
            return gpt_v2_describe(t, rec.ttype, rec.nelements, expected, file_bytes);
        },
        ggml_v2_free);
}

// Writes the new keys and values into the model's cache even though the model is const, since only
// the pointers are. The cache must already hold positions 0 to n_past - 1 from earlier calls.
bool gptj_v2_eval(const gptj_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token) {
    const int N = (int) embd_inp.size();
    const gptj_hparams & hp = model.hparams;
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head, n_rot = hp.n_rot;
    const int d = n_embd / n_head;
    // Runs before any id is used as a row number of wte and before any cache offset is formed from
    // n_past.
    if (!gpt_check_positions(k_eval, n_past, N, n_ctx) || !gpt_check_ids(k_eval, embd_inp, model.hparams.n_vocab)) {
        return false;
    }

    // Shared by all calls and all models of this engine, and kept between them, so evaluations
    // must run one at a time.
    static gpt_v2_eval_memory memory;
    const size_t k_extra_bytes = 256 * MiB;
    // A batch whose graph would overflow the work buffer is evaluated in parts that fit.
    const auto fits = [&](int n, int at) {
        return gpt_v2_batch_fits(memory, mem_per_token, k_extra_bytes, n_threads, n_layer, n_embd, n_head, hp.n_vocab,
                                 n, at);
    };
    if (!fits(N, n_past)) {
        // Each part re-enters this function at its own position, so a later part attends to the
        // keys and values that the earlier ones cached.
        const auto part_eval = [&](int at, const std::vector<int32_t> & part, std::vector<float> & rows) {
            return gptj_v2_eval(model, n_threads, at, part, rows, mem_per_token);
        };
        return gpt_eval_in_parts(k_eval, n_past, embd_inp, fits, part_eval, false, embd_w);
    }
    gpt_v2_eval_frame frame(memory, k_eval, mem_per_token, N, n_threads, k_extra_bytes);
    if (!frame.is_ready()) {
        return false;
    }
    struct ggml_v2_context * ctx0 = frame.ctx();
    struct ggml_v2_cgraph *  gf   = frame.graph();

    const size_t es = ggml_v2_element_size(model.memory_k);
    const int    T  = n_past + N;
    struct ggml_v2_tensor * inpL = ggml_v2_get_rows(ctx0, model.wte, gpt_v2_ids(ctx0, embd_inp));

    // Token i turns at position n_past + i.
    auto rope = [&](struct ggml_v2_tensor * x) {
        // The third dimension of the reshaped tensor is the token, which the library adds to
        // n_past. Rotating in place only overwrites the fresh product passed in, not a weight.
        return ggml_v2_rope_inplace(ctx0, ggml_v2_reshape_3d(ctx0, x, d, n_head, N), n_past, n_rot, 0);
    };

    for (int il = 0; il < n_layer; ++il) {
        const gptj_layer_v2 & layer = model.layers[il];
        // In bytes. With the default shape and 2-byte elements, layer 1 starts at 2 x 2048 x 4096
        // = 16,777,216.
        const size_t layer_start = es * (size_t) il * n_ctx * n_embd;

        // One normalised input feeds both the attention and the feed-forward.
        struct ggml_v2_tensor * normed = gpt_v2_norm(ctx0, inpL, layer.ln_1_g, layer.ln_1_b);

        // Queries and keys are rotated, values are not. Keys enter the cache already turned to
        // their absolute position and need no further rotation later.
        struct ggml_v2_tensor * Qcur = rope(ggml_v2_mul_mat(ctx0, layer.c_attn_q_proj_w, normed));
        struct ggml_v2_tensor * Kcur = rope(ggml_v2_mul_mat(ctx0, layer.c_attn_k_proj_w, normed));
        struct ggml_v2_tensor * Vcur = ggml_v2_transpose(ctx0, ggml_v2_mul_mat(ctx0, layer.c_attn_v_proj_w, normed));

        struct ggml_v2_tensor * k =
            ggml_v2_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd, es * (size_t) n_embd * n_past + layer_start);
        // One row per channel, n_ctx elements apart, with the new tokens n_past elements into each
        // row. At n_past = 10 the offset within a row is 20 bytes, whereas the key view above
        // starts 10 whole rows of n_embd in.
        struct ggml_v2_tensor * v =
            ggml_v2_view_2d(ctx0, model.memory_v, N, n_embd, es * n_ctx, layer_start + es * n_past);
        // The copies must enter the graph before the reads below. K and V are taken from the cache
        // tensors, not from these results, so only the order of insertion makes the writes run
        // first.
        ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Kcur, k));
        ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Vcur, v));

        struct ggml_v2_tensor * Q  = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
        struct ggml_v2_tensor * K  = gpt_v2_cached_keys(ctx0, model.memory_k, layer_start, n_embd, n_head, T);
        struct ggml_v2_tensor * KQ = gpt_v2_attention(ctx0, K, Q, n_embd, n_head, n_past);
        struct ggml_v2_tensor * V  = gpt_v2_cached_values_view(ctx0, model.memory_v, layer_start, n_ctx, n_embd, n_head, T);
        struct ggml_v2_tensor * attn =
            ggml_v2_mul_mat(ctx0, layer.c_attn_proj_w, gpt_v2_merge_heads(ctx0, V, KQ, n_embd, N));

        // Starts from normed, not from the attention output; the two branches meet only in the sum
        // below.
        struct ggml_v2_tensor * ff = gpt_v2_project(ctx0, layer.c_mlp_fc_w, layer.c_mlp_fc_b, normed);
        ff = ggml_v2_gelu(ctx0, ff);
        ff = gpt_v2_project(ctx0, layer.c_mlp_proj_w, layer.c_mlp_proj_b, ff);
        inpL = ggml_v2_add(ctx0, ggml_v2_add(ctx0, ff, attn), inpL);
    }

    struct ggml_v2_tensor * x = gpt_v2_norm(ctx0, inpL, model.ln_f_g, model.ln_f_b);
    // The thread count went into the frame earlier, so it is not passed here. mem_per_token goes
    // in by reference, and later calls use it to judge whether a batch fits.
    frame.compute(gpt_v2_project(ctx0, model.lmh_g, model.lmh_b, x), hp.n_vocab, embd_w, mem_per_token);
    return true;
}
