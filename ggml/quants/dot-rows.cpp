// Which weight types have a several-row dot product for matrix-vector products (the others go
// row by row). Every entry gives the bits of the type's one-row dot product. Only the formats
// whose one row is bound by its FMA chain gain from four rows per pass; the K-quants and IQ4_XS
// are bound by their per-block integer work and ran no faster (slower at many threads).
#include "ggml-quants.h"

ggml_vec_dot_rows_t ggml_get_vec_dot_rows(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0:   return ggml_vec_dot_rows_q4_0_q8_0;
        case GGML_TYPE_Q8_0:   return ggml_vec_dot_rows_q8_0_q8_0;
        default:               return nullptr;
    }
}
