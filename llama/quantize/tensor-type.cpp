// The quantiser's per-tensor type choice: the output and embedding rules, the very-low-bit file
// types, the per-family tables of the other file types, and the super-block check with its
// fallbacks. The first rule that matches a weight's name decides.
#include "quantize/quantize-state.h"

#include "llama-impl.h"
#include "model/llama-model.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Values per super-block of the k-quant and lattice formats.
constexpr int64_t k_super_block_elems = 256;

// A plain substring search, so "ffn_down" also matches longer names such as
// "blk.3.ffn_down_exps.weight", while "attn_v.weight" does not match "attn_qkv.weight", which has
// a rule of its own.
bool has(const std::string & name, const char * part) {
    return name.find(part) != std::string::npos;
}

// Decides which weights llama_tensor_get_type hands to very_low_bit_type. Q2_K and Q2_K_S are not
// in the list and go through the per-family tables instead.
bool is_very_low_bit(llama_ftype ftype) {
    switch (ftype) {
        case LLAMA_FTYPE_MOSTLY_IQ2_XXS: case LLAMA_FTYPE_MOSTLY_IQ2_XS: case LLAMA_FTYPE_MOSTLY_IQ1_S:
        case LLAMA_FTYPE_MOSTLY_IQ2_S:   case LLAMA_FTYPE_MOSTLY_IQ2_M:  case LLAMA_FTYPE_MOSTLY_IQ1_M:
            return true;
        default:
            return false;
    }
}

bool is_super_block_type(ggml_type type) {
    // The fallback table doubles as the list of super-block types. A super-block type without an
    // entry there would pass check_super_blocks without its row length being looked at.
    return llama_tensor_fallback_type(type) != GGML_TYPE_COUNT;
}

// The outer eighths of the layers and every third layer in between.
bool use_more_bits(int i_layer, int n_layers) {
    // Integer division sets the edges. With 32 layers, 0 to 3 and 28 to 31 qualify, and in between
    // 6, 9, 12 and so on up to 27, which makes 16 of 32. Below 8 layers the first eighth is empty.
    return i_layer < n_layers / 8 || i_layer >= 7 * n_layers / 8 || (i_layer - n_layers / 8) % 3 == 2;
}

// (block, layer count) of a feed-forward weight. Expert weights are not stored in block order,
// so counting them does not give the block: their name says it.
std::pair<int, int> layer_position(const quantize_state & qs, int i_layer, int n_layer, const std::string & name) {
    // Without experts the caller's running index is taken as the block, which holds only while the
    // weights of a family arrive in block order.
    if (qs.model.hparams.n_expert > 1) {
        // read as "blk.%d." reads it, but a number past the int range is refused rather than
        // wrapped into it (blk.4294967296 would be block 0)
        const bool  prefixed = name.compare(0, 4, "blk.") == 0;
        // Without the prefix nothing is parsed and end stays null. With it, strtoll sets end to
        // text when no number follows. The one test below therefore catches both kinds of bad
        // name.
        const char * text    = prefixed ? name.c_str() + 4 : name.c_str();
        char * end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would look like a range error.
        errno = 0;
        const long long block = prefixed ? strtoll(text, &end, 10) : 0;
        if (end == nullptr || end == text) {
            throw std::runtime_error(llama_format("Failed to determine layer for tensor %s", name.c_str()));
        }
        // strtoll accepts a sign, so "blk.-1." parses and has to be refused here. With 32 layers,
        // blocks 0 to 31 pass and 32 throws.
        if (errno == ERANGE || block < 0 || block >= n_layer) {
            const std::string digits(text, (size_t) (end - text));
            throw std::runtime_error(llama_format("Bad layer %s for tensor %s. Must be in [0, %d)", digits.c_str(),
                                                  name.c_str(), n_layer));
        }
        // The range check above makes this narrowing lossless, as the block lies below n_layer,
        // which is an int.
        i_layer = (int) block;
    }
    return { i_layer, n_layer };
}

// The facts the rule functions share for one weight. It holds references to the run state and to
// the caller's local name, so it must not outlive the llama_tensor_get_type call that builds it.
// Through the const qs the rules can read the running indexes but not advance them.
struct choice_inputs {
    const quantize_state & qs;
    const std::string &    name;
    llama_ftype            ftype;
    bool                   is_falcon;
    int                    gqa;
    uint32_t               n_expert;
};

// Attention values of the file types that are not very-low-bit.
ggml_type attn_v_type(const choice_inputs & in, ggml_type new_type) {
    const quantize_state & qs = in.qs;
    // The lambda changes new_type by reference and returns whether the general rules below still
    // apply. A false result means that the file type has settled its choice, apart from the 70B
    // rule at the end.
    const bool general = [&] {
        switch (in.ftype) {
            case LLAMA_FTYPE_MOSTLY_Q2_K:
                new_type = in.gqa >= 4 ? GGML_TYPE_Q4_K : GGML_TYPE_Q3_K;
                return false;
            case LLAMA_FTYPE_MOSTLY_Q2_K_S:
            case LLAMA_FTYPE_MOSTLY_IQ3_XS:
            case LLAMA_FTYPE_MOSTLY_IQ3_S:
                if (in.gqa >= 4) {
                    new_type = GGML_TYPE_Q4_K;
                    return false;
                }
                // Few-head sharing is too low for the upgrade, so the default stays: the general
                // rules name only Q4_K_M, Q5_K_M and Q4_K_S.
                return true;
            case LLAMA_FTYPE_MOSTLY_IQ3_XXS:
                new_type = in.gqa >= 4 ? GGML_TYPE_Q4_K : qs.has_imatrix ? GGML_TYPE_IQ3_XXS : GGML_TYPE_IQ3_S;
                return false;
            case LLAMA_FTYPE_MOSTLY_IQ3_M:
                new_type = GGML_TYPE_Q4_K;
                return false;
            case LLAMA_FTYPE_MOSTLY_Q3_K_M:
                // The caller advances i_attention_wv after this call, so the index starts at 0 and
                // exactly the first two value weights get Q5_K.
                new_type = qs.i_attention_wv < 2 ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K;
                return false;
            case LLAMA_FTYPE_MOSTLY_Q3_K_L:
                new_type = GGML_TYPE_Q5_K;
                return false;
            case LLAMA_FTYPE_MOSTLY_IQ4_NL:
            case LLAMA_FTYPE_MOSTLY_IQ4_XS:
                if (in.gqa >= 4) {
                    new_type = GGML_TYPE_Q5_K;
                    return false;
                }
                return true;
            default:
                return true;
        }
    }();
    if (general) {
        // The position here is the running index against the number of attention value weights
        // counted beforehand, not the block number in the name. A wrong count would shift the
        // upgraded layers.
        if ((in.ftype == LLAMA_FTYPE_MOSTLY_Q4_K_M || in.ftype == LLAMA_FTYPE_MOSTLY_Q5_K_M) &&
            use_more_bits(qs.i_attention_wv, qs.n_attention_wv)) {
            new_type = GGML_TYPE_Q6_K;
        } else if (in.ftype == LLAMA_FTYPE_MOSTLY_Q4_K_S && qs.i_attention_wv < 4) {
            new_type = GGML_TYPE_Q5_K;
        }
    }
    // This runs last so that it also lifts what the rules above chose: Q2_K with gqa 8 first gives
    // Q4_K and then Q5_K here. Results of Q5_K or Q6_K stay as they are.
    if (qs.model.type == MODEL_70B && (new_type == GGML_TYPE_Q3_K || new_type == GGML_TYPE_Q4_K)) {
        // these share few value heads among many query heads: the value matrix is small
        new_type = GGML_TYPE_Q5_K;
    }
    return new_type;
}

// Feed-forward down projections of the file types that are not very-low-bit.
ggml_type ffn_down_type(const choice_inputs & in, ggml_type new_type, int i_layer, int n_layer) {
    // i_layer and n_layer come from layer_position, so for expert models they follow the block in
    // the name. With 32 layers, the n_layer / 8 tests below cover blocks 0 to 3 and the n_layer /
    // 16 tests blocks 0 and 1.
    const bool more = use_more_bits(i_layer, n_layer);
    switch (in.ftype) {
        case LLAMA_FTYPE_MOSTLY_Q2_K:
            return GGML_TYPE_Q3_K;
        case LLAMA_FTYPE_MOSTLY_Q2_K_S:
            return i_layer < n_layer / 8 ? GGML_TYPE_Q4_K : new_type;
        case LLAMA_FTYPE_MOSTLY_IQ3_XXS:
            // Without an importance matrix no layer stays at the very small IQ3_XXS default: the
            // first eighth gets Q4_K and the rest Q3_K.
            if (!in.qs.has_imatrix) {
                return i_layer < n_layer / 8 ? GGML_TYPE_Q4_K : GGML_TYPE_Q3_K;
            }
            return new_type;
        case LLAMA_FTYPE_MOSTLY_Q3_K_M:
            if (i_layer < n_layer / 16) {
                return GGML_TYPE_Q5_K;
            }
            // The Q5_K layers have already returned. Of the rest, a Falcon model keeps Q3_K where
            // use_more_bits says no, and other models get Q4_K throughout.
            return in.is_falcon && !more ? GGML_TYPE_Q3_K : GGML_TYPE_Q4_K;
        case LLAMA_FTYPE_MOSTLY_IQ3_M:
            // The condition is the whole "or" expression: the first eighth gets Q4_K for all
            // models, and the further layers picked by use_more_bits only with exactly 8 experts.
            return i_layer < n_layer / 8 || (in.n_expert == 8 && more) ? GGML_TYPE_Q4_K : new_type;
        case LLAMA_FTYPE_MOSTLY_Q3_K_L:
            return in.is_falcon ? GGML_TYPE_Q4_K : GGML_TYPE_Q5_K;
        case LLAMA_FTYPE_MOSTLY_Q4_K_M:
            if (in.is_falcon) {
                // The tests run from narrow to wide. With 32 layers, blocks 0 and 1 get Q6_K, then
                // 2, 3, 6, 9 and so on to 27 and 28 to 31 get Q5_K, and the others Q4_K. Swapping
                // the tests would hide the Q6_K case, since those blocks also satisfy more.
                return i_layer < n_layer / 16 ? GGML_TYPE_Q6_K : more ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K;
            }
            return more ? GGML_TYPE_Q6_K : new_type;
        case LLAMA_FTYPE_MOSTLY_IQ4_NL:
        case LLAMA_FTYPE_MOSTLY_IQ4_XS:
            return i_layer < n_layer / 8 && !in.qs.has_imatrix ? GGML_TYPE_Q5_K : new_type;
        case LLAMA_FTYPE_MOSTLY_Q5_K_M:
            return more ? GGML_TYPE_Q6_K : new_type;
        case LLAMA_FTYPE_MOSTLY_Q4_K_S:
            return !in.is_falcon && i_layer < n_layer / 8 ? GGML_TYPE_Q5_K : new_type;
        case LLAMA_FTYPE_MOSTLY_Q4_0:
        case LLAMA_FTYPE_MOSTLY_Q5_0:
            // Opposite to the IQ4 rule above, the upgrade needs an importance matrix. It moves to
            // the variant of the same bit width that also stores a minimum per block, and neither
            // type is subject to the super-block check.
            if (in.qs.has_imatrix && i_layer < n_layer / 8) {
                return in.ftype == LLAMA_FTYPE_MOSTLY_Q4_0 ? GGML_TYPE_Q4_1 : GGML_TYPE_Q5_1;
            }
            return new_type;
        default:
            return new_type;
    }
}

// Attention output projections of the file types that are not very-low-bit.
ggml_type attn_output_type(const choice_inputs & in, ggml_type new_type) {
    // Falcon is tested before the expert count, so the two rule sets below are not reached for it.
    if (in.is_falcon) {
        return in.ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L ? GGML_TYPE_Q4_K : new_type;
    }
    // Only a count of exactly 8 selects this table. Models with another number of experts use the
    // general one below.
    if (in.n_expert == 8) {
        switch (in.ftype) {
            case LLAMA_FTYPE_MOSTLY_Q2_K:   case LLAMA_FTYPE_MOSTLY_Q3_K_S: case LLAMA_FTYPE_MOSTLY_Q3_K_M:
            case LLAMA_FTYPE_MOSTLY_Q4_K_S: case LLAMA_FTYPE_MOSTLY_Q4_K_M: case LLAMA_FTYPE_MOSTLY_IQ3_XS:
            case LLAMA_FTYPE_MOSTLY_IQ3_XXS: case LLAMA_FTYPE_MOSTLY_IQ4_NL: case LLAMA_FTYPE_MOSTLY_IQ3_S:
            case LLAMA_FTYPE_MOSTLY_IQ3_M:  case LLAMA_FTYPE_MOSTLY_IQ4_XS:
                return GGML_TYPE_Q5_K;
            default:
                return new_type;
        }
    }
    switch (in.ftype) {
        case LLAMA_FTYPE_MOSTLY_Q2_K:    return GGML_TYPE_Q3_K;
        case LLAMA_FTYPE_MOSTLY_Q3_K_M:  return GGML_TYPE_Q4_K;
        case LLAMA_FTYPE_MOSTLY_IQ3_M:   return GGML_TYPE_Q4_K;
        case LLAMA_FTYPE_MOSTLY_Q3_K_L:  return GGML_TYPE_Q5_K;
        case LLAMA_FTYPE_MOSTLY_IQ3_XXS: return GGML_TYPE_IQ3_S;
        default:                         return new_type;
    }
}

// Gate and up projections: the middle layers of IQ3_XS get IQ3_XXS.
ggml_type ffn_gate_up_type(const choice_inputs & in, ggml_type new_type, int i_layer, int n_layer) {
    // With 32 layers, blocks 4 to 27 get IQ3_XXS, while 0 to 3 and 28 to 31 keep the type passed
    // in, which is IQ3_S by default for this file type.
    if (in.ftype == LLAMA_FTYPE_MOSTLY_IQ3_XS && i_layer >= n_layer / 8 && i_layer < 7 * n_layer / 8) {
        return GGML_TYPE_IQ3_XXS;
    }
    return new_type;
}

// The very-low-bit file types: everything at the default except a few small, sensitive weights.
ggml_type very_low_bit_type(quantize_state & qs, const choice_inputs & in, ggml_type new_type) {
    const bool is_iq2_s_m = in.ftype == LLAMA_FTYPE_MOSTLY_IQ2_S || in.ftype == LLAMA_FTYPE_MOSTLY_IQ2_M;
    const std::string & name = in.name;
    if (has(name, "attn_v.weight")) {
        // The bound here is 4 experts, lower than the 8 that the other expert rules ask for.
        if (in.gqa >= 4 || in.n_expert >= 4) {
            new_type = GGML_TYPE_Q4_K;
        } else {
            new_type = is_iq2_s_m ? GGML_TYPE_IQ3_S : GGML_TYPE_Q2_K;
        }
        // Advanced after the choice, like the other running indexes, so that the first weight of a
        // family is seen as number 0.
        ++qs.i_attention_wv;
    } else if (in.n_expert == 8 && has(name, "attn_k.weight")) {
        new_type = GGML_TYPE_Q4_K;
    } else if (has(name, "ffn_down")) {
        // The running index is compared directly. With 32 layers the first four down projections
        // seen are upgraded and the rest keep the default.
        if (qs.i_ffn_down < qs.n_ffn_down / 8) {
            new_type = is_iq2_s_m ? GGML_TYPE_IQ3_S : GGML_TYPE_Q2_K;
        }
        ++qs.i_ffn_down;
    } else if (has(name, "attn_output.weight")) {
        if (in.n_expert == 8) {
            new_type = GGML_TYPE_Q5_K;
        } else if (in.ftype == LLAMA_FTYPE_MOSTLY_IQ1_M || in.ftype == LLAMA_FTYPE_MOSTLY_IQ1_S) {
            // This is still a step up from the IQ1 defaults. IQ2_XXS and IQ2_XS match none of
            // these branches and keep their default for attention outputs.
            new_type = GGML_TYPE_IQ2_XXS;
        } else if (is_iq2_s_m) {
            new_type = GGML_TYPE_IQ3_S;
        }
    }
    return new_type;
}

// Super-block types need rows that divide into 256 values; others fall back.
ggml_type check_super_blocks(quantize_state & qs, ggml_type new_type, const ggml_tensor * tensor) {
    if (!is_super_block_type(new_type)) {
        return new_type;
    }
    // A row of 4096 values is 16 super-blocks and passes. A row of 1152 is four and a half, so
    // Q4_K would be replaced by Q5_0, whose 32-value blocks fit 36 times.
    if (tensor->ne[0] % ggml_blck_size(new_type) == 0) {
        ++qs.n_k_quantized;
        return new_type;
    }
    return llama_tensor_take_fallback(qs, new_type, tensor);
}

} // namespace

ggml_type llama_tensor_take_fallback(quantize_state & qs, ggml_type type, const ggml_tensor * tensor) {
    // The message has no closing newline because the fallback's name is appended to the same line
    // below.
    llama_log_warn("\n\n%s : tensor cols %d x %d are not divisible by %d, required for %s", "llama_tensor_get_type",
                   (int) tensor->ne[0], (int) tensor->ne[1], ggml_blck_size(type), ggml_type_name(type));
    const ggml_type fallback = llama_tensor_fallback_type(type);
    llama_log_warn(" - using fallback quantization %s\n", ggml_type_name(fallback));
    ++qs.n_fallback;
    return fallback;
}

// The file type gives only the starting point here. Variants such as Q3_K_S, Q3_K_M and Q3_K_L
// share one default and differ through llama_tensor_get_type, which therefore needs the file type
// as well as this result.
ggml_type llama_ftype_default_type(llama_ftype ftype) {
    switch (ftype) {
        case LLAMA_FTYPE_ALL_F32:         return GGML_TYPE_F32;
        case LLAMA_FTYPE_MOSTLY_F16:      return GGML_TYPE_F16;
        case LLAMA_FTYPE_MOSTLY_BF16:     return GGML_TYPE_BF16;
        case LLAMA_FTYPE_MOSTLY_Q4_0:     return GGML_TYPE_Q4_0;
        case LLAMA_FTYPE_MOSTLY_Q4_1:     return GGML_TYPE_Q4_1;
        case LLAMA_FTYPE_MOSTLY_Q5_0:     return GGML_TYPE_Q5_0;
        case LLAMA_FTYPE_MOSTLY_Q5_1:     return GGML_TYPE_Q5_1;
        case LLAMA_FTYPE_MOSTLY_Q8_0:     return GGML_TYPE_Q8_0;
        case LLAMA_FTYPE_MOSTLY_Q2_K:     return GGML_TYPE_Q2_K;
        case LLAMA_FTYPE_MOSTLY_Q2_K_S:   return GGML_TYPE_Q2_K;
        case LLAMA_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_FTYPE_MOSTLY_Q3_K_L:   return GGML_TYPE_Q3_K;
        case LLAMA_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_FTYPE_MOSTLY_Q4_K_M:   return GGML_TYPE_Q4_K;
        case LLAMA_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_FTYPE_MOSTLY_Q5_K_M:   return GGML_TYPE_Q5_K;
        case LLAMA_FTYPE_MOSTLY_Q6_K:     return GGML_TYPE_Q6_K;
        case LLAMA_FTYPE_MOSTLY_IQ2_XXS:  return GGML_TYPE_IQ2_XXS;
        case LLAMA_FTYPE_MOSTLY_IQ2_XS:   return GGML_TYPE_IQ2_XS;
        // The names shift here: IQ2_S stores most weights as IQ2_XS, and IQ2_M stores them as
        // IQ2_S. Both raise selected weights to IQ3_S in very_low_bit_type.
        case LLAMA_FTYPE_MOSTLY_IQ2_S:    return GGML_TYPE_IQ2_XS;
        case LLAMA_FTYPE_MOSTLY_IQ2_M:    return GGML_TYPE_IQ2_S;
        case LLAMA_FTYPE_MOSTLY_IQ3_XXS:  return GGML_TYPE_IQ3_XXS;
        case LLAMA_FTYPE_MOSTLY_IQ1_S:    return GGML_TYPE_IQ1_S;
        case LLAMA_FTYPE_MOSTLY_IQ1_M:    return GGML_TYPE_IQ1_M;
        case LLAMA_FTYPE_MOSTLY_IQ4_NL:   return GGML_TYPE_IQ4_NL;
        case LLAMA_FTYPE_MOSTLY_IQ4_XS:   return GGML_TYPE_IQ4_XS;
        case LLAMA_FTYPE_MOSTLY_IQ3_S:
        case LLAMA_FTYPE_MOSTLY_IQ3_M:
        case LLAMA_FTYPE_MOSTLY_IQ3_XS:   return GGML_TYPE_IQ3_S;
        default:                          return GGML_TYPE_COUNT;
    }
}

// Each fallback spends more bits per value than the type it replaces, so a model with many odd row
// lengths comes out larger than its file type suggests.
ggml_type llama_tensor_fallback_type(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_K: return GGML_TYPE_Q5_0;
        case GGML_TYPE_Q5_K: return GGML_TYPE_Q5_1;
        case GGML_TYPE_Q6_K: return GGML_TYPE_Q8_0;
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_IQ4_XS:
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS:
        case GGML_TYPE_IQ3_XXS:
        case GGML_TYPE_IQ1_S:
        case GGML_TYPE_IQ3_S:
        case GGML_TYPE_IQ2_S:
        case GGML_TYPE_IQ1_M:
            return GGML_TYPE_IQ4_NL;
        default:
            return GGML_TYPE_COUNT;
    }
}

ggml_type llama_tensor_get_type(quantize_state & qs, ggml_type new_type, const ggml_tensor * tensor,
                                llama_ftype ftype) {
    const std::string name = ggml_get_name(tensor);
    const llm_arch    arch = qs.model.arch;
    const LLM_TN      tn(arch);
    const llama_hparams & hp = qs.model.hparams;

    // The values must stay in the order of the struct's fields. As qs is held by reference, the
    // rules see the current running indexes.
    const choice_inputs in = { qs, name, ftype, arch == LLM_ARCH_FALCON, (int) hp.n_gqa(), hp.n_expert };
    const ggml_type forced_output = qs.params.output_type;
    const ggml_type forced_embd   = qs.params.token_embd_type;

    const std::string token_embd_name = tn(LLM_TENSOR_TOKEN_EMBD, "weight");
    // A tied embedding is handled here as the output matrix, so the output override applies to it
    // and the embedding override does not.
    if (name == tn(LLM_TENSOR_OUTPUT, "weight") || (!qs.has_output && name == token_embd_name)) {
        // the output matrix (or the embedding that doubles as it)
        if (forced_output < GGML_TYPE_COUNT) {
            // GGML_TYPE_COUNT means that no type is forced. A forced type still reaches the check
            // at the end, so it can be replaced by a fallback when the rows do not fit.
            new_type = forced_output;
        } else {
            // Row length is tested before a super-block type is picked, so this case goes straight
            // to Q8_0 without a warning or a counted fallback.
            if (in.is_falcon || tensor->ne[0] % k_super_block_elems != 0) {
                return GGML_TYPE_Q8_0;
            }
            switch (ftype) {
                case LLAMA_FTYPE_MOSTLY_IQ2_XXS: case LLAMA_FTYPE_MOSTLY_IQ2_XS: case LLAMA_FTYPE_MOSTLY_IQ3_XXS:
                case LLAMA_FTYPE_MOSTLY_IQ1_S:   case LLAMA_FTYPE_MOSTLY_IQ2_S:  case LLAMA_FTYPE_MOSTLY_IQ2_M:
                case LLAMA_FTYPE_MOSTLY_IQ1_M:
                    new_type = GGML_TYPE_Q5_K;
                    break;
                default:
                    // A Q8_0 target must not be lowered to Q6_K. Smaller defaults are raised, so a
                    // Q4_0 file gets a Q6_K output matrix.
                    if (new_type == GGML_TYPE_Q8_0) {
                        return new_type;
                    }
                    new_type = GGML_TYPE_Q6_K;
                    break;
            }
            // This return bypasses check_super_blocks, so the weight is counted here. The row
            // length was already tested above.
            ++qs.n_k_quantized;
            return new_type;
        }
    } else if (name == "token_embd.weight") {
        if (forced_embd < GGML_TYPE_COUNT) {
            new_type = forced_embd;
        } else {
            switch (ftype) {
                case LLAMA_FTYPE_MOSTLY_IQ2_XXS: case LLAMA_FTYPE_MOSTLY_IQ2_XS: case LLAMA_FTYPE_MOSTLY_IQ1_S:
                case LLAMA_FTYPE_MOSTLY_IQ1_M:
                    new_type = GGML_TYPE_Q2_K;
                    break;
                case LLAMA_FTYPE_MOSTLY_IQ3_XXS: case LLAMA_FTYPE_MOSTLY_IQ2_S: case LLAMA_FTYPE_MOSTLY_IQ2_M:
                    new_type = GGML_TYPE_IQ3_S;
                    break;
                default:
                    break;
            }
        }
    } else if (is_very_low_bit(ftype)) {
        // The very-low-bit types take all remaining weights here, so the family tables below are
        // not consulted for them.
        new_type = very_low_bit_type(qs, in, new_type);
    } else if (has(name, "attn_v.weight")) {
        new_type = attn_v_type(in, new_type);
        // The index must move before the early return for expert models. The choice above has to
        // come first, as it reads the old value.
        ++qs.i_attention_wv;
        if (in.n_expert == 8) {
            // expert models share one small value matrix among all experts: keep it precise
            return GGML_TYPE_Q8_0;
        }
    } else if (has(name, "attn_k.weight")) {
        if (in.n_expert == 8) {
            return GGML_TYPE_Q8_0;
        }
        if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XS) {
            new_type = GGML_TYPE_IQ3_XXS;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XXS) {
            new_type = GGML_TYPE_IQ2_S;
        }
    } else if (has(name, "attn_q.weight")) {
        if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XS) {
            new_type = GGML_TYPE_IQ3_XXS;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XXS) {
            new_type = GGML_TYPE_IQ2_S;
        }
    } else if (has(name, "ffn_down")) {
        // For expert models this throws on a name without a valid block, whatever the file type,
        // even where the chosen type would not depend on the layer.
        const auto pos = layer_position(qs, qs.i_ffn_down, qs.n_ffn_down, name);
        new_type = ffn_down_type(in, new_type, pos.first, pos.second);
        ++qs.i_ffn_down;
    } else if (has(name, "attn_output.weight")) {
        new_type = attn_output_type(in, new_type);
    } else if (has(name, "attn_qkv.weight")) {
        if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_M || ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L ||
            ftype == LLAMA_FTYPE_MOSTLY_IQ3_M) {
            new_type = GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q4_K_M) {
            new_type = GGML_TYPE_Q5_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q5_K_M) {
            new_type = GGML_TYPE_Q6_K;
        }
    } else if (has(name, "ffn_gate")) {
        const auto pos = layer_position(qs, qs.i_ffn_gate, qs.n_ffn_gate, name);
        new_type = ffn_gate_up_type(in, new_type, pos.first, pos.second);
        ++qs.i_ffn_gate;
    } else if (has(name, "ffn_up")) {
        const auto pos = layer_position(qs, qs.i_ffn_up, qs.n_ffn_up, name);
        new_type = ffn_gate_up_type(in, new_type, pos.first, pos.second);
        ++qs.i_ffn_up;
    }

    // Only the early returns skip this check: Q8_0, which has no super-blocks, and the output
    // matrix types whose row length was tested beforehand.
    return check_super_blocks(qs, new_type, tensor);
}
