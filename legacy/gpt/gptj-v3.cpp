// The GPT-J engine on the v3 tensor library (format 104): loader and evaluation. The cache holds
// the longer of the requested and the file's context; keys are stored rotated, values transposed
// (one run of n_ctx positions per channel) so attention reads them as rows.
#include "gptj.h"

#include "gpt-eval-parts.h"
#include "gpt-eval-v3.h"
#include "gptj-tensors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Entries of the evaluation graph (see gpt_graph_cost).
constexpr gpt_graph_cost k_graph_cost = { 9, 39, 9, 11 };

constexpr const char * k_load = "gptj_model_load";
constexpr const char * k_eval = "gptj_eval";

constexpr size_t MiB = 1024 * 1024;

} // namespace

LoadResult gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpulayers) {
    gptj_hparams & hp = model.hparams;
    // Saved first, because reading the header overwrites hp.n_ctx.
    const int32_t preset_ctx = hp.n_ctx;
    gpt_file_reader reader(fname);
    if (!gpt_file_start(reader, k_load, fname, true, &hp, 7)) {
        return LOAD_FAIL;
    }
    char n_ctx_line[96];
    // Printed before the two are combined, so the line shows the file's context and, in brackets,
    // the caller's.
    snprintf(n_ctx_line, sizeof n_ctx_line, "%s: n_ctx   = %d (%d)\n", k_load, hp.n_ctx, preset_ctx);
    // Has to precede the size estimate and the creation of the cache, which both depend on n_ctx.
    // A file with 2048 and a preset of 4096 give 4096; a smaller preset leaves the file's value.
    hp.n_ctx = std::max(hp.n_ctx, preset_ctx);
    gptj_print_header(k_load, hp, n_ctx_line);
    hp.ftype = gpt_print_ftype(k_load, hp.ftype);

    if (!gpt_file_read_vocab(reader, vocab, hp.n_vocab, true, k_load, fname)) {
        return LOAD_FAIL;
    }
    // As in the v2 loader, the COUNT value signals failure and must not reach the size arithmetic.
    const enum ggml_v3_type wtype = gpt_v3_weight_type(k_load, fname, hp.ftype);
    if (wtype == GGML_V3_TYPE_COUNT) {
        return LOAD_FAIL;
    }
    if (!gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot, hp.n_ctx) ||
        !gpt_check_blocks(k_load, fname, hp.n_embd, wtype)) {
        return LOAD_FAIL;
    }
    // Checked against the graph size the v3 engine uses. The cost constant describes the
    // operations built in gptj_eval and has to change with them.
    if (!gpt_check_graph_room(k_load, fname, hp.n_layer, k_graph_cost, k_gpt_v3_graph_size)) {
        return LOAD_FAIL;
    }

    const uint64_t weights = gptj_weight_bytes<double>(hp, ggml_v3_type_sizef(wtype), 4.0);
    // The 2.0 covers keys and values. The default shape gives 2 x 2 x 234,881,024 = 939,524,096
    // bytes; the cast to double comes before the first multiplication, so no integer product can
    // overflow.
    const double   cache   = 2.0 * ggml_v3_type_sizef(GGML_V3_TYPE_F16) * ((double) hp.n_ctx * hp.n_layer * hp.n_embd);
    const uint64_t ctx_size = weights + (uint64_t) cache + (uint64_t) (5 + 10 * (int64_t) hp.n_layer) * 512;
    // Receives the total and the weights alone, along with the file's size. From here on the
    // model's tensors live in this context.
    model.ctx = gpt_v3_model_context(k_load, fname, ctx_size, weights, reader.size());
    if (model.ctx == nullptr) {
        return LOAD_FAIL;
    }
    struct ggml_v3_context * ctx = model.ctx;
    gptj_create_tensors(
        model, [ctx](int64_t n) { return ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, n); },
        [ctx, wtype](int64_t ne0, int64_t ne1) { return ggml_v3_new_tensor_2d(ctx, wtype, ne0, ne1); }, false);
    gptj_create_cache(k_load, model, [ctx](int64_t n) { return ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, n); },
                      ggml_v3_nbytes);

    const LoadResult result =
        gptj_read_tensors(reader, model, k_load, gpt_shape_message::ld, gpt_v3_describe, ggml_v3_free);
    // Anything but success must leave before the offloading step: after LOAD_RETRY the context is
    // released and the layers' pointers no longer lead to tensors.
    if (result != LOAD_SUCCESS) {
        return result;
    }

    std::vector<std::vector<struct ggml_v3_tensor *>> offloaded;
    // One list per layer, holding its six weight matrices. Norms, biases and the model-level
    // tensors are not listed. This runs after the read, when the tensors hold their data.
    for (const gptj_layer & layer : model.layers) {
        offloaded.push_back({ layer.c_attn_q_proj_w, layer.c_attn_k_proj_w, layer.c_attn_v_proj_w, layer.c_attn_proj_w,
                              layer.c_mlp_fc_w, layer.c_mlp_proj_w });
    }
    gpt_v3_offload(k_load, gpulayers, offloaded);
    return LOAD_SUCCESS;
}

// Adds the tokens at positions n_past to n_past + N - 1 to the cache and returns scores through
// embd_w. Returns false when the positions or ids are rejected or the frame is not ready.
bool gptj_eval(const gptj_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
               std::vector<float> & embd_w, uint64_t & mem_per_token, bool use_scratch) {
    const int N = (int) embd_inp.size();
    const gptj_hparams & hp = model.hparams;
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head, n_rot = hp.n_rot;
    const int d = n_embd / n_head;
    if (!gpt_check_positions(k_eval, n_past, N, n_ctx) || !gpt_check_ids(k_eval, embd_inp, model.hparams.n_vocab)) {
        return false;
    }

    // One set of buffers for all models and calls of this engine, so two evaluations must not
    // overlap.
    static gpt_v3_eval_memory memory;
    // The first area doubles once the context passes 8192: 8192 still gets 512 MiB, 8193 gets 1024
    // MiB. The second stays at 512 MiB.
    const size_t scratch0_bytes = n_ctx <= 8192 ? 512 * MiB : 1024 * MiB, scratch1_bytes = 512 * MiB;
    // A batch whose graph would overflow the scratch areas (without them, the work buffer) is
    // evaluated in parts that fit.
    const auto fits = [&](int n, int at) {
        // The 1 is the number of score tensors counted per layer; the MPT engine, which builds its
        // scores step by step, passes 4 in the same place. The byte sizes must equal those given
        // to the frame below, or the test would judge other buffers than the ones used.
        return gpt_v3_batch_fits(memory, mem_per_token, 320 * MiB, scratch0_bytes, scratch1_bytes, use_scratch, n_layer,
                                 n_embd, n_head, 1, n, at);
    };
    if (!fits(N, n_past)) {
        // Calls this function again with the same scratch setting. The parts run at rising
        // positions and rely on the cache entries of the parts before them.
        const auto part_eval = [&](int at, const std::vector<int32_t> & part, std::vector<float> & rows) {
            return gptj_eval(model, n_threads, at, part, rows, mem_per_token, use_scratch);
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
    // One position tensor for the batch, read by the rotations of queries and keys in every layer.
    struct ggml_v3_tensor * pos = gpt_v3_positions(ctx0, n_past, N);

    const size_t es = ggml_v3_element_size(model.memory_k);
    const int    T  = n_past + N;
    struct ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx0, model.wte, embd);

    auto rope = [&](struct ggml_v3_tensor * x) {
        // Frequency base and scale come from the caller's hparams. Because keys are cached after
        // rotation, both must stay the same for as long as a cache is in use; otherwise new
        // queries would be compared with keys turned by other angles.
        return ggml_v3_rope_custom_inplace(ctx0, ggml_v3_reshape_3d(ctx0, x, d, n_head, N), pos, n_rot, 0, n_ctx, 0,
                                           hp.rope_freq_base, hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
    };

    for (int il = 0; il < n_layer; ++il) {
        const gptj_layer & layer = model.layers[il];
        const size_t layer_start = es * (size_t) il * n_ctx * n_embd;
        // The attention half of each layer works in area 0 and the feed-forward half in area 1.
        frame.use_scratch(use_scratch, 0);

        // One normalised input feeds both the attention and the feed-forward.
        struct ggml_v3_tensor * normed = gpt_v3_norm(ctx0, inpL, layer.ln_1_g, layer.ln_1_b);

        struct ggml_v3_tensor * Qcur = rope(ggml_v3_mul_mat(ctx0, layer.c_attn_q_proj_w, normed));
        struct ggml_v3_tensor * Kcur = rope(ggml_v3_mul_mat(ctx0, layer.c_attn_k_proj_w, normed));
        struct ggml_v3_tensor * Vcur = ggml_v3_transpose(ctx0, ggml_v3_mul_mat(ctx0, layer.c_attn_v_proj_w, normed));

        // New keys form one unbroken run of N x n_embd elements. At n_past = 10 with n_embd = 4096
        // and 2-byte elements, it begins 81,920 bytes into the layer.
        struct ggml_v3_tensor * k =
            ggml_v3_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd, es * (size_t) n_embd * n_past + layer_start);
        // Here the tokens run along the rows, so the stride is a whole context of n_ctx elements.
        // This is why Vcur was transposed above.
        struct ggml_v3_tensor * v =
            ggml_v3_view_2d(ctx0, model.memory_v, N, n_embd, es * n_ctx, layer_start + es * n_past);
        // Both writes are put into the graph ahead of the reads of K and V. Those reads go through
        // the cache tensors and carry no dependency on the copies, so moving these lines down
        // would let attention see stale entries.
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Vcur, v));

        // Swaps the head and token dimensions, from d x n_head x N to d x N x n_head, so that each
        // head is multiplied as its own matrix.
        struct ggml_v3_tensor * Q = ggml_v3_permute(ctx0, Qcur, 0, 2, 1, 3);
        struct ggml_v3_tensor * K  = gpt_v3_cached_keys(ctx0, model.memory_k, layer_start, n_embd, n_head, T);
        struct ggml_v3_tensor * KQ = gpt_v3_attention(ctx0, K, Q, n_embd, n_head, n_past);
        struct ggml_v3_tensor * V  = gpt_v3_cached_values_view(ctx0, model.memory_v, layer_start, n_ctx, n_embd, n_head, T);
        struct ggml_v3_tensor * merged = gpt_v3_merge_heads(ctx0, V, KQ, n_embd, N);
        struct ggml_v3_tensor * attn = ggml_v3_mul_mat(ctx0, layer.c_attn_proj_w, merged);

        frame.use_scratch(use_scratch, 1);
        // normed was made under area 0 and is still needed here; that area is not selected again
        // until the next layer begins.
        struct ggml_v3_tensor * ff = gpt_v3_project(ctx0, layer.c_mlp_fc_w, layer.c_mlp_fc_b, normed);
        ff = ggml_v3_gelu(ctx0, ff);
        ff = gpt_v3_project(ctx0, layer.c_mlp_proj_w, layer.c_mlp_proj_b, ff);
        // Attention and feed-forward are both added to the layer's unnormalised input, which then
        // becomes the next layer's input.
        inpL = ggml_v3_add(ctx0, ggml_v3_add(ctx0, ff, attn), inpL);
    }

    frame.use_scratch(use_scratch, 0);
    struct ggml_v3_tensor * x = gpt_v3_norm(ctx0, inpL, model.ln_f_g, model.ln_f_b);
    // Leaves the scratch areas, so that the logits do not lie in memory that is reused from step
    // to step.
    frame.use_scratch(use_scratch, -1);
    struct ggml_v3_tensor * logits = gpt_v3_project(ctx0, model.lmh_g, model.lmh_b, x);
    // The false asks for the last position's scores only; mpt_eval passes its logits_all in this
    // place.
    frame.compute(logits, n_threads, hp.n_vocab, false, embd_w, mem_per_token);
    return true;
}
