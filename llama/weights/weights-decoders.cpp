// Weights of eight dense decoders with separate query, key, value and output projections: plamo,
// orion, internlm2, gemma, starcoder2, xverse, command-r and olmo. They share one row order and
// differ only in the rows a layout row below switches on: norms and their biases, projection
// biases, the source of the output projection, head-based attention widths, per-head query/key
// norms of deep models and the feed-forward matrices.
#include "weights/shared-rows.h"

#include "loader/llama-model-loader.h"

#include <stdexcept>

namespace {

enum class ffn_rows {
    gate_down_up,
    gate_up_down, // gemma's order
    down_up,      // no gate projection
};

struct decoder_layout {
    llm_arch            arch;
    llama_output_source output;
    bool                norms;         // output_norm and attn_norm (olmo has no norm at all)
    bool                ffn_norm;
    bool                norm_biases;   // every norm has a required bias
    bool                proj_biases;   // every projection has a required bias
    bool                head_widths;   // attention widths from head counts and sizes, not n_embd
    bool                deep_qk_norms; // per-head query and key norms in models of 64 blocks or more
    ffn_rows            ffn;
};

using src = llama_output_source;

// clang-format off
const decoder_layout decoder_layouts[] = {
    // arch                 output            norms  ffn_norm norm_b proj_b heads  qk_norms ffn
    { LLM_ARCH_PLAMO,      src::own,         true,  false,   false, false, false, false,   ffn_rows::gate_down_up },
    { LLM_ARCH_ORION,      src::own,         true,  true,    true,  false, false, false,   ffn_rows::gate_down_up },
    { LLM_ARCH_INTERNLM2,  src::own,         true,  true,    false, false, false, false,   ffn_rows::gate_down_up },
    { LLM_ARCH_GEMMA,      src::embd,        true,  true,    false, false, true,  false,   ffn_rows::gate_up_down },
    { LLM_ARCH_STARCODER2, src::own_or_embd, true,  true,    true,  true,  false, false,   ffn_rows::down_up      },
    { LLM_ARCH_XVERSE,     src::own,         true,  true,    false, false, false, false,   ffn_rows::gate_down_up },
    { LLM_ARCH_COMMAND_R,  src::embd,        true,  false,   false, false, false, true,    ffn_rows::gate_down_up },
    { LLM_ARCH_OLMO,       src::own_or_embd, false, false,   false, false, false, false,   ffn_rows::gate_down_up },
};
// clang-format on

const decoder_layout & layout_of(llm_arch arch) {
    for (const decoder_layout & d : decoder_layouts) {
        if (d.arch == arch) {
            return d;
        }
    }
    throw std::logic_error("no dense decoder layout for this architecture");
}

} // namespace

void llama_create_weights_decoder(llama_weight_builder & b) {
    const decoder_layout & d = layout_of(b.model.arch);
    const llama_hparams & hp = b.model.hparams;

    const int64_t n_embd        = hp.n_embd;
    const int64_t n_ff          = hp.n_ff;
    const int64_t n_head        = hp.n_head;
    const int64_t n_head_kv     = hp.n_head_kv;
    const int64_t n_embd_head_k = hp.n_embd_head_k;
    const int64_t n_embd_v_gqa  = hp.n_embd_v_gqa();

    // gemma's attention widths follow its heads; the others' keys follow the value head size
    const int64_t n_q = d.head_widths ? llama_dim_mul(n_head, n_embd_head_k) : n_embd;
    const int64_t n_k = d.head_widths ? (int64_t) hp.n_embd_k_gqa() : n_embd_v_gqa;

    if (d.norms) {
        llama_create_model_ends(b, d.output, d.norm_biases);
    } else {
        llama_create_token_embd(b);
        llama_create_output(b, d.output);
    }

    // the test is on the model's depth, not on the block index
    const bool qk_norms = d.deep_qk_norms && hp.n_layer >= 64;

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        const llama_layer_rows r(b, i);
        llama_layer & l = r.layer;

        if (d.norms) {
            l.attn_norm = r.weight(LLM_TENSOR_ATTN_NORM, { n_embd });
            if (d.norm_biases) {
                l.attn_norm_b = r.bias(LLM_TENSOR_ATTN_NORM, { n_embd });
            }
        }
        if (qk_norms) {
            l.attn_q_norm = r.weight(LLM_TENSOR_ATTN_Q_NORM, { n_embd_head_k, n_head });
            l.attn_k_norm = r.weight(LLM_TENSOR_ATTN_K_NORM, { n_embd_head_k, n_head_kv });
        }

        r.attention(n_embd, n_q, n_k, n_embd_v_gqa);
        if (d.proj_biases) {
            l.attn_q_b      = r.bias(LLM_TENSOR_ATTN_Q, { n_embd });
            l.attn_k_b      = r.bias(LLM_TENSOR_ATTN_K, { n_embd_v_gqa });
            l.attn_v_b      = r.bias(LLM_TENSOR_ATTN_V, { n_embd_v_gqa });
            l.attn_output_b = r.bias(LLM_TENSOR_ATTN_OUT, { n_embd });
        }

        if (d.ffn_norm) {
            l.ffn_norm = r.weight(LLM_TENSOR_FFN_NORM, { n_embd });
            if (d.norm_biases) {
                l.ffn_norm_b = r.bias(LLM_TENSOR_FFN_NORM, { n_embd });
            }
        }

        switch (d.ffn) {
            case ffn_rows::gate_down_up:
                l.ffn_gate = r.matrix(LLM_TENSOR_FFN_GATE, { n_embd, n_ff });
                l.ffn_down = r.matrix(LLM_TENSOR_FFN_DOWN, { n_ff, n_embd });
                l.ffn_up   = r.matrix(LLM_TENSOR_FFN_UP, { n_embd, n_ff });
                break;
            case ffn_rows::gate_up_down:
                l.ffn_gate = r.matrix(LLM_TENSOR_FFN_GATE, { n_embd, n_ff });
                l.ffn_up   = r.matrix(LLM_TENSOR_FFN_UP, { n_embd, n_ff });
                l.ffn_down = r.matrix(LLM_TENSOR_FFN_DOWN, { n_ff, n_embd });
                break;
            case ffn_rows::down_up:
                l.ffn_down = r.matrix(LLM_TENSOR_FFN_DOWN, { n_ff, n_embd });
                l.ffn_up   = r.matrix(LLM_TENSOR_FFN_UP, { n_embd, n_ff });
                break;
        }
        if (d.proj_biases) {
            l.ffn_down_b = r.bias(LLM_TENSOR_FFN_DOWN, { n_embd });
            l.ffn_up_b   = r.bias(LLM_TENSOR_FFN_UP, { n_ff });
        }
    }
}
