// The upscaler network (see esrgan.h). Leaky ReLU of slope 0.2 in place; residual scales 0.2.
#include "networks/esrgan.h"
#include "model/model-loader.h"
#include "util/log.h"

#include <memory>
#include <string>

namespace {

// Builds the upscaling network from 3x3 convolutions that keep width and height, and wraps it in a
// module that loads weights and runs it. Data passes through conv_first, a chain of RRDB blocks
// with three dense blocks each, a long skip around that chain, two doublings and the closing
// convolutions. Constructors and forward methods meet only through the names in blocks, which are
// also the tensor names looked up in the weight file, so a rename has to match on all sides.
// load_weights comes before compute.
std::shared_ptr<Conv2d> conv3x3(int in, int out) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{3, 3}, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{1, 1});
}

// Overwrites x, so it may be given only a tensor that nothing else reads; the callers here pass
// fresh convolution results.
ggml_tensor * lrelu(ggml_context * ctx, ggml_tensor * x) {
    return ggml_leaky_relu(ctx, x, 0.2f, true);
}

// x + 0.2 y
ggml_tensor * scaled_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * y) {
    return ggml_add(ctx, ggml_scale(ctx, y, 0.2f), x);
}

} // namespace

ResidualDenseBlock::ResidualDenseBlock(int feature_channels, int growth_channels) : feature_channels(feature_channels), growth_channels(growth_channels) {
    for (int i = 1; i <= 4; ++i) {
        // Input widths grow by one growth step per layer: with 64 and 32 they are 64, 96, 128 and
        // 160, and conv5 then takes 192 back to 64.
        blocks["conv" + std::to_string(i)] = conv3x3(feature_channels + (i - 1) * growth_channels, growth_channels);
    }
    blocks["conv5"] = conv3x3(feature_channels + 4 * growth_channels, feature_channels);
}

ggml_tensor * ResidualDenseBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    // Each layer reads the input and every earlier layer's output, joined along channels.
    ggml_tensor * joined = x;
    for (int i = 1; i <= 4; ++i) {
        ggml_tensor * xi = lrelu(ctx, child<Conv2d>("conv" + std::to_string(i))->forward(ctx, joined));
        // Dimension 2 is channels. The new output goes behind the older ones, the order in which
        // the next convolution's weights expect them.
        joined           = ggml_concat(ctx, joined, xi, 2);
    }
    return scaled_residual(ctx, x, child<Conv2d>("conv5")->forward(ctx, joined));
}

RRDB::RRDB(int feature_channels, int growth_channels) {
    for (const char * name : {"rdb1", "rdb2", "rdb3"}) {
        blocks[name] = std::make_shared<ResidualDenseBlock>(feature_channels, growth_channels);
    }
}

ggml_tensor * RRDB::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * y = x;
    for (const char * name : {"rdb1", "rdb2", "rdb3"}) {
        y = child<ResidualDenseBlock>(name)->forward(ctx, y);
    }
    // y already contains x through the inner residuals; the whole result is scaled by 0.2 and
    // added to x once more.
    return scaled_residual(ctx, x, y);
}

RRDBNet::RRDBNet() {
    blocks["conv_first"] = conv3x3(in_channels, feature_channels);
    for (int i = 0; i < num_rrdb; ++i) {
        blocks["body." + std::to_string(i)] = std::make_shared<RRDB>(feature_channels, growth_channels);
    }
    for (const char * name : {"conv_body", "conv_up1", "conv_up2", "conv_hr"}) {
        blocks[name] = conv3x3(feature_channels, feature_channels);
    }
    blocks["conv_last"] = conv3x3(feature_channels, out_channels);
}

ggml_tensor * RRDBNet::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * feat = child<Conv2d>("conv_first")->forward(ctx, x);
    ggml_tensor * body = feat;
    for (int i = 0; i < num_rrdb; ++i) {
        body = child<RRDB>("body." + std::to_string(i))->forward(ctx, body);
    }
    // The long skip: the block chain only has to supply a correction to the first features.
    feat = ggml_add(ctx, feat, child<Conv2d>("conv_body")->forward(ctx, body));
    // Each doubling precedes its convolution, so conv_up1 and conv_up2 work at the enlarged size:
    // a 128 by 128 input is 256 and then 512 wide here.
    feat = lrelu(ctx, child<Conv2d>("conv_up1")->forward(ctx, ggml_upscale(ctx, feat, 2)));
    feat = lrelu(ctx, child<Conv2d>("conv_up2")->forward(ctx, ggml_upscale(ctx, feat, 2)));
    // No activation follows conv_last, so output values are not bounded.
    return child<Conv2d>("conv_last")->forward(ctx, lrelu(ctx, child<Conv2d>("conv_hr")->forward(ctx, feat)));
}

ESRGAN::ESRGAN(ggml_backend_t backend, ggml_type wtype) : GGMLModule(backend, wtype) {
    rrdb_net.init(params_ctx, wtype);
}

bool ESRGAN::load_weights(const std::string & path) {
    log_message("loading esrgan from '%s'", path.c_str());
    // The parameters need memory before the loader can write weights into them.
    if (!alloc_params_buffer()) {
        return false;
    }
    std::map<std::string, ggml_tensor *> tensors;
    rrdb_net.get_param_tensors(tensors);
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        log_message("init esrgan model loader from file failed: '%s'", path.c_str());
        return false;
    }
    if (!loader.load_tensors(tensors, backend())) {
        log_message("load esrgan tensors from model loader failed");
        return false;
    }
    log_message("esrgan model loaded");
    return true;
}

bool ESRGAN::compute(int n_threads, ggml_tensor * x, ggml_tensor ** output, ggml_context * output_ctx) {
    // Width, height and batch are left free, as the network is fully convolutional; only the
    // channel count is fixed by conv_first.
    if (x == nullptr || x->type != GGML_TYPE_F32 || x->ne[2] != 3) {
        log_message("esrgan: the input must be an F32 image of 3 channels");
        return false;
    }
    auto build = [&]() {
        ggml_cgraph * gf = ggml_new_graph(compute_ctx);
        ggml_build_forward_expand(gf, rrdb_net.forward(compute_ctx, to_backend(x)));
        return gf;
    };
    return GGMLModule::compute(build, n_threads, false, output, output_ctx);
}
