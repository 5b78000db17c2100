// Writes the projector quantiser fuzz target's seeds: tiny projector files of each kind, in single
// and half precision, each followed by a target type code. Rows of 32 values reach the 32-value
// block formats; rows of 4 the floating-point targets and the refusal of a row that no block tiles.
#include "fuzz-seed-file.h"
#include "tiny-projector.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct seed {
    const char *          name;
    tiny_projector_config c;
    ggml_type             target;
};

bool write_seed(const std::string & dir, const seed & s) {
    tiny_gguf g;
    tiny_projector(g, s.c);
    return fuzz_write_seed_file(g.write(), dir + "/" + s.name, { (uint8_t) s.target });
}

tiny_projector_config small(uint32_t width, ggml_type matrix_type) {
    tiny_projector_config c;
    c.image_size  = 8;
    c.patch_size  = 4;
    c.n_embd      = width;
    c.n_head      = 2;
    c.n_ff        = width;
    c.n_layer     = 1;
    c.n_mid       = width;
    c.n_out       = width;
    c.matrix_type = matrix_type;
    return c;
}

} // namespace

int main(int argc, char ** argv) {
    const std::string dir = fuzz_seed_folder(argc, argv);
    if (dir.empty()) {
        return 2;
    }

    std::vector<seed> seeds = {
        { "mlp-f16-to-q4_0.gguf", small(32, GGML_TYPE_F16), GGML_TYPE_Q4_0 },
        { "mlp-f32-to-q4_k.gguf", small(4, GGML_TYPE_F32), GGML_TYPE_Q4_K },
        { "mlp-f16-to-f32.gguf", small(4, GGML_TYPE_F16), GGML_TYPE_F32 },
    };
    seed norm = { "mlp-norm-f16-to-q8_0.gguf", small(32, GGML_TYPE_F16), GGML_TYPE_Q8_0 };
    norm.c.kind       = tiny_projector_kind::mlp_norm;
    norm.c.class_embd = false;
    norm.c.patch_bias = true;
    seeds.push_back(norm);
    // The convolutional kinds need the 24 x 24 grid: 2 x 2 patches of a 48 image.
    seed ldp = { "ldp-f16-to-f16.gguf", small(4, GGML_TYPE_F16), GGML_TYPE_F16 };
    ldp.c.kind       = tiny_projector_kind::ldp;
    ldp.c.image_size = 48;
    ldp.c.patch_size = 2;
    ldp.c.n_head     = 1;
    seeds.push_back(ldp);

    for (const seed & s : seeds) {
        if (!write_seed(dir, s)) {
            fprintf(stderr, "cannot write the seed %s\n", s.name);
            return 1;
        }
    }
    return 0;
}
