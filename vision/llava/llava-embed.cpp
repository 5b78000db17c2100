// LLaVA image embeddings: a decoded image (or its encoded bytes, or a file) to the embedding rows
// that take its place in a prompt. A "spatial_unpad" model with grid pinpoints encodes the
// downscaled whole image and every grid tile separately and lays the tiles' rows out as one
// raster over the whole grid, behind the whole image's rows. Blocks handed to callers are C heap
// blocks, released with free (llava_image_embed_free for the record).
#include "clip-context.h"
#include "image/clip-image.h"
#include "llava.h"

#include "ggml-cpu.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace {

// A preprocessed batch that releases its images.
struct f32_batch {
    clip_image_f32_batch b{nullptr, 0};
    ~f32_batch() { clip_image_f32_batch_free(&b); }
};

struct c_block_deleter {
    void operator()(void * p) const { free(p); }
};
using c_block = std::unique_ptr<float, c_block_deleter>;

c_block alloc_rows(size_t nbytes) {
    return c_block(static_cast<float *>(malloc(nbytes > 0 ? nbytes : 1)));
}

// Tile rows in raster order over the grid: for each tile row R and token row y, the per_side
// tokens of row y of tiles R * gw + 0 .. R * gw + gw - 1. tiles[i] holds per_side^2 rows of W.
void merge_grid_embeddings(const std::vector<std::vector<float>> & tiles, int gw, int gh, int per_side, int W,
                           float * out) {
    const size_t row = size_t(per_side) * size_t(W); // one token row of a tile
    for (int R = 0; R < gh; R++) {
        for (int y = 0; y < per_side; y++) {
            for (int Q = 0; Q < gw; Q++) {
                const float * src = tiles[size_t(R * gw + Q)].data() + size_t(y) * row;
                std::memcpy(out, src, row * sizeof(float));
                out += row;
            }
        }
    }
}

// Preprocesses and encodes img; on success *out is a block of *n_out rows.
bool encode_image_with_clip(clip_context * ctx, int n_threads, const clip_image_u8 * img, c_block & out, int & n_out) {
    const char * fn = "encode_image_with_clip";
    f32_batch    batch;
    if (!clip_image_preprocess(ctx, img, &batch.b)) {
        fprintf(stderr, "%s: unable to preprocess image\n", fn);
        return false;
    }
    const int64_t t_start  = ggml_time_us();
    const size_t  nbytes   = clip_embd_nbytes(ctx);
    const int     n_patch  = clip_n_patches(ctx);
    const int     W        = clip_n_mmproj_embd(ctx);
    const int     size     = clip_image_size(ctx);
    const int     per_side = size / clip_patch_size(ctx);
    if (nbytes == 0) {
        fprintf(stderr, "%s: the model gives no embedding rows\n", fn);
        return false;
    }

    if (std::string_view(clip_patch_merge_type(ctx)) != "spatial_unpad") {
        out = alloc_rows(nbytes);
        if (!out) {
            fprintf(stderr, "Unable to allocate memory for image embeddings\n");
            return false;
        }
        if (!clip_image_encode(ctx, n_threads, &batch.b.images[0], out.get())) {
            fprintf(stderr, "Unable to encode image\n");
            out.reset();
            return false;
        }
        n_out = n_patch;
    } else {
        const int n_images = int(batch.b.count);
        // The raster interleaves tiles' token rows, which needs one token per patch.
        if (n_images > 1 && n_patch != per_side * per_side) {
            fprintf(stderr, "%s: a grid of %d tiles needs a projector with one token per patch\n", fn, n_images - 1);
            return false;
        }
        std::vector<std::vector<float>> blocks(static_cast<size_t>(n_images));
        for (int i = 0; i < n_images; i++) {
            blocks[size_t(i)].resize(nbytes / sizeof(float));
            if (!clip_image_encode(ctx, n_threads, &batch.b.images[i], blocks[size_t(i)].data())) {
                fprintf(stderr, "Unable to encode image - spatial_unpad - subimage %d of %d\n", i + 1, n_images);
                return false;
            }
        }
        fprintf(stderr, "%s: %d segments encoded in %8.2f ms\n", fn, n_images, double(ggml_time_us() - t_start) / 1000.0);

        std::vector<std::pair<int, int>> candidates;
        const int32_t *                  pinpoints = clip_image_grid(ctx);
        for (int k = 0; 2 * k < 32 && pinpoints[2 * k] != 0; k++) {
            candidates.emplace_back(pinpoints[2 * k], pinpoints[2 * k + 1]);
        }
        const auto [grid_w, grid_h] = clip_choose_grid_resolution(img->width, img->height, candidates);
        const int gw = grid_w / size;
        const int gh = grid_h / size;
        if (gw * gh != n_images - 1) {
            fprintf(stderr, "%s: the %d x %d grid does not match the %d tiles\n", fn, gw, gh, n_images - 1);
            return false;
        }

        out = alloc_rows(nbytes * size_t(n_images));
        if (!out) {
            fprintf(stderr, "Unable to allocate memory for image embeddings\n");
            return false;
        }
        std::memcpy(out.get(), blocks[0].data(), nbytes);
        blocks.erase(blocks.begin());
        merge_grid_embeddings(blocks, gw, gh, per_side, W, out.get() + size_t(n_patch) * size_t(W));
        n_out = n_patch + gw * gh * per_side * per_side;
    }

    const double ms = double(ggml_time_us() - t_start) / 1000.0;
    fprintf(stderr, "%s: image embedding created: %d tokens\n", fn, n_out);
    fprintf(stderr, "\n%s: image encoded in %8.2f ms by CLIP (%8.2f ms per image patch)\n", fn, ms, ms / n_out);
    return true;
}

// The whole file, or false with a message. Sizes up to INT_MAX: the byte count is passed on as int.
bool load_file_to_bytes(const char * path, std::vector<unsigned char> & bytes) {
    const char * fn = "load_file_to_bytes";
    // The size is measured by seeking, and opening a pipe with no writer would wait for one.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s is not a regular file\n", fn, path);
        return false;
    }
    FILE * file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "%s: can't read file %s\n", fn, path);
        return false;
    }
    struct closer {
        FILE * f;
        ~closer() { fclose(f); }
    } close_at_exit{file};

    if (fseeko(file, 0, SEEK_END) != 0) {
        fprintf(stderr, "%s: can't read file %s\n", fn, path);
        return false;
    }
    const off_t size = ftello(file);
    if (size < 0 || size > INT_MAX) {
        fprintf(stderr, "%s: file %s is too large (%lld bytes)\n", fn, path, (long long) size);
        return false;
    }
    rewind(file);
    try {
        bytes.resize(size_t(size));
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: failed to alloc %ld bytes for file %s\n", fn, long(size), path);
        errno = ENOMEM;
        perror("Memory allocation error");
        return false;
    }
    errno = 0;
    const size_t n = fread(bytes.data(), 1, bytes.size(), file);
    if (ferror(file)) {
        fprintf(stderr, "error: read error: %s\n", strerror(errno));
        return false;
    }
    if (n != bytes.size()) {
        fprintf(stderr, "error: unexpectedly reached end of file\n");
        return false;
    }
    return true;
}

llava_image_embed * new_embed(float * embedding, int n_positions) {
    auto * embed = static_cast<llava_image_embed *>(malloc(sizeof(llava_image_embed)));
    if (embed == nullptr) {
        free(embedding);
        return nullptr;
    }
    embed->embedding   = embedding;
    embed->n_positions = n_positions;
    return embed;
}

}  // namespace

bool llava_image_embed_make_with_clip_img(clip_context * ctx_clip, int n_threads, const clip_image_u8 * img,
                                          float ** img_embd_out, int * n_img_pos_out) {
    const char * fn = "llava_image_embed_make_with_clip_img";
    if (ctx_clip == nullptr || img == nullptr || img_embd_out == nullptr || n_img_pos_out == nullptr) {
        fprintf(stderr, "%s: failed to embed: no model, image or output\n", fn);
        return false;
    }
    // Refused before the image is preprocessed; the encoder would refuse it too.
    if (!ggml_cpu_is_valid_n_threads(n_threads)) {
        fprintf(stderr, "%s: failed to embed: n_threads %d is outside 1 to %d\n", fn, n_threads,
                GGML_CPU_MAX_N_THREADS);
        return false;
    }
    try {
        c_block out;
        int     n_pos = 0;
        if (!encode_image_with_clip(ctx_clip, n_threads, img, out, n_pos)) {
            fprintf(stderr, "%s: cannot encode image, aborting\n", fn);
            return false;
        }
        *img_embd_out  = out.release();
        *n_img_pos_out = n_pos;
        return true;
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: failed to embed: %s\n", fn, e.what());
        return false;
    }
}

llava_image_embed * llava_image_embed_make_with_bytes(clip_context * ctx_clip, int n_threads,
                                                      const unsigned char * image_bytes, int image_bytes_length) {
    const char * fn = "llava_image_embed_make_with_bytes";
    if (image_bytes == nullptr || image_bytes_length < 0) {
        fprintf(stderr, "%s: failed to embed: no bytes or a negative count (%d)\n", fn, image_bytes_length);
        return nullptr;
    }
    clip_image_u8 * img = clip_image_u8_init();
    if (img == nullptr || !clip_image_load_from_bytes(image_bytes, size_t(image_bytes_length), img)) {
        clip_image_u8_free(img);
        fprintf(stderr, "%s: can't load image from bytes, is it a valid image?", fn);
        return nullptr;
    }
    float * embedding   = nullptr;
    int     n_positions = 0;
    const bool ok       = llava_image_embed_make_with_clip_img(ctx_clip, n_threads, img, &embedding, &n_positions);
    clip_image_u8_free(img);
    if (!ok) {
        fprintf(stderr, "%s: coulnd't embed the image\n", fn);
        return nullptr;
    }
    return new_embed(embedding, n_positions);
}

llava_image_embed * llava_image_embed_make_with_filename(clip_context * ctx_clip, int n_threads, const char * image_path) {
    if (image_path == nullptr) {
        fprintf(stderr, "%s: failed to load: no path\n", __func__);
        return nullptr;
    }
    std::vector<unsigned char> bytes;
    try {
        if (!load_file_to_bytes(image_path, bytes)) {
            fprintf(stderr, "%s: failed to load %s\n", __func__, image_path);
            return nullptr;
        }
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: failed to load %s: %s\n", __func__, image_path, e.what());
        return nullptr;
    }
    // An empty file still goes to the decoder, which refuses it with the usual message.
    static const unsigned char empty = 0;
    return llava_image_embed_make_with_bytes(ctx_clip, n_threads, bytes.empty() ? &empty : bytes.data(),
                                             int(bytes.size()));
}

void llava_image_embed_free(llava_image_embed * embed) {
    if (embed == nullptr) {
        return;
    }
    free(embed->embedding);
    free(embed);
}
