// Encoding preprocessed images with a loaded model, and the context's getters. Each encoding
// builds a fresh graph in the context's graph memory, places it in the compute buffer reserved at
// load, fills the inputs and copies the last node out. Images and batches come from callers, so
// their sizes are checked before anything reads them.
#include "graph/clip-graph.h"
#include "image/clip-image.h"

#include "backend/ggml-backend-impl.h"
#include "ggml-cpu.h"

#include <cstdio>
#include <numeric>
#include <stdexcept>

namespace {

const char * k_no_vision = "This gguf file seems to have no vision encoder\n";

// Why the batch cannot be encoded, or null.
const char * batch_problem(const clip_context & ctx, const clip_image_f32_batch & imgs) {
    // This test comes first because the loop below reads through `imgs.images`.
    if (imgs.count == 0 || imgs.images == nullptr) {
        return "the batch holds no image";
    }
    // The projector's graph reads one image's rows; more would be ignored or read past them.
    if (ctx.has_llava_projector && imgs.count != 1) {
        return "a model with a projector encodes one image at a time";
    }
    // Widened to size_t before multiplying, so the product is not formed in int. An image_size of
    // 336 gives n = 338688 floats.
    const int    size = ctx.hparams.image_size;
    const size_t n    = size_t(size) * size_t(size) * 3;
    for (size_t b = 0; b < imgs.count; b++) {
        const clip_image_f32 & img = imgs.images[b];
        // `encode` indexes `values` without bounds checks up to 3 * size * size - 1, so the
        // element count is checked as well as the two sides.
        if (img.width != size || img.height != size || img.values.size() != n) {
            return "every image must be image_size x image_size";
        }
    }
    if (ctx.backend == nullptr || ctx.allocator == nullptr) {
        return "the model is not loaded";
    }
    return nullptr;
}

// Fills the named I32 input with first, first + 1, and so on. The length comes from the tensor
// itself, so the graph builder alone decides how many entries there are. The tensor must already
// have its place in the compute buffer, so this runs only after the graph is allocated.
void set_i32_range(ggml_cgraph * gf, const char * name, int32_t first) {
    ggml_tensor *        t = ggml_graph_get_tensor(gf, name);
    std::vector<int32_t> values(size_t(ggml_nelements(t)));
    std::iota(values.begin(), values.end(), first);
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

// `vec` must have room for clip_embd_nbytes() bytes per image. It is written only by the last
// step, so a false return leaves it untouched. The vectors allocated here may throw;
// `clip_image_batch_encode` catches that.
bool encode(clip_context & ctx, int n_threads, const clip_image_f32_batch & imgs, float * vec) {
    if (!ctx.has_vision_encoder) {
        fprintf(stderr, "%s", k_no_vision);
        return false;
    }
    if (const char * why = batch_problem(ctx, imgs)) {
        fprintf(stderr, "%s: %s (%zu images, image_size %d)\n", "clip_image_batch_encode", why, imgs.count,
                ctx.hparams.image_size);
        return false;
    }

    // The builder creates tensor descriptions without data (no_alloc). The allocator then gives
    // them addresses, so no input can be set before this succeeds.
    ggml_cgraph * gf = clip_build_graph(ctx, int(imgs.count));
    if (gf == nullptr || !ggml_gallocr_alloc_graph(ctx.allocator.get(), gf)) {
        fprintf(stderr, "%s: failed to allocate the graph\n", "clip_image_batch_encode");
        return false;
    }

    // Planar input: channel planes one after another per image.
    {
        ggml_tensor *      inp_raw = ggml_graph_get_tensor(gf, "inp_raw");
        const size_t       n       = size_t(ctx.hparams.image_size) * size_t(ctx.hparams.image_size);
        std::vector<float> planar(3 * n * imgs.count);
        for (size_t b = 0; b < imgs.count; b++) {
            const std::vector<float> & values = imgs.images[b].values;
            for (size_t k = 0; k < 3; k++) {
                for (size_t i = 0; i < n; i++) {
                    // Interleaved RGB becomes planes. For a 2 x 2 image n is 4, so channel 2 of
                    // pixel 1 in the first image moves from values[5] to planar[9].
                    planar[b * 3 * n + k * n + i] = values[3 * i + k];
                }
            }
        }
        ggml_backend_tensor_set(inp_raw, planar.data(), 0, ggml_nbytes(inp_raw));
    }
    // The graph adds the class vector and the patch rows onto this tensor, so leftovers in the
    // reused buffer would leak into the result unless it is zeroed. The input exists only with a
    // class embedding, hence the condition.
    if (ctx.has_class_embd) {
        ggml_tensor *      embeddings = ggml_graph_get_tensor(gf, "embeddings");
        std::vector<float> zeros(size_t(ggml_nelements(embeddings)), 0.0f);
        ggml_backend_tensor_set(embeddings, zeros.data(), 0, ggml_nbytes(embeddings));
    }
    set_i32_range(gf, "positions", 0);
    // Row 0 is the class position when there is one, so the selection starts at 1 to drop it. With
    // 576 patches, positions run 0 to 576 and patches 1 to 576; without a class embedding both run
    // 0 to 575.
    set_i32_range(gf, "patches", ctx.has_class_embd ? 1 : 0);

    // The thread count is a setting of the CPU backend; on another backend `n_threads` has no
    // effect here.
    if (ggml_backend_is_cpu(ctx.backend.get())) {
        ggml_backend_cpu_set_n_threads(ctx.backend.get(), n_threads);
    }
    // The whole graph runs on one backend: a node it refuses would stop the process there.
    const ggml_tensor * refused = ggml_backend_graph_refused_node(ctx.backend.get(), gf);
    if (refused != nullptr) {
        fprintf(stderr, "%s: the %s backend cannot compute node '%s' (%s)\n", "clip_image_batch_encode",
                ggml_backend_name(ctx.backend.get()), refused->name, ggml_op_desc(refused));
        return false;
    }
    const ggml_status status = ggml_backend_graph_compute(ctx.backend.get(), gf);
    if (status != GGML_STATUS_SUCCESS) {
        fprintf(stderr, "%s: the graph computation failed: %s\n", "clip_image_batch_encode",
                ggml_status_to_string(status));
        return false;
    }

    // The graph was expanded from the projector's result alone, which makes that result the last
    // node.
    ggml_tensor * out = gf->nodes[gf->n_nodes - 1];
    // Callers size `vec` from the same function, so a disagreement must stop before the copy
    // writes beyond it. A failed assertion ends the process; it is not an exception the caller
    // could catch.
    GGML_ASSERT(ggml_nbytes(out) == clip_embd_nbytes(&ctx) * imgs.count);
    ggml_backend_tensor_get(out, vec, 0, ggml_nbytes(out));
    return true;
}

}  // namespace

bool clip_image_batch_encode(clip_context * ctx, int n_threads, const clip_image_f32_batch * imgs, float * vec) {
    if (ctx == nullptr || imgs == nullptr || vec == nullptr) {
        fprintf(stderr, "%s: failed to encode: no model, batch or output\n", __func__);
        return false;
    }
    // Checked whichever backend is in use, so a bad count is refused even where it would not be
    // applied.
    if (!ggml_cpu_is_valid_n_threads(n_threads)) {
        fprintf(stderr, "%s: failed to encode: n_threads %d is outside 1 to %d\n", __func__, n_threads,
                GGML_CPU_MAX_N_THREADS);
        return false;
    }
    try {
        return encode(*ctx, n_threads, *imgs, vec);
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: failed to encode: %s\n", __func__, e.what());
        return false;
    }
}

// Null `ctx` and `vec` are left to the batch function. The const_cast only fits the batch's
// pointer type: encoding reads the image and does not change it.
bool clip_image_encode(clip_context * ctx, int n_threads, const clip_image_f32 * img, float * vec) {
    if (img == nullptr) {
        fprintf(stderr, "%s: failed to encode: no image\n", __func__);
        return false;
    }
    // A batch view of the one image: the batch owns nothing here.
    clip_image_f32_batch one{const_cast<clip_image_f32 *>(img), 1};
    return clip_image_batch_encode(ctx, n_threads, &one, vec);
}

// Builds the graph without allocating or computing it. Only the image count is used, so image
// sizes are not checked. The result lives in the context's graph memory, and the next build or
// encoding overwrites it.
ggml_cgraph * clip_build_vision_graph(clip_context * ctx, const clip_image_f32_batch * imgs) {
    if (ctx == nullptr || imgs == nullptr) {
        return nullptr;
    }
    if (!ctx->has_vision_encoder) {
        fprintf(stderr, "%s", k_no_vision);
        return nullptr;
    }
    if (imgs->count == 0 || ctx->compute_meta.empty() || (ctx->has_llava_projector && imgs->count != 1)) {
        fprintf(stderr, "%s: cannot build a graph for %zu images\n", __func__, imgs->count);
        return nullptr;
    }
    return clip_build_graph(*ctx, int(imgs->count));
}

// This getter and the ones below dereference `ctx` without a null check.
int32_t clip_image_size(const clip_context * ctx) {
    return ctx->hparams.image_size;
}

int32_t clip_patch_size(const clip_context * ctx) {
    return ctx->hparams.patch_size;
}

int32_t clip_hidden_size(const clip_context * ctx) {
    return ctx->hparams.hidden_size;
}

const char * clip_patch_merge_type(const clip_context * ctx) {
    return ctx->hparams.mm_patch_merge_type;
}

const int32_t * clip_image_grid(const clip_context * ctx) {
    return ctx->hparams.image_grid_pinpoints;
}

int clip_n_patches(const clip_context * ctx) {
    const clip_vision_hparams & hp = ctx->hparams;
    if (hp.patch_size <= 0) {
        return 0;
    }
    // The same truncating division as in the graph builder, so both count alike: 336 / 14 gives 24
    // per side and 576 patches. The two LDP kinds halve each side, leaving 144.
    const int per_side  = hp.image_size / hp.patch_size;
    const int n_patches = per_side * per_side;
    return ctx->projector == PROJECTOR_LDP || ctx->projector == PROJECTOR_LDPV2 ? n_patches / 4 : n_patches;
}

// The output width is read from the length of a bias in the projector. For the normalised MLP
// `mm_3_b` will do, since the norm after it keeps the width. An unknown kind or an absent tensor
// gives 0, which makes clip_embd_nbytes() 0 too.
int clip_n_mmproj_embd(const clip_context * ctx) {
    const ggml_tensor * width = nullptr;
    switch (ctx->projector) {
        case PROJECTOR_MLP:      width = ctx->mm_2_b; break;
        case PROJECTOR_MLP_NORM: width = ctx->mm_3_b; break;
        case PROJECTOR_LDP:      width = ctx->mm_model_block_1.pw_norm_b; break;
        case PROJECTOR_LDPV2:    width = ctx->mm_model_peg_0_b; break;
        default:                 break;
    }
    if (width == nullptr) {
        fprintf(stderr, "%s: don't support projector with: %s currently\n", __func__,
                clip_projector_name(ctx->projector));
        return 0;
    }
    return int(width->ne[0]);
}

// Size for one image; a batch needs this times its count. For example, 576 patches of width 4096
// take 9437184 bytes.
size_t clip_embd_nbytes(const clip_context * ctx) {
    return size_t(clip_n_patches(ctx)) * size_t(clip_n_mmproj_embd(ctx)) * sizeof(float);
}

ggml_tensor * clip_get_newline_tensor(const clip_context * ctx) {
    return ctx->image_newline;
}
