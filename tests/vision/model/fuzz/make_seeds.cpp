// Writes the projector fuzz target's seeds: one small file of each projector kind, with the
// optional encoder tensors and the grid keys spread over them.
#include "tiny-projector.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <seed dir> <corpus dir>\n", argv[0]);
        return 1;
    }
    mkdir(argv[1], 0755);
    mkdir(argv[2], 0755);

    struct seed {
        const char *          name;
        tiny_projector_config c;
    };
    std::vector<seed> seeds;
    tiny_projector_config small;
    small.image_size = 8;
    small.patch_size = 4;
    small.n_embd     = 4;
    small.n_head     = 2;
    small.n_ff       = 8;
    small.n_layer    = 2;
    small.n_mid      = 4;
    small.n_out      = 4;
    small.matrix_type = GGML_TYPE_F16;

    seed mlp{"mlp", small};
    mlp.c.merge_type = "spatial_unpad";
    mlp.c.pinpoints  = {16, 8, 8, 16};
    mlp.c.post_ln    = true;
    seeds.push_back(mlp);

    // A 3 x 2 grid: six tiles behind the whole image.
    seed six{"mlp_six_tiles", small};
    six.c.merge_type = "spatial_unpad";
    six.c.pinpoints  = {24, 16};
    seeds.push_back(six);

    seed norm{"mlp_norm", small};
    norm.c.kind       = tiny_projector_kind::mlp_norm;
    norm.c.class_embd = false;
    norm.c.patch_bias = true;
    norm.c.use_gelu   = true;
    seeds.push_back(norm);

    // The convolutional kinds need the 24 x 24 grid: 2 x 2 patches of a 48 image.
    for (const tiny_projector_kind kind : {tiny_projector_kind::ldp, tiny_projector_kind::ldpv2}) {
        seed s{kind == tiny_projector_kind::ldp ? "ldp" : "ldpv2", small};
        s.c.kind       = kind;
        s.c.image_size = 48;
        s.c.patch_size = 2;
        s.c.n_head     = 1;
        s.c.pre_ln     = kind == tiny_projector_kind::ldp;
        seeds.push_back(s);
    }

    for (const seed & s : seeds) {
        tiny_gguf g;
        tiny_projector(g, s.c);
        const std::string path = std::string(argv[1]) + "/" + s.name + ".gguf";
        // tiny_gguf removes the file it wrote when it goes: the seed is a copy.
        std::error_code err;
        std::filesystem::copy_file(g.write(), path, std::filesystem::copy_options::overwrite_existing, err);
        if (err) {
            fprintf(stderr, "%s: %s\n", path.c_str(), err.message().c_str());
            return 1;
        }
    }
    return 0;
}
