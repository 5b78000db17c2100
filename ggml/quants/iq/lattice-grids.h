// The constant tables of the lattice formats, generated from their point lists by
// tools/lattice/gen_lattice_grids.py (lattice-grids.cpp). Decoding reads only the grids and the sign
// tables; the point lists feed the search tables that quantisation builds (iq-tables.h).
#pragma once

#include <stdint.h>

// Point lists: one lattice key per point, strictly ascending. An 8-value key holds the level (0..2)
// of coordinate k at bits 2k..2k+1; a 4-value key holds the level (0..7) at bits 3k..3k+2.
extern const uint16_t packed_iq2xxs_points[256];
extern const uint16_t packed_iq2xs_points[512];
extern const uint16_t packed_iq2s_points[1024];
extern const uint16_t packed_iq1s_points[2048];
extern const uint16_t packed_iq3xxs_points[256];
extern const uint16_t packed_iq3s_points[512];

// Decoding grids, coordinate k in byte k. IQ2: unsigned magnitudes 8, 25, 43 for levels 0, 1, 2.
// IQ1: signed -1, 0, +1. IQ3_XXS: 4 + 8l, except 62 for level 7. IQ3_S: 2l + 1.
extern const uint64_t iq2xxs_grid[256];
extern const uint64_t iq2xs_grid[512];
extern const uint64_t iq2s_grid[1024];
extern const uint64_t iq1s_grid[2048];
extern const uint32_t iq3xxs_grid[256];
extern const uint32_t iq3s_grid[512];

// A stored 7-bit sign pattern as the 8-bit sign byte of its group: bit 7 restores even parity.
extern const uint8_t ksigns_iq2xs[128];
// The same signs as eight bytes of +1 (0x01) or -1 (0xFF), for multiplying activation codes.
extern const uint64_t ksigns_iq2xs_u64[128];
