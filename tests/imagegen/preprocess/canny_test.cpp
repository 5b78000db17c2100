// Canny preprocessing: each stage on a small fixture that shows its rule, then whole edge maps of
// generated images (uniform, step, square, noise) and the sizes a caller may pass.
#include "preprocess/canny.h"

#include "ggml.h"
#include "imagegen.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

struct work_context {
    struct ggml_context * ctx;
    work_context() {
        struct ggml_init_params params = {1 << 20, nullptr, false};
        ctx                            = ggml_init(params);
    }
    ~work_context() { ggml_free(ctx); }

    struct ggml_tensor * image(int w, int h, std::vector<float> values = {}) {
        struct ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w, h, 1, 1);
        values.resize((size_t) w * h, 0.0f);
        std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        return t;
    }
};

float at(const struct ggml_tensor * t, int x, int y) {
    return ((const float *) t->data)[y * t->ne[0] + x];
}

float half(float v) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
}

TEST(Canny, GaussianWeightsAreUnnormalisedSigmaOnePointFour) {
    work_context         w;
    struct ggml_tensor * k = w.image(5, 5);
    gaussian_kernel(k);
    double sum = 0;
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            const float d2 = (float) ((x - 2) * (x - 2) + (y - 2) * (y - 2));
            EXPECT_FLOAT_EQ(at(k, x, y), std::exp(-d2 / 3.9199998f) * 0.08120151f) << x << "," << y;
            sum += at(k, x, y);
        }
    }
    EXPECT_NEAR(sum, 0.869, 1e-3);
}

struct conv_case {
    const char * name;
    int          kw, kh, padding;
};

TEST_ROW_NAME(conv_case, name)

class Convolve : public testing::TestWithParam<conv_case> {};

// Against a plain sum over the kernel with the half-precision rounding of weights and inputs that
// the patch matrix applies; an asymmetric kernel shows that it is not flipped.
TEST_P(Convolve, MatchesScalarReference) {
    const conv_case & c = GetParam();
    const int         W = 9, H = 7;
    work_context      w;
    std::vector<float> in(W * H), kv(c.kw * c.kh);
    for (int i = 0; i < W * H; ++i) {
        in[i] = (float) ((i * 37) % 101) / 101.0f;
    }
    for (int i = 0; i < c.kw * c.kh; ++i) {
        kv[i] = (float) (i + 1) * (i % 2 ? 0.1f : -0.07f);
    }
    const int            OW = W + 2 * c.padding - c.kw + 1, OH = H + 2 * c.padding - c.kh + 1;
    struct ggml_tensor * input  = w.image(W, H, in);
    struct ggml_tensor * kernel = w.image(c.kw, c.kh, kv);
    struct ggml_tensor * output = w.image(OW, OH);
    ASSERT_TRUE(convolve(input, output, kernel, c.padding));

    for (int y = 0; y < OH; ++y) {
        for (int x = 0; x < OW; ++x) {
            double ref = 0;
            for (int j = 0; j < c.kh; ++j) {
                for (int i = 0; i < c.kw; ++i) {
                    const int sx = x + i - c.padding, sy = y + j - c.padding;
                    if (sx >= 0 && sx < W && sy >= 0 && sy < H) {
                        ref += (double) half(kv[j * c.kw + i]) * half(in[sy * W + sx]);
                    }
                }
            }
            EXPECT_NEAR(at(output, x, y), ref, 1e-5) << x << "," << y;
        }
    }
    if (OW == W && OH == H) {
        ASSERT_TRUE(convolve(input, input, kernel, c.padding)); // in place
        for (int i = 0; i < W * H; ++i) {
            EXPECT_EQ(((float *) input->data)[i], ((float *) output->data)[i]) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Canny, Convolve,
                         testing::Values(conv_case{"sobel_size", 3, 3, 1}, conv_case{"gauss_size", 5, 5, 2},
                                         conv_case{"no_padding", 3, 3, 0}, conv_case{"wide", 5, 3, 1}),
                         test_names::param_name);

TEST(Canny, GreyIsLuminanceOfThePlanes) {
    work_context         w;
    struct ggml_tensor * rgb = ggml_new_tensor_4d(w.ctx, GGML_TYPE_F32, 2, 1, 3, 1);
    const float          planes[6] = {1, 0.5f, /* green */ 0, 0.25f, /* blue */ 0, 1};
    std::memcpy(rgb->data, planes, sizeof(planes));
    struct ggml_tensor * grey = w.image(2, 1);
    grayscale(rgb, grey);
    EXPECT_EQ(at(grey, 0, 0), 0.2989f);
    EXPECT_EQ(at(grey, 1, 0), 0.2989f * 0.5f + 0.587f * 0.25f + 0.114f * 1.0f);
}

TEST(Canny, MagnitudeDirectionAndNormalisation) {
    work_context         w;
    struct ggml_tensor * gx = w.image(3, 1, {3, 0, -1});
    struct ggml_tensor * gy = w.image(3, 1, {4, 2, 0});
    struct ggml_tensor * m  = w.image(3, 1);
    struct ggml_tensor * d  = w.image(3, 1);
    prop_hypot(gx, gy, m);
    prop_arctan2(gx, gy, d);
    EXPECT_EQ(at(m, 0, 0), 5.0f);
    EXPECT_EQ(at(d, 1, 0), std::atan2(2.0f, 0.0f));
    EXPECT_EQ(at(d, 2, 0), std::atan2(0.0f, -1.0f));
    normalize_tensor(m);
    EXPECT_EQ(at(m, 0, 0), 1.0f);
    EXPECT_EQ(at(m, 1, 0), 2.0f * (1.0f / 5.0f));

    struct ggml_tensor * zero = w.image(3, 1);
    normalize_tensor(zero); // nothing to scale: no 0 / 0
    EXPECT_EQ(at(zero, 1, 0), 0.0f);
}

// The neighbour pairs of the suppression, indexed as in the table of sectors. A direction points
// along the gradient, 90 degrees to y - 1 (the vertical kernel's positive row is the one above).
enum pair_id { UP_DOWN, RISING, LEFT_RIGHT, FALLING, NO_PAIR };
const int pair_offsets[4][2][2] = {
    {{0, 1}, {0, -1}}, {{1, -1}, {-1, 1}}, {{1, 0}, {-1, 0}}, {{-1, -1}, {1, 1}}};

struct nms_case {
    const char * name;
    float        degrees;
    pair_id      compared;
};

TEST_ROW_NAME(nms_case, name)

class Suppression : public testing::TestWithParam<nms_case> {};

// A centre of 0.5 is suppressed exactly when the pair of its direction's sector holds a larger value.
TEST_P(Suppression, ComparesThePairOfTheSector) {
    const nms_case & c = GetParam();
    for (int larger = 0; larger < 4; ++larger) {
        work_context         w;
        struct ggml_tensor * mag = w.image(3, 3);
        struct ggml_tensor * dir = w.image(3, 3);
        struct ggml_tensor * out = w.image(3, 3);
        ((float *) mag->data)[4] = 0.5f;
        for (const auto & o : pair_offsets[larger]) {
            ((float *) mag->data)[(1 + o[1]) * 3 + 1 + o[0]] = 0.6f;
        }
        ((float *) dir->data)[4] = std::isnan(c.degrees) ? NAN : c.degrees * (float) M_PI / 180.0f;
        non_max_supression(out, mag, dir);
        const bool suppressed = c.compared == NO_PAIR || c.compared == larger;
        EXPECT_EQ(at(out, 1, 1), suppressed ? 0.0f : 0.5f) << "larger pair " << larger;
        EXPECT_EQ(at(out, 0, 0), 0.0f); // the ring is not written
    }
}

INSTANTIATE_TEST_SUITE_P(
    Canny, Suppression,
    testing::Values(nms_case{"zero", 0, LEFT_RIGHT}, nms_case{"twenty", 20, LEFT_RIGHT},
                    nms_case{"minus_ten", -10, LEFT_RIGHT}, nms_case{"one_sixty", 160, LEFT_RIGHT},
                    nms_case{"one_eighty", 180, LEFT_RIGHT}, nms_case{"forty_five", 45, RISING},
                    nms_case{"minus_one_forty", -140, RISING}, nms_case{"ninety", 90, UP_DOWN},
                    nms_case{"minus_ninety", -90, UP_DOWN},
                    nms_case{"one_thirty_five", 135, FALLING}, nms_case{"minus_forty_five", -45, FALLING},
                    nms_case{"not_a_number", NAN, NO_PAIR}),
    test_names::param_name);

// Against a reference that steps one pixel along the gradient (cos a, -sin a), a rounded to the
// nearest multiple of 45 degrees, on random magnitudes and directions.
TEST(Canny, SuppressionKeepsMaximaAlongTheGradient) {
    const int            W = 12, H = 10;
    work_context         w;
    std::vector<float>   mv(W * H), dv(W * H);
    uint32_t             s = 12345;
    auto                 next = [&]() {
        s = s * 1664525u + 1013904223u;
        return (float) (s >> 8) / (float) (1u << 24);
    };
    for (int i = 0; i < W * H; ++i) {
        mv[i] = next();
        dv[i] = (next() * 2.0f - 1.0f) * (float) M_PI;
    }
    struct ggml_tensor * mag = w.image(W, H, mv);
    struct ggml_tensor * dir = w.image(W, H, dv);
    struct ggml_tensor * out = w.image(W, H);
    non_max_supression(out, mag, dir);
    for (int y = 1; y < H - 1; ++y) {
        for (int x = 1; x < W - 1; ++x) {
            const double a  = dv[y * W + x];
            const double k  = (double) std::lround(a / (M_PI / 4)) * (M_PI / 4);
            const int    dx = (int) std::lround(std::cos(k)), dy = -(int) std::lround(std::sin(k));
            const float  m = mv[y * W + x], q = mv[(y + dy) * W + x + dx], r = mv[(y - dy) * W + x - dx];
            EXPECT_EQ(at(out, x, y), m >= q && m >= r ? m : 0.0f) << x << "," << y << " at " << a * 180 / M_PI;
        }
    }
}

TEST(Canny, HysteresisIsOnePassInPlace) {
    // Bounds: max 1, high 0.5 of it, low 0.5 of that: weak from 0.25 to 0.5.
    work_context         w;
    const int            W = 9, H = 9;
    struct ggml_tensor * img = w.image(W, H);
    auto                 set = [&](int x, int y, float v) { ((float *) img->data)[y * W + x] = v; };
    set(5, 4, 1.0f); // strong
    set(4, 4, 0.3f); // weak beside it: promoted
    set(3, 4, 0.3f); // weak whose only link to strong comes later in the pass: cleared
    set(4, 5, 0.3f); // (x + 1, y - 1) is strong: promoted
    set(5, 6, 0.3f); // (x - 1, y - 1) was promoted earlier in the pass: promoted
    set(6, 3, 0.1f); // below the low bound: no edge
    set(2, 4, 0.9f); // inside the cleared border
    set(7, 4, 0.9f); // x = W - 2: cleared too
    threshold_hystersis(img, 0.5f, 0.5f, 0.7f, 1.0f);
    EXPECT_EQ(at(img, 5, 4), 1.0f);
    EXPECT_EQ(at(img, 4, 4), 1.0f);
    EXPECT_EQ(at(img, 3, 4), 0.0f);
    EXPECT_EQ(at(img, 4, 5), 1.0f);
    EXPECT_EQ(at(img, 5, 6), 1.0f);
    EXPECT_EQ(at(img, 6, 3), 0.0f);
    EXPECT_EQ(at(img, 2, 4), 0.0f);
    EXPECT_EQ(at(img, 7, 4), 0.0f);
}

struct link_case {
    const char * name;
    int          dx, dy; // where the one strong neighbour lies
};

TEST_ROW_NAME(link_case, name)

class HysteresisLink : public testing::TestWithParam<link_case> {};

// A weak pixel whose one strong neighbour lies at any of the eight offsets is promoted.
TEST_P(HysteresisLink, AnyNeighbourPromotes) {
    const link_case &    c = GetParam();
    work_context         w;
    const int            W = 9, H = 9;
    struct ggml_tensor * img = w.image(W, H);
    ((float *) img->data)[4 * W + 4]                   = 0.3f; // weak
    ((float *) img->data)[(4 + c.dy) * W + 4 + c.dx] = 1.0f; // strong
    threshold_hystersis(img, 0.5f, 0.5f, 0.7f, 1.0f);
    EXPECT_EQ(at(img, 4, 4), 1.0f);
    EXPECT_EQ(at(img, 4 + c.dx, 4 + c.dy), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Canny, HysteresisLink,
                         testing::Values(link_case{"left_above", -1, -1}, link_case{"above", 0, -1},
                                         link_case{"right_above", 1, -1}, link_case{"left", -1, 0},
                                         link_case{"right", 1, 0}, link_case{"left_below", -1, 1},
                                         link_case{"below", 0, 1}, link_case{"right_below", 1, 1}),
                         test_names::param_name);

// ---- whole edge maps ------------------------------------------------------------------------------

using pixel_fn = std::function<uint8_t(int x, int y)>;

struct edge_map {
    int                  w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint8_t              operator()(int x, int y) const { return rgb[((size_t) y * w + x) * 3]; }
};

// Runs the preprocessor on a malloc'd grey image (the function frees it) and checks that the three
// channels agree.
edge_map run_canny(int w, int h, const pixel_fn & pixel, bool inverse = false, float high = 0.08f, float low = 0.08f) {
    uint8_t * img = (uint8_t *) malloc((size_t) w * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                img[((size_t) y * w + x) * 3 + c] = pixel(x, y);
            }
        }
    }
    uint8_t * out = preprocess_canny(img, w, h, inverse, high, low, 0.8f, 1.0f);
    EXPECT_NE(out, nullptr);
    edge_map m;
    if (out != nullptr) {
        m.w = w;
        m.h = h;
        m.rgb.assign(out, out + (size_t) w * h * 3);
        free(out);
        for (size_t i = 0; i < m.rgb.size(); i += 3) {
            EXPECT_TRUE(m.rgb[i] == m.rgb[i + 1] && m.rgb[i] == m.rgb[i + 2]) << "pixel " << i / 3;
        }
    } else {
        free(img);
    }
    return m;
}

bool in_border(int x, int y, int w, int h) {
    return x <= 2 || x >= w - 2 || y <= 2 || y >= h - 2;
}

TEST(Canny, UniformImageHasNoEdges) {
    // The zero-padded blur darkens the margins, but the fall-off peaks at the outermost columns and
    // rows, which the cleared border takes: no line is left inside.
    const int      W = 16, H = 12;
    const edge_map m = run_canny(W, H, [](int, int) { return (uint8_t) 128; });
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            EXPECT_EQ(m(x, y), 0) << x << "," << y;
        }
    }
    const edge_map inv = run_canny(W, H, [](int, int) { return (uint8_t) 128; }, true);
    for (size_t i = 0; i < m.rgb.size(); ++i) {
        ASSERT_EQ(inv.rgb[i], 255 - m.rgb[i]) << i;
    }
}

TEST(Canny, BlackImageHasNoEdges) {
    const edge_map m = run_canny(12, 10, [](int, int) { return (uint8_t) 0; });
    for (uint8_t v : m.rgb) {
        ASSERT_EQ(v, 0);
    }
}

TEST(Canny, SquareEdgesAreItsOutline) {
    // A white square from 8 to 23 on black: suppression across the edges thins each side to the
    // square's own outermost pixels, corners included, and nothing else is marked.
    const int      W = 32, H = 32, lo = 8, hi = 23;
    const edge_map m = run_canny(W, H, [](int x, int y) { return (uint8_t) (x >= lo && x <= hi && y >= lo && y <= hi ? 255 : 0); });
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const bool in_x = x >= lo && x <= hi, in_y = y >= lo && y <= hi;
            const bool outline = ((x == lo || x == hi) && in_y) || ((y == lo || y == hi) && in_x);
            EXPECT_EQ(m(x, y), outline ? 255 : 0) << x << "," << y;
        }
    }
}

TEST(Canny, BoundsFollowTheLargestMagnitudeNotTheBrightness) {
    // A slightly darker square on white: its outline is the only gradient inside the border, so it
    // sets the largest magnitude and is marked whatever the high fraction, while the bright grey
    // values that the suppression leaves on the outer ring do not raise the bounds.
    const int W = 32, H = 32, lo = 8, hi = 23;
    for (float high : {0.08f, 0.4f}) {
        const edge_map m = run_canny(W, H, [](int x, int y) { return (uint8_t) (x >= lo && x <= hi && y >= lo && y <= hi ? 245 : 255); },
                                     false, high, 0.5f);
        int sides[4] = {0, 0, 0, 0}, marked = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                if (m(x, y) != 255) {
                    EXPECT_EQ(m(x, y), 0) << x << "," << y;
                    continue;
                }
                ++marked;
                const bool near_x = x >= lo - 1 && x <= hi + 1, near_y = y >= lo - 1 && y <= hi + 1;
                const bool near_side_x = std::abs(x - lo) <= 1 || std::abs(x - hi) <= 1;
                const bool near_side_y = std::abs(y - lo) <= 1 || std::abs(y - hi) <= 1;
                EXPECT_TRUE((near_side_x && near_y) || (near_side_y && near_x)) << x << "," << y << " high " << high;
                sides[0] += std::abs(x - lo) <= 1 && near_y;
                sides[1] += std::abs(x - hi) <= 1 && near_y;
                sides[2] += std::abs(y - lo) <= 1 && near_x;
                sides[3] += std::abs(y - hi) <= 1 && near_x;
            }
        }
        EXPECT_GT(marked, 0) << "high " << high;
        for (int side = 0; side < 4; ++side) {
            EXPECT_GE(sides[side], hi - lo - 2) << "side " << side << " high " << high;
        }
    }
}

TEST(Canny, StepEdgesAreOnePixelWide) {
    // Vertical step: directions near 0 degrees, compared left and right; horizontal step: near 90
    // degrees, compared above and below. Each is thinned to the first bright column or row, up to
    // the cleared border.
    const int      W = 20, H = 16;
    const edge_map v = run_canny(W, H, [&](int x, int) { return (uint8_t) (x >= W / 2 ? 255 : 0); });
    const edge_map h = run_canny(W, H, [&](int, int y) { return (uint8_t) (y >= H / 2 ? 255 : 0); });
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const bool inside = !in_border(x, y, W, H);
            EXPECT_EQ(v(x, y), inside && x == W / 2 ? 255 : 0) << "vertical " << x << "," << y;
            EXPECT_EQ(h(x, y), inside && y == H / 2 ? 255 : 0) << "horizontal " << x << "," << y;
        }
    }
}

struct image_case {
    const char * name;
    int          w, h;
    pixel_fn     pixel;
};

TEST_ROW_NAME(image_case, name)

class CannyImages : public testing::TestWithParam<image_case> {};

// Whatever the content and the bounds, the border stays 0, no weak marker survives hysteresis and
// nothing below the low bound is left: bytes are strong (255) or 0.
TEST_P(CannyImages, BorderClearAndOnlyStrongOrNothing) {
    const image_case & c = GetParam();
    for (float bound : {0.08f, 0.5f}) {
        const edge_map m = run_canny(c.w, c.h, c.pixel, false, bound, bound);
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                if (in_border(x, y, c.w, c.h)) {
                    ASSERT_EQ(m(x, y), 0) << x << "," << y;
                }
                ASSERT_TRUE(m(x, y) == 255 || m(x, y) == 0) << x << "," << y << " " << (int) m(x, y) << " bounds " << bound;
            }
        }
    }
}

uint8_t noise(int x, int y) {
    uint32_t s = ((uint32_t) x * 73856093u) ^ ((uint32_t) y * 19349663u);
    s          = s * 1103515245u + 12345u;
    return (uint8_t) (s >> 16);
}

INSTANTIATE_TEST_SUITE_P(
    Canny, CannyImages,
    testing::Values(image_case{"noise", 33, 29, noise}, image_case{"noise_wide", 64, 7, noise},
                    image_case{"gradient", 24, 18, [](int x, int) { return (uint8_t) (x * 10); }},
                    image_case{"diagonal", 21, 21, [](int x, int y) { return (uint8_t) (x > y ? 200 : 30); }},
                    image_case{"checker", 16, 16, [](int x, int y) { return (uint8_t) ((x / 4 + y / 4) % 2 ? 255 : 0); }},
                    image_case{"one_pixel", 1, 1, noise}, image_case{"one_row", 9, 1, noise},
                    image_case{"one_column", 1, 9, noise}, image_case{"two_by_two", 2, 2, noise},
                    image_case{"five_by_five", 5, 5, noise}, image_case{"six_by_six", 6, 6, noise}),
    test_names::param_name);

struct refusal_case {
    const char * name;
    int          w, h;
};

TEST_ROW_NAME(refusal_case, name)

class CannyRefusal : public testing::TestWithParam<refusal_case> {};

// Sizes below one pixel, or whose buffers overflow a size, give NULL and leave the input to the caller.
TEST_P(CannyRefusal, NullAndInputKept) {
    uint8_t * img = (uint8_t *) malloc(12);
    std::memset(img, 7, 12);
    EXPECT_EQ(preprocess_canny(img, GetParam().w, GetParam().h, false, 0.08f, 0.08f, 0.8f, 1.0f), nullptr);
    EXPECT_EQ(img[11], 7); // still ours to read and free
    free(img);
}

INSTANTIATE_TEST_SUITE_P(Canny, CannyRefusal,
                         testing::Values(refusal_case{"zero_by_zero", 0, 0}, refusal_case{"zero_width", 0, 4},
                                         refusal_case{"zero_height", 4, 0}, refusal_case{"negative", -1, 4},
                                         refusal_case{"both_negative", INT_MIN, INT_MIN},
                                         refusal_case{"overflowing", INT_MAX, INT_MAX},
                                         refusal_case{"overflowing_square", 1 << 30, 1 << 30}),
                         test_names::param_name);

TEST(Canny, NullPixelsGiveNull) {
    EXPECT_EQ(preprocess_canny(nullptr, 4, 4, false, 0.08f, 0.08f, 0.8f, 1.0f), nullptr);
}

TEST(Canny, MarkerValuesOutsideTheByteRangeAreClamped) {
    const int W = 20, H = 16;
    uint8_t * img = (uint8_t *) malloc(W * H * 3);
    for (int i = 0; i < W * H * 3; ++i) {
        img[i] = (i / 3) % W >= W / 2 ? 255 : 0; // a vertical step
    }
    uint8_t * out = preprocess_canny(img, W, H, false, 0.08f, 0.08f, 0.8f, 3.0f); // strong 3 gives 765
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[((8 * W) + W / 2) * 3], 255); // on the step's edge
    free(out);
}

} // namespace
