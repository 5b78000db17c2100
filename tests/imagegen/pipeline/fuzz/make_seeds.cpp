// Writes the generation fuzz target's seeds: one GGUF file of each version's narrow layout
// (tiny-layouts.h), made by the library's own writer from the parameters the modules register
// (layout-modules.h), with weights of F32 or F16 and the 1.x file carrying a noise schedule of its
// own. Token tables are stored as F16 whatever the weights are (they are most of each file, and
// loading converts).
#include "layout-modules.h"
#include "tiny-layouts.h"

#include "ggml-cpu.h"
#include "gguf.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include <sys/stat.h>

namespace {

// A small value for element k of a tensor, different from tensor to tensor.
float weight(size_t salt, int64_t k) {
    const uint64_t h = (uint64_t) (k + 1) * 2654435761u + salt * 40503u;
    return (float) ((int64_t) (h % 2001) - 1000) / 4000.0f;
}

bool write_seed(const std::string & path, SDVersion version, ggml_type wtype, bool with_schedule) {
    const sd_model_layout l       = tiny_layouts::of(version);
    ggml_backend_t        backend = ggml_backend_cpu_init();
    if (backend == nullptr) {
        return false;
    }
    bool ok = false;
    {
        const layout_modules                         modules(backend, l, wtype);
        const std::map<std::string, ggml_tensor *> & params = modules.params;
        size_t bytes = (params.size() + 1) * (ggml_tensor_overhead() + 64) + 4 * 1000;
        for (const auto & p : params) {
            bytes += ggml_nbytes(p.second);
        }
        ggml_context * ctx  = ggml_init({bytes, nullptr, false});
        gguf_context * gguf = gguf_init_empty();
        size_t         salt = 0;
        for (const auto & p : params) {
            const bool      is_table = p.first.find("token_embedding") != std::string::npos;
            const ggml_type type     = is_table ? GGML_TYPE_F16 : p.second->type;
            ggml_tensor *   t        = ggml_new_tensor(ctx, type, ggml_n_dims(p.second), p.second->ne);
            ggml_set_name(t, p.first.c_str());
            ++salt;
            for (int64_t k = 0; k < ggml_nelements(t); ++k) {
                ggml_set_f32_1d(t, k, weight(salt, k));
            }
            gguf_add_tensor(gguf, t);
        }
        if (with_schedule) {
            ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1000);
            ggml_set_name(t, "alphas_cumprod");
            for (int64_t k = 0; k < 1000; ++k) {
                ggml_set_f32_1d(t, k, 1.0f - (float) (k + 1) / 1001.0f);
            }
            gguf_add_tensor(gguf, t);
        }
        ok = gguf_write_to_file(gguf, path.c_str(), false);
        gguf_free(gguf);
        ggml_free(ctx);
    }
    ggml_backend_free(backend);
    return ok;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
        return 1;
    }
    mkdir(argv[1], 0755);
    const struct {
        const char * name;
        SDVersion    version;
        ggml_type    wtype;
        bool         with_schedule;
    } seeds[] = {
        {"sd1-f32.gguf", SD_VERSION_1X, GGML_TYPE_F32, true},
        {"sd2-f16.gguf", SD_VERSION_2X, GGML_TYPE_F16, false},
        {"xl-f16.gguf", SD_VERSION_XL, GGML_TYPE_F16, false},
        {"svd-f32.gguf", SD_VERSION_SVD, GGML_TYPE_F32, false},
    };
    for (const auto & s : seeds) {
        const std::string path = std::string(argv[1]) + "/" + s.name;
        if (!write_seed(path, s.version, s.wtype, s.with_schedule)) {
            fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
