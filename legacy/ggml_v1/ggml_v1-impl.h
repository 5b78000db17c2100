// Internals of the v1 library shared by its files (not by its callers).
#pragma once

#include "ggml_v1.h"

// Fills the three half-precision lookup tables; called once, under the context-table lock.
void ggml_v1_fill_tables();

// Half to float through the table (valid after the first ggml_v1_init).
inline float ggml_v1_lookup_fp16(ggml_v1_fp16_t h) { return ggml_v1_table_f32_f16[h]; }
