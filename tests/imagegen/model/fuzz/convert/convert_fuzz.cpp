// Fuzz target of the exported convert: each input is an image-model source file (GGUF or
// safetensors, as its first bytes decide) converted to GGUF. The file's last byte chooses the
// output: its low five bits the weight type (31 keeps each tensor's own), bit 5 whether the same
// file is also given as the VAE. A converted file is read back by the GGUF reader with its data and
// by the model loader, as the pipeline would read it next. Refusals are expected; a crash, an
// out-of-bounds access, a leak, a refused output or a file left by a failed export is not.
#include "model/model-loader.h"
#include "model/tensor-convert.h"
#include "util/log.h"

#include "fuzz-input-file.h"
#include "fuzz-touch.h"
#include "ggml.h"
#include "gguf.h"
#include "imagegen.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

fuzz_input_file g_input;
fuzz_input_file g_output;
constexpr auto  check = fuzz_check;
constexpr auto  touch = fuzz_touch;

constexpr uint8_t type_bits = 0x1f;
constexpr uint8_t vae_bit   = 0x20;

off_t output_size() {
    struct stat st;
    check(stat(g_output.path(), &st) == 0);
    return st.st_size;
}

// The output holds no pairs and one tensor per record the model loader finds in it, of the wanted
// type (F16 where a block type does not tile the rows), its data inside the file.
void read_back(ggml_type wanted) {
    ggml_context *         tctx   = nullptr;
    const gguf_init_params params = {false, &tctx};
    gguf_context *         gguf   = gguf_init_from_file(g_output.path(), params);
    check(gguf != nullptr && tctx != nullptr);
    check(gguf_get_n_kv(gguf) == 0);
    const int n_tensors = gguf_get_n_tensors(gguf);
    // The first tensor holds the whole data section; one per tensor of the file follows, in order
    // (walked so, since a tensor's name may be empty like the first's).
    ggml_tensor * t = ggml_get_first_tensor(tctx);
    for (int i = 0; i < n_tensors; ++i) {
        t = ggml_get_next_tensor(tctx, t);
        const ggml_type type = gguf_get_tensor_type(gguf, i);
        check(t != nullptr && t->type == type);
        check(wanted == GGML_TYPE_COUNT || type == wanted || (type == GGML_TYPE_F16 && ggml_is_quantized(wanted)));
        touch(t->data, ggml_nbytes(t));
    }
    ModelLoader loader;
    check(loader.init_from_file(g_output.path()));
    check(loader.storages().size() == (size_t) n_tensors);
    for (const TensorStorage & ts : loader.storages()) {
        check(gguf_find_tensor(gguf, ts.name.c_str()) >= 0);
    }
    gguf_free(gguf);
    ggml_free(tctx);
}

// A GGUF source written by the library's own writer, its last byte then set to the selector (a data
// or padding byte, which readers do not interpret).
struct seed_tensor {
    const char *         name;
    ggml_type            type;
    std::vector<int64_t> ne;
};

void write_seed(const std::string & path, const std::vector<seed_tensor> & tensors, uint8_t selector) {
    ggml_init_params params = {1 << 20, nullptr, false};
    ggml_context *   ctx    = ggml_init(params);
    check(ctx != nullptr);
    gguf_context * gguf = gguf_init_empty();
    int            salt = 0;
    for (const seed_tensor & s : tensors) {
        ggml_tensor *      t = ggml_new_tensor(ctx, s.type, (int) s.ne.size(), s.ne.data());
        std::vector<float> values((size_t) ggml_nelements(t));
        for (size_t k = 0; k < values.size(); ++k) {
            values[k] = float((int) ((3 * k + 5 * salt) % 256) - 128) / 8.0f;
        }
        ++salt;
        if (s.type == GGML_TYPE_F32) {
            memcpy(t->data, values.data(), ggml_nbytes(t));
        } else {
            const std::vector<float> unit_weights((size_t) t->ne[0], 1.0f);
            ggml_quantize_chunk(s.type, values.data(), t->data, 0, ggml_nrows(t), t->ne[0], unit_weights.data());
        }
        ggml_set_name(t, s.name);
        gguf_add_tensor(gguf, t);
    }
    check(gguf_write_to_file(gguf, path.c_str(), false));
    gguf_free(gguf);
    ggml_free(ctx);
    FILE * f = fopen(path.c_str(), "r+b");
    check(f != nullptr && fseek(f, -1, SEEK_END) == 0 && fputc(selector, f) == selector && fclose(f) == 0);
}

// Small models of the shapes the export treats apart: projections made 1x1 kernels, VAE attention,
// a fused text-encoder projection split in three, rows that block types do not tile, and sources of
// block types to be dequantised, each converted to a different type.
void write_seeds(const std::string & dir) {
    write_seed(dir + "/unet-to-q4_0.gguf",
               {{"model.diffusion_model.time_embed.0.weight", GGML_TYPE_F16, {32, 4}},
                {"model.diffusion_model.input_blocks.1.1.proj_in.weight", GGML_TYPE_F32, {32, 2}},
                {"model.diffusion_model.input_blocks.1.1.norm.bias", GGML_TYPE_F32, {32}},
                {"model.diffusion_model.input_blocks.1.0.in_layers.2.weight", GGML_TYPE_F16, {3, 3, 2, 2}}},
               GGML_TYPE_Q4_0);
    write_seed(dir + "/blocks-to-f16-with-vae.gguf",
               {{"first_stage_model.decoder.mid.attn_1.q.weight", GGML_TYPE_Q8_0, {32, 4}},
                {"model.diffusion_model.out.2.weight", GGML_TYPE_Q4_K, {256}},
                {"model.diffusion_model.out.2.bias", GGML_TYPE_IQ4_NL, {32, 2}}},
               GGML_TYPE_F16 | vae_bit);
    write_seed(dir + "/text-encoder-kept.gguf",
               {{"cond_stage_model.model.transformer.resblocks.0.attn.in_proj_weight", GGML_TYPE_F16, {32, 6}},
                {"cond_stage_model.model.transformer.resblocks.0.attn.in_proj_bias", GGML_TYPE_F32, {6}},
                {"cond_stage_model.model.positional_embedding", GGML_TYPE_F32, {32, 2}}},
               GGML_TYPE_COUNT);
    write_seed(dir + "/rows-to-iq2_xxs.gguf",
               {{"model.diffusion_model.input_blocks.1.1.attn1.to_q.weight", GGML_TYPE_F32, {256}},
                {"model.diffusion_model.input_blocks.1.1.attn1.to_k.weight", GGML_TYPE_Q6_K, {256}}},
               GGML_TYPE_IQ2_XXS);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("convert-in");
    g_output.open("convert-out");
    set_sd_log_level(0);
    // QLFN_WRITE_SEEDS=<dir>: write the seed models.
    if (const char * dir = getenv("QLFN_WRITE_SEEDS")) {
        write_seeds(dir);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t   selector = data[size - 1];
    const ggml_type wanted   = (ggml_type) (selector & type_bits);
    const char *    input    = g_input.write(data, size);
    g_output.write(nullptr, 0);
    const bool ok = convert(input, (selector & vae_bit) != 0 ? input : nullptr, g_output.path(), wanted);
    if (!ok) {
        check(output_size() == 0); // a failed export writes nothing
        return 0;
    }
    check(wanted == GGML_TYPE_COUNT || is_convertible_destination(wanted));
    read_back(wanted);
    return 0;
}
