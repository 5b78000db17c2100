// Which weight types have a several-row dot product for matrix-vector products (the others go
// row by row). Every entry gives the bits of the type's one-row dot product. Q4_0 and Q8_0 have
// one everywhere (their one row is bound by its FMA chain); Q2_K .. Q6_K and IQ4_XS where their
// AVX-512 forms run: four rows interleaved block by block, each asking for its lines ahead into
// L1, kept the stream from memory fuller than one row at a time (15 threads: 0.65-1.0 of the
// read against 0.6-0.94; IQ4_XS's rows also share the activation's work). Without AVX-512, Q4_K,
// Q5_K, Q6_K and IQ4_XS take their AVX2 several-row forms (the same interleaving and prefetch;
// IQ4_XS's rows share the rearranged activation): on a Zen 3 class core, one thread 0.6-0.85 of
// the read against 0.5-0.75 row by row, and no loss at 15 threads. Q2_K and Q3_K go row by row
// there (Q3_K's four rows ran a tenth slower on one thread: its row is bound by the core).
#include "dot-avx512.h"
#include "ggml-quants.h"

ggml_vec_dot_rows_t ggml_get_vec_dot_rows(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0:   return ggml_vec_dot_rows_q4_0_q8_0;
        case GGML_TYPE_Q8_0:   return ggml_vec_dot_rows_q8_0_q8_0;
        case GGML_TYPE_Q2_K:   return quant_has_avx512_gfni_dots() ? ggml_vec_dot_rows_q2_K_q8_K_avx512 : nullptr;
        case GGML_TYPE_Q3_K:   return quant_has_avx512_gfni_dots() ? ggml_vec_dot_rows_q3_K_q8_K_avx512 : nullptr;
        case GGML_TYPE_Q5_K:   return quant_has_avx512_gfni_dots() ? ggml_vec_dot_rows_q5_K_q8_K_avx512 : ggml_vec_dot_rows_q5_K_q8_K_avx2;
        case GGML_TYPE_Q4_K:   return quant_has_avx512_gfni_dots() ? ggml_vec_dot_rows_q4_K_q8_K_avx512 : ggml_vec_dot_rows_q4_K_q8_K_avx2;
        case GGML_TYPE_Q6_K:   return quant_has_avx512_gfni_dots() ? ggml_vec_dot_rows_q6_K_q8_K_avx512 : ggml_vec_dot_rows_q6_K_q8_K_avx2;
        case GGML_TYPE_IQ4_XS: return quant_has_avx512_gfni_dots() ? ggml_vec_dot_rows_iq4_xs_q8_K_avx512 : ggml_vec_dot_rows_iq4_xs_q8_K_avx2;
        default:               return nullptr;
    }
}
