// The encoder: a two-convolution front end over a window of the spectrogram, the pre-norm
// transformer layers (keys without bias), and the projection of the result into the cross-attention
// keys and values of every decoder layer, which stay in kv_cross for the window's decoder steps.
//
// Sizes: n_ctx encoder positions (the window is 2 * n_ctx frames), n_state wide, n_head heads of
// n_state_head. With fused attention the keys and values sit in caches padded to n_ctx_pad rows (a
// multiple of 256); a mask keeps the padding rows out of every softmax.
#include "graph/whisper-graph-common.h"

#include <cmath>

namespace {

// The graph builders unpack this by position with structured bindings, and each field is an int,
// so a changed field order compiles without complaint and swaps sizes. The order here, in the
// return below and in both bindings must stay the same.
struct encoder_sizes {
    int n_ctx, n_state, n_head, n_state_head, n_ctx_pad;
};

// Takes the window's size from the state's override when there is one, so sizes can differ between
// states of one model. For example, 1500 positions give 1536 padded rows: (1500 + 255) / 256 = 6,
// times 256.
encoder_sizes encoder_sizes_of(const whisper_context & wctx, const whisper_state & wstate) {
    const whisper_hparams & hparams = wctx.model.hparams;
    const int n_ctx   = whisper_n_audio_ctx_of(wctx, wstate);
    const int n_state = hparams.n_audio_state;
    const int n_head  = hparams.n_audio_head;
    return { n_ctx, n_state, n_head, n_state / n_head, whisper_pad256(n_ctx) };
}

} // namespace

// Records the front end without computing it and leaves the result tensor in wstate.embd_conv,
// where the encoder graph picks it up.
ggml_cgraph * whisper_build_conv_graph(whisper_context & wctx, whisper_state & wstate) {
    const whisper_model & model = wctx.model;
    const int n_ctx = whisper_n_audio_ctx_of(wctx, wstate);

    ggml_context * ctx0 = whisper_graph_context(wstate.alloc_conv);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    ggml_cgraph * gf = ggml_new_graph(ctx0);

    // Time is the first dimension, so the frames of one mel bin lie next to each other.
    // whisper_run_encoder finds this tensor by its name and fills it in the same layout.
    ggml_tensor * mel = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, 2 * n_ctx, model.hparams.n_mels);
    ggml_set_name(mel, "mel");
    ggml_set_input(mel);

    // The convolutions unfold their input in half precision and take only half-precision kernels,
    // so an F32 model's kernels are converted here (their products would round them anyway).
    const auto kernel = [&](ggml_tensor * w) { return w->type == GGML_TYPE_F16 ? w : ggml_cast(ctx0, w, GGML_TYPE_F16); };

    ggml_tensor * cur = ggml_conv_1d_ph(ctx0, kernel(model.enc_conv1_weight), mel, 1, 1); // [2 * n_ctx, n_state]
    cur = ggml_gelu(ctx0, ggml_add(ctx0, cur, model.enc_conv1_bias));
    // Stride 2 halves the time axis, which is why the window has 2 * n_ctx frames: 3000 frames
    // become 1500 positions.
    cur = ggml_conv_1d_ph(ctx0, kernel(model.enc_conv2_weight), cur, 2, 1); // [n_ctx, n_state]
    cur = ggml_gelu(ctx0, ggml_add(ctx0, cur, model.enc_conv2_bias));

    ggml_set_name(cur, "embd_conv");
    // Marking it as an output keeps the allocator from reusing its memory, since the encoder graph
    // reads it after this graph has finished.
    ggml_set_output(cur);
    wstate.embd_conv = cur;
    ggml_build_forward_expand(gf, cur);

    // This releases only the context. The tensor and graph records live in the allocator's
    // metadata buffer, so gf and embd_conv stay valid until the next context is started over that
    // buffer.
    ggml_free(ctx0);
    return gf;
}

// Reads wstate.embd_conv, so the front end must have been built with the same n_ctx and computed
// before this graph runs. Leaves its own result in wstate.embd_enc for the cross graph.
ggml_cgraph * whisper_build_encoder_graph(whisper_context & wctx, whisper_state & wstate) {
    const whisper_model & model = wctx.model;
    const whisper_hparams & hparams = model.hparams;

    const auto [n_ctx, n_state, n_head, n_state_head, n_ctx_pad] = encoder_sizes_of(wctx, wstate);
    const bool use_flash = wctx.params.flash_attn;

    const whisper_kv_cache & kv_pad = wstate.kv_pad;
    WHISPER_ASSERT(!!kv_pad.ctx);

    ggml_context * ctx0 = whisper_graph_context(wstate.alloc_encode);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx0, whisper_graph_capacity(hparams), false);

    // The usual attention scale: a head width of 64 gives 1/8.
    const float KQscale = 1.0f / sqrtf(float(n_state_head));

    // The name belongs to the F32 input, not to the half-precision cast, so the run can look it up
    // and write plain floats into it. Without fused attention no such tensor exists.
    ggml_tensor * mask = use_flash ? ggml_cast(ctx0, whisper_mask_input(ctx0, "KQ_mask_enc", n_ctx_pad, n_ctx),
                                               GGML_TYPE_F16)
                                   : nullptr;

    ggml_tensor * pe = model.enc_positional_embedding;
    // A shortened window uses the first n_ctx rows of the positional table.
    ggml_tensor * e_pe = ggml_view_2d(ctx0, pe, pe->ne[0], n_ctx, ggml_element_size(pe) * pe->ne[0], 0);
    // The view has no source operation, so this graph reads the stored front-end result instead of
    // pulling the convolutions in again. The transpose turns [n_ctx, n_state] into [n_state,
    // n_ctx], one row per position.
    ggml_tensor * inpL = ggml_add(ctx0, e_pe, ggml_cont(ctx0, ggml_transpose(ctx0, ggml_view_tensor(ctx0, wstate.embd_conv))));

    for (const whisper_layer_encoder & layer : model.layers_encoder) {
        ggml_tensor * cur = whisper_layer_norm(ctx0, inpL, layer.attn.ln_weight, layer.attn.ln_bias, hparams.eps);

        ggml_tensor * Qcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn.query_weight, cur), layer.attn.query_bias);
        ggml_tensor * Kcur = ggml_mul_mat(ctx0, layer.attn.key_weight, cur);
        ggml_tensor * Vcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn.value_weight, cur), layer.attn.value_bias);

        // Splits each row into heads, then swaps heads and positions to get [n_state_head, n_ctx,
        // n_head].
        ggml_tensor * Q = ggml_permute(
            ctx0, ggml_cpy(ctx0, Qcur, ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, n_state_head, n_head, n_ctx)), 0, 2, 1, 3);

        if (use_flash) {
            // K and V below are plain views of the cache and carry no dependency on these copies,
            // so the copies must enter the graph before the attention node. All layers share the
            // same cache rows: the next layer's copies depend on this layer's output and therefore
            // run only after its attention has read them.
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, ggml_view_1d(ctx0, kv_pad.k, (int64_t) n_ctx * n_state, 0)));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, ggml_view_1d(ctx0, kv_pad.v, (int64_t) n_ctx * n_state, 0)));

            const size_t es = ggml_element_size(kv_pad.k);
            // The strides do the head split without a permute: rows are n_state apart and heads
            // n_state_head apart inside a row. With n_state 512 and 8 heads, head 1 starts 64
            // elements into each row. The views span n_ctx_pad rows, though only n_ctx were just
            // written. The element size of k also serves v, so both must have the same type.
            ggml_tensor * K = ggml_view_3d(ctx0, kv_pad.k, n_state_head, n_ctx_pad, n_head, es * n_state,
                                           es * n_state_head, 0);
            ggml_tensor * V = ggml_view_3d(ctx0, kv_pad.v, n_state_head, n_ctx_pad, n_head, es * n_state,
                                           es * n_state_head, 0);
            cur = ggml_flash_attn_ext(ctx0, Q, K, V, mask, KQscale, 0.0f);
            // Fused attention returns [n_state_head, n_head, n_ctx], so joining the heads needs
            // only a reshape.
            cur = ggml_reshape_2d(ctx0, cur, n_state, n_ctx);
        } else {
            ggml_tensor * K = ggml_permute(
                ctx0, ggml_cpy(ctx0, Kcur, ggml_new_tensor_3d(ctx0, wctx.itype, n_state_head, n_head, n_ctx)), 0, 2,
                1, 3);
            ggml_tensor * KQ = ggml_mul_mat(ctx0, K, Q);
            // KQ is [n_ctx keys, n_ctx queries, n_head] and the softmax runs over the keys. No
            // mask is needed because K holds no padding rows here.
            ggml_tensor * KQ_soft_max = ggml_soft_max_ext(ctx0, KQ, nullptr, KQscale, 0.0f);
            // Puts positions first, giving [n_ctx, n_state_head, n_head], because ggml_mul_mat
            // sums over the first dimension and that must be the keys of the softmax. The copy
            // also makes the permuted data contiguous.
            ggml_tensor * V = ggml_cpy(
                ctx0, ggml_permute(ctx0, ggml_reshape_3d(ctx0, Vcur, n_state_head, n_head, n_ctx), 1, 2, 0, 3),
                ggml_new_tensor_3d(ctx0, wctx.itype, n_ctx, n_state_head, n_head));
            ggml_tensor * KQV = ggml_mul_mat(ctx0, V, KQ_soft_max);
            // Brings the heads back next to each other for each position, then merges them into
            // rows of n_state.
            cur = ggml_cpy(ctx0, ggml_permute(ctx0, KQV, 0, 2, 1, 3),
                           ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_state, n_ctx));
        }

        // The residual adds inpL as it was before the layer norm; the feed-forward half below does
        // the same with inpFF.
        ggml_tensor * inpFF =
            ggml_add(ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn.out_weight, cur), layer.attn.out_bias), inpL);

        cur = whisper_layer_norm(ctx0, inpFF, layer.mlp_ln_weight, layer.mlp_ln_bias, hparams.eps);
        cur = ggml_gelu(ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, layer.mlp_0_weight, cur), layer.mlp_0_bias));
        cur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.mlp_2_weight, cur), layer.mlp_2_bias);
        inpL = ggml_add(ctx0, cur, inpFF);
    }

    ggml_tensor * cur = whisper_layer_norm(ctx0, inpL, model.enc_ln_post_weight, model.enc_ln_post_bias, hparams.eps);
    // Kept as an output because the cross graph reads it after this graph has run.
    ggml_set_output(cur);
    ggml_build_forward_expand(gf, cur);
    wstate.embd_enc = cur;

    ggml_free(ctx0);
    return gf;
}

// Needs wstate.embd_enc already computed for the same window. It has no result tensor: its roots
// are the copies into kv_cross.
ggml_cgraph * whisper_build_cross_graph(whisper_context & wctx, whisper_state & wstate) {
    const whisper_model & model = wctx.model;
    const whisper_hparams & hparams = model.hparams;

    const auto [n_ctx, n_state, n_head, n_state_head, n_ctx_pad] = encoder_sizes_of(wctx, wstate);

    ggml_context * ctx0 = whisper_graph_context(wstate.alloc_cross);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    // About ten nodes per decoder layer: the default capacity holds only some two hundred layers.
    ggml_cgraph * gf = ggml_new_graph_custom(ctx0, whisper_graph_capacity(hparams), false);

    ggml_tensor * cur = ggml_view_tensor(ctx0, wstate.embd_enc);
    // The decoder's heads split these keys, and it scales its queries by the same factor: their
    // product carries 1/sqrt of the decoder's head width (the encoder's may differ).
    const int n_text_state_head = hparams.n_text_state / hparams.n_text_head;
    // For a head width of 64 this is about 0.354, and its square is 1/8, or 1/sqrt(64).
    const float Kscale = (float) pow((double) (float) n_text_state_head, -0.25);

    const whisper_kv_cache & kv = wstate.kv_cross;
    const size_t es = ggml_element_size(kv.k);
    for (int il = 0; il < hparams.n_text_layer; ++il) {
        const whisper_layer_decoder & layer = model.layers_decoder[il];

        ggml_tensor * Kcross = ggml_scale(ctx0, ggml_mul_mat(ctx0, layer.cross_attn.key_weight, cur), Kscale);
        ggml_tensor * Vcross =
            ggml_add(ctx0, ggml_mul_mat(ctx0, layer.cross_attn.value_weight, cur), layer.cross_attn.value_bias);

        ggml_tensor * k = nullptr;
        ggml_tensor * v = nullptr;
        if (wctx.params.flash_attn) {
            // Layers start n_ctx_pad rows apart, though only n_ctx rows of each are written. With
            // 1500 positions, layer 2 starts at row 3072, not 3000. Code that reads the cache must
            // use the same spacing.
            const size_t offset = es * n_state * ((size_t) il * n_ctx_pad);
            k = ggml_view_1d(ctx0, kv.k, (int64_t) n_state * n_ctx, offset);
            v = ggml_view_1d(ctx0, kv.v, (int64_t) n_state * n_ctx, offset);
        } else {
            // Without fused attention the values are stored position first, as the encoder's own
            // unfused path has them, and layers are packed n_ctx rows apart. The keys keep n_state
            // first in both modes.
            Vcross = ggml_transpose(ctx0, ggml_reshape_2d(ctx0, Vcross, n_state, n_ctx));
            k = ggml_view_1d(ctx0, kv.k, (int64_t) n_state * n_ctx, es * n_state * ((size_t) il * n_ctx));
            v = ggml_view_2d(ctx0, kv.v, n_ctx, n_state, es * n_ctx, es * n_state * ((size_t) il * n_ctx));
        }
        ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcross, k));
        ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcross, v));
    }

    ggml_free(ctx0);
    return gf;
}

// Runs three graphs in a fixed order, each reading what the one before left in the state. A
// failure part way returns at once, with the results of the finished stages already replaced and
// the counters unchanged.
bool whisper_run_encoder(whisper_context & wctx, whisper_state & wstate, int mel_offset, int n_threads,
                         whisper_abort_callback abort_callback, void * abort_callback_data) {
    const int64_t t_start_us = ggml_time_us();

    if (mel_offset < 0) {
        WHISPER_LOG_ERROR("%s: negative spectrogram offset %d\n", __func__, mel_offset);
        return false;
    }
    const int n_ctx = whisper_n_audio_ctx_of(wctx, wstate);

    // Front end.
    {
        ggml_cgraph * gf = whisper_build_conv_graph(wctx, wstate);
        // Tensors have no memory until the graph is allocated, so inputs can be filled only after
        // this call.
        if (gf == nullptr || !ggml_gallocr_alloc_graph(wstate.alloc_conv.alloc.get(), gf)) {
            return false;
        }
        ggml_tensor * mel = ggml_graph_get_tensor(gf, "mel");
        const whisper_mel & m = wstate.mel;
        // Zeroing first covers both frames past the end and mel bins that the spectrogram lacks.
        wstate.inp_mel.assign((size_t) ggml_nelements(mel), 0.0f);
        // Both ends are clamped to the spectrogram. With 4000 frames, offset 3000 and n_ctx 1500,
        // frames 3000 to 3999 are copied and the other 2000 stay zero. An offset past the end
        // copies nothing.
        const int64_t i0 = std::min<int64_t>(mel_offset, m.n_len);
        const int64_t i1 = std::min<int64_t>((int64_t) mel_offset + 2 * n_ctx, m.n_len);
        const int n_mel = std::min<int>(m.n_mel, (int) mel->ne[1]);
        for (int j = 0; j < n_mel; ++j) {
            for (int64_t i = i0; i < i1; ++i) {
                // Rows are 2 * n_ctx long in the input but n_len long in the spectrogram, so each
                // side has its own stride.
                wstate.inp_mel[(size_t) j * 2 * n_ctx + (i - i0)] = m.data[(size_t) j * m.n_len + i];
            }
        }
        ggml_backend_tensor_set(mel, wstate.inp_mel.data(), 0, ggml_nbytes(mel));
        if (!whisper_graph_compute(wstate.backend.get(), gf, n_threads)) {
            return false;
        }
    }

    // Layers.
    {
        ggml_cgraph * gf = whisper_build_encoder_graph(wctx, wstate);
        if (gf == nullptr || !ggml_gallocr_alloc_graph(wstate.alloc_encode.alloc.get(), gf)) {
            return false;
        }
        // The lookup yields null when the graph was built without fused attention, and the step is
        // skipped.
        if (ggml_tensor * mask = ggml_graph_get_tensor(gf, "KQ_mask_enc")) {
            whisper_set_padding_mask(mask, n_ctx, wstate.inp_mask); // only n_ctx cache rows hold this window
        }
        if (!whisper_graph_compute(wstate.backend.get(), gf, n_threads)) {
            return false;
        }
    }

    // Cross-attention keys and values.
    {
        ggml_cgraph * gf = whisper_build_cross_graph(wctx, wstate);
        if (gf == nullptr || !ggml_gallocr_alloc_graph(wstate.alloc_cross.alloc.get(), gf)) {
            return false;
        }
        if (!whisper_graph_compute(wstate.backend.get(), gf, n_threads)) {
            return false;
        }
    }

    wstate.t_encode_us += ggml_time_us() - t_start_us;
    wstate.n_encode++;

    // The callback is asked once, after the counters are updated, so a run it rejects still counts
    // and leaves kv_cross filled.
    return !(abort_callback != nullptr && abort_callback(abort_callback_data));
}

namespace {

// The encoder entries' checks and run; false after an error line naming the entry.
bool encode_entry(const char * entry, whisper_context * ctx, whisper_state * state, int offset, int n_threads) {
    const auto run = [&] { return whisper_run_encoder(*ctx, *state, offset, n_threads, nullptr, nullptr); };
    // The null checks stand before whisper_run_step because run dereferences both pointers.
    return whisper_check_n_threads(entry, "n_threads", n_threads) && ctx != nullptr && state != nullptr &&
           whisper_run_step(entry, run);
}

} // namespace

// Returns 0 on success and -1 on any failure, using the caller's state.
int whisper_encode_with_state(whisper_context * ctx, whisper_state * state, int offset, int n_threads) {
    if (!encode_entry(__func__, ctx, state, offset, n_threads)) {
        WHISPER_LOG_ERROR("%s: failed to eval\n", __func__);
        return -1;
    }
    return 0;
}

int whisper_encode(whisper_context * ctx, int offset, int n_threads) {
    whisper_state * state = whisper_default_state(__func__, ctx);
    // A null state ends the test here, before encode_entry is called.
    if (state == nullptr || !encode_entry(__func__, ctx, state, offset, n_threads)) {
        WHISPER_LOG_ERROR("%s: failed to eval\n", __func__);
        return -1;
    }
    return 0;
}
