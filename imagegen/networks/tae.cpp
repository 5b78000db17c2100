// The tiny autoencoder (see tae.h).
#include "networks/tae.h"
#include "model/model-loader.h"
#include "util/log.h"

#include <memory>
#include <set>
#include <string>

namespace {

// Builds a small convolutional encoder and decoder whose layers are keyed by position, and wraps
// them in a module that loads weights and runs one direction per call. The encoder has a layer at
// every position and simply walks them; the decoder leaves gaps in the numbering, and its forward
// turns each gap into a parameterless step. The numbers are also part of the tensor names, so
// constructor, forward loop and weight file have to agree on them. Weights are loaded before
// compute, which picks the direction and refuses encoding when no encoder was built.
const std::pair<int, int> k1 = {1, 1}, k3 = {3, 3}, s1 = {1, 1}, s2 = {2, 2}, p0 = {0, 0}, p1 = {1, 1};

std::shared_ptr<Conv2d> conv3x3(int in, int out, std::pair<int, int> stride = s1, bool bias = true) {
    return std::make_shared<Conv2d>(in, out, k3, stride, p1, std::pair<int, int>{1, 1}, bias);
}

} // namespace

TAEBlock::TAEBlock(int in_channels, int out_channels) : in_channels(in_channels), out_channels(out_channels) {
    blocks["conv.0"] = conv3x3(in_channels, out_channels);
    blocks["conv.2"] = conv3x3(out_channels, out_channels);
    blocks["conv.4"] = conv3x3(out_channels, out_channels);
    // A 1x1 convolution without bias matches the widths for the addition; with equal widths the
    // input itself is the skip and no such tensor is expected in the file.
    if (in_channels != out_channels) {
        blocks["skip"] = std::make_shared<Conv2d>(in_channels, out_channels, k1, s1, p0, std::pair<int, int>{1, 1}, false);
    }
}

ggml_tensor * TAEBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    // The in-place activations touch only convolution results; x must stay intact because the skip
    // reads it again at the end.
    ggml_tensor * h = ggml_relu_inplace(ctx, child<Conv2d>("conv.0")->forward(ctx, x));
    h               = ggml_relu_inplace(ctx, child<Conv2d>("conv.2")->forward(ctx, h));
    h               = child<Conv2d>("conv.4")->forward(ctx, h);
    ggml_tensor * skip = x;
    if (in_channels != out_channels) {
        log_message("skip");
        skip = child<Conv2d>("skip")->forward(ctx, x);
    }
    return ggml_relu_inplace(ctx, ggml_add(ctx, h, skip));
}

TinyEncoder::TinyEncoder() {
    int index                      = 0;
    blocks[std::to_string(index++)] = conv3x3(in_channels, channels);
    blocks[std::to_string(index++)] = std::make_shared<TAEBlock>(channels, channels);
    for (int i = 0; i < 3; ++i) {
        // Stride 2 with padding 1 rounds odd sides up: 512 goes to 256, 128, 64, but 100 goes to
        // 50, 25, 13, which would decode to 104.
        blocks[std::to_string(index++)] = conv3x3(channels, channels, s2, false);
        for (int j = 0; j < num_blocks; ++j) {
            blocks[std::to_string(index++)] = std::make_shared<TAEBlock>(channels, channels);
        }
    }
    blocks[std::to_string(index)] = conv3x3(channels, z_channels);
}

ggml_tensor * TinyEncoder::forward(ggml_context * ctx, ggml_tensor * x) {
    // With three blocks per stage this is 15 positions: one convolution and one block, three
    // stages of four layers, and the last convolution.
    for (int i = 0; i < 3 * num_blocks + 6; ++i) {
        x = child<UnaryBlock>(std::to_string(i))->forward(ctx, x);
    }
    return x;
}

// first keeps the starting position, since the body goes on to advance index.
TinyDecoder::TinyDecoder(int index) : first(index) {
    blocks[std::to_string(index++)] = conv3x3(z_channels, channels);
    index++; // activation
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < num_blocks; ++j) {
            blocks[std::to_string(index++)] = std::make_shared<TAEBlock>(channels, channels);
        }
        // Skipping a number reserves the position; for a start at 0 the doublings fall on 5, 10
        // and 15.
        index++; // doubling
        blocks[std::to_string(index++)] = conv3x3(channels, channels, s1, false);
    }
    blocks[std::to_string(index++)] = std::make_shared<TAEBlock>(channels, channels);
    blocks[std::to_string(index)]   = conv3x3(channels, out_channels);
}

ggml_tensor * TinyDecoder::forward(ggml_context * ctx, ggml_tensor * z) {
    // Soft clamp to (-3, 3).
    ggml_tensor * h = ggml_scale(ctx, ggml_tanh_inplace(ctx, ggml_scale(ctx, z, 1.0f / 3.0f)), 3.0f);
    // Covers 19 positions with three blocks per stage: two at the start, three stages of five,
    // then a block and a convolution.
    for (int i = first; i < first + 3 * num_blocks + 10; ++i) {
        const auto it = blocks.find(std::to_string(i));
        if (it != blocks.end()) {
            h = static_cast<UnaryBlock *>(it->second.get())->forward(ctx, h);
        } else if (i == first + 1) {
            h = ggml_relu_inplace(ctx, h);
        } else {
            h = ggml_upscale(ctx, h, 2);
        }
    }
    return h;
}

TAESD::TAESD(bool decode_only) : decode_only(decode_only) {
    blocks["decoder.layers"] = std::make_shared<TinyDecoder>();
    if (!decode_only) {
        blocks["encoder.layers"] = std::make_shared<TinyEncoder>();
    }
}

ggml_tensor * TAESD::decode(ggml_context * ctx, ggml_tensor * z) {
    return child<TinyDecoder>("decoder.layers")->forward(ctx, z);
}

// Needs the encoder child, which a decode-only tree doesn't have; TinyAutoEncoder::compute checks
// this before building a graph.
ggml_tensor * TAESD::encode(ggml_context * ctx, ggml_tensor * x) {
    return child<TinyEncoder>("encoder.layers")->forward(ctx, x);
}

TinyAutoEncoder::TinyAutoEncoder(ggml_backend_t backend, ggml_type wtype, bool decode_only)
    : GGMLModule(backend, wtype), taesd(decode_only) {
    taesd.init(params_ctx, wtype);
}

bool TinyAutoEncoder::load_from_file(const std::string & path) {
    log_message("loading taesd from '%s'", path.c_str());
    if (!alloc_params_buffer()) {
        return false;
    }
    std::map<std::string, ggml_tensor *> tensors;
    taesd.get_param_tensors(tensors);
    std::set<std::string> ignore;
    // A full weight file also carries encoder tensors, for which a decode-only tree has no place.
    if (taesd.decode_only) {
        ignore.insert("encoder.");
    }
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        log_message("init taesd model loader from file failed: '%s'", path.c_str());
        return false;
    }
    if (!loader.load_tensors(tensors, backend(), ignore)) {
        log_message("load tae tensors from model loader failed");
        return false;
    }
    log_message("taesd model loaded");
    return true;
}

bool TinyAutoEncoder::compute(int n_threads, ggml_tensor * z, bool decode_graph, ggml_tensor ** output,
                              ggml_context * output_ctx) {
    if (!decode_graph && taesd.decode_only) {
        log_message("taesd: this model was loaded to decode only");
        return false;
    }
    // A latent has 4 channels and an image 3, so passing the wrong kind of input for the chosen
    // direction is caught here.
    const int64_t channels = decode_graph ? 4 : 3;
    if (z == nullptr || z->type != GGML_TYPE_F32 || z->ne[2] != channels) {
        log_message("taesd: %s takes an F32 input of %lld channels", decode_graph ? "decoding" : "encoding",
                    (long long) channels);
        return false;
    }
    auto build = [&]() {
        ggml_cgraph * gf = ggml_new_graph(compute_ctx);
        ggml_tensor * in = to_backend(z);
        // Only the chosen direction is built, so the other network adds no nodes to the graph.
        ggml_build_forward_expand(gf, decode_graph ? taesd.decode(compute_ctx, in) : taesd.encode(compute_ctx, in));
        return gf;
    };
    return GGMLModule::compute(build, n_threads, false, output, output_ctx);
}
