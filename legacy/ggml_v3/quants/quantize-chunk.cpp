// Row quantisation for the older engines' model quantisers: whole rows of f32 values into a block
// type with its reference quantiser, counting the 32-value formats' quants in a 16-bucket histogram
// the callers add up and print, and the chunk entry that picks the row function by type. Callers
// guarantee that n is a multiple of k and k of the block size; nothing here checks it.
#include "quants/blocks.h"

#include <cstring>

using namespace ggml_v3;

namespace {

using quantize_fn = void (*)(const float *, void *, int);

// Quantises the rows of n values, k each, and returns the bytes of the whole blocks written.
template <typename Block, int qk>
size_t quantize_rows(quantize_fn quantize, const float * src, void * dst, int n, int k, int64_t * hist,
                     void (*count)(const Block &, int64_t *)) {
    Block * y = static_cast<Block *>(dst);
    for (int b = 0; b < n; b += k) {
        Block * row = y + b / qk;
        quantize(src + b, row, k);
        if (count != nullptr) {
            for (int i = 0; i < k / qk; ++i) {
                count(row[i], hist);
            }
        }
    }
    return size_t(n / qk) * sizeof(Block);
}

template <typename Block>
void count_nibbles(const Block & b, int64_t * hist) {
    for (int i = 0; i < 16; ++i) {
        ++hist[b.quants[i] & 15];
        ++hist[b.quants[i] >> 4];
    }
}

// The 5-bit quants, halved into 16 buckets.
template <typename Block>
void count_5bit(const Block & b, int64_t * hist) {
    uint32_t h;
    std::memcpy(&h, b.high_bits, sizeof(h));
    for (int i = 0; i < 16; ++i) {
        const int lo = (b.quants[i] & 15) | ((h >> i) & 1) << 4;
        const int hi = (b.quants[i] >> 4) | ((h >> (i + 16)) & 1) << 4;
        ++hist[lo >> 1];
        ++hist[hi >> 1];
    }
}

void count_q8_0(const block_q8_0 & b, int64_t * hist) {
    for (int j = 0; j < QK8_0; ++j) {
        ++hist[b.quants[j] / 16 + 8];
    }
}

} // namespace

extern "C" {

size_t ggml_v3_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q4_0, QK4_0>(ggml_v3_quantize_row_q4_0_reference, src, dst, n, k, hist, count_nibbles);
}

size_t ggml_v3_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q4_1, QK4_1>(ggml_v3_quantize_row_q4_1_reference, src, dst, n, k, hist, count_nibbles);
}

size_t ggml_v3_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q5_0, QK5_0>(ggml_v3_quantize_row_q5_0_reference, src, dst, n, k, hist, count_5bit);
}

size_t ggml_v3_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q5_1, QK5_1>(ggml_v3_quantize_row_q5_1_reference, src, dst, n, k, hist, count_5bit);
}

size_t ggml_v3_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q8_0, QK8_0>(ggml_v3_quantize_row_q8_0_reference, src, dst, n, k, hist, count_q8_0);
}

size_t ggml_v3_quantize_q2_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q2_K, QK_K>(ggml_v3_quantize_row_q2_K_reference, src, dst, n, k, hist, nullptr);
}

size_t ggml_v3_quantize_q3_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q3_K, QK_K>(ggml_v3_quantize_row_q3_K_reference, src, dst, n, k, hist, nullptr);
}

size_t ggml_v3_quantize_q4_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q4_K, QK_K>(ggml_v3_quantize_row_q4_K_reference, src, dst, n, k, hist, nullptr);
}

size_t ggml_v3_quantize_q5_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q5_K, QK_K>(ggml_v3_quantize_row_q5_K_reference, src, dst, n, k, hist, nullptr);
}

size_t ggml_v3_quantize_q6_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q6_K, QK_K>(ggml_v3_quantize_row_q6_K_reference, src, dst, n, k, hist, nullptr);
}

// No IQ2 quantiser in this generation: the size of the blocks, nothing written.
size_t ggml_v3_quantize_iq2_xxs(const float *, void *, int n, int, int64_t *) {
    return size_t(n / QK_K) * sizeof(block_iq2_xxs);
}

size_t ggml_v3_quantize_iq2_xs(const float *, void *, int n, int, int64_t *) {
    return size_t(n / QK_K) * sizeof(block_iq2_xs);
}

size_t ggml_v3_quantize_chunk(enum ggml_v3_type type, const float * src, void * dst, int start, int n, int64_t * hist) {
    if (type > GGML_V3_TYPE_IQ2_XS) {
        return 0;
    }
    // One block-aligned chunk: the row function with n as both the value count and the row length.
    auto block_chunk = [&](auto row_fn, int qk, size_t block_bytes) {
        return row_fn(src + start, static_cast<char *>(dst) + size_t(start / qk) * block_bytes, n, n, hist);
    };
    switch (type) {
    case GGML_V3_TYPE_F32:
        // an empty tensor's buffers may be null, which memcpy must not get even for no bytes
        if (n > 0) {
            std::memcpy(static_cast<float *>(dst) + start, src + start, sizeof(float) * size_t(n));
        }
        return 4 * size_t(n);
    case GGML_V3_TYPE_F16:
        ggml_v3_fp32_to_fp16_row(src + start, static_cast<ggml_v3_fp16_t *>(dst) + start, n);
        return 2 * size_t(n);
    case GGML_V3_TYPE_Q4_0:
        GGML_V3_ASSERT(start % QK4_0 == 0);
        return block_chunk(ggml_v3_quantize_q4_0, QK4_0, sizeof(block_q4_0));
    case GGML_V3_TYPE_Q4_1:
        GGML_V3_ASSERT(start % QK4_1 == 0);
        return block_chunk(ggml_v3_quantize_q4_1, QK4_1, sizeof(block_q4_1));
    case GGML_V3_TYPE_Q5_0:
        GGML_V3_ASSERT(start % QK5_0 == 0);
        return block_chunk(ggml_v3_quantize_q5_0, QK5_0, sizeof(block_q5_0));
    case GGML_V3_TYPE_Q5_1:
        GGML_V3_ASSERT(start % QK5_1 == 0);
        return block_chunk(ggml_v3_quantize_q5_1, QK5_1, sizeof(block_q5_1));
    case GGML_V3_TYPE_Q8_0:
        GGML_V3_ASSERT(start % QK8_0 == 0);
        return block_chunk(ggml_v3_quantize_q8_0, QK8_0, sizeof(block_q8_0));
    case GGML_V3_TYPE_Q2_K:
        GGML_V3_ASSERT(start % QK_K == 0);
        return block_chunk(ggml_v3_quantize_q2_K, QK_K, sizeof(block_q2_K));
    case GGML_V3_TYPE_Q3_K:
        GGML_V3_ASSERT(start % QK_K == 0);
        return block_chunk(ggml_v3_quantize_q3_K, QK_K, sizeof(block_q3_K));
    case GGML_V3_TYPE_Q4_K:
        GGML_V3_ASSERT(start % QK_K == 0);
        return block_chunk(ggml_v3_quantize_q4_K, QK_K, sizeof(block_q4_K));
    case GGML_V3_TYPE_Q5_K:
        GGML_V3_ASSERT(start % QK_K == 0);
        return block_chunk(ggml_v3_quantize_q5_K, QK_K, sizeof(block_q5_K));
    case GGML_V3_TYPE_Q6_K:
        GGML_V3_ASSERT(start % QK_K == 0);
        return block_chunk(ggml_v3_quantize_q6_K, QK_K, sizeof(block_q6_K));
    case GGML_V3_TYPE_IQ2_XXS:
        GGML_V3_ASSERT(start % QK_K == 0);
        return block_chunk(ggml_v3_quantize_iq2_xxs, QK_K, sizeof(block_iq2_xxs));
    case GGML_V3_TYPE_IQ2_XS:
        GGML_V3_ASSERT(start % QK_K == 0);
        return block_chunk(ggml_v3_quantize_iq2_xs, QK_K, sizeof(block_iq2_xs));
    default: // the empty slots 4 and 5, Q8_1 and Q8_K have no row function
        return 0;
    }
}

} // extern "C"
