// The search tables of the lattice formats: per lattice the expanded points, a map from every key to
// its point or to its neighbour list, and the concatenated neighbour lists. Built on demand under the
// library lock (ggml_quantize_init), released by ggml_quantize_free, only read while quantising.
// Also the nearest-point searches the quantisers share.
#pragma once

#include "ggml.h"
#include "ggml-base.h"

#include <stddef.h>
#include <stdint.h>

struct lattice_tables {
    int8_t   * grid;       // points x dims coordinates 2l + 1 (the quantisers' lattice)
    int32_t  * map;        // per key: point index, or -(offset + 1) of the key's neighbour list
    uint16_t * neighbours; // lists of (count, point indices...), nearest shells first
};

// Slots: IQ2_XXS, IQ2_XS, IQ1_S / IQ1_M (shared), IQ2_S; then the 256- and 512-point IQ3 lattices.
extern lattice_tables iq2_lattice_tables[4];
extern lattice_tables iq3_lattice_tables[2];

// Build the slot of an 8-value lattice type (IQ2_XXS, IQ2_XS, IQ2_S, IQ1_S, IQ1_M) or of the IQ3
// lattice of grid_size points (256 or 512). A built slot is left untouched. Return false, with the
// slot left empty and a message on stderr, when memory runs out. The callers hold the library lock.
bool iq2xs_init_impl(enum ggml_type type);
void iq2xs_free_impl(enum ggml_type type);
bool iq3xs_init_impl(int grid_size);
void iq3xs_free_impl(int grid_size);

// The slot a type quantises with (the IQ2/IQ1 slot of type, the IQ3 slot of grid_size).
const lattice_tables & iq2_slot_of(enum ggml_type type);
const lattice_tables & iq3_slot_of(int grid_size);

// The slot, after stopping the quantiser whose tables were never built. The report names the
// lattice's arrays; IQ2_XS and IQ2_S look at the map first.
inline const lattice_tables & lattice_slot_built_q2xs(const lattice_tables & slot,
                                                      bool map_first = false) {
    const int8_t *   kgrid_q2xs      = slot.grid;
    const int32_t *  kmap_q2xs       = slot.map;
    const uint16_t * kneighbors_q2xs = slot.neighbours;
    if (map_first) {
        GGML_ASSERT(kmap_q2xs && "forgot to call ggml_quantize_init()?");
    }
    GGML_ASSERT(kgrid_q2xs && "forgot to call ggml_quantize_init()?");
    GGML_ASSERT(kmap_q2xs && "forgot to call ggml_quantize_init()?");
    GGML_ASSERT(kneighbors_q2xs && "forgot to call ggml_quantize_init()?");
    return slot;
}

inline const lattice_tables & lattice_slot_built_q3xs(const lattice_tables & slot) {
    const int8_t *   kgrid_q3xs      = slot.grid;
    const int32_t *  kmap_q3xs       = slot.map;
    const uint16_t * kneighbors_q3xs = slot.neighbours;
    GGML_ASSERT(kgrid_q3xs && "forgot to call ggml_quantize_init()?");
    GGML_ASSERT(kmap_q3xs && "forgot to call ggml_quantize_init()?");
    GGML_ASSERT(kneighbors_q3xs && "forgot to call ggml_quantize_init()?");
    return slot;
}

// The listed point (list = count, indices...) of least weighted error sum w_k (scale q_k - x_k)^2,
// q_k its coordinates; the first listed wins ties. Writes its levels to L and returns its index.
// When every error overflows (values near the float limit) the first listed point is taken.
int best_lattice_neighbour_q2xs(const uint16_t * list, const int8_t * grid, const float * x,
                                const float * w, float scale, int8_t * L);
int best_lattice_neighbour_q3xs(const uint16_t * list, const int8_t * grid, const float * x,
                                const float * w, float scale, int8_t * L);

// The ternary form: coordinate of level l is values[l] (the shifted -1, 0, +1 of IQ1); falls back to
// the whole lattice when no listed point scores below the float limit, then (after printing the
// listed points' sums to stdout) to the first listed.
int best_lattice_neighbour_iq1(const uint16_t * list, const int8_t * grid, const float * x,
                               const float * w, float scale, const float * values, int8_t * L);

// qsort ordering by the leading float of two elements (NaN compares equal to everything).
int compare_float_keys(const void * a, const void * b);

// Test hook: the allocator the builders use (NULL restores malloc). Freed with free().
typedef void * (*lattice_alloc_fn)(size_t bytes);
void lattice_set_allocator(lattice_alloc_fn alloc);
