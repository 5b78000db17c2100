// Tiled processing (see tiling.h). Tiles walk rows outer, columns inner, with step tile - overlap;
// the last tile of a row or column is moved back to end at the border. Blending ramps linearly over
// the left band of tiles past the first column and over the top band of tiles past the first row
// (the product of both where they meet), mixing with what earlier tiles left there.
#include "module/tiling.h"
#include "tensor/tensor-access.h"
#include "tensor/work-context.h"
#include "util/log.h"

#include <algorithm>

namespace {

void blend_tile(ggml_tensor * tile, ggml_tensor * output, int64_t x0, int64_t y0, int blend) {
    for (int64_t iy = 0; iy < tile->ne[1]; ++iy) {
        for (int64_t ix = 0; ix < tile->ne[0]; ++ix) {
            for (int64_t c = 0; c < tile->ne[2]; ++c) {
                const float value = sd_tensor_get_f32(tile, ix, iy, c);
                float       out   = value;
                if (blend > 0) {
                    const float old      = sd_tensor_get_f32(output, x0 + ix, y0 + iy, c);
                    const bool  in_left  = x0 > 0 && ix < blend;
                    const bool  in_top   = y0 > 0 && iy < blend;
                    if (in_left && in_top) {
                        // Both ramps at once: with the left one alone the tile's top edge would
                        // land almost unblended over the tile above near the end of the band.
                        out = (value - old) * (((float) ix / blend) * ((float) iy / blend)) + old;
                    } else if (in_left) {
                        out = (value - old) * ((float) ix / blend) + old;
                    } else if (in_top) {
                        out = (value - old) * ((float) iy / blend) + old;
                    }
                }
                sd_tensor_set_f32(output, out, x0 + ix, y0 + iy, c);
            }
        }
    }
}

} // namespace

bool process_image_in_tiles(ggml_tensor * input, ggml_tensor * output, int scale, int tile_size, float overlap_factor,
                            const on_tile_process & on_tile) {
    const int64_t width = input->ne[0], height = input->ne[1];
    if (width % 2 != 0 || height % 2 != 0 || output->ne[0] % 2 != 0 || output->ne[1] % 2 != 0) {
        log_message("tiling needs even sizes, got %lldx%lld in and %lldx%lld out", (long long) width, (long long) height,
                    (long long) output->ne[0], (long long) output->ne[1]);
        return false;
    }
    if (input->type != GGML_TYPE_F32 || output->type != GGML_TYPE_F32) {
        log_message("tiling needs F32 images");
        return false;
    }
    if (tile_size < 1 || width < tile_size || height < tile_size) {
        log_message("image of %lldx%lld is smaller than one tile of %d", (long long) width, (long long) height, tile_size);
        return false;
    }
    // An overlap of a whole tile would leave no step.
    const int overlap = std::min((int) (tile_size * overlap_factor), tile_size - 1);
    const int step    = tile_size - overlap;

    const int64_t channels_in = input->ne[2], channels_out = output->ne[2];
    const size_t  tile_bytes  = (size_t) (tile_size * tile_size * channels_in +
                                         (int64_t) scale * scale * tile_size * tile_size * channels_out) *
                                    sizeof(float) +
                                3 * ggml_tensor_overhead();
    log_message("tile work buffer size: %.2f MB", tile_bytes / 1024.0 / 1024.0);
    ggml_init_params     params = {tile_bytes, nullptr, false};
    const sd_context_ptr tiles(ggml_init(params));
    ggml_context *       ctx = tiles.get();
    if (ctx == nullptr) {
        log_message("ggml_init() failed");
        return false;
    }
    ggml_tensor * input_tile  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, tile_size, tile_size, channels_in, 1);
    ggml_tensor * output_tile = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, (int64_t) tile_size * scale,
                                                   (int64_t) tile_size * scale, channels_out, 1);
    on_tile(input_tile, nullptr, true);

    const int expected = (int) (width * height) / (step * step);
    log_message("processing %i tiles", expected);
    pretty_progress(1, expected, 0.0f);
    int   counter   = 1;
    float last_time = 0.0f;
    for (int64_t y = 0; y < height;) {
        bool is_last_row = false;
        if (y + tile_size >= height) {
            y           = height - tile_size;
            is_last_row = true;
        }
        for (int64_t x = 0; x < width;) {
            bool is_last_column = false;
            if (x + tile_size >= width) {
                x              = width - tile_size;
                is_last_column = true;
            }
            const int64_t t0 = ggml_time_ms();
            for (int64_t iy = 0; iy < tile_size; ++iy) {
                for (int64_t ix = 0; ix < tile_size; ++ix) {
                    for (int64_t c = 0; c < channels_in; ++c) {
                        sd_tensor_set_f32(input_tile, sd_tensor_get_f32(input, x + ix, y + iy, c), ix, iy, c);
                    }
                }
            }
            on_tile(input_tile, output_tile, false);
            blend_tile(output_tile, output, x * scale, y * scale, overlap * scale);
            last_time = (ggml_time_ms() - t0) / 1000.0f;
            pretty_progress(counter, expected, last_time);
            counter++;
            if (is_last_column) {
                break;
            }
            x += step;
        }
        if (is_last_row) {
            break;
        }
        y += step;
    }
    if (counter < expected) {
        pretty_progress(expected, expected, last_time);
    }
    return true;
}
