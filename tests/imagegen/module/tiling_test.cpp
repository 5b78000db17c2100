// Tiled processing against a naive walk and blend written here, bit for bit, with a per-tile
// function that writes (tile number, input) so any misplaced or reordered tile shows.
#include "module/tiling.h"
#include "tensor/tensor-access.h"
#include "util/log.h"

#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct tile_case {
    const char * label;
    int          width, height, scale, tile;
    float        factor;
    int          tiles;    // tiles processed
    int          expected; // count shown by the progress display
};
TEST_ROW_NAME(tile_case, label)

// out(x, y, c) of tile n = n * 1000 + in(x / scale, y / scale, c)
float tile_value(int n, float in) { return n * 1000.0f + in; }

// The reference: tile origins by the documented walk, each blended over its left and top bands.
std::vector<float> naive(const tile_case & c, const std::vector<float> & in, int channels) {
    const int          W = c.width * c.scale, H = c.height * c.scale;
    std::vector<float> out((size_t) W * H * channels, 0.0f);
    const int          overlap = (int) (c.tile * c.factor), step = c.tile - overlap;
    std::vector<int>   xs, ys;
    for (int x = 0;; x += step) {
        if (x + c.tile >= c.width) {
            xs.push_back(c.width - c.tile);
            break;
        }
        xs.push_back(x);
    }
    for (int y = 0;; y += step) {
        if (y + c.tile >= c.height) {
            ys.push_back(c.height - c.tile);
            break;
        }
        ys.push_back(y);
    }
    int       n = 0;
    const int b = overlap * c.scale, T = c.tile * c.scale;
    for (int y0 : ys) {
        for (int x0 : xs) {
            ++n;
            for (int iy = 0; iy < T; ++iy) {
                for (int ix = 0; ix < T; ++ix) {
                    for (int ch = 0; ch < channels; ++ch) {
                        const int X = x0 * c.scale + ix, Y = y0 * c.scale + iy;
                        const float v = tile_value(n, in[((size_t) ch * c.height + (y0 + iy / c.scale)) * c.width + x0 + ix / c.scale]);
                        float & o = out[((size_t) ch * H + Y) * W + X];
                        if (b > 0 && x0 > 0 && ix < b && y0 > 0 && iy < b) {
                            o = (v - o) * (((float) ix / b) * ((float) iy / b)) + o;
                        } else if (b > 0 && x0 > 0 && ix < b) {
                            o = (v - o) * ((float) ix / b) + o;
                        } else if (b > 0 && y0 > 0 && iy < b) {
                            o = (v - o) * ((float) iy / b) + o;
                        } else {
                            o = v;
                        }
                    }
                }
            }
        }
    }
    return out;
}

class Tiling : public testing::TestWithParam<tile_case> {};

TEST_P(Tiling, EqualsTheNaiveWalk) {
    const tile_case & c        = GetParam();
    const int         channels = 2;
    ggml_init_params  params   = {(size_t) (c.width * c.height * (1 + c.scale * c.scale)) * channels * 4 + 4096, nullptr, false};
    ggml_context *    ctx      = ggml_init(params);
    ggml_tensor *     input    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.width, c.height, channels, 1);
    ggml_tensor *     output   = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.width * c.scale, c.height * c.scale, channels, 1);
    std::vector<float> in((size_t) ggml_nelements(input));
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = (float) (i % 97) / 8.0f;
    }
    memcpy(input->data, in.data(), ggml_nbytes(input));

    int prepares = 0, tiles = 0;
    set_sd_log_level(1);
    set_sd_quiet(false); // the progress line is what the test reads; earlier tests may have hushed it
    testing::internal::CaptureStdout();
    const bool ok = process_image_in_tiles(input, output, c.scale, c.tile, c.factor,
                                           [&](ggml_tensor * in_tile, ggml_tensor * out_tile, bool is_first) {
                                               if (is_first) {
                                                   EXPECT_EQ(out_tile, nullptr);
                                                   ++prepares;
                                                   return;
                                               }
                                               ++tiles;
                                               for (int64_t y = 0; y < out_tile->ne[1]; ++y) {
                                                   for (int64_t x = 0; x < out_tile->ne[0]; ++x) {
                                                       for (int64_t ch = 0; ch < out_tile->ne[2]; ++ch) {
                                                           const float v = sd_tensor_get_f32(in_tile, x / c.scale, y / c.scale, ch);
                                                           sd_tensor_set_f32(out_tile, tile_value(tiles, v), x, y, ch);
                                                       }
                                                   }
                                               }
                                           });
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(prepares, 1);
    EXPECT_EQ(tiles, c.tiles);
    const std::string last = std::to_string(c.expected) + "/" + std::to_string(c.expected) + " - ";
    EXPECT_NE(log.find(last), std::string::npos) << log;
    const std::vector<float> ref = naive(c, in, channels);
    const float *            got = (const float *) output->data;
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(got[i], ref[i]) << i;
    }
    ggml_free(ctx);
}

const tile_case tile_cases[] = {
    {"square_half_overlap", 64, 64, 1, 32, 0.5f, 9, 16},
    {"last_column_and_row_moved_back", 72, 40, 1, 32, 0.5f, 8, 11},
    {"no_overlap", 64, 32, 1, 16, 0.0f, 8, 8},
    {"one_whole_tile", 32, 32, 1, 32, 0.5f, 1, 4},
    {"scaled_output", 32, 24, 2, 16, 0.25f, 6, 5},
};

INSTANTIATE_TEST_SUITE_P(Walks, Tiling, testing::ValuesIn(tile_cases), test_names::param_name);

// Four tiles of 8 at a step of 4 (blend width 4): the first three give 0 and the last gives 1, so
// the output in the last tile is that tile's weight. It rises from 0 on both of its inner borders,
// as min(ix / 4, 1) * min(iy / 4, 1), and so meets the tile above without a step even where the
// two bands cross.
TEST(Tiling, LastTileFadesInFromBothInnerBorders) {
    ggml_init_params params = {1 << 20, nullptr, false};
    ggml_context *   ctx    = ggml_init(params);
    ggml_tensor *    in     = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 12, 12, 1, 1);
    ggml_tensor *    out    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 12, 12, 1, 1);
    ggml_set_f32(in, 0.0f);
    int tiles = 0;
    set_sd_log_level(-1); // no progress bar
    const bool ok = process_image_in_tiles(in, out, 1, 8, 0.5f, [&](ggml_tensor *, ggml_tensor * o, bool is_first) {
        if (!is_first) {
            ggml_set_f32(o, ++tiles == 4 ? 1.0f : 0.0f);
        }
    });
    set_sd_log_level(0);
    ASSERT_TRUE(ok);
    ASSERT_EQ(tiles, 4);
    for (int iy = 0; iy < 8; ++iy) {
        for (int ix = 0; ix < 8; ++ix) {
            const float want = std::min(ix / 4.0f, 1.0f) * std::min(iy / 4.0f, 1.0f);
            EXPECT_FLOAT_EQ(sd_tensor_get_f32(out, 4 + ix, 4 + iy), want) << "column " << ix << ", row " << iy;
        }
    }
    ggml_free(ctx);
}

TEST(Tiling, RefusesWhatItCannotWalk) {
    ggml_init_params params = {1 << 20, nullptr, false};
    ggml_context *   ctx    = ggml_init(params);
    ggml_tensor *    small  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 40, 1, 1);
    ggml_tensor *    odd    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 33, 32, 1, 1);
    ggml_tensor *    out    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 64, 1, 1);
    int              calls  = 0;
    const auto       count  = [&](ggml_tensor *, ggml_tensor *, bool) { ++calls; };
    EXPECT_FALSE(process_image_in_tiles(small, out, 1, 32, 0.5f, count)); // narrower than a tile
    EXPECT_FALSE(process_image_in_tiles(odd, out, 1, 32, 0.5f, count));
    EXPECT_EQ(calls, 0);
    // An overlap of the whole tile is capped, so the walk still advances and ends.
    ggml_tensor * in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 64, 1, 1);
    set_sd_log_level(-1); // no progress bar
    EXPECT_TRUE(process_image_in_tiles(in, out, 1, 32, 1.0f, count));
    set_sd_log_level(0);
    EXPECT_EQ(calls, 1 + 33 * 33);
    ggml_free(ctx);
}

} // namespace
