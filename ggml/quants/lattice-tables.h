// How the lattice formats' process-wide tables plug into the entry points. ggml_quantize_init and
// ggml_quantize_free call the two hooks under the library lock; a quantiser that reads the tables
// outside ggml_quantize_chunk brackets its work with quant_tables_acquire / quant_tables_release so
// that ggml_quantize_free waits for it instead of freeing tables under its feet.
#pragma once

#include "ggml.h"

// Builds the tables `type` needs; no effect for other types or tables already built. False when
// memory for them could not be had (the slot then stays empty).
bool quant_lattice_tables_init(enum ggml_type type);
// Releases the releasable tables (IQ2_XXS, IQ2_XS, IQ1_S/IQ1_M, the 256-point IQ3 grid, in order).
void quant_lattice_tables_free(void);

// Reader marks; they nest. ggml_quantize_free runs only while no mark is held.
void quant_tables_acquire(void);
void quant_tables_release(void);

#ifdef __cplusplus
struct quant_tables_in_use {
    quant_tables_in_use() { quant_tables_acquire(); }
    ~quant_tables_in_use() { quant_tables_release(); }
    quant_tables_in_use(const quant_tables_in_use &) = delete;
    quant_tables_in_use & operator=(const quant_tables_in_use &) = delete;
};
#endif
