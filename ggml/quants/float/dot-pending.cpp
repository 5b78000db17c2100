// Float row dot products that are not implemented yet: each refuses with a fatal report naming
// itself rather than computing garbage.
#include "ggml-quants-float.h"

#define QLFN_NOT_IMPLEMENTED(fn) ggml_abort_assert(__FILE__, __LINE__, #fn ": not implemented")

void ggml_vec_dot_f32(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_f32); }
void ggml_vec_dot_f16(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_f16); }
void ggml_vec_dot_bf16(int, float *, size_t, const void *, size_t, const void *, size_t, int) { QLFN_NOT_IMPLEMENTED(ggml_vec_dot_bf16); }
