// Element-type conversion of whole tensors while loading: BF16 widening (in place) and conversion
// between F32, F16 and the block formats, through F32 where needed.
#pragma once

#include "ggml.h"

#include <cstdint>

float bf16_to_f32(uint16_t value);
// Widens n values last to first, so src may be the front half of dst's own area.
void bf16_to_f32_vec(const uint16_t * src, float * dst, int64_t n);

// Whether convert_tensor can produce the type (F32, F16, BF16 and the formats the quantiser writes).
bool is_convertible_destination(ggml_type type);

// rows * per_row values from src_type to dst_type; per_row must tile the destination's blocks.
// False, after a message, when a type cannot be converted from or to.
bool convert_tensor(const void * src, ggml_type src_type, void * dst, ggml_type dst_type, int64_t rows, int64_t per_row);
