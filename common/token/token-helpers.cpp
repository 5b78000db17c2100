// Token text through a small first buffer: almost every piece fits in 8 bytes.
#include "token/token-helpers.h"

#include <vector>

std::string llama_token_to_piece(const struct llama_context * ctx, llama_token token, bool special) {
    const llama_model * model = llama_get_model(ctx);
    std::vector<char> result(8, 0);
    const int n_tokens = llama_token_to_piece(model, token, result.data(), (int32_t) result.size(), special);
    if (n_tokens < 0) {
        result.resize((size_t) -n_tokens);
        const int check = llama_token_to_piece(model, token, result.data(), (int32_t) result.size(), special);
        GGML_ASSERT(check == -n_tokens);
        return std::string(result.data(), result.size());
    }
    return std::string(result.data(), (size_t) n_tokens);
}
