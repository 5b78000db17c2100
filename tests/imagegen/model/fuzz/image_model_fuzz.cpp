// Fuzz target: any bytes as an image-model source file (GGUF, safetensors or zip checkpoint, as the
// file's first bytes decide), recorded and then loaded whole, each tensor into host memory of its own
// type or converted to F16, F32 or Q8_0; then the same bytes as a LoRA file applied to two tiny
// weights (an F32 linear and an F16 convolution). Textual-inversion embeddings, ControlNet, tiny-VAE
// and ESRGAN files go through the same loader. Refusals are expected; a crash, an out-of-bounds
// access or a leak is not.
#include "model/model-loader.h"
#include "module/lora.h"
#include "util/log.h"

#include "fuzz-input-file.h"
#include "ggml-cpu.h"

#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

fuzz_input_file g_input;
ggml_backend_t  g_backend = nullptr;

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

// A tensor larger than this is skipped (the zip reader lets a deflated member claim about a thousand
// times its compressed size), so one input stays within the fuzzer's memory limit.
constexpr int64_t max_elements = int64_t(1) << 22;

void load_whole(const std::string & path) {
    ModelLoader loader;
    const bool  ok = is_zip_file(path) ? loader.init_from_ckpt_file(path) : loader.init_from_file(path);
    if (!ok) {
        return;
    }
    loader.get_sd_version();
    loader.get_sd_wtype();
    loader.get_params_mem_size(nullptr, GGML_TYPE_F16);
    static const ggml_type wanted[] = {GGML_TYPE_COUNT, GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_Q8_0};
    std::vector<ggml_context *> contexts;
    size_t                      n = 0;
    auto on_new_tensor = [&](const TensorStorage & ts, ggml_tensor ** dst) -> bool {
        const int64_t count = ts.element_count();
        if (count < 0 || count > max_elements || ts.n_dims > GGML_MAX_DIMS) {
            return true;
        }
        const ggml_type  type   = storage_type_for(wanted[n++ % 4], ts.type, ts.ne[0]);
        ggml_init_params params = {ggml_tensor_overhead() + ggml_row_size(type, count) + 64, nullptr, false};
        ggml_context *   ctx    = ggml_init(params);
        if (ctx == nullptr) {
            return false;
        }
        contexts.push_back(ctx);
        *dst = ggml_new_tensor(ctx, type, std::max(1, ts.n_dims), ts.ne);
        return *dst != nullptr;
    };
    loader.load_tensors(on_new_tensor, nullptr);
    for (ggml_context * ctx : contexts) {
        ggml_free(ctx);
    }
}

void apply_as_lora(const std::string & path) {
    ggml_init_params params = {1 << 16, nullptr, false};
    ggml_context *   ctx    = ggml_init(params);
    check(ctx != nullptr);
    std::map<std::string, ggml_tensor *> weights;
    ggml_tensor * linear = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 4);
    const int64_t conv_ne[4] = {3, 3, 2, 4};
    ggml_tensor * conv  = ggml_new_tensor(ctx, GGML_TYPE_F16, 4, conv_ne);
    for (ggml_tensor * t : {linear, conv}) {
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            ggml_set_f32_1d(t, i, float(i % 9 - 4) / 8.0f);
        }
    }
    weights["model.diffusion_model.input_blocks.1.1.proj_in.weight"] = linear;
    weights["model.diffusion_model.output_blocks.2.2.conv.weight"]   = conv;
    {
        LoraModel lora(g_backend, GGML_TYPE_F32, path);
        if (lora.load_from_file()) {
            lora.apply(weights, 1);
        }
    }
    ggml_free(ctx);
}

// Members hold at most this many bytes, so one archive stays small; the top bit of a member's size
// asks for it deflated (read ranges are then found by decompressing), stored otherwise.
constexpr uint32_t max_member_bytes = 1u << 16;

// The archive of a "CKPT" input (without the tag); empty when the layout is cut short.
std::vector<uint8_t> pack_checkpoint(const uint8_t * data, size_t size) {
    std::vector<uint8_t> archive;
    if (size < 1 || size < 1 + 4 * (size_t) data[0]) {
        return archive;
    }
    const size_t n = data[0];
    // libzip reads the member bytes only when the archive is closed, so they all live until then.
    std::vector<std::vector<uint8_t>> members;
    std::vector<bool>                 is_deflated;
    members.emplace_back(data + 1 + 4 * n, data + size);
    is_deflated.push_back(false);
    for (size_t i = 0; i < n; ++i) {
        uint32_t field = 0;
        memcpy(&field, data + 1 + 4 * i, sizeof(field));
        std::vector<uint8_t> bytes((field & 0x7fffffffu) % (max_member_bytes + 1));
        for (size_t k = 0; k < bytes.size(); ++k) {
            bytes[k] = uint8_t(k * 7 + i * 13 + (k >> 8));
        }
        members.push_back(std::move(bytes));
        is_deflated.push_back((field >> 31) != 0);
    }
    zip_source_t * buffer = zip_source_buffer_create(nullptr, 0, 0, nullptr);
    check(buffer != nullptr);
    zip_source_keep(buffer); // closing the archive writes into it
    zip_t * za = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
    check(za != nullptr);
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string name = i == 0 ? "archive/data.pkl" : "archive/data/" + std::to_string(i - 1);
        zip_source_t *    src  = zip_source_buffer(za, members[i].data(), members[i].size(), 0);
        check(src != nullptr);
        const zip_int64_t at = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        check(at >= 0);
        check(zip_set_file_compression(za, (zip_uint64_t) at, is_deflated[i] ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) == 0);
    }
    check(zip_close(za) == 0);
    check(zip_source_open(buffer) == 0);
    for (uint8_t piece[4096];;) {
        const zip_int64_t got = zip_source_read(buffer, piece, sizeof(piece));
        check(got >= 0);
        if (got == 0) {
            break;
        }
        archive.insert(archive.end(), piece, piece + got);
    }
    zip_source_close(buffer);
    zip_source_free(buffer);
    return archive;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("image-model");
    g_backend = ggml_backend_cpu_init();
    check(g_backend != nullptr);
    set_sd_log_level(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const char tag[] = {'C', 'K', 'P', 'T'};
    std::vector<uint8_t> archive;
    if (size >= sizeof(tag) && memcmp(data, tag, sizeof(tag)) == 0) {
        archive = pack_checkpoint(data + sizeof(tag), size - sizeof(tag));
        if (archive.empty()) {
            return 0;
        }
        data = archive.data();
        size = archive.size();
    }
    const std::string path = g_input.write(data, size);
    load_whole(path);
    apply_as_lora(path);
    return 0;
}
