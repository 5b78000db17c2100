// The GPT-J loaders' shared printout (see gptj-tensors.h).
#include "gptj-tensors.h"

#include <cstdio>

// n_ctx_line is printed as given, so the caller supplies its prefix and newline; passing it
// through "%s" keeps percent signs literal.
void gptj_print_header(const char * fn, const gptj_hparams & hp, const char * n_ctx_line) {
    printf("%s: n_vocab = %d\n", fn, hp.n_vocab);
    printf("%s", n_ctx_line);
    printf("%s: n_embd  = %d\n", fn, hp.n_embd);
    printf("%s: n_head  = %d\n", fn, hp.n_head);
    printf("%s: n_layer = %d\n", fn, hp.n_layer);
    printf("%s: n_rot   = %d\n", fn, hp.n_rot);
}
