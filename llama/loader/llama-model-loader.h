// The GGUF model loader: opens a model's main file and its split files, keeps the main file's
// metadata, indexes every tensor (file, byte offset, description) with its data checked to lie
// inside its file, applies the caller's metadata overrides and reads typed metadata values.
// Construction reads metadata only; no tensor byte is touched. Failures are runtime errors.
#pragma once

#include "arch/llama-arch.h"
#include "loader/llama-file.h"
#include "loader/llama-mmap.h"
#include "llama.h"
#include "gguf.h"
#include "ggml-backend.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using llama_files = std::vector<std::unique_ptr<llama_file>>;

// File index -> the backend buffer that holds that file's tensors of one weight context.
using llama_buf_map = std::unordered_map<uint32_t, ggml_backend_buffer_t>;

struct llama_model_loader {
    // One indexed tensor: which file holds its data, where, and its description (no data).
    struct llama_tensor_weight {
        uint16_t      idx;
        size_t        offset;
        ggml_tensor * tensor;

        // Fails unless the tensor is described by gguf_ctx and its data lies inside `file`.
        // tensor_idx, when known, is the tensor's position in gguf_ctx (else it is looked up).
        llama_tensor_weight(const llama_file * file, uint16_t idx, const char * name,
                            const struct gguf_context * gguf_ctx, ggml_tensor * tensor, int tensor_idx = -1);
    };

    int n_kv      = 0;
    int n_tensors = 0;
    int n_created = 0;

    int64_t  n_elements = 0;
    uint64_t n_bytes    = 0;

    bool use_mmap      = false;
    bool check_tensors = false;

    llama_files files;
    llama_ftype ftype = LLAMA_FTYPE_ALL_F32;
    int gguf_version  = 0;

    llama_mmaps mappings;

    std::vector<llama_tensor_weight> weights;

    std::map<std::string, llama_model_kv_override> kv_overrides;

    gguf_context * metadata = nullptr; // the main file's
    std::vector<ggml_context *> contexts;

    std::string arch_name;
    LLM_KV      key_names = LLM_KV(LLM_ARCH_UNKNOWN);

    size_t size_loaded = 0;
    size_t size_data   = 0;
    // Per mapping, (lowest offset, highest end) of the tensors bound into it.
    std::vector<std::pair<size_t, size_t>> mapping_used_ranges;

    llama_model_loader(const std::string & fname, bool use_mmap, bool check_tensors,
                       const struct llama_model_kv_override * param_overrides_p);
    ~llama_model_loader();

    llama_model_loader(const llama_model_loader &) = delete;
    llama_model_loader & operator=(const llama_model_loader &) = delete;

    // ---- metadata (llama-model-loader-kv.cpp) ----

    // Typed getters. Supported T: uint32_t, int32_t, uint16_t, bool, float, std::string and
    // llama_pooling_type (stored as u32; set to LLAMA_POOLING_TYPE_UNSPECIFIED when absent).
    // An override of the getter's kind replaces the file's value (and may supply a missing
    // key). Returns false when an optional key is absent (result untouched); a required key that
    // is absent, or a stored value of another GGUF type, fails.
    template <typename T> bool get_key(const std::string & key, T & result, bool required = true);
    template <typename T> bool get_key(llm_kv kid, T & result, bool required = true);

    // Element count of an array-typed key (required; overrides do not apply).
    bool get_arr_n(const std::string & key, uint32_t & result);
    bool get_arr_n(llm_kv kid, uint32_t & result);

    // Key text -> value text for every scalar and string key of the main file, in key order
    // (the first of a repeated key wins); arrays are left out and overrides are not reflected.
    // The model keeps it as its metadata texts.
    std::map<std::string, std::string, std::less<>> kv_text_map() const;

    llm_arch get_arch() const { return key_names.arch; }
    std::string get_arch_name() const { return arch_name; }

    // ---- tensor index ----

    // The entry of the tensor with that name, or null.
    const llama_tensor_weight * find_weight(const char * name) const;
    // Fails with "require_weight: tensor '%s' not found".
    const llama_tensor_weight & require_weight(const char * name) const;

    // The description of weight i of the index / of the tensor with that name (null if none).
    const char *  get_tensor_name(int i) const;
    ggml_tensor * get_tensor_meta(const char * name) const;

    // ---- mappings (llama-model-loader-mmap.cpp) ----

    // With use_mmap: maps every file (read-ahead of the whole file when prefetch), appends one
    // (lowest, highest) used range per mapping and, when mlock_mmaps is given, one lock per
    // mapping (nothing locked yet). Always adds the bytes of all indexed tensors to size_data.
    void init_mappings(bool prefetch = true, llama_mlocks * mlock_mmaps = nullptr);

    // ---- tensor creation (weights/tensor-create.cpp) ----

    // The file's description of a tensor after checking its shape against ne (dimensions not
    // listed are 1); null when absent and not required. Fails naming both shapes.
    const ggml_tensor * check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne,
                                          bool required) const;
    // A data-less copy of the file's tensor in ctx; flags: TENSOR_NOT_REQUIRED, TENSOR_DUPLICATED.
    ggml_tensor * create_tensor(ggml_context * ctx, const std::string & name, const std::vector<int64_t> & ne,
                                int flags = 0);
    // A view of base at offset, checked against the file's tensor of that name (shape and type).
    ggml_tensor * create_tensor_as_view(ggml_context * ctx, ggml_tensor * base, const std::string & name,
                                        const std::vector<int64_t> & ne, size_t offset, bool required = true);
    // Fails with "require_tensor_meta: tensor '%s' not found".
    ggml_tensor * require_tensor_meta(const char * name) const;

    // ---- tensor data (weights/tensor-data.cpp) ----

    // Fills the tensors of ctx: bound into the mapping where bufs_mmap has a mapped buffer for
    // the file, else copied or read. False when the progress callback asked to stop.
    bool load_all_data(ggml_context * ctx, llama_buf_map & bufs_mmap, llama_mlocks * lmlocks,
                       llama_progress_callback progress_callback, void * progress_callback_user_data);
    // Loads one tensor (into its memory, or by pointing it into the mapping).
    void load_data_for(ggml_tensor * cur) const;

private:
    std::unordered_map<std::string, size_t> weight_index; // name -> position in weights
    int trace = 0;

    void index_file(uint16_t idx, ggml_context * ctx, const gguf_context * gguf_ctx);
    void guess_ftype();
};

template <> bool llama_model_loader::get_key(const std::string & key, enum llama_pooling_type & result, bool required);
template <> bool llama_model_loader::get_key(llm_kv kid, enum llama_pooling_type & result, bool required);

// The text form of one scalar metadata value (element i of an array's data for arrays of
// scalars), used for the model's key/value text map.
std::string llama_gguf_kv_to_str(enum gguf_type type, const void * data, int i);

// "GGUF V3 (latest)" and the like.
const char * llama_file_version_name(int version);
