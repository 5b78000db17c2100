// The IQ2 lattice formats IQ2_XXS and IQ2_XS: their grids and sign tables, dequantisers and dots
// with Q8_K. This generation only reads these formats: their quantiser entries write nothing (no
// caller asks for them as a target type).
//
// The grids are built at compile time by one rule, so they can be reviewed: a point is eight levels
// 0..2 (magnitudes 8, 25, 43), kept only with an even level sum (with the even sign parity these are
// points of the E8 lattice); each grid forces its first rows and its last row, leaves out the other
// points below its last forced first row and above its last row, takes the remaining points nearest
// the origin (squared norm of the coordinates 2l + 1, ties to the smaller key), and lists the chosen
// points in ascending order of their key (byte 0 the least significant base-3 digit).
#include "quants/blocks.h"

#include "simd-avx2.h"

namespace ggml_v3 {
namespace {

constexpr int n_points = 6561; // 3^8

constexpr int level_of(int t, int k) {
    for (; k > 0; --k) {
        t /= 3;
    }
    return t % 3;
}

template <size_t N, size_t F>
constexpr std::array<uint64_t, N> build_grid(const int (&first)[F], int last) {
    bool chosen[n_points] = {};
    bool eligible[n_points] = {};
    int norm[n_points] = {};
    for (int t = 0; t < n_points; ++t) {
        int sum = 0;
        for (int k = 0; k < 8; ++k) {
            const int l = level_of(t, k);
            sum += l;
            norm[t] += (2 * l + 1) * (2 * l + 1);
        }
        eligible[t] = sum % 2 == 0 && t > first[F - 1] && t < last;
    }
    for (size_t f = 0; f < F; ++f) {
        chosen[first[f]] = true;
    }
    chosen[last] = true;
    int need = int(N - F - 1);
    // Every coordinate adds 1, 9 or 25, so the norms are the multiples of 8 from 8 to 200.
    for (int nv = 8; nv <= 200 && need > 0; nv += 8) {
        for (int t = 0; t < n_points && need > 0; ++t) {
            if (eligible[t] && !chosen[t] && norm[t] == nv) {
                chosen[t] = true;
                --need;
            }
        }
    }
    constexpr uint64_t magnitude[3] = {8, 25, 43};
    std::array<uint64_t, N> rows{};
    size_t row = 0;
    for (int t = 0; t < n_points && row < N; ++t) {
        if (chosen[t]) {
            for (int k = 0; k < 8; ++k) {
                rows[row] |= magnitude[level_of(t, k)] << (8 * k);
            }
            ++row;
        }
    }
    return rows;
}

// Base-3 indices (level of byte k times 3^k) of the forced rows.
constexpr int xxs_first[] = {0, 2, 4, 6, 8, 10, 12, 18};        // up to (8,8,43,8,8,8,8,8)
constexpr int xs_first[] = {0, 2, 4, 6, 8, 10, 12, 14};         // up to (43,25,25,8,8,8,8,8)
constexpr int xxs_last = 3 + 81 + 2 * 243 + 2 * 729 + 2 * 2187; // (8,25,8,8,25,43,43,43)
constexpr int xs_last = n_points - 1;                           // eight times 43

constexpr std::array<uint8_t, 128> build_sign_bytes() {
    std::array<uint8_t, 128> s{};
    for (int i = 0; i < 128; ++i) {
        int parity = 0;
        for (int b = 0; b < 7; ++b) {
            parity ^= (i >> b) & 1;
        }
        s[i] = uint8_t(i | parity << 7);
    }
    return s;
}

constexpr std::array<uint64_t, 128> build_sign_vectors(const std::array<uint8_t, 128> & bytes) {
    std::array<uint64_t, 128> v{};
    for (int i = 0; i < 128; ++i) {
        for (int j = 0; j < 8; ++j) {
            v[i] |= uint64_t((bytes[i] >> j) & 1 ? 0xFF : 0x01) << (8 * j);
        }
    }
    return v;
}

constexpr std::array<uint8_t, 128> sign_bytes = build_sign_bytes();

// Eight outputs db · grid[j] of one code, negated where the sign byte says.
void decode8(float db, uint64_t grid, uint8_t sign, float * y) {
    for (int j = 0; j < 8; ++j) {
        const float v = db * float((grid >> (8 * j)) & 0xFF);
        y[j] = (sign >> j) & 1 ? -v : v;
    }
}

// Σ grid · sign · y over the 32 elements of one group, the odd factors applied per half:
// four grid rows and four sign vectors gathered, signs moved onto the activation bytes.
__m256i group_dot(const uint64_t (&grid)[4], const uint64_t (&sv)[4], const int8_t * y, int odd_low, int odd_high) {
    const __m256i g = _mm256_set_epi64x(int64_t(grid[3]), int64_t(grid[2]), int64_t(grid[1]), int64_t(grid[0]));
    const __m256i s = _mm256_set_epi64x(int64_t(sv[3]), int64_t(sv[2]), int64_t(sv[1]), int64_t(sv[0]));
    const __m256i pairs = _mm256_maddubs_epi16(g, _mm256_sign_epi8(load32(y), s));
    return _mm256_madd_epi16(pairs, _mm256_set_m128i(_mm_set1_epi16(int16_t(odd_high)), _mm_set1_epi16(int16_t(odd_low))));
}

// Group g of an IQ2_XXS super-block: A holds the four grid indices, B the four sign indices and
// the scale in its top four bits.
void xxs_words(const block_iq2_xxs & b, int g, uint32_t & A, uint32_t & B) {
    A = b.codes[4 * g] | uint32_t(b.codes[4 * g + 1]) << 16;
    B = b.codes[4 * g + 2] | uint32_t(b.codes[4 * g + 3]) << 16;
}

} // namespace

const std::array<uint64_t, 256> iq2xxs_grid = build_grid<256>(xxs_first, xxs_last);
const std::array<uint64_t, 512> iq2xs_grid = build_grid<512>(xs_first, xs_last);
const std::array<uint8_t, 128> ksigns_iq2xs = sign_bytes;
const std::array<uint64_t, 128> iq2_sign_vectors = build_sign_vectors(sign_bytes);

} // namespace ggml_v3

using namespace ggml_v3;

extern "C" {

void ggml_v3_dequantize_row_iq2_xxs(const void * vx, float * y, int k) {
    const block_iq2_xxs * x = static_cast<const block_iq2_xxs *>(vx);
    for (int i = 0; i < k / QK_K; ++i) {
        const float d = h2f(x[i].scale);
        for (int g = 0; g < 8; ++g, y += 32) {
            uint32_t A, B;
            xxs_words(x[i], g, A, B);
            const float db = (float(B >> 28) + 0.5f) * (0.25f * d);
            for (int l = 0; l < 4; ++l) {
                decode8(db, iq2xxs_grid[(A >> (8 * l)) & 255], ksigns_iq2xs[(B >> (7 * l)) & 127], y + 8 * l);
            }
        }
    }
}

void ggml_v3_dequantize_row_iq2_xs(const void * vx, float * y, int k) {
    const block_iq2_xs * x = static_cast<const block_iq2_xs *>(vx);
    for (int i = 0; i < k / QK_K; ++i) {
        const float d = h2f(x[i].scale);
        for (int g = 0; g < 8; ++g, y += 32) {
            const float db_low = (float(x[i].sub_scales[g] & 15) + 0.5f) * (0.25f * d);
            const float db_high = (float(x[i].sub_scales[g] >> 4) + 0.5f) * (0.25f * d);
            for (int l = 0; l < 4; ++l) {
                const uint16_t code = x[i].codes[4 * g + l];
                decode8(l < 2 ? db_low : db_high, iq2xs_grid[code & 511], ksigns_iq2xs[code >> 9], y + 8 * l);
            }
        }
    }
}

void ggml_v3_vec_dot_iq2_xxs_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_iq2_xxs * x = static_cast<const block_iq2_xxs *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        __m256i acc = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            uint32_t A, B;
            xxs_words(x[i], g, A, B);
            uint64_t grid[4], sv[4];
            for (int l = 0; l < 4; ++l) {
                grid[l] = iq2xxs_grid[(A >> (8 * l)) & 255];
                sv[l] = iq2_sign_vectors[(B >> (7 * l)) & 127];
            }
            const int odd = 2 * int(B >> 28) + 1;
            acc = _mm256_add_epi32(acc, group_dot(grid, sv, y[i].quants + 32 * g, odd, odd));
        }
        sum = __builtin_fmaf(h2f(x[i].scale) * y[i].scale, float(hsum_i32(acc)), sum);
    }
    *s = 0.125f * sum;
}

void ggml_v3_vec_dot_iq2_xs_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_iq2_xs * x = static_cast<const block_iq2_xs *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        __m256i acc = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            uint64_t grid[4], sv[4];
            for (int l = 0; l < 4; ++l) {
                const uint16_t code = x[i].codes[4 * g + l];
                grid[l] = iq2xs_grid[code & 511];
                sv[l] = iq2_sign_vectors[code >> 9];
            }
            const int sc = x[i].sub_scales[g];
            acc = _mm256_add_epi32(acc, group_dot(grid, sv, y[i].quants + 32 * g, 2 * (sc & 15) + 1, 2 * (sc >> 4) + 1));
        }
        sum = __builtin_fmaf(h2f(x[i].scale) * y[i].scale, float(hsum_i32(acc)), sum);
    }
    *s = 0.125f * sum;
}

// This generation has no IQ2 quantiser: the entries exist for the type-traits table and write
// nothing.
void ggml_v3_quantize_row_iq2_xxs(const float *, void *, int) {}
void ggml_v3_quantize_row_iq2_xxs_reference(const float *, void *, int) {}
void ggml_v3_quantize_row_iq2_xs(const float *, void *, int) {}
void ggml_v3_quantize_row_iq2_xs_reference(const float *, void *, int) {}

} // extern "C"

namespace ggml_v3 {
namespace {

// Σ over the eight values of one code of grid[j] · sign_j · y_j, exact.
int code_dot_ref(uint64_t grid, uint8_t sign, const int8_t * y) {
    int sum = 0;
    for (int j = 0; j < 8; ++j) {
        const int v = int((grid >> (8 * j)) & 0xFF) * y[j];
        sum += (sign >> j) & 1 ? -v : v;
    }
    return sum;
}

} // namespace

float vec_dot_iq2_xxs_q8_K_ref(int n, const void * vx, const void * vy) {
    const block_iq2_xxs * x = static_cast<const block_iq2_xxs *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int isum = 0;
        for (int g = 0; g < 8; ++g) {
            uint32_t A, B;
            xxs_words(x[i], g, A, B);
            int part = 0;
            for (int l = 0; l < 4; ++l) {
                part += code_dot_ref(iq2xxs_grid[(A >> (8 * l)) & 255], ksigns_iq2xs[(B >> (7 * l)) & 127],
                                     y[i].quants + 32 * g + 8 * l);
            }
            isum += (2 * int(B >> 28) + 1) * part;
        }
        sum += h2f(x[i].scale) * y[i].scale * float(isum);
    }
    return 0.125f * sum;
}

float vec_dot_iq2_xs_q8_K_ref(int n, const void * vx, const void * vy) {
    const block_iq2_xs * x = static_cast<const block_iq2_xs *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int isum = 0;
        for (int g = 0; g < 8; ++g) {
            for (int l = 0; l < 4; ++l) {
                const uint16_t code = x[i].codes[4 * g + l];
                const int sc = l < 2 ? x[i].sub_scales[g] & 15 : x[i].sub_scales[g] >> 4;
                isum += (2 * sc + 1) * code_dot_ref(iq2xs_grid[code & 511], ksigns_iq2xs[code >> 9], y[i].quants + 32 * g + 8 * l);
            }
        }
        sum += h2f(x[i].scale) * y[i].scale * float(isum);
    }
    return 0.125f * sum;
}

} // namespace ggml_v3
