// Which weight types have a several-row dot product for matrix-vector products (the others go
// row by row). Every entry gives the bits of the type's one-row dot product. Only the formats
// whose rows gain from four at a time have one: Q4_0/Q8_0, whose one row is bound by its FMA
// chain, and IQ4_XS on AVX-512, whose four rows share the activation's sign and magnitude work.
// The K-quants are bound by their per-block integer work and ran no faster as four rows (slower
// at many threads), and one row at a time in the four-row walk reads four streams without the
// four-row form's prefetch (IQ4_XS on AVX2 machines: 0.7-0.8x at 15 threads).
#include "dot-avx512.h"
#include "ggml-quants.h"

ggml_vec_dot_rows_t ggml_get_vec_dot_rows(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0:   return ggml_vec_dot_rows_q4_0_q8_0;
        case GGML_TYPE_Q8_0:   return ggml_vec_dot_rows_q8_0_q8_0;
        case GGML_TYPE_IQ4_XS: return quant_has_avx512_gfni_dots() ? ggml_vec_dot_rows_iq4_xs_q8_K_avx512 : nullptr;
        default:               return nullptr;
    }
}
