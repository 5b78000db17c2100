// Row routines of formats that are not implemented yet. Each refuses with a fatal report naming
// itself, so a traits row that reaches one fails loudly instead of computing garbage.
#include "ggml-quants.h"
#include "lattice-tables.h"

// Gives callers a definition to link against for the row, dot-product and chunk routines of the IQ
// formats, each of which ends in one fatal report without looking at its arguments. The macro
// turns its argument into text and joins it to the literal, so quantize_iq4_nl reports
// "quantize_iq4_nl: format not implemented". The file and line expand where the macro is used, so
// a report points at the routine that was reached. The two table hooks at the end are the
// exception: they do nothing and return.
#define QLFN_NOT_IMPLEMENTED(fn) ggml_abort_assert(__FILE__, __LINE__, #fn ": format not implemented")

// The parameters have types but no names because nothing reads them. The types still have to match
// the declarations that callers and the traits rows are compiled against.
void dequantize_row_iq2_xxs(const block_iq2_xxs *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq2_xxs); }
// No length is tested first, so a call with n = 0 is refused as well, and nothing is stored
// through the result pointer before the report.
void ggml_vec_dot_iq2_xxs_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq2_xxs_q8_K); }
void dequantize_row_iq2_xs(const block_iq2_xs *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq2_xs); }
void ggml_vec_dot_iq2_xs_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq2_xs_q8_K); }
// The untyped encoder does not forward to the typed reference form below it. Each refuses under
// its own name, so the report tells which of the two entry points was called.
void quantize_row_iq3_xxs(const float *, void *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq3_xxs); }
void quantize_row_iq3_xxs_reference(const float *, block_iq3_xxs *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq3_xxs_reference); }
void dequantize_row_iq3_xxs(const block_iq3_xxs *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq3_xxs); }
void ggml_vec_dot_iq3_xxs_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq3_xxs_q8_K); }
void dequantize_row_iq1_s(const block_iq1_s *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq1_s); }
void ggml_vec_dot_iq1_s_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq1_s_q8_K); }
void quantize_row_iq4_nl(const float *, void *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq4_nl); }
void quantize_row_iq4_nl_reference(const float *, block_iq4_nl *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq4_nl_reference); }
void dequantize_row_iq4_nl(const block_iq4_nl *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq4_nl); }
// This product takes Q8_0 activations, while the other dot products here take Q8_K, so its rows
// come in a different activation block format.
void ggml_vec_dot_iq4_nl_q8_0(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq4_nl_q8_0); }
void quantize_row_iq3_s(const float *, void *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq3_s); }
void quantize_row_iq3_s_reference(const float *, block_iq3_s *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq3_s_reference); }
void dequantize_row_iq3_s(const block_iq3_s *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq3_s); }
void ggml_vec_dot_iq3_s_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq3_s_q8_K); }
void quantize_row_iq2_s(const float *, void *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq2_s); }
void quantize_row_iq2_s_reference(const float *, block_iq2_s *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq2_s_reference); }
void dequantize_row_iq2_s(const block_iq2_s *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq2_s); }
void ggml_vec_dot_iq2_s_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq2_s_q8_K); }
void quantize_row_iq4_xs(const float *, void *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq4_xs); }
void quantize_row_iq4_xs_reference(const float *, block_iq4_xs *, int64_t) { QLFN_NOT_IMPLEMENTED(quantize_row_iq4_xs_reference); }
void dequantize_row_iq4_xs(const block_iq4_xs *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq4_xs); }
void ggml_vec_dot_iq4_xs_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq4_xs_q8_K); }
void dequantize_row_iq1_m(const block_iq1_m *, float *, int64_t) { QLFN_NOT_IMPLEMENTED(dequantize_row_iq1_m); }
void ggml_vec_dot_iq1_m_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_iq1_m_q8_K); }
// The chunk encoders promise a size_t but have no return statement. That is valid only as long as
// the report never comes back, since running off the end of a function with a result is undefined
// behaviour.
size_t quantize_iq4_nl(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq4_nl); }
size_t quantize_iq4_xs(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq4_xs); }
size_t quantize_iq2_xxs(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq2_xxs); }
size_t quantize_iq2_xs(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq2_xs); }
size_t quantize_iq3_xxs(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq3_xxs); }
size_t quantize_iq1_s(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq1_s); }
size_t quantize_iq3_s(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq3_s); }
size_t quantize_iq2_s(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq2_s); }
size_t quantize_iq1_m(const float *, void *, int64_t, int64_t, const float *) { QLFN_NOT_IMPLEMENTED(quantize_iq1_m); }

// The lattice formats build no tables yet: there is nothing to build or release.
void quant_lattice_tables_init(enum ggml_type) {}
// This must stay a quiet no-op and not become a refusal: ggml_quantize_free calls it, so a fatal
// report here would end a program that was only cleaning up.
void quant_lattice_tables_free(void) {}
