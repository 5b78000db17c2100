// The GPT-NeoX engine on the v3 tensor library (formats 405 and 406): loader and evaluation. The
// cache holds the longer of the requested and the file's context; keys are stored rotated and
// position-major, values channel-major.
#include "gpt-neox.h"

#include "gpt-eval-parts.h"
#include "gpt-eval-v3.h"
#include "gpt-neox-tensors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Entries of the evaluation graph (see gpt_graph_cost).
constexpr gpt_graph_cost k_graph_cost = { 7, 51, 8, 13 };

constexpr const char * k_load = "gpt_neox_model_load";
constexpr const char * k_eval = "gpt_neox_eval";

constexpr size_t MiB = 1024 * 1024;

void create_tensors(gpt_neox_model & model, enum ggml_v3_type wtype) {
    const gpt_neox_hparams & hp = model.hparams;
    const int64_t e = hp.n_embd;
    struct ggml_v3_context * ctx = model.ctx;
    gpt_neox_create_weights(
        model, [ctx](int64_t n) { return ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, n); },
        [ctx, wtype](int64_t ne0, int64_t ne1) { return ggml_v3_new_tensor_2d(ctx, wtype, ne0, ne1); });

    // n_ctx is already the longer of the preset and the file's length here, so the caches cover
    // every position evaluation may accept. They are not registered in model.tensors, as no record
    // fills them.
    const int64_t n_mem = (int64_t) hp.n_layer * hp.n_ctx;
    model.memory_k = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, n_mem * e);
    model.memory_v = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, n_mem * e);
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", k_load,
           (ggml_v3_nbytes(model.memory_k) + ggml_v3_nbytes(model.memory_v)) / 1024.0 / 1024.0, (long) n_mem);
}

} // namespace

LoadResult gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab,
                               int32_t file_format, int gpulayers) {
    (void) file_format;
    // Every angle is a position times a power of the base, times the scale: any other value gives
    // NaN queries and keys, and evaluation would draw from NaN logits.
    if (!(model.rope_freq_base > 0.0f) || !std::isfinite(model.rope_freq_base)) {
        // The negated comparison also brings NaN here, since NaN > 0 is false; infinity passes
        // that comparison and is caught by isfinite.
        fprintf(stderr, "%s: RoPE frequency base %g must be positive and finite\n", k_load,
                (double) model.rope_freq_base);
        return LOAD_FAIL;
    }
    if (!(model.rope_freq_scale > 0.0f) || !std::isfinite(model.rope_freq_scale)) {
        fprintf(stderr, "%s: RoPE frequency scale %g must be positive and finite\n", k_load,
                (double) model.rope_freq_scale);
        return LOAD_FAIL;
    }
    gpt_neox_hparams & hp = model.hparams;
    // Saved now because reading the header overwrites hp.n_ctx.
    const int32_t preset_ctx = hp.n_ctx;
    gpt_file_reader reader(fname);
    // Fills all eight words of the record in one read, par_res included, so the fields of
    // gpt_neox_hparams must stay in the file's order.
    if (!gpt_file_start(reader, k_load, fname, true, &hp, 8)) {
        return LOAD_FAIL;
    }
    // Runs before the two adjustments below, so it shows the file's own values: a file length of
    // 2048 with a preset of 4096 prints as 2048 (4096), and the caches then get 4096 positions.
    gpt_neox_print_hparams(k_load, hp, &preset_ctx);
    hp.n_ctx = std::max(hp.n_ctx, preset_ctx);
    hp.ftype %= 1000;

    if (!gpt_file_read_vocab(reader, vocab, hp.n_vocab, false, k_load, fname)) {
        return LOAD_FAIL;
    }
    const enum ggml_v3_type wtype = gpt_v3_weight_type(k_load, fname, hp.ftype);
    if (wtype == GGML_V3_TYPE_COUNT) {
        return LOAD_FAIL;
    }
    // Uses the raised n_ctx, so the length checked is the one the caches are built with.
    if (!gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot, hp.n_ctx) ||
        !gpt_check_blocks(k_load, fname, hp.n_embd, wtype)) {
        return LOAD_FAIL;
    }
    if (!gpt_check_graph_room(k_load, fname, hp.n_layer, k_graph_cost, k_gpt_v3_graph_size)) {
        return LOAD_FAIL;
    }

    uint64_t weights = 0;
    // The caches count at two bytes per element, the size of the F16 values they hold. With the
    // record's default sizes that is 512 MiB each, and the allowance is (6 + 16 x 16) x 1024 =
    // 268288 bytes.
    const uint64_t ctx_size = gpt_neox_ctx_size<double>(hp, ggml_v3_type_sizef(wtype), 2.0, 1024, weights);
    model.ctx = gpt_v3_model_context(k_load, fname, ctx_size, weights, reader.size());
    if (model.ctx == nullptr) {
        return LOAD_FAIL;
    }
    create_tensors(model, wtype);

    gpt_record_rules rules;
    rules.shape_message = gpt_shape_message::padded_d;
    rules.on_bad_bytes  = LOAD_RETRY;
    const LoadResult result = gpt_read_tensors(
        reader, model.tensors, rules, true, k_load,
        [](const ggml_v3_tensor * t, const gpt_tensor_record & rec, gpt_model_tensor & expected, size_t & file_bytes) {
            return gpt_v3_describe(t, rec, expected, file_bytes);
        },
        [](ggml_v3_tensor * t) { return t->data; }, [](ggml_v3_tensor *, const std::string &) {});
    // Released for another attempt with a different block layout; the caller gets a null context
    // along with LOAD_RETRY.
    if (result == LOAD_RETRY) {
        ggml_v3_free(model.ctx);
        model.ctx = nullptr;
    }
    // Offloading below takes the weights from these tensors, so it must wait until all records are
    // read.
    if (result != LOAD_SUCCESS) {
        return result;
    }

    std::vector<std::vector<struct ggml_v3_tensor *>> offloaded;
    // One entry per layer, in layer order, holding its four weight matrices. Norms, biases,
    // embeddings and the caches are not in the list.
    for (const gpt_neox_layer & layer : model.layers) {
        offloaded.push_back({ layer.query_key_value_w, layer.dense_w, layer.dense_h_to_4h_w, layer.dense_4h_to_h_w });
    }
    gpt_v3_offload(k_load, gpulayers, offloaded);
    return LOAD_SUCCESS;
}

// Widens each row from n_embd to 4 x n_embd, applies GELU and narrows it back, so the result has
// the shape of inp and the caller can add it to the residual.
struct ggml_v3_tensor * gpt_neox_ff(const gpt_neox_layer & layer, struct ggml_v3_context * ctx,
                                    struct ggml_v3_tensor * inp) {
    struct ggml_v3_tensor * cur = gpt_v3_norm(ctx, inp, layer.post_attention_layernorm_w, layer.post_attention_layernorm_b);
    cur = gpt_v3_project(ctx, layer.dense_h_to_4h_w, layer.dense_h_to_4h_b, cur);
    cur = ggml_v3_gelu(ctx, cur);
    return gpt_v3_project(ctx, layer.dense_4h_to_h_w, layer.dense_4h_to_h_b, cur);
}

// Calls build on each other through the model's cache: n_past must equal the number of positions
// already stored. A smaller n_past overwrites the positions from there on.
bool gpt_neox_eval(const gpt_neox_model & model, const int n_threads, const int n_past,
                   const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token,
                   bool use_scratch) {
    const int N = (int) embd_inp.size();
    const gpt_neox_hparams & hp = model.hparams;
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head, n_rot = hp.n_rot;
    const int d = n_embd / n_head;
    if (!gpt_check_positions(k_eval, n_past, N, n_ctx) || !gpt_check_ids(k_eval, embd_inp, model.hparams.n_vocab)) {
        return false;
    }

    // Kept between calls and shared by all models of this engine, so two evaluations must not run
    // at the same time.
    static gpt_v3_eval_memory memory;
    const size_t scratch0_bytes = gpt_v3_scratch0_bytes(n_embd, n_ctx), scratch1_bytes = gpt_v3_scratch1_bytes(n_embd);
    // A batch whose graph would overflow the scratch areas (without them, the work buffer) is
    // evaluated in parts that fit.
    const auto fits = [&](int n, int at) {
        return gpt_v3_batch_fits(memory, mem_per_token, 360 * MiB, scratch0_bytes, scratch1_bytes, use_scratch, n_layer,
                                 n_embd, n_head, 1, n, at);
    };
    if (!fits(N, n_past)) {
        // Passes use_scratch on unchanged, because the limits tested by fits depend on it.
        const auto part_eval = [&](int at, const std::vector<int32_t> & part, std::vector<float> & rows) {
            return gpt_neox_eval(model, n_threads, at, part, rows, mem_per_token, use_scratch);
        };
        return gpt_eval_in_parts(k_eval, n_past, embd_inp, fits, part_eval, false, embd_w);
    }
    gpt_v3_eval_frame frame(memory, k_eval, mem_per_token, N, 360 * MiB, scratch0_bytes, scratch1_bytes);
    if (!frame.is_ready()) {
        return false;
    }
    struct ggml_v3_context * ctx0 = frame.ctx();
    struct ggml_v3_cgraph *  gf   = frame.graph();

    // Created before the first use_scratch call, so the ids lie outside the scratch areas.
    struct ggml_v3_tensor * embd = gpt_v3_ids(ctx0, embd_inp);
    // One position vector for every layer, in the work buffer: a scratch area restarts with each
    // layer, and the positions are written now, long before the layer's nodes run.
    struct ggml_v3_tensor * pos = gpt_v3_positions(ctx0, n_past, N);

    const size_t es = ggml_v3_element_size(model.memory_k);
    const int    T  = n_past + N;
    struct ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx0, model.embed_in, embd);

    for (int il = 0; il < n_layer; ++il) {
        const gpt_neox_layer & layer = model.layers[il];
        // Byte offset of the layer's region, the same in both caches. For layer 3 with n_ctx 2048,
        // n_embd 4096 and two-byte elements it is 2 x 3 x 2048 x 4096 = 50331648.
        const size_t layer_start = es * (size_t) il * n_ctx * n_embd;
        // Norm and attention results go to area 0, while the layer's input was left in area 1 by
        // the layer before, or in the work buffer for the first layer. Filling area 0 again
        // therefore does not overwrite that input.
        frame.use_scratch(use_scratch, 0);

        struct ggml_v3_tensor * cur = gpt_v3_norm(ctx0, inpL, layer.input_layernorm_w, layer.input_layernorm_b);
        cur = gpt_v3_project(ctx0, layer.query_key_value_w, layer.query_key_value_b, cur);

        // Per head its d queries, d keys and d values; heads 3d apart, tokens 3e apart.
        const auto part = [&](int k) {
            return ggml_v3_cont(ctx0, ggml_v3_view_3d(ctx0, cur, d, n_head, N, cur->nb[1] / n_head, cur->nb[1],
                                                      (size_t) k * sizeof(float) * d));
        };
        struct ggml_v3_tensor * Qcur = part(0);
        struct ggml_v3_tensor * Kcur = part(1);
        struct ggml_v3_tensor * Vcur = part(2);

        // Queries and keys need the same base and scale, and so do all calls sharing a cache,
        // because stored keys keep the rotation they were written with. A scale of 0.5 turns
        // position 10 as far as position 5 would turn at scale 1.
        Qcur = ggml_v3_rope_custom_inplace(ctx0, Qcur, pos, n_rot, 2, n_ctx, 0, model.rope_freq_base,
                                           model.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        Kcur = ggml_v3_rope_custom_inplace(ctx0, Kcur, pos, n_rot, 2, n_ctx, 0, model.rope_freq_base,
                                           model.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);

        // A flat range is enough because Kcur is contiguous with one token after another. For
        // n_embd 4096, n_past 10 and two-byte elements it starts 81920 bytes into the layer's
        // region.
        struct ggml_v3_tensor * k =
            ggml_v3_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd, es * (size_t) n_embd * n_past + layer_start);
        struct ggml_v3_tensor * v =
            ggml_v3_view_2d(ctx0, model.memory_v, N, n_embd, es * n_ctx, layer_start + es * n_past);
        // The cache writes must be queued before the attention nodes: K and V reach the cache
        // through views that carry no dependency on these copies.
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
        // Vcur holds one row per token, so it is transposed to match v, which has one row per
        // channel.
        ggml_v3_build_forward_expand(
            gf, ggml_v3_cpy(ctx0, ggml_v3_transpose(ctx0, ggml_v3_reshape_2d(ctx0, Vcur, n_embd, N)), v));

        struct ggml_v3_tensor * Q = ggml_v3_permute(ctx0, Qcur, 0, 2, 1, 3);
        // Spans all T positions, the ones this batch writes included, so its tokens can attend to
        // each other as well as to the past.
        struct ggml_v3_tensor * K  = gpt_v3_cached_keys(ctx0, model.memory_k, layer_start, n_embd, n_head, T);
        struct ggml_v3_tensor * KQ = gpt_v3_attention(ctx0, K, Q, n_embd, n_head, n_past);
        struct ggml_v3_tensor * V  = gpt_v3_cached_values_view(ctx0, model.memory_v, layer_start, n_ctx, n_embd, n_head, T);
        cur = gpt_v3_merge_heads(ctx0, V, KQ, n_embd, N);
        struct ggml_v3_tensor * attn = gpt_v3_project(ctx0, layer.dense_w, layer.dense_b, cur);

        // From here results go to area 1, which leaves attn intact in area 0 until it is added.
        // The new inpL ends up in area 1, where the next layer expects its input.
        frame.use_scratch(use_scratch, 1);
        if (hp.par_res != 0) {
            inpL = ggml_v3_add(ctx0, ggml_v3_add(ctx0, gpt_neox_ff(layer, ctx0, inpL), attn), inpL);
        } else {
            // h serves both as the feed-forward's input and as the residual added to its output.
            struct ggml_v3_tensor * h = ggml_v3_add(ctx0, attn, inpL);
            inpL = ggml_v3_add(ctx0, gpt_neox_ff(layer, ctx0, h), h);
        }
    }

    // The last layer's output lies in area 1, so the final norm writes to area 0.
    frame.use_scratch(use_scratch, 0);
    struct ggml_v3_tensor * x = gpt_v3_norm(ctx0, inpL, model.final_layer_norm_w, model.final_layer_norm_b);
    // Leaves the scratch areas, so the logits are not placed in memory that is reused.
    frame.use_scratch(use_scratch, -1);
    struct ggml_v3_tensor * logits = ggml_v3_mul_mat(ctx0, model.embed_out, x);
    frame.compute(logits, n_threads, hp.n_vocab, false, embd_w, mem_per_token);
    return true;
}
