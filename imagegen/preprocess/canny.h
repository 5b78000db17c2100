// The stages of Canny preprocessing, each over one-channel F32 images (width, height, 1, 1) in host
// memory; preprocess_canny (include/imagegen.h) chains them.
#pragma once

#include <cstdint>

struct ggml_tensor;

// 2-D convolution of a one-channel image with a kernel (weights rounded to half precision), stride
// and dilation 1, zero padding on every side, without kernel flip:
//   output(x, y) = sum over (i, j) of kernel(i, j) * input(x + i - padding, y + j - padding).
// The output may be the input. False when the work memory cannot be had (output untouched).
bool convolve(struct ggml_tensor * input, struct ggml_tensor * output, struct ggml_tensor * kernel, int padding);

// Unnormalised Gaussian weights of sigma 1.4 centred on the kernel's middle.
void gaussian_kernel(struct ggml_tensor * kernel);

// Luminance of every pixel of a three-plane RGB image.
void grayscale(struct ggml_tensor * rgb_img, struct ggml_tensor * grayscale);

// Element-wise gradient magnitude sqrt(x^2 + y^2) and direction atan2(y, x) in radians.
void prop_hypot(struct ggml_tensor * x, struct ggml_tensor * y, struct ggml_tensor * h);
void prop_arctan2(struct ggml_tensor * x, struct ggml_tensor * y, struct ggml_tensor * h);

// Divides every element by the largest one (left as is when none is above 0).
void normalize_tensor(struct ggml_tensor * g);

// Keeps each inner pixel's magnitude where it is a maximum across the edge, else 0; the outermost
// ring of the result is not written.
void non_max_supression(struct ggml_tensor * result, struct ggml_tensor * G, struct ggml_tensor * D);

// Double threshold, border clearing and one in-place hysteresis pass.
void threshold_hystersis(struct ggml_tensor * img, float high_threshold, float low_threshold, float weak, float strong);
