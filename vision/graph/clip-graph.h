// The vision encoder's computation graph: patch embedding, class and position embeddings, the
// transformer blocks and the projector. Built from a loaded context whose shapes the loader has
// checked, so the builder's operations never see operands that do not fit.
#pragma once

#include "clip-context.h"

// Node capacity of the encoder's graph: the default, or more for models with many blocks.
size_t clip_graph_size(const clip_context & ctx);

// The graph for a batch of n_images images, in ctx.compute_meta (valid until the next build).
ggml_cgraph * clip_build_graph(clip_context & ctx, int n_images);

// The two convolutional projectors, from the selected patch features x [hidden, 576] to
// [width, 144, 1].
ggml_tensor * clip_build_ldp(ggml_context * ctx0, const clip_context & ctx, ggml_tensor * x);
ggml_tensor * clip_build_ldpv2(ggml_context * ctx0, const clip_context & ctx, ggml_tensor * x);

// A convolution kernel as the convolutions take it: half precision (F32 kernels are converted in
// the graph; the product with the half-precision image columns rounds them the same way).
ggml_tensor * clip_kernel_f16(ggml_context * ctx0, ggml_tensor * kernel);

// Layer normalisation over the first extent with the model's eps, then weight and bias.
ggml_tensor * clip_norm(ggml_context * ctx0, const clip_context & ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b);
