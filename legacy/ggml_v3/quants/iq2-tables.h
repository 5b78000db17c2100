// The constant tables of the IQ2 formats (iq2.cpp), apart from the block layouts so that the GPU
// path, which cannot include the vector intrinsics of blocks.h, reads the same tables: byte j of a
// grid row is value j of its eight; a sign byte negates value j where bit j is set; a sign vector
// holds the same signs as eight bytes of +1 or -1, for the dots.
#pragma once

#include <array>
#include <stdint.h>

namespace ggml_v3 {

extern const std::array<uint64_t, 256> iq2xxs_grid;
extern const std::array<uint64_t, 512> iq2xs_grid;
extern const std::array<uint8_t, 128>  ksigns_iq2xs;
extern const std::array<uint64_t, 128> iq2_sign_vectors;

} // namespace ggml_v3
