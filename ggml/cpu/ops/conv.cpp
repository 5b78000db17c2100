// IM2COL (image patches unfolded into rows, so a convolution becomes one matrix product) and the
// direct transposed convolutions CONV_TRANSPOSE_1D / CONV_TRANSPOSE_2D. The transposed ones first
// move the input channels innermost in kernel and input (INIT, in the work buffer), so that every
// output contribution is one contiguous dot product over the channels.
// Relies on the F16/F32 dot products of the type traits.
#include "ggml-cpu-impl.h"
#include "ggml-base.h"
#include "vec.h"

#include <string.h>

#include <algorithm>

namespace {

// One patch row: [ic][kh][kw] values of the image around output (oh, ow), zero outside it.
// Interior runs of a kernel row (no padding, unit dilation) are copied as they are.
struct im2col_geometry {
    int64_t KW, KH, IW, IH, IC;
    int64_t s0, s1, p0, p1, d0, d1;
    size_t ch_stride, row_stride; // bytes
};

// The widest kernel-row move in floats: a patch row gathered in the work buffer may spill up to
// this far past its end (the buffer keeps a cache line spare).
constexpr int64_t kPatchSpill = 8;

// Copies one kernel row of n <= W values as one W-wide move; the spill past n lands on the next
// run, written after it, or on the row's spill floats. src must hold W readable floats.
template <int W>
inline void copy_run(float * o, const float * src) {
    float v[W];
    memcpy(v, src, sizeof(v));
    memcpy(o, v, sizeof(v));
}

template <int W>
inline void zero_run(float * o) {
    const float v[W] = {};
    memcpy(o, v, sizeof(v));
}

// Writes the patch of row (oh, ow) of image img into out, which has kPatchSpill floats to spare
// past the row when W > 1 (W = 1 moves single values and spills nothing).
// Kernel rows of up to W values are moved whole where the image row has W values from their start;
// the rest (padding, dilation, the row's last values) go one value at a time.
template <int W>
void im2col_patch_runs(const im2col_geometry & g, const char * img, int64_t oh, int64_t ow, float * out) {
    const int64_t iiw0 = ow * g.s0 - g.p0;
    const bool row_inside = g.d0 == 1 && iiw0 >= 0 && iiw0 + g.KW <= g.IW;
    const bool wide = g.KW <= W;
    const bool row_whole = wide && row_inside && iiw0 + W <= g.IW;
    for (int64_t ic = 0; ic < g.IC; ic++) {
        const char * plane = img + ic * g.ch_stride;
        for (int64_t kh = 0; kh < g.KH; kh++) {
            const int64_t iih = oh * g.s1 + kh * g.d1 - g.p1;
            float * o = out + (ic * g.KH + kh) * g.KW;
            if (iih < 0 || iih >= g.IH) {
                if (wide) {
                    zero_run<W>(o);
                } else {
                    for (int64_t kw = 0; kw < g.KW; kw++) {
                        o[kw] = 0.0f;
                    }
                }
                continue;
            }
            const float * row = (const float *) (plane + iih * g.row_stride);
            if (row_whole) {
                copy_run<W>(o, row + iiw0);
                continue;
            }
            if (row_inside) {
                for (int64_t kw = 0; kw < g.KW; kw++) {
                    o[kw] = row[iiw0 + kw];
                }
                continue;
            }
            for (int64_t kw = 0; kw < g.KW; kw++) {
                const int64_t iiw = iiw0 + kw * g.d0;
                o[kw] = iiw < 0 || iiw >= g.IW ? 0.0f : row[iiw];
            }
        }
    }
}

// Kernel rows are short (3 to 7 values): one move each where they fit 4 or 8 floats, none (0)
// for longer ones.
int64_t run_width(int64_t KW) { return KW <= 4 ? 4 : KW <= kPatchSpill ? kPatchSpill : 0; }

void im2col_patch(const im2col_geometry & g, const char * img, int64_t oh, int64_t ow, float * out) {
    switch (run_width(g.KW)) {
        case 4: im2col_patch_runs<4>(g, img, oh, ow, out); break;
        case kPatchSpill: im2col_patch_runs<kPatchSpill>(g, img, oh, ow, out); break;
        default: im2col_patch_runs<1>(g, img, oh, ow, out); break;
    }
}

// Output rows whose kernel rows all have a whole move's worth of image values from their start.
bool row_whole(const im2col_geometry & g, int64_t ow) {
    const int64_t w = run_width(g.KW), iiw0 = ow * g.s0 - g.p0;
    return w > 0 && g.d0 == 1 && iiw0 >= 0 && iiw0 + w <= g.IW;
}

// Up to this many neighbouring rows are gathered together: each image line then serves them all
// while it is in the first-level cache.
constexpr int64_t kBlockRows = 16;

// Rows ow0 .. ow0 + nb - 1 of image row oh, all row_whole, written straight into their rows of
// out (out_stride floats apart). The runs a whole move would spill past their row's end are moved
// exactly.
template <int W>
void im2col_patch_block(const im2col_geometry & g, const char * img, int64_t oh, int64_t ow0, int64_t nb, float * out,
                        int64_t out_stride) {
    const int64_t iiw0 = ow0 * g.s0 - g.p0, chw = g.IC * g.KH * g.KW;
    const int64_t last_whole = chw >= W ? (chw - W) / g.KW : -1; // the last run moved whole
    for (int64_t ic = 0; ic < g.IC; ic++) {
        const char * plane = img + ic * g.ch_stride;
        for (int64_t kh = 0; kh < g.KH; kh++) {
            const int64_t iih = oh * g.s1 + kh * g.d1 - g.p1, run = ic * g.KH + kh;
            const bool inside = iih >= 0 && iih < g.IH;
            const float * src = inside ? (const float *) (plane + iih * g.row_stride) + iiw0 : nullptr;
            float * o = out + run * g.KW;
            if (run > last_whole) {
                for (int64_t j = 0; j < nb; j++) {
                    for (int64_t kw = 0; kw < g.KW; kw++) {
                        o[j * out_stride + kw] = inside ? src[j * g.s0 + kw] : 0.0f;
                    }
                }
            } else if (inside) {
                for (int64_t j = 0; j < nb; j++) {
                    copy_run<W>(o + j * out_stride, src + j * g.s0);
                }
            } else {
                for (int64_t j = 0; j < nb; j++) {
                    zero_run<W>(o + j * out_stride);
                }
            }
        }
    }
}

// dst row (n, oh, ow) holds the patch as [ic][kh][kw]; rows are split in blocks over the threads,
// so each thread writes one contiguous run of the result. An F32 result takes runs of row_whole
// rows straight from the image, kBlockRows at a time, and every other row value by value into its
// place (no move spills past it), so it needs no work buffer; an F16 result gathers each row as
// floats in the work buffer (its spill stays there) and converts it.
template <typename T>
void im2col_impl(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // kernel (shape only)
    const ggml_tensor * src1 = dst->src[1]; // image
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb10 == sizeof(float));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int32_t * op = dst->op_params;
    const bool is_2D = op[6] == 1;
    im2col_geometry g;
    g.s0 = op[0], g.s1 = op[1], g.p0 = op[2], g.p1 = op[3], g.d0 = op[4], g.d1 = op[5];
    g.KW = src0->ne[0];
    g.KH = is_2D ? src0->ne[1] : 1;
    g.IW = src1->ne[0];
    g.IH = is_2D ? src1->ne[1] : 1;
    g.IC = is_2D ? src1->ne[2] : src1->ne[1];
    // Byte strides of the image to its next image and channel (64-bit: large batches).
    const int64_t N = is_2D ? src1->ne[3] : src1->ne[2];
    const size_t img_stride = is_2D ? src1->nb[3] : src1->nb[2];
    g.ch_stride = is_2D ? src1->nb[2] : src1->nb[1];
    g.row_stride = src1->nb[1]; // only used in 2-D (IH = 1 otherwise)
    const int64_t OW = dst->ne[1];
    const int64_t OH = is_2D ? dst->ne[2] : 1;
    const int64_t CHW = g.IC * g.KH * g.KW;
    GGML_ASSERT(dst->ne[0] == CHW && ggml_is_contiguous(dst));

    float * row32 = nullptr;
    if (sizeof(T) != sizeof(float)) {
        const int64_t row_floats = CHW + (int64_t) GGML_CACHE_LINE_SIZE_F32;
        GGML_ASSERT(params->wsize >= (size_t) (params->nth * row_floats) * sizeof(float) &&
                    "IM2COL: work buffer too small for an F16 result");
        row32 = (float *) params->wdata + params->ith * row_floats;
    }

    const ggml_row_range rr = ggml_block_rows(params, N * OH * OW);
    for (int64_t r = rr.r0; r < rr.r1;) {
        const int64_t n = r / (OH * OW);
        const int64_t oh = (r / OW) % OH;
        const int64_t ow = r % OW;
        const char * img = (const char *) src1->data + n * img_stride;
        if (sizeof(T) == sizeof(float) && row_whole(g, ow)) {
            int64_t nb = 1;
            while (nb < kBlockRows && r + nb < rr.r1 && ow + nb < OW && row_whole(g, ow + nb)) {
                nb++;
            }
            float * out = (float *) dst->data + r * CHW;
            if (run_width(g.KW) == 4) {
                im2col_patch_block<4>(g, img, oh, ow, nb, out, CHW);
            } else {
                im2col_patch_block<kPatchSpill>(g, img, oh, ow, nb, out, CHW);
            }
            r += nb;
            continue;
        }
        if (row32 != nullptr) {
            im2col_patch(g, img, oh, ow, row32);
            ggml_fp32_to_fp16_row(row32, (ggml_fp16_t *) dst->data + r * CHW, CHW);
        } else {
            im2col_patch_runs<1>(g, img, oh, ow, (float *) dst->data + r * CHW);
        }
        r++;
    }
}

// Work-buffer element type of the transposed convolutions, with its dot product.
template <typename T> struct conv_elem;
template <> struct conv_elem<float> {
    static float dot(int n, const float * x, const float * y) {
        float s;
        ggml_vec_dot_f32(n, &s, 0, x, 0, y, 0, 1);
        return s;
    }
    static float from(float v) { return v; }
    static float from_src(const void * p) { return *(const float *) p; }
};
template <> struct conv_elem<ggml_fp16_t> {
    static float dot(int n, const ggml_fp16_t * x, const ggml_fp16_t * y) {
        float s;
        ggml_vec_dot_f16(n, &s, 0, x, 0, y, 0, 1);
        return s;
    }
    static ggml_fp16_t from(float v) { return GGML_FP32_TO_FP16(v); }
    static ggml_fp16_t from_src(const void * p) { return *(const ggml_fp16_t *) p; }
};

template <typename T>
void conv_transpose_1d_impl(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // kernel (K, Cout, Cin)
    const ggml_tensor * src1 = dst->src[1]; // input (L, Cin)
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    GGML_ASSERT(nb00 == sizeof(T)); // T follows src0's type (forward.cpp)
    GGML_ASSERT(nb10 == sizeof(float));

    const int64_t K = src0->ne[0], Cout = src0->ne[1], Cin = src0->ne[2];
    const int64_t L = src1->ne[0];
    const int64_t nk = K * Cout * Cin;
    const int s0 = dst->op_params[0];
    GGML_ASSERT(src1->ne[1] == Cin && dst->ne[1] == Cout && dst->ne[0] == s0 * (L - 1) + K);
    T * work = (T *) params->wdata;

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        GGML_ASSERT(params->wsize >= sizeof(T) * (size_t) (nk + L * Cin));
        memset(params->wdata, 0, params->wsize);
        for (int64_t cin = 0; cin < Cin; cin++) {
            for (int64_t cout = 0; cout < Cout; cout++) {
                const char * src = (const char *) src0->data + cin * src0->nb[2] + cout * src0->nb[1];
                for (int64_t k = 0; k < K; k++) {
                    work[cout * K * Cin + k * Cin + cin] = conv_elem<T>::from_src(src + k * sizeof(T));
                }
            }
        }
        for (int64_t cin = 0; cin < Cin; cin++) {
            const float * src = ggml_row(src1, cin);
            for (int64_t l = 0; l < L; l++) {
                work[nk + l * Cin + cin] = conv_elem<T>::from(src[l]);
            }
        }
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const ggml_row_range rr = ggml_block_rows(params, Cout);
    for (int64_t cout = rr.r0; cout < rr.r1; cout++) {
        float * out = ggml_row(dst, cout);
        for (int64_t l = 0; l < L; l++) {
            const T * x = work + nk + l * Cin;
            for (int64_t k = 0; k < K; k++) {
                out[l * s0 + k] += conv_elem<T>::dot((int) Cin, x, work + cout * K * Cin + k * Cin);
            }
        }
    }
}

} // namespace

void ggml_compute_forward_im2col(const ggml_compute_params * params, ggml_tensor * dst) {
    switch (dst->type) {
        case GGML_TYPE_F32: im2col_impl<float>(params, dst); break;
        case GGML_TYPE_F16: im2col_impl<ggml_fp16_t>(params, dst); break;
        default: GGML_REFUSE(dst);
    }
}

void ggml_compute_forward_conv_transpose_1d_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    conv_transpose_1d_impl<float>(params, dst);
}

void ggml_compute_forward_conv_transpose_1d_f16_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    conv_transpose_1d_impl<ggml_fp16_t>(params, dst);
}

void ggml_compute_forward_conv_transpose_2d(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // kernel (Kw, Kh, Cout, Cin), F16
    const ggml_tensor * src1 = dst->src[1]; // input (W, H, Cin, N), F32
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb10 == sizeof(float));

    const int64_t Kw = src0->ne[0], Kh = src0->ne[1], Cout = src0->ne[2], Cin = src0->ne[3];
    const int64_t W = src1->ne[0], H = src1->ne[1], N = src1->ne[3];
    const int64_t nk = Kw * Kh * Cout * Cin;
    const int stride = dst->op_params[0];
    GGML_ASSERT(src1->ne[2] == Cin && dst->ne[2] == Cout && dst->ne[3] == N);
    GGML_ASSERT(dst->ne[0] == (W - 1) * stride + Kw && dst->ne[1] == (H - 1) * stride + Kh);
    ggml_fp16_t * work = (ggml_fp16_t *) params->wdata;

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        GGML_ASSERT(params->wsize >= sizeof(ggml_fp16_t) * (size_t) (nk + W * H * Cin * N));
        memset(params->wdata, 0, params->wsize);
        for (int64_t cin = 0; cin < Cin; cin++) {
            for (int64_t cout = 0; cout < Cout; cout++) {
                const char * plane = (const char *) src0->data + cin * src0->nb[3] + cout * src0->nb[2];
                for (int64_t kh = 0; kh < Kh; kh++) {
                    // Kernel rows by their stride: a view's rows need not be Kw values apart.
                    const ggml_fp16_t * src = (const ggml_fp16_t *) (plane + kh * src0->nb[1]);
                    for (int64_t kw = 0; kw < Kw; kw++) {
                        work[cout * Kh * Kw * Cin + kh * Kw * Cin + kw * Cin + cin] = src[kw];
                    }
                }
            }
        }
        // Every image of the batch, one after the other.
        for (int64_t n = 0; n < N; n++) {
            for (int64_t cin = 0; cin < Cin; cin++) {
                for (int64_t h = 0; h < H; h++) {
                    const float * src = (const float *) ((const char *) src1->data + n * src1->nb[3] +
                                                         cin * src1->nb[2] + h * src1->nb[1]);
                    for (int64_t w = 0; w < W; w++) {
                        work[nk + (n * H + h) * W * Cin + w * Cin + cin] = GGML_FP32_TO_FP16(src[w]);
                    }
                }
            }
        }
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t ne0 = dst->ne[0];
    const ggml_row_range rr = ggml_block_rows(params, Cout * N);
    for (int64_t r = rr.r0; r < rr.r1; r++) {
        const int64_t n = r / Cout, cout = r % Cout;
        float * plane = (float *) ((char *) dst->data + n * dst->nb[3] + cout * dst->nb[2]);
        for (int64_t h = 0; h < H; h++) {
            for (int64_t w = 0; w < W; w++) {
                const ggml_fp16_t * x = work + nk + (n * H + h) * W * Cin + w * Cin;
                for (int64_t kh = 0; kh < Kh; kh++) {
                    for (int64_t kw = 0; kw < Kw; kw++) {
                        const ggml_fp16_t * kern = work + cout * Kh * Kw * Cin + kh * Kw * Cin + kw * Cin;
                        float v;
                        ggml_vec_dot_f16((int) Cin, &v, 0, x, 0, kern, 0, 1);
                        plane[(h * stride + kh) * ne0 + w * stride + kw] += v;
                    }
                }
            }
        }
    }
}
