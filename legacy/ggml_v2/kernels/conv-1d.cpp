// The v2 1-D convolutions (CONV_1D_1S, CONV_1D_2S): odd kernel widths nk with nk / 2 zero positions
// of padding at either end, stride 1 or 2. INIT re-lays the kernel and the signal channel-innermost
// in the work buffer, channels padded to a multiple of 32, so every tap of every output is one blocked
// dot product over the channels with no tail; COMPUTE divides the output channels among the threads.
// The F16 variant rounds the signal to half; the F32 variant keeps it. Offsets are 32-bit ints.
#include "kernels/v2-kernels.h"

#include "kernels/vec.h"

#include <cstring>

namespace {

// Convolves a multi-channel float signal with a bank of kernels, one per output channel. The two
// entry points fix the stride, conv_1d_by_type picks the element type from the kernel tensor, and
// conv_elem supplies that type's signal conversion and dot product. In conv_1d, INIT fills the
// shared work buffer and COMPUTE only reads it, so INIT must be complete before any thread
// computes. Each thread then writes its own rows of dst and needs no locking.
template <class T> struct conv_elem;
template <> struct conv_elem<float> {
    static float from_signal(float x) { return x; }
    static void dot(int n, float * s, const float * x, const float * y) { ggml_v2_vec_dot_f32(n, s, x, y); }
};
template <> struct conv_elem<ggml_v2_fp16_t> {
    static ggml_v2_fp16_t from_signal(float x) { return ggml_v2_to_fp16(x); }
    static void dot(int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y) {
        ggml_v2_vec_dot_f16(n, s, x, y);
    }
};

template <class T, int stride>
void conv_1d(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
             const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    const int ne00 = int(src0->ne[0]), ne01 = int(src0->ne[1]), ne02 = int(src0->ne[2]);
    const int ne10 = int(src1->ne[0]), ne11 = int(src1->ne[1]);
    const int ne0 = int(dst->ne[0]);
    const int nb00 = int(src0->nb[0]), nb01 = int(src0->nb[1]), nb02 = int(src0->nb[2]);
    const int nb10 = int(src1->nb[0]), nb11 = int(src1->nb[1]);
    const int nb1 = int(dst->nb[1]);
    const int nk = ne00, nh = nk / 2;
    // Rounds the channel count up to a multiple of 32: 80 channels become 96, and 64 stay 64.
    const int ew0 = (ne01 + 31) / 32 * 32;

    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F32);
    // The tap loop runs from -nh to nh, which is 2 * nh + 1 taps. That equals nk only for odd
    // widths: nk = 3 gives 3, but nk = 4 would give 5.
    GGML_V2_ASSERT(ne00 % 2 == 1);
    if (sizeof(T) == sizeof(ggml_v2_fp16_t)) {
        GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(nb00 == sizeof(float));
    }
    GGML_V2_ASSERT(nb10 == sizeof(float));

    T * kernel = static_cast<T *>(params->wdata); // [ne02][nk][ew0]
    // The signal starts right after the kernel, counted in elements of T, so the work buffer must
    // be large enough for both blocks.
    T * signal = kernel + ne02 * ew0 * nk;        // [ne10 + 2 nh][ew0]
    if (params->type == GGML_V2_TASK_INIT) {
        // The zeros are needed in the result: they form the padding at both signal ends and fill
        // the channels from ne01 up to ew0, where they add nothing to the dot products.
        memset(params->wdata, 0, params->wsize);
        const char * k = static_cast<const char *>(src0->data);
        for (int i02 = 0; i02 < ne02; ++i02) {
            for (int i01 = 0; i01 < ne01; ++i01) {
                const T * taps = reinterpret_cast<const T *>(k + i02 * nb02 + i01 * nb01);
                for (int i00 = 0; i00 < ne00; ++i00) {
                    // Moves the channel index innermost. With ew0 = 32 and nk = 3, tap 2 of
                    // channel 5 for output 1 goes to 96 + 64 + 5 = 165.
                    kernel[i02 * ew0 * ne00 + i00 * ew0 + i01] = taps[i00];
                }
            }
        }
        const char * s = static_cast<const char *>(src1->data);
        for (int i11 = 0; i11 < ne11; ++i11) {
            const auto * row = reinterpret_cast<const float *>(s + i11 * nb11);
            for (int i10 = 0; i10 < ne10; ++i10) {
                // Shifted by nh so that the first nh positions stay zero; the last nh are never
                // written either.
                signal[(i10 + nh) * ew0 + i11] = conv_elem<T>::from_signal(row[i10]);
            }
        }
        return;
    }
    if (params->type == GGML_V2_TASK_FINALIZE) {
        return;
    }
    const auto rows = ggml_v2_chunk_rows(ne02, params->ith, params->nth);
    // Stride 1 yields one output per input position, so dst's rows must hold ne10 floats. Stride 2
    // takes the count from dst: with ne10 = 8 and ne0 = 4, the centres are 0, 2, 4 and 6.
    const int  n_out = stride == 1 ? ne10 : ne0;
    for (int i1 = rows.ir0; i1 < rows.ir1; ++i1) {
        auto * out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + i1 * nb1);
        for (int j = 0; j < n_out; ++j) {
            const int i0 = stride * j;
            out[j] = 0.0f;
            for (int k = -nh; k <= nh; ++k) {
                float v = 0.0f;
                // Adding nh keeps both indices from going negative: at i0 = 0 and k = -nh, tap 0
                // meets signal position 0, which is padding.
                conv_elem<T>::dot(ew0, &v, kernel + (i1 * nk + nh + k) * ew0, signal + (i0 + nh + k) * ew0);
                out[j] += v;
            }
        }
    }
}

// The kernel's type alone selects T; the signal must be F32 in both cases and is converted during
// INIT.
template <int stride>
void conv_1d_by_type(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                     const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    switch (src0->type) {
        case GGML_V2_TYPE_F16: conv_1d<ggml_v2_fp16_t, stride>(params, src0, src1, dst); break;
        case GGML_V2_TYPE_F32: conv_1d<float, stride>(params, src0, src1, dst); break;
        default: GGML_V2_ASSERT(false);
    }
}

} // namespace

void ggml_v2_compute_forward_conv_1d_1s(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                        const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    conv_1d_by_type<1>(params, src0, src1, dst);
}

void ggml_v2_compute_forward_conv_1d_2s(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                        const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    conv_1d_by_type<2>(params, src0, src1, dst);
}
