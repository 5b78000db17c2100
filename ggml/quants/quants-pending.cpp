// Row routines of formats that are not implemented yet. Each refuses with a fatal report naming
// itself, so a traits row that reaches one fails loudly instead of computing garbage.
#include "ggml-quants.h"
#include "lattice-tables.h"

#define QLFN_NOT_IMPLEMENTED(fn) ggml_abort_assert(__FILE__, __LINE__, #fn ": format not implemented")

void quantize_row_iq4_nl(const float *, void *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq4_nl); }
void quantize_row_iq4_nl_reference(const float *, block_iq4_nl *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq4_nl_reference); }
void dequantize_row_iq4_nl(const block_iq4_nl *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq4_nl); }
void ggml_vec_dot_iq4_nl_q8_0(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq4_nl_q8_0); }
void quantize_row_iq4_xs(const float *, void *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq4_xs); }
void quantize_row_iq4_xs_reference(const float *, block_iq4_xs *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq4_xs_reference); }
void dequantize_row_iq4_xs(const block_iq4_xs *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq4_xs); }
void ggml_vec_dot_iq4_xs_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq4_xs_q8_K); }
size_t quantize_iq4_nl(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq4_nl); }
size_t quantize_iq4_xs(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq4_xs); }
