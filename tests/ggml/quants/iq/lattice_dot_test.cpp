// The lattice dot products against Q8_K, bit for bit against a scalar model of the lane arithmetic:
// each value's code is its grid byte with its sign, each lane (positions 4k..4k+3 of a 32-value
// group) gets its odd multiplier, one FMA per block, the fixed reduction, the constant factor last;
// IQ1 adds its shift term. The dequantisers are checked against the same decoding of the fields.
// Blocks are random bytes with a sane scale, so every field is exercised.
#include "ggml-quants.h"
#include "iq/iq-blocks.h"
#include "iq/lattice-grids.h"
#include "../dot_model.h"
#include "../quants_test_util.h"
#include "test-names.h"

#include <cstring>
#include <vector>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

// The calls below pass 0 for the three size_t strides and 1 for the last argument, as each
// computes a single result.
typedef void (*vec_dot_fn)(int, float *, size_t, const void *, size_t, const void *, size_t, int);

// Byte 0 is the lowest byte of the row. The result is signed, which the IQ1 grid values need; the
// IQ2 and IQ3 decoders cast it back to uint8_t to get a magnitude. The 32-bit IQ3 rows widen on
// the call, so j must stay below 4 for them.
int8_t grid_byte(uint64_t row, int j) {
    return (int8_t) (row >> (8 * j));
}

// Bit j set means negative: magnitude 25 with sign byte 00000100b gives -25 at j = 2 and 25
// elsewhere.
int signed_code(int magnitude, int sign_byte, int j) {
    return (sign_byte >> j) & 1 ? -magnitude : magnitude;
}

// Codes and multipliers of one block (256 values); returns S / the weight scale part.
struct block_codes {
    int   q[256];
    // Odd multiplier 2s + 1 of the group's stored scale s, repeated for every value so that the
    // model needs no knowledge of group sizes.
    int   mult[256];
    float xd; // the block's weight scale as float
};

float half(ggml_fp16_t h) {
    // Reads ggml's global half table, so that table must be filled before any decoder here runs.
    return ggml_table_f32_f16[h];
}

void codes_iq2_xxs(const uint8_t * p, block_codes & c) {
    const block_iq2_xxs & x = *reinterpret_cast<const block_iq2_xxs *>(p);
    c.xd = half(x.d);
    for (int ib = 0; ib < 8; ++ib) {
        uint32_t aux[2];
        // Each group of 32 values has two 32-bit words. The first holds four 8-bit grid indices,
        // the second four 7-bit sign indices and, in the top four bits, the scale: 4 * 7 + 4 = 32.
        memcpy(aux, x.qs + 4 * ib, 8);
        for (int k = 0; k < 4; ++k) {
            const uint64_t row  = iq2xxs_grid[(aux[0] >> (8 * k)) & 255];
            // Seven stored bits select a byte of eight signs from the table, so the eighth sign is
            // implied by the others and not stored.
            const int      sign = ksigns_iq2xs[(aux[1] >> (7 * k)) & 127];
            for (int j = 0; j < 8; ++j) {
                const int i = 32 * ib + 8 * k + j;
                c.q[i]      = signed_code((uint8_t) grid_byte(row, j), sign, j);
                // A stored scale of 5 gives 11, and the range is 1..31.
                c.mult[i]   = 2 * (int) (aux[1] >> 28) + 1;
            }
        }
    }
}

void codes_iq2_xs(const uint8_t * p, block_codes & c) {
    const block_iq2_xs & x = *reinterpret_cast<const block_iq2_xs *>(p);
    c.xd = half(x.d);
    for (int e = 0; e < 32; ++e) {
        // The low 9 bits of an entry are the grid index (0..511) and the top 7 the sign index.
        const uint64_t row = iq2xs_grid[x.qs[e] & 511];
        for (int j = 0; j < 8; ++j) {
            const int i = 8 * e + j;
            c.q[i]      = signed_code((uint8_t) grid_byte(row, j), ksigns_iq2xs[x.qs[e] >> 9], j);
            // One scale byte covers 32 values, low nibble first. Value 52 has i / 32 = 1 and i %
            // 32 = 20, so it reads the high nibble of scales[1].
            c.mult[i]   = 2 * ((x.scales[i / 32] >> (i % 32 < 16 ? 0 : 4)) & 15) + 1;
        }
    }
}

void codes_iq2_s(const uint8_t * p, block_codes & c) {
    const block_iq2_s & x = *reinterpret_cast<const block_iq2_s *>(p);
    c.xd = half(x.d);
    for (int e = 0; e < 32; ++e) {
        // A 10-bit grid index in two places: the low byte in qs and two more bits in qh, four
        // entries to a byte. Entry 6 takes bits 4..5 of qh[1], and a 2 there adds 512.
        const uint64_t row = iq2s_grid[x.qs[e] + ((x.qh[e / 4] >> (2 * (e % 4))) & 3) * 256];
        for (int j = 0; j < 8; ++j) {
            const int i = 8 * e + j;
            // The second half of qs holds full sign bytes, one per grid row, so no sign table is
            // involved.
            c.q[i]      = signed_code((uint8_t) grid_byte(row, j), x.qs[32 + e], j);
            c.mult[i]   = 2 * ((x.scales[i / 32] >> (i % 32 < 16 ? 0 : 4)) & 15) + 1;
        }
    }
}

void codes_iq3_xxs(const uint8_t * p, block_codes & c) {
    const block_iq3_xxs & x = *reinterpret_cast<const block_iq3_xxs *>(p);
    c.xd = half(x.d);
    for (int ib = 0; ib < 8; ++ib) {
        uint32_t aux;
        // The first 64 bytes of qs are grid indices; after them comes one 32-bit word per group
        // with four 7-bit sign indices and the scale on top.
        memcpy(&aux, x.qs + 64 + 4 * ib, 4);
        for (int k = 0; k < 8; ++k) {
            const uint32_t row  = iq3xxs_grid[x.qs[8 * ib + k]];
            // A grid row covers only four values here, so two neighbouring rows share a sign byte.
            // Row k = 5 uses sign field 2 (bits 14..20) and, being odd, signs 4..7 of it.
            const int      sign = ksigns_iq2xs[(aux >> (7 * (k / 2))) & 127];
            for (int j = 0; j < 4; ++j) {
                const int i = 32 * ib + 4 * k + j;
                c.q[i]      = signed_code((uint8_t) grid_byte(row, j), sign, 4 * (k % 2) + j);
                c.mult[i]   = 2 * (int) (aux >> 28) + 1;
            }
        }
    }
}

void codes_iq3_s(const uint8_t * p, block_codes & c) {
    const block_iq3_s & x = *reinterpret_cast<const block_iq3_s *>(p);
    c.xd = half(x.d);
    for (int ib = 0; ib < 8; ++ib) {
        for (int k = 0; k < 8; ++k) {
            // Bit k of qh[ib] is the ninth bit of the grid index, which gives a range of 0..511.
            const uint32_t row = iq3s_grid[x.qs[8 * ib + k] + ((x.qh[ib] >> k) & 1) * 256];
            for (int j = 0; j < 4; ++j) {
                const int i = 32 * ib + 4 * k + j;
                c.q[i]      = signed_code((uint8_t) grid_byte(row, j), x.signs[4 * ib + k / 2], 4 * (k % 2) + j);
                // One nibble per 32 values, two groups to a byte: group 3 reads the high nibble of
                // scales[1].
                c.mult[i]   = 2 * ((x.scales[ib / 2] >> (4 * (ib % 2))) & 15) + 1;
            }
        }
    }
}

// IQ1: q is the signed grid value; shift[i] the shift sign of value i.
void codes_iq1_s(const uint8_t * p, block_codes & c, int * shift) {
    const block_iq1_s & x = *reinterpret_cast<const block_iq1_s *>(p);
    c.xd = half(x.d);
    for (int ib = 0; ib < 8; ++ib) {
        for (int k = 0; k < 4; ++k) {
            // The 16 bits of qh[ib] are four 3-bit high parts of grid indices, a 3-bit scale at
            // bit 12 and the shift sign at bit 15. With the byte from qs an index has 11 bits,
            // 0..2047.
            const uint64_t row = iq1s_grid[x.qs[4 * ib + k] + ((x.qh[ib] >> (3 * k)) & 7) * 256];
            for (int j = 0; j < 8; ++j) {
                const int i = 32 * ib + 8 * k + j;
                c.q[i]      = grid_byte(row, j);
                c.mult[i]   = 2 * ((x.qh[ib] >> 12) & 7) + 1;
                shift[i]    = x.qh[ib] & 0x8000 ? -1 : 1;
            }
        }
    }
}

void codes_iq1_m(const uint8_t * p, block_codes & c, int * shift) {
    const block_iq1_m & x = *reinterpret_cast<const block_iq1_m *>(p);
    uint16_t sc[4];
    memcpy(sc, x.scales, 8);
    // The half factor is spread over the top nibbles of the four scale words, lowest nibble in
    // sc[0]. For 0x3400 the words carry 0, 0, 4 and 3. The lower 12 bits of each word are left for
    // the scales.
    c.xd = half((ggml_fp16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0xF0) | ((sc[2] >> 4) & 0xF00) | (sc[3] & 0xF000)));
    for (int g = 0; g < 32; ++g) {
        // One qh byte serves two rows of eight values, a nibble each: three high bits of the grid
        // index, then the shift sign.
        const int      qh  = x.qh[g / 2];
        const int      sub = g / 2; // 16-value sub-block
        const uint64_t row = iq1s_grid[x.qs[g] + ((qh >> (4 * (g % 2))) & 7) * 256];
        for (int j = 0; j < 8; ++j) {
            const int i = 8 * g + j;
            c.q[i]      = grid_byte(row, j);
            // Four 3-bit scales to a word, one per 16 values: sub-block 6 reads bits 6..8 of
            // sc[1].
            c.mult[i]   = 2 * ((sc[sub / 4] >> (3 * (sub % 4))) & 7) + 1;
            shift[i]    = (qh >> (4 * (g % 2) + 3)) & 1 ? -1 : 1;
        }
    }
}

// The model's result for nb blocks of weight bytes w (block_bytes each) against y.
float model_dot(const char * type, const uint8_t * w, size_t block_bytes, const block_q8_K * y, int nb) {
    const std::string t = type;
    lane_model        A, A2;
    float             C = 0.0f;
    // The constant that remains once the half steps are pulled out of the scale. IQ2 decodes with
    // (s + 0.5) * 0.25, which is (2s + 1) * 0.125, and IQ3_XXS with (s + 0.5) * 0.5, which is (2s
    // + 1) * 0.25. Formats that don't set it keep 1.
    float             F = 1.0f;
    for (int b = 0; b < nb; ++b) {
        block_codes    c;
        int            shift[256];
        const uint8_t * p = w + b * block_bytes;
        if (t == "iq2_xxs") { codes_iq2_xxs(p, c); F = 0.125f; }
        if (t == "iq2_xs") { codes_iq2_xs(p, c); F = 0.125f; }
        if (t == "iq2_s") { codes_iq2_s(p, c); F = 0.125f; }
        if (t == "iq3_xxs") { codes_iq3_xxs(p, c); F = 0.25f; }
        if (t == "iq3_s") codes_iq3_s(p, c);
        if (t == "iq1_s") codes_iq1_s(p, c, shift);
        if (t == "iq1_m") codes_iq1_m(p, c, shift);
        const float S = t == "iq1_m" ? y[b].d * c.xd : c.xd * y[b].d;
        A.add_block(S, c.q, y[b].qs, c.mult, 256);
        if (t == "iq1_s") {
            int T = 0;
            for (int ib = 0; ib < 8; ++ib) {
                // Scale and shift sign are constant over 32 values in IQ1_S, so the first value of
                // a group speaks for all of it, and two of the 16-value sums in bsums replace a
                // pass over the codes.
                T += c.mult[32 * ib] * shift[32 * ib] * (y[b].bsums[2 * ib] + y[b].bsums[2 * ib + 1]);
            }
            C = C + (float) T * S;
        }
        if (t == "iq1_m") {
            // In IQ1_M the shift sign can change every eight values, finer than the sums in bsums.
            // The shift term is therefore a second full dot product, with shift times multiplier
            // as the code and a multiplier of 1, in its own set of lanes.
            int ones[256];
            for (int i = 0; i < 256; ++i) ones[i] = shift[i] * c.mult[i];
            int unit[256];
            for (int i = 0; i < 256; ++i) unit[i] = 1;
            A2.add_block(S, ones, y[b].qs, unit, 256);
        }
    }
    // The shift is an eighth of a grid unit, so the factor belongs to that term alone and is
    // applied once, after the sums are complete.
    if (t == "iq1_s") return A.hsum8() + 0.125f * C;
    if (t == "iq1_m") return A.hsum8() + 0.125f * A2.hsum8();
    return F * A.hsum8();
}

typedef void (*dequantize_fn)(const void *, float *, int64_t);

struct dot_case {
    // The name also selects the decoder by string comparison, in model_dot and in the dequantise
    // test. A new row needs a branch in both, or the codes are read without having been set.
    const char *  name;
    size_t        block_bytes;
    vec_dot_fn    dot;
    size_t        d_offset; // byte offset of the fp16 scale (IQ1_M: none, its nibbles are set apart)
    dequantize_fn dequantize;
};

TEST_ROW_NAME(dot_case, name)

const dot_case k_dots[] = {
    {"iq2_xxs", 66, ggml_vec_dot_iq2_xxs_q8_K, 0, dequantize_row_iq2_xxs},
    {"iq2_xs", 74, ggml_vec_dot_iq2_xs_q8_K, 0, dequantize_row_iq2_xs},
    {"iq2_s", 82, ggml_vec_dot_iq2_s_q8_K, 0, dequantize_row_iq2_s},
    {"iq3_xxs", 98, ggml_vec_dot_iq3_xxs_q8_K, 0, dequantize_row_iq3_xxs},
    {"iq3_s", 110, ggml_vec_dot_iq3_s_q8_K, 0, dequantize_row_iq3_s},
    {"iq1_s", 50, ggml_vec_dot_iq1_s_q8_K, 0, dequantize_row_iq1_s},
    {"iq1_m", 56, ggml_vec_dot_iq1_m_q8_K, 48, dequantize_row_iq1_m},
};

std::vector<uint8_t> random_blocks(const dot_case & c, int nb, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> scale(0.001f, 0.5f);
    std::vector<uint8_t>                  w(nb * c.block_bytes);
    // Random bytes are enough for the index, sign and scale fields, because each is masked to the
    // range of its table. The half factor is overwritten below, since random bits there could be a
    // NaN or an infinity.
    for (auto & v : w) v = (uint8_t) rng();
    for (int b = 0; b < nb; ++b) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(scale(rng));
        uint8_t *         p = w.data() + b * c.block_bytes;
        if (std::string(c.name) == "iq1_m") {
            for (int i = 0; i < 4; ++i) {
                uint16_t word;
                memcpy(&word, p + 48 + 2 * i, 2);
                // The reverse of the gathering in codes_iq1_m: nibble i of the half goes to the
                // top of word i, and the 12 bits of scales below it keep their random value.
                word = (uint16_t) ((word & 0x0FFF) | ((h >> (4 * i)) & 0xF) << 12);
                memcpy(p + 48 + 2 * i, &word, 2);
            }
        } else {
            memcpy(p + c.d_offset, &h, 2);
        }
    }
    return w;
}

std::vector<block_q8_K> random_q8_K(int nb, uint32_t seed) {
    std::mt19937                       rng(seed);
    std::uniform_int_distribution<int> code(-127, 127);
    std::vector<block_q8_K>            y(nb);
    for (auto & b : y) {
        b.d = std::uniform_real_distribution<float>(-0.05f, 0.05f)(rng);
        for (int g = 0; g < 16; ++g) {
            int s = 0;
            for (int j = 0; j < 16; ++j) {
                b.qs[16 * g + j] = (int8_t) code(rng);
                s += b.qs[16 * g + j];
            }
            // The sums must agree with the codes, because the IQ1_S model takes its shift term
            // from them. At most 16 * 127 = 2032 in size, they fit int16_t.
            b.bsums[g] = (int16_t) s;
        }
    }
    return y;
}

class LatticeDot : public ::testing::TestWithParam<dot_case> {};

TEST_P(LatticeDot, MatchesTheLaneModelBitForBit) {
    const dot_case & c = GetParam();
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        // Seeds 1, 2 and 3 give two, three and one blocks, so the runs cover adding up over blocks
        // as well as a single one.
        const int                     nb = 1 + (int) (seed % 3);
        const std::vector<uint8_t>    w  = random_blocks(c, nb, seed);
        const std::vector<block_q8_K> y  = random_q8_K(nb, 100 + seed);
        float                         s  = -1.0f;
        c.dot(256 * nb, &s, 0, w.data(), 0, y.data(), 0, 1);
        const float want = model_dot(c.name, w.data(), c.block_bytes, y.data(), nb);
        // Exact equality is intended: the model repeats the order of the float operations, so even
        // a change in the last bit fails.
        ASSERT_EQ(s, want) << "seed " << seed << " blocks " << nb;
    }
}

// The dequantisers give each value as the format defines it from the same codes: the group step
// times the signed grid byte (IQ2, IQ3), or (grid value + shift) times d (2s + 1) (IQ1).
TEST_P(LatticeDot, DequantiseMatchesTheCodes) {
    const dot_case &           c = GetParam();
    const std::string          t = c.name;
    const int                  nb = 3;
    const std::vector<uint8_t> w  = random_blocks(c, nb, 77);
    // One element more than three blocks need. It must keep its value although the count passed
    // next is 868, which would start a fourth block.
    std::vector<float>         y(256 * nb + 1, 12345.0f);
    c.dequantize(w.data(), y.data(), 256 * nb + 100); // a partial block is not decoded
    EXPECT_EQ(y[256 * nb], 12345.0f);
    for (int b = 0; b < nb; ++b) {
        block_codes codes;
        int         shift[256];
        const uint8_t * p = w.data() + b * c.block_bytes;
        if (t == "iq2_xxs") codes_iq2_xxs(p, codes);
        if (t == "iq2_xs") codes_iq2_xs(p, codes);
        if (t == "iq2_s") codes_iq2_s(p, codes);
        if (t == "iq3_xxs") codes_iq3_xxs(p, codes);
        if (t == "iq3_s") codes_iq3_s(p, codes);
        if (t == "iq1_s") codes_iq1_s(p, codes, shift);
        if (t == "iq1_m") codes_iq1_m(p, codes, shift);
        for (int i = 0; i < 256; ++i) {
            // Recovers the stored scale from the multiplier, 11 back to 5, so that the expected
            // value can be formed with the same float steps as the decoder.
            const float nib = (float) ((codes.mult[i] - 1) / 2);
            float       want;
            if (t == "iq3_xxs") {
                want = ((nib + 0.5f) * codes.xd * 0.5f) * (float) codes.q[i];
            } else if (t == "iq3_s") {
                want = ((float) codes.mult[i] * codes.xd) * (float) codes.q[i];
            } else if (t == "iq1_s" || t == "iq1_m") {
                // Grid value -1 with a positive shift becomes -0.875 before scaling.
                want = ((float) codes.q[i] + (shift[i] < 0 ? -0.125f : 0.125f)) * (codes.xd * (float) codes.mult[i]);
            } else {
                want = ((nib + 0.5f) * codes.xd * 0.25f) * (float) codes.q[i];
            }
            ASSERT_EQ(y[256 * b + i], want) << "block " << b << " value " << i;
        }
    }
}

// Whole blocks only: below one block the result is 0, and 300 values use one block.
TEST_P(LatticeDot, PartialBlocksAreIgnored) {
    const dot_case &              c = GetParam();
    const std::vector<uint8_t>    w = random_blocks(c, 2, 7);
    const std::vector<block_q8_K> y = random_q8_K(2, 8);
    // The two results start from different values, so they can't come out equal just because
    // neither call wrote anything.
    float                         s = -1.0f, one = -2.0f;
    c.dot(200, &s, 0, w.data(), 0, y.data(), 0, 1);
    EXPECT_EQ(s, 0.0f);
    c.dot(300, &s, 0, w.data(), 0, y.data(), 0, 1);
    c.dot(256, &one, 0, w.data(), 0, y.data(), 0, 1);
    EXPECT_EQ(s, one);
}

INSTANTIATE_TEST_SUITE_P(Lattice, LatticeDot, ::testing::ValuesIn(k_dots), test_names::param_name);

// An IQ1_S block of all-zero points (index 1029) contributes only its shift term.
TEST(LatticeDot, Iq1sZeroPointsGiveOnlyTheShift) {
    block_iq1_s x{};
    x.d = ggml_fp32_to_fp16(0.25f);
    // 1029 is 4 * 256 + 5, so qs gets 5 and the 3-bit high part is 4.
    for (int g = 0; g < 32; ++g) x.qs[g] = 1029 & 255;
    for (int ib = 0; ib < 8; ++ib) {
        // The octal 01111 has one bit at the foot of each 3-bit field, so the product copies 4
        // into all four of them. The scale then runs from 0 to 7 over the groups, and odd groups
        // get the negative shift.
        x.qh[ib] = (uint16_t) ((1029 >> 8) * 01111 | (ib % 8) << 12 | (ib % 2 ? 0x8000 : 0));
    }
    const std::vector<block_q8_K> y = random_q8_K(1, 3);
    int                           T = 0;
    for (int ib = 0; ib < 8; ++ib) {
        // Group 3, for instance, counts its two sums with -7: scale 3 gives 2 * 3 + 1, and being
        // odd it is negative.
        T += (2 * ib + 1) * (ib % 2 ? -1 : 1) * (y[0].bsums[2 * ib] + y[0].bsums[2 * ib + 1]);
    }
    float s;
    ggml_vec_dot_iq1_s_q8_K(256, &s, 0, &x, 0, y.data(), 0, 1);
    EXPECT_EQ(s, 0.125f * ((float) T * (0.25f * y[0].d)));
}

// Quantise with the library, dot with Q8_K activations: close to the float dot of the dequantised
// weights with the dequantised activations (the products are exact; the float sums differ).
TEST(LatticeDot, AgreesWithDequantisedFloats) {
    struct t { ggml_type type; size_t bytes; vec_dot_fn dot; void (*deq)(const void *, float *, int64_t); };
    const t types[] = {
        {GGML_TYPE_IQ2_XXS, 66, ggml_vec_dot_iq2_xxs_q8_K, [](const void * x, float * y, int64_t k) { dequantize_row_iq2_xxs((const block_iq2_xxs *) x, y, k); }},
        {GGML_TYPE_IQ2_XS, 74, ggml_vec_dot_iq2_xs_q8_K, [](const void * x, float * y, int64_t k) { dequantize_row_iq2_xs((const block_iq2_xs *) x, y, k); }},
        {GGML_TYPE_IQ2_S, 82, ggml_vec_dot_iq2_s_q8_K, [](const void * x, float * y, int64_t k) { dequantize_row_iq2_s((const block_iq2_s *) x, y, k); }},
        {GGML_TYPE_IQ3_XXS, 98, ggml_vec_dot_iq3_xxs_q8_K, [](const void * x, float * y, int64_t k) { dequantize_row_iq3_xxs((const block_iq3_xxs *) x, y, k); }},
        {GGML_TYPE_IQ3_S, 110, ggml_vec_dot_iq3_s_q8_K, [](const void * x, float * y, int64_t k) { dequantize_row_iq3_s((const block_iq3_s *) x, y, k); }},
        {GGML_TYPE_IQ1_S, 50, ggml_vec_dot_iq1_s_q8_K, [](const void * x, float * y, int64_t k) { dequantize_row_iq1_s((const block_iq1_s *) x, y, k); }},
        {GGML_TYPE_IQ1_M, 56, ggml_vec_dot_iq1_m_q8_K, [](const void * x, float * y, int64_t k) { dequantize_row_iq1_m((const block_iq1_m *) x, y, k); }},
    };
    const int                n  = 1024;
    const std::vector<float> xw = random_row(n, 51);
    const std::vector<float> xa = random_row(n, 52);
    // A uniform imatrix is passed to all types because some of them refuse to quantise without
    // one.
    const std::vector<float> im(n, 1.0f);
    std::vector<block_q8_K>  a(n / 256);
    quantize_row_q8_K(xa.data(), a.data(), n);
    std::vector<float> fa(n);
    // The activations are decoded again so that the reference carries the same Q8_K rounding as
    // the dot product, and only the float summation can differ.
    dequantize_row_q8_K(a.data(), fa.data(), n);
    for (const t & ty : types) {
        std::vector<uint8_t> q(n / 256 * ty.bytes);
        ggml_quantize_chunk(ty.type, xw.data(), q.data(), 0, 1, n, im.data());
        std::vector<float> fw(n);
        ty.deq(q.data(), fw.data(), n);
        double ref = 0, mag = 0;
        for (int i = 0; i < n; ++i) {
            ref += (double) fw[i] * fa[i];
            // The sum of absolute products sets the tolerance. Positive and negative terms may
            // nearly cancel, and a bound relative to the result itself would then be far too
            // tight. At mag 100 the allowed difference is 0.001001, and the fixed 1e-6 covers a
            // mag close to zero.
            mag += std::fabs((double) fw[i] * fa[i]);
        }
        float s;
        ty.dot(n, &s, 0, q.data(), 0, a.data(), 0, 1);
        EXPECT_NEAR(s, ref, 1e-5 * mag + 1e-6) << ggml_type_name(ty.type);
    }
}

} // namespace
