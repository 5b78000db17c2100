// Writes the control-vector fuzz target's seeds with the library's GGUF writer: vectors of three
// layers, a file whose layers skip one, and files the reader refuses (an f16 vector, a matrix, a
// name with no layer number).
#include "ggml.h"
#include "gguf.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A spec with ne1 of 1 becomes a one-dimensional tensor in save(); only a larger ne1 makes a
// matrix.
struct tensor_spec {
    const char * name;
    ggml_type    type;
    int64_t      ne0, ne1;
};

bool save(const std::string & path, const std::vector<tensor_spec> & specs) {
    // The context allocates its own 64 KiB, and since no_alloc is false each tensor's data lies
    // inside it, ready to be filled below.
    ggml_context * ctx  = ggml_init({ 1 << 16, nullptr, false });
    gguf_context * meta = gguf_init_empty();
    gguf_set_val_str(meta, "general.architecture", "controlvector");
    // The counter runs on across the tensors of one file, so they differ: values climb from -1.0
    // to 1.0 in steps of 0.125, and a second vector of width 16 starts at k = 16 with 1.0, then
    // drops to -1.0.
    int k = 0;
    for (const tensor_spec & s : specs) {
        ggml_tensor * t = s.ne1 > 1 ? ggml_new_tensor_2d(ctx, s.type, s.ne0, s.ne1) : ggml_new_tensor_1d(ctx, s.type, s.ne0);
        ggml_set_name(t, s.name);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            const float v = 0.125f * (float) (k++ % 17) - 1.0f;
            // Any type other than F32 is written as 16-bit floats, so a spec may name only F32 or
            // F16.
            if (s.type == GGML_TYPE_F32) {
                ((float *) t->data)[i] = v;
            } else {
                ((ggml_fp16_t *) t->data)[i] = ggml_fp32_to_fp16(v);
            }
        }
        gguf_add_tensor(meta, t);
    }
    // The metadata refers to tensor data held by ctx, so the write must come before ggml_free;
    // false writes the data along with the header.
    const bool ok = gguf_write_to_file(meta, path.c_str(), false);
    gguf_free(meta);
    ggml_free(ctx);
    return ok;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
        return 2;
    }
    const std::string d = std::string(argv[1]) + "/";
    // The result is ignored because the directory may already exist; if it could not be made, the
    // first save fails instead.
    mkdir(argv[1], 0755);
    const ggml_type F32 = GGML_TYPE_F32;
    // The chain stops at the first failed save. The gap file lists layer 4 before layer 2, so its
    // reader has to order the layers and leave rows 1 and 3 zero.
    const bool ok =
        save(d + "three-layers.gguf", { { "direction.1", F32, 16, 1 }, { "direction.2", F32, 16, 1 }, { "direction.3", F32, 16, 1 } }) &&
        save(d + "layers-with-a-gap.gguf", { { "direction.4", F32, 8, 1 }, { "direction.2", F32, 8, 1 } }) &&
        save(d + "f16-vector.gguf", { { "direction.1", GGML_TYPE_F16, 16, 1 } }) &&
        save(d + "matrix.gguf", { { "direction.1", F32, 8, 2 } }) &&
        save(d + "no-layer-number.gguf", { { "direction.x", F32, 8, 1 } });
    if (!ok) {
        fprintf(stderr, "%s: could not write the seeds to %s\n", argv[0], argv[1]);
    }
    return ok ? 0 : 1;
}
