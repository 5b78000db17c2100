// Random blocks of every weight format for the device-decoder tests: random bytes with the
// half-precision scale fields set to moderate values, so every bit pattern of the codes occurs.
#include "quant_blocks_helpers.h"

#include "ggml-quants-blocks.h"
#include "quant-device.cuh"

#include <cmath>
#include <cstring>

namespace {

// The bytes are copied because p points into a raw byte buffer, with no half object there to
// assign to.
void put_half(uint8_t * p, float v) {
    const ggml_fp16_t h = ggml_cuda_fp32_to_fp16(v);
    memcpy(p, &h, sizeof(h));
}

// The magnitude is kept off zero and the sign is random. Raw random bits could decode to infinity
// or NaN, which would drown out the codes.
float scale(std::mt19937 & rng) {
    std::uniform_real_distribution<float> mag(0.002f, 0.05f);
    return (rng() & 1) ? -mag(rng) : mag(rng);
}

} // namespace

void cpu_library_ready() {
    // The CPU's half-precision table is filled by the first context.
    static const bool ready = [] {
        // The context is freed at once, because the table it fills is global and outlives it. The
        // static initialiser runs this once, however many callers there are.
        ggml_init_params params = {1024, nullptr, false};
        ggml_free(ggml_init(params));
        return true;
    }();
    (void) ready;
}

std::vector<uint8_t> random_blocks(ggml_type type, int64_t n_blocks, std::mt19937 & rng) {
    const size_t size = ggml_type_size(type);
    std::vector<uint8_t> data(size * n_blocks);
    for (auto & b : data) {
        b = (uint8_t) rng();
    }
    // Scales are written after the random fill, so that they replace the random bytes at their
    // offsets.
    for (int64_t i = 0; i < n_blocks; ++i) {
        uint8_t * b = data.data() + i * size;
        switch (type) {
            case GGML_TYPE_Q4_1:
            case GGML_TYPE_Q5_1:
            case GGML_TYPE_Q4_K:
            case GGML_TYPE_Q5_K:
                put_half(b, scale(rng));
                put_half(b + 2, scale(rng));
                break;
            // The offsets follow the 256-value super-block layouts. Here 16 bytes of scales and 64
            // of 2-bit codes come first, so the two halves start at 80.
            case GGML_TYPE_Q2_K:
                put_half(b + 80, scale(rng));
                put_half(b + 82, scale(rng));
                break;
            case GGML_TYPE_Q3_K:
                put_half(b + 108, scale(rng));
                break;
            case GGML_TYPE_Q6_K:
                put_half(b + 208, scale(rng));
                break;
            case GGML_TYPE_IQ1_M: {
                // The super-block scale lives in the top nibbles of the four scale words.
                const ggml_fp16_t h = ggml_cuda_fp32_to_fp16(scale(rng));
                uint16_t sc[4];
                memcpy(sc, b + 48, sizeof(sc));
                // Word k takes bits 4k to 4k+3 of h and keeps its own low 12 bits random. For
                // 0.05, h is 0x2A66, so the top nibbles become 6, 6, A, 2.
                for (int k = 0; k < 4; ++k) {
                    sc[k] = (uint16_t) ((sc[k] & 0x0FFF) | (((h >> (4 * k)) & 0xF) << 12));
                }
                memcpy(b + 48, sc, sizeof(sc));
                break;
            }
            default:
                put_half(b, scale(rng));
                break;
        }
    }
    return data;
}

std::vector<float> random_floats(int64_t n, std::mt19937 & rng, float spread) {
    std::normal_distribution<float> dist(0.0f, spread);
    std::vector<float> x(n);
    for (auto & v : x) {
        v = dist(rng);
    }
    return x;
}

// n should be a multiple of 32, as values past the last whole block stay zero.
std::vector<float> q8_1_exact_floats(int64_t n, std::mt19937 & rng) {
    std::vector<float> x(n);
    std::uniform_int_distribution<int> code(-127, 127);
    for (int64_t b = 0; b < n / 32; ++b) {
        // The scale is one of 2^-5 to 2^-8.
        const float scale = std::ldexp(1.0f, -5 - (int) (rng() % 4));
        for (int i = 0; i < 32; ++i) {
            x[32 * b + i] = scale * (float) code(rng);
        }
        // This comes after the random codes, which may all miss 127. With a largest code of 120, d
        // would be 120/127 of the scale and the codes would no longer be exact.
        x[32 * b + rng() % 32] = (rng() & 1 ? 127.0f : -127.0f) * scale;
    }
    return x;
}

std::vector<float> dequantize_cpu(ggml_type type, const void * blocks, int64_t k) {
    cpu_library_ready();
    std::vector<float> y(k);
    // F32 data is already in the output form, so it bypasses the decoder.
    if (type == GGML_TYPE_F32) {
        memcpy(y.data(), blocks, k * sizeof(float));
        return y;
    }
    ggml_internal_get_type_traits(type).to_float(blocks, y.data(), k);
    return y;
}
