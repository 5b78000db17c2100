// Running a per-tile function over a large image in overlapping square tiles, blending each result
// into the output over the overlap, so a network sized for one tile can process the whole image.
#pragma once

#include "ggml.h"

#include <functional>

// (input tile, output tile or null, is_first): called once with is_first and no output tile so the
// function can prepare for the tile size, then once per tile, filling the whole output tile.
using on_tile_process = std::function<void(ggml_tensor * input, ggml_tensor * output, bool is_first)>;

// input F32 [W, H, C_in, 1], output F32 host [W*scale, H*scale, C_out, 1]. The overlap is
// tile_size * overlap_factor, at most tile_size - 1. False (logged, output untouched) for odd sizes,
// other element types, an input smaller than one tile, or no memory for the tiles.
bool process_image_in_tiles(ggml_tensor * input, ggml_tensor * output, int scale, int tile_size, float overlap_factor,
                            const on_tile_process & on_tile);
