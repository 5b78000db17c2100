// Convolution kernels on the CPU: IM2COL (an image unfolded into rows, so that a convolution
// becomes a matrix product) and the transposed convolutions computed directly. These reorder
// kernel and input once per call, in INIT, so that every dot product runs over the input channels
// contiguously, with the input converted to half precision once rather than per product.
#include "kernels/kernels-impl.h"

using namespace ggml_v3;

extern "C" {

// Each output position gets one row holding the input patch under the kernel, with IC * KH * KW
// values in channel, kernel row, kernel column order. The kernel's data is never read: src0
// supplies its width, height and type.
void ggml_v3_compute_forward_im2col(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                    const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F16) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(nb00 == sizeof(ggml_v3_fp16_t));
    GGML_V3_ASSERT(nb10 == sizeof(float));
    if (!is_compute(params)) {
        return;
    }
    // Strides, paddings and dilations come in pairs, width first and height second.
    const int32_t s0 = ggml_v3_get_op_params_i32(dst, 0), s1 = ggml_v3_get_op_params_i32(dst, 1);
    const int32_t p0 = ggml_v3_get_op_params_i32(dst, 2), p1 = ggml_v3_get_op_params_i32(dst, 3);
    const int32_t d0 = ggml_v3_get_op_params_i32(dst, 4), d1 = ggml_v3_get_op_params_i32(dst, 5);
    const bool is_2D = ggml_v3_get_op_params_i32(dst, 6) == 1;

    // A 2D input is laid out as width, height, channels, batch. In 1D there is no height, so
    // channels and batch each move down one dimension and the height loops run once.
    const int64_t N = is_2D ? ne13 : ne12, IC = is_2D ? ne12 : ne11;
    const int64_t IH = is_2D ? ne11 : 1, IW = ne10;
    const int64_t KH = is_2D ? ne01 : 1, KW = ne00;
    const int64_t OH = is_2D ? ne2 : 1, OW = ne1;
    // Batch and channel strides of the input, as 32-bit values: larger inputs are not supported.
    const int32_t batch_stride = int32_t(is_2D ? nb13 : nb12);
    const int32_t channel_stride = int32_t(is_2D ? nb12 : nb11);
    // Image rows at their own stride: a cropped view's rows are not IW elements apart.
    const size_t row_stride = is_2D ? nb11 : 0;
    ggml_v3_fp16_t * out = static_cast<ggml_v3_fp16_t *>(dst->data);
    const char * in = static_cast<const char *>(src1->data);
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t oh = 0; oh < OH; ++oh) {
            for (int64_t ow = 0; ow < OW; ++ow) {
                // Tasks share the work by input channel. Each writes its own slice of every patch,
                // so no two tasks touch the same output values.
                for (int64_t ic = params->ith; ic < IC; ic += params->nth) {
                    // With IC = 3, a 3 by 3 kernel and OW = 5, a patch has 27 values; n = 0, oh =
                    // 1, ow = 2, ic = 2 starts at 7 * 27 + 18 = 207. dst is addressed as one dense
                    // array.
                    ggml_v3_fp16_t * row = out + ((n * OH + oh) * OW + ow) * (IC * KH * KW) + ic * KH * KW;
                    const float * channel = reinterpret_cast<const float *>(in + n * batch_stride + ic * channel_stride);
                    for (int64_t kh = 0; kh < KH; ++kh) {
                        // Input row under kernel row kh. With stride 1, dilation 2 and padding 2,
                        // oh = 0 maps kernel rows 0, 1, 2 to input rows -2, 0, 2.
                        const int64_t ih = oh * s1 + kh * d1 - p1;
                        if (ih < 0 || ih >= IH) {
                            // Padding has to be written out as zeros, since dst is not cleared
                            // beforehand. The whole kernel row lies outside the image, so the
                            // columns need no separate test.
                            std::memset(row + kh * KW, 0, sizeof(ggml_v3_fp16_t) * size_t(KW));
                            continue;
                        }
                        for (int64_t kw = 0; kw < KW; ++kw) {
                            const int64_t iw = ow * s0 + kw * d0 - p0;
                            // The range test comes before the conversion to size_t, where a
                            // negative column would turn into a huge offset.
                            row[kh * KW + kw] = iw < 0 || iw >= IW ? 0 : fp32_to_fp16(*at<float>(channel, size_t(ih) * row_stride + size_t(iw) * sizeof(float)));
                        }
                    }
                }
            }
        }
    }
}

// INIT rearranges kernel and input in the work buffer and clears dst; the compute phase then works
// from that buffer alone. INIT has to be complete before any task starts adding.
void ggml_v3_compute_forward_conv_transpose_1d(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                               const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    const bool is_f16 = src0->type == GGML_V3_TYPE_F16;
    if (is_f16) {
        GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
        GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
        GGML_V3_ASSERT(nb00 == sizeof(ggml_v3_fp16_t));
        GGML_V3_ASSERT(nb10 == sizeof(float));
    } else if (src0->type == GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
        GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
        GGML_V3_ASSERT(nb00 == sizeof(float));
        GGML_V3_ASSERT(nb10 == sizeof(float));
    } else {
        GGML_V3_ASSERT(false);
    }
    // Number of kernel elements, and so also the element index at which the rearranged input
    // begins in the work buffer. The buffer must hold nk + ne10 * ne11 elements.
    const int32_t nk = int32_t(ne00 * ne01 * ne02);
    // Kernel and input are both stored in the kernel's type, so one element size serves for all
    // offsets into the buffer.
    const size_t elem = is_f16 ? sizeof(ggml_v3_fp16_t) : sizeof(float);
    char * work = static_cast<char *>(params->wdata);
    if (params->type == GGML_V3_TASK_INIT) {
        std::memset(work, 0, params->wsize);
        // Kernel as [Cout][K][Cin], input as [L][Cin]: every product runs over Cin.
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = 0; i01 < ne01; ++i01) {
                const char * src = at<char>(src0->data, i02 * nb02 + i01 * nb01);
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    // Moves the input channel from the outermost to the innermost place. With ne00
                    // = 3 and ne02 = 2, the element i01 = 1, i00 = 2, i02 = 1 lands at 6 + 4 + 1 =
                    // 11.
                    std::memcpy(work + elem * size_t(i01 * ne00 * ne02 + i00 * ne02 + i02), src + elem * size_t(i00), elem);
                }
            }
        }
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            const float * src = at<float>(src1->data, i11 * nb11);
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                // Transposes the input: the ne11 channel values of one position become neighbours.
                char * to = work + elem * size_t(nk + i10 * ne11 + i11);
                if (is_f16) {
                    *reinterpret_cast<ggml_v3_fp16_t *>(to) = fp32_to_fp16(src[i10]);
                } else {
                    *reinterpret_cast<float *>(to) = src[i10];
                }
            }
        }
        // The compute phase adds into dst, so it must start from zero.
        std::memset(dst->data, 0, ggml_v3_nbytes(dst));
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    const int32_t s0 = ggml_v3_get_op_params_i32(dst, 0);
    // Split by output channel: each task adds into its own rows of dst, so overlapping
    // contributions need no locking.
    const row_range rows = block_rows(ne1, params->ith, params->nth);
    for (int64_t i1 = rows.begin; i1 < rows.end; ++i1) {
        float * out = at<float>(dst->data, i1 * nb1);
        for (int64_t i10 = 0; i10 < ne10; ++i10) {
            const char * input = work + elem * size_t(nk + i10 * ne11);
            for (int64_t i00 = 0; i00 < ne00; ++i00) {
                // The output channel i1 also selects the kernel slice, so dst's ne1 must match the
                // kernel's ne01.
                const char * kernel = work + elem * size_t(i1 * ne02 * ne00 + i00 * ne02);
                float v;
                if (is_f16) {
                    ggml_v3_vec_dot_f16(int(ne02), &v, input, kernel);
                } else {
                    ggml_v3_vec_dot_f32(int(ne02), &v, input, kernel);
                }
                // Every input position spreads a whole kernel over the output. With stride 2 and
                // width 3, input 0 reaches 0 to 2 and input 1 reaches 2 to 4, so position 2
                // collects both; hence the sum.
                out[i10 * s0 + i00] += v;
            }
        }
    }
}

// Same two steps as the 1D version, for an f16 kernel and f32 input and output: rearrange in INIT,
// then accumulate in the compute phase.
void ggml_v3_compute_forward_conv_transpose_2d(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                               const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(src1, 1);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(nb00 == sizeof(ggml_v3_fp16_t));
    GGML_V3_ASSERT(nb10 == sizeof(float));
    // Offset, in half-precision elements, from the kernel to the input within the work buffer.
    const int32_t nk = int32_t(ne00 * ne01 * ne02 * ne03);
    ggml_v3_fp16_t * work = static_cast<ggml_v3_fp16_t *>(params->wdata);
    if (params->type == GGML_V3_TASK_INIT) {
        std::memset(work, 0, params->wsize);
        // Kernel as [Cout][Kh][Kw][Cin], input as [N][H][W][Cin].
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    // Kernel rows at their own stride: a view's rows need not be Kw elements apart.
                    const ggml_v3_fp16_t * src = at<ggml_v3_fp16_t>(src0->data, i03 * nb03 + i02 * nb02 + i01 * nb01);
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        // i03 is the input channel and i02 the output channel, so the Cin values
                        // for one kernel cell end up side by side.
                        work[i02 * ne01 * ne00 * ne03 + i01 * ne00 * ne03 + i00 * ne03 + i03] = src[i00];
                    }
                }
            }
        }
        for (int64_t i13 = 0; i13 < ne13; ++i13) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                for (int64_t i11 = 0; i11 < ne11; ++i11) {
                    const float * src = at<float>(src1->data, i13 * nb13 + i12 * nb12 + i11 * nb11);
                    for (int64_t i10 = 0; i10 < ne10; ++i10) {
                        // With width 4, height 3 and 2 channels, image 1, row 0, column 1, channel
                        // 1 goes to nk + 3 * 8 + 2 + 1 = nk + 27.
                        work[nk + (i13 * ne11 + i11) * ne10 * ne12 + i10 * ne12 + i12] = fp32_to_fp16(src[i10]);
                    }
                }
            }
        }
        // Has to happen before the compute tasks, which add to what is already there.
        std::memset(dst->data, 0, ggml_v3_nbytes(dst));
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    // One stride serves both directions.
    const int32_t stride = ggml_v3_get_op_params_i32(dst, 0);
    // One plane per (image, output channel): every image of the batch gets its own outputs.
    const row_range planes = block_rows(ne2 * ne13, params->ith, params->nth);
    for (int64_t ip = planes.begin; ip < planes.end; ++ip) {
        // With 8 output channels, plane 19 is channel 3 of image 2. A plane belongs to one task,
        // so its sums need no locking.
        const int64_t i3 = ip / ne2, i2 = ip % ne2;
        float * plane = at<float>(dst->data, i3 * nb3 + i2 * nb2);
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                const ggml_v3_fp16_t * input = work + nk + (i3 * ne11 + i11) * ne10 * ne12 + i10 * ne12;
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        const ggml_v3_fp16_t * kernel = work + i2 * ne01 * ne00 * ne03 + i01 * ne00 * ne03 + i00 * ne03;
                        float v;
                        // The length is the kernel's input channel count, which must equal the
                        // input's ne12 because the input was packed with that spacing.
                        ggml_v3_vec_dot_f16(int(ne03), &v, input, kernel);
                        // Rows of a plane are taken as ne0 adjacent floats. With stride 2 and ne0
                        // = 5, input cell (1, 1) and kernel row 0, column 1 add to index 2 * 5 + 2
                        // + 1 = 13. Kernels placed at neighbouring inputs overlap when the stride
                        // is smaller than the kernel.
                        plane[(i11 * stride + i01) * ne0 + i10 * stride + i00] += v;
                    }
                }
            }
        }
    }
}

} // extern "C"
