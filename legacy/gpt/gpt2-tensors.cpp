// The GPT-2 loaders' shared printout (see gpt2-tensors.h).
#include "gpt2-tensors.h"

#include <cstdio>

// The caller formats n_ctx_line whole, function name and newline included, because it is printed
// here without any prefix.
void gpt2_print_header(const char * fn, const gpt2_hparams & hp, const char * n_ctx_line) {
    printf("%s: n_vocab = %d\n", fn, hp.n_vocab);
    printf("%s", n_ctx_line);
    printf("%s: n_embd  = %d\n", fn, hp.n_embd);
    printf("%s: n_head  = %d\n", fn, hp.n_head);
    printf("%s: n_layer = %d\n", fn, hp.n_layer);
}
