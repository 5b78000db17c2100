// The v1 one-dimensional convolutions (cross-correlations, stride 1 or 2, zero padding of half the
// odd filter width on each side) over F16 or F32 filter banks and an F32 signal. INIT rearranges
// filters and signal in the work buffer, channels innermost and padded to 32, so that every inner
// step of COMPUTE is a contiguous dot product without remainder or bounds tests.
#include "ggml_v1-impl.h"

#include <cstring>
#include <type_traits>

namespace {

// Each entry point fixes a stride and goes through a switch on the filter type into one template,
// which is called once per phase. INIT fills the work buffer, and COMPUTE reads its operands from
// there alone, so INIT must have finished before any thread computes. The filters come first in
// the buffer and the signal behind them, both in the filters' element type, so an F16 bank turns
// the F32 signal into halves as well. Threads share the buffer for reading and write separate rows
// of dst, which leaves nothing for FINALIZE.
template <typename E> E to_element(float x) {
    if constexpr (std::is_same_v<E, float>) {
        return x;
    } else {
        return ggml_v1_fp32_to_fp16(x);
    }
}

// The two overloads let the template below pick the dot product by pointer type, so its inner loop
// is the same for both element types.
void dot(int n, float * s, const float * x, const float * y) { ggml_v1_vec_dot_f32(n, s, x, y); }
void dot(int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) { ggml_v1_vec_dot_f16(n, s, x, y); }

template <typename E>
void conv_1d(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
             const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst, int stride) {
    const int32_t ne00 = src0->ne[0];
    const size_t  nb00 = src0->nb[0];
    const size_t  nb10 = src1->nb[0];
    GGML_V1_ASSERT(src1->type == GGML_V1_TYPE_F32);
    GGML_V1_ASSERT(dst->type == GGML_V1_TYPE_F32);
    // An odd width gives the filter a centre tap, with K / 2 taps on either side of it.
    GGML_V1_ASSERT(ne00 % 2 == 1);
    if constexpr (std::is_same_v<E, float>) {
        GGML_V1_ASSERT(nb00 == sizeof(float));
    } else {
        GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t));
    }
    GGML_V1_ASSERT(nb10 == sizeof(float));

    const int K   = ne00;
    const int C   = src0->ne[1];
    const int O   = src0->ne[2];
    const int L   = src1->ne[0];
    const int H   = K / 2;
    // Rounds the channel count up to a multiple of 32: 40 channels take 64 slots, 32 channels stay
    // at 32.
    const int C32 = (C + 31) / 32 * 32;
    E * const filters = static_cast<E *>(params->wdata);
    // The signal starts right after O filters of K taps with C32 slots each. INIT and COMPUTE both
    // derive this address, so they must agree on it.
    E * const signal  = filters + static_cast<size_t>(O) * K * C32;

    if (params->type == GGML_V1_TASK_INIT) {
        // The zeros are needed twice: they fill the channel slots from C to C32 and the H signal
        // positions before and after the input, none of which the copies below write.
        memset(params->wdata, 0, params->wsize);
        for (int o = 0; o < O; ++o) {
            for (int c = 0; c < C; ++c) {
                const char * row = static_cast<const char *>(src0->data) + o * src0->nb[2] + c * src0->nb[1];
                for (int t = 0; t < K; ++t) {
                    filters[(static_cast<size_t>(o) * K + t) * C32 + c] = reinterpret_cast<const E *>(row)[t];
                }
            }
        }
        for (int c = 0; c < C; ++c) {
            const float * x = reinterpret_cast<const float *>(static_cast<const char *>(src1->data) + c * src1->nb[1]);
            for (int i = 0; i < L; ++i) {
                // Input i is stored at position i + H. With K = 5, H is 2, so x[0] lands at
                // position 2 and positions 0, 1, L + 2 and L + 3 remain zero.
                signal[static_cast<size_t>(i + H) * C32 + c] = to_element<E>(x[i]);
            }
        }
        return;
    }
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // Filters are shared out in blocks rounded up: 10 filters on 4 threads give 3, 3, 3 and 1. A
    // thread whose start lies past O gets an empty range.
    const int dr  = (O + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < O ? ir0 + dr : O;
    // An odd length would reach output (L - 1) / 2 = L / 2, one past the row: that position is left out.
    const int n_out = stride == 1 ? L : L / 2;
    for (int o = ir0; o < ir1; ++o) {
        float * out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + o * dst->nb[1]);
        for (int j = 0; j < n_out; ++j) {
            const int i   = j * stride;
            float     sum = 0.0f;
            for (int t = 0; t < K; ++t) {
                float v = 0.0f;
                // Tap t meets signal position i + t, which is input i + t - H, so the window is
                // centred on input i. With K = 3, stride 2 and j = 1, i is 2 and the taps read
                // inputs 1, 2 and 3.
                dot(C32, &v, filters + (static_cast<size_t>(o) * K + t) * C32, signal + static_cast<size_t>(i + t) * C32);
                sum += v;
            }
            out[j] = sum;
        }
    }
}

void conv_1d_by_type(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst, int stride) {
    // Only the filter type selects the instance; conv_1d itself asserts that signal and result are
    // F32.
    switch (src0->type) {
        case GGML_V1_TYPE_F16: conv_1d<ggml_v1_fp16_t>(params, src0, src1, dst, stride); break;
        case GGML_V1_TYPE_F32: conv_1d<float>(params, src0, src1, dst, stride); break;
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_I8:
        case GGML_V1_TYPE_I16:
        case GGML_V1_TYPE_I32:
        case GGML_V1_TYPE_COUNT: GGML_V1_ASSERT(false);
        default: break;
    }
}

} // namespace

void ggml_v1_compute_forward_conv_1d_1s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    conv_1d_by_type(params, src0, src1, dst, 1);
}

void ggml_v1_compute_forward_conv_1d_2s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    conv_1d_by_type(params, src0, src1, dst, 2);
}
