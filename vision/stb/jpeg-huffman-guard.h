// A pre-check of JPEG streams for a decoder fault: the bundled stb_image builds a Huffman table
// from the 16 code counts of a DHT segment without checking that they sum to at most 256, so a
// crafted file writes past the table. This walk visits every DHT the decoder would read and
// refuses the stream before decoding when one is oversized.
#pragma once

#include <cstddef>
#include <cstdint>

// False when the bytes are a JPEG stream with a Huffman table of more than 256 codes; true for
// everything else (other formats, and damage the decoder refuses on its own).
bool jpeg_huffman_tables_fit(const uint8_t * bytes, size_t n_bytes);
