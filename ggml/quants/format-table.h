// Block size and bytes per block of every type code, as this layer needs them for row sizes (the
// quantised rows come from quant-types.inc, the list the core's traits table also expands).
#pragma once

#include "ggml.h"

#include <stddef.h>
#include <stdint.h>

struct quant_type_size {
    int64_t blck_size; // values per block; 0 for the retired codes 4 and 5
    size_t  type_size; // bytes per block
};

// Indexed by type code, GGML_TYPE_COUNT entries.
const quant_type_size * quant_type_sizes(void);

// Bytes of one row of n values of type (n a multiple of the block size).
size_t quant_row_size(enum ggml_type type, int64_t n);
