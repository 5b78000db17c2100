// Whole-tensor quantisation of the v2 block types for the model quantisers: rows quantised with the
// reference quantiser of the layout the function names (the switch is not read), every stored code
// counted in a 16-bin histogram, and the chunk dispatchers that let threads quantise parts of one
// tensor into their own places.
#include "quants/v2-blocks.h"

namespace ggml_v2 {
namespace {

// The stored codes of block b, in row order, read back as the layout placed them.
template <layout L, int QK, class Block> void count_nibbles(const Block & b, int64_t * hist) {
    // Bins are added to and not cleared here, so one histogram can gather many rows; the caller
    // zeroes it first. A 4-bit code is its own bin, 0..15.
    int q[QK];
    unpack_nibbles<L, QK>(b.qs, q);
    for (int j = 0; j < QK; ++j) {
        ++hist[q[j]];
    }
}

// The nibble order matters for the count: bit j of the fifth-bit word belongs to value j, so
// unpacking with the other layout would join high bits to the wrong low nibbles.
template <layout L, class Block> void count_five_bits(const Block & b, int64_t * hist) {
    int q[32];
    unpack_nibbles<L, 32>(b.qs, q);
    const uint32_t h = load_qh(b.qh);
    for (int j = 0; j < 32; ++j) {
        // The full code is rebuilt, then halved to fit 32 codes into 16 bins. Low nibble 5 with
        // its high bit set is 21, which goes to bin 10; code 20 shares that bin.
        ++hist[(q[j] | int((h >> j) & 1) << 4) >> 1];
    }
}

void count_bytes(const ggml_v2_block_q8_0 & b, int64_t * hist) {
    for (int j = 0; j < 32; ++j) {
        // Codes -15..15 all divide to 0 and share bin 8, while 127 lands in bin 15 and -127 in bin
        // 1. Only -128 would reach bin 0.
        ++hist[b.qs[j] / 16 + 8]; // division truncates toward zero
    }
}

// The quantiser and the counter are template arguments, so each wrapper below fixes a matching
// pair at compile time. Here n is the total number of values and k the length of one row.
template <class Block, int QK, ggml_v2_quantize_row_q_t quantize, void (*count)(const Block &, int64_t *)>
size_t quantize_rows(const float * src, void * dst, int n, int k, int64_t * hist) {
    auto * y = static_cast<Block *>(dst);
    // b counts values and b / QK turns it into a block index. Each pass handles a full k values,
    // so n must be a multiple of k, and k a positive multiple of QK. With n = 128, k = 64 and
    // Q4_0, the rows start at blocks 0 and 2.
    for (int b = 0; b < n; b += k) {
        Block * row = y + b / QK;
        quantize(src + b, row, k);
        // Counting reads the packed bytes back, so it must come after the row has been quantised.
        for (int i = 0; i < k / QK; ++i) {
            count(row[i], hist);
        }
    }
    // Bytes written to dst: 128 values of Q4_0 are 4 blocks of 20 bytes, so 80.
    return size_t(n / QK) * sizeof(Block);
}

} // namespace
} // namespace ggml_v2

using ggml_v2::layout;

size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q4_0, QK4_0, ggml_v2_quantize_row_q4_0_reference,
                                  ggml_v2::count_nibbles<layout::newer, 32>>(src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q4_1, QK4_1, ggml_v2_quantize_row_q4_1_reference,
                                  ggml_v2::count_nibbles<layout::newer, 32>>(src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q5_0, QK5_0, ggml_v2_quantize_row_q5_0_reference,
                                  ggml_v2::count_five_bits<layout::newer>>(src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q5_1, QK5_1, ggml_v2_quantize_row_q5_1_reference,
                                  ggml_v2::count_five_bits<layout::newer>>(src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q8_0, QK8_0, ggml_v2_quantize_row_q8_0_reference,
                                  ggml_v2::count_bytes>(src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q4_0, QK4_0, ggml_v2_quantize_row_q4_0_reference_v2,
                                  ggml_v2::count_nibbles<layout::legacy, 32>>(src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q4_1, QK4_1, ggml_v2_quantize_row_q4_1_reference_v2,
                                  ggml_v2::count_nibbles<layout::legacy, 32>>(src, dst, n, k, hist);
}
// The 16-value types pass 16 both as block size and as the number of nibbles to count.
size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q4_2, QK4_2, ggml_v2_quantize_row_q4_2_reference_v2,
                                  ggml_v2::count_nibbles<layout::legacy, 16>>(src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q4_3, QK4_3, ggml_v2_quantize_row_q4_3_reference_v2,
                                  ggml_v2::count_nibbles<layout::legacy, 16>>(src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q5_0, QK5_0, ggml_v2_quantize_row_q5_0_reference_v2,
                                  ggml_v2::count_five_bits<layout::legacy>>(src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2::quantize_rows<ggml_v2_block_q5_1, QK5_1, ggml_v2_quantize_row_q5_1_reference_v2,
                                  ggml_v2::count_five_bits<layout::legacy>>(src, dst, n, k, hist);
}
// Q8_0 stores one byte per value, so no code placement differs between the layouts and one routine
// serves both.
size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2_quantize_q8_0(src, dst, n, k, hist);
}

// The chunk is quantised as one row of n values; its blocks start at block start / QK. The checks are
// written out per type so that each assertion names its own block-size constant.
namespace {
using whole_tensor_fn = size_t (*)(const float *, void *, int, int, int64_t *);

// One layout's whole-tensor quantisers; null where the layout has no such type.
struct layout_quantisers {
    // The tables below are filled by position and the members share one type, so a swapped pair
    // would still compile.
    whole_tensor_fn q4_0, q4_1, q4_2, q4_3, q5_0, q5_1, q8_0;
};

// src and dst are the starts of the whole tensor, and start is a value index into it. For Q4_0,
// start = 64 reads from src + 64 and writes from block 2, 40 bytes into dst. The result is the
// size of this chunk alone.
template <class Block, int QK>
size_t quantize_chunk_at(whole_tensor_fn quantize, const float * src, void * dst, int start, int n, int64_t * hist) {
    return quantize(src + start, static_cast<Block *>(dst) + start / QK, n, n, hist);
}

// Chunks that don't overlap write separate blocks, but hist is incremented without locking, so
// concurrent callers each need their own histogram.
size_t quantize_chunk(const layout_quantisers & q, enum ggml_v2_type type, const float * src, void * dst, int start,
                      int n, int64_t * hist) {
    switch (type) {
    case GGML_V2_TYPE_Q4_0:
        // start / QK rounds down, so a start inside a block would put the codes in the wrong
        // place: 48 would give block 1, which belongs to values 32..63.
        GGML_V2_ASSERT(start % QK4_0 == 0);
        return quantize_chunk_at<ggml_v2_block_q4_0, QK4_0>(q.q4_0, src, dst, start, n, hist);
    case GGML_V2_TYPE_Q4_1:
        GGML_V2_ASSERT(start % QK4_1 == 0);
        return quantize_chunk_at<ggml_v2_block_q4_1, QK4_1>(q.q4_1, src, dst, start, n, hist);
    case GGML_V2_TYPE_Q4_2:
        // The null test comes before the assertion, so a type the layout lacks returns 0 whatever
        // start is, with dst and hist untouched.
        if (q.q4_2 == nullptr) {
            return 0;
        }
        GGML_V2_ASSERT(start % QK4_2 == 0);
        return quantize_chunk_at<ggml_v2_block_q4_2, QK4_2>(q.q4_2, src, dst, start, n, hist);
    case GGML_V2_TYPE_Q4_3:
        if (q.q4_3 == nullptr) {
            return 0;
        }
        GGML_V2_ASSERT(start % QK4_3 == 0);
        return quantize_chunk_at<ggml_v2_block_q4_3, QK4_3>(q.q4_3, src, dst, start, n, hist);
    case GGML_V2_TYPE_Q5_0:
        GGML_V2_ASSERT(start % QK5_0 == 0);
        return quantize_chunk_at<ggml_v2_block_q5_0, QK5_0>(q.q5_0, src, dst, start, n, hist);
    case GGML_V2_TYPE_Q5_1:
        GGML_V2_ASSERT(start % QK5_1 == 0);
        return quantize_chunk_at<ggml_v2_block_q5_1, QK5_1>(q.q5_1, src, dst, start, n, hist);
    case GGML_V2_TYPE_Q8_0:
        GGML_V2_ASSERT(start % QK8_0 == 0);
        return quantize_chunk_at<ggml_v2_block_q8_0, QK8_0>(q.q8_0, src, dst, start, n, hist);
    // Types without a whole-tensor quantiser, Q8_1 among them, write nothing and report 0 bytes.
    default: return 0;
    }
}

// The newer layout has no Q4_2 and Q4_3.
constexpr layout_quantisers k_newer = { ggml_v2_quantize_q4_0, ggml_v2_quantize_q4_1, nullptr, nullptr,
                                        ggml_v2_quantize_q5_0, ggml_v2_quantize_q5_1, ggml_v2_quantize_q8_0 };
// Every slot is filled here, so the null branches for Q4_2 and Q4_3 are taken only with the newer
// table.
constexpr layout_quantisers k_legacy = { ggml_v2_quantize_q4_0_v2, ggml_v2_quantize_q4_1_v2, ggml_v2_quantize_q4_2_v2,
                                         ggml_v2_quantize_q4_3_v2, ggml_v2_quantize_q5_0_v2, ggml_v2_quantize_q5_1_v2,
                                         ggml_v2_quantize_q8_0_v2 };
} // namespace

// start and n are in values. A 128-value Q4_0 tensor can be split into (0, 64) and (64, 64), which
// fill blocks 0..1 and 2..3.
size_t ggml_v2_quantize_chunk(enum ggml_v2_type type, const float * src, void * dst, int start, int n, int64_t * hist) {
    return quantize_chunk(k_newer, type, src, dst, start, n, hist);
}

size_t ggml_v2_quantize_chunk_v2(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                 int64_t * hist) {
    return quantize_chunk(k_legacy, type, src, dst, start, n, hist);
}
