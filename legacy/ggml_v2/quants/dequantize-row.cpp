// The dequantisers of the v2 block types in both layouts (Q8_0 serves both; the activation formats
// Q8_1 and Q8_1B have none). Offset codes are one product, (q - offset) * d; the types with a minimum
// are one fused multiply-add, q * d + m. Half scales are read through the library's table.
#include "quants/v2-blocks.h"

namespace ggml_v2 {
namespace {

// Values of one block from its codes in row order.
template <int QK> void scale_codes(const int * q, int offset, float d, float * y) {
    // Offset codes are unsigned, and subtracting the offset as an integer is exact, so the product
    // is the only rounding. With offset 8 and d = 0.5, code 3 gives (3 - 8) * 0.5 = -2.5.
    for (int j = 0; j < QK; ++j) {
        y[j] = float(q[j] - offset) * d;
    }
}

// Codes here start at the block's minimum, so no offset is taken off: code 0 gives m itself. A
// separate multiply and add would round twice and could differ in the last bit. With d = 0.5 and m
// = -1, code 3 gives 0.5.
template <int QK> void scale_codes_min(const int * q, float d, float m, float * y) {
    for (int j = 0; j < QK; ++j) {
        y[j] = __builtin_fmaf(float(q[j]), d, m);
    }
}

// Bit j belongs to value j in both layouts, so q must already hold the low nibbles in row order. A
// nibble of 5 whose bit is set becomes 5 + 16 = 21.
void add_fifth_bits(uint32_t h, int * q) {
    for (int j = 0; j < 32; ++j) {
        q[j] |= int((h >> j) & 1) << 4;
    }
}

// k counts values, and k / QK4_0 drops a remainder, so a partial last block would leave its values
// in y unwritten.
template <layout L> void q4_0_rows(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q4_0 *>(vx);
    int q[32];
    for (int i = 0; i < k / QK4_0; ++i) {
        unpack_nibbles<L, 32>(x[i].qs, q);
        scale_codes<32>(q, 8, x[i].d, y + i * 32);
    }
}

template <layout L> void q4_1_rows(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q4_1 *>(vx);
    int q[32];
    for (int i = 0; i < k / QK4_1; ++i) {
        unpack_nibbles<L, 32>(x[i].qs, q);
        scale_codes_min<32>(q, x[i].d, x[i].m, y + i * 32);
    }
}

template <layout L> void q5_0_rows(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q5_0 *>(vx);
    int q[32];
    for (int i = 0; i < k / QK5_0; ++i) {
        unpack_nibbles<L, 32>(x[i].qs, q);
        // The fifth bits are ORed into q, so this has to follow the unpacking, which refills q for
        // each block.
        add_fifth_bits(load_qh(x[i].qh), q);
        // Offset 16 centres the five-bit codes: 0..31 become -16..15.
        scale_codes<32>(q, 16, h2f(x[i].d), y + i * 32);
    }
}

template <layout L> void q5_1_rows(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q5_1 *>(vx);
    int q[32];
    for (int i = 0; i < k / QK5_1; ++i) {
        unpack_nibbles<L, 32>(x[i].qs, q);
        add_fifth_bits(load_qh(x[i].qh), q);
        scale_codes_min<32>(q, h2f(x[i].d), h2f(x[i].m), y + i * 32);
    }
}

} // namespace
} // namespace ggml_v2

using ggml_v2::layout;

void ggml_v2_dequantize_row_q4_0(const void * x, float * y, int k) { ggml_v2::q4_0_rows<layout::newer>(x, y, k); }
void ggml_v2_dequantize_row_q4_1(const void * x, float * y, int k) { ggml_v2::q4_1_rows<layout::newer>(x, y, k); }
void ggml_v2_dequantize_row_q5_0(const void * x, float * y, int k) { ggml_v2::q5_0_rows<layout::newer>(x, y, k); }
void ggml_v2_dequantize_row_q5_1(const void * x, float * y, int k) { ggml_v2::q5_1_rows<layout::newer>(x, y, k); }
void ggml_v2_dequantize_row_q4_0_v2(const void * x, float * y, int k) { ggml_v2::q4_0_rows<layout::legacy>(x, y, k); }
void ggml_v2_dequantize_row_q4_1_v2(const void * x, float * y, int k) { ggml_v2::q4_1_rows<layout::legacy>(x, y, k); }
void ggml_v2_dequantize_row_q5_0_v2(const void * x, float * y, int k) { ggml_v2::q5_0_rows<layout::legacy>(x, y, k); }
void ggml_v2_dequantize_row_q5_1_v2(const void * x, float * y, int k) { ggml_v2::q5_1_rows<layout::legacy>(x, y, k); }

// The codes are signed bytes, one per value in row order, so there is neither an offset to remove
// nor a nibble order to choose.
void ggml_v2_dequantize_row_q8_0(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q8_0 *>(vx);
    for (int i = 0; i < k / QK8_0; ++i) {
        for (int j = 0; j < 32; ++j) {
            y[i * 32 + j] = float(x[i].qs[j]) * x[i].d;
        }
    }
}

// Blocks hold 16 values, so both the scratch array and the step through y are 16.
void ggml_v2_dequantize_row_q4_2_v2(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q4_2 *>(vx);
    int q[16];
    for (int i = 0; i < k / QK4_2; ++i) {
        ggml_v2::unpack_nibbles<layout::legacy, 16>(x[i].qs, q);
        ggml_v2::scale_codes<16>(q, 8, ggml_v2::h2f(x[i].d), y + i * 16);
    }
}

void ggml_v2_dequantize_row_q4_3_v2(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q4_3 *>(vx);
    int q[16];
    for (int i = 0; i < k / QK4_3; ++i) {
        ggml_v2::unpack_nibbles<layout::legacy, 16>(x[i].qs, q);
        ggml_v2::scale_codes_min<16>(q, ggml_v2::h2f(x[i].d), ggml_v2::h2f(x[i].m), y + i * 16);
    }
}
