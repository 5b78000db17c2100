// Canny edge maps for edge-conditioned control: grey conversion, Gaussian blur, Sobel gradients,
// magnitude and direction, non-maximum suppression, double threshold with hysteresis. The two
// convolutions run as small tensor graphs on one CPU thread; the rest are plain loops over host
// images. Every context is sized from the image, so any size whose memory can be had is processed.
#include "preprocess/canny.h"

#include "ggml-cpu.h"
#include "ggml.h"
#include "imagegen.h"
#include "tensor/tensor-access.h"
#include "tensor/work-context.h"
#include "util/log.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

namespace {

// A one-channel host image, element (x, y) at data[y * width + x].
struct plane {
    float * data;
    int64_t width;
    int64_t height;

    explicit plane(struct ggml_tensor * t) : data((float *) t->data), width(t->ne[0]), height(t->ne[1]) {
        GGML_ASSERT(t->type == GGML_TYPE_F32 && t->buffer == nullptr);
        GGML_ASSERT(t->nb[0] == sizeof(float));
        GGML_ASSERT(t->nb[1] == (size_t) width * sizeof(float));
    }
    float & at(int64_t x, int64_t y) { return data[y * width + x]; }
    int64_t size() const { return width * height; }
};

// The product of the factors, or false when it does not fit a size_t.
bool checked_product(size_t & out, std::initializer_list<size_t> factors) {
    size_t p = 1;
    for (size_t f : factors) {
        if (__builtin_mul_overflow(p, f, &p)) {
            return false;
        }
    }
    out = p;
    return true;
}

// The sum of the terms, or false when it does not fit a size_t.
bool checked_sum(size_t & out, std::initializer_list<size_t> terms) {
    size_t s = 0;
    for (size_t t : terms) {
        if (__builtin_add_overflow(s, t, &s)) {
            return false;
        }
    }
    out = s;
    return true;
}

// Room for n tensor records with their data alignment.
size_t tensor_records(size_t n) {
    return n * (ggml_tensor_overhead() + GGML_MEM_ALIGN);
}

sd_context_ptr new_context(size_t mem_size) {
    struct ggml_init_params params = {};
    params.mem_size                = mem_size;
    params.mem_buffer              = nullptr;
    params.no_alloc                = false;
    return sd_context_ptr(ggml_init(params));
}

// The largest element, starting from minus infinity.
float largest(const plane & p) {
    float max = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < p.size(); ++i) {
        max = p.data[i] > max ? p.data[i] : max;
    }
    return max;
}

constexpr float sobel_x[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
constexpr float sobel_y[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};

} // namespace

bool convolve(struct ggml_tensor * input, struct ggml_tensor * output, struct ggml_tensor * kernel, int padding) {
    const int64_t kw = kernel->ne[0];
    const int64_t kh = kernel->ne[1];
    GGML_ASSERT(kernel->type == GGML_TYPE_F32 && ggml_nelements(kernel) == kw * kh);
    GGML_ASSERT(input->type == GGML_TYPE_F32 && input->ne[2] == 1 && input->ne[3] == 1);
    const int64_t ow = input->ne[0] + 2 * padding - kw + 1;
    const int64_t oh = input->ne[1] + 2 * padding - kh + 1;
    GGML_ASSERT(output->type == GGML_TYPE_F32 && output->ne[0] == ow && output->ne[1] == oh);

    // The half-precision patch matrix (a row of kw * kh per output pixel) dominates; the product
    // and its channel-ordered copy take one float per output pixel each.
    const size_t graph_nodes = 16;
    size_t       patch_bytes, result_bytes, mem_size;
    if (!checked_product(patch_bytes, {(size_t) (kw * kh), (size_t) ow, (size_t) oh, sizeof(ggml_fp16_t)}) ||
        !checked_product(result_bytes, {(size_t) ow, (size_t) oh, sizeof(float)}) ||
        !checked_sum(mem_size, {patch_bytes, result_bytes, result_bytes, (size_t) (kw * kh) * sizeof(ggml_fp16_t),
                                tensor_records(graph_nodes), ggml_graph_overhead_custom(graph_nodes, false)})) {
        return false;
    }
    sd_context_ptr ctx = new_context(mem_size);
    if (!ctx) {
        return false;
    }

    struct ggml_tensor * kernel_f16 = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, kw, kh, 1, 1);
    ggml_fp32_to_fp16_row((const float *) kernel->data, (ggml_fp16_t *) kernel_f16->data, kw * kh);

    struct ggml_tensor * conv = ggml_conv_2d(ctx.get(), kernel_f16, input, 1, 1, padding, padding, 1, 1);
    struct ggml_cgraph * gf   = ggml_new_graph_custom(ctx.get(), graph_nodes, false);
    ggml_build_forward_expand(gf, ggml_cpy(ctx.get(), conv, output));

    // The work buffer lives beside the context, so its size need not be known before planning.
    struct ggml_cplan    plan = ggml_graph_plan(gf, 1);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    return ggml_graph_compute(gf, &plan) == GGML_STATUS_SUCCESS;
}

void gaussian_kernel(struct ggml_tensor * kernel) {
    const int   ks_mid = (int) (kernel->ne[0] / 2);
    const float sigma  = 1.4f;
    const float normal = 1.0f / (2.0f * (float) M_PI * sigma * sigma);
    const float denom  = 2.0f * sigma * sigma;
    for (int y = 0; y < kernel->ne[1]; ++y) {
        const float dy = (float) (y - ks_mid);
        for (int x = 0; x < kernel->ne[0]; ++x) {
            const float dx = (float) (x - ks_mid);
            const float k  = std::exp(-(dx * dx + dy * dy) / denom) * normal;
            ggml_set_f32_nd(kernel, x, y, 0, 0, k);
        }
    }
}

void grayscale(struct ggml_tensor * rgb_img, struct ggml_tensor * grayscale) {
    GGML_ASSERT(rgb_img->ne[2] == 3 && rgb_img->ne[0] == grayscale->ne[0] && rgb_img->ne[1] == grayscale->ne[1]);
    plane grey(grayscale);
    for (int64_t y = 0; y < grey.height; ++y) {
        for (int64_t x = 0; x < grey.width; ++x) {
            const float r = sd_tensor_get_f32(rgb_img, x, y, 0);
            const float g = sd_tensor_get_f32(rgb_img, x, y, 1);
            const float b = sd_tensor_get_f32(rgb_img, x, y, 2);
            grey.at(x, y) = 0.2989f * r + 0.587f * g + 0.114f * b;
        }
    }
}

void prop_hypot(struct ggml_tensor * x, struct ggml_tensor * y, struct ggml_tensor * h) {
    plane px(x), py(y), ph(h);
    GGML_ASSERT(px.size() == ph.size() && py.size() == ph.size());
    for (int64_t i = 0; i < ph.size(); ++i) {
        ph.data[i] = std::sqrt(px.data[i] * px.data[i] + py.data[i] * py.data[i]);
    }
}

void prop_arctan2(struct ggml_tensor * x, struct ggml_tensor * y, struct ggml_tensor * h) {
    plane px(x), py(y), ph(h);
    GGML_ASSERT(px.size() == ph.size() && py.size() == ph.size());
    for (int64_t i = 0; i < ph.size(); ++i) {
        ph.data[i] = std::atan2(py.data[i], px.data[i]);
    }
}

void normalize_tensor(struct ggml_tensor * g) {
    plane p(g);
    const float max = largest(p);
    // An image without any gradient has nothing to scale; dividing by its 0 would turn every
    // magnitude into a NaN.
    if (!(max > 0.0f)) {
        return;
    }
    const float scale = 1.0f / max;
    for (int64_t i = 0; i < p.size(); ++i) {
        p.data[i] *= scale;
    }
}

void non_max_supression(struct ggml_tensor * result, struct ggml_tensor * G, struct ggml_tensor * D) {
    plane out(result), mag(G), dir(D);
    GGML_ASSERT(out.size() == mag.size() && dir.size() == mag.size() && out.width == mag.width);
    for (int64_t y = 1; y < mag.height - 1; ++y) {
        for (int64_t x = 1; x < mag.width - 1; ++x) {
            float angle = (float) ((double) (dir.at(x, y) * 180.0f) / M_PI);
            angle       = angle < 0.0f ? angle + 180.0f : angle;
            // The pair lies along the gradient, across the edge. The vertical Sobel kernel's positive
            // row is the one above, so 90 degrees points to y - 1.
            float q = 1.0f, r = 1.0f; // a direction that is not a number keeps only magnitudes of 1
            if ((0.0f <= angle && angle < 22.5f) || (157.5f <= angle && angle <= 180.0f)) {
                q = mag.at(x + 1, y);
                r = mag.at(x - 1, y);
            } else if (22.5f <= angle && angle < 67.5f) {
                q = mag.at(x + 1, y - 1);
                r = mag.at(x - 1, y + 1);
            } else if (67.5f <= angle && angle < 112.5f) {
                q = mag.at(x, y - 1);
                r = mag.at(x, y + 1);
            } else if (112.5f <= angle && angle < 157.5f) {
                q = mag.at(x - 1, y - 1);
                r = mag.at(x + 1, y + 1);
            }
            const float m = mag.at(x, y);
            out.at(x, y)  = (m >= q && m >= r) ? m : 0.0f;
        }
    }
}

void threshold_hystersis(struct ggml_tensor * img, float high_threshold, float low_threshold, float weak, float strong) {
    plane p(img);
    const int64_t w = p.width, h = p.height;

    const float max = largest(p);
    // With no value above 0 there is no edge; a high bound of 0 would make every pixel strong.
    if (max > 0.0f) {
        const float ht = max * high_threshold;
        const float lt = ht * low_threshold;
        for (int64_t i = 0; i < p.size(); ++i) {
            const float v = p.data[i];
            if (v >= ht) {
                p.data[i] = strong;
            } else if (v <= ht && v >= lt) {
                p.data[i] = weak;
            } else {
                p.data[i] = 0.0f; // below both bounds: no edge
            }
        }
    }

    // Three columns and rows on the left and top, two on the right and bottom.
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            if (x <= 2 || x >= w - 2 || y <= 2 || y >= h - 2) {
                p.at(x, y) = 0.0f;
            }
        }
    }

    // One pass in place: a pixel promoted earlier counts as strong for those after it. Any of the
    // eight neighbours links a weak pixel to a strong one.
    for (int64_t y = 1; y < h - 1; ++y) {
        for (int64_t x = 1; x < w - 1; ++x) {
            if (p.at(x, y) != weak) {
                continue;
            }
            bool has_strong_neighbour = false;
            for (int64_t dy = -1; dy <= 1 && !has_strong_neighbour; ++dy) {
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    if ((dx != 0 || dy != 0) && p.at(x + dx, y + dy) == strong) {
                        has_strong_neighbour = true;
                        break;
                    }
                }
            }
            p.at(x, y) = has_strong_neighbour ? strong : 0.0f;
        }
    }
}

uint8_t * preprocess_canny(uint8_t * img, int width, int height, bool inverse, float high_threshold,
                           float low_threshold, float weak, float strong) {
    if (img == nullptr || width < 1 || height < 1) {
        return nullptr;
    }
    // Three RGB planes and five one-channel images (grey, two gradients, magnitude, direction).
    const size_t n_tensors = 9;
    size_t       image_bytes, mem_size;
    if (!checked_product(image_bytes, {(size_t) width, (size_t) height, 8 * sizeof(float)}) ||
        !checked_sum(mem_size, {image_bytes, tensor_records(n_tensors), (25 + 9 + 9) * sizeof(float)})) {
        return nullptr;
    }
    sd_context_ptr work_ctx = new_context(mem_size);
    if (!work_ctx) {
        log_message("ggml_init() failed");
        return nullptr;
    }
    struct ggml_context * ctx = work_ctx.get();

    struct ggml_tensor * gauss = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 5);
    gaussian_kernel(gauss);
    struct ggml_tensor * sobel_kx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    memcpy(sobel_kx->data, sobel_x, sizeof(sobel_x));
    struct ggml_tensor * sobel_ky = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    memcpy(sobel_ky->data, sobel_y, sizeof(sobel_y));

    struct ggml_tensor * image     = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, width, height, 3, 1);
    struct ggml_tensor * grey      = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, width, height, 1, 1);
    struct ggml_tensor * grad_x    = ggml_dup_tensor(ctx, grey);
    struct ggml_tensor * grad_y    = ggml_dup_tensor(ctx, grey);
    struct ggml_tensor * magnitude = ggml_dup_tensor(ctx, grey);
    struct ggml_tensor * direction = ggml_dup_tensor(ctx, grey);

    sd_image_to_tensor(img, image);
    grayscale(image, grey);
    if (!convolve(grey, grey, gauss, 2) || !convolve(grey, grad_x, sobel_kx, 1) ||
        !convolve(grey, grad_y, sobel_ky, 1)) {
        log_message("ggml_init() failed");
        return nullptr;
    }
    prop_hypot(grad_x, grad_y, magnitude);
    normalize_tensor(magnitude);
    prop_arctan2(grad_x, grad_y, direction);
    non_max_supression(grey, magnitude, direction);
    // The suppression leaves the outer ring holding blurred grey values; the bounds are fractions of
    // the largest magnitude, so they must not count. The ring lies in the cleared border anyway.
    plane thinned(grey);
    for (int64_t y = 0; y < thinned.height; ++y) {
        for (int64_t x = 0; x < thinned.width; ++x) {
            if (x == 0 || y == 0 || x == thinned.width - 1 || y == thinned.height - 1) {
                thinned.at(x, y) = 0.0f;
            }
        }
    }
    threshold_hystersis(grey, high_threshold, low_threshold, weak, strong);

    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            const float g = sd_tensor_get_f32(grey, x, y);
            const float v = inverse ? 1.0f - g : g;
            for (int c = 0; c < 3; ++c) {
                sd_tensor_set_f32(image, v, x, y, c);
            }
        }
    }
    uint8_t * output = sd_tensor_to_image(image);
    if (output == nullptr) {
        return nullptr;
    }
    free(img);
    return output;
}
