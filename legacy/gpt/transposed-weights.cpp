// The name pieces of the weights that the oldest GPT-J and GPT-2 files store transposed.
#include "transposed-weights.h"

bool should_transpose_layer(const std::string & name) {
    static const char * const k_transposed[] = {
        ".mlp.fc_in.weight", ".attn.out_proj.weight", ".attn.q_proj.weight", ".attn.k_proj.weight",
        ".attn.v_proj.weight", "/attn/c_attn/w", "/attn/c_proj/w", "/mlp/c_fc/w", "/mlp/c_proj/w",
    };
    for (const char * part : k_transposed) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}
