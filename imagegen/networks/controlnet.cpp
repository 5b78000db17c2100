// ControlNet (see controlnet.h). The stored outputs are sized from the shapes the network will
// give (hint features of the hint's batch, residuals of the UNet's skips), made before a graph is
// built and made again when a later call brings other shapes; a cached hint is reused only while
// it fits the latent.
#include "networks/controlnet.h"
#include "model/model-loader.h"
#include "tensor/work-context.h"
#include "util/log.h"

#include <memory>

namespace {

// Runs the control network and keeps its results in backend memory that outlives a single graph.
// compute checks the inputs, decides whether stored hint features can stand in for the hint, sizes
// the stored tensors through store_outputs, then runs build_graph, which copies what
// ControlNetBlock::forward returns into them. The order of that list, hint features first and
// residuals after, is shared by forward, store_outputs and build_graph, so it has to change in all
// three together. Weights are loaded before the first compute, and free_control_ctx ends a run so
// that the next hint is read.
struct hint_layer {
    int in, out, stride; // in 0: the hint's channels; out 0: the model width
};
// The three strides of 2 shrink the hint eightfold: a 512 by 768 hint comes out as 64 by 96, the
// size of its latent.
const hint_layer hint_layers[] = {{0, 16, 1},  {16, 16, 1}, {16, 32, 2},  {32, 32, 1},
                                  {32, 96, 2}, {96, 96, 1}, {96, 256, 2}, {256, 0, 1}};

std::string zero_conv_name(int index) {
    return "zero_convs." + std::to_string(index) + ".0";
}

} // namespace

ControlNetBlock::ControlNetBlock(SDVersion version, const unet_layout & layout) : UnetEncoderBlock(version, layout, false) {
    // Registers one 1x1 convolution of unchanged width per index that build_encoder reports;
    // forward finds them again through the same zero_conv_name.
    const std::vector<int64_t> widths = build_encoder([&](int index, int64_t ch) {
        blocks[zero_conv_name(index)] = std::make_shared<Conv2d>(ch, ch, std::pair<int, int>{1, 1});
    });
    for (int j = 0; j < 8; ++j) {
        const hint_layer & l   = hint_layers[j];
        const int          in  = l.in == 0 ? hint_channels : l.in;
        const int          out = l.out == 0 ? layout.model_channels : l.out;
        // Convolutions take the even names 0 to 14 and leave the odd ones to the activations in
        // forward. Padding 1 keeps the size at stride 1 and halves an even side at stride 2.
        blocks["input_hint_block." + std::to_string(2 * j)] = std::make_shared<Conv2d>(
            in, out, std::pair<int, int>{3, 3}, std::pair<int, int>{l.stride, l.stride}, std::pair<int, int>{1, 1});
    }
    blocks["middle_block_out.0"] = std::make_shared<Conv2d>(widths.back(), widths.back(), std::pair<int, int>{1, 1});
}

std::vector<ggml_tensor *> ControlNetBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * hint,
                                                    ggml_tensor * hint_features, ggml_tensor * timesteps,
                                                    ggml_tensor * context, ggml_tensor * y) {
    align_batch(ctx, x->ne[3], context, y);
    ggml_tensor * emb = embed_time(ctx, timesteps, y);

    ggml_tensor * guided = hint_features;
    if (guided == nullptr) {
        // Even indices are convolutions, odd ones the activations between them.
        guided = hint;
        for (int j = 0; j < 15; ++j) {
            // The in-place activation overwrites a convolution's result and not the caller's hint,
            // because step 0 is a convolution.
            guided = j % 2 == 1 ? ggml_silu_inplace(ctx, guided)
                                : child<Conv2d>("input_hint_block." + std::to_string(j))->forward(ctx, guided);
        }
    }
    std::vector<ggml_tensor *> outs = {guided};

    // guided has to be the second operand: ggml_add repeats that one to fit the first, which
    // spreads features of batch 1 over a latent batch of N.
    ggml_tensor * h = ggml_add(ctx, child<Conv2d>("input_blocks.0.0")->forward(ctx, x), guided);
    outs.push_back(child<Conv2d>(zero_conv_name(0))->forward(ctx, h));
    h = encoder_forward(ctx, h, emb, context, -1, [&](int index, ggml_tensor * out) {
        outs.push_back(child<Conv2d>(zero_conv_name(index))->forward(ctx, out));
    });
    outs.push_back(child<Conv2d>("middle_block_out.0")->forward(ctx, h));
    return outs;
}

ControlNet::ControlNet(ggml_backend_t backend, ggml_type wtype, SDVersion version, const unet_layout * layout)
    : GGMLModule(backend, wtype), control_net(version, layout ? *layout : unet_layout_of(version)) {
    control_net.init(params_ctx, wtype);
}

ControlNet::~ControlNet() {
    free_control_ctx();
}

// controls and hint_features point into control_ctx, so they are cleared along with it. A second
// call finds null handles and frees nothing, which lets store_outputs and the destructor call this
// in any state.
void ControlNet::free_control_ctx() {
    if (control_buffer != nullptr) {
        ggml_backend_buffer_free(control_buffer);
        control_buffer = nullptr;
    }
    if (control_ctx != nullptr) {
        ggml_free(control_ctx);
        control_ctx = nullptr;
    }
    controls.clear();
    hint_features        = nullptr;
    hint_features_cached = false;
}

bool ControlNet::load_from_file(const std::string & path) {
    log_message("loading control net from '%s'", path.c_str());
    if (!alloc_params_buffer()) {
        return false;
    }
    std::map<std::string, ggml_tensor *> tensors;
    control_net.get_param_tensors(tensors);
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        log_message("init control net model loader from file failed: '%s'", path.c_str());
        return false;
    }
    if (!loader.load_tensors(tensors, backend())) {
        log_message("load control net tensors from model loader failed");
        return false;
    }
    log_message("control net model loaded");
    return true;
}

// Neither the hint's pixels nor its batch are compared, so another image of the same size is
// picked up only after free_control_ctx. The empty test has to come before controls[0] is read.
bool ControlNet::cache_fits(const ggml_tensor * x) const {
    return hint_features != nullptr && !controls.empty() && hint_features->ne[0] == x->ne[0] &&
           hint_features->ne[1] == x->ne[1] && controls[0]->ne[3] == x->ne[3];
}

bool ControlNet::store_outputs(const std::vector<ggml_tensor *> & outs) {
    // The extra 1 is the hint features, which sit at outs[0] but are kept outside controls; hence
    // also the shift by one in the loop.
    bool same = control_ctx != nullptr && controls.size() + 1 == outs.size();
    for (size_t i = 0; same && i < outs.size(); ++i) {
        same = ggml_are_same_shape(i == 0 ? hint_features : controls[i - 1], outs[i]);
    }
    if (same) {
        return true;
    }
    // The old buffer goes before the new one is made, so the two don't occupy memory together.
    // This also clears hint_features_cached, as the new tensors hold no features yet.
    free_control_ctx();
    // With no_alloc set the context holds tensor headers only, with 1 MiB to spare; the data lives
    // in the backend buffer allocated below.
    ggml_init_params params = {outs.size() * ggml_tensor_overhead() + (1 << 20), nullptr, true};
    control_ctx             = ggml_init(params);
    if (control_ctx == nullptr) {
        log_message("control_net: no context for the stored outputs");
        return false;
    }
    hint_features = ggml_dup_tensor(control_ctx, outs[0]);
    for (size_t i = 1; i < outs.size(); ++i) {
        controls.push_back(ggml_dup_tensor(control_ctx, outs[i]));
    }
    control_buffer = ggml_backend_alloc_ctx_tensors(control_ctx, backend());
    if (control_buffer == nullptr) {
        log_message("control_net: the stored outputs get no buffer");
        // Returns to the empty state, so that no tensor without data stays in controls and the
        // next call allocates afresh.
        free_control_ctx();
        return false;
    }
    size_t bytes = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(control_ctx); t != nullptr; t = ggml_get_next_tensor(control_ctx, t)) {
        bytes += ggml_nbytes(t);
    }
    log_message("control buffer size %.2fMB", bytes / 1024.f / 1024.f);
    return true;
}

ggml_cgraph * ControlNet::build_graph(ggml_tensor * x, ggml_tensor * hint, ggml_tensor * timesteps, ggml_tensor * context,
                                      ggml_tensor * y, bool use_cache) {
    // The UNet's room: an XL tree (ten-block transformers) needs far more than 1536 nodes.
    ggml_cgraph * gf = ggml_new_graph_custom(compute_ctx, 10240, false);
    x                = to_backend(x);
    context          = to_backend(context);
    y                = to_backend(y);
    timesteps        = to_backend(timesteps);
    // When the cache is used, hint_features already lies in backend memory and enters the graph
    // directly, so the hint is left out.
    hint             = use_cache ? nullptr : to_backend(hint);
    const std::vector<ggml_tensor *> outs =
        control_net.forward(compute_ctx, x, hint, use_cache ? hint_features : nullptr, timesteps, context, y);
    // Stops a mismatch between the shapes listed in compute and the residuals the network gives
    // before the loop below indexes outs.
    GGML_ASSERT(outs.size() == controls.size() + 1);
    if (!use_cache) {
        // Nothing reads the copy nodes, so each must be expanded into the graph explicitly;
        // otherwise it would not run and the stored tensor would keep its old contents.
        ggml_build_forward_expand(gf, ggml_cpy(compute_ctx, outs[0], hint_features));
    }
    for (size_t i = 0; i < controls.size(); ++i) {
        ggml_build_forward_expand(gf, ggml_cpy(compute_ctx, outs[i + 1], controls[i]));
    }
    return gf;
}

bool ControlNet::compute(int n_threads, ggml_tensor * x, ggml_tensor * hint, ggml_tensor * timesteps, ggml_tensor * context,
                         ggml_tensor * y, ggml_tensor ** output, ggml_context * output_ctx) {
    if (!check_denoiser_inputs("control_net", control_net, x, timesteps, context, y)) {
        return false;
    }
    const unet_layout & l = control_net.layout;
    if (x->ne[2] != l.in_channels) {
        log_message("control_net: %lld latent channels, the network takes %d", (long long) x->ne[2], l.in_channels);
        return false;
    }
    // Decided before store_outputs, which may drop the features. If it holds, the hint is neither
    // checked nor read.
    const bool use_cache = hint_features_cached && cache_fits(x);
    if (!use_cache) {
        if (hint == nullptr || hint->type != GGML_TYPE_F32 || hint->ne[0] != 8 * x->ne[0] || hint->ne[1] != 8 * x->ne[1] ||
            hint->ne[2] != control_net.hint_channels || (hint->ne[3] != x->ne[3] && hint->ne[3] != 1)) {
            log_message("control_net: the hint must be F32 [%lld, %lld, %d, N or 1], 8 times the latent",
                        (long long) (8 * x->ne[0]), (long long) (8 * x->ne[1]), control_net.hint_channels);
            return false;
        }
        // The shapes the network gives: hint features of the hint's batch, one residual per skip.
        // Freed however this ends: the list of shapes can run out of memory.
        ggml_init_params     params = {64 * ggml_tensor_overhead(), nullptr, true};
        const sd_context_ptr shapes(ggml_init(params));
        if (shapes == nullptr) {
            return false;
        }
        std::vector<ggml_tensor *> outs = {
            ggml_new_tensor_4d(shapes.get(), GGML_TYPE_F32, x->ne[0], x->ne[1], l.model_channels, hint->ne[3])};
        for (const auto & s : skip_shapes(l, x->ne[0], x->ne[1])) {
            outs.push_back(ggml_new_tensor_4d(shapes.get(), GGML_TYPE_F32, s[0], s[1], s[2], x->ne[3]));
        }
        if (!store_outputs(outs)) {
            return false;
        }
    }
    const bool ok = GGMLModule::compute([&]() { return build_graph(x, hint, timesteps, context, y, use_cache); },
                                        n_threads, false, output, output_ctx);
    // Set only once a run has filled hint_features: after a failed first run the tensors exist but
    // the next call still needs a hint. A failure while using the cache leaves the flag up, since
    // that graph doesn't write the features.
    hint_features_cached = hint_features_cached || ok;
    return ok;
}
