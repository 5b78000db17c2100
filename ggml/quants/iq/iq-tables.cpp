// Building and releasing the lattice search tables, and the nearest-point searches. A neighbour list
// holds the points in the key's nearest distance shells, ordered by (distance, index): distances are
// small integers, so the lists come from a per-key distance histogram instead of a sort.
#include "iq-tables.h"

#include "lattice-grids.h"
#include "lattice-tables.h"

#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

lattice_tables iq2_lattice_tables[4];
lattice_tables iq3_lattice_tables[2];

static lattice_alloc_fn g_alloc = nullptr;

void lattice_set_allocator(lattice_alloc_fn alloc) {
    g_alloc = alloc;
}

static void * lattice_alloc(size_t bytes) {
    return g_alloc ? g_alloc(bytes) : malloc(bytes);
}

namespace {

struct lattice_desc {
    const char *     name;
    const uint16_t * points;
    int              n_points;
    int              shells; // distance shells kept per neighbour list
};

constexpr float k_float_max = 3.4028235e38f;

void release(lattice_tables & t) {
    free(t.grid);
    free(t.map);
    free(t.neighbours);
    t = lattice_tables{};
}

// D coordinates of B bits each. Every key of the key space that is not a point gets a list.
template <int D, int B>
bool build(lattice_tables & t, const lattice_desc & desc) {
    if (t.grid) {
        return true;
    }
    constexpr int n_keys   = D == 8 ? 43692 : 4096;
    constexpr int mask     = (1 << B) - 1;
    constexpr int max_dist = D * (2 * mask) * (2 * mask); // positions 1..2^(B+1)-1
    const int     n        = desc.n_points;

    t.grid = static_cast<int8_t *>(lattice_alloc((size_t) n * D));
    t.map  = static_cast<int32_t *>(lattice_alloc(sizeof(int32_t) * n_keys));
    std::vector<uint8_t>  coords; // coordinate-major copy of the grid: the distance loop vectorises
    std::vector<uint16_t> dist;
    bool ok = t.grid && t.map;
    if (ok) {
        try {
            coords.resize((size_t) n * D);
            dist.resize(n);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        release(t);
        fprintf(stderr, "ggml_quantize_init: out of memory building the %s lattice tables\n", desc.name);
        return false;
    }
    for (int j = 0; j < n; ++j) {
        for (int k = 0; k < D; ++k) {
            const int l = (desc.points[j] >> (B * k)) & mask;
            t.grid[j * D + k]      = (int8_t) (2 * l + 1);
            coords[(size_t) k * n + j] = (uint8_t) (2 * l + 1);
        }
    }
    for (int i = 0; i < n_keys; ++i) {
        t.map[i] = -1;
    }
    for (int j = 0; j < n; ++j) {
        t.map[desc.points[j]] = j;
    }

    // Fills dist[] and hist[] for key i; returns the largest distance its list keeps.
    int  hist[max_dist + 1];
    auto shell_limit = [&](int i) {
        int pos[D];
        for (int k = 0; k < D; ++k) {
            pos[k] = 2 * ((i >> (B * k)) & mask) + 1;
        }
        for (int j = 0; j < n; ++j) {
            dist[j] = 0;
        }
        for (int k = 0; k < D; ++k) {
            const uint8_t * c = &coords[(size_t) k * n];
            const int       p = pos[k];
            for (int j = 0; j < n; ++j) {
                const int d = c[j] - p;
                dist[j] = (uint16_t) (dist[j] + d * d);
            }
        }
        memset(hist, 0, sizeof(hist));
        for (int j = 0; j < n; ++j) {
            ++hist[dist[j]];
        }
        int open = 0;
        for (int d = 0; d <= max_dist; ++d) {
            if (hist[d] && ++open == desc.shells) {
                return d;
            }
        }
        return max_dist;
    };

    // Counting pass sizes the neighbour array exactly; the filling pass writes it.
    size_t total = 0;
    for (int i = 0; i < n_keys; ++i) {
        if (t.map[i] >= 0) {
            continue;
        }
        const int limit = shell_limit(i);
        for (int d = 0; d <= limit; ++d) {
            total += hist[d];
        }
        total += 1;
    }
    t.neighbours = static_cast<uint16_t *>(lattice_alloc(sizeof(uint16_t) * total));
    if (!t.neighbours) {
        release(t);
        fprintf(stderr, "ggml_quantize_init: out of memory building the %s lattice tables\n", desc.name);
        return false;
    }
    size_t c = 0;
    for (int i = 0; i < n_keys; ++i) {
        if (t.map[i] >= 0) {
            continue;
        }
        const int limit = shell_limit(i);
        t.map[i]        = -(int32_t) (c + 1);
        // Counting sort: ascending distance, and within a distance ascending index.
        int start[max_dist + 1];
        int len = 0;
        for (int d = 0; d <= limit; ++d) {
            start[d] = len;
            len += hist[d];
        }
        t.neighbours[c] = (uint16_t) len;
        uint16_t * out  = t.neighbours + c + 1;
        for (int j = 0; j < n; ++j) {
            if (dist[j] <= limit) {
                out[start[dist[j]]++] = (uint16_t) j;
            }
        }
        c += len + 1;
    }
    return true;
}

const lattice_desc k_iq2_desc[4] = {
    {"iq2_xxs", packed_iq2xxs_points, 256, 2},
    {"iq2_xs", packed_iq2xs_points, 512, 2},
    {"iq1_s", packed_iq1s_points, 2048, 3},
    {"iq2_s", packed_iq2s_points, 1024, 1},
};

const lattice_desc k_iq3_desc[2] = {
    {"iq3_xxs", packed_iq3xxs_points, 256, 2},
    {"iq3_s", packed_iq3s_points, 512, 3},
};

int iq2_slot_index(enum ggml_type type) {
    GGML_ASSERT(type == GGML_TYPE_IQ2_XXS || type == GGML_TYPE_IQ2_XS || type == GGML_TYPE_IQ1_S || type == GGML_TYPE_IQ1_M || type == GGML_TYPE_IQ2_S);
    switch (type) {
        case GGML_TYPE_IQ2_XXS: return 0;
        case GGML_TYPE_IQ2_XS:  return 1;
        case GGML_TYPE_IQ2_S:   return 3;
        default:                return 2;
    }
}

int iq3_slot_index(int grid_size) {
    GGML_ASSERT(grid_size == 256 || grid_size == 512);
    return grid_size == 256 ? 0 : 1;
}

// Weighted error of point p: sum over k, in order from 0, of (w_k diff) diff with
// diff = scale v(q_k) - x_k, v the coordinate's value (q itself, or values[level] for IQ1).
template <int D>
float point_error(const int8_t * grid, int p, const float * x, const float * w, float scale, const float * values) {
    const int8_t * q = grid + D * p;
    float          e = 0.0f;
    for (int k = 0; k < D; ++k) {
        const float v    = values ? values[(q[k] - 1) / 2] : (float) q[k];
        const float diff = scale * v - x[k];
        e += w[k] * diff * diff;
    }
    return e;
}

// The same errors for eight listed points at once: each lane performs the scalar operations in the
// scalar order, so the values are identical and the earliest of equal errors still wins.
template <int D>
__m256 point_errors8(const int8_t * grid, const uint16_t * idx, const float * x, const float * w, float scale,
                     const float * values) {
    const __m256i p     = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(idx)));
    const __m256i off   = _mm256_slli_epi32(p, D == 8 ? 3 : 2);
    const __m256i lo    = _mm256_i32gather_epi32(reinterpret_cast<const int *>(grid), off, 1);
    const __m256i hi    = D == 8 ? _mm256_i32gather_epi32(reinterpret_cast<const int *>(grid + 4), off, 1) : lo;
    const __m256  vals  = values ? _mm256_setr_ps(values[0], values[1], values[2], 0, 0, 0, 0, 0) : _mm256_setzero_ps();
    const __m256  vs    = _mm256_set1_ps(scale);
    __m256        e     = _mm256_setzero_ps();
    for (int k = 0; k < D; ++k) {
        const __m256i b = _mm256_and_si256(_mm256_srli_epi32(k < 4 ? lo : hi, 8 * (k % 4)), _mm256_set1_epi32(0xFF));
        const __m256  v = values ? _mm256_permutevar8x32_ps(vals, _mm256_srli_epi32(b, 1)) : _mm256_cvtepi32_ps(b);
        const __m256  diff = _mm256_sub_ps(_mm256_mul_ps(vs, v), _mm256_set1_ps(x[k]));
        e = _mm256_add_ps(e, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(w[k]), diff), diff));
    }
    return e;
}

// The listed point (list = count, indices...) of least error, strictly below best; -1 if none.
template <int D>
int best_listed(const uint16_t * list, const int8_t * grid, const float * x, const float * w, float scale,
                const float * values, float & best) {
    const int n     = list[0];
    int       index = -1;
    int       m     = 0;
    for (; m + 8 <= n; m += 8) {
        float e[8];
        _mm256_storeu_ps(e, point_errors8<D>(grid, list + 1 + m, x, w, scale, values));
        for (int l = 0; l < 8; ++l) {
            if (e[l] < best) {
                best  = e[l];
                index = list[1 + m + l];
            }
        }
    }
    if (m < n) {
        // The last few: pad with the last listed index and ignore the padding lanes.
        uint16_t idx[8];
        for (int l = 0; l < 8; ++l) {
            idx[l] = list[1 + (m + l < n ? m + l : n - 1)];
        }
        float e[8];
        _mm256_storeu_ps(e, point_errors8<D>(grid, idx, x, w, scale, values));
        for (int l = 0; l < n - m; ++l) {
            if (e[l] < best) {
                best  = e[l];
                index = idx[l];
            }
        }
    }
    return index;
}

template <int D>
int best_neighbour(const uint16_t * list, const int8_t * grid, const float * x, const float * w,
                   float scale, int8_t * L) {
    const int num_neighbors = list[0];
    GGML_ASSERT(num_neighbors > 0);
    float best       = k_float_max;
    int   grid_index = best_listed<D>(list, grid, x, w, scale, nullptr, best);
    if (grid_index < 0) {
        grid_index = list[1];
    }
    for (int k = 0; k < D; ++k) {
        L[k] = (int8_t) ((grid[D * grid_index + k] - 1) / 2);
    }
    return grid_index;
}

} // namespace

bool iq2xs_init_impl(enum ggml_type type) {
    const int slot = iq2_slot_index(type);
    return build<8, 2>(iq2_lattice_tables[slot], k_iq2_desc[slot]);
}

void iq2xs_free_impl(enum ggml_type type) {
    release(iq2_lattice_tables[iq2_slot_index(type)]);
}

bool iq3xs_init_impl(int grid_size) {
    const int slot = iq3_slot_index(grid_size);
    return build<4, 3>(iq3_lattice_tables[slot], k_iq3_desc[slot]);
}

void iq3xs_free_impl(int grid_size) {
    release(iq3_lattice_tables[iq3_slot_index(grid_size)]);
}

const lattice_tables & iq2_slot_of(enum ggml_type type) {
    return iq2_lattice_tables[iq2_slot_index(type)];
}

const lattice_tables & iq3_slot_of(int grid_size) {
    return iq3_lattice_tables[iq3_slot_index(grid_size)];
}

int best_lattice_neighbour_q2xs(const uint16_t * list, const int8_t * grid, const float * x,
                                const float * w, float scale, int8_t * L) {
    return best_neighbour<8>(list, grid, x, w, scale, L);
}

int best_lattice_neighbour_q3xs(const uint16_t * list, const int8_t * grid, const float * x,
                                const float * w, float scale, int8_t * L) {
    return best_neighbour<4>(list, grid, x, w, scale, L);
}

int best_lattice_neighbour_iq1(const uint16_t * list, const int8_t * grid, const float * x,
                               const float * w, float scale, const float * values, int8_t * L) {
    const int num_neighbors = list[0];
    GGML_ASSERT(num_neighbors > 0);
    float best       = k_float_max;
    int   grid_index = best_listed<8>(list, grid, x, w, scale, values, best);
    if (grid_index < 0) {
        for (int p = 0; p < 2048; ++p) {
            const float e = point_error<8>(grid, p, x, w, scale, values);
            if (e < best) {
                best       = e;
                grid_index = p;
            }
        }
    }
    // Only values near the float limit overflow every error: report the listed points' sums, then
    // let the nearest listed point stand in.
    if (grid_index < 0) {
        printf("Oops, did not find grid point\n");
        printf("Have %d neighbours\n", num_neighbors);
        for (int m = 1; m <= num_neighbors; ++m) {
            const int8_t * q     = grid + 8 * list[m];
            float          sumqx = 0.0f;
            float          sumq2 = 0.0f;
            for (int k = 0; k < 8; ++k) {
                const float v = values[(q[k] - 1) / 2];
                sumqx += w[k] * v * x[k];
                sumq2 += w[k] * v * v;
            }
            printf("    neighbour %d: sumqx = %g sumq2 = %g\n", m, sumqx, sumq2);
        }
        fflush(stdout);
        grid_index = list[1];
    }
    for (int k = 0; k < 8; ++k) {
        L[k] = (int8_t) ((grid[8 * grid_index + k] - 1) / 2);
    }
    return grid_index;
}

int compare_float_keys(const void * a, const void * b) {
    float fa, fb;
    memcpy(&fa, a, sizeof(fa));
    memcpy(&fb, b, sizeof(fb));
    return fa < fb ? -1 : fa > fb ? 1 : 0;
}

// The entry points' hooks; both run under the library lock.
bool quant_lattice_tables_init(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS:
        case GGML_TYPE_IQ1_S:
        case GGML_TYPE_IQ2_S:
        case GGML_TYPE_IQ1_M: return iq2xs_init_impl(type);
        case GGML_TYPE_IQ3_S: return iq3xs_init_impl(512);
        case GGML_TYPE_IQ3_XXS: return iq3xs_init_impl(256);
        default: return true;
    }
}

// The IQ2_S and 512-point IQ3 tables stay for the life of the process.
void quant_lattice_tables_free(void) {
    iq2xs_free_impl(GGML_TYPE_IQ2_XXS);
    iq2xs_free_impl(GGML_TYPE_IQ2_XS);
    iq2xs_free_impl(GGML_TYPE_IQ1_S);
    iq3xs_free_impl(256);
}
