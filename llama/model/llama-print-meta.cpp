// One information line per model property, in a fixed order, each led by "llm_load_print_meta: ".
#include "model/llama-print-meta.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"
#include "model/llama-model.h"

namespace {

// Gives a code outside the listed kinds the text "unknown", which stays distinct from "no vocab",
// the answer for a model that has none.
const char * vocab_type_name(int32_t type) {
    switch (type) {
        case LLAMA_VOCAB_TYPE_NONE: return "no vocab";
        case LLAMA_VOCAB_TYPE_SPM:  return "SPM";
        case LLAMA_VOCAB_TYPE_BPE:  return "BPE";
        case LLAMA_VOCAB_TYPE_WPM:  return "WPM";
        default:                    return "unknown";
    }
}

void print_special_tokens(const llama_vocab & vocab) {
    static const char * const fn = "llm_load_print_meta";
    // Each row's format is picked at run time and receives the same three arguments, so a new row
    // must keep the order %s, %d, '%s'.
    struct row { const char * format; llama_vocab::id id; };
    const row rows[] = {
        { "%s: BOS token        = %d '%s'\n", vocab.special_bos_id    },
        { "%s: EOS token        = %d '%s'\n", vocab.special_eos_id    },
        { "%s: UNK token        = %d '%s'\n", vocab.special_unk_id    },
        { "%s: SEP token        = %d '%s'\n", vocab.special_sep_id    },
        { "%s: PAD token        = %d '%s'\n", vocab.special_pad_id    },
        { "%s: CLS token        = %d '%s'\n", vocab.special_cls_id    },
        { "%s: MASK token       = %d '%s'\n", vocab.special_mask_id   },
        { "%s: LF token         = %d '%s'\n", vocab.special_nl_id     },
        { "%s: PRE token        = %d '%s'\n", vocab.special_prefix_id },
        { "%s: SUF token        = %d '%s'\n", vocab.special_suffix_id },
        { "%s: MID token        = %d '%s'\n", vocab.special_middle_id },
        { "%s: EOT token        = %d '%s'\n", vocab.special_eot_id    },
    };
    for (const row & r : rows) {
        // An id of -1 means the vocabulary has no such token, and its line is left out.
        if (r.id == -1) {
            continue;
        }
        // a default id may lie outside a small vocabulary: print it without a text then
        const bool known = r.id >= 0 && (size_t) r.id < vocab.id_to_token.size();
        // The test on known also keeps the index in range: id 2 in a vocabulary of two tokens
        // prints the number with empty quotes.
        llama_log_info(r.format, fn, r.id, known ? vocab.id_to_token[r.id].text.c_str() : "");
    }
}

} // namespace

// Needs only the two totals, not a model, and uses the same line prefix as the full print.
void llm_print_model_size(int64_t n_elements_total, uint64_t n_bytes) {
    static const char * const fn = "llm_load_print_meta";
    const double n_elements = (double) n_elements_total;
    // The tests go from the largest unit down, so the first match wins: 7,240,000,000 fails the T
    // test and prints as 7.24 B. Anything below a million is shown in K.
    if (n_elements >= 1e12) {
        llama_log_info("%s: model params     = %.2f T\n", fn, n_elements * 1e-12);
    } else if (n_elements >= 1e9) {
        llama_log_info("%s: model params     = %.2f B\n", fn, n_elements * 1e-9);
    } else if (n_elements >= 1e6) {
        llama_log_info("%s: model params     = %.2f M\n", fn, n_elements * 1e-6);
    } else {
        llama_log_info("%s: model params     = %.2f K\n", fn, n_elements * 1e-3);
    }
    // The average number of bits per parameter over the whole model: 4,000,000,000 bytes for
    // 8,000,000,000 parameters give 4.00. Multiplying by 8.0 moves the product to floating point,
    // so it cannot wrap as an integer would.
    const double bpw = n_bytes * 8.0 / n_elements;
    // Sizes use binary units while the parameter counts above use decimal ones: 1,610,612,736
    // bytes print as 1.50 GiB, and 536,870,912 as 512.00 MiB.
    if (n_bytes >= (1ull << 30)) {
        llama_log_info("%s: model size       = %.2f GiB (%.2f BPW) \n", fn, n_bytes / 1024.0 / 1024.0 / 1024.0, bpw);
    } else {
        llama_log_info("%s: model size       = %.2f MiB (%.2f BPW) \n", fn, n_bytes / 1024.0 / 1024.0, bpw);
    }
}

// Expects the architecture, hyper-parameters and vocabulary to be filled in already, and needs no
// weights, so a vocabulary-only load prints the same lines.
void llm_load_print_meta(llama_model_loader & ml, llama_model & model) {
    static const char * const fn = "llm_load_print_meta";
    const llama_hparams & hp = model.hparams;
    const llama_vocab & vocab = model.vocab;

    llama_log_info("%s: format           = %s\n", fn, llama_file_version_name(ml.gguf_version));
    llama_log_info("%s: arch             = %s\n", fn, llm_arch_name(model.arch));
    llama_log_info("%s: vocab type       = %s\n", fn, vocab_type_name(vocab.type));
    llama_log_info("%s: n_vocab          = %u\n", fn, hp.n_vocab);
    llama_log_info("%s: n_merges         = %u\n", fn, (unsigned) vocab.bpe_ranks.size());
    llama_log_info("%s: n_ctx_train      = %u\n", fn, hp.n_ctx_train);
    llama_log_info("%s: n_embd           = %u\n", fn, hp.n_embd);
    llama_log_info("%s: n_head           = %u\n", fn, hp.n_head);
    llama_log_info("%s: n_head_kv        = %u\n", fn, hp.n_head_kv);
    llama_log_info("%s: n_layer          = %u\n", fn, hp.n_layer);
    llama_log_info("%s: n_rot            = %u\n", fn, hp.n_rot);
    llama_log_info("%s: n_embd_head_k    = %u\n", fn, hp.n_embd_head_k);
    llama_log_info("%s: n_embd_head_v    = %u\n", fn, hp.n_embd_head_v);
    // These three are computed from the fields above rather than stored. With 32 heads, 8
    // key-value heads and a key head size of 128, n_gqa is 4 and n_embd_k_gqa is 1024; zero
    // key-value heads give 0 instead of a division by zero.
    llama_log_info("%s: n_gqa            = %u\n", fn, hp.n_gqa());
    llama_log_info("%s: n_embd_k_gqa     = %u\n", fn, hp.n_embd_k_gqa());
    llama_log_info("%s: n_embd_v_gqa     = %u\n", fn, hp.n_embd_v_gqa());
    // Exponent form keeps tiny values readable: 0.00001 prints as 1.0e-05, where %.1f would show
    // 0.0.
    llama_log_info("%s: f_norm_eps       = %.1e\n", fn, hp.f_norm_eps);
    llama_log_info("%s: f_norm_rms_eps   = %.1e\n", fn, hp.f_norm_rms_eps);
    llama_log_info("%s: f_clamp_kqv      = %.1e\n", fn, hp.f_clamp_kqv);
    llama_log_info("%s: f_max_alibi_bias = %.1e\n", fn, hp.f_max_alibi_bias);
    llama_log_info("%s: f_logit_scale    = %.1e\n", fn, hp.f_logit_scale);
    llama_log_info("%s: n_ff             = %u\n", fn, hp.n_ff);
    llama_log_info("%s: n_expert         = %u\n", fn, hp.n_expert);
    llama_log_info("%s: n_expert_used    = %u\n", fn, hp.n_expert_used);
    llama_log_info("%s: causal attn      = %d\n", fn, hp.causal_attn);
    llama_log_info("%s: pooling type     = %d\n", fn, hp.pooling_type);
    llama_log_info("%s: rope type        = %d\n", fn, hp.rope_type);
    llama_log_info("%s: rope scaling     = %s\n", fn,
                   llama_rope_scaling_type_name((llama_rope_scaling_type) hp.rope_scaling_type_train));
    llama_log_info("%s: freq_base_train  = %.1f\n", fn, hp.freq_base_train);
    // %g keeps small fractions that one decimal would round: 0.125 stays 0.125.
    llama_log_info("%s: freq_scale_train = %g\n", fn, hp.freq_scale_train);
    llama_log_info("%s: n_yarn_orig_ctx  = %u\n", fn, hp.n_yarn_orig_ctx);
    // The flag defaults to false, so false does not prove the model was left untuned and is
    // printed as "unknown" rather than "no".
    llama_log_info("%s: rope_finetuned   = %s\n", fn, hp.rope_finetuned ? "yes" : "unknown");
    // Printed for every architecture; the four fields stay 0 unless the hyper-parameter step sets
    // them.
    llama_log_info("%s: ssm_d_conv       = %u\n", fn, hp.ssm_d_conv);
    llama_log_info("%s: ssm_d_inner      = %u\n", fn, hp.ssm_d_inner);
    llama_log_info("%s: ssm_d_state      = %u\n", fn, hp.ssm_d_state);
    llama_log_info("%s: ssm_dt_rank      = %u\n", fn, hp.ssm_dt_rank);
    llama_log_info("%s: model type       = %s\n", fn, llama_model_type_name(model.type));
    // The returned string is a temporary that lives until the end of the statement, so its c_str()
    // is valid for the call. A guessed type shows as, for example, "F16 (guessed)".
    llama_log_info("%s: model ftype      = %s\n", fn, llama_model_ftype_name(model.ftype).c_str());

    // The totals come from the loader because the model's weight tensors are created only after
    // this print.
    llm_print_model_size(ml.n_elements, ml.n_bytes);

    // Reads "n/a", the field's default, when no name was set.
    llama_log_info("%s: general.name     = %s\n", fn, model.name.c_str());

    print_special_tokens(vocab);

    // Limited to the one architecture these fields are meant for; elsewhere the lines would only
    // add noise.
    if (model.arch == LLM_ARCH_DEEPSEEK2) {
        llama_log_info("%s: n_layer_dense_lead   = %d\n", fn, hp.n_layer_dense_lead);
        llama_log_info("%s: n_lora_q             = %d\n", fn, hp.n_lora_q);
        llama_log_info("%s: n_lora_kv            = %d\n", fn, hp.n_lora_kv);
        llama_log_info("%s: n_ff_exp             = %d\n", fn, hp.n_ff_exp);
        llama_log_info("%s: n_expert_shared      = %d\n", fn, hp.n_expert_shared);
        llama_log_info("%s: expert_weights_scale = %.1f\n", fn, hp.expert_weights_scale);
        // Four decimals, since a small multiplier such as 0.0707 would print as 0.1 with one.
        llama_log_info("%s: rope_yarn_log_mul    = %.4f\n", fn, hp.rope_yarn_log_mul);
    }
}
