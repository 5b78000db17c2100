// PROVISIONAL (v3tok): stand-ins for v3eng's functions until they land.
#include "llama-v3-impl.h"

#include <cstdarg>
#include <cstdio>

void llama_v3_log_internal(int, const char * format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

int llama_v3_n_vocab(const llama_v3_context * ctx) {
    return static_cast<int>(ctx->model.vocab.id_to_token.size());
}

float * llama_v3_get_logits(llama_v3_context * ctx) {
    return ctx->logits.data();
}
