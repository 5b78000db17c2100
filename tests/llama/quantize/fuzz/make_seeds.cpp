// Writes the quantiser fuzz target's seeds: tiny one-block models (llama ones of six tensors and of
// every block weight, an expert model, the first file of a split set, falcon, mamba) of float, half,
// bfloat and block-quantised weights in rows of 32 values or of one 256-value super-block, each
// followed by the option bytes of a run that reaches another part of the quantiser: the plain,
// k-quant and very-low-bit type choices, requantisation with forced types, kept splits, an
// importance matrix, copying and uniform types.
#include "fuzz-seed-file.h"
#include "quantize-fuzz-options.h"
#include "tiny-model.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

enum class model_kind {
    small,   // six tensors: the embedding, the output matrix, one norm, value and down projection
    experts, // the same with two experts' down projections and their router
    split,   // the small model as the first file of a split set
    full,    // every weight of a llama block
    falcon,  // fused attention, the embedding doubling as the output matrix
    mamba,   // no attention: the state-space block's matrices
};

struct seed {
    const char *         name;
    ggml_type            matrix_type;
    int64_t              n_embd;
    model_kind           kind;
    std::vector<uint8_t> options;
};

tiny_llama_config config_of(const seed & s, const char * arch) {
    tiny_llama_config c;
    c.arch      = arch;
    c.n_vocab   = 4;
    c.n_embd    = (uint32_t) s.n_embd;
    c.n_head    = 2;
    c.n_head_kv = 1;
    c.n_layer   = 1;
    c.n_ff      = 32;
    c.n_ctx     = 8;
    c.n_expert  = s.kind == model_kind::experts ? 2 : 0;
    c.n_expert_used = s.kind == model_kind::experts ? 1 : 0;
    c.matrix_type   = s.matrix_type;
    return c;
}

void tiny_model(tiny_gguf & g, const seed & s) {
    const int64_t n = s.n_embd;
    if (s.kind == model_kind::full) {
        tiny_llama(g, config_of(s, "llama"));
        return;
    }
    if (s.kind == model_kind::falcon) {
        tiny_llama_metadata(g, config_of(s, "falcon"));
        gguf_set_val_f32(g.meta, "falcon.attention.layer_norm_epsilon", 1e-5f);
        g.add("token_embd.weight", { n, 4 }, s.matrix_type);
        g.add("output_norm.weight", { n });
        g.add("blk.0.attn_qkv.weight", { n, 4 }, s.matrix_type);
        g.add("blk.0.attn_output.weight", { n, 2 }, s.matrix_type);
        g.add("blk.0.ffn_up.weight", { n, 2 }, s.matrix_type);
        g.add("blk.0.ffn_down.weight", { n, 2 }, s.matrix_type);
        return;
    }
    if (s.kind == model_kind::mamba) {
        tiny_llama_metadata(g, config_of(s, "mamba"));
        for (const char * key : { "mamba.ssm.conv_kernel", "mamba.ssm.inner_size", "mamba.ssm.state_size",
                                  "mamba.ssm.time_step_rank" }) {
            gguf_set_val_u32(g.meta, key, 4);
        }
        g.add("token_embd.weight", { n, 4 }, s.matrix_type);
        g.add("blk.0.ssm_in.weight", { n, 2 }, s.matrix_type);
        g.add("blk.0.ssm_conv1d.weight", { 4, 2 });
        g.add("blk.0.ssm_x.weight", { n, 2 }, s.matrix_type);
        g.add("blk.0.ssm_dt.weight", { n, 2 }, s.matrix_type);
        g.add("blk.0.ssm_out.weight", { n, 2 }, s.matrix_type);
        return;
    }
    tiny_llama_metadata(g, config_of(s, "llama"));
    g.add("token_embd.weight", { n, 4 }, s.matrix_type);
    g.add("output_norm.weight", { n });
    g.add("output.weight", { n, 4 }, s.matrix_type);
    g.add("blk.0.attn_v.weight", { n, 2 }, s.matrix_type);
    if (s.kind == model_kind::experts) {
        g.add("blk.0.ffn_gate_inp.weight", { n, 2 });
        g.add("blk.0.ffn_down_exps.weight", { n, 2, 2 }, s.matrix_type);
    } else {
        g.add("blk.0.attn_norm.weight", { n });
        g.add("blk.0.ffn_down.weight", { n, 2 }, s.matrix_type);
    }
    if (s.kind == model_kind::split) {
        gguf_set_val_u16(g.meta, "split.no", 0);
        gguf_set_val_u16(g.meta, "split.count", 2);
        gguf_set_val_i32(g.meta, "split.tensors.count", k_quantize_fuzz_split_tensors);
    }
}

bool write_seed(const std::string & dir, const seed & s) {
    tiny_gguf g;
    tiny_model(g, s);
    return fuzz_write_seed_file(g.write(), dir + "/" + s.name, s.options);
}

} // namespace

int main(int argc, char ** argv) {
    const std::string dir = fuzz_seed_folder(argc, argv);
    if (dir.empty()) {
        return 2;
    }
    const seed seeds[] = {
        { "f32-to-q4_0.gguf", GGML_TYPE_F32, 32, model_kind::small, quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_Q4_0, 0) },
        { "f16-to-q4_k_m.gguf", GGML_TYPE_F16, 256, model_kind::small,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_Q4_K_M, 0) },
        { "q4_0-requantized-forced.gguf", GGML_TYPE_Q4_0, 32, model_kind::small,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_Q5_1, k_quantize_fuzz_allow_requant, GGML_TYPE_Q8_0,
                                     GGML_TYPE_F16) },
        { "experts-to-q3_k_m.gguf", GGML_TYPE_F16, 32, model_kind::experts,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_Q3_K_M, k_quantize_fuzz_override) },
        { "split-kept.gguf", GGML_TYPE_F32, 32, model_kind::split,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_Q5_0, k_quantize_fuzz_keep_splits) },
        { "iq2_xxs-with-imatrix.gguf", GGML_TYPE_F32, 256, model_kind::small,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_IQ2_XXS, k_quantize_fuzz_imatrix) },
        { "bf16-copied.gguf", GGML_TYPE_BF16, 32, model_kind::small,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_Q8_0, k_quantize_fuzz_copy_only) },
        { "uniform-q6_k-output-kept.gguf", GGML_TYPE_F16, 256, model_kind::small,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_Q6_K, k_quantize_fuzz_uniform | k_quantize_fuzz_keep_output) },
        { "full-f16-to-q3_k_l.gguf", GGML_TYPE_F16, 32, model_kind::full,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_Q3_K_L, 0) },
        { "falcon-f32-to-q4_k_s.gguf", GGML_TYPE_F32, 32, model_kind::falcon,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_Q4_K_S, 0) },
        { "mamba-f32-to-iq4_nl.gguf", GGML_TYPE_F32, 32, model_kind::mamba,
          quantize_fuzz_option_bytes(LLAMA_FTYPE_MOSTLY_IQ4_NL, 0) },
    };
    for (const seed & s : seeds) {
        if (!write_seed(dir, s)) {
            fprintf(stderr, "cannot write the seed %s\n", s.name);
            return 1;
        }
    }
    return 0;
}
