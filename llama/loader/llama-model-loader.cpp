// Construction of the model loader: overrides, the main file's metadata, the architecture, the
// split files and the tensor index with its bounds checks; the file-type guess; index lookups.
// Every failure is a runtime error; what was acquired before it is released.
#include "loader/llama-model-loader.h"
#include "llama-impl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

struct gguf_context_deleter {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
using gguf_context_ptr = std::unique_ptr<gguf_context, gguf_context_deleter>;

// Metadata and tensor descriptions only: the data section is never read here.
gguf_context * open_gguf(const char * fname, ggml_context ** ctx) {
    const gguf_init_params params = { /*no_alloc =*/ true, /*ctx =*/ ctx };
    return gguf_init_from_file(fname, params);
}

// The file type most weights are stored in; general.file_type, when the file has it, wins.
llama_ftype ftype_of_weight_type(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:     return LLAMA_FTYPE_ALL_F32;
        case GGML_TYPE_F16:     return LLAMA_FTYPE_MOSTLY_F16;
        case GGML_TYPE_BF16:    return LLAMA_FTYPE_MOSTLY_BF16;
        case GGML_TYPE_Q4_0:    return LLAMA_FTYPE_MOSTLY_Q4_0;
        case GGML_TYPE_Q4_1:    return LLAMA_FTYPE_MOSTLY_Q4_1;
        case GGML_TYPE_Q5_0:    return LLAMA_FTYPE_MOSTLY_Q5_0;
        case GGML_TYPE_Q5_1:    return LLAMA_FTYPE_MOSTLY_Q5_1;
        case GGML_TYPE_Q8_0:    return LLAMA_FTYPE_MOSTLY_Q8_0;
        case GGML_TYPE_Q2_K:    return LLAMA_FTYPE_MOSTLY_Q2_K;
        case GGML_TYPE_Q3_K:    return LLAMA_FTYPE_MOSTLY_Q3_K_M;
        case GGML_TYPE_Q4_K:    return LLAMA_FTYPE_MOSTLY_Q4_K_M;
        case GGML_TYPE_Q5_K:    return LLAMA_FTYPE_MOSTLY_Q5_K_M;
        case GGML_TYPE_Q6_K:    return LLAMA_FTYPE_MOSTLY_Q6_K;
        case GGML_TYPE_IQ2_XXS: return LLAMA_FTYPE_MOSTLY_IQ2_XXS;
        case GGML_TYPE_IQ2_XS:  return LLAMA_FTYPE_MOSTLY_IQ2_XS;
        case GGML_TYPE_IQ2_S:   return LLAMA_FTYPE_MOSTLY_IQ2_S;
        case GGML_TYPE_IQ3_XXS: return LLAMA_FTYPE_MOSTLY_IQ3_XXS;
        case GGML_TYPE_IQ3_S:   return LLAMA_FTYPE_MOSTLY_IQ3_S;
        case GGML_TYPE_IQ1_S:   return LLAMA_FTYPE_MOSTLY_IQ1_S;
        case GGML_TYPE_IQ1_M:   return LLAMA_FTYPE_MOSTLY_IQ1_M;
        case GGML_TYPE_IQ4_NL:  return LLAMA_FTYPE_MOSTLY_IQ4_NL;
        case GGML_TYPE_IQ4_XS:  return LLAMA_FTYPE_MOSTLY_IQ4_XS;
        default:                return LLAMA_FTYPE_ALL_F32;
    }
}

} // namespace

const char * llama_file_version_name(int version) {
    switch (version) {
        case 1:  return "GGUF V1 (support until nov 2023)";
        case 2:  return "GGUF V2";
        case 3:  return "GGUF V3 (latest)";
        default: return "unknown";
    }
}

llama_model_loader::llama_tensor_weight::llama_tensor_weight(const llama_file * file, uint16_t idx, const char * name,
                                                             const gguf_context * gguf_ctx, ggml_tensor * tensor,
                                                             int tensor_idx)
    : idx(idx), tensor(tensor) {
    if (tensor_idx < 0 || tensor_idx >= gguf_get_n_tensors(gguf_ctx) ||
        strcmp(gguf_get_tensor_name(gguf_ctx, tensor_idx), name) != 0) {
        tensor_idx = gguf_find_tensor(gguf_ctx, name);
    }
    if (tensor_idx < 0) {
        throw std::runtime_error(llama_format("tensor '%s' not found in the model", name));
    }
    offset = gguf_get_data_offset(gguf_ctx) + gguf_get_tensor_offset(gguf_ctx, tensor_idx);
    const size_t nbytes = ggml_nbytes(tensor);
    // Compared without forming sums that could wrap: a crafted offset must not pass the check.
    if (offset < gguf_get_data_offset(gguf_ctx) || offset > file->size || nbytes > file->size - offset) {
        throw std::runtime_error(llama_format(
            "tensor '%s' data is not within the file bounds, model is corrupted or incomplete", name));
    }
}

llama_model_loader::llama_model_loader(const std::string & fname, bool use_mmap, bool check_tensors,
                                       const llama_model_kv_override * param_overrides_p) {
    const char * trace_env = getenv("LLAMA_TRACE");
    trace = trace_env ? atoi(trace_env) : 0;

    if (param_overrides_p != nullptr) {
        for (const llama_model_kv_override * p = param_overrides_p; p->key[0] != 0; p++) {
            kv_overrides.emplace(std::string(p->key, strnlen(p->key, sizeof(p->key))), *p);
        }
    }

    try {
        ggml_context * ctx = nullptr;
        contexts.reserve(1); // a push that threw would lose the context just made
        metadata = open_gguf(fname.c_str(), &ctx);
        if (metadata == nullptr) {
            throw std::runtime_error(llama_format("%s: failed to load model from %s\n", __func__, fname.c_str()));
        }
        contexts.emplace_back(ctx);

        get_key(LLM_KV_GENERAL_ARCHITECTURE, arch_name, false);
        key_names = LLM_KV(llm_arch_from_string(arch_name));

        files.emplace_back(std::make_unique<llama_file>(fname.c_str(), "rb"));
        index_file(0, ctx, metadata);

        uint16_t n_split = 0;
        get_key(llm_kv_pattern(LLM_KV_SPLIT_COUNT), n_split, false);
        if (n_split > 1) {
            uint16_t idx = 0;
            get_key(llm_kv_pattern(LLM_KV_SPLIT_NO), idx);
            if (idx != 0) {
                throw std::runtime_error(llama_format(
                    "illegal split file: %d, model must be loaded with the first split", idx));
            }

            char split_prefix[4096] = {};
            if (!llama_split_prefix(split_prefix, sizeof(split_prefix), fname.c_str(), idx, n_split)) {
                throw std::runtime_error(llama_format("invalid split file: %s", fname.c_str()));
            }
            if (trace > 0) {
                llama_log_info("%s: loading additional %d GGUFs\n", __func__, n_split);
            }

            contexts.reserve(n_split); // one a file: a push that threw would lose the context just made
            char split_path[4096] = {};
            for (idx = 1; idx < n_split; idx++) {
                llama_split_path(split_path, sizeof(split_path), split_prefix, idx, n_split);

                ggml_context * split_ctx = nullptr;
                gguf_context_ptr split_meta(open_gguf(split_path, &split_ctx));
                if (!split_meta) {
                    throw std::runtime_error(llama_format("%s: failed to load GGUF split from %s\n", __func__, split_path));
                }
                contexts.emplace_back(split_ctx);
                files.emplace_back(std::make_unique<llama_file>(split_path, "rb"));
                index_file(idx, split_ctx, split_meta.get());
            }

            get_key(LLM_KV_SPLIT_TENSORS_COUNT, n_tensors);
            if (n_tensors != (int) weights.size()) {
                throw std::runtime_error(llama_format("corrupted model: %d tensors expected but %d found",
                                                      n_tensors, (int) weights.size()));
            }
            llama_log_info("%s: additional %d GGUFs metadata loaded.\n", __func__, n_split - 1);
        }

        n_kv         = gguf_get_n_kv(metadata);
        n_tensors    = (int) weights.size();
        gguf_version = gguf_get_version(metadata);

        weight_index.reserve(weights.size());
        for (size_t i = 0; i < weights.size(); ++i) {
            const ggml_tensor * t = weights[i].tensor;
            if (!weight_index.emplace(ggml_get_name(t), i).second) {
                throw std::runtime_error(llama_format("invalid model: tensor '%s' is duplicated", ggml_get_name(t)));
            }
            // Each file's sizes were checked against that file; a set of splits could still add
            // up past 64 bits.
            if (__builtin_add_overflow(n_elements, ggml_nelements(t), &n_elements) ||
                __builtin_add_overflow(n_bytes, (uint64_t) ggml_nbytes(t), &n_bytes)) {
                throw std::runtime_error("invalid model: total tensor size overflows");
            }
        }

        guess_ftype();

        llama_log_info("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n",
                       __func__, n_kv, n_tensors, fname.c_str(), llama_file_version_name(gguf_version));
    } catch (...) {
        gguf_free(metadata);
        metadata = nullptr;
        for (ggml_context * ctx : contexts) {
            ggml_free(ctx);
        }
        contexts.clear();
        throw;
    }

    this->use_mmap      = use_mmap;
    this->check_tensors = check_tensors;
}

llama_model_loader::~llama_model_loader() {
    gguf_free(metadata);
    for (ggml_context * ctx : contexts) {
        ggml_free(ctx);
    }
}

void llama_model_loader::index_file(uint16_t idx, ggml_context * ctx, const gguf_context * gguf_ctx) {
    const llama_file * file = files.at(idx).get();
    // The tensor context holds the descriptions in file order, so the i-th tensor is normally
    // the i-th description: no search by name (which would make indexing quadratic).
    int i = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t), ++i) {
        // A tensor holds a name cut to GGML_MAX_NAME - 1 characters; a longer name in the file can
        // only be found by its cut form, which names no tensor of the file or another one, and
        // searching for it would make indexing a file of many such names quadratic.
        const char * file_name = gguf_get_tensor_name(gguf_ctx, i);
        if (strcmp(file_name, ggml_get_name(t)) != 0) {
            throw std::runtime_error(
                llama_format("tensor '%s...' has a name of %zu characters, longer than the %d a tensor holds",
                             ggml_get_name(t), strlen(file_name), GGML_MAX_NAME - 1));
        }
        weights.emplace_back(file, idx, ggml_get_name(t), gguf_ctx, t, i);
    }
}

void llama_model_loader::guess_ftype() {
    int n_type[GGML_TYPE_COUNT] = {};
    for (const llama_tensor_weight & w : weights) {
        n_type[w.tensor->type]++;
    }
    int type_max = GGML_TYPE_F32;
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        if (n_type[t] > n_type[type_max]) {
            type_max = t;
        }
    }
    ftype = (llama_ftype) (ftype_of_weight_type((ggml_type) type_max) | LLAMA_FTYPE_GUESSED);

    // A stored file type of any other value type is ignored rather than failing the load: no
    // step requires the key, and the guess stands in for it. Read through the getter so that an
    // int override of the key counts, as it does for every other key.
    const std::string key = "general.file_type";
    const int kid = gguf_find_key(metadata, key.c_str());
    const bool stored = kid >= 0 && gguf_get_kv_type(metadata, kid) == GGUF_TYPE_UINT32;
    const auto it = kv_overrides.find(key);
    const bool overridden = it != kv_overrides.end() && it->second.tag == LLAMA_KV_OVERRIDE_TYPE_INT;
    uint32_t value = 0;
    if ((stored || overridden) && get_key(key, value, false)) {
        ftype = (llama_ftype) value;
    }
}

const llama_model_loader::llama_tensor_weight * llama_model_loader::find_weight(const char * name) const {
    const auto it = weight_index.find(name);
    return it == weight_index.end() ? nullptr : &weights[it->second];
}

const llama_model_loader::llama_tensor_weight & llama_model_loader::require_weight(const char * name) const {
    const llama_tensor_weight * w = find_weight(name);
    if (w == nullptr) {
        throw std::runtime_error(llama_format("%s: tensor '%s' not found", __func__, name));
    }
    return *w;
}

const char * llama_model_loader::get_tensor_name(int i) const {
    return ggml_get_name(weights.at(i).tensor);
}

ggml_tensor * llama_model_loader::get_tensor_meta(const char * name) const {
    const llama_tensor_weight * w = find_weight(name);
    return w ? w->tensor : nullptr;
}
