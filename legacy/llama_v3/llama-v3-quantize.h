// Internal piece of the v3 quantiser that the tests reach.
#pragma once

// Whether layer i of n gets the wider type under the mixing k-quant file types: the first and last
// eighth, and every third layer between.
bool llama_v3_use_more_bits(int i_layer, int num_layers);
