// The group search shared by the IQ2 and IQ3 quantisers: per group of values with one scale, pick
// signs, a scale and one lattice point per sub-group, minimising the importance-weighted squared
// error, then encode the group scales as 4-bit steps of one half-precision super-block scale.
// The formats differ only in compile-time parameters; each format's file stores the results.
// Relies on the search tables (iq-tables.h) and the scale search.
#pragma once

#include "ggml-base.h"
#include "iq-tables.h"
#include "lattice-tables.h"
#include "scale-search.h"

#include <cmath>
#include <cstdio>
#include <cstring>

enum class lattice_refine {
    all,             // every sub-group, always
    off_lattice,     // the sub-groups the sweep left off the lattice, when there is one
    all_if_off,      // every sub-group, when the sweep left one off the lattice
};

// The settled group: what the format files store.
struct lattice_group {
    float    scale;      // >= 0, 0 for a zero group
    uint16_t index[8];   // lattice index per sub-group
    uint8_t  signs[4];   // sign byte per 8 values (bit j: value j negated); even parity if is_parity
};

// F holds a format's compile-time parameters (values in the format files): G values per group, D
// values per lattice point, Lmax the top level and T its coordinate 2 Lmax + 1; is_parity: 7 stored
// sign bits with even parity (else 8); zero_eps: a group whose largest magnitude is below it is zero
// (0: only an exact zero); use_fit_seed: candidates relative to 3 x the positive-scale fit with
// levels 0..4 (else to the largest magnitude); candidates is = -n_is..n_is with step; refine.
template <class F>
struct lattice_search {
    static constexpr int G = F::G;
    static constexpr int D = F::D;
    static constexpr int n_sub   = G / D;
    static constexpr int n_signs = G / 8;
    static constexpr int bits    = D == 8 ? 2 : 3;

    const lattice_tables & t;

    // Levels of one sub-group at (id, scale): rounded and clamped, then moved to the nearest listed
    // lattice point when the key is off the lattice. Returns whether the rounded key was on it.
    bool project(const float * v, const float * u, float id, float scale, int8_t * L) const {
        int key = 0;
        for (int k = 0; k < D; ++k) {
            int l = nearest_integer(0.5f * (id * v[k] - 1.0f));
            l     = l > F::Lmax ? F::Lmax : l < 0 ? 0 : l;
            L[k]  = (int8_t) l;
            key |= l << (bits * k);
        }
        const int32_t g = t.map[key];
        if (g >= 0) {
            return true;
        }
        const uint16_t * list = t.neighbours - g - 1;
        if (D == 8) {
            best_lattice_neighbour_q2xs(list, t.grid, v, u, scale, L);
        } else {
            best_lattice_neighbour_q3xs(list, t.grid, v, u, scale, L);
        }
        return false;
    }

    static void sums(const float * v, const float * w, const int8_t * L, float & sumqx, float & sumq2) {
        sumqx = 0.0f;
        sumq2 = 0.0f;
        for (int i = 0; i < G; ++i) {
            const float q = (float) (2 * L[i] + 1);
            sumqx += w[i] * v[i] * q;
            sumq2 += w[i] * q * q;
        }
    }

    // One attempt with weights w. False when no candidate scale is accepted (all weights zero,
    // weighted values zero, or products out of float range): the caller then retries.
    bool fit(const float * x, const float * w, lattice_group & out) const {
        float   v[G];
        float   u[G];
        int8_t  L[G]  = {};
        int8_t  Lc[G];
        bool    on[n_sub]  = {};
        bool    onc[n_sub];
        uint8_t signs[n_signs];

        for (int s = 0; s < n_signs; ++s) {
            const float * xs   = x + 8 * s;
            uint8_t       byte = 0;
            for (int j = 0; j < 8; ++j) {
                if (xs[j] >= 0.0f) {
                    v[8 * s + j] = xs[j];
                } else {
                    v[8 * s + j] = -xs[j];
                    byte |= (uint8_t) (1u << j);
                }
            }
            if (F::is_parity && (__builtin_popcount(byte) & 1)) {
                // Flip the cheapest element: it keeps its sign and fits with a negative magnitude.
                int   imin = 0;
                float emin = w[8 * s] * xs[0] * xs[0];
                for (int j = 1; j < 8; ++j) {
                    const float e = w[8 * s + j] * xs[j] * xs[j];
                    if (e < emin) {
                        emin = e;
                        imin = j;
                    }
                }
                v[8 * s + imin] = -v[8 * s + imin];
                byte ^= (uint8_t) (1u << imin);
            }
            signs[s] = byte;
        }

        float max = v[0];
        for (int i = 1; i < G; ++i) {
            max = v[i] > max ? v[i] : max;
        }
        if (F::zero_eps > 0.0f ? max < F::zero_eps : max == 0.0f) {
            out = lattice_group{};
            return true;
        }
        for (int i = 0; i < G; ++i) {
            u[i] = sqrtf(w[i]);
        }

        float range = max;
        if (F::use_fit_seed) {
            uint8_t Lfit[G];
            range = 3.0f * fit_positive_scale(G, 4, v, w, Lfit);
        }

        float best     = 0.0f;
        float scale    = 0.0f;
        bool  accepted = false;
        for (int is = -F::n_is; is <= F::n_is; ++is) {
            const float id = (F::T + F::step * (float) is) / range;
            const float c  = 1.0f / id;
            for (int k = 0; k < n_sub; ++k) {
                onc[k] = project(v + D * k, u + D * k, id, c, Lc + D * k);
            }
            float sumqx, sumq2;
            sums(v, w, Lc, sumqx, sumq2);
            if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
                scale    = sumqx / sumq2;
                best     = scale * sumqx;
                accepted = true;
                memcpy(L, Lc, sizeof(L));
                memcpy(on, onc, sizeof(on));
            }
        }
        if (!accepted) {
            return false;
        }

        if (scale > 0.0f) {
            bool any_off = false;
            for (int k = 0; k < n_sub; ++k) {
                any_off |= !on[k];
            }
            if (F::refine == lattice_refine::all || any_off) {
                const float id = 1.0f / scale;
                for (int k = 0; k < n_sub; ++k) {
                    if (F::refine == lattice_refine::off_lattice && on[k]) {
                        continue;
                    }
                    project(v + D * k, u + D * k, id, scale, L + D * k);
                }
                float sumqx, sumq2;
                sums(v, w, L, sumqx, sumq2);
                if (sumq2 > 0.0f) {
                    scale = sumqx / sumq2;
                }
            }
        }

        if (scale < 0.0f) {
            // Flipping all eight signs of a group keeps the parity even.
            scale = -scale;
            for (int s = 0; s < n_signs; ++s) {
                signs[s] ^= 0xFF;
            }
        }
        if (!(scale <= 3.4028235e38f)) {
            return false; // NaN or infinite from overflowing sums
        }

        for (int k = 0; k < n_sub; ++k) {
            int key = 0;
            for (int j = 0; j < D; ++j) {
                key |= L[D * k + j] << (bits * j);
            }
            const int32_t g = t.map[key];
            if (g < 0) {
                printf("Oops: found point %u not on grid:", (unsigned) key);
                for (int j = 0; j < D; ++j) {
                    printf(" %d", L[D * k + j]);
                }
                printf("\n");
                GGML_ASSERT(false);
            }
            out.index[k] = (uint16_t) g;
        }
        memcpy(out.signs, signs, sizeof(signs));
        GGML_ASSERT(scale >= 0);
        out.scale = scale;
        return true;
    }

    // The group of values x with weights w. When the weighted fit accepts nothing, the values are
    // fitted again unweighted after scaling them by a power of two into [1, 2), which is exact and
    // keeps tiny and huge groups inside the float range; if even that fails the group is zero.
    void quantize(const float * x, const float * w, lattice_group & out) const {
        if (fit(x, w, out)) {
            return;
        }
        float amax = 0.0f;
        for (int i = 0; i < G; ++i) {
            amax = fabsf(x[i]) > amax ? fabsf(x[i]) : amax;
        }
        const int e = ilogbf(amax);
        float     xn[G];
        float     ones[G];
        for (int i = 0; i < G; ++i) {
            xn[i]   = ldexpf(x[i], -e);
            ones[i] = 1.0f;
        }
        if (fit(xn, ones, out)) {
            out.scale = ldexpf(out.scale, e);
            if (out.scale <= 3.4028235e38f) {
                return;
            }
        }
        out = lattice_group{};
    }
};

// Searches the NG groups of G values of a super-block, hands each settled group to store(g, group)
// and returns the largest group scale (0 when every group is zero).
template <class F, int NG, class Store>
float lattice_search_groups(const lattice_search<F> & search, const float * xs, const float * w,
                            lattice_group (&groups)[NG], Store store) {
    float max_scale = 0.0f;
    for (int g = 0; g < NG; ++g) {
        search.quantize(xs + F::G * g, w + F::G * g, groups[g]);
        store(g, groups[g]);
        max_scale = groups[g].scale > max_scale ? groups[g].scale : max_scale;
    }
    return max_scale;
}

// Per super-block preparation: the values with NaN and infinities replaced by 0 (they have no
// lattice value; the row stays usable), and sigma2 = c x sum of squares / 256.
static inline float lattice_clean_block(const float * x, float * xs, float c) {
    float sumx2 = 0.0f;
    for (int i = 0; i < QK_K; ++i) {
        xs[i] = std::isfinite(x[i]) ? x[i] : 0.0f;
        sumx2 += xs[i] * xs[i];
    }
    return c * sumx2 / QK_K;
}

// The whole-row quantiser of a lattice format as ggml_quantize_chunk calls it: impl quantises one
// row (values, blocks, length, importance) while the tables are held in use.
template <class Block, class Impl>
size_t lattice_quantize_rows(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix,
                             Impl impl) {
    GGML_ASSERT(n_per_row%QK_K == 0);
    const quant_tables_in_use reading; // ggml_quantize_free waits for us
    const int64_t nblock = n_per_row / QK_K;
    Block *       out    = static_cast<Block *>(dst);
    for (int64_t r = 0; r < nrows; ++r) {
        impl(src + r * n_per_row, out + r * nblock, n_per_row, imatrix);
    }
    return (size_t) (nrows * nblock) * sizeof(Block);
}

// The weights of a cleaned super-block: importance x sqrt(sigma2 + x^2) with an importance matrix
// (imatrix, the block's 256 entries), else the format's rule no_matrix(x, sigma2).
template <class Rule>
static inline void lattice_block_weights(const float * xs, const float * imatrix, float sigma2, float * w,
                                         Rule no_matrix) {
    for (int i = 0; i < QK_K; ++i) {
        w[i] = imatrix ? importance_weight(imatrix[i]) * sqrtf(sigma2 + xs[i] * xs[i]) : no_matrix(xs[i], sigma2);
    }
}

// The rule of most formats without an importance matrix: the square of the value.
static inline float lattice_square_weight(float x, float) {
    return x * x;
}

// The super-block scale d0 = max_scale / 31 stored as fp16(d0 x factor), and the 4-bit step of a
// group scale against d0 (not against the stored value).
struct lattice_superblock_scale {
    float d0;
    float id0;

    explicit lattice_superblock_scale(float max_scale) : d0(max_scale / 31), id0(1.0f / d0) {}

    ggml_fp16_t stored(float factor) const { return GGML_FP32_TO_FP16(d0 * factor); }

    int nibble(float scale) const {
        const int l = nearest_integer(0.5f * (id0 * scale - 1.0f));
        return l > 15 ? 15 : l < 0 ? 0 : l;
    }
};
