// The decoder step: a batch of tokens (each with a position and the cache sequences it belongs to)
// attends to the cells of kv_self its sequence sees, and to the window's audio in kv_cross, and
// yields next-token logits through the tied token embedding. Several decoders share kv_self, each
// in its own sequence.
//
// Sizes: n_ctx = kv_self.size cells, n_kv attended (the highest cell in use), n_tokens in the
// batch, n_state wide, n_head heads of n_state_head. Only the rows of tokens that ask for logits
// are projected onto the vocabulary.
#include "graph/whisper-graph-common.h"
#include "state/whisper-kv-cache.h"

#include <cmath>
#include <limits>

// Fills the batch as one run of sequence 0 at consecutive positions, asking for logits from the
// last token only. With n_past 10 and 3 tokens the positions are 10, 11, 12 and the logits flags
// 0, 0, 1. A null tokens pointer leaves the ids in the batch as they were, and a count of 0 gives
// an empty batch. When it returns false the batch is unchanged.
bool whisper_batch_prepare(whisper_batch & batch, const whisper_token * tokens, int n_tokens, int n_past) {
    if (n_tokens < 0 || n_tokens > batch.capacity()) {
        return false;
    }
    batch.n_tokens = n_tokens;
    for (int i = 0; i < n_tokens; ++i) {
        if (tokens != nullptr) {
            batch.token[i] = tokens[i];
        }
        batch.pos[i] = n_past + i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = 0;
    }
    if (n_tokens > 0) {
        batch.logits[n_tokens - 1] = 1;
    }
    return true;
}

namespace {

// Counts the tokens that ask for logits, which decides below whether the final projection is
// narrowed to chosen rows.
int whisper_n_outputs(const whisper_batch & batch) {
    int n = 0;
    for (int i = 0; i < batch.n_tokens; ++i) {
        n += batch.logits[i] != 0;
    }
    return n;
}

} // namespace

// Only describes the computation: the inputs are created here by name and filled by
// whisper_run_decoder once the graph has memory. The tensor names are therefore a contract between
// the two functions. Returns nullptr if no graph context is available.
ggml_cgraph * whisper_build_decoder_graph(whisper_context & wctx, whisper_state & wstate, const whisper_batch & batch,
                                          bool save_alignment_heads_QKs, bool is_worst_case) {
    const whisper_model & model = wctx.model;
    const whisper_hparams & hparams = model.hparams;
    const whisper_kv_cache & kv_self = wstate.kv_self;
    const whisper_kv_cache & kv_cross = wstate.kv_cross;

    WHISPER_ASSERT(!!kv_self.ctx);

    const int n_ctx        = (int) kv_self.size;
    const int n_state      = hparams.n_text_state;
    const int n_head       = hparams.n_text_head;
    const int n_state_head = n_state / n_head;
    const int n_tokens     = batch.n_tokens;
    const int n_outputs    = whisper_n_outputs(batch);

    const int n_audio_ctx     = whisper_n_audio_ctx_of(wctx, wstate);
    const int n_audio_ctx_pad = whisper_pad256(n_audio_ctx);

    // The worst case attends to the whole cache and writes the batch into its last cells, so the
    // views are as large as they can get and still end inside the cache. With 448 cells and 8
    // tokens, n_kv is 448 and kv_head is 440.
    const int n_kv    = is_worst_case ? n_ctx : (int) kv_self.n;
    const int kv_head = is_worst_case ? n_ctx - n_tokens : (int) kv_self.head;

    const bool use_flash = wctx.params.flash_attn;
    const bool use_dtw   = wctx.params.dtw_token_timestamps;

    ggml_context * ctx0 = whisper_graph_context(wstate.alloc_decode);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx0, whisper_graph_capacity(hparams), false);

    ggml_tensor * embd = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_tokens);
    ggml_set_name(embd, "embd");
    ggml_set_input(embd);

    ggml_tensor * position = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_tokens);
    ggml_set_name(position, "position");
    ggml_set_input(position);

    // One row per token and one column per attended cell, holding 0 for visible and minus infinity
    // for hidden. The tensor may have more rows than n_tokens, which is why the filling code goes
    // by its ne[1].
    ggml_tensor * KQ_mask = whisper_mask_input(ctx0, "KQ_mask", n_kv, n_tokens);
    ggml_tensor * KQ_mask_f16 = use_flash ? ggml_cast(ctx0, KQ_mask, GGML_TYPE_F16) : nullptr;
    // The cross cache rows past the window's positions are padding (zeros): fused attention must not see them.
    ggml_tensor * KQ_mask_cross =
        use_flash ? ggml_cast(ctx0, whisper_mask_input(ctx0, "KQ_mask_cross", n_audio_ctx_pad, n_tokens), GGML_TYPE_F16)
                  : nullptr;

    // Queries and keys of self-attention are each multiplied by this, so their product carries the
    // usual 1/sqrt(n_state_head). For 64 wide heads the factor is about 0.354, and applied twice
    // it gives 0.125, which is 1/8.
    const float KQscale = (float) pow((double) (float) n_state_head, -0.25);

    ggml_tensor * inpL = ggml_add(ctx0, ggml_get_rows(ctx0, model.dec_token_embedding, embd),
                                  ggml_get_rows(ctx0, model.dec_positional_embedding, position)); // [n_state, n_tokens]

    ggml_tensor * aheads_cross_QKs = nullptr;
    const size_t es_self = ggml_element_size(kv_self.k);
    const size_t es_cross = ggml_element_size(kv_cross.k);

    for (int il = 0; il < hparams.n_text_layer; ++il) {
        const whisper_layer_decoder & layer = model.layers_decoder[il];

        // Self-attention over the cells of the token's sequence.
        ggml_tensor * cur = whisper_layer_norm(ctx0, inpL, layer.attn.ln_weight, layer.attn.ln_bias, hparams.eps);

        ggml_tensor * Qcur = ggml_scale(
            ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn.query_weight, cur), layer.attn.query_bias), KQscale);
        ggml_tensor * Kcur = ggml_scale(ctx0, ggml_mul_mat(ctx0, layer.attn.key_weight, cur), KQscale);
        ggml_tensor * Vcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn.value_weight, cur), layer.attn.value_bias);

        // Each layer owns a block of n_ctx rows of n_state elements in the cache tensors, so this
        // is the byte where the block of layer il starts. With n_ctx 448, n_state 384 and 2-byte
        // elements, layer 2 starts at byte 688128.
        const size_t layer_offset = es_self * n_state * ((size_t) il * n_ctx);
        {
            // The batch goes into n_tokens adjacent cells starting at kv_head, so the slot must be
            // one unbroken run.
            ggml_tensor * k = ggml_view_1d(ctx0, kv_self.k, (int64_t) n_tokens * n_state,
                                           layer_offset + es_self * n_state * (size_t) kv_head);
            ggml_tensor * v = nullptr;
            if (use_flash) {
                v = ggml_view_1d(ctx0, kv_self.v, (int64_t) n_tokens * n_state,
                                 layer_offset + es_self * n_state * (size_t) kv_head);
            } else {
                // Without fused attention the values are stored transposed: one row of n_ctx cells
                // per state component. The batch is then a column strip, so kv_head shifts the
                // view by single elements and not by whole rows. This lets the read below multiply
                // by the values without transposing the cache each time.
                Vcur = ggml_transpose(ctx0, ggml_reshape_2d(ctx0, Vcur, n_state, n_tokens));
                v = ggml_view_2d(ctx0, kv_self.v, n_tokens, n_state, es_self * n_ctx,
                                 layer_offset + es_self * (size_t) kv_head);
            }
            // The copies must enter the graph before the attention nodes. The K and V views below
            // look at the cache tensor and not at these copies, so only the node order makes the
            // batch's own keys and values visible to it.
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, k));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, v));
        }

        ggml_tensor * Q = ggml_permute(ctx0, ggml_reshape_3d(ctx0, Qcur, n_state_head, n_head, n_tokens), 0, 2, 1, 3);
        // Splits the cached rows into heads through strides alone: stepping a cell moves n_state
        // elements, stepping a head moves n_state_head. Nothing is copied, and only the first n_kv
        // cells are covered.
        ggml_tensor * K = ggml_view_3d(ctx0, kv_self.k, n_state_head, n_kv, n_head, es_self * n_state,
                                       es_self * n_state_head, layer_offset);
        if (use_flash) {
            ggml_tensor * V = ggml_view_3d(ctx0, kv_self.v, n_state_head, n_kv, n_head, es_self * n_state,
                                           es_self * n_state_head, layer_offset);
            // The scale is 1.0 because KQscale is already in both Qcur and Kcur.
            cur = ggml_reshape_2d(ctx0, ggml_flash_attn_ext(ctx0, Q, K, V, KQ_mask_f16, 1.0f, 0.0f), n_state, n_tokens);
        } else {
            // The mask is added before the softmax, so a hidden cell's minus infinity becomes a
            // weight of 0.
            ggml_tensor * KQ_soft_max = ggml_soft_max_ext(ctx0, ggml_mul_mat(ctx0, K, Q), KQ_mask, 1.0f, 0.0f);
            ggml_tensor * V = ggml_view_3d(ctx0, kv_self.v, n_kv, n_state_head, n_head, es_self * n_ctx,
                                           es_self * n_ctx * n_state_head, layer_offset);
            ggml_tensor * KQV = ggml_mul_mat(ctx0, V, KQ_soft_max);
            // The permuted result is [n_state_head, n_head, n_tokens] but not contiguous; copying
            // it into a fresh 2D tensor joins the heads back into rows of n_state.
            cur = ggml_cpy(ctx0, ggml_permute(ctx0, KQV, 0, 2, 1, 3),
                           ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_state, n_tokens));
        }
        ggml_tensor * inpCA =
            ggml_add(ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn.out_weight, cur), layer.attn.out_bias), inpL);

        // Cross-attention over the window's audio.
        cur = whisper_layer_norm(ctx0, inpCA, layer.cross_attn.ln_weight, layer.cross_attn.ln_bias, hparams.eps);
        // Unlike in self-attention, the query is left unscaled and KQscale is passed to the
        // attention once. The full 1/sqrt(n_state_head) is reached only if the stored cross keys
        // carry the other factor.
        Qcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.cross_attn.query_weight, cur), layer.cross_attn.query_bias);
        Q = ggml_permute(ctx0, ggml_reshape_3d(ctx0, Qcur, n_state_head, n_head, n_tokens), 0, 2, 1, 3);
        if (use_flash) {
            // The layer stride here uses the padded audio length, while the other branch uses the
            // exact one and transposed values. Whatever fills kv_cross must follow the same
            // flash_attn setting, or the layers are read at wrong offsets.
            const size_t offset = es_cross * n_state * ((size_t) il * n_audio_ctx_pad);
            ggml_tensor * Kcross = ggml_view_3d(ctx0, kv_cross.k, n_state_head, n_audio_ctx_pad, n_head,
                                                es_cross * n_state, es_cross * n_state_head, offset);
            ggml_tensor * Vcross = ggml_view_3d(ctx0, kv_cross.v, n_state_head, n_audio_ctx_pad, n_head,
                                                es_cross * n_state, es_cross * n_state_head, offset);
            cur = ggml_reshape_2d(ctx0, ggml_flash_attn_ext(ctx0, Q, Kcross, Vcross, KQ_mask_cross, KQscale, 0.0f),
                                  n_state, n_tokens);
        } else {
            const size_t offset = es_cross * n_state * ((size_t) il * n_audio_ctx);
            ggml_tensor * Kcross = ggml_view_3d(ctx0, kv_cross.k, n_state_head, n_audio_ctx, n_head,
                                                es_cross * n_state, es_cross * n_state_head, offset);
            ggml_tensor * Vcross = ggml_view_3d(ctx0, kv_cross.v, n_audio_ctx, n_state_head, n_head,
                                                es_cross * n_audio_ctx, es_cross * n_audio_ctx * n_state_head, offset);
            // No mask is needed, since the views cover exactly n_audio_ctx positions and every
            // token may look at the whole window.
            ggml_tensor * KQ_soft_max = ggml_soft_max_ext(ctx0, ggml_mul_mat(ctx0, Kcross, Q), nullptr, KQscale, 0.0f);

            // The weights of this layer's alignment heads: [n_audio_ctx, n_tokens, heads of the layer].
            if (use_dtw && (size_t) il < wstate.aheads_masks.m.size() && wstate.aheads_masks.m[il] != nullptr) {
                ggml_tensor * mask = wstate.aheads_masks.m[il];
                // Picks heads by a matrix product, which needs the head dimension first, hence the
                // transposes. With 1500 audio positions, 4 tokens, 6 heads and 2 of them selected,
                // the shapes run [6000, 6], [6, 6000], [2, 6000], [6000, 2] and finally [1500, 4,
                // 2].
                ggml_tensor * w = ggml_reshape_2d(ctx0, KQ_soft_max, KQ_soft_max->ne[0] * KQ_soft_max->ne[1],
                                                  KQ_soft_max->ne[2]);
                w = ggml_cont(ctx0, ggml_transpose(ctx0, w));
                w = ggml_cont(ctx0, ggml_transpose(ctx0, ggml_mul_mat(ctx0, mask, w)));
                w = ggml_reshape_3d(ctx0, w, n_audio_ctx, n_tokens, mask->ne[1]);
                // Layers are joined along the head dimension in layer order, so the position of a
                // head in the result depends on how many heads earlier layers contributed.
                aheads_cross_QKs = aheads_cross_QKs == nullptr ? w : ggml_concat(ctx0, aheads_cross_QKs, w, 2);
            }

            ggml_tensor * KQV = ggml_mul_mat(ctx0, Vcross, KQ_soft_max);
            cur = ggml_cpy(ctx0, ggml_permute(ctx0, KQV, 0, 2, 1, 3),
                           ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_state, n_tokens));
        }
        ggml_tensor * inpFF = ggml_add(
            ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, layer.cross_attn.out_weight, cur), layer.cross_attn.out_bias),
            inpCA);

        cur = whisper_layer_norm(ctx0, inpFF, layer.mlp_ln_weight, layer.mlp_ln_bias, hparams.eps);
        cur = ggml_gelu(ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, layer.mlp_0_weight, cur), layer.mlp_0_bias));
        inpL = ggml_add(ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, layer.mlp_2_weight, cur), layer.mlp_2_bias), inpFF);
    }

    ggml_tensor * cur = whisper_layer_norm(ctx0, inpL, model.dec_ln_weight, model.dec_ln_bias, hparams.eps);
    // When all rows are wanted, or none, there is no out_ids input and every row is projected. In
    // the first case projected row k is simply batch row k.
    if (n_outputs > 0 && n_outputs < n_tokens) {
        // Project only the rows whose logits are wanted (a prompt needs its last one).
        ggml_tensor * out_ids = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_outputs);
        ggml_set_name(out_ids, "out_ids");
        ggml_set_input(out_ids);
        cur = ggml_get_rows(ctx0, cur, out_ids);
    }
    ggml_tensor * logits = ggml_mul_mat(ctx0, model.dec_token_embedding, cur); // [n_vocab, n_outputs]

    if (use_dtw && aheads_cross_QKs != nullptr) {
        aheads_cross_QKs = ggml_cont(ctx0, ggml_transpose(ctx0, aheads_cross_QKs)); // [n_tokens, n_audio_ctx, heads]
        // The weights are computed only if they are expanded into the graph. The pointer kept in
        // the state refers to a tensor of this graph, so its data exists only after the compute.
        if (save_alignment_heads_QKs) {
            ggml_build_forward_expand(gf, aheads_cross_QKs);
            wstate.aheads_cross_QKs = aheads_cross_QKs;
        }
    }

    // Logits must be expanded last, because whisper_run_decoder takes the final node of the graph
    // as the logits.
    ggml_build_forward_expand(gf, logits);

    // The caller goes on using gf and its tensors, so ctx0 has to be built over memory that it
    // does not own and that outlives this call.
    ggml_free(ctx0);
    return gf;
}

// Runs one step: checks the batch, claims cache cells, builds and allocates the graph, fills the
// inputs, computes, then copies the logits out. The order is fixed, as the graph's shape depends
// on the claimed cells and inputs have no memory before allocation. Returns false on failure or
// when the abort callback asks to stop.
bool whisper_run_decoder(whisper_context & wctx, whisper_state & wstate, const whisper_batch & batch, int n_threads,
                         bool save_alignment_heads_QKs, whisper_abort_callback abort_callback,
                         void * abort_callback_data) {
    const int64_t t_start_us = ggml_time_us();

    const whisper_hparams & hparams = wctx.model.hparams;
    const int n_vocab  = hparams.n_vocab;
    const int n_tokens = batch.n_tokens;

    // The embedding rows a token and a position select must exist.
    if (n_tokens < 1 || n_tokens > batch.capacity()) {
        WHISPER_LOG_ERROR("%s: a batch of %d tokens (1 to %d)\n", __func__, n_tokens, batch.capacity());
        return false;
    }
    for (int i = 0; i < n_tokens; ++i) {
        if (batch.token[i] < 0 || batch.token[i] >= n_vocab || batch.pos[i] < 0 || batch.pos[i] >= hparams.n_text_ctx ||
            batch.n_seq_id[i] < 1 || batch.n_seq_id[i] > WHISPER_MAX_SEQ_ID) {
            WHISPER_LOG_ERROR("%s: token %d of the batch: id %d at position %d (vocabulary %d, text context %d)\n",
                              __func__, i, batch.token[i], batch.pos[i], n_vocab, hparams.n_text_ctx);
            return false;
        }
    }

    whisper_kv_cache & kv_self = wstate.kv_self;
    // Must come before the graph is built, which writes at kv_self.head, and before the mask is
    // filled, which reads the position and sequences of each cell.
    if (!whisper_kv_cache_find_slot(kv_self, batch)) {
        return false;
    }
    // On the GPU fused attention wants whole tiles of 256 cells.
    const uint32_t pad = wctx.params.flash_attn && !ggml_backend_is_cpu(wctx.backend.get()) ? 256 : 1;
    const uint32_t cell_max = whisper_kv_cache_cell_max(kv_self);
    // Rounds the used cells up to a multiple of pad, at least one pad and at most the cache size.
    // With pad 256, 300 used cells give 512, or 448 if the cache has only 448 cells.
    kv_self.n = std::min(kv_self.size, std::max(pad, (cell_max + pad - 1) / pad * pad));

    ggml_cgraph * gf = whisper_build_decoder_graph(wctx, wstate, batch, save_alignment_heads_QKs, false);
    if (gf == nullptr || !ggml_gallocr_alloc_graph(wstate.alloc_decode.alloc.get(), gf)) {
        return false;
    }

    ggml_tensor * embd = ggml_graph_get_tensor(gf, "embd");
    ggml_backend_tensor_set(embd, batch.token.data(), 0, (size_t) n_tokens * ggml_element_size(embd));

    ggml_tensor * position = ggml_graph_get_tensor(gf, "position");
    ggml_backend_tensor_set(position, batch.pos.data(), 0, (size_t) n_tokens * sizeof(int32_t));

    std::vector<int32_t> out_rows; // batch row of each projected logits row
    for (int i = 0; i < n_tokens; ++i) {
        if (batch.logits[i]) {
            out_rows.push_back(i);
        }
    }
    // The lookup yields null when the builder made no out_ids input, that is when every row is
    // projected.
    if (ggml_tensor * out_ids = ggml_graph_get_tensor(gf, "out_ids")) {
        ggml_backend_tensor_set(out_ids, out_rows.data(), 0, out_rows.size() * sizeof(int32_t));
    }

    {
        ggml_tensor * mask = ggml_graph_get_tensor(gf, "KQ_mask");
        const int n_kv = (int) kv_self.n;
        std::vector<float> & inp = wstate.inp_mask;
        inp.assign((size_t) ggml_nelements(mask), 0.0f);
        const float neg_inf = -std::numeric_limits<float>::infinity();
        // A token sees the cells of its first sequence id at positions up to and including its
        // own. For tokens at 10 and 11 of one sequence, the row for 10 hides the cell of 11, while
        // the row for 11 sees both. Cells of other decoders stay hidden even at equal positions.
        for (int j = 0; j < n_tokens; ++j) {
            const whisper_pos pos = batch.pos[j];
            const whisper_seq_id seq_id = batch.seq_id[j][0];
            for (int i = 0; i < n_kv; ++i) {
                const whisper_kv_cell & cell = kv_self.cells[i];
                if (!cell.has_seq_id(seq_id) || cell.pos > pos) {
                    inp[(size_t) j * n_kv + i] = neg_inf;
                }
            }
        }
        // Rows beyond the batch belong to no token, so they are hidden throughout.
        for (int64_t j = n_tokens; j < mask->ne[1]; ++j) {
            std::fill(inp.begin() + j * n_kv, inp.begin() + (j + 1) * n_kv, neg_inf);
        }
        ggml_backend_tensor_set(mask, inp.data(), 0, ggml_nbytes(mask));
    }
    // This input exists only with fused attention, where the cross cache is read at its padded
    // length.
    if (ggml_tensor * mask = ggml_graph_get_tensor(gf, "KQ_mask_cross")) {
        std::vector<float> staging;
        whisper_set_padding_mask(mask, whisper_n_audio_ctx_of(wctx, wstate), staging);
    }

    if (!whisper_graph_compute(wstate.backend.get(), gf, n_threads)) {
        return false;
    }

    ggml_tensor * logits = gf->nodes[gf->n_nodes - 1];
    // The buffer has one row per batch token, and each projected row goes back to the row of its
    // token. For 5 tokens with only the last flagged, graph row 0 lands in row 4. Rows of
    // unflagged tokens are not written here, so their contents mean nothing.
    wstate.logits.resize((size_t) n_vocab * n_tokens);
    for (size_t k = 0; k < out_rows.size(); ++k) {
        ggml_backend_tensor_get(logits, wstate.logits.data() + (size_t) n_vocab * out_rows[k],
                                sizeof(float) * n_vocab * k, sizeof(float) * n_vocab);
    }

    const int64_t t_us = ggml_time_us() - t_start_us;
    // Time is filed by batch size: one token as a decode, 2 to 15 as batched decoding, 16 or more
    // as a prompt. The last two count tokens, not calls, and steps that failed earlier are not
    // counted.
    if (n_tokens == 1) {
        wstate.t_decode_us += t_us;
        wstate.n_decode++;
    } else if (n_tokens < 16) {
        wstate.t_batchd_us += t_us;
        wstate.n_batchd += n_tokens;
    } else {
        wstate.t_prompt_us += t_us;
        wstate.n_prompt += n_tokens;
    }

    // The callback is asked only after the compute, so a stop request makes the step return false
    // although the logits and timings are already stored.
    return !(abort_callback != nullptr && abort_callback(abort_callback_data));
}

// Evaluates the tokens as a continuation of sequence 0 from position n_past, using the state's own
// batch. Returns 0 on success and 1 for bad arguments or a failed step; afterwards only the last
// token's row of the logits is filled.
int whisper_decode_with_state(whisper_context * ctx, whisper_state * state, const whisper_token * tokens,
                              int n_tokens, int n_past, int n_threads) {
    if (!whisper_check_n_threads(__func__, "n_threads", n_threads)) {
        WHISPER_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    // Positions past the text context are refused before n_past + i is formed, which could pass INT_MAX.
    if (ctx == nullptr || state == nullptr || tokens == nullptr || n_tokens < 1 ||
        n_tokens > state->batch.capacity() || n_past < 0 || n_past > ctx->model.hparams.n_text_ctx - n_tokens) {
        WHISPER_LOG_ERROR("%s: a batch of %d tokens at position %d (1 to %d tokens from 0)\n", __func__, n_tokens,
                          n_past, state ? state->batch.capacity() : 0);
        WHISPER_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    if (!whisper_batch_prepare(state->batch, tokens, n_tokens, n_past)) {
        WHISPER_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    // Cuts sequence 0 back to n_past before the new tokens claim cells. An old cell at the same
    // position would pass the mask's position test and be attended beside its replacement, so
    // decoding again from an earlier point depends on this.
    whisper_kv_cache_remove_sequence(state->kv_self, 0, n_past);
    if (!whisper_run_step(__func__, [&] {
            return whisper_run_decoder(*ctx, *state, state->batch, n_threads, false, nullptr, nullptr);
        })) {
        WHISPER_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    return 0;
}

// Uses the context's own state. A missing context or state gives -1, which callers can tell from
// the 1 of a failed evaluation.
int whisper_decode(whisper_context * ctx, const whisper_token * tokens, int n_tokens, int n_past, int n_threads) {
    if (ctx == nullptr || ctx->state == nullptr) {
        WHISPER_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return -1;
    }
    return whisper_decode_with_state(ctx, ctx->state, tokens, n_tokens, n_past, n_threads);
}
