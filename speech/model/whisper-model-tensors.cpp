// The model's tensor table. The key projections carry no bias, in the encoder and the decoder.
#include "model/whisper-model-tensors.h"

namespace {

// Builds the list that ties each tensor name, shape and element type to the pointer in the model
// that will hold it. The loader walks this list twice over: on probe models with 0 or 1 layers to
// price the declared weights, then on the real model to create the tensors and store them through
// the field pointers.
struct spec_list {
    std::vector<whisper_tensor_spec> specs;

    void add(std::string name, ggml_tensor ** field, ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
        // Trailing dimensions of 1 are dropped: (1, 384) stays 2-D, (384, 1) becomes 1-D. The
        // loader compares the extents, not this count, with the file's record.
        const int n_dims = ne2 != 1 ? 3 : ne1 != 1 ? 2 : 1;
        specs.push_back({ std::move(name), n_dims, { ne0, ne1, ne2, 1 }, type, field });
    }
};

} // namespace

std::vector<whisper_tensor_spec> whisper_model_tensor_specs(whisper_model & model, ggml_type wtype) {
    const whisper_hparams & hp = model.hparams;
    // Widened to 64 bits here so that 4 * n below cannot wrap for a large declared width.
    const int64_t A = hp.n_audio_state, T = hp.n_text_state, V = hp.n_vocab;
    const ggml_type w = wtype;
    // A kernel row is 3 elements long, which no block-quantized type can hold as whole blocks.
    const ggml_type c = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const ggml_type f = GGML_TYPE_F32;

    // Must come before any field address is taken: resizing either list later would leave the
    // specs pointing into freed layers. A repeated call also resets the layer pointers to null.
    model.layers_encoder.assign(hp.n_audio_layer, whisper_layer_encoder());
    model.layers_decoder.assign(hp.n_text_layer, whisper_layer_decoder());

    spec_list s;
    // An attention block named q under layer p ("attn" or "cross_attn"), n wide.
    const auto add_attention = [&](const std::string & p, const char * q, whisper_attention & a, int64_t n) {
        const std::string base = p + "." + q;
        s.add(base + "_ln.weight", &a.ln_weight, f, n);
        s.add(base + "_ln.bias", &a.ln_bias, f, n);
        s.add(base + ".query.weight", &a.query_weight, w, n, n);
        s.add(base + ".query.bias", &a.query_bias, f, n);
        s.add(base + ".key.weight", &a.key_weight, w, n, n);
        s.add(base + ".value.weight", &a.value_weight, w, n, n);
        s.add(base + ".value.bias", &a.value_bias, f, n);
        s.add(base + ".out.weight", &a.out_weight, w, n, n);
        s.add(base + ".out.bias", &a.out_bias, f, n);
    };
    // The fifteen tensors an encoder and a decoder layer share: the MLP and the self attention.
    const auto add_block = [&](const std::string & p, whisper_layer_encoder & l, int64_t n) {
        s.add(p + ".mlp_ln.weight", &l.mlp_ln_weight, f, n);
        s.add(p + ".mlp_ln.bias", &l.mlp_ln_bias, f, n);
        s.add(p + ".mlp.0.weight", &l.mlp_0_weight, w, n, 4 * n);
        s.add(p + ".mlp.0.bias", &l.mlp_0_bias, f, 4 * n);
        s.add(p + ".mlp.2.weight", &l.mlp_2_weight, w, 4 * n, n);
        s.add(p + ".mlp.2.bias", &l.mlp_2_bias, f, n);
        add_attention(p, "attn", l.attn, n);
    };

    // The 11 tensors outside the layers, with 15 per encoder layer and 24 per decoder layer, must
    // fit whisper_tensor_record_count, which sizes the metadata context.
    s.add("encoder.positional_embedding", &model.enc_positional_embedding, f, A, hp.n_audio_ctx);
    s.add("encoder.conv1.weight", &model.enc_conv1_weight, c, 3, hp.n_mels, A);
    s.add("encoder.conv1.bias", &model.enc_conv1_bias, f, 1, A);
    s.add("encoder.conv2.weight", &model.enc_conv2_weight, c, 3, A, A);
    s.add("encoder.conv2.bias", &model.enc_conv2_bias, f, 1, A);
    s.add("encoder.ln_post.weight", &model.enc_ln_post_weight, f, A);
    s.add("encoder.ln_post.bias", &model.enc_ln_post_bias, f, A);

    for (int i = 0; i < hp.n_audio_layer; ++i) {
        whisper_layer_encoder & l = model.layers_encoder[i];
        const std::string p = "encoder.blocks." + std::to_string(i);
        add_block(p, l, A);
    }

    s.add("decoder.positional_embedding", &model.dec_positional_embedding, f, T, hp.n_text_ctx);
    s.add("decoder.token_embedding.weight", &model.dec_token_embedding, w, T, V);
    s.add("decoder.ln.weight", &model.dec_ln_weight, f, T);
    s.add("decoder.ln.bias", &model.dec_ln_bias, f, T);

    for (int i = 0; i < hp.n_text_layer; ++i) {
        whisper_layer_decoder & l = model.layers_decoder[i];
        const std::string p = "decoder.blocks." + std::to_string(i);
        // The decoder layer binds as its encoder base, so only cross attention is left to add.
        add_block(p, l, T);
        add_attention(p, "cross_attn", l.cross_attn, T);
    }
    // A member of a local is not moved implicitly; without std::move the whole list would be
    // copied.
    return std::move(s.specs);
}

int64_t whisper_tensor_spec_bytes(const whisper_tensor_spec & spec) {
    int64_t n = 1;
    for (int64_t d : spec.ne) {
        if (d < 0 || __builtin_mul_overflow(n, d, &n)) {
            return -1;
        }
    }
    const int64_t blck = ggml_blck_size(spec.type);
    int64_t bytes = 0;
    // Whole blocks times block size: 384 x 384 in Q8_0 is 147456 / 32 = 4608 blocks of 34 bytes,
    // 156672 in all. The division is exact because whisper_check_hparams has already required
    // widths that are multiples of the block.
    if (__builtin_mul_overflow(n / blck, (int64_t) ggml_type_size(spec.type), &bytes)) {
        return -1;
    }
    return bytes;
}
