// Internals of the v2 library shared by its files (not by its callers).
#pragma once

#include "ggml_v2.h"

#include <immintrin.h>

// Fills the four half-precision tables; called once, inside the context table's critical section.
void ggml_v2_fill_tables();

// Half to float through the table (valid after the first ggml_v2_init).
inline float ggml_v2_lookup_fp16(ggml_v2_fp16_t h) { return ggml_v2_table_f32_f16[h]; }

// Float to half, round to nearest even, by the F16C instruction.
inline ggml_v2_fp16_t ggml_v2_to_fp16(float x) {
    return static_cast<ggml_v2_fp16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}

// The process-wide layout switch (SetQuantsUnshuffled); read where a kernel runs.
extern bool quants_unshuffled;

// The record of a type in the table the switch selects (newer layouts when set). Defined with the
// block formats in quants/.
ggml_v2_quantize_fns ggml_v2_get_quantize_fns(enum ggml_v2_type type);

// The routines of a quantised type under the switch, for the kernels of this folder: a routine the
// selected table lacks stops the process instead of being called through NULL.
ggml_v2_dequantize_row_q_t ggml_v2_dequantizer(enum ggml_v2_type type);
ggml_v2_quantize_row_q_t   ggml_v2_quantizer(enum ggml_v2_type type);
enum ggml_v2_type          ggml_v2_quantised_vec_dot_type(enum ggml_v2_type type);

// Rows of a tensor and the coordinates of a flattened row index, in the library's 32-bit arithmetic.
struct ggml_v2_row_coords {
    int i1, i2, i3;
};
inline ggml_v2_row_coords ggml_v2_unflatten_row(int ir, int ne1, int ne2) {
    const int i3 = ir / (ne2 * ne1);
    const int i2 = (ir - i3 * ne2 * ne1) / ne1;
    const int i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
    return { i1, i2, i3 };
}

// The chunked division: rows [ir0, ir1) of nr for thread ith of nth (empty when ir0 >= nr).
struct ggml_v2_row_range {
    int ir0, ir1;
};
inline ggml_v2_row_range ggml_v2_chunk_rows(int nr, int ith, int nth) {
    const int dr  = (nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    return { ir0, ir1 };
}
