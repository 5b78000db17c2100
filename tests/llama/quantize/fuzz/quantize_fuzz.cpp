// libFuzzer target for the model quantiser. Each input is a model file followed by four option
// bytes: the target file type, a set of flags, and the types forced on the output matrix and on
// the token embedding. The file is written as the first of a two-file split set whose second file
// is fixed, and quantised on one thread into a folder of its own. What the quantiser reports
// written is opened again by the loader: its architecture and hyper-parameters read, every
// tensor's data checked and its first and last byte read through the mapping, and its tensors must
// be the input's, of the same extents. A refusal must leave the folder empty; a success must leave
// only the finished files.
#include "quantize-fuzz-options.h"

#include "fuzz-second-split.h"
#include "fuzz-touch.h"
#include "gguf.h"
#include "llama-impl.h"
#include "llama.h"
#include "loader/llama-model-loader.h"
#include "model/llama-hparams.h"
#include "model/llama-model-load.h"
#include "model/llama-model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

std::string g_in_dir;
std::string g_out_dir;
std::string g_main_path;
std::string g_second_path;
constexpr auto check = fuzz_check;
constexpr auto touch = fuzz_touch;

void quiet(ggml_log_level, const char *, void *) {}

std::vector<std::string> out_files() {
    std::vector<std::string> names;
    DIR * dir = opendir(g_out_dir.c_str());
    check(dir != nullptr);
    while (const dirent * e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(dir);
    return names;
}

// One weight per column (ne[0] x ne[2] values) of every matrix of the main file and the second
// split's; with `short_one`, the first matrix's is one value short.
imatrix_t make_imatrix(bool short_one) {
    imatrix_t m;
    m[k_quantize_fuzz_second_weight].assign(32, 1.0f);
    ggml_context * ctx = nullptr;
    gguf_context * g   = gguf_init_from_file(g_main_path.c_str(), { true, &ctx });
    if (g == nullptr) {
        return m;
    }
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        const double n = (double) t->ne[0] * (double) t->ne[2];
        if (ggml_n_dims(t) < 2 || n > double(1 << 20)) {
            continue;
        }
        std::vector<float> & w = m[ggml_get_name(t)];
        w.assign((size_t) n, 1.0f);
        if (short_one && !w.empty()) {
            w.pop_back();
            short_one = false;
        }
    }
    gguf_free(g);
    ggml_free(ctx);
    return m;
}

using shapes_t = std::unordered_map<std::string, std::vector<int64_t>>;

// The name and extents of every tensor of the input as the loader reads it (with the second split
// when the input is a split set); empty when the loader refuses it.
shapes_t input_shapes() {
    shapes_t shapes;
    try {
        llama_model_loader ml(g_main_path, /*use_mmap*/ true, /*check_tensors*/ false, nullptr);
        for (const auto & w : ml.weights) {
            shapes[ggml_get_name(w.tensor)].assign(w.tensor->ne, w.tensor->ne + GGML_MAX_DIMS);
        }
    } catch (const std::exception &) {
    }
    return shapes;
}

// What a caller does with a quantised model: load it, read what the engine reads first, and
// reach every tensor's data, which must be valid in its new type. Every tensor of the input is
// there, of the same extents.
void reopen(const std::string & path, const quantize_fuzz_options & o, const shapes_t & shapes) {
    try {
        llama_model_loader ml(path, /*use_mmap*/ true, /*check_tensors*/ false, nullptr);
        ml.init_mappings(false);
        check(ml.weights.size() == shapes.size());
        for (const auto & w : ml.weights) {
            const auto it = shapes.find(ggml_get_name(w.tensor));
            check(it != shapes.end() && std::equal(it->second.begin(), it->second.end(), w.tensor->ne));
            const size_t   n = ggml_nbytes(w.tensor);
            const uint8_t * p = (const uint8_t *) ml.mappings.at(w.idx)->addr + w.offset;
            check(w.offset + n <= ml.files.at(w.idx)->size);
            touch(p, n);
            check(ggml_validate_row_data(w.tensor->type, p, n));
        }
        llama_model model;
        llm_read_arch(ml, model);
        llm_read_hyperparams(ml, model);
        const int i = gguf_find_key(ml.metadata, "general.file_type");
        check(i >= 0 && gguf_get_kv_type(ml.metadata, i) == GGUF_TYPE_UINT32);
        check(o.params.copy_only || gguf_get_val_u32(ml.metadata, i) == (uint32_t) o.params.target_ftype);
    } catch (const std::exception & e) {
        fprintf(stderr, "the quantised model %s does not load: %s\n", path.c_str(), e.what());
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char in_dir[] = "/tmp/qlfn-quantize-fuzz-in-XXXXXX";
    char out_dir[] = "/tmp/qlfn-quantize-fuzz-out-XXXXXX";
    check(mkdtemp(in_dir) != nullptr && mkdtemp(out_dir) != nullptr);
    g_in_dir      = in_dir;
    g_out_dir     = out_dir;
    g_main_path   = g_in_dir + "/" + k_quantize_fuzz_main_name;
    g_second_path = g_in_dir + "/m-00002-of-00002.gguf";
    // a weight matrix the quantiser converts and a block-quantised bias it copies
    check(fuzz_write_second_split(g_second_path, k_quantize_fuzz_split_tensors,
                                  { { k_quantize_fuzz_second_weight, GGML_TYPE_F32, 32, 2 },
                                    { "blk.0.ffn_up.bias", GGML_TYPE_Q4_0, 32, 1 } }));
    atexit([] {
        for (const std::string & name : out_files()) {
            unlink((g_out_dir + "/" + name).c_str());
        }
        unlink(g_main_path.c_str());
        unlink(g_second_path.c_str());
        rmdir(g_in_dir.c_str());
        rmdir(g_out_dir.c_str());
    });
    llama_log_set(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < k_quantize_fuzz_option_bytes) {
        return 0;
    }
    const size_t file_size = size - k_quantize_fuzz_option_bytes;
    FILE * f = fopen(g_main_path.c_str(), "wb");
    check(f != nullptr && fwrite(data, 1, file_size, f) == file_size && fclose(f) == 0);

    quantize_fuzz_options o(data + file_size);
    imatrix_t imatrix;
    if (o.flags & k_quantize_fuzz_imatrix) {
        imatrix = make_imatrix(o.flags & k_quantize_fuzz_short_imatrix);
        o.params.imatrix = &imatrix;
    }
    const shapes_t    shapes   = input_shapes();
    const std::string out_path = g_out_dir + "/out.gguf";
    const bool ok = llama_model_quantize(g_main_path.c_str(), out_path.c_str(), &o.params) == 0;

    const std::vector<std::string> names = out_files();
    if (!ok) {
        check(names.empty()); // a failed run leaves no file behind
    } else {
        std::string first = out_path;
        for (const std::string & name : names) {
            check(name.find(".tmp-") == std::string::npos);
            if (o.params.keep_splits && name.find("-00001-of-") != std::string::npos) {
                first = g_out_dir + "/" + name;
            }
        }
        reopen(first, o, shapes);
    }
    for (const std::string & name : names) {
        unlink((g_out_dir + "/" + name).c_str());
    }
    return 0;
}
