// Which weight types have a several-row dot product for matrix-vector products (the others go
// row by row). Every entry gives the bits of the type's one-row dot product.
#include "ggml-quants.h"

ggml_vec_dot_rows_t ggml_get_vec_dot_rows(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0:   return ggml_vec_dot_rows_q4_0_q8_0;
        case GGML_TYPE_Q8_0:   return ggml_vec_dot_rows_q8_0_q8_0;
        case GGML_TYPE_Q3_K:   return ggml_vec_dot_rows_q3_K_q8_K;
        case GGML_TYPE_Q4_K:   return ggml_vec_dot_rows_q4_K_q8_K;
        case GGML_TYPE_Q5_K:   return ggml_vec_dot_rows_q5_K_q8_K;
        case GGML_TYPE_Q6_K:   return ggml_vec_dot_rows_q6_K_q8_K;
        case GGML_TYPE_IQ4_XS: return ggml_vec_dot_rows_iq4_xs_q8_K;
        default:               return nullptr;
    }
}
