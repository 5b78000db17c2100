// Reading control-vector files (see control-vector.h). A file is read twice: its tensor
// directory first, to check every tensor and find the highest layer, then with its data. The
// tensor reader sizes its memory from the file itself.
#include "control-vector/control-vector.h"

#include "ggml.h"
#include "gguf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr const char * k_load_one = "llama_control_vector_load_one";

// Releases a file's metadata and tensors however the read ends.
struct gguf_file {
    gguf_context * meta = nullptr;
    ggml_context * tensors = nullptr;

    gguf_file(const char * fname, bool no_alloc) {
        gguf_init_params params = { no_alloc, &tensors };
        meta = gguf_init_from_file(fname, params);
    }
    ~gguf_file() {
        ggml_free(tensors);
        gguf_free(meta);
    }
    gguf_file(const gguf_file &) = delete;
    gguf_file & operator=(const gguf_file &) = delete;
};

// The layer of a "direction.<L>" tensor name; 0 for another name, -1 for a layer that is not a
// number from 1 to the 32-bit maximum.
long long direction_layer(const char * name) {
    const char * dot = strchr(name, '.');
    if (dot == nullptr || std::string(name, dot) != "direction") {
        return 0;
    }
    const char * text = dot + 1;
    char * end = nullptr;
    errno = 0;
    const long long layer = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || layer < 1 || layer > INT32_MAX) {
        return -1;
    }
    return layer;
}

bool is_vector(const ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 && ggml_n_dims(t) == 1 && ggml_nelements(t) <= INT32_MAX;
}

llama_control_vector_load_result failed() {
    return { -1, {} };
}

llama_control_vector_load_result load_one(const llama_control_vector_load_info & load_info) {
    const char * fname = load_info.fname.c_str();
    int32_t n_embd = -1;
    long long max_layer = 0;

    {
        gguf_file file(fname, true);
        if (!file.meta) {
            fprintf(stderr, "%s: failed to load control vector from %s\n", k_load_one, fname);
            return failed();
        }
        const int n_tensors = gguf_get_n_tensors(file.meta);
        // Without data the reader makes one record per description, in the file's order: walked,
        // since a search by name for each would make a file of many tensors quadratic.
        ggml_tensor * t = ggml_get_first_tensor(file.tensors);
        for (int i = 0; i < n_tensors; ++i, t = ggml_get_next_tensor(file.tensors, t)) {
            const char * name = gguf_get_tensor_name(file.meta, i);
            const long long layer = direction_layer(name);
            if (layer < 0 || t == nullptr || !is_vector(t)) {
                fprintf(stderr, "%s: direction tensor invalid in %s\n", k_load_one, fname);
                return failed();
            }
            if (layer > LLAMA_CONTROL_VECTOR_MAX_LAYER) {
                fprintf(stderr, "%s: layer %lld is beyond the %d layers a control vector may have, in %s\n",
                        k_load_one, layer, LLAMA_CONTROL_VECTOR_MAX_LAYER, fname);
                return failed();
            }
            max_layer = std::max(max_layer, layer);
            if (n_embd == -1) {
                n_embd = (int32_t) ggml_nelements(t);
            } else if (ggml_nelements(t) != n_embd) {
                fprintf(stderr, "%s: direction tensor sizes mismatched in %s\n", k_load_one, fname);
                return failed();
            }
        }
        if (n_tensors == 0) {
            fprintf(stderr, "%s: no direction tensors found in %s\n", k_load_one, fname);
            return failed();
        }
    }

    gguf_file file(fname, false);
    if (!file.meta) {
        fprintf(stderr, "%s: failed to load control vector from %s\n", k_load_one, fname);
        return failed();
    }
    llama_control_vector_load_result result = { n_embd, {} };
    try {
        result.data.assign((size_t) n_embd * (size_t) max_layer, 0.0f);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: cannot hold %lld layers of %d values from %s\n", k_load_one, max_layer, n_embd, fname);
        return failed();
    }
    // Each layer's tensor by name through an index: a search of every tensor per layer would take
    // the layer count times the tensor count.
    std::unordered_map<std::string_view, const ggml_tensor *> by_name;
    for (ggml_tensor * t = ggml_get_first_tensor(file.tensors); t != nullptr;
         t = ggml_get_next_tensor(file.tensors, t)) {
        by_name.emplace(ggml_get_name(t), t); // the first of a name, as a search finds
    }
    for (long long layer = 1; layer <= max_layer; ++layer) {
        const auto found = by_name.find("direction." + std::to_string(layer));
        if (found == by_name.end()) {
            continue;
        }
        const ggml_tensor * t = found->second;
        // the file is read again: it may have changed since the first pass
        if (!is_vector(t) || ggml_nelements(t) != n_embd) {
            fprintf(stderr, "%s: direction tensor invalid in %s\n", k_load_one, fname);
            return failed();
        }
        const float * src = (const float *) t->data;
        float * dst = result.data.data() + (size_t) (layer - 1) * n_embd;
        for (int32_t j = 0; j < n_embd; ++j) {
            dst[j] = src[j] * load_info.strength;
        }
    }
    return result;
}

} // namespace

llama_control_vector_load_result llama_control_vector_load_one(const llama_control_vector_load_info & load_info) {
    // Nothing leaves the loader but its result: a caller that made a model and a context for the
    // vectors frees them only on the width -1.
    try {
        return load_one(load_info);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: ran out of memory reading %s\n", k_load_one, load_info.fname.c_str());
        return failed();
    }
}

llama_control_vector_load_result llama_control_vector_load(
    const std::vector<llama_control_vector_load_info> & load_infos) {
    llama_control_vector_load_result result = failed();
    if (load_infos.empty()) {
        fprintf(stderr, "%s: no vectors passed\n", "llama_control_vector_load");
        return result;
    }
    for (const llama_control_vector_load_info & info : load_infos) {
        llama_control_vector_load_result cur = llama_control_vector_load_one(info);
        if (cur.n_embd == -1) {
            return result;
        }
        if (result.n_embd == -1) {
            result = std::move(cur);
            continue;
        }
        if (cur.n_embd != result.n_embd || cur.data.size() != result.data.size()) {
            fprintf(stderr, "%s: control vector in %s does not match previous vector dimensions\n",
                    "llama_control_vector_load", info.fname.c_str());
            return result;
        }
        for (size_t j = 0; j < cur.data.size(); ++j) {
            result.data[j] += cur.data[j];
        }
    }
    return result;
}
